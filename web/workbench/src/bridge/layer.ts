// State of the bridge's own overlays, shared between the bridge functions and BridgeLayer.

export interface LayerState {
  signIn: { resolve: () => void; reject: (e: Error) => void } | null;
  directory: { resolve: (path: string | null) => void } | null;
  modelDialog: boolean;
  // Refusals and failures that happened outside a dialog (the automatic provider save).
  notice: string;
}

let state: LayerState = { signIn: null, directory: null, modelDialog: false, notice: "" };
const listeners = new Set<(s: LayerState) => void>();

export function layerState(): LayerState {
  return state;
}

export function setLayer(patch: Partial<LayerState>): void {
  state = { ...state, ...patch };
  for (const l of listeners) l(state);
}

export function subscribeLayer(l: (s: LayerState) => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function askSignIn(): Promise<void> {
  return new Promise((resolve, reject) => setLayer({ signIn: { resolve, reject } }));
}

export function askDirectory(): Promise<string | null> {
  return new Promise((resolve) => setLayer({ directory: { resolve } }));
}

export function showNotice(text: string): void {
  setLayer({ notice: text });
}
