// The bridge: the workbench's only door to the browser API and to the account service.
// This file is the interface the UI builds on; the implementations live beside it.
import type {
  AccountState,
  FileContent,
  FileRef,
  ImageRequest,
  MediaResult,
  ModelOption,
  TurnHandle,
  TurnRequest,
  TurnSnapshot,
  ToolStepStatus,
  VideoRequest,
} from './types';
import { errorText, setSignInHandler } from './api';
import { ConversationLink, interrupt, readFile, runTurn, saveFile } from './bridge';
import * as account from './account';
import { askDirectory, askSignIn, setLayer, showNotice } from './layer';
import { loadModelSettings, pickerEntries } from './models';

export type * from './types';
export { BridgeLayer } from './BridgeLayer';

setSignInHandler(askSignIn);

// Conversation → OpenCode session, kept across reloads with the conversations themselves.
const LINKS_KEY = 'malvoss.bridge.sessions';

function loadLinks(): Record<string, ConversationLink> {
  try {
    const v = JSON.parse(localStorage.getItem(LINKS_KEY) ?? '{}') as unknown;
    return v && typeof v === 'object' ? (v as Record<string, ConversationLink>) : {};
  } catch {
    return {};
  }
}

function saveLink(id: string, link: ConversationLink): void {
  const all = loadLinks();
  all[id] = { nodeId: link.nodeId, directory: link.directory, sessionId: link.sessionId };
  try {
    localStorage.setItem(LINKS_KEY, JSON.stringify(all));
  } catch {
    // storage full: the next turn opens a new session
  }
}

const STAGE_TEXT = {
  node: '正在连接节点…',
  directory: '正在选择工作目录…',
  uploading: '正在上传附件…',
  session: '正在准备会话…',
  running: '',
} as const;

function toolStatus(s: string): ToolStepStatus {
  return s === 'pending' || s === 'running' || s === 'completed' || s === 'error' ? s : 'running';
}

function fileRef(node: string, directory: string, rel: string): FileRef {
  const path = `${directory.replace(/[\\/]+$/, '')}/${rel}`;
  return { node, path, name: rel.split('/').pop() ?? rel };
}

// A FileRef carries the absolute path; the node reads it relative to its folder.
function split(path: string): { directory: string; name: string } {
  const norm = path.replace(/\\/g, '/');
  const i = norm.lastIndexOf('/');
  return { directory: i > 0 ? path.slice(0, i) : '/', name: path.slice(i + 1) };
}

/** Runs one turn of a conversation; `onUpdate` gets a snapshot on every visible change. */
export function startTurn(req: TurnRequest, onUpdate: (s: TurnSnapshot) => void): TurnHandle {
  const ctrl = new AbortController();
  const link: ConversationLink = { ...(loadLinks()[req.conversationId] ?? {}) };
  let stopped = false;
  let snap: TurnSnapshot = {
    phase: 'preparing',
    reasoning: '',
    text: '',
    tools: [],
    images: [],
    files: [],
    status: STAGE_TEXT.node,
  };
  const emit = (patch: Partial<TurnSnapshot>) => {
    snap = { ...snap, ...patch };
    onUpdate(snap);
  };
  emit({});
  const done = (async (): Promise<TurnSnapshot> => {
    try {
      const r = await runTurn({
        link,
        text: req.prompt,
        model: req.model,
        attachments: req.attachments,
        askDirectory,
        signal: ctrl.signal,
        onStage: (stage) =>
          emit({ phase: stage === 'uploading' ? 'uploading' : stage === 'running' ? 'running' : 'preparing', status: STAGE_TEXT[stage] || undefined }),
        onLinked: (l) => saveLink(req.conversationId, l),
        onUpdate: (v) =>
          emit({
            phase: 'running',
            reasoning: v.reasoning,
            text: v.text,
            tools: v.tools.map((t) => ({ id: t.id, tool: t.tool, title: t.title, status: toolStatus(t.status) })),
          }),
      });
      const node = link.nodeId ?? '';
      const dir = link.directory ?? '';
      emit({
        phase: r.error && !r.text ? 'error' : 'done',
        status: undefined,
        reasoning: r.reasoning,
        text: r.text,
        tools: r.tools.map((t) => ({ id: t.id, tool: t.tool, title: t.title, status: toolStatus(t.status) })),
        images: r.images.map((i) => ({ ...fileRef(node, dir, i.path), src: i.url })),
        files: r.documents.map((d) => fileRef(node, dir, d.path)),
        error: r.error,
      });
    } catch (e) {
      if (stopped) emit({ phase: 'stopped', status: undefined });
      else emit({ phase: 'error', status: undefined, error: errorText(e) });
    }
    return snap;
  })();
  return {
    done,
    stop: async () => {
      stopped = true;
      try {
        if (link.nodeId && link.sessionId) await interrupt(link.nodeId, link.sessionId);
      } finally {
        ctrl.abort();
      }
    },
  };
}

/** Forgets the OpenCode session bound to a conversation (the conversation was deleted). */
export function forgetConversation(conversationId: string): void {
  const all = loadLinks();
  delete all[conversationId];
  localStorage.setItem(LINKS_KEY, JSON.stringify(all));
}

const MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  webp: 'image/webp',
  gif: 'image/gif',
  svg: 'image/svg+xml',
  pdf: 'application/pdf',
  md: 'text/markdown',
  html: 'text/html',
  htm: 'text/html',
  csv: 'text/csv',
  txt: 'text/plain',
  json: 'application/json',
  zip: 'application/zip',
};

function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

