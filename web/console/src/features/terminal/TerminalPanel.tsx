// A terminal on the node: created in the session's directory at the emulator's size, driven over
// the browser terminal socket (keystrokes as binary frames, size changes as a text frame), and
// closed with the DELETE route.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal as XTerm } from "@xterm/xterm";
import { useEffect, useRef, useState } from "react";
import { api, errorText, seg, type Node } from "../../api";
import type { Terminal } from "../shapes";
import { ErrorLine } from "../ui";
import "../features.css";

export interface TerminalPanelProps {
  node: Node;
  sessionId: string;
  directory: string;
}

/** The socket address of a terminal, on this page's host with ws or wss after its scheme. */
export function terminalSocketURL(loc: Pick<Location, "protocol" | "host">, nodeId: string, sessionId: string, ptyId: string): string {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}/api/pty/${seg(nodeId)}/${seg(sessionId)}/${seg(ptyId)}/ws`;
}

type State = "idle" | "opening" | "open" | "closed";

export function TerminalPanel({ node, sessionId, directory }: TerminalPanelProps) {
  const host = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<State>("idle");
  const [error, setError] = useState("");
  const [ptyId, setPtyId] = useState("");
  // Bumped to start a new terminal after one was closed.
  const [generation, setGeneration] = useState(0);
  const closeRef = useRef<() => Promise<void>>(async () => {});

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let disposed = false;
    const term = new XTerm({ cursorBlink: true, fontSize: 13, fontFamily: "ui-monospace, Menlo, Consolas, monospace", convertEol: false });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    try {
      fit.fit();
    } catch {
      // Not laid out yet: the create call falls back to 80×24.
    }
    let ws: WebSocket | null = null;
    let pty = "";
    let closing = false;
    const encoder = new TextEncoder();

    const sendResize = () => {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "resize", cols: term.cols, rows: term.rows }));
    };
    const resizeSub = term.onResize(sendResize);
    const dataSub = term.onData((d) => {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(encoder.encode(d));
    });
    const observer = new ResizeObserver(() => {
      try {
        fit.fit();
      } catch {
        // Hidden: nothing to fit.
      }
    });
    observer.observe(el);

    const closeTerminal = async () => {
      if (closing || !pty) return;
      closing = true;
      const id = pty;
      ws?.close();
      try {
        await api.del(`/api/sessions/${seg(node.id)}/${seg(sessionId)}/pty/${seg(id)}`);
      } catch (e) {
        if (!disposed) setError(errorText(e));
      }
      if (!disposed) setState("closed");
    };
    closeRef.current = closeTerminal;

    (async () => {
      setState("opening");
      setError("");
      try {
        const cols = term.cols > 0 ? term.cols : 80;
        const rows = term.rows > 0 ? term.rows : 24;
        const t = await api.post<Terminal>(`/api/sessions/${seg(node.id)}/${seg(sessionId)}/pty`, { directory, cols, rows });
        if (disposed) {
          void api.del(`/api/sessions/${seg(node.id)}/${seg(sessionId)}/pty/${seg(t.id)}`).catch(() => {});
          return;
        }
        pty = t.id;
        setPtyId(t.id);
        const socket = new WebSocket(terminalSocketURL(window.location, node.id, sessionId, t.id));
        socket.binaryType = "arraybuffer";
        ws = socket;
        socket.onopen = () => {
          setState("open");
          sendResize();
          term.focus();
        };
        socket.onmessage = (m) => {
          if (typeof m.data === "string") {
            try {
              const ctl = JSON.parse(m.data) as { type?: string; message?: string };
              if (ctl.type === "exit") {
                term.write("\r\n\x1b[2m[进程已退出]\x1b[0m\r\n");
                setState("closed");
              } else if (ctl.type === "error") {
                setError(ctl.message ?? "终端出错");
              }
            } catch {
              term.write(m.data);
            }
            return;
          }
          term.write(new Uint8Array(m.data as ArrayBuffer));
        };
        socket.onclose = () => {
          if (!disposed && !closing) setState("closed");
        };
      } catch (e) {
        if (!disposed) {
          setError(errorText(e));
          setState("closed");
        }
      }
    })();

    return () => {
      disposed = true;
      observer.disconnect();
      resizeSub.dispose();
      dataSub.dispose();
      void closeTerminal();
      term.dispose();
    };
  }, [node.id, sessionId, directory, generation]);

  return (
    <div className="fx-terminal" data-testid="terminal" data-state={state} data-pty-id={ptyId}>
      <div className="fx-row fx-head">
        <span className="muted fx-ellipsis">
          {directory} · {state === "open" ? "已连接" : state === "opening" ? "连接中…" : state === "closed" ? "已关闭" : ""}
        </span>
        {state === "closed" ? (
          <button onClick={() => setGeneration((g) => g + 1)}>新终端</button>
        ) : (
          <button onClick={() => void closeRef.current()} disabled={state !== "open"}>
            关闭终端
          </button>
        )}
      </div>
      <ErrorLine text={error} />
      <div className="fx-xterm" ref={host} />
    </div>
  );
}
