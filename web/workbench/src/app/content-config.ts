import { CASES_URL_KEY, setting } from '../shared/settings';

/** Where the case catalogue comes from: the configured address, else the bundled file. */
export const BUNDLED_CASES = 'data/cases.json';
export const CASES_TIMEOUT_MS = 8000;
export const CASES_MIN_INTERVAL_MS = 15000;

export function configuredCasesUrl(): string {
  return setting(CASES_URL_KEY, import.meta.env.VITE_MALVOSS_CASES_URL as string | undefined);
}
