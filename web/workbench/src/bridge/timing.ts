// Every wait of the bridge uses the window's timers and Date.now, never AbortSignal.timeout, so a
// test that installs a fake clock drives them all.

export const RENDER_INTERVAL_MS = 80;
export const NODE_WAIT_STEP_MS = 800;
export const NODE_WAIT_LIMIT_MS = 15_000;
export const POLL_INTERVAL_MS = 1_200;
export const TURN_LIMIT_MS = 10 * 60_000;
export const PROBE_LIMIT_MS = 2_500;
export const CHOICE_MEMORY_MS = 5 * 60_000;
export const CALL_LIMIT_MS = 120_000;

export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason ?? new DOMException("aborted", "AbortError"));
      return;
    }
    const t = window.setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      window.clearTimeout(t);
      reject(signal?.reason ?? new DOMException("aborted", "AbortError"));
    };
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

export class TimeoutError extends Error {
  constructor(message = "请求超时") {
    super(message);
    this.name = "TimeoutError";
  }
}

// An abort controller that fires after `ms` with a TimeoutError, and also when `outer` aborts.
export function deadline(ms: number, outer?: AbortSignal): { signal: AbortSignal; done: () => void } {
  const c = new AbortController();
  const t = window.setTimeout(() => c.abort(new TimeoutError()), ms);
  const onOuter = () => c.abort(outer?.reason);
  if (outer) {
    if (outer.aborted) c.abort(outer.reason);
    else outer.addEventListener("abort", onOuter, { once: true });
  }
  return {
    signal: c.signal,
    done: () => {
      window.clearTimeout(t);
      outer?.removeEventListener("abort", onOuter);
    },
  };
}

export function randomKey(): string {
  // randomUUID exists only in secure contexts; a LAN address over plain HTTP is not one.
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}
