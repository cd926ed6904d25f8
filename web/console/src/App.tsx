// The console's frame: start-up (who am I), the node list beside the main pane, and the event
// stream. Below 768 px the list and the pane are two screens with history entries, so the
// browser's Back returns to the list.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, ApiError, errorText, onUnauthorized, type Me, type Node } from "./api";
import { AccountPage, SignIn, Unreachable } from "./auth";
import { startEvents, streamUp, ticks, useSignal, useTick } from "./events";
import type { SessionRef } from "./features/types";
import { AutomationsPage } from "./features/automations/AutomationsPage";
import { DevicesPage } from "./features/devices/DevicesPage";
import { FilesView } from "./features/files/FilesView";
import { NodePanel } from "./features/nodes/NodePanel";
import { PairingPanel } from "./features/nodes/PairingPanel";
import { OverviewPage } from "./features/overview/OverviewPage";
import { PreferencesPage } from "./features/preferences/PreferencesPage";
import { ProjectsPage } from "./features/projects/ProjectsPage";
import { SessionList } from "./features/sessions/SessionList";
import { SessionPane } from "./features/sessions/SessionPane";
import { TerminalView } from "./features/terminal/TerminalView";

export const NODES_REFRESH_MS = 15000;
const NARROW = "(max-width: 767.98px)";

type Phase = { kind: "loading" } | { kind: "signin" } | { kind: "down"; message: string } | { kind: "console"; me: Me };

export function App() {
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });

  const start = useCallback(async () => {
    setPhase({ kind: "loading" });
    try {
      const me = await api.get<Me>("/api/me", undefined, { quiet401: true });
      setPhase({ kind: "console", me });
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) setPhase({ kind: "signin" });
      else setPhase({ kind: "down", message: errorText(e) });
    }
  }, []);

  useEffect(() => {
    onUnauthorized(() => setPhase({ kind: "signin" }));
    void start();
    return () => onUnauthorized(null);
  }, [start]);

  switch (phase.kind) {
    case "loading":
      return <main className="center muted">正在连接…</main>;
    case "signin":
      return <SignIn onSignedIn={() => void start()} />;
    case "down":
      return <Unreachable message={phase.message} onRetry={() => void start()} />;
    case "console":
      return <Console me={phase.me} onSignedOut={() => setPhase({ kind: "signin" })} />;
  }
}

function useMedia(query: string): boolean {
  const [match, setMatch] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const m = window.matchMedia(query);
    const on = () => setMatch(m.matches);
    m.addEventListener("change", on);
    return () => m.removeEventListener("change", on);
  }, [query]);
  return match;
}

/** What the main pane shows. */
export type View =
  | { kind: "session" }
  | { kind: "terminal" }
  | { kind: "files" }
  | { kind: "node" }
  | { kind: "pairing" }
  | { kind: "overview" }
  | { kind: "projects" }
  | { kind: "automations" }
  | { kind: "devices" }
  | { kind: "preferences" }
  | { kind: "account" };

const PAGES: { kind: View["kind"]; label: string }[] = [
  { kind: "overview", label: "概览" },
  { kind: "projects", label: "项目" },
  { kind: "automations", label: "自动化" },
  { kind: "devices", label: "设备" },
  { kind: "preferences", label: "偏好" },
  { kind: "account", label: "账户" },
];

const NODE_TABS: { kind: View["kind"]; label: string }[] = [
  { kind: "session", label: "会话" },
  { kind: "terminal", label: "终端" },
  { kind: "files", label: "文件" },
  { kind: "node", label: "节点" },
];

