import { useState } from 'react';
import type { FileRef, TurnSnapshot } from '../bridge';
import { FileViewer, saveToDownloads } from './FileViewer';
import { Icon } from './ui-icons';

const TOOL_STATUS: Record<string, string> = { pending: '等待', running: '进行中', completed: '完成', error: '出错' };

function Paragraphs({ text }: { text: string }) {
  // Fenced code stays verbatim; everything else keeps its line breaks.
  const parts = text.split(/```[^\n]*\n?/);
  return (
    <div className="answer">
      {parts.map((p, i) => (i % 2 ? <pre key={i} className="code">{p}</pre> : p && <div key={i} className="prose">{p}</div>))}
    </div>
  );
}

export function TurnView({ turn }: { turn: TurnSnapshot }) {
  const [viewing, setViewing] = useState<FileRef | null>(null);
  const live = turn.phase === 'preparing' || turn.phase === 'uploading' || turn.phase === 'running';
  return (
    <div className="turn" data-phase={turn.phase}>
      {live && turn.text === '' && (
        <div className="turn-status"><span className="dots" aria-hidden="true"><i /><i /><i /></span>{turn.status || (turn.phase === 'uploading' ? '正在上传附件…' : '正在思考…')}</div>
      )}
      {turn.reasoning && (
        <details className="reasoning">
          <summary>思考过程</summary>
          <div className="prose">{turn.reasoning}</div>
        </details>
      )}
      {turn.tools.length > 0 && (
        <ol className="tools" aria-label="执行步骤">
          {turn.tools.map((t) => (
            <li key={t.id} className={`tool tool-${t.status}`}>
              <Icon name={t.status === 'completed' ? 'check' : 'tool'} size={14} />
              <span className="tool-name">{t.tool}</span>
              <span className="tool-title ellipsis">{t.title}</span>
              <span className="tool-status">{TOOL_STATUS[t.status] ?? t.status}</span>
            </li>
          ))}
        </ol>
      )}
      {turn.text && <Paragraphs text={turn.text} />}
      {turn.images.length > 0 && (
        <div className="images">
          {turn.images.map((img) => (
            <figure key={img.path}>
              {img.src ? <img src={img.src} alt={img.name} onClick={() => setViewing(img)} /> : <button type="button" className="btn" onClick={() => setViewing(img)}>{img.name}</button>}
              <figcaption className="ellipsis">{img.name}</figcaption>
            </figure>
          ))}
        </div>
      )}
      {turn.files.length > 0 && (
        <ul className="file-cards" aria-label="生成的文件">
          {turn.files.map((f) => (
            <li key={f.path} className="file-card">
              <Icon name="file" size={22} />
              <div className="file-meta"><strong className="ellipsis">{f.name}</strong><span className="muted ellipsis">{f.path}</span></div>
              <button type="button" className="btn" onClick={() => setViewing(f)}><Icon name="eye" size={14} /> 查看</button>
              <button type="button" className="btn" onClick={() => void saveToDownloads(f)}><Icon name="download" size={14} /> 下载</button>
            </li>
          ))}
        </ul>
      )}
      {turn.phase === 'error' && <p className="turn-error" role="alert">{turn.error || '出错了'}</p>}
      {turn.phase === 'stopped' && <p className="muted turn-note">已停止</p>}
      {viewing && <FileViewer file={viewing} onClose={() => setViewing(null)} />}
    </div>
  );
}
