// The browser suite's fixtures, shared by the console and workbench tests.
//
// Per worker: a temp HOME (XDG_* unset, as on a user's machine), the fake LLM provider program,
// and `malvoss` in local mode from the dev build on a free port, with OpenCode from testing/ and
// the model provider pointed at the fake LLM. Per test: every page is watched, and a
// console.error or a failed or >= 400 request that the test did not declare fails the test.
import { test as base, expect, type Browser, type BrowserContext, type BrowserContextOptions, type Page, type Request } from "@playwright/test";
import { spawn, type ChildProcess } from "node:child_process";
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
const buildDir = process.env.MALVOSS_BUILD_DIR ?? path.join(repoRoot, "build/dev");
/** Screenshots, logs and Playwright's own output, under the build folder. */
export const outDir = process.env.MALVOSS_E2E_OUT ?? path.join(buildDir, "web-e2e");
export const malvossBin = process.env.MALVOSS_BIN ?? path.join(buildDir, "bin/malvoss");
export const fakeLlmBin = process.env.MALVOSS_FAKE_LLM_BIN ?? path.join(buildDir, "bin/malvoss-fake-llm");
export const opencodeBin = path.join(repoRoot, "testing/node_modules/@opencode/cli/bin/opencode.exe");
export const chromiumPath = process.env.MALVOSS_CHROMIUM ?? "/usr/bin/chromium";
export const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Polls `fn` until it returns a value other than undefined/false; throws after `ms`. */
export async function until<T>(what: string, fn: () => Promise<T | undefined | false>, ms = 60_000, every = 200): Promise<T> {
  const end = Date.now() + ms;
  let last: unknown;
  for (;;) {
    try {
      const v = await fn();
      if (v !== undefined && v !== false) return v as T;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

export interface Reply {
  status: number;
  text: string;
  json: any; // eslint-disable-line @typescript-eslint/no-explicit-any
}

/** A rule of the fake LLM: see testing/fakellm/main.cpp. */
export interface LlmRule {
  match?: string;
  tool?: { name: string; arguments: string };
  say?: string;
  /** Stream the first part of `say`, the rest after `releaseLlm()`. */
  hold?: boolean;
  /** Answer this status with an OpenAI error object carrying the message. */
  error?: { status: number; message: string };
}

export interface Malvoss {
  url: string;
  port: number;
  home: string;
  /** The node's default workspace root. */
  workspace: string;
  password: string;
  llmUrl: string;
  nodeId: string;
  /** A call to the browser API as the loopback administrator. */
  api(method: string, path: string, body?: unknown, headers?: Record<string, string>): Promise<Reply>;
  setLlmRules(rules: LlmRule[]): Promise<void>;
  /** Lets the fake LLM's held answers go on. */
  releaseLlm(): Promise<void>;
  /** Bodies of the chat requests the fake LLM received. */
  llmRequests(): Promise<string[]>;
  log(): string;
  /** How often the node agent has connected and lost its connection so far (from the process log). */
  agentConnections(): AgentMark;
  /**
   * Restarts the node's OpenCode and waits until the node serves again. The agent's session ends
   * with OpenCode's event stream and it dials again, so "serving" means a connection newer than
   * the restart and a node that answers; an answer alone may come just before the drop.
   */
  restartOpenCode(): Promise<void>;
  /** The second half of restartOpenCode, for a restart made elsewhere (a page's button). */
  awaitAgentBack(before: AgentMark): Promise<void>;
}

export interface AgentMark {
  connects: number;
  ends: number;
}
const count = (log: string, line: string) => log.split(line).length - 1;
const agentMark = (log: string): AgentMark => ({
  connects: count(log, "malvoss-agent: connected to control plane"),
  ends: count(log, "malvoss-agent: connection ended"),
});

async function call(base: string, method: string, p: string, body?: unknown, headers: Record<string, string> = {}): Promise<Reply> {
  const h: Record<string, string> = { "X-Requested-With": "XMLHttpRequest", ...headers };
  if (body !== undefined) h["Content-Type"] = "application/json";
  const res = await fetch(base + p, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json: unknown = undefined;
  try {
    json = text ? JSON.parse(text) : undefined;
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json };
}

async function startFakeLlm(): Promise<{ proc: ChildProcess; url: string }> {
  if (!existsSync(fakeLlmBin)) throw new Error(`${fakeLlmBin} is missing: cmake --build --preset dev --target malvoss-fake-llm`);
  const proc = spawn(fakeLlmBin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise<string>((resolve, reject) => {
    let buf = "";
    proc.stdout!.on("data", (d: Buffer) => {
      buf += d.toString();
      const m = /listening (\S+)/.exec(buf);
      if (m) resolve(m[1]);
    });
    proc.on("exit", (code) => reject(new Error(`fake LLM exited (${code})`)));
  });
  return { proc, url };
}

async function stop(proc: ChildProcess, graceMs: number): Promise<void> {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise<void>((r) => proc.once("exit", () => r()));
  proc.kill("SIGTERM");
  const timer = setTimeout(() => proc.kill("SIGKILL"), graceMs);
  await exited;
  clearTimeout(timer);
}

async function startMalvoss(workerIndex: number, claimNode: boolean): Promise<{ m: Malvoss; close: () => Promise<void> }> {
  for (const [what, p] of [
    ["malvoss (cmake --build --preset dev --target malvoss)", malvossBin],
    ["OpenCode (scripts/setup.sh)", opencodeBin],
    ["chromium (scripts/setup.sh)", chromiumPath],
  ]) {
    if (!existsSync(p)) throw new Error(`${p} is missing: ${what}`);
  }
  const dir = mkdtempSync(path.join(tmpdir(), "malvoss-e2e-"));
  const home = path.join(dir, "home");
  mkdirSync(home, { recursive: true });
  const llm = await startFakeLlm();
  const port = await freePort();
  // OpenCode on a port of its own: parallel workers never meet another worker's OpenCode.
  const agentConfig = path.join(home, "agent-local.yaml");
  writeFileSync(agentConfig, `opencode:\n  port: ${await freePort()}\n`);

  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) if (v !== undefined && !k.startsWith("XDG_")) env[k] = v;
  Object.assign(env, {
    HOME: home,
    MALVOSS_OPENCODE_BIN: opencodeBin,
    OPENCODE_PASSWORD: "",
    OPENCODE_SERVER_PASSWORD: "",
    OPENCODE_DISABLE_AUTOUPDATE: "1",
    OPENCODE_DISABLE_MODELS_FETCH: "1",
    OPENCODE_DISABLE_FREE_MODELS: "1",
    OPENCODE_DISABLE_CLAUDE_CODE: "1",
    OPENCODE_DISABLE_PROJECT_CONFIG: "1",
    OPENCODE_FILEWATCHER_DISABLE: "1",
  });
  const logPath = path.join(dir, "malvoss.log");
  const logStream = createWriteStream(logPath);
  const proc = spawn(malvossBin, ["--listen", `127.0.0.1:${port}`, "--agent-config", agentConfig], {
    cwd: dir,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  proc.stdout!.pipe(logStream);
  proc.stderr!.pipe(logStream);
  const log = () => (existsSync(logPath) ? readFileSync(logPath, "utf8") : "");
  const url = `http://127.0.0.1:${port}`;

  const close = async () => {
    await stop(proc, 20_000);
    llm.proc.stdin!.end();
    await stop(llm.proc, 5_000);
    logStream.end();
    mkdirSync(path.join(outDir, "logs"), { recursive: true });
    try {
      copyFileSync(logPath, path.join(outDir, "logs", `malvoss-worker-${workerIndex}.log`));
    } catch {
      // nothing logged
    }
    rmSync(dir, { recursive: true, force: true });
  };

  try {
    await until(
      "malvoss to listen",
      async () => {
        if (proc.exitCode !== null) throw new Error(`malvoss exited (${proc.exitCode}):\n${log().slice(-4000)}`);
        return log().includes(`malvoss: open ${url}/ in a browser`);
      },
      90_000,
    );
    const pwText = readFileSync(path.join(home, ".config/Malvoss/initial-admin-password.txt"), "utf8");
    const password = /password: (\S+)/.exec(pwText)?.[1] ?? "";
    const api = (method: string, p: string, body?: unknown, headers?: Record<string, string>) => call(url, method, p, body, headers);

    const connectedNode = () =>
      until(
        "a connected node",
        async () => {
          const r = await api("GET", "/api/nodes");
          return r.status === 200 ? (r.json as { id: string; connected: boolean }[]).find((n) => n.connected)?.id : undefined;
        },
        90_000,
      );
    const nodeId = await connectedNode();
    // Back after OpenCode restarted: the agent's link outlives OpenCode, so it is connected (one
    // more connect than ends, the first connect having none, whether or not it dropped since
    // `before`) and the node answers again.
    const awaitAgentBack = async (before: AgentMark) => {
      await until(
        "the node agent to be connected",
        async () => {
          const now = agentMark(log());
          return now.ends >= before.ends && now.connects === now.ends + 1;
        },
        90_000,
        200,
      );
      await until(
        "the node to answer",
        async () =>
          (await api("GET", `/api/nodes/${nodeId}/health`)).status === 200 &&
          (await api("GET", `/api/sessions?node=${nodeId}`)).status === 200,
        90_000,
        200,
      );
    };
    const restartOpenCode = async () => {
      const before = agentMark(log());
      const restarted = await api("POST", `/api/nodes/${nodeId}/opencode/restart`, {});
      if (restarted.status !== 200) throw new Error(`OpenCode restart: ${restarted.status} ${restarted.text}`);
      await awaitAgentBack(before);
    };
    const provider = await api("PUT", "/api/model-provider", {
      id: "fake",
      name: "Fake",
      base_url: llm.url,
      api_key: "k",
      models: ["fake-model"],
      default_model: "fake-model",
    });
    if (provider.status !== 200) throw new Error(`model provider: ${provider.status} ${provider.text}`);
    if (claimNode) {
      const claimed = await api("POST", `/api/nodes/${nodeId}/claim`, {});
      if (claimed.status !== 200) throw new Error(`claim: ${claimed.status} ${claimed.text}`);
      // OpenCode reads the provider file only when it starts.
      await restartOpenCode();
    }
    const m: Malvoss = {
      agentConnections: () => agentMark(log()),
      restartOpenCode,
      awaitAgentBack,
      url,
      port,
      home,
      workspace: path.join(home, "Malvoss/workspace"),
      password,
      llmUrl: llm.url,
      nodeId,
      api,
      async setLlmRules(rules) {
        const r = await call(llm.url.replace(/\/v1$/, ""), "PUT", "/_control/rules", rules);
        if (r.status !== 200) throw new Error(`fake LLM rules: ${r.status} ${r.text}`);
      },
      async releaseLlm() {
        const r = await call(llm.url.replace(/\/v1$/, ""), "POST", "/_control/release");
        if (r.status !== 200) throw new Error(`fake LLM release: ${r.status} ${r.text}`);
      },
      async llmRequests() {
        return (await call(llm.url.replace(/\/v1$/, ""), "GET", "/_control/requests")).json as string[];
      },
      log,
    };
    return { m, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/** What a test expects to fail: a URL pattern, optionally one status (0 = the request failed). */
export interface Declared {
  url: RegExp;
  status?: number;
}

interface Watch {
  problems: string[];
  declared: Declared[];
  closing: boolean;
  /** Run before the problems are judged: failures that a later event could still excuse. */
  finish: (() => void)[];
}

const watched = new WeakSet<Page>();

function watchPage(page: Page, w: Watch) {
  if (watched.has(page)) return;
  watched.add(page);
  page.on("console", (msg) => {
    // The browser's own "Failed to load resource" lines are judged by their request below.
    if (msg.type() === "error" && msg.text().startsWith("Failed to load resource")) return;
    if (msg.type() === "error" && !w.closing) w.problems.push(`console.error: ${msg.text()} (${page.url()})`);
  });
  page.on("pageerror", (err) => {
    if (!w.closing) w.problems.push(`page error: ${err.message}`);
  });
  const ok = (url: string, status: number) => w.declared.some((d) => d.url.test(url) && (d.status === undefined || d.status === status));
  page.on("response", (res) => {
    if (res.status() >= 400 && !w.closing && !ok(res.url(), res.status())) w.problems.push(`${res.status()} ${res.request().method()} ${res.url()}`);
  });
  // A document's own requests are aborted by the browser when the page commits a navigation,
  // including those it started after the navigation began. So an aborted request is forgiven once
  // a main-frame commit follows its start; the browser may report the abort before the commit.
  let commits = 0;
  const startedAt = new WeakMap<Request, number>();
  const aborted: { req: Request; text: string }[] = [];
  page.on("request", (req) => startedAt.set(req, commits));
  page.on("framenavigated", (frame) => {
    if (frame !== page.mainFrame()) return;
    commits++;
    for (let i = aborted.length - 1; i >= 0; i--) {
      if ((startedAt.get(aborted[i].req) ?? commits) < commits) aborted.splice(i, 1);
    }
  });
  w.finish.push(() => {
    for (const a of aborted) w.problems.push(a.text);
    aborted.length = 0;
  });
  page.on("requestfailed", (req) => {
    if (w.closing || ok(req.url(), 0)) return;
    const text = `failed ${req.method()} ${req.url()}: ${req.failure()?.errorText}`;
    if (req.failure()?.errorText === "net::ERR_ABORTED") {
      // A stream the page itself let go of (navigation, reload) is not a failure.
      if (req.resourceType() === "eventsource") return;
      if ((startedAt.get(req) ?? commits) < commits) return;
      aborted.push({ req, text });
      return;
    }
    w.problems.push(text);
  });
}

export interface Fixtures {
  /** Declares requests this test expects to fail (status >= 400, or 0 for a failed request). */
  allowFailures: (...d: Declared[]) => void;
  /** A further context (other headers, other viewport) whose pages are watched like `page`. */
  newContext: (opts?: BrowserContextOptions) => Promise<BrowserContext>;
  /** Saves a screenshot under the build folder. */
  shot: (page: Page, name: string) => Promise<void>;
  /** Watches a page of a browser the test launched itself. */
  guard: (page: Page) => void;
}

export interface WorkerFixtures {
  /** Claims the local node for the administrator through the API (the console has no claim by id). */
  claimNode: boolean;
  malvoss: Malvoss;
}

export const test = base.extend<Fixtures & { watch: Watch }, WorkerFixtures>({
  claimNode: [true, { option: true, scope: "worker" }],
  malvoss: [
    async ({ claimNode }, use, workerInfo) => {
      const { m, close } = await startMalvoss(workerInfo.workerIndex, claimNode);
      await use(m);
      await close();
    },
    { scope: "worker", timeout: 240_000 },
  ],
  baseURL: async ({ malvoss }, use) => use(malvoss.url),
  watch: [
    async ({}, use) => {
      const w: Watch = { problems: [], declared: [], closing: false, finish: [] };
      await use(w);
      for (const f of w.finish) f();
      expect(w.problems, "undeclared console errors or failed requests").toEqual([]);
    },
    { auto: true },
  ],
  context: async ({ context, watch }, use) => {
    context.on("page", (p) => watchPage(p, watch));
    await use(context);
  },
  page: async ({ page, watch }, use) => {
    watchPage(page, watch);
    await use(page);
    watch.closing = true;
  },
  allowFailures: async ({ watch }, use) => {
    await use((...d) => watch.declared.push(...d));
  },
  newContext: async ({ browser, watch, baseURL }, use) => {
    const made: BrowserContext[] = [];
    await use(async (opts = {}) => {
      const c = await (browser as Browser).newContext({ baseURL, ...opts });
      c.on("page", (p) => watchPage(p, watch));
      made.push(c);
      return c;
    });
    watch.closing = true;
    for (const c of made) await c.close();
  },
  guard: async ({ watch }, use) => {
    await use((p) => watchPage(p, watch));
    watch.closing = true;
  },
  shot: async ({}, use) => {
    await use(async (page, name) => {
      mkdirSync(path.join(outDir, "screenshots"), { recursive: true });
      // Let finite entrance animations end so the picture shows the settled page (bounded: a
      // page clock may hold them).
      const settled = page
        .evaluate(() =>
          Promise.all(
            document
              .getAnimations()
              .filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)))
              .map((a) => a.finished.catch(() => undefined)),
          ),
        )
        .catch(() => undefined);
      await Promise.race([settled, new Promise((r) => setTimeout(r, 3000))]);
      await page.screenshot({ path: path.join(outDir, "screenshots", `${name}.png`) });
    });
  },
});

export { expect };
