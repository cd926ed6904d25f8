// The workbench's chain through the browser API: node, directory, attachments, the turn with its
// live stream and polls, the files a turn made, file views and downloads. Only existing routes.

import { api, ApiError, buildUrl, errorText } from "./api";
import {
  NODE_WAIT_LIMIT_MS,
  NODE_WAIT_STEP_MS,
  POLL_INTERVAL_MS,
  RENDER_INTERVAL_MS,
  TURN_LIMIT_MS,
  randomKey,
  sleep,
} from "./timing";

export interface NodeView {
  id: string;
  name: string;
  os?: string;
  workspace_roots?: string[];
  claimed?: boolean;
  connected?: boolean;
  online?: boolean;
  status?: string;
  capabilities?: string[];
}

export interface ProjectView {
  key: string;
  id: string;
  canonical: string;
  nodes: { node_id: string; online: boolean; canonical?: string }[];
}

export interface MessagePart {
  type: string;
  text?: string;
  tool?: string;
  name?: string;
  id?: string;
  callID?: string;
  state?: unknown;
}

export interface Message {
  id: string;
  role: string;
  text?: string;
  parts?: MessagePart[];
  finish?: string;
  outcome?: string;
  error?: { type?: string; message?: string };
}

export interface ToolStep {
  id: string;
  tool: string;
  status: string;
  title: string;
}

export interface RecentFile {
  path: string;
  size: number;
  mod_time: number;
}

export interface InlineImage {
  path: string;
  url: string;
}

export interface TurnView {
  reasoning: string;
  text: string;
  tools: ToolStep[];
  done: boolean;
  // The model asked the user something through its question tool.
  question?: string;
  error?: string;
}

export interface TurnResult extends TurnView {
  images: InlineImage[];
  documents: RecentFile[];
}

// What the bridge keeps per conversation; the app stores it with the conversation.
export interface ConversationLink {
  nodeId?: string;
  directory?: string;
  sessionId?: string;
}

// Stop never cuts a request in flight (the node would be left guessing); the chain checks the
// signal between steps and every wait ends at once.
function stopIfAborted(signal?: AbortSignal): void {
  if (signal?.aborted) throw signal.reason ?? new DOMException("aborted", "AbortError");
}

export function isOnline(n: NodeView): boolean {
  return n.connected === true || n.online === true || n.status === "online" || n.status === "connected";
}

// Step 2: claim what is free (best effort), then wait for an online node. A node that comes online
// during the wait is claimed too: an unclaimed node is not usable for sessions.
export async function chooseNode(signal?: AbortSignal): Promise<NodeView> {
  const tried = new Set<string>();
  const claimFree = async (nodes: NodeView[]) => {
    for (const n of nodes) {
      if (!isOnline(n) || n.claimed || tried.has(n.id)) continue;
      tried.add(n.id);
      try {
        await api("POST", `/api/nodes/${encodeURIComponent(n.id)}/claim`);
      } catch {
        // Claiming is a courtesy; a node someone else owns is simply not ours to take.
      }
    }
  };
  let nodes = (await api<NodeView[]>("GET", "/api/nodes")) ?? [];
  await claimFree(nodes);
  const started = Date.now();
  for (;;) {
    const online = nodes.find(isOnline);
    if (online) return online;
    if (Date.now() - started >= NODE_WAIT_LIMIT_MS) break;
    await sleep(NODE_WAIT_STEP_MS, signal);
    nodes = (await api<NodeView[]>("GET", "/api/nodes")) ?? [];
    await claimFree(nodes);
  }
  if (nodes.length > 0) return nodes[0];
  throw new Error("还没有可用的节点：请先在控制台接入一台电脑");
}

function normPath(p: string): string {
  return p.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
}

export function insideRoots(dir: string, roots: string[]): boolean {
  if (roots.length === 0) return true;
  const d = normPath(dir);
  return roots.some((r) => {
    const root = normPath(r);
    return d === root || d.startsWith(root + "/") || (root === "" && d.startsWith("/"));
  });
}

