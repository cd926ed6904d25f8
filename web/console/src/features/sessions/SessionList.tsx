// The OpenCode sessions of one node and directory: create, rename, delete, and the children of
// a session on demand.
import { useState } from "react";
import { api, seg, type Node } from "../../api";
import { ticks, useTick } from "../../events";
import { DirectoryPicker, useNodeDirectory } from "../directory";
import type { Session } from "../shapes";
import type { SessionListProps } from "../types";
import { Empty, ErrorLine, formatTime, useAction, useLoad } from "../ui";
import "../features.css";

export function sessionTitle(s: { id: string; title?: string }): string {
  return s.title?.trim() || "未命名会话";
}

export function SessionList({ node, selected, onSelect }: SessionListProps) {
  const directory = useNodeDirectory(node);
  const selectedId = selected?.id;
  const list = useLoad(
    async () => (directory ? ((await api.get<Session[] | null>("/api/sessions", { node: node.id, directory })) ?? []) : []),
    [node.id, directory],
  );
  useTick(ticks.sessions, () => void list.reload());
  const create = useAction();

  const newSession = async () => {
    await create.run(async () => {
      const s = await api.post<Session>("/api/sessions", { node_id: node.id, directory });
      await list.reload();
      onSelect(s);
    });
  };

  const sessions = [...(list.data ?? [])].filter((s) => !s.parentID);
  sessions.sort((a, b) => (b.updatedAt ?? "").localeCompare(a.updatedAt ?? ""));

  return (
    <div className="fx-sessions list sessions" data-testid="session-list">
      <DirectoryPicker node={node} />
      <button className="primary fx-new" onClick={newSession} disabled={create.busy || !directory}>
        + 新建会话
      </button>
      <ErrorLine text={create.error || list.error} />
      {list.data && sessions.length === 0 && <Empty>这个目录还没有会话</Empty>}
      <ul className="fx-list">
        {sessions.map((s) => (
          <SessionItem
            key={s.id}
            node={node}
            session={s}
            directory={directory}
            selectedId={selectedId}
            onSelect={onSelect}
            onChanged={() => void list.reload()}
            onDeleted={() => void list.reload()}
          />
        ))}
      </ul>
    </div>
  );
}

interface ItemProps {
  node: Node;
  session: Session;
  directory: string;
  selectedId?: string;
  depth?: number;
  onSelect: (s: Session) => void;
  onChanged: () => void;
  onDeleted: (id: string) => void;
}

function SessionItem({ node, session, directory, selectedId, depth = 0, onSelect, onChanged, onDeleted }: ItemProps) {
  const [open, setOpen] = useState(false);
  const [children, setChildren] = useState<Session[] | null>(null);
  const [renaming, setRenaming] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [title, setTitle] = useState("");
  const act = useAction();
  const base = `/api/sessions/${seg(node.id)}/${seg(session.id)}`;

  const toggleChildren = async () => {
    if (open) {
      setOpen(false);
      return;
    }
    setOpen(true);
    await act.run(async () => {
      setChildren((await api.get<Session[] | null>(`${base}/children`, { directory })) ?? []);
    });
  };
  const rename = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!title.trim()) return;
    if (await act.run(() => api.patch(base, { title: title.trim() }))) {
      setRenaming(false);
      onChanged();
    }
  };
  const remove = async () => {
    if (await act.run(() => api.del(base))) onDeleted(session.id);
    setConfirming(false);
  };

  return (
    <li className={"fx-item" + (session.id === selectedId ? " fx-selected" : "")} style={{ paddingLeft: 8 + depth * 16 }} data-session-id={session.id}>
      {renaming ? (
        <form className="fx-row" onSubmit={rename}>
          <input autoFocus aria-label="会话标题" value={title} onChange={(e) => setTitle(e.target.value)} />
          <button type="submit" disabled={act.busy}>
            保存
          </button>
          <button type="button" onClick={() => setRenaming(false)}>
            取消
          </button>
        </form>
      ) : (
        <div className="fx-row">
          <button className="fx-link fx-grow fx-session-link" onClick={() => onSelect(session)} title={session.id} data-session={session.id}>
            <span className="fx-ellipsis fx-session-title">
              {session.running && <span className="fx-dot fx-dot-on fx-running" aria-label="运行中" />}
              {sessionTitle(session)}
            </span>
            <span className="muted small fx-ellipsis">{formatTime(session.updatedAt)}</span>
          </button>
          <button className="fx-icon" title="子会话" aria-label="子会话" onClick={toggleChildren}>
            {open ? "▾" : "▸"}
          </button>
          <button
            className="fx-icon"
            title="重命名"
            aria-label="重命名"
            onClick={() => {
              setTitle(session.title ?? "");
              setRenaming(true);
            }}
          >
            ✎
          </button>
          <button className="fx-icon" title="删除" aria-label="删除" onClick={() => setConfirming(true)}>
            ✕
          </button>
        </div>
      )}
      {confirming && (
        <div className="fx-row fx-confirm">
          <span>删除「{sessionTitle(session)}」？</span>
          <button className="danger" onClick={remove} disabled={act.busy}>
            确认删除
          </button>
          <button onClick={() => setConfirming(false)}>取消</button>
        </div>
      )}
      <ErrorLine text={act.error} />
      {open && children && (
        <ul className="fx-list fx-children">
          {children.length === 0 && <li className="muted small">没有子会话</li>}
          {children.map((c) => (
            <SessionItem
              key={c.id}
              node={node}
              session={c}
              directory={directory}
              selectedId={selectedId}
              depth={depth + 1}
              onSelect={onSelect}
              onChanged={onChanged}
              onDeleted={onDeleted}
            />
          ))}
        </ul>
      )}
    </li>
  );
}