function Console({ me, onSignedOut }: { me: Me; onSignedOut: () => void }) {
  const narrow = useMedia(NARROW);
  const [nodes, setNodes] = useState<Node[] | null>(null);
  const [nodesError, setNodesError] = useState("");
  const [nodeId, setNodeId] = useState<string>();
  const [session, setSession] = useState<SessionRef>();
  const [view, setView] = useState<View>({ kind: "session" });
  const [screen, setScreen] = useState<"list" | "pane">(() => (history.state?.screen === "pane" ? "pane" : "list"));
  const up = useSignal(streamUp);
  const chosen = useRef<string>();

  const loadNodes = useCallback(async () => {
    try {
      const list = (await api.get<Node[] | null>("/api/nodes")) ?? [];
      setNodes(list);
      setNodesError("");
      const keep = list.find((n) => n.id === chosen.current);
      const next = keep ?? list.find((n) => n.connected) ?? list[0];
      if (next?.id !== chosen.current) {
        chosen.current = next?.id;
        setNodeId(next?.id);
        setSession(undefined);
      }
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 401)) setNodesError(errorText(e));
    }
  }, []);

  useEffect(() => {
    void loadNodes();
    const t = setInterval(() => void loadNodes(), NODES_REFRESH_MS);
    return () => clearInterval(t);
  }, [loadNodes]);
  useTick(ticks.all, () => void loadNodes());
  useEffect(() => startEvents(), []);

  // Narrow screens: the pane is a screen of its own with a history entry of its own.
  useEffect(() => {
    const onPop = (e: PopStateEvent) => setScreen(e.state?.screen === "pane" ? "pane" : "list");
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);
  const showPane = (v: View) => {
    setView(v);
    if (narrow && screen !== "pane") {
      history.pushState({ screen: "pane" }, "");
      setScreen("pane");
    }
  };
  const back = () => {
    if (history.state?.screen === "pane") history.back();
    else setScreen("list");
  };

  const node = nodes?.find((n) => n.id === nodeId);
  const chooseNode = (n: Node) => {
    chosen.current = n.id;
    setNodeId(n.id);
    setSession(undefined);
    if (narrow) return;
    setView({ kind: "session" });
  };

  const list = (
    <aside className="sidebar" aria-label="节点列表">
      <div className="side-head">
        <span className="brand">Malvoss</span>
        <span className={up ? "dot on" : "dot"} title={up ? "实时连接正常" : "实时连接中断，正在重连"} />
      </div>
      <div className="side-section">
        <div className="section-title">
          <span>节点</span>
          <button className="small ghost" onClick={() => showPane({ kind: "pairing" })}>
            + 添加
          </button>
        </div>
        {nodesError && <p className="error small">{nodesError}</p>}
        {!nodes && !nodesError && <p className="muted small">加载中…</p>}
        {nodes && !nodes.length && <p className="muted small">还没有节点。点“添加”配对一台机器。</p>}
        <ul className="list nodes">
          {nodes?.map((n) => (
            <li key={n.id}>
              <button className={n.id === nodeId ? "item active" : "item"} onClick={() => chooseNode(n)} data-node={n.id}>
                <span className={n.connected ? "dot on" : "dot"} aria-label={n.connected ? "在线" : "离线"} />
                <span className="title">{n.name || n.id}</span>
                <span className="sub">
                  {n.connected ? "在线" : "离线"}
                  {n.claimed ? "" : " · 未认领"} · {n.os}/{n.arch}
                </span>
              </button>
            </li>
          ))}
        </ul>
      </div>
      {node && !node.claimed && (
        <div className="side-section grow">
          <p className="muted small pad">这个节点还没有认领。在工作台（/malvoss/）发出第一个任务时会自动认领本机节点；其他机器用“添加”里的配对码加入。认领后即可使用会话、终端和文件。</p>
        </div>
      )}
      {node?.claimed && (
        <div className="side-section grow">
          <div className="section-title">
            <span>会话</span>
          </div>
          <SessionList
            node={node}
            selected={session}
            onSelect={(s) => {
              setSession(s);
              showPane({ kind: "session" });
            }}
            onDeleted={(id) => setSession((cur) => (cur?.id === id ? undefined : cur))}
          />
        </div>
      )}
      <nav className="side-nav" aria-label="页面">
        {PAGES.map((p) => (
          <button key={p.kind} className={!narrow && view.kind === p.kind ? "nav active" : "nav"} onClick={() => showPane({ kind: p.kind } as View)}>
            {p.label}
          </button>
        ))}
      </nav>
    </aside>
  );

  const nodeScoped = view.kind === "session" || view.kind === "terminal" || view.kind === "files" || view.kind === "node";
  const pageProps = { nodes: nodes ?? [], onNodesChanged: () => void loadNodes() };
  let body: JSX.Element;
  if (nodeScoped && !node) {
    body = <Empty text={nodes && !nodes.length ? "还没有节点" : "请选择一个节点"} />;
  } else if (nodeScoped && !node!.claimed && view.kind !== "node") {
    body = <Empty text="这个节点还没有认领" />;
  } else if (view.kind === "session") {
    body = session ? (
      <SessionPane key={`${node!.id}/${session.id}`} node={node!} session={session} onChanged={(s) => setSession(s ?? undefined)} />
    ) : (
      <Empty text="从左侧选择一个会话" />
    );
  } else if (view.kind === "terminal") {
    body = session ? <TerminalView key={`${node!.id}/${session.id}`} node={node!} session={session} /> : <Empty text="终端需要先选择一个会话" />;
  } else if (view.kind === "files") {
    body = <FilesView key={node!.id} node={node!} />;
  } else if (view.kind === "node") {
    body = <NodePanel key={node!.id} node={node!} onNodesChanged={() => void loadNodes()} />;
  } else if (view.kind === "pairing") {
    body = <PairingPanel {...pageProps} />;
  } else if (view.kind === "overview") {
    body = <OverviewPage {...pageProps} />;
  } else if (view.kind === "projects") {
    body = <ProjectsPage {...pageProps} />;
  } else if (view.kind === "automations") {
    body = <AutomationsPage {...pageProps} />;
  } else if (view.kind === "devices") {
    body = <DevicesPage {...pageProps} />;
  } else if (view.kind === "preferences") {
    body = <PreferencesPage {...pageProps} />;
  } else {
    body = <AccountPage me={me} onSignedOut={onSignedOut} />;
  }

  const pane = (
    <main className="pane" aria-label="主面板">
      <div className="pane-bar">
        {narrow && (
          <button className="ghost back" onClick={back} aria-label="返回列表">
            ‹ 返回
          </button>
        )}
        {nodeScoped && node && (
          <div className="tabs" role="tablist">
            <span className="node-name">{node.name || node.id}</span>
            {NODE_TABS.map((t) => (
              <button key={t.kind} role="tab" aria-selected={view.kind === t.kind} className={view.kind === t.kind ? "tab active" : "tab"} onClick={() => setView({ kind: t.kind } as View)}>
                {t.label}
              </button>
            ))}
          </div>
        )}
      </div>
      <div className="pane-body">{body}</div>
    </main>
  );

  if (narrow) return <div className="shell narrow">{screen === "list" ? list : pane}</div>;
  return (
    <div className="shell">
      {list}
      {pane}
    </div>
  );
}

function Empty({ text }: { text: string }) {
  return <div className="empty muted">{text}</div>;
}
