import { useEffect, useMemo, useRef, useState } from 'react';
import { forgetConversation, type TaskModeId } from '../bridge';
import { WORKBENCHES } from './catalog';
import { Composer } from './Composer';
import { TASK_MODES, taskMode } from './new-task';
import { go } from './route';
import { send, stop, useRunning } from './turns';
import { TurnView } from './TurnView';
import { Icon } from './ui-icons';
import {
  createConversation, createProject, deleteConversation, deleteDraft, deleteProject, newId,
  updateConversation, useWorkspace, type Conversation,
} from './workspace';

function startConversation(text: string, files: File[], taskModeId: TaskModeId | undefined, mode: 'chat' | 'work', model: string, projectId?: string) {
  const c = createConversation({ title: '新对话', mode, taskMode: taskModeId, projectId });
  send(c.id, text, files, model, mode, taskModeId);
  go(`#/c/${encodeURIComponent(c.id)}`);
}

// ---- new task ---------------------------------------------------------------------------------

export function NewTaskView({ draft, mode, prompt }: { draft?: string; mode?: string; prompt?: string }) {
  const { prefs, drafts } = useWorkspace();
  const stored = draft ? drafts.find((d) => d.id === draft) : undefined;
  const initialMode = (TASK_MODES.find((m) => m.id === mode)?.id ?? stored?.taskMode ?? prefs.taskMode) as TaskModeId;
  const [active, setActive] = useState<TaskModeId>(initialMode);
  // A visit without a draft starts a fresh one; typing keeps it in the drafts list.
  const draftId = useMemo(() => draft ?? newId('draft'), [draft]);
  const [inject, setInject] = useState(prompt ? { text: prompt, seq: 1 } : undefined);
  const m = taskMode(active);

  return (
    <div className="page new-task">
      <div className="hero">
        <h1 className="display">今天想让 Malvoss 做点什么？</h1>
        <p className="muted">{m.hint}</p>
      </div>
      <div className="mode-tabs" role="tablist" aria-label="任务类型">
        {TASK_MODES.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={t.id === active} className={t.id === active ? 'on' : ''}
            onClick={() => setActive(t.id)}>{t.name}</button>
        ))}
      </div>
      <Composer
        draftId={draftId}
        taskMode={active}
        placeholder={m.hint}
        running={false}
        inject={inject}
        autoFocus
        onStop={() => {}}
        onSend={(text, files) => startConversation(text, files, active, prefs.mode, prefs.model)}
      />
      <div className="examples" aria-label="示例">
        {m.examples.map((e) => (
          <button key={e} type="button" className="chip example" onClick={() => setInject({ text: e, seq: (inject?.seq ?? 0) + 1 })}>{e}</button>
        ))}
      </div>
    </div>
  );
}

// ---- chat-only new conversation ---------------------------------------------------------------

export function NewChatView() {
  const { prefs } = useWorkspace();
  const draftId = useMemo(() => newId('draft'), []);
  return (
    <div className="page new-task">
      <div className="hero">
        <h1 className="display">有什么想聊的？</h1>
        <p className="muted">随便问，也可以随时切换成任务模式让它动手完成。</p>
      </div>
      <Composer draftId={draftId} taskMode="freeform" placeholder="输入消息，Enter 发送，Shift+Enter 换行" running={false} autoFocus
        onStop={() => {}} onSend={(text, files) => startConversation(text, files, undefined, 'chat', prefs.model)} />
    </div>
  );
}

// ---- one conversation ---------------------------------------------------------------------------

