// Client of the operator's account service, another origin: candidate addresses probed at once,
// the fastest kept for five minutes, calls bounded at 120 s, one retry after a network failure.

import { api } from "./api";
import { chooseNode } from "./bridge";
import { Snapshot } from "./models";
import { CALL_LIMIT_MS, CHOICE_MEMORY_MS, PROBE_LIMIT_MS, TimeoutError, deadline } from "./timing";

export const CANDIDATES_KEY = "malvoss.account.candidates";
export const TOKEN_KEY = "malvoss.account.token";

// Build setting: VITE_ACCOUNT_SERVICE_URLS at build time (a JSON list or a comma list).
function buildSetting(): string {
  const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env;
  return env?.VITE_ACCOUNT_SERVICE_URLS ?? "";
}

function trimBase(s: string): string {
  return s.trim().replace(/\/+$/, "");
}

// The local-storage key wins over the build setting; both hold a JSON list or a comma list.
export function candidates(): string[] {
  let raw = "";
  try {
    raw = localStorage.getItem(CANDIDATES_KEY) ?? "";
  } catch {
    raw = "";
  }
  if (!raw.trim()) raw = buildSetting();
  let list: unknown = null;
  try {
    list = JSON.parse(raw);
  } catch {
    list = raw.split(",");
  }
  if (typeof list === "string") list = [list];
  if (!Array.isArray(list)) return [];
  return list
    .filter((x): x is string => typeof x === "string")
    .map(trimBase)
    .filter((x) => /^https?:\/\//.test(x));
}

export function configured(): boolean {
  return candidates().length > 0;
}

export class AccountError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "AccountError";
    this.status = status;
  }
}

export class NotConfiguredError extends Error {
  constructor() {
    super("账号服务未配置");
    this.name = "NotConfiguredError";
  }
}

let chosen: { base: string; at: number } | null = null;

export function forgetChoice(): void {
  chosen = null;
}

// All candidates at once; the first healthy answer within 2.5 s wins.
async function probe(): Promise<string> {
  const list = candidates();
  if (list.length === 0) throw new NotConfiguredError();
  const d = deadline(PROBE_LIMIT_MS);
  try {
    const base = await Promise.any(
      list.map(async (c) => {
        const res = await fetch(`${c}/health`, { signal: d.signal, headers: { "X-Requested-With": "XMLHttpRequest" } });
        if (!res.ok) throw new Error(`${c}: HTTP ${res.status}`);
        return c;
      }),
    );
    return base;
  } catch {
    throw new AccountError(0, "账号服务暂时连不上，请稍后再试");
  } finally {
    d.done();
    // Lose the other probes too.
  }
}

export async function serviceBase(): Promise<string> {
  if (chosen && Date.now() - chosen.at < CHOICE_MEMORY_MS) return chosen.base;
  const base = await probe();
  chosen = { base, at: Date.now() };
  return base;
}

export function token(): string {
  try {
    return localStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

function setToken(t: string): void {
  if (t) localStorage.setItem(TOKEN_KEY, t);
  else localStorage.removeItem(TOKEN_KEY);
}

async function once(base: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const headers: Record<string, string> = { "X-Requested-With": "XMLHttpRequest" };
  const t = token();
  if (t) headers.Authorization = `Bearer ${t}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const d = deadline(CALL_LIMIT_MS);
  let res: Response;
  try {
    res = await fetch(`${base}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: d.signal,
    });
  } catch (e) {
    if (d.signal.reason instanceof TimeoutError) throw new TimeoutError("账号服务响应超时，请稍后再试");
    throw e;
  } finally {
    d.done();
  }
  const text = await res.text();
  let data: unknown = undefined;
  try {
    data = text ? JSON.parse(text) : undefined;
  } catch {
    data = undefined;
  }
  if (!res.ok) {
    const o = (data ?? {}) as Record<string, unknown>;
    const msg =
      (typeof o.message === "string" && o.message) || (typeof o.error === "string" && o.error) || `HTTP ${res.status}`;
    if (res.status === 401 && path !== "/api/auth/login") setToken("");
    throw new AccountError(res.status, msg);
  }
  return data;
}

// A network failure re-probes and retries once; a time-out or an answer is final.
export async function call<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const base = await serviceBase();
  try {
    return (await once(base, method, path, body)) as T;
  } catch (e) {
    if (e instanceof TimeoutError || e instanceof AccountError) throw e;
    forgetChoice();
    const again = await serviceBase();
    try {
      return (await once(again, method, path, body)) as T;
    } catch (e2) {
      if (e2 instanceof TimeoutError || e2 instanceof AccountError) throw e2;
      throw new AccountError(0, "账号服务连接失败，请检查网络后重试");
    }
  }
}

export function sendCode(phone: string): Promise<unknown> {
  return call("POST", "/api/auth/send-code", { phone });
}

async function keepToken(answer: unknown): Promise<string> {
  const t = (answer as { token?: unknown } | undefined)?.token;
  if (typeof t !== "string" || !t) throw new AccountError(0, "账号服务没有返回登录凭证");
  setToken(t);
  return t;
}

export async function register(phone: string, code: string, password: string): Promise<void> {
  await keepToken(await call("POST", "/api/auth/register", { phone, code, password }));
}

export async function signIn(phone: string, password: string): Promise<void> {
  await keepToken(await call("POST", "/api/auth/login", { phone, password }));
}

export function signOut(): void {
  setToken("");
}

export function me<T = Record<string, unknown>>(): Promise<T> {
  return call<T>("GET", "/api/me");
}

// Points OpenCode at the service's model endpoint unless it already is; the server's refusals
// (administrators only, key needed for a new address) reach the caller as errors.
export async function connectModels(): Promise<"unchanged" | "saved"> {
  const base = await serviceBase();
  const url = `${base}/v1`;
  const snap = await api<Snapshot>("GET", "/api/model-provider");
  const current = (snap?.providers ?? []).find((p) => p.id === "malvoss");
  if (current && trimBase(current.base_url) === url) return "unchanged";
  await api("PUT", "/api/model-provider", {
    body: {
      id: "malvoss",
      name: "Malvoss",
      base_url: url,
      api_key: token(),
      models: ["deepseek-flash"],
      default_model: "deepseek-flash",
    },
  });
  const node = await chooseNode();
  await api("POST", `/api/nodes/${encodeURIComponent(node.id)}/opencode/restart`, { body: {} });
  return "saved";
}

export interface MediaResult {
  url?: string;
  urls?: string[];
  task_id?: string;
  status?: string;
  [k: string]: unknown;
}

export function createImage(prompt: string, size = "2048x2048"): Promise<MediaResult> {
  return call("POST", "/api/image", { prompt, size });
}

export function createVideo(prompt: string, ratio = "16:9", duration = 5): Promise<MediaResult> {
  return call("POST", "/api/video", { prompt, ratio, duration });
}

export function videoTask(id: string): Promise<MediaResult> {
  return call("GET", `/api/video/${encodeURIComponent(id)}`);
}

export function editMedia(op: string, image: string, prompt: string): Promise<MediaResult> {
  return call("POST", "/api/media/edit", { op, image, prompt });
}

export function mediaUrls(r: MediaResult): string[] {
  const out: string[] = [];
  if (typeof r.url === "string") out.push(r.url);
  if (Array.isArray(r.urls)) out.push(...r.urls.filter((u): u is string => typeof u === "string"));
  const data = (r as { data?: unknown }).data;
  if (Array.isArray(data)) {
    for (const d of data) if (d && typeof (d as { url?: unknown }).url === "string") out.push((d as { url: string }).url);
  }
  return out;
}
