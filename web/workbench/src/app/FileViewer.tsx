import { useEffect, useRef, useState } from 'react';
import { downloadFile, viewFile, type FileContent, type FileRef } from '../bridge';
import { toast } from './toast';
import { Icon } from './ui-icons';

const VIEW_LIMIT = 1 << 20;

export async function saveToDownloads(file: FileRef): Promise<void> {
  try {
    const path = await downloadFile(file);
    toast(`已保存到 ${path}`);
  } catch (e) {
    toast(`下载失败：${e instanceof Error ? e.message : String(e)}`, true);
  }
}

export function FileViewer({ file, onClose }: { file: FileRef; onClose(): void }) {
  const [content, setContent] = useState<FileContent | null>(null);
  const [error, setError] = useState('');
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    let live = true;
    viewFile(file, VIEW_LIMIT).then(
      (c) => live && setContent(c),
      (e: unknown) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && close.current();
    window.addEventListener('keydown', esc);
    return () => {
      live = false;
      window.removeEventListener('keydown', esc);
    };
  }, [file]);

  const isHtml = /\.html?$/i.test(file.name);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal viewer" role="dialog" aria-modal="true" aria-label={file.name}>
        <header className="modal-head">
          <Icon name="file" /> <strong className="ellipsis">{file.name}</strong>
          <span className="spacer" />
          <button type="button" className="btn" onClick={() => void saveToDownloads(file)}><Icon name="download" size={14} /> 下载</button>
          <button type="button" className="icon-btn" aria-label="关闭" onClick={onClose}><Icon name="close" /></button>
        </header>
        <div className="viewer-body">
          {error && <p className="error">{error}</p>}
          {!error && !content && <p className="muted">正在读取…</p>}
          {content && content.dataUrl && content.mime.startsWith('image/') && <img src={content.dataUrl} alt={file.name} />}
          {content && !content.dataUrl && isHtml && <iframe title={file.name} sandbox="" srcDoc={content.text} />}
          {content && !content.dataUrl && !isHtml && <pre>{content.text}</pre>}
          {content && content.dataUrl && !content.mime.startsWith('image/') && (
            <p className="muted">该文件无法在这里预览，请下载后查看。</p>
          )}
          {content?.truncated && <p className="muted">文件较大，只显示了开头部分。</p>}
        </div>
      </div>
    </div>
  );
}
