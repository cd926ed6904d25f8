// Running turns, kept outside the views so leaving a conversation does not stop its turn.
import { useSyncExternalStore } from 'react';
import { startTurn, type ComposerMode, type TaskModeId, type TurnHandle } from '../bridge';
import { appendMessage, getWorkspace, newId, updateConversation, updateMessage } from './workspace';

const running = new Map<string, TurnHandle>();
const listeners = new Set<() => void>();
let version = 0;

function changed(): void {
  version++;
  listeners.forEach((l) => l());
}

export function useRunning(conversationId: string): boolean {
  useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => version,
  );
  return running.has(conversationId);
}

export function isRunning(conversationId: string): boolean {
  return running.has(conversationId);
}

export function send(conversationId: string, prompt: string, attachments: File[], model: string, mode: ComposerMode, taskMode?: TaskModeId): void {
  if (running.has(conversationId)) return;
  const now = Date.now();
  const conv = getWorkspace().conversations.find((c) => c.id === conversationId);
  if (conv && conv.messages.length === 0) {
    const title = prompt.trim().replace(/\s+/g, ' ').slice(0, 24) || attachments[0]?.name || conv.title;
    updateConversation(conversationId, (c) => ({ ...c, title }));
  }
  appendMessage(conversationId, { id: newId('m'), role: 'user', text: prompt, attachments: attachments.map((f) => f.name), createdAt: now });
  const answerId = newId('m');
  appendMessage(conversationId, {
    id: answerId, role: 'assistant', text: '', createdAt: now,
    turn: { phase: 'preparing', reasoning: '', text: '', tools: [], images: [], files: [] },
  });
  const handle = startTurn({ conversationId, prompt, mode, taskMode, model, attachments }, (snap) => {
    updateMessage(conversationId, answerId, (m) => ({ ...m, text: snap.text, turn: snap }));
  });
  running.set(conversationId, handle);
  changed();
  void handle.done.then((snap) => {
    updateMessage(conversationId, answerId, (m) => ({ ...m, text: snap.text, turn: snap }));
    running.delete(conversationId);
    changed();
  });
}

export async function stop(conversationId: string): Promise<void> {
  await running.get(conversationId)?.stop();
}
