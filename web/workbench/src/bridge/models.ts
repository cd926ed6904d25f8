// Model settings: presets and OpenCode's configured providers, the dialog's preselection, the
// picker's list, save/test/restart.

import { api } from "./api";
import { chooseNode } from "./bridge";

export interface Preset {
  id: string;
  name: string;
  base_url: string;
  models: string[];
  default_model: string;
  console_url: string;
  key_hint: string;
  note: string;
  custom?: boolean;
  package?: string;
}

export interface ProviderView {
  id: string;
  name: string;
  base_url: string;
  models: string[];
  has_key: boolean;
}

export interface Snapshot {
  path: string;
  providers: ProviderView[];
  default_model?: string;
}

export interface ProviderForm {
  id: string;
  name: string;
  base_url: string;
  api_key: string;
  models: string[];
  default_model: string;
}

export interface TestResult {
  ok: boolean;
  status: number;
  message: string;
  model: string;
  elapsed_ms: number;
}

export async function loadModelSettings(): Promise<{ presets: Preset[]; snapshot: Snapshot }> {
  const [p, snapshot] = await Promise.all([
    api<{ presets: Preset[] }>("GET", "/api/model-provider/presets"),
    api<Snapshot>("GET", "/api/model-provider"),
  ]);
  return { presets: p?.presets ?? [], snapshot: { ...snapshot, providers: snapshot?.providers ?? [] } };
}

// The default model's provider, else the first configured provider, else the first preset that is
// not the custom form.
export function preselectPreset(presets: Preset[], snapshot: Snapshot): Preset | undefined {
  const byId = (id: string) => presets.find((p) => p.id === id);
  const dm = snapshot.default_model ?? "";
  const slash = dm.indexOf("/");
  if (slash > 0) {
    const p = byId(dm.slice(0, slash));
    if (p) return p;
  }
  const first = snapshot.providers[0];
  if (first) {
    const p = byId(first.id);
    if (p) return p;
  }
  return presets.find((p) => !p.custom);
}

export function saveProvider(form: ProviderForm): Promise<Snapshot> {
  return api<Snapshot>("PUT", "/api/model-provider", { body: form });
}

export function testProvider(form: Partial<ProviderForm>): Promise<TestResult> {
  return api<TestResult>("POST", "/api/model-provider/test", {
    body: { base_url: form.base_url ?? "", api_key: form.api_key ?? "", default_model: form.default_model ?? "" },
  });
}

// OpenCode reads its file only when it starts.
export async function restartOpenCode(): Promise<void> {
  const node = await chooseNode();
  await api("POST", `/api/nodes/${encodeURIComponent(node.id)}/opencode/restart`, { body: {} });
}

export type ModelKind = "chat" | "image" | "video";

export function modelKind(model: string): ModelKind {
  const m = model.toLowerCase();
  if (/seedance|video|kling|veo|sora|wan2|hailuo/.test(m)) return "video";
  if (/seedream|image|dall-e|flux|imagen|sdxl|midjourney/.test(m)) return "image";
  return "chat";
}

export interface PickerEntry {
  value: string; // provider id and model id joined by "/"
  kind: ModelKind;
}

export function pickerEntries(snapshot: Snapshot): PickerEntry[] {
  const all: PickerEntry[] = [];
  for (const p of snapshot.providers) {
    for (const m of p.models ?? []) all.push({ value: `${p.id}/${m}`, kind: modelKind(m) });
  }
  const first = all.filter((e) => e.value.endsWith("/deepseek-flash"));
  return [...first, ...all.filter((e) => !e.value.endsWith("/deepseek-flash"))];
}

export function parseModels(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((s) => s.trim())
    .filter(Boolean);
}
