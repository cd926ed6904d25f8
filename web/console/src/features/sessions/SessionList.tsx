// The chosen node's sessions in the sidebar. Reloads on the core's session tick (events, pollers).
import { useCallback, useEffect, useState } from "react";
import { api, errorText, type Node } from "../../api";
import { ticks, useTick } from "../../events";
import type { SessionListProps, SessionRef } from "../types";

export function SessionList({ node, selected, onSelect }: SessionListProps) {
  const [sessions, setSessions] = useState<SessionRef[] | null>(null);
  const [error, setError] = useState("");

  const load = useCallback(async (n: Node) => {
    try {
      const list = await api.get<SessionRef[] | null>("/api/sessions", { node: n.id });
      setSessions((list ?? []).filter((s) => !s.parentID));
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    setSessions(null);
    void load(node);
  }, [node.id, load]); // eslint-disable-line react-hooks/exhaustive-deps
  useTick(ticks.sessions, () => void load(node));

  if (error) return <p className="error small">{error}</p>;
  if (!sessions) return <p className="muted small">加载中…</p>;
  if (!sessions.length) return <p className="muted small">还没有会话</p>;
  return (
    <ul className="list sessions" aria-label="会话">
      {sessions.map((s) => (
        <li key={s.id}>
          <button className={selected?.id === s.id ? "item active" : "item"} onClick={() => onSelect(s)} data-session={s.id}>
            <span className="title">{s.title || s.id}</span>
            {s.directory && <span className="sub">{s.directory}</span>}
          </button>
        </li>
      ))}
    </ul>
  );
}
