// Slot filled by the console features work; the core renders it in the main pane.
import type { PageProps } from "../types";

export function DevicesPage(_props: PageProps) {
  return (
    <section className="panel">
      <h2>设备</h2>
      <p className="muted">尚未提供。</p>
    </section>
  );
}
