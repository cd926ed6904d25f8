// The account's preferences: every stored key with its value, edited in place; new keys added.
import { useState } from "react";
import { api, seg } from "../../api";
import type { PageProps } from "../types";
import { Empty, ErrorLine, useAction, useLoad } from "../ui";
import "../features.css";

export function PreferencesPage(_props: PageProps) {
  const prefs = useLoad(async () => (await api.get<{ values: Record<string, string> | null }>("/api/preferences"))?.values ?? {}, []);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [newKey, setNewKey] = useState("");
  const [newValue, setNewValue] = useState("");
  const save = useAction();

  const put = async (key: string, value: string) => {
    if (await save.run(() => api.put(`/api/preferences/${seg(key)}`, { value }))) {
      setDrafts((d) => {
        const { [key]: _, ...rest } = d;
        return rest;
      });
      await prefs.reload();
    }
  };
  const entries = Object.entries(prefs.data ?? {}).sort(([a], [b]) => a.localeCompare(b));

  return (
    <div className="stack" data-testid="preferences">
      <h1>偏好设置</h1>
      <ErrorLine text={prefs.error || save.error} />
      <section className="panel stack">
        {prefs.data && entries.length === 0 && <Empty>还没有保存任何偏好</Empty>}
        {entries.map(([k, v]) => (
          <form
            key={k}
            className="fx-row"
            data-key={k}
            onSubmit={(e) => {
              e.preventDefault();
              void put(k, drafts[k] ?? v);
            }}
          >
            <code className="fx-pref-key">{k}</code>
            <input aria-label={k} value={drafts[k] ?? v} onChange={(e) => setDrafts((d) => ({ ...d, [k]: e.target.value }))} />
            <button type="submit" disabled={save.busy || drafts[k] === undefined || drafts[k] === v}>
              保存
            </button>
          </form>
        ))}
      </section>
      <section className="panel stack">
        <h2>添加</h2>
        <form
          className="fx-row fx-wrap"
          onSubmit={(e) => {
            e.preventDefault();
            if (!newKey.trim()) return;
            void put(newKey.trim(), newValue).then(() => {
              setNewKey("");
              setNewValue("");
            });
          }}
        >
          <label>
            键
            <input value={newKey} onChange={(e) => setNewKey(e.target.value)} placeholder="theme" />
          </label>
          <label className="fx-grow">
            值
            <input value={newValue} onChange={(e) => setNewValue(e.target.value)} placeholder="dark" />
          </label>
          <button type="submit" className="primary fx-align-end" disabled={save.busy || !newKey.trim()}>
            添加
          </button>
        </form>
      </section>
    </div>
  );
}
