import { isCatalogue, parseCases, type CaseEntry } from './cases';
import { BUNDLED_CASES, CASES_MIN_INTERVAL_MS, CASES_TIMEOUT_MS, configuredCasesUrl } from './content-config';

export interface CasesResult {
  cases: CaseEntry[];
  /** The address the entries came from. */
  source: string;
}

let memory: { at: number; result: CasesResult } | null = null;
let inflight: Promise<CasesResult> | null = null;

async function fetchCatalogue(address: string): Promise<CasesResult> {
  const url = new URL(address, document.baseURI).href;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), CASES_TIMEOUT_MS);
  try {
    const res = await fetch(url, { signal: ctl.signal, headers: { Accept: 'application/json' } });
    if (!res.ok) throw new Error(`案例目录返回 ${res.status}`);
    const doc: unknown = await res.json();
    if (!isCatalogue(doc)) throw new Error('案例目录格式不对');
    return { cases: parseCases(doc, url), source: url };
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The case catalogue: from the configured address, else (unset or failing) the bundled file.
 * Within 15 s of the last load the remembered result is returned unless `force` is set.
 */
export function loadCases(force = false): Promise<CasesResult> {
  if (!force && memory && Date.now() - memory.at < CASES_MIN_INTERVAL_MS) {
    return Promise.resolve(memory.result);
  }
  if (inflight) return inflight;
  const run = async (): Promise<CasesResult> => {
    const configured = configuredCasesUrl();
    let result: CasesResult | null = null;
    if (configured !== '') {
      try {
        result = await fetchCatalogue(configured);
      } catch {
        result = null;
      }
    }
    if (result === null) result = await fetchCatalogue(BUNDLED_CASES);
    memory = { at: Date.now(), result };
    return result;
  };
  inflight = run().finally(() => {
    inflight = null;
  });
  return inflight;
}