export function isAbsolutePath(p: string): boolean {
  return p.startsWith("/") || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith("\\\\");
}

// Step 3: a project of this node inside its roots, else its first root, else the user's answer.
export async function chooseDirectory(
  node: NodeView,
  ask: () => Promise<string | null>,
  signal?: AbortSignal,
): Promise<string> {
  const roots = node.workspace_roots ?? [];
  let projects: ProjectView[] = [];
  try {
    projects = (await api<{ projects: ProjectView[] }>("GET", "/api/projects"))?.projects ?? [];
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) throw e;
  }
  const project = projects.find((p) => (p.nodes ?? []).some((n) => n.node_id === node.id));
  if (project) {
    const entry = project.nodes.find((n) => n.node_id === node.id);
    const dir = entry?.canonical || project.canonical;
    if (dir && insideRoots(dir, roots)) return dir;
  }
  if (roots.length > 0 && roots[0]) return roots[0];
  for (;;) {
    const answer = (await ask())?.trim();
    if (!answer) throw new Error("没有选择工作目录");
    if (isAbsolutePath(answer)) return answer;
  }
}

// Step 4: raw upload into the directory's "uploads" folder; returns the stored paths.
export async function uploadAttachments(
  nodeId: string,
  directory: string,
  files: File[],
  signal?: AbortSignal,
): Promise<string[]> {
  const paths: string[] = [];
  for (const f of files) {
    const res = await api<{ path: string; size: number }>("POST", `/api/nodes/${encodeURIComponent(nodeId)}/files`, {
      query: { directory, name: f.name },
      raw: f,
    });
    stopIfAborted(signal);
    paths.push(res?.path ?? f.name);
  }
  return paths;
}

export function attachmentNote(paths: string[]): string {
  if (paths.length === 0) return "";
  return `\n\n（用户上传了附件，已保存在工作目录中：${paths.join("、")}。请按需读取。）`;
}

// The text of a question the model asked through its question tool.
export function questionText(part: MessagePart): string | null {
  const tool = part.tool || part.name || "";
  if (tool !== "question") return null;
  const state = (part.state ?? {}) as Record<string, unknown>;
  const input = (state.input ?? state) as Record<string, unknown>;
  const qs = Array.isArray(input.questions) ? (input.questions as Record<string, unknown>[]) : [];
  const lines: string[] = [];
  for (const q of qs) {
    const head = typeof q.question === "string" ? q.question : typeof q.header === "string" ? q.header : "";
    if (head) lines.push(head);
    const options = Array.isArray(q.options) ? (q.options as Record<string, unknown>[]) : [];
    options.forEach((o, i) => {
      const label = typeof o.label === "string" ? o.label : "";
      const desc = typeof o.description === "string" && o.description ? `：${o.description}` : "";
      if (label) lines.push(`${i + 1}. ${label}${desc}`);
    });
  }
  if (lines.length === 0 && typeof input.question === "string") lines.push(input.question);
  return lines.length > 0 ? lines.join("\n") : "模型需要你补充一些信息，请直接回复。";
}

function toolStatus(state: unknown): string {
  if (state && typeof state === "object") {
    const s = (state as Record<string, unknown>).status;
    if (typeof s === "string") return s;
  }
  return "";
}

function toolTitle(state: unknown): string {
  if (state && typeof state === "object") {
    const st = state as Record<string, unknown>;
    if (typeof st.title === "string") return st.title;
    const input = st.input as Record<string, unknown> | undefined;
    if (input) {
      for (const k of ["description", "filePath", "path", "command", "pattern", "url"]) {
        if (typeof input[k] === "string") return input[k] as string;
      }
    }
  }
  return "";
}

