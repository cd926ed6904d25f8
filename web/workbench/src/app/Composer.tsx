import { useEffect, useRef, useState } from 'react';
import { listModels, openModelSettings, type ModelOption, type TaskModeId } from '../bridge';
import { Icon } from './ui-icons';
import { draftText, saveDraft, setPrefs, useWorkspace } from './workspace';

const KIND_LABEL: Record<ModelOption['kind'], string> = { text: '', image: '图片', video: '视频' };

function ModelPicker() {
  const { prefs } = useWorkspace();
  const [open, setOpen] = useState(false);
  const [models, setModels] = useState<ModelOption[] | null>(null);
  const [error, setError] = useState('');
  const box = useRef<HTMLDivElement>(null);

  // The list is read each time it opens: the settings dialog may have changed it meanwhile.
  useEffect(() => {
    if (!open) return;
    let live = true;
    listModels().then(
      (m) => live && (setModels(m), setError('')),
      (e: unknown) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    const outside = (ev: MouseEvent) => {
      if (box.current && !box.current.contains(ev.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => {
      live = false;
      document.removeEventListener('mousedown', outside);
    };
  }, [open]);

  const choose = (id: string) => {
    setPrefs({ model: id });
    setOpen(false);
  };
  return (
    <div className="model-picker" ref={box}>
      <button type="button" className="chip" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="spark" size={14} /> {prefs.model || '默认模型'}
      </button>
      {open && (
        <div className="menu" role="listbox" aria-label="选择模型">
          <button type="button" role="option" aria-selected={prefs.model === ''} className="menu-item" onClick={() => choose('')}>
            默认模型<span className="muted">使用已配置的默认模型</span>
          </button>
          {models === null && !error && <div className="menu-note">正在读取模型…</div>}
          {error && <div className="menu-note error">{error}</div>}
          {models?.map((m) => (
            <button type="button" role="option" key={m.id} aria-selected={prefs.model === m.id} className="menu-item" onClick={() => choose(m.id)}>
              {m.label || m.id}
              {m.kind !== 'text' && <span className={`badge badge-${m.kind}`}>{KIND_LABEL[m.kind]}</span>}
            </button>
          ))}
          <button type="button" className="menu-item menu-action" onClick={() => { setOpen(false); openModelSettings(); }}>
            <Icon name="settings" size={14} /> 模型设置…
          </button>
        </div>
      )}
    </div>
  );
}

export interface ComposerProps {
  draftId: string;
  taskMode: TaskModeId;
  placeholder: string;
  running: boolean;
  onSend(text: string, files: File[]): void;
  onStop(): void;
  /** Text put into the box from outside (an example, a case); applied when it changes. */
  inject?: { text: string; seq: number };
  autoFocus?: boolean;
}

export function Composer({ draftId, taskMode, placeholder, running, onSend, onStop, inject, autoFocus }: ComposerProps) {
  const { prefs } = useWorkspace();
  const [text, setText] = useState(() => draftText(draftId));
  const [files, setFiles] = useState<File[]>([]);
  const fileInput = useRef<HTMLInputElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);

  useEffect(() => setText(draftText(draftId)), [draftId]);
  useEffect(() => {
    if (!inject) return;
    setText(inject.text);
    saveDraft(draftId, inject.text, taskMode);
    area.current?.focus();
  }, [inject?.seq]);

  const edit = (v: string) => {
    setText(v);
    saveDraft(draftId, v, taskMode);
  };
  const submit = () => {
    if (running || (text.trim() === '' && files.length === 0)) return;
    onSend(text, files);
    setText('');
    setFiles([]);
    saveDraft(draftId, '', taskMode);
  };

  return (
    <form className="composer" onSubmit={(e) => { e.preventDefault(); submit(); }}>
      {files.length > 0 && (
        <ul className="attachments" aria-label="附件">
          {files.map((f, i) => (
            <li key={`${f.name}-${i}`} className="attachment">
              <Icon name="file" size={14} /> {f.name}
              <button type="button" aria-label={`移除 ${f.name}`} onClick={() => setFiles(files.filter((_, j) => j !== i))}><Icon name="close" size={12} /></button>
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={area}
        aria-label="输入任务"
        value={text}
        placeholder={placeholder}
        rows={3}
        autoFocus={autoFocus}
        onChange={(e) => edit(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            submit();
          }
        }}
      />
      <div className="composer-bar">
        <button type="button" className="icon-btn" aria-label="添加附件" title="添加附件" onClick={() => fileInput.current?.click()}>
          <Icon name="clip" />
        </button>
        <input ref={fileInput} type="file" multiple hidden data-testid="attach-input"
          onChange={(e) => { setFiles([...files, ...Array.from(e.target.files ?? [])]); e.target.value = ''; }} />
        <ModelPicker />
        <div className="segmented" role="radiogroup" aria-label="对话方式">
          <button type="button" role="radio" aria-checked={prefs.mode === 'chat'} className={prefs.mode === 'chat' ? 'on' : ''} onClick={() => setPrefs({ mode: 'chat' })}>对话</button>
          <button type="button" role="radio" aria-checked={prefs.mode === 'work'} className={prefs.mode === 'work' ? 'on' : ''} onClick={() => setPrefs({ mode: 'work' })}>任务</button>
        </div>
        <span className="spacer" />
        {running ? (
          <button type="button" className="send stop" onClick={onStop} aria-label="停止"><Icon name="stop" /> <span className="label">停止</span></button>
        ) : (
          <button type="submit" className="send" aria-label="发送" disabled={text.trim() === '' && files.length === 0}><Icon name="send" /> <span className="label">发送</span></button>
        )}
      </div>
    </form>
  );
}
