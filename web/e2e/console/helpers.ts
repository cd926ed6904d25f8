// Small helpers of the console tests.
import type { Page } from "@playwright/test";
import type { Malvoss } from "../fixtures";

/** Records, on the page's own clock, when EventSources open and error and when fetches start. */
export async function recordTimeline(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as { __es: number[]; __esErrors: number; __esOpens: number; __fetches: [string, number][] };
    w.__es = [];
    w.__esErrors = 0;
    w.__esOpens = 0;
    w.__fetches = [];
    const Native = window.EventSource;
    class Recorded extends Native {
      constructor(url: string | URL, init?: EventSourceInit) {
        super(url, init);
        w.__es.push(Date.now());
        this.addEventListener("open", () => w.__esOpens++);
        this.addEventListener("error", () => w.__esErrors++);
      }
    }
    window.EventSource = Recorded as typeof EventSource;
    const nativeFetch = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      w.__fetches.push([`${init?.method ?? "GET"} ${url}`, Date.now()]);
      return nativeFetch(input, init);
    };
  });
}

export interface Timeline {
  es: number[];
  esErrors: number;
  esOpens: number;
  fetches: [string, number][];
}

export function timeline(page: Page): Promise<Timeline> {
  return page.evaluate(() => {
    const w = window as unknown as { __es: number[]; __esErrors: number; __esOpens: number; __fetches: [string, number][] };
    return { es: [...w.__es], esErrors: w.__esErrors, esOpens: w.__esOpens, fetches: [...w.__fetches] };
  });
}

export const gaps = (times: number[]) => times.slice(1).map((t, i) => t - times[i]);

/** Creates a session on the node through the API (retrying while OpenCode restarts). */
export async function createSession(m: Malvoss): Promise<{ id: string; title?: string }> {
  for (let i = 0; ; i++) {
    const r = await m.api("POST", "/api/sessions", { node_id: m.nodeId, directory: m.workspace });
    if (r.status === 200) return r.json as { id: string };
    if (i > 60) throw new Error(`create session: ${r.status} ${r.text}`);
    await new Promise((res) => setTimeout(res, 500));
  }
}

/** A browser behind a proxy: never the loopback administrator. */
export const remote = { extraHTTPHeaders: { "X-Forwarded-For": "203.0.113.7" } };