// What the poll sees of the turn: messages that were not there before the prompt, and whether a
// new idle entry follows the last new assistant message (a turn that failed before answering
// ends with an idle entry alone).
export function readTurn(messages: Message[], before: Set<string>): {
  text: string;
  reasoning: string;
  tools: ToolStep[];
  idle: boolean;
  question: string | null;
  error: string | null;
  seen: boolean;
} {
  let lastAssistant = -1;
  let text = "";
  let reasoning = "";
  const tools: ToolStep[] = [];
  let question: string | null = null;
  let error: string | null = null;
  messages.forEach((m, i) => {
    if (m.role !== "assistant" || before.has(m.id)) return;
    lastAssistant = i;
    const t = m.text ?? "";
    if (t) text = text ? `${text}\n\n${t}` : t;
    for (const p of m.parts ?? []) {
      if (p.type === "reasoning" && p.text) reasoning = reasoning ? `${reasoning}\n\n${p.text}` : p.text;
      if (p.type === "tool") {
        const q = questionText(p);
        if (q) question = q;
        tools.push({ id: p.callID || p.id || `${m.id}:${tools.length}`, tool: p.tool || p.name || "", status: toolStatus(p.state), title: toolTitle(p.state) });
      }
    }
    if (m.error?.message) error = m.error.message;
  });
  let idle = false;
  for (let i = lastAssistant + 1; i < messages.length; i++) {
    const m = messages[i];
    if (m.role === "idle" && !before.has(m.id)) {
      idle = true;
      if (m.outcome === "failed" && m.error?.message) error = m.error.message;
    }
  }
  return { text, reasoning, tools, idle, question, error, seen: lastAssistant >= 0 };
}

interface LiveEvent {
  type: string;
  session_id?: string;
  data?: { delta?: string; sessionID?: string };
}

// The streamed side of a turn: deltas of this session, paragraphs at step and text starts.
class LiveText {
  text = "";
  reasoning = "";
  private breakText = false;
  private breakReasoning = false;
  private es: EventSource | null = null;

  open(nodeId: string, sessionId: string, changed: () => void): void {
    this.es = new EventSource(buildUrl("/api/events", { live: 1, node: nodeId, session: sessionId }), {
      withCredentials: true,
    });
    this.es.onmessage = (ev: MessageEvent<string>) => {
      let e: LiveEvent;
      try {
        e = JSON.parse(ev.data) as LiveEvent;
      } catch {
        return;
      }
      const sid = e.session_id ?? e.data?.sessionID;
      if (sid && sid !== sessionId) return;
      switch (e.type) {
        case "session.step.started":
        case "session.text.started":
          if (this.text) this.breakText = true;
          if (e.type === "session.step.started" && this.reasoning) this.breakReasoning = true;
          break;
        case "session.text.delta":
          if (typeof e.data?.delta === "string") {
            if (this.breakText) this.text += "\n\n";
            this.breakText = false;
            this.text += e.data.delta;
            changed();
          }
          break;
        case "session.reasoning.delta":
          if (typeof e.data?.delta === "string") {
            if (this.breakReasoning) this.reasoning += "\n\n";
            this.breakReasoning = false;
            this.reasoning += e.data.delta;
            changed();
          }
          break;
      }
    };
    // The browser reconnects on its own; the polls carry the turn meanwhile.
    this.es.onerror = () => {};
  }

  close(): void {
    this.es?.close();
    this.es = null;
  }
}

// Renders at most every 80 ms; the last state always gets out.
class Throttle {
  private timer: number | null = null;
  private last = 0;
  constructor(private readonly fn: () => void) {}
  poke(): void {
    if (this.timer !== null) return;
    const wait = Math.max(0, this.last + RENDER_INTERVAL_MS - Date.now());
    this.timer = window.setTimeout(() => {
      this.timer = null;
      this.last = Date.now();
      this.fn();
    }, wait);
  }
  flush(): void {
    if (this.timer !== null) window.clearTimeout(this.timer);
    this.timer = null;
    this.last = Date.now();
    this.fn();
  }
}

export interface TurnRequest {
  link: ConversationLink;
  text: string;
  // "provider/model", or empty for the configured default.
  model: string;
  attachments: File[];
  askDirectory: () => Promise<string | null>;
  onUpdate: (v: TurnView) => void;
  // Called as soon as node, directory and session are known (so Stop can reach the session).
  onLinked?: (link: ConversationLink) => void;
  onStage?: (stage: "node" | "directory" | "uploading" | "session" | "running") => void;
  signal?: AbortSignal;
}

