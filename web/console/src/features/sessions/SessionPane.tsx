// One OpenCode session: its messages (newest page first, older pages on demand), the prompt,
// interrupt, pending permissions with their replies, the diff per file, a terminal and files.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api, errorText, newKey, seg, type Node } from "../../api";
import { onServerEvent, permissions, ticks, usePendingPermissions, useTick, type PendingPermission } from "../../events";
import { renderMarkdown } from "../../markdown";
import { useNodeDirectory } from "../directory";
import type { ContentPart, FileDiff, Message, MessagePage, Permission, SessionRef } from "../shapes";
import type { SessionPaneProps } from "../types";
import { Empty, ErrorLine, useAction, useLoad } from "../ui";
import { sessionTitle } from "./SessionList";
import "../features.css";

const PAGE = 30;
// Events of the open session arrive in bursts while the model writes; one reload per burst.
const EVENT_RELOAD_MS = 200;

type Tab = "chat" | "diff";

export function SessionPane({ node, session }: SessionPaneProps) {
  const [tab, setTab] = useState<Tab>("chat");
  const nodeDir = useNodeDirectory(node);
  const dir = session.directory || nodeDir;
  useEffect(() => setTab("chat"), [session.id]);
  return (
    <section className="fx-pane" data-testid="session-pane" data-session-id={session.id}>
      <header className="fx-pane-head">
        <h2 className="fx-ellipsis" title={session.id}>
          {sessionTitle(session)}
        </h2>
        <nav className="fx-tabs" role="tablist">
          {(
            [
              ["chat", "对话"],
              ["diff", "变更"],
            ] as [Tab, string][]
          ).map(([t, label]) => (
            <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? "fx-tab fx-tab-on" : "fx-tab"} onClick={() => setTab(t)}>
              {label}
            </button>
          ))}
        </nav>
      </header>
      <div className="fx-pane-body">
        {tab === "chat" && <Chat key={session.id} node={node} session={session} />}
        {tab === "diff" && <DiffView key={session.id} node={node} session={session} directory={dir} />}
      </div>
    </section>
  );
}

function mergeNewest(loaded: Message[], newest: Message[]): Message[] {
  if (newest.length === 0) return loaded;
  const ids = new Set(newest.map((m) => m.id));
  const firstNewest = loaded.findIndex((m) => ids.has(m.id));
  const older = firstNewest >= 0 ? loaded.slice(0, firstNewest) : loaded.filter((m) => !ids.has(m.id));
  return [...older.filter((m) => !ids.has(m.id)), ...newest];
}

