// Slot filled by the console features work; the core renders it in the main pane.
import type { PageProps } from "../types";

export function OverviewPage(_props: PageProps) {
  return (
    <section className="panel">
      <h2>概览</h2>
      <p className="muted">尚未提供。</p>
    </section>
  );
}
