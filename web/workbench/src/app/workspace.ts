// The workbench's own state: conversations, drafts, projects and preferences, kept in
// localStorage so a reload (or a restart of the desktop host) loses nothing.
import { useSyncExternalStore } from 'react';
import type { ComposerMode, TaskModeId, TurnSnapshot } from '../bridge';
import { readJSON, writeJSON } from '../shared/storage';

export const KEYS = {
  conversations: 'malvoss.workbench.conversations',
  drafts: 'malvoss.workbench.drafts',
  projects: 'malvoss.workbench.projects',
  prefs: 'malvoss.workbench.prefs',
} as const;

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  attachments?: string[];
  turn?: TurnSnapshot;
  createdAt: number;
}

export interface Conversation {
  id: string;
  title: string;
  mode: ComposerMode;
  taskMode?: TaskModeId;
  pinned: boolean;
  projectId?: string;
  createdAt: number;
  updatedAt: number;
  messages: ChatMessage[];
}

export interface Draft {
  id: string;
  text: string;
  taskMode: TaskModeId;
  updatedAt: number;
}

export interface Project {
  id: string;
  name: string;
  createdAt: number;
}

export interface Prefs {
  model: string;
  mode: ComposerMode;
  taskMode: TaskModeId;
}

export interface WorkspaceState {
  conversations: Conversation[];
  drafts: Draft[];
  projects: Project[];
  prefs: Prefs;
}

const DEFAULT_PREFS: Prefs = { model: '', mode: 'work', taskMode: 'freeform' };

export function newId(prefix: string): string {
  const rand = crypto.getRandomValues(new Uint32Array(2));
  return `${prefix}_${Date.now().toString(36)}${rand[0].toString(36)}${rand[1].toString(36)}`;
}

function arrayOf<T>(v: unknown, ok: (x: Record<string, unknown>) => boolean): T[] {
  return Array.isArray(v) ? (v.filter((x) => x && typeof x === 'object' && ok(x)) as T[]) : [];
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

// Stored data may come from an older build or be edited by hand: every field the views read is
// given its type here. A turn that was still running when the page went away cannot be followed
// any more and comes back as stopped.
function settle(c: Conversation): Conversation {
  const messages = list<ChatMessage>(c.messages)
    .filter((m) => m && typeof m === 'object' && typeof m.id === 'string' && (m.role === 'user' || m.role === 'assistant'))
    .map((m) => {
      const text = typeof m.text === 'string' ? m.text : '';
      const attachments = list<unknown>(m.attachments).filter((a): a is string => typeof a === 'string');
      const t = m.turn && typeof m.turn === 'object' ? m.turn : undefined;
      if (!t) return { ...m, text, attachments, turn: undefined };
      const live = t.phase === 'preparing' || t.phase === 'uploading' || t.phase === 'running';
      const turn: TurnSnapshot = {
        ...t,
        phase: live ? 'stopped' : t.phase,
        text: typeof t.text === 'string' ? t.text : '',
        reasoning: typeof t.reasoning === 'string' ? t.reasoning : '',
        tools: list(t.tools),
        images: list(t.images),
        files: list(t.files),
      };
      return { ...m, text, attachments, turn };
    });
  return {
    ...c,
    title: typeof c.title === 'string' ? c.title : '对话',
    pinned: c.pinned === true,
    createdAt: Number(c.createdAt) || 0,
    updatedAt: Number(c.updatedAt) || 0,
    messages,
  };
}

function load(): WorkspaceState {
  const conversations = arrayOf<Conversation>(readJSON(KEYS.conversations, []), (x) => typeof x.id === 'string').map(settle);
  const drafts = arrayOf<Draft>(readJSON(KEYS.drafts, []), (x) => typeof x.id === 'string' && typeof x.text === 'string');
  const projects = arrayOf<Project>(readJSON(KEYS.projects, []), (x) => typeof x.id === 'string' && typeof x.name === 'string');
  const stored = readJSON<Partial<Prefs>>(KEYS.prefs, {});
  const prefs = { ...DEFAULT_PREFS, ...(stored && typeof stored === 'object' ? stored : {}) };
  return { conversations, drafts, projects, prefs };
}

let state: WorkspaceState = load();
const listeners = new Set<() => void>();

function commit(next: WorkspaceState): void {
  const prev = state;
  state = next;
  if (next.conversations !== prev.conversations) persistConversations(next.conversations);
  if (next.drafts !== prev.drafts) writeJSON(KEYS.drafts, next.drafts);
  if (next.projects !== prev.projects) writeJSON(KEYS.projects, next.projects);
  if (next.prefs !== prev.prefs) writeJSON(KEYS.prefs, next.prefs);
  listeners.forEach((l) => l());
}

// Inline pictures are data addresses and can outgrow the storage quota; they are dropped from
// the stored copy first (the file cards still reach them on the node).
function persistConversations(list: Conversation[]): void {
  try {
    window.localStorage.setItem(KEYS.conversations, JSON.stringify(list));
  } catch {
    const slim = list.map((c) => ({
      ...c,
      messages: c.messages.map((m) => (m.turn ? { ...m, turn: { ...m.turn, images: m.turn.images.map((i) => ({ ...i, src: '' })) } } : m)),
    }));
    writeJSON(KEYS.conversations, slim);
  }
}

export function useWorkspace(): WorkspaceState {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => state,
  );
}