const IMAGE_EXT = [".png", ".jpg", ".jpeg", ".webp", ".gif", ".svg"];
const DOC_EXT = [".pdf", ".md", ".html", ".htm", ".zip", ".csv", ".xlsx", ".docx", ".pptx"];
const MAX_IMAGES = 6;
const MAX_DOCUMENTS = 8;

function hasExt(p: string, exts: string[]): boolean {
  const l = p.toLowerCase();
  return exts.some((e) => l.endsWith(e));
}

function skipped(p: string): boolean {
  const s = `/${p.replace(/\\/g, "/")}`;
  return s.includes("/node_modules/") || s.endsWith("/node_modules") || s.includes("/.git/");
}

const MIME: Record<string, string> = {
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".webp": "image/webp",
  ".gif": "image/gif",
  ".svg": "image/svg+xml",
};

export interface FileContent {
  path: string;
  encoding: string;
  content: string;
  size: number;
  truncated: boolean;
}

// Step 7: read one file of the node.
export function readFile(nodeId: string, directory: string, path: string, maxBytes?: number): Promise<FileContent> {
  return api<FileContent>("GET", `/api/nodes/${encodeURIComponent(nodeId)}/files/content`, {
    query: { directory, path, max_bytes: maxBytes },
  });
}

export function dataUrl(path: string, f: FileContent): string {
  const ext = IMAGE_EXT.find((e) => path.toLowerCase().endsWith(e)) ?? "";
  const mime = MIME[ext] ?? "application/octet-stream";
  const b64 = f.encoding === "base64" ? f.content : btoa(unescape(encodeURIComponent(f.content)));
  return `data:${mime};base64,${b64}`;
}

// Step 6: what the turn made.
export async function turnFiles(
  nodeId: string,
  directory: string,
  sinceSeconds: number,
): Promise<{ images: InlineImage[]; documents: RecentFile[] }> {
  const recent =
    (await api<RecentFile[]>("GET", `/api/nodes/${encodeURIComponent(nodeId)}/files/recent`, {
      query: { directory, since: sinceSeconds, limit: 40 },
    })) ?? [];
  const kept = recent.filter((f) => !skipped(f.path));
  const imagePaths = kept.filter((f) => hasExt(f.path, IMAGE_EXT)).slice(0, MAX_IMAGES);
  const documents = kept.filter((f) => hasExt(f.path, DOC_EXT)).slice(0, MAX_DOCUMENTS);
  const images: InlineImage[] = [];
  for (const f of imagePaths) {
    try {
      const c = await readFile(nodeId, directory, f.path);
      images.push({ path: f.path, url: dataUrl(f.path, c) });
    } catch {
      // A picture that cannot be read stays a path in the file list of the node.
    }
  }
  return { images, documents };
}

// Step 7: downloads go through the control plane into the user's Downloads folder.
export function saveFile(
  nodeId: string,
  directory: string,
  path: string,
  name?: string,
): Promise<{ path: string; size: number; truncated: boolean }> {
  return api("POST", `/api/nodes/${encodeURIComponent(nodeId)}/files/save`, { body: { directory, path, name } });
}

export function interrupt(nodeId: string, sessionId: string): Promise<{ interrupted: boolean }> {
  return api("POST", `/api/sessions/${encodeURIComponent(nodeId)}/${encodeURIComponent(sessionId)}/interrupt`, {
    body: {},
  });
}

function messagesPath(nodeId: string, sessionId: string): string {
  return `/api/sessions/${encodeURIComponent(nodeId)}/${encodeURIComponent(sessionId)}/messages`;
}

async function pollMessages(nodeId: string, sessionId: string, signal?: AbortSignal): Promise<Message[]> {
  const page = await api<{ messages: Message[] }>("GET", messagesPath(nodeId, sessionId), {
    query: { limit: 50 },
  });
  stopIfAborted(signal);
  return page?.messages ?? [];
}

