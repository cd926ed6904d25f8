import { useCallback, useEffect, useState } from 'react';
import type { TaskModeId } from '../bridge';
import type { CaseEntry } from './cases';
import { loadCases } from './content-client';
import { TASK_MODES, taskMode } from './new-task';
import { go } from './route';
import { Icon } from './ui-icons';

export function Gallery() {
  const [cases, setCases] = useState<CaseEntry[] | null>(null);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState<TaskModeId | 'all'>('all');
  const [busy, setBusy] = useState(false);

  const load = useCallback((force: boolean) => {
    setBusy(true);
    loadCases(force).then(
      (r) => { setCases(r.cases); setError(''); },
      (e: unknown) => setError(e instanceof Error && e.name !== 'AbortError' ? e.message : '案例加载超时'),
    ).finally(() => setBusy(false));
  }, []);
  useEffect(() => load(false), [load]);

  const shown = (cases ?? []).filter((c) => filter === 'all' || c.category === filter);
  return (
    <div className="page gallery">
      <div className="row">
        <h1 className="page-title">案例</h1>
        <span className="spacer" />
        <button type="button" className="btn" onClick={() => load(true)} disabled={busy}><Icon name="refresh" size={14} /> 刷新</button>
      </div>
      <div className="mode-tabs" role="tablist" aria-label="案例分类">
        <button type="button" role="tab" aria-selected={filter === 'all'} className={filter === 'all' ? 'on' : ''} onClick={() => setFilter('all')}>全部</button>
        {TASK_MODES.map((m) => (
          <button key={m.id} type="button" role="tab" aria-selected={filter === m.id} className={filter === m.id ? 'on' : ''} onClick={() => setFilter(m.id)}>{m.name}</button>
        ))}
      </div>
      {error && <p className="error" role="alert">{error}</p>}
      {!cases && !error && <p className="muted">正在加载案例…</p>}
      <ul className="case-grid" aria-label="案例列表">
        {shown.map((c) => (
          <li key={c.id} className="case-card" data-case-id={c.id}>
            <img src={c.image} alt="" loading="lazy" />
            <div className="case-body">
              <span className="badge">{taskMode(c.category).name}</span>
              <strong>{c.title}</strong>
              <p className="muted">{c.summary}</p>
              <button type="button" className="btn" onClick={() => go(`#/new?mode=${c.category}&prompt=${encodeURIComponent(c.prompt)}`)}>做同款</button>
            </div>
          </li>
        ))}
      </ul>
      {cases && shown.length === 0 && <p className="muted">这个分类下还没有案例。</p>}
    </div>
  );
}
