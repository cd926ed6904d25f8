// Slot filled by the console features work; the core renders it in the main pane.
import type { NodeScoped } from "../types";

export function FilesView(_props: NodeScoped) {
  return (
    <section className="panel">
      <h2>文件</h2>
      <p className="muted">尚未提供。</p>
    </section>
  );
}