function Chat({ node, session }: { node: Node; session: SessionRef }) {
  const base = `/api/sessions/${seg(node.id)}/${seg(session.id)}`;
  const [messages, setMessages] = useState<Message[]>([]);
  const [older, setOlder] = useState<string>("");
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState("");
  const olderAction = useAction();
  const send = useAction();
  const stop = useAction();
  const [text, setText] = useState("");
  const scroller = useRef<HTMLDivElement>(null);
  const stickToEnd = useRef(true);
  const gen = useRef(0);
  // The older-page cursor comes from the first load; later reloads of the newest page keep it.
  const loadedOnce = useRef(false);

  // Set once the node reports this session deleted: there is nothing left to load, and a load
  // racing the delete would only answer with an error.
  const gone = useRef(false);

  const loadNewest = useCallback(async () => {
    if (gone.current) return;
    const mine = ++gen.current;
    try {
      const page = await api.get<MessagePage>(`${base}/messages`, { limit: PAGE });
      if (mine !== gen.current) return;
      const list = page?.messages ?? [];
      setMessages((prev) => mergeNewest(prev, list));
      if (!loadedOnce.current) {
        // A short first page is the whole session.
        setOlder(list.length < PAGE ? "" : (page?.next ?? ""));
        loadedOnce.current = true;
      }
      setLoaded(true);
      setError("");
    } catch (e) {
      if (mine === gen.current) setError(errorText(e));
    }
  }, [base]);

  const loadPermissions = useCallback(async () => {
    try {
      // Added to what the events brought, never replacing it: a node may list fewer than it asked.
      const list = (await api.get<Permission[] | null>(`${base}/permissions`)) ?? [];
      for (const p of list) permissions.add({ id: p.id, nodeId: node.id, sessionId: session.id, data: p as unknown as Record<string, unknown> });
    } catch {
      // The events still bring new asks; the list is a catch-up only.
    }
  }, [base, node.id, session.id]);

  useEffect(() => {
    void loadNewest();
    void loadPermissions();
  }, [loadNewest, loadPermissions]);
  useTick(ticks.messages, () => {
    void loadNewest();
    void loadPermissions();
  });

  // Live: any event of this session reloads the newest page, at most once per burst.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = onServerEvent((ev) => {
      if (ev.node_id !== node.id || ev.session_id !== session.id) return;
      if (ev.type.startsWith("pty.")) return;
      if (ev.type === "session.deleted") {
        gone.current = true;
        clearTimeout(timer);
        return;
      }
      if (timer) return;
      timer = setTimeout(() => {
        timer = undefined;
        void loadNewest();
      }, EVENT_RELOAD_MS);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [node.id, session.id, loadNewest]);

  useEffect(() => {
    const el = scroller.current;
    if (el && stickToEnd.current) el.scrollTop = el.scrollHeight;
  }, [messages]);

  const loadOlder = async () => {
    const el = scroller.current;
    const before = el ? el.scrollHeight - el.scrollTop : 0;
    await olderAction.run(async () => {
      const page = await api.get<MessagePage>(`${base}/messages`, { limit: PAGE, cursor: older });
      const list = page?.messages ?? [];
      setMessages((prev) => {
        const ids = new Set(prev.map((m) => m.id));
        return [...list.filter((m) => !ids.has(m.id)), ...prev];
      });
      setOlder(list.length < PAGE ? "" : (page?.next ?? ""));
    });
    requestAnimationFrame(() => {
      if (el) el.scrollTop = el.scrollHeight - before;
    });
  };

  const submit = async (e?: React.FormEvent) => {
    e?.preventDefault();
    const prompt = text.trim();
    if (!prompt || send.busy) return;
    stickToEnd.current = true;
    const ok = await send.run(() => api.post(`${base}/prompt`, { text: prompt, idempotency_key: newKey() }));
    if (ok) {
      setText("");
      void loadNewest();
    }
  };

  const interrupt = () => stop.run(() => api.post(`${base}/interrupt`));
  const pending = usePendingPermissions(node.id, session.id);

  return (
    <div className="fx-chat">
      <div
        className="fx-messages"
        ref={scroller}
        data-testid="messages"
        onScroll={(e) => {
          const el = e.currentTarget;
          stickToEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
        }}
      >
        {older && (
          <button className="fx-older" onClick={loadOlder} disabled={olderAction.busy}>
            {olderAction.busy ? "加载中…" : "加载更早的消息"}
          </button>
        )}
        <ErrorLine text={error || olderAction.error} />
        {loaded && messages.length === 0 && <Empty>还没有消息，在下面输入提示词开始</Empty>}
        {messages.map((m, i) => (
          <MessageView key={m.id} message={m} previous={messages[i - 1]} />
        ))}
      </div>
      {pending.length > 0 && <PermissionList node={node} sessionId={session.id} list={pending} />}
      <form className="fx-composer" onSubmit={submit}>
        <textarea
          aria-label="提示词"
          placeholder="输入提示词，Enter 发送，Shift+Enter 换行"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <div className="fx-composer-actions">
          <button type="button" onClick={interrupt} disabled={stop.busy}>
            中断
          </button>
          <button type="submit" className="primary" disabled={send.busy || !text.trim()}>
            发送
          </button>
        </div>
      </form>
      <ErrorLine text={send.error || stop.error} />
    </div>
  );
}