/** Reads a file of the node for the viewer. */
export async function viewFile(file: FileRef, maxBytes?: number): Promise<FileContent> {
  const { directory, name } = split(file.path);
  const c = await readFile(file.node, directory, name, maxBytes);
  const ext = (name.split('.').pop() ?? '').toLowerCase();
  const mime = MIME[ext] ?? (c.encoding === 'base64' ? 'application/octet-stream' : 'text/plain');
  const text = c.encoding === 'base64' ? '' : c.content;
  const b64 = c.encoding === 'base64' ? c.content : mime.startsWith('image/') ? utf8Base64(c.content) : '';
  return { name: file.name, mime, text, dataUrl: b64 ? `data:${mime};base64,${b64}` : '', truncated: c.truncated };
}

/** Saves a file of the node into the user's downloads; resolves with the saved path. */
export async function downloadFile(file: FileRef): Promise<string> {
  const { directory, name } = split(file.path);
  const r = await saveFile(file.node, directory, name, file.name);
  return r.path;
}

/** Every model of every configured provider, "deepseek-flash" first. */
export async function listModels(): Promise<ModelOption[]> {
  const { snapshot } = await loadModelSettings();
  return pickerEntries(snapshot).map((e) => ({
    id: e.value,
    label: e.value,
    kind: e.kind === 'chat' ? 'text' : e.kind,
  }));
}

/** Opens the model settings dialog (rendered by BridgeLayer). */
export function openModelSettings(): void {
  setLayer({ modelDialog: true });
}

// Account service ---------------------------------------------------------------------------

const PHONE_KEY = 'malvoss.account.phone';
let accountState: AccountState = {
  configured: account.configured(),
  signedIn: account.token() !== '',
  phone: localStorage.getItem(PHONE_KEY) ?? undefined,
};
const accountListeners = new Set<(s: AccountState) => void>();

function setAccount(patch: Partial<AccountState>): void {
  accountState = { ...accountState, ...patch };
  for (const l of accountListeners) l(accountState);
}

async function refreshProfile(): Promise<void> {
  try {
    const profile = await account.me();
    setAccount({ profile, signedIn: true, serviceUrl: await account.serviceBase() });
  } catch (e) {
    if (e instanceof account.AccountError && e.status === 401) setAccount({ signedIn: false, profile: undefined });
  }
}

let lastSnapshot: AccountState | null = null;

/**
 * Account service: current state and its changes. The same object is returned until the state
 * changes (React reads it through useSyncExternalStore, which loops on a fresh object per call).
 */
export function getAccountState(): AccountState {
  const next = { ...accountState, configured: account.configured(), signedIn: account.token() !== '' };
  const last = lastSnapshot;
  if (last && (Object.keys(next) as (keyof AccountState)[]).every((k) => last[k] === next[k]) && Object.keys(last).length === Object.keys(next).length) {
    return last;
  }
  lastSnapshot = next;
  return next;
}

export function subscribeAccount(listener: (s: AccountState) => void): () => void {
  accountListeners.add(listener);
  if (accountState.signedIn && !accountState.profile && account.configured()) void refreshProfile();
  return () => {
    accountListeners.delete(listener);
  };
}

export async function sendCode(phone: string): Promise<void> {
  await account.sendCode(phone.trim());
}

// After sign-in OpenCode is pointed at the service; a refusal of that step is shown, and the
// sign-in itself stands.
async function signedIn(phone: string): Promise<void> {
  localStorage.setItem(PHONE_KEY, phone);
  setAccount({ signedIn: true, phone, serviceUrl: await account.serviceBase() });
  void refreshProfile();
  try {
    await account.connectModels();
  } catch (e) {
    showNotice(`已登录，但没能把模型切换到 Malvoss：${errorText(e)}`);
  }
}

export async function register(phone: string, code: string, password: string): Promise<void> {
  await account.register(phone.trim(), code.trim(), password);
  await signedIn(phone.trim());
}

export async function login(phone: string, password: string): Promise<void> {
  await account.signIn(phone.trim(), password);
  await signedIn(phone.trim());
}

export function logout(): void {
  account.signOut();
  localStorage.removeItem(PHONE_KEY);
  setAccount({ signedIn: false, phone: undefined, profile: undefined });
}

export async function createImage(req: ImageRequest): Promise<MediaResult> {
  try {
    const r = await account.createImage(req.prompt, req.size || undefined);
    const url = account.mediaUrls(r)[0];
    if (!url) return { kind: 'image', status: 'error', error: '账号服务没有返回图片' };
    return { kind: 'image', status: 'done', url };
  } catch (e) {
    return { kind: 'image', status: 'error', error: errorText(e) };
  }
}

function videoResult(r: account.MediaResult, taskId?: string): MediaResult {
  const url = account.mediaUrls(r)[0];
  const id = r.task_id ?? taskId;
  if (r.status === 'failed' || r.status === 'error') {
    return { kind: 'video', status: 'error', taskId: id, error: typeof r.message === 'string' ? r.message : '视频生成失败' };
  }
  if (url) return { kind: 'video', status: 'done', url, taskId: id };
  return { kind: 'video', status: 'pending', taskId: id };
}

/** Starts a video; the result is pending with a task id until `getVideo` reports it done. */
export async function createVideo(req: VideoRequest): Promise<MediaResult> {
  try {
    return videoResult(await account.createVideo(req.prompt, req.ratio || undefined, req.duration || undefined));
  } catch (e) {
    return { kind: 'video', status: 'error', error: errorText(e) };
  }
}

export async function getVideo(taskId: string): Promise<MediaResult> {
  try {
    return videoResult(await account.videoTask(taskId), taskId);
  } catch (e) {
    return { kind: 'video', status: 'error', taskId, error: errorText(e) };
  }
}
