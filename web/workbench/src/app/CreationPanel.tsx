import { useEffect, useState } from 'react';
import { createImage, createVideo, getVideo, type MediaResult } from '../bridge';
import { readJSON, writeJSON } from '../shared/storage';
import { useAccount } from './account-panel';
import { go } from './route';
import { Icon } from './ui-icons';

const CREATIONS_KEY = 'malvoss.workbench.creations';
const KEEP = 50;
const VIDEO_POLL_MS = 5000;

interface Creation extends MediaResult {
  id: string;
  prompt: string;
  at: number;
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function CreationPanel() {
  const account = useAccount();
  const [kind, setKind] = useState<'image' | 'video'>('image');
  const [prompt, setPrompt] = useState('');
  const [size, setSize] = useState('2048x2048');
  const [ratio, setRatio] = useState('16:9');
  const [duration, setDuration] = useState(5);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [items, setItems] = useState<Creation[]>(() => readJSON<Creation[]>(CREATIONS_KEY, []).filter((x) => x && typeof x.id === 'string'));

  const save = (next: Creation[]) => {
    const list = next.slice(0, KEEP);
    setItems(list);
    writeJSON(CREATIONS_KEY, list);
  };

  // Pending videos are asked about until they finish.
  const pending = items.filter((i) => i.kind === 'video' && i.status === 'pending' && i.taskId);
  useEffect(() => {
    if (pending.length === 0 || !account.signedIn) return;
    const t = setTimeout(() => {
      void Promise.all(pending.map((p) => getVideo(p.taskId!).then((r) => ({ ...p, ...r, id: p.id }), (e: unknown) => ({ ...p, status: 'error' as const, error: message(e) }))))
        .then((done) => {
          const byId = new Map(done.map((d) => [d.id, d]));
          save(items.map((i) => byId.get(i.id) ?? i));
        });
    }, VIDEO_POLL_MS);
    return () => clearTimeout(t);
  }, [items, account.signedIn]);

  const submit = async () => {
    if (prompt.trim() === '') return;
    setBusy(true);
    setError('');
    try {
      const r = kind === 'image' ? await createImage({ prompt: prompt.trim(), size }) : await createVideo({ prompt: prompt.trim(), ratio, duration });
      save([{ ...r, id: `${Date.now()}`, prompt: prompt.trim(), at: Date.now() }, ...items]);
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  const ready = account.configured && account.signedIn;
  return (
    <div className="page creation">
      <h1 className="page-title">创作</h1>
      {!ready && (
        <div className="card notice">
          <Icon name="user" />
          <p>{account.configured ? '图片和视频创作需要先登录账号。' : '账号服务未配置，暂时不能创作图片和视频。'}</p>
          {account.configured && <button type="button" className="btn primary" onClick={() => go('#/account')}>去登录</button>}
        </div>
      )}
      <form className="card creation-form" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <div className="segmented" role="tablist" aria-label="创作类型">
          <button type="button" role="tab" aria-selected={kind === 'image'} className={kind === 'image' ? 'on' : ''} onClick={() => setKind('image')}><Icon name="image" size={14} /> 图片</button>
          <button type="button" role="tab" aria-selected={kind === 'video'} className={kind === 'video' ? 'on' : ''} onClick={() => setKind('video')}><Icon name="video" size={14} /> 视频</button>
        </div>
        <textarea aria-label="创作描述" rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)}
          placeholder={kind === 'image' ? '描述想要的画面：主体、风格、光线、色调…' : '描述镜头和动作：场景、运动方式、氛围…'} />
        <div className="row wrap">
          {kind === 'image' ? (
            <label>尺寸
              <select value={size} onChange={(e) => setSize(e.target.value)}>
                <option value="2048x2048">2048×2048 方形</option>
                <option value="2048x1152">2048×1152 横版</option>
                <option value="1152x2048">1152×2048 竖版</option>
              </select>
            </label>
          ) : (
            <>
              <label>画幅
                <select value={ratio} onChange={(e) => setRatio(e.target.value)}>
                  <option value="16:9">16:9</option><option value="9:16">9:16</option><option value="1:1">1:1</option>
                </select>
              </label>
              <label>时长
                <select value={duration} onChange={(e) => setDuration(Number(e.target.value))}>
                  <option value={5}>5 秒</option><option value={10}>10 秒</option>
                </select>
              </label>
            </>
          )}
          <span className="spacer" />
          <button type="submit" className="btn primary" disabled={!ready || busy || prompt.trim() === ''}>{busy ? '生成中…' : '生成'}</button>
        </div>
        {error && <p className="error" role="alert">{error}</p>}
      </form>
      <ul className="creations" aria-label="作品">
        {items.map((i) => (
          <li key={i.id} className="creation-item" data-status={i.status}>
            {i.status === 'done' && i.url && (i.kind === 'image' ? <img src={i.url} alt={i.prompt} /> : <video src={i.url} controls />)}
            {i.status === 'pending' && <div className="placeholder">{i.kind === 'video' ? '视频生成中…' : '生成中…'}</div>}
            {i.status === 'error' && <div className="placeholder error">{i.error || '生成失败'}</div>}
            <p className="muted ellipsis">{i.prompt}</p>
          </li>
        ))}
      </ul>
    </div>
  );
}
