// The console's one client of the browser API. Every call sends X-Requested-With: the server only
// trusts body-less and raw POSTs from pages that set it.
import { describeApiError } from "./errors";

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, code: string, message: string) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

type Unauthorized = () => void;
let unauthorized: Unauthorized | null = null;

/** Where a 401 sends the user (the sign-in view). */
export function onUnauthorized(fn: Unauthorized | null): void {
  unauthorized = fn;
}

export interface CallOptions {
  /** Sent as-is (e.g. file bytes) instead of a JSON body. */
  raw?: BodyInit;
  signal?: AbortSignal;
  /** A 401 is the caller's own business (the sign-in form itself). */
  quiet401?: boolean;
}

export type Query = Record<string, string | number | boolean | undefined | null>;

export function withQuery(path: string, query?: Query): string {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `${path}${path.includes("?") ? "&" : "?"}${s}` : path;
}

export async function call<T = unknown>(method: string, path: string, body?: unknown, opts: CallOptions = {}): Promise<T> {
  const headers: Record<string, string> = { "X-Requested-With": "XMLHttpRequest", Accept: "application/json" };
  let payload: BodyInit | undefined;
  if (opts.raw !== undefined) {
    payload = opts.raw;
    headers["Content-Type"] = "application/octet-stream";
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    headers["Content-Type"] = "application/json";
  }
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body: payload, credentials: "same-origin", signal: opts.signal });
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    throw new ApiError(0, "network_error", e instanceof Error ? e.message : String(e));
  }
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  let data: unknown = undefined;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = undefined;
    }
  }
  if (!res.ok) {
    const obj = (data && typeof data === "object" ? data : {}) as { code?: unknown; message?: unknown };
    const code = typeof obj.code === "string" && obj.code ? obj.code : "http_error";
    const message =
      typeof obj.message === "string" && obj.message ? obj.message : `HTTP ${res.status}${res.statusText ? " " + res.statusText : ""}`;
    if (res.status === 401 && !opts.quiet401) unauthorized?.();
    throw new ApiError(res.status, code, message);
  }
  return (data === undefined ? text : data) as T;
}

export const api = {
  get: <T = unknown>(path: string, query?: Query, opts?: CallOptions) => call<T>("GET", withQuery(path, query), undefined, opts),
  post: <T = unknown>(path: string, body?: unknown, opts?: CallOptions) => call<T>("POST", path, body, opts),
  put: <T = unknown>(path: string, body?: unknown, opts?: CallOptions) => call<T>("PUT", path, body, opts),
  patch: <T = unknown>(path: string, body?: unknown, opts?: CallOptions) => call<T>("PATCH", path, body, opts),
  del: <T = unknown>(path: string, body?: unknown, opts?: CallOptions) => call<T>("DELETE", path, body, opts),
};

/** What a failed call tells the user: a refusal of the API in the console's words. */
export function errorText(e: unknown): string {
  if (e instanceof ApiError) return describeApiError(e.code, e.message);
  if (e instanceof Error) return e.message;
  return String(e);
}

/** A path segment, escaped. */
export const seg = (s: string) => encodeURIComponent(s);

// ---- shapes the console reads (fields as the server writes them) ----

export interface User {
  id: string;
  email: string;
  role: string;
  status: string;
}

export interface Me {
  kind: string;
  role: string;
  user?: User | null;
}

export interface AuthMethods {
  initialized: boolean;
  registration_mode: string;
}

export interface Node {
  id: string;
  name: string;
  os: string;
  arch: string;
  agent_version: string;
  capabilities: string[];
  workspace_roots: string[];
  claimed: boolean;
  connected: boolean;
  last_seen: string;
}

/** One control-plane event as the stream delivers it. */
export interface ServerEvent {
  node_id: string;
  session_id?: string;
  seq: number;
  type: string;
  data?: unknown;
  time: string;
  owner?: string;
  cluster_seq?: number;
  live?: boolean;
}

/**
 * A fresh idempotency key per send. randomUUID exists only in secure contexts; a console opened
 * over plain HTTP from another machine builds the same v4 form from getRandomValues.
 */
export function newKey(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