function ConversationHeader({ c }: { c: Conversation }) {
  const { projects } = useWorkspace();
  return (
    <header className="conv-head">
      <h2 className="ellipsis">{c.title}</h2>
      {c.taskMode && <span className="badge">{taskMode(c.taskMode).name}</span>}
      <span className="spacer" />
      <select aria-label="所属项目" value={c.projectId ?? ''} onChange={(e) => updateConversation(c.id, (x) => ({ ...x, projectId: e.target.value || undefined }))}>
        <option value="">不属于项目</option>
        {projects.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
      </select>
      <button type="button" className={c.pinned ? 'icon-btn on' : 'icon-btn'} aria-pressed={c.pinned} aria-label={c.pinned ? '取消置顶' : '置顶'} title={c.pinned ? '取消置顶' : '置顶'}
        onClick={() => updateConversation(c.id, (x) => ({ ...x, pinned: !x.pinned }))}><Icon name="pin" /></button>
      <button type="button" className="icon-btn" aria-label="删除对话" title="删除对话"
        onClick={() => {
          if (!window.confirm('删除这个对话？')) return;
          deleteConversation(c.id);
          forgetConversation(c.id);
          go('#/new');
        }}><Icon name="trash" /></button>
    </header>
  );
}

export function ConversationView({ id }: { id: string }) {
  const { conversations, prefs } = useWorkspace();
  const c = conversations.find((x) => x.id === id);
  const running = useRunning(id);
  const list = useRef<HTMLDivElement>(null);
  const last = c?.messages[c.messages.length - 1];
  const tail = `${c?.messages.length ?? 0}:${last?.text.length ?? 0}:${last?.turn?.tools.length ?? 0}:${last?.turn?.phase ?? ''}`;
  const pinnedToEnd = useRef(true);
  // Follow the answer as it grows, unless the user scrolled up to read.
  useEffect(() => {
    const el = list.current;
    if (el && pinnedToEnd.current) el.scrollTop = el.scrollHeight;
  }, [tail]);
  if (!c) {
    return <div className="page empty"><p>这个对话不存在或已被删除。</p><button type="button" className="btn" onClick={() => go('#/new')}>新建任务</button></div>;
  }
  return (
    <div className="conversation">
      <ConversationHeader c={c} />
      <div className="messages" ref={list}
        onScroll={(e) => { const el = e.currentTarget; pinnedToEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80; }}>
        {c.messages.map((m) => (
          <article key={m.id} className={`msg msg-${m.role}`} data-role={m.role}>
            {m.role === 'user' ? (
              <div className="bubble">
                <div className="prose">{m.text}</div>
                {m.attachments && m.attachments.length > 0 && (
                  <ul className="attachments">{m.attachments.map((a) => <li key={a} className="attachment"><Icon name="file" size={12} /> {a}</li>)}</ul>
                )}
              </div>
            ) : m.turn ? <TurnView turn={m.turn} /> : <div className="prose">{m.text}</div>}
          </article>
        ))}
      </div>
      <Composer draftId={`conv:${c.id}`} taskMode={c.taskMode ?? 'freeform'} placeholder="继续对话…" running={running}
        onStop={() => void stop(c.id)} onSend={(text, files) => send(c.id, text, files, prefs.model, prefs.mode, c.taskMode)} />
    </div>
  );
}

// ---- catalogue of workbenches ---------------------------------------------------------------------

export function CatalogView() {
  const groups = [...new Set(WORKBENCHES.map((w) => w.group))];
  return (
    <div className="page">
      <h1 className="page-title">工作台</h1>
      <p className="muted">按场景准备好的工作台，点开即可开始。</p>
      {groups.map((g) => (
        <section key={g} className="catalog-group">
          <h3>{g}</h3>
          <div className="cards">
            {WORKBENCHES.filter((w) => w.group === g).map((w) => (
              <button key={w.id} type="button" className="card workbench"
                onClick={() => go(`#/new?mode=${w.mode}&prompt=${encodeURIComponent(w.prompt)}`)}>
                <span className={`wb-icon wb-${w.mode}`} aria-hidden="true"><Icon name={w.icon} size={22} /></span>
                <strong>{w.name}</strong>
                <span className="muted">{w.description}</span>
              </button>
            ))}
          </div>
        </section>
      ))}
    </div>
  );
}

// ---- drafts and projects --------------------------------------------------------------------------

export function DraftsView() {
  const { drafts } = useWorkspace();
  const list = drafts.filter((d) => !d.id.startsWith('conv:'));
  return (
    <div className="page">
      <h1 className="page-title">草稿</h1>
      {list.length === 0 && <p className="muted">还没有草稿。写了一半的任务会自动保存在这里。</p>}
      <ul className="list">
        {list.map((d) => (
          <li key={d.id} className="list-row">
            <button type="button" className="link ellipsis" onClick={() => go(`#/new?draft=${encodeURIComponent(d.id)}`)}>{d.text}</button>
            <span className="badge">{taskMode(d.taskMode).name}</span>
            <button type="button" className="icon-btn" aria-label="删除草稿" onClick={() => deleteDraft(d.id)}><Icon name="trash" size={14} /></button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function ProjectView({ id }: { id: string }) {
  const { projects, conversations, prefs } = useWorkspace();
  const p = projects.find((x) => x.id === id);
  const draftId = useMemo(() => newId('draft'), []);
  if (!p) return <div className="page empty"><p>这个项目不存在。</p></div>;
  const list = conversations.filter((c) => c.projectId === id);
  return (
    <div className="page">
      <div className="row">
        <h1 className="page-title"><Icon name="folder" /> {p.name}</h1>
        <span className="spacer" />
        <button type="button" className="btn" onClick={() => { if (window.confirm('删除项目？其中的对话会保留。')) { deleteProject(id); go('#/new'); } }}>删除项目</button>
      </div>
      <Composer draftId={draftId} taskMode={prefs.taskMode} placeholder={`在「${p.name}」里开始新任务`} running={false}
        onStop={() => {}} onSend={(text, files) => startConversation(text, files, prefs.taskMode, prefs.mode, prefs.model, id)} />
      <ul className="list">
        {list.map((c) => (
          <li key={c.id} className="list-row"><button type="button" className="link ellipsis" onClick={() => go(`#/c/${encodeURIComponent(c.id)}`)}>{c.title}</button></li>
        ))}
      </ul>
      {list.length === 0 && <p className="muted">项目里还没有对话。</p>}
    </div>
  );
}

export function promptProject(): void {
  const name = window.prompt('项目名称');
  if (name && name.trim()) {
    const p = createProject(name.trim());
    go(`#/project/${encodeURIComponent(p.id)}`);
  }
}
