// Scheduled prompts: a name, a node directory, a prompt and an interval of at least a minute.
import { useState } from "react";
import { api, seg, type Node } from "../../api";
import type { Automation } from "../shapes";
import type { PageProps } from "../types";
import { Empty, ErrorLine, formatTime, useAction, useLoad } from "../ui";
import "../features.css";

export const MIN_INTERVAL_SECONDS = 60;

interface Draft {
  name: string;
  node_id: string;
  directory: string;
  prompt: string;
  interval_seconds: string;
  enabled: boolean;
}

/** The first problem of a draft, or "" when it can be sent. */
export function automationProblem(d: Draft): string {
  if (!d.name.trim()) return "请填写名称";
  if (!d.node_id) return "请选择节点";
  if (!d.directory.trim()) return "请填写目录";
  if (!d.prompt.trim()) return "请填写提示词";
  const n = Number(d.interval_seconds);
  if (!Number.isInteger(n) || n < MIN_INTERVAL_SECONDS) return `间隔至少 ${MIN_INTERVAL_SECONDS} 秒`;
  return "";
}

function emptyDraft(nodes: Node[]): Draft {
  const n = nodes.find((x) => x.connected) ?? nodes[0];
  return { name: "", node_id: n?.id ?? "", directory: n?.workspace_roots?.[0] ?? "", prompt: "", interval_seconds: "3600", enabled: true };
}

function fromAutomation(a: Automation): Draft {
  return { name: a.name, node_id: a.node_id, directory: a.directory, prompt: a.prompt, interval_seconds: String(a.interval_seconds), enabled: a.enabled };
}

export function AutomationsPage({ nodes }: PageProps) {
  const list = useLoad(async () => (await api.get<{ automations: Automation[] | null }>("/api/automations"))?.automations ?? [], []);
  const [editing, setEditing] = useState<{ id: string | null; draft: Draft } | null>(null);
  const row = useAction();
  const nodeName = (id: string) => {
    const n = nodes.find((x) => x.id === id);
    return n ? n.name || n.id : id;
  };

  const toggle = async (a: Automation) => {
    if (await row.run(() => api.patch(`/api/automations/${seg(a.id)}`, { enabled: !a.enabled }))) await list.reload();
  };
  const runNow = async (a: Automation) => {
    if (await row.run(() => api.post(`/api/automations/${seg(a.id)}/run`))) await list.reload();
  };
  const del = async (a: Automation) => {
    if (await row.run(() => api.del(`/api/automations/${seg(a.id)}`))) await list.reload();
  };

  return (
    <div className="stack" data-testid="automations">
      <div className="fx-row">
        <h1 className="fx-grow">自动化</h1>
        {!editing && (
          <button className="primary" onClick={() => setEditing({ id: null, draft: emptyDraft(nodes) })}>
            + 新建自动化
          </button>
        )}
      </div>
      {editing && (
        <AutomationForm
          nodes={nodes}
          id={editing.id}
          initial={editing.draft}
          onDone={async () => {
            setEditing(null);
            await list.reload();
          }}
          onCancel={() => setEditing(null)}
        />
      )}
      <ErrorLine text={list.error || row.error} />
      {list.data && list.data.length === 0 && !editing && <Empty>还没有自动化</Empty>}
      {list.data?.map((a) => (
        <section key={a.id} className="panel stack" data-automation={a.id}>
          <div className="fx-row">
            <strong className="fx-grow">{a.name}</strong>
            <span className={a.enabled ? "badge" : "badge fx-off"}>{a.enabled ? "已启用" : "已停用"}</span>
          </div>
          <div className="muted small">
            {nodeName(a.node_id)} · <code>{a.directory}</code> · 每 {a.interval_seconds} 秒 · 下次 {formatTime(a.next_run_at)}
            {a.last_status && ` · 上次 ${a.last_status}`}
          </div>
          <div className="fx-pre fx-prompt">{a.prompt}</div>
          {a.last_error && <div className="error small">{a.last_error}</div>}
          <div className="fx-row">
            <button className="small" onClick={() => setEditing({ id: a.id, draft: fromAutomation(a) })}>
              编辑
            </button>
            <button className="small" onClick={() => void toggle(a)} disabled={row.busy}>
              {a.enabled ? "停用" : "启用"}
            </button>
            <button className="small" onClick={() => void runNow(a)} disabled={row.busy || !a.enabled}>
              立即运行
            </button>
            <button className="small danger" onClick={() => void del(a)} disabled={row.busy}>
              删除
            </button>
          </div>
        </section>
      ))}
    </div>
  );
}

function AutomationForm({
  nodes,
  id,
  initial,
  onDone,
  onCancel,
}: {
  nodes: Node[];
  id: string | null;
  initial: Draft;
  onDone: () => void;
  onCancel: () => void;
}) {
  const [d, setD] = useState<Draft>(initial);
  const [shown, setShown] = useState("");
  const save = useAction();
  const set = (patch: Partial<Draft>) => setD((x) => ({ ...x, ...patch }));

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    const problem = automationProblem(d);
    setShown(problem);
    if (problem) return;
    const body = { name: d.name.trim(), directory: d.directory.trim(), prompt: d.prompt.trim(), interval_seconds: Number(d.interval_seconds), enabled: d.enabled };
    const ok = await save.run(() =>
      id ? api.patch(`/api/automations/${seg(id)}`, body) : api.post("/api/automations", { ...body, node_id: d.node_id }),
    );
    if (ok) onDone();
  };

  return (
    <form className="panel stack" onSubmit={submit} data-testid="automation-form" noValidate>
      <h2>{id ? "编辑自动化" : "新建自动化"}</h2>
      <div className="fx-row fx-wrap">
        <label className="fx-grow">
          名称
          <input value={d.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label>
          节点
          <select
            value={d.node_id}
            disabled={!!id}
            onChange={(e) => {
              const n = nodes.find((x) => x.id === e.target.value);
              set({ node_id: e.target.value, directory: d.directory || n?.workspace_roots?.[0] || "" });
            }}
          >
            {nodes.map((n) => (
              <option key={n.id} value={n.id}>
                {n.name || n.id}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label>
        目录
        <input value={d.directory} onChange={(e) => set({ directory: e.target.value })} placeholder="/home/me/project" />
      </label>
      <label>
        提示词
        <textarea rows={3} value={d.prompt} onChange={(e) => set({ prompt: e.target.value })} />
      </label>
      <div className="fx-row fx-wrap">
        <label>
          间隔（秒，至少 {MIN_INTERVAL_SECONDS}）
          <input type="number" min={MIN_INTERVAL_SECONDS} step={1} value={d.interval_seconds} onChange={(e) => set({ interval_seconds: e.target.value })} />
        </label>
        <label className="fx-check">
          <input type="checkbox" checked={d.enabled} onChange={(e) => set({ enabled: e.target.checked })} /> 启用
        </label>
      </div>
      <ErrorLine text={shown || save.error} />
      <div className="fx-row">
        <button type="submit" className="primary" disabled={save.busy}>
          保存
        </button>
        <button type="button" onClick={onCancel}>
          取消
        </button>
      </div>
    </form>
  );
}