function toolStatus(state: unknown): string {
  if (state && typeof state === "object") {
    const s = state as Record<string, unknown>;
    if (typeof s.status === "string") return s.status;
  }
  return "";
}

/** A tool step's state as the user reads it; an unknown one as it came. */
const TOOL_STATUS_WORDS: Record<string, string> = {
  pending: "等待中",
  running: "运行中",
  completed: "已完成",
  error: "出错",
};
export const toolStatusWords = (status: string) => TOOL_STATUS_WORDS[status] ?? status;

function toolInput(state: unknown): string {
  if (state && typeof state === "object") {
    const s = state as Record<string, unknown>;
    const input = s.input as Record<string, unknown> | undefined;
    if (input && typeof input.command === "string") return input.command;
    if (input && typeof input.path === "string") return input.path;
    if (input && typeof input.description === "string") return input.description;
    if (typeof s.title === "string") return s.title;
  }
  return "";
}

function PartView({ part }: { part: ContentPart }) {
  const html = useMemo(() => (part.type === "text" && part.text ? renderMarkdown(part.text) : ""), [part.type, part.text]);
  if (part.type === "text") return <div className="fx-md" dangerouslySetInnerHTML={{ __html: html }} />;
  if (part.type === "reasoning" && part.text)
    return (
      <details className="fx-reasoning">
        <summary>思考过程</summary>
        <div className="fx-pre">{part.text}</div>
      </details>
    );
  if (part.type === "tool") {
    const status = toolStatus(part.state);
    return (
      <div className="fx-tool" data-tool={part.tool}>
        <span className="fx-tool-name">{part.tool}</span>
        <code className="fx-ellipsis">{toolInput(part.state)}</code>
        {status && (
          <span className={`fx-badge fx-status-${status}`} data-status={status}>
            {toolStatusWords(status)}
          </span>
        )}
      </div>
    );
  }
  return null;
}

function MessageView({ message, previous }: { message: Message; previous?: Message }) {
  if (message.role === "idle") return <TurnEnd message={message} previous={previous} />;
  if (message.role !== "user" && message.role !== "assistant") return null;
  return <ChatMessage message={message} />;
}

function ChatMessage({ message }: { message: Message }) {
  const parts = message.parts ?? [];
  const hasText = parts.some((p) => p.type === "text" && p.text);
  const fallback = useMemo(() => (!hasText && message.text ? renderMarkdown(message.text) : ""), [hasText, message.text]);
  const user = message.role === "user";
  return (
    <article className={user ? "fx-msg fx-msg-user" : "fx-msg fx-msg-assistant"} data-role={message.role} data-message-id={message.id}>
      {user ? (
        <div className="fx-pre">{message.text || parts.filter((p) => p.type === "text").map((p) => p.text).join("\n")}</div>
      ) : (
        <>
          {parts.map((p, i) => (
            <PartView key={p.id ?? i} part={p} />
          ))}
          {fallback && <div className="fx-md" dangerouslySetInnerHTML={{ __html: fallback }} />}
        </>
      )}
      {message.error && message.error.type !== ABORTED && <ErrorLine text={message.error.message || message.error.type} />}
    </article>
  );
}

// A step the user stopped; the turn's end says so once.
const ABORTED = "aborted";
// OpenCode found no model to answer with.
const NO_MODEL = "provider.no-route";

/**
 * The end of a turn (the node's "idle" entry) when it did not simply succeed: a failed turn with
 * the reason the node gave, unless the answer above already shows it; an interrupted one.
 */
function TurnEnd({ message, previous }: { message: Message; previous?: Message }) {
  if (message.outcome === "interrupted") {
    return (
      <div className="fx-turn-end fx-turn-interrupted" data-testid="turn-interrupted" data-message-id={message.id}>
        已中断
      </div>
    );
  }
  if (message.outcome !== "failed") return null;
  const reason = message.error?.message || message.error?.type || "";
  const shown = previous?.role === "assistant" && previous.error?.message === message.error?.message;
  return (
    <div className="fx-turn-end fx-turn-failed" role="alert" data-testid="turn-failed" data-message-id={message.id}>
      <strong>这一轮没有完成</strong>
      {reason && !shown ? `：${reason}` : ""}
      {message.error?.type === NO_MODEL && (
        <div className="fx-turn-hint">还没有可用的模型：在工作台（/malvoss/）的“模型设置”里配置一个模型服务后再试。</div>
      )}
    </div>
  );
}