// Step 5 (with 2, 3, 4 and 6 around it): one turn of a conversation.
export async function runTurn(req: TurnRequest): Promise<TurnResult> {
  const { link, signal } = req;
  req.onStage?.("node");
  if (!link.nodeId) link.nodeId = (await chooseNode(signal)).id;
  stopIfAborted(signal);
  const nodeId = link.nodeId;
  if (!link.directory) {
    const nodes = await api<NodeView[]>("GET", "/api/nodes");
    const node = (nodes ?? []).find((n) => n.id === nodeId) ?? { id: nodeId, name: nodeId };
    req.onStage?.("directory");
    link.directory = await chooseDirectory(node, req.askDirectory, signal);
    stopIfAborted(signal);
  }
  const directory = link.directory;
  let text = req.text;
  if (req.attachments.length > 0) {
    req.onStage?.("uploading");
    text += attachmentNote(await uploadAttachments(nodeId, directory, req.attachments, signal));
  }
  req.onStage?.("session");
  if (!link.sessionId) {
    const s = await api<{ id: string }>("POST", "/api/sessions", { body: { node_id: nodeId, directory } });
    stopIfAborted(signal);
    link.sessionId = s.id;
  }
  const sessionId = link.sessionId;
  req.onLinked?.({ ...link });
  req.onStage?.("running");

  const before = new Set((await pollMessages(nodeId, sessionId, signal)).map((m) => m.id));
  const startedSec = Math.floor(Date.now() / 1000);
  const view: TurnView = { reasoning: "", text: "", tools: [], done: false };
  const live = new LiveText();
  let polled = { text: "", reasoning: "" };
  const render = new Throttle(() => {
    const longer = live.text.length > polled.text.length ? live.text : polled.text;
    view.text = view.question ? [longer, view.question].filter(Boolean).join("\n\n") : longer;
    view.reasoning = live.reasoning.length > polled.reasoning.length ? live.reasoning : polled.reasoning;
    req.onUpdate({ ...view, tools: [...view.tools] });
  });
  live.open(nodeId, sessionId, () => render.poke());
  try {
    const body: Record<string, string> = { text, idempotency_key: randomKey() };
    if (req.model) body.model = req.model;
    await api("POST", `/api/sessions/${encodeURIComponent(nodeId)}/${encodeURIComponent(sessionId)}/prompt`, { body });
    stopIfAborted(signal);
    const started = Date.now();
    for (;;) {
      await sleep(POLL_INTERVAL_MS, signal);
      let messages: Message[];
      try {
        messages = await pollMessages(nodeId, sessionId, signal);
      } catch (e) {
        if (signal?.aborted) throw e;
        if (e instanceof ApiError && e.status < 500 && e.status !== 409) throw e;
        // A node that is briefly away: keep polling until the cap.
        if (Date.now() - started >= TURN_LIMIT_MS) throw e;
        continue;
      }
      const t = readTurn(messages, before);
      polled = { text: t.text, reasoning: t.reasoning };
      view.tools = t.tools;
      if (t.question) {
        view.question = t.question;
        try {
          await interrupt(nodeId, sessionId);
        } catch {
          // The question is shown either way.
        }
        view.done = true;
        render.flush();
        break;
      }
      if (t.idle) {
        if (t.error) view.error = t.error;
        view.done = true;
        render.flush();
        break;
      }
      render.poke();
      if (Date.now() - started >= TURN_LIMIT_MS) {
        view.error = "等待回复超过 10 分钟，已停止等待";
        view.done = true;
        render.flush();
        break;
      }
    }
  } finally {
    live.close();
  }
  if (view.question) return { ...view, images: [], documents: [] };
  let files: { images: InlineImage[]; documents: RecentFile[] } = { images: [], documents: [] };
  try {
    files = await turnFiles(nodeId, directory, startedSec);
  } catch (e) {
    view.error = view.error ?? `读取新文件失败：${errorText(e)}`;
  }
  return { ...view, ...files };
}
