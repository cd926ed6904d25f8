// Build settings that a browser can override through localStorage (tests set the keys with an
// init script before the page loads; an operator can point one browser elsewhere).

/** Build-time address of the case catalogue (empty: the bundled data/cases.json). */
export const CASES_URL_KEY = 'malvoss.casesUrl';

export function setting(key: string, built: string | undefined): string {
  try {
    const local = window.localStorage.getItem(key);
    if (local !== null && local.trim() !== '') return local.trim();
  } catch {
    // Storage can be unavailable (private mode, blocked cookies); the build value stands.
  }
  return (built ?? '').trim();
}
