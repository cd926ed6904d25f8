import type { TaskModeId } from '../bridge';

export const CASE_CATEGORIES: readonly TaskModeId[] = [
  'freeform', 'image', 'video', 'slides', 'website', 'data', 'hardware',
];

export interface CaseEntry {
  id: string;
  title: string;
  category: TaskModeId;
  /** Absolute http(s) address of the picture. */
  image: string;
  prompt: string;
  summary: string;
  sort: number;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';
}

/** The picture address resolved against the catalogue's own address; only http(s) is kept. */
function pictureUrl(raw: unknown, base: string): string | null {
  if (typeof raw !== 'string' || raw.trim() === '') return null;
  try {
    const u = new URL(raw.trim(), base);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

/** A catalogue is an array of entries, or an object holding them under "cases". */
export function isCatalogue(doc: unknown): boolean {
  return Array.isArray(doc) || (!!doc && typeof doc === 'object' && Array.isArray((doc as { cases?: unknown }).cases));
}

/**
 * Turns a catalogue document (an array, or an object with "cases") into the gallery's entries:
 * entries without an http(s) picture, with a category outside the seven, or with an id already
 * seen are dropped; the rest are ordered by their sort order (ties keep the document's order).
 */
export function parseCases(doc: unknown, base: string): CaseEntry[] {
  const list = Array.isArray(doc)
    ? doc
    : doc && typeof doc === 'object' && Array.isArray((doc as { cases?: unknown }).cases)
      ? (doc as { cases: unknown[] }).cases
      : [];
  const seen = new Set<string>();
  const out: CaseEntry[] = [];
  for (const item of list) {
    if (!item || typeof item !== 'object') continue;
    const r = item as Record<string, unknown>;
    const id = text(r.id).trim();
    if (id === '' || seen.has(id)) continue;
    const category = text(r.category) as TaskModeId;
    if (!CASE_CATEGORIES.includes(category)) continue;
    const image = pictureUrl(r.image, base);
    if (image === null) continue;
    seen.add(id);
    const sort = typeof r.sort === 'number' && Number.isFinite(r.sort) ? r.sort : Number.MAX_SAFE_INTEGER;
    out.push({ id, title: text(r.title) || id, category, image, prompt: text(r.prompt), summary: text(r.summary), sort });
  }
  return out
    .map((e, i) => ({ e, i }))
    .sort((a, b) => a.e.sort - b.e.sort || a.i - b.i)
    .map(({ e }) => e);
}
