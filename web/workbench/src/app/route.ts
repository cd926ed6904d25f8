// Hash routes, so a reload opens the same view.
import { useEffect, useState } from 'react';

export type Route =
  | { view: 'new'; draft?: string; mode?: string; prompt?: string }
  | { view: 'chat' }
  | { view: 'conversation'; id: string }
  | { view: 'catalog' }
  | { view: 'gallery' }
  | { view: 'create' }
  | { view: 'drafts' }
  | { view: 'project'; id: string }
  | { view: 'account' };

export function parseRoute(hash: string): Route {
  const [path, query = ''] = hash.replace(/^#/, '').split('?');
  const q = new URLSearchParams(query);
  const parts = path.split('/').filter(Boolean);
  switch (parts[0]) {
    case 'c': return parts[1] ? { view: 'conversation', id: decodeURIComponent(parts[1]) } : { view: 'new' };
    case 'chat': return { view: 'chat' };
    case 'catalog': return { view: 'catalog' };
    case 'gallery': return { view: 'gallery' };
    case 'create': return { view: 'create' };
    case 'drafts': return { view: 'drafts' };
    case 'account': return { view: 'account' };
    case 'project': return parts[1] ? { view: 'project', id: decodeURIComponent(parts[1]) } : { view: 'new' };
    default: return { view: 'new', draft: q.get('draft') ?? undefined, mode: q.get('mode') ?? undefined, prompt: q.get('prompt') ?? undefined };
  }
}

export function go(hash: string): void {
  window.location.hash = hash;
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(window.location.hash));
  useEffect(() => {
    const on = () => setRoute(parseRoute(window.location.hash));
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return route;
}
