// The console's one event stream on /api/events and the small stores fed by it.
//
// The app owns reconnection: on error the EventSource is closed (the browser's own retry never
// runs) and a new one is opened after a delay of 1 s doubling to 15 s, back to 1 s once open.
// While the stream is down, pollers stand in for it: the open session's messages every 5 s and the
// session list every 15 s.
import { useEffect, useState, useSyncExternalStore } from "react";
import type { ServerEvent } from "./api";

export const RECONNECT_FIRST_MS = 1000;
export const RECONNECT_MAX_MS = 15000;
export const SESSION_REFRESH_QUIET_MS = 500;
export const DOWN_MESSAGES_POLL_MS = 5000;
export const DOWN_SESSIONS_POLL_MS = 15000;

type Listener = () => void;

/** A tiny observable value usable with useSyncExternalStore. */
class Signal<T> {
  private listeners = new Set<Listener>();
  constructor(private value: T) {}
  get = () => this.value;
  set(v: T) {
    if (Object.is(v, this.value)) return;
    this.value = v;
    for (const l of [...this.listeners]) l();
  }
  subscribe = (l: Listener) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
}

/** A pending permission as the event carried it (`data`), with where it was asked. */
export interface PendingPermission {
  id: string;
  nodeId: string;
  sessionId: string;
  data: Record<string, unknown>;
}

const key = (nodeId: string, sessionId: string) => `${nodeId}\u0000${sessionId}`;

class PermissionStore {
  private byId = new Map<string, PendingPermission>();
  readonly version = new Signal(0);

  add(p: PendingPermission) {
    this.byId.set(key(p.nodeId, p.id), p);
    this.version.set(this.version.get() + 1);
  }
  remove(nodeId: string, permissionId: string) {
    if (this.byId.delete(key(nodeId, permissionId))) this.version.set(this.version.get() + 1);
  }
  /** Replaces a session's pending list with what the server reports (after a reload). */
  replace(nodeId: string, sessionId: string, list: PendingPermission[]) {
    for (const [k, p] of this.byId) if (p.nodeId === nodeId && p.sessionId === sessionId) this.byId.delete(k);
    for (const p of list) this.byId.set(key(p.nodeId, p.id), p);
    this.version.set(this.version.get() + 1);
  }
  forSession(nodeId: string, sessionId: string): PendingPermission[] {
    return [...this.byId.values()].filter((p) => p.nodeId === nodeId && p.sessionId === sessionId);
  }
}

export const permissions = new PermissionStore();

/** Bumped when a list should be fetched again; features reload when the number changes. */
export const ticks = {
  /** Session lists (events of session creation/update after 500 ms quiet, pollers, resync). */
  sessions: new Signal(0),
  /** The open session's messages (pollers while down, resync). */
  messages: new Signal(0),
  /** Everything else (resync): nodes, projects, overview… */
  all: new Signal(0),
};

function bump(s: Signal<number>) {
  s.set(s.get() + 1);
}

export const streamUp = new Signal(false);

type EventListener = (ev: ServerEvent) => void;
const eventListeners = new Set<EventListener>();

/** Every event of the stream, for features that read deltas. Returns the unsubscribe function. */
export function onServerEvent(fn: EventListener): () => void {
  eventListeners.add(fn);
  return () => eventListeners.delete(fn);
}

function asRecord(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

let sessionsQuiet: ReturnType<typeof setTimeout> | undefined;

function dispatch(ev: ServerEvent) {
  const data = asRecord(ev.data);
  switch (ev.type) {
    case "permission.asked": {
      const id = typeof data.id === "string" ? data.id : "";
      if (id && ev.session_id) permissions.add({ id, nodeId: ev.node_id, sessionId: ev.session_id, data });
      break;
    }
    case "permission.replied":
    case "permission.resolved": {
      const id =
        typeof data.id === "string" ? data.id : typeof data.permission_id === "string" ? data.permission_id : typeof data.permissionID === "string" ? data.permissionID : "";
      if (id) permissions.remove(ev.node_id, id);
      break;
    }
    case "session.created":
    case "session.updated":
    case "session.deleted":
      clearTimeout(sessionsQuiet);
      sessionsQuiet = setTimeout(() => bump(ticks.sessions), SESSION_REFRESH_QUIET_MS);
      break;
  }
  for (const l of [...eventListeners]) l(ev);
}

function resync() {
  bump(ticks.all);
  bump(ticks.sessions);
  bump(ticks.messages);
}

/**
 * Keeps one EventSource open for as long as it is started. Returns the stop function.
 * `url` lets a caller narrow the stream (the default is the whole /api/events).
 */
export function startEvents(url = "/api/events"): () => void {
  let es: EventSource | null = null;
  let delay = RECONNECT_FIRST_MS;
  let retry: ReturnType<typeof setTimeout> | undefined;
  let pollMessages: ReturnType<typeof setInterval> | undefined;
  let pollSessions: ReturnType<typeof setInterval> | undefined;
  let stopped = false;

  const down = () => {
    streamUp.set(false);
    if (!pollMessages) pollMessages = setInterval(() => bump(ticks.messages), DOWN_MESSAGES_POLL_MS);
    if (!pollSessions) pollSessions = setInterval(() => bump(ticks.sessions), DOWN_SESSIONS_POLL_MS);
  };
  const up = () => {
    streamUp.set(true);
    clearInterval(pollMessages);
    clearInterval(pollSessions);
    pollMessages = pollSessions = undefined;
  };

  const open = () => {
    retry = undefined;
    if (stopped) return;
    const source = new EventSource(url, { withCredentials: true });
    es = source;
    source.onopen = () => {
      delay = RECONNECT_FIRST_MS;
      up();
    };
    source.onmessage = (m) => {
      let ev: ServerEvent;
      try {
        ev = JSON.parse(m.data) as ServerEvent;
      } catch {
        return; // a frame that is not an event is ignored, the stream goes on
      }
      if (ev && typeof ev.type === "string") dispatch(ev);
    };
    source.addEventListener("resync", resync);
    source.onerror = () => {
      source.close();
      if (es !== source || stopped) return;
      es = null;
      down();
      retry = setTimeout(open, delay);
      delay = Math.min(delay * 2, RECONNECT_MAX_MS);
    };
  };

  down(); // until the first open, the pollers stand in
  open();
  return () => {
    stopped = true;
    es?.close();
    es = null;
    clearTimeout(retry);
    clearTimeout(sessionsQuiet);
    clearInterval(pollMessages);
    clearInterval(pollSessions);
    pollMessages = pollSessions = undefined;
    streamUp.set(false);
  };
}

// ---- hooks ----

export function useSignal<T>(s: Signal<T>): T {
  return useSyncExternalStore(s.subscribe, s.get);
}

/** Pending permissions of one session, updated the moment an event asks. */
export function usePendingPermissions(nodeId: string | undefined, sessionId: string | undefined): PendingPermission[] {
  useSignal(permissions.version);
  return nodeId && sessionId ? permissions.forSession(nodeId, sessionId) : [];
}

/** Runs `fn` whenever the tick changes (not on mount). */
export function useTick(s: Signal<number>, fn: () => void): void {
  const n = useSignal(s);
  const [first] = useState(n);
  useEffect(() => {
    if (n !== first) fn();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [n]);
}
