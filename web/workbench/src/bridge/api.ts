// Same-origin client of the browser API. Every call carries X-Requested-With (the server refuses
// cookie-authenticated writes without it); a 401 asks the sign-in overlay for a login and the
// request is sent once more after it.

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, code: string, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
  }
}

export type Query = Record<string, string | number | undefined>;

export interface RequestOptions {
  query?: Query;
  body?: unknown;
  // Raw bytes go out unchanged (attachments); everything else is JSON.
  raw?: Blob | ArrayBuffer | Uint8Array;
  signal?: AbortSignal;
}

// Resolves once the user has signed in; rejects when the overlay is dismissed.
export type SignInHandler = () => Promise<void>;

let signInHandler: SignInHandler | null = null;
let pendingSignIn: Promise<void> | null = null;

export function setSignInHandler(h: SignInHandler | null): void {
  signInHandler = h;
}

export function buildUrl(path: string, query?: Query): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query ?? {})) {
    if (v !== undefined) q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

// Message of a failed answer: its `message`, else its `error`, else the status.
export async function errorFrom(res: Response): Promise<ApiError> {
  let code = "http_error";
  let message = "";
  try {
    const text = await res.text();
    try {
      const body = JSON.parse(text) as Record<string, unknown>;
      if (typeof body.code === "string") code = body.code;
      if (typeof body.message === "string" && body.message) message = body.message;
      else if (typeof body.error === "string" && body.error) message = body.error;
      else if (body.error && typeof body.error === "object") {
        const m = (body.error as Record<string, unknown>).message;
        if (typeof m === "string") message = m;
      }
    } catch {
      // not JSON: the status speaks
    }
  } catch {
    // body unreadable
  }
  return new ApiError(res.status, code, message || `HTTP ${res.status}`);
}

async function send(method: string, path: string, opts: RequestOptions): Promise<Response> {
  const headers: Record<string, string> = { "X-Requested-With": "XMLHttpRequest" };
  let body: BodyInit | undefined;
  if (opts.raw !== undefined) {
    headers["Content-Type"] = "application/octet-stream";
    body = opts.raw as BodyInit;
  } else if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(opts.body);
  }
  return fetch(buildUrl(path, opts.query), {
    method,
    headers,
    body,
    credentials: "same-origin",
    signal: opts.signal,
  });
}

function askSignIn(): Promise<void> {
  if (!signInHandler) return Promise.reject(new ApiError(401, "unauthorized", "需要登录"));
  // Parallel 401s share one overlay.
  pendingSignIn ??= signInHandler().finally(() => {
    pendingSignIn = null;
  });
  return pendingSignIn;
}

export async function apiResponse(method: string, path: string, opts: RequestOptions = {}): Promise<Response> {
  let res = await send(method, path, opts);
  if (res.status === 401) {
    await askSignIn();
    res = await send(method, path, opts);
  }
  if (!res.ok) throw await errorFrom(res);
  return res;
}

export async function api<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const res = await apiResponse(method, path, opts);
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

// Login of the control plane; used by the overlay.
export async function login(email: string, password: string): Promise<void> {
  const res = await send("POST", "/api/auth/login", { body: { email, password } });
  if (!res.ok) throw await errorFrom(res);
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
