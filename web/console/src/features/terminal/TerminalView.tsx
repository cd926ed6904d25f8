// Slot filled by the console features work; the core renders it in the main pane.
import type { SessionPaneProps } from "../types";

export function TerminalView(_props: SessionPaneProps) {
  return (
    <section className="panel">
      <h2>终端</h2>
      <p className="muted">尚未提供。</p>
    </section>
  );
}
