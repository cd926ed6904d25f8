// Slot filled by the console features work; the core renders it in the main pane.
import type { NodePanelProps } from "../types";

export function NodePanel(_props: NodePanelProps) {
  return (
    <section className="panel">
      <h2>节点设置</h2>
      <p className="muted">尚未提供。</p>
    </section>
  );
}
