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
  VideoRequest,
} from './types';

export type * from './types';
export { BridgeLayer } from './BridgeLayer';

/** Runs one turn of a conversation; `onUpdate` gets a snapshot on every visible change. */
export function startTurn(req: TurnRequest, onUpdate: (s: TurnSnapshot) => void): TurnHandle {
  const snap: TurnSnapshot = {
    phase: 'error',
    reasoning: '',
    text: '',
    tools: [],
    images: [],
    files: [],
    error: '工作台尚未连接到控制面',
  };
  void req;
  onUpdate(snap);
  return { done: Promise.resolve(snap), stop: async () => {} };
}

/** Forgets the OpenCode session bound to a conversation (the conversation was deleted). */
export function forgetConversation(conversationId: string): void {
  void conversationId;
}

/** Reads a file of the node for the viewer. */
export async function viewFile(file: FileRef, maxBytes?: number): Promise<FileContent> {
  void file;
  void maxBytes;
  throw new Error('工作台尚未连接到控制面');
}

/** Saves a file of the node into the user's downloads; resolves with the saved path. */
export async function downloadFile(file: FileRef): Promise<string> {
  void file;
  throw new Error('工作台尚未连接到控制面');
}

/** Every model of every configured provider, "deepseek-flash" first. */
export async function listModels(): Promise<ModelOption[]> {
  return [];
}

/** Opens the model settings dialog (rendered by BridgeLayer). */
export function openModelSettings(): void {}

/** Account service: current state and its changes. */
export function getAccountState(): AccountState {
  return { configured: false, signedIn: false };
}

export function subscribeAccount(listener: (s: AccountState) => void): () => void {
  void listener;
  return () => {};
}

export async function sendCode(phone: string): Promise<void> {
  void phone;
  throw new Error('账号服务未配置');
}

export async function register(phone: string, code: string, password: string): Promise<void> {
  void phone;
  void code;
  void password;
  throw new Error('账号服务未配置');
}

export async function login(phone: string, password: string): Promise<void> {
  void phone;
  void password;
  throw new Error('账号服务未配置');
}

export function logout(): void {}

export async function createImage(req: ImageRequest): Promise<MediaResult> {
  void req;
  throw new Error('账号服务未配置');
}

/** Starts a video; the result is pending with a task id until `getVideo` reports it done. */
export async function createVideo(req: VideoRequest): Promise<MediaResult> {
  void req;
  throw new Error('账号服务未配置');
}

export async function getVideo(taskId: string): Promise<MediaResult> {
  void taskId;
  throw new Error('账号服务未配置');
}
