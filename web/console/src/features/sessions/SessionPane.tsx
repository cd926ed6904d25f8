// One session: its messages and the prompt box. Reloads on the core's message tick.
import { useCallback, useEffect, useState } from "react";
import { api, errorText, newKey, seg } from "../../api";
import { onServerEvent, ticks, useTick } from "../../events";
import { renderMarkdown } from "../../markdown";
import type { SessionPaneProps } from "../types";

interface Message {
  id: string;
  role: string;
  text?: string;
}

export function SessionPane({ node, session }: SessionPaneProps) {
  const [messages, setMessages] = useState<Message[]>([]);
  const [error, setError] = useState("");
  const [draft, setDraft] = useState("");
  const base = `/api/sessions/${seg(node.id)}/${seg(session.id)}`;

  const load = useCallback(async () => {
    try {
      const page = await api.get<{ messages: Message[] | null }>(`${base}/messages`, { limit: 50 });
      setMessages(page?.messages ?? []);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }, [base]);

  useEffect(() => {
    void load();
  }, [load]);
  useTick(ticks.messages, () => void load());
  // The session's own events mean new or changed messages: reload after a short quiet.
  useEffect(() => {
    let t: ReturnType<typeof setTimeout> | undefined;
    const off = onServerEvent((ev) => {
      if (ev.node_id !== node.id || ev.session_id !== session.id) return;
      clearTimeout(t);
      t = setTimeout(() => void load(), 300);
    });
    return () => {
      off();
      clearTimeout(t);
    };
  }, [node.id, session.id, load]);

  const send = async () => {
    const text = draft.trim();
    if (!text) return;
    try {
      await api.post(`${base}/prompt`, { text, idempotency_key: newKey() });
      setDraft("");
      void load();
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <section className="session">
      <header className="pane-head">
        <h2>{session.title || "未命名会话"}</h2>
        {session.directory && <span className="muted small">{session.directory}</span>}
      </header>
      <div className="messages">
        {messages.filter((m) => m.text?.trim()).map((m) => (
          <article key={m.id} className={`msg ${m.role}`}>
            <div className="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(m.text ?? "") }} />
          </article>
        ))}
        {!messages.length && <p className="muted">还没有消息</p>}
      </div>
      {error && <p className="error">{error}</p>}
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <textarea value={draft} onChange={(e) => setDraft(e.target.value)} placeholder="输入指令…" rows={2} />
        <button type="submit" className="primary" disabled={!draft.trim()}>
          发送
        </button>
      </form>
    </section>
  );
}