function describe(p: PendingPermission): { title: string; detail: string } {
  const d = p.data;
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((x) => typeof x === "string").join(" ") : "");
  const title = str(d.action) || str(d.permission) || str(d.type) || str(d.title) || "权限请求";
  const meta = d.metadata && typeof d.metadata === "object" ? (d.metadata as Record<string, unknown>) : {};
  const detail = list(d.resources) || list(d.patterns) || list(d.pattern) || str(d.pattern) || str(meta.command) || str(d.message);
  return { title, detail };
}

function PermissionList({ node, sessionId, list }: { node: Node; sessionId: string; list: PendingPermission[] }) {
  const act = useAction();
  const reply = (p: PendingPermission, decision: "once" | "always" | "reject") =>
    act.run(async () => {
      await api.post(`/api/sessions/${seg(node.id)}/${seg(sessionId)}/permissions/${seg(p.id)}/reply`, { decision });
      permissions.remove(node.id, p.id);
    });
  return (
    <div className="fx-permissions" data-testid="permissions">
      {list.map((p) => {
        const { title, detail } = describe(p);
        return (
          <div className="fx-permission" key={p.id} data-permission-id={p.id}>
            <div className="fx-grow">
              <strong>需要授权：{title}</strong>
              {detail && <code className="fx-perm-detail">{detail}</code>}
            </div>
            <div className="fx-row">
              <button onClick={() => reply(p, "once")} disabled={act.busy}>
                允许一次
              </button>
              <button className="primary" onClick={() => reply(p, "always")} disabled={act.busy}>
                总是允许
              </button>
              <button className="danger" onClick={() => reply(p, "reject")} disabled={act.busy}>
                拒绝
              </button>
            </div>
          </div>
        );
      })}
      <ErrorLine text={act.error} />
    </div>
  );
}

function patchLineClass(line: string): string {
  if (line.startsWith("+++") || line.startsWith("---")) return "fx-diff-file";
  if (line.startsWith("+")) return "fx-diff-add";
  if (line.startsWith("-")) return "fx-diff-del";
  if (line.startsWith("@@")) return "fx-diff-hunk";
  return "";
}

function DiffView({ node, session, directory }: { node: Node; session: SessionRef; directory: string }) {
  const diff = useLoad(
    async () => (await api.get<FileDiff[] | null>(`/api/sessions/${seg(node.id)}/${seg(session.id)}/diff`, { directory })) ?? [],
    [node.id, session.id, directory],
  );
  useTick(ticks.messages, () => void diff.reload());
  return (
    <div className="fx-diff" data-testid="diff">
      <div className="fx-row fx-head">
        <span className="muted">本会话改动的文件</span>
        <button onClick={() => void diff.reload()} disabled={diff.loading}>
          刷新
        </button>
      </div>
      <ErrorLine text={diff.error} />
      {diff.data && diff.data.length === 0 && <Empty>这个会话还没有改动文件</Empty>}
      {diff.data?.map((f) => (
        <details key={f.file} className="fx-diff-entry" open data-file={f.file}>
          <summary>
            <span className="fx-diff-name">{f.file}</span>
            <span className="fx-diff-add">+{f.additions}</span> <span className="fx-diff-del">−{f.deletions}</span>
            {f.status && <span className="fx-badge">{f.status}</span>}
          </summary>
          <pre className="fx-patch">
            {(f.patch ?? "").split("\n").map((line, i) => (
              <div key={i} className={patchLineClass(line)}>
                {line || " "}
              </div>
            ))}
          </pre>
        </details>
      ))}
    </div>
  );
}
