// One session: its messages and the prompt box. Reloads on the core's message tick.
import { useCallback, useEffect, useState } from "react";
import { api, errorText, seg } from "../../api";
import { ticks, useTick } from "../../events";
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

  const send = async () => {
    const text = draft.trim();
    if (!text) return;
    try {
      await api.post(`${base}/prompt`, { text, idempotency_key: crypto.randomUUID() });
      setDraft("");
      void load();
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <section className="session">
      <header className="pane-head">
        <h2>{session.title || session.id}</h2>
        {session.directory && <span className="muted small">{session.directory}</span>}
      </header>
      <div className="messages">
        {messages.map((m) => (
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
