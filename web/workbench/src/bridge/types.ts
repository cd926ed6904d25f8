// The seam between the workbench UI and the bridge. The UI only calls what index.ts exports;
// the bridge owns every call to "/api" and to the account service.

/** How the user wants the turn run: a plain answer, or a task that may write files. */
export type ComposerMode = 'chat' | 'work';

/** One of the seven task modes of the new-task page. */
export type TaskModeId = 'freeform' | 'image' | 'video' | 'slides' | 'website' | 'data' | 'hardware';

export interface TurnRequest {
  /** The UI's conversation id; the bridge keeps one OpenCode session per conversation. */
  conversationId: string;
  prompt: string;
  mode: ComposerMode;
  taskMode?: TaskModeId;
  /** "provider/model" from the picker, or "" for the configured default. */
  model: string;
  attachments: File[];
}

export type ToolStepStatus = 'pending' | 'running' | 'completed' | 'error';

export interface ToolStep {
  id: string;
  tool: string;
  title: string;
  status: ToolStepStatus;
}

/** A file the turn made on the node. */
export interface FileRef {
  node: string;
  path: string;
  name: string;
}

export interface InlineImage extends FileRef {
  /** A data: or blob: address the UI can put in <img src>. */
  src: string;
}

export type FileCard = FileRef;

export type TurnPhase = 'preparing' | 'uploading' | 'running' | 'done' | 'stopped' | 'error';

/** What the UI shows of a turn; the bridge hands a fresh snapshot on every change. */
export interface TurnSnapshot {
  phase: TurnPhase;
  reasoning: string;
  text: string;
  tools: ToolStep[];
  images: InlineImage[];
  files: FileCard[];
  /** Set when phase is "error". */
  error?: string;
  /** Short status line while preparing ("正在连接节点…"). */
  status?: string;
}

export interface TurnHandle {
  /** Resolves with the last snapshot when the turn ends (done, stopped or error); never rejects. */
  done: Promise<TurnSnapshot>;
  /** Interrupts the turn on the node. */
  stop(): Promise<void>;
}

export interface FileContent {
  name: string;
  mime: string;
  /** Text of a text file, else empty. */
  text: string;
  /** data: address for pictures and other binary files, else empty. */
  dataUrl: string;
  truncated: boolean;
}

export interface ModelOption {
  /** "provider/model". */
  id: string;
  label: string;
  kind: 'text' | 'image' | 'video';
}

export interface AccountState {
  /** False when no account-service address is configured. */
  configured: boolean;
  signedIn: boolean;
  phone?: string;
  /** Whatever the service's "/api/me" answers, for display. */
  profile?: Record<string, unknown>;
  /** The base address in use, once probed. */
  serviceUrl?: string;
}

export interface ImageRequest {
  prompt: string;
  /** Default "2048x2048". */
  size?: string;
}

export interface VideoRequest {
  prompt: string;
  /** Default "16:9". */
  ratio?: string;
  /** Seconds; default 5. */
  duration?: number;
}

/** A finished or pending creation; `url` is set once the media is ready. */
export interface MediaResult {
  kind: 'image' | 'video';
  status: 'pending' | 'done' | 'error';
  url?: string;
  taskId?: string;
  error?: string;
}