export function getWorkspace(): WorkspaceState {
  return state;
}

// ---- conversations --------------------------------------------------------------------------

export function createConversation(init: { title: string; mode: ComposerMode; taskMode?: TaskModeId; projectId?: string }): Conversation {
  const now = Date.now();
  const c: Conversation = { id: newId('c'), title: init.title, mode: init.mode, taskMode: init.taskMode, pinned: false, projectId: init.projectId, createdAt: now, updatedAt: now, messages: [] };
  commit({ ...state, conversations: [c, ...state.conversations] });
  return c;
}

export function updateConversation(id: string, patch: (c: Conversation) => Conversation): void {
  commit({ ...state, conversations: state.conversations.map((c) => (c.id === id ? patch(c) : c)) });
}

export function appendMessage(conversationId: string, m: ChatMessage): void {
  updateConversation(conversationId, (c) => ({ ...c, updatedAt: Date.now(), messages: [...c.messages, m] }));
}

export function updateMessage(conversationId: string, messageId: string, patch: (m: ChatMessage) => ChatMessage): void {
  updateConversation(conversationId, (c) => ({ ...c, messages: c.messages.map((m) => (m.id === messageId ? patch(m) : m)) }));
}

export function deleteConversation(id: string): void {
  commit({ ...state, conversations: state.conversations.filter((c) => c.id !== id), drafts: state.drafts.filter((d) => d.id !== `conv:${id}`) });
}

// ---- drafts ---------------------------------------------------------------------------------

/** Saves (or, when empty, removes) the unsent text of the new-task page or of a conversation. */
export function saveDraft(id: string, text: string, taskMode: TaskModeId): void {
  const rest = state.drafts.filter((d) => d.id !== id);
  const drafts = text.trim() === '' ? rest : [{ id, text, taskMode, updatedAt: Date.now() }, ...rest];
  if (text.trim() === '' && rest.length === state.drafts.length) return;
  commit({ ...state, drafts });
}

export function draftText(id: string): string {
  return state.drafts.find((d) => d.id === id)?.text ?? '';
}

export function deleteDraft(id: string): void {
  commit({ ...state, drafts: state.drafts.filter((d) => d.id !== id) });
}

// ---- projects and preferences ---------------------------------------------------------------

export function createProject(name: string): Project {
  const p: Project = { id: newId('p'), name, createdAt: Date.now() };
  commit({ ...state, projects: [...state.projects, p] });
  return p;
}

export function deleteProject(id: string): void {
  commit({
    ...state,
    projects: state.projects.filter((p) => p.id !== id),
    conversations: state.conversations.map((c) => (c.projectId === id ? { ...c, projectId: undefined } : c)),
  });
}

export function setPrefs(patch: Partial<Prefs>): void {
  commit({ ...state, prefs: { ...state.prefs, ...patch } });
}
