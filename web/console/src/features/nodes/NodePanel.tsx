// One node: its alias, details and OpenCode service (status every 15 s, start, restart, stop),
// and the owner's delete.
import { useState } from "react";
import { api, ApiError, seg } from "../../api";
import type { OpenCodeStatus } from "../shapes";
import type { NodePanelProps } from "../types";
import { ErrorLine, formatTime, useAction, useInterval, useLoad } from "../ui";
import "../features.css";

export const OPENCODE_REFRESH_MS = 15000;
const RECONNECT_TRIES = 15;

export function NodePanel({ node, onNodesChanged }: NodePanelProps) {
  const base = `/api/nodes/${seg(node.id)}`;
  const [alias, setAlias] = useState(node.name);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const rename = useAction();
  const remove = useAction();
  const lifecycle = useAction();
  // An unclaimed node serves nobody yet: its OpenCode is out of reach until someone claims it.
  const status = useLoad(async () => (node.claimed ? api.get<OpenCodeStatus>(`${base}/health`) : undefined), [base, node.claimed]);
  useInterval(() => void status.reload(), node.claimed ? OPENCODE_REFRESH_MS : null);

  const saveAlias = async (e: React.FormEvent) => {
    e.preventDefault();
    if (await rename.run(() => api.patch(base, { name: alias.trim() }))) onNodesChanged();
  };
  const act = async (what: "start" | "restart" | "stop") => {
    if (!(await lifecycle.run(() => api.post(`${base}/opencode/${what}`)))) return;
    // The agent reconnects when its OpenCode goes away; the status waits for it a little.
    for (let i = 0; i < RECONNECT_TRIES; i++) {
      try {
        status.setData(await api.get<OpenCodeStatus>(`${base}/health`));
        return;
      } catch (e) {
        if (!(e instanceof ApiError && e.status === 409)) break;
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
    await status.reload();
  };
  const doDelete = async () => {
    if (await remove.run(() => api.del(base))) onNodesChanged();
    setConfirmDelete(false);
  };
  const s = status.data;

  return (
    <div className="stack fx-node" data-testid="node-panel">
      <section className="panel stack">
        <h2>节点</h2>
        <form className="fx-row" onSubmit={saveAlias}>
          <label className="fx-grow">
            名称
            <input value={alias} maxLength={64} onChange={(e) => setAlias(e.target.value)} placeholder={node.id} />
          </label>
          <button type="submit" className="primary fx-align-end" disabled={rename.busy || alias.trim() === node.name}>
            保存名称
          </button>
        </form>
        <ErrorLine text={rename.error} />
        <dl className="fx-facts">
          <dt>ID</dt>
          <dd>
            <code>{node.id}</code>
          </dd>
          <dt>状态</dt>
          <dd>{node.connected ? "在线" : `离线（最后在线 ${formatTime(node.last_seen)}）`}</dd>
          <dt>系统</dt>
          <dd>
            {node.os}/{node.arch} · agent {node.agent_version || "—"}
          </dd>
          <dt>工作目录</dt>
          <dd>{node.workspace_roots?.length ? node.workspace_roots.join("，") : "—"}</dd>
        </dl>
      </section>

      <section className="panel stack" data-testid="opencode">
        <h2>OpenCode 服务</h2>
        {!node.claimed ? (
          <p className="muted" data-testid="opencode-unclaimed">
            这个节点还没有认领，认领后才能查看和管理它的 OpenCode 服务。在工作台（/malvoss/）发出第一个任务时会自动认领本机节点。
          </p>
        ) : s ? (
          <dl className="fx-facts">
            <dt>运行中</dt>
            <dd data-testid="opencode-running">{s.Running ? "是" : "否"}</dd>
            <dt>模式</dt>
            <dd data-testid="opencode-mode">{s.Mode || "—"}</dd>
            <dt>地址</dt>
            <dd data-testid="opencode-url">
              <code>{s.BaseURL || "—"}</code>
            </dd>
          </dl>
        ) : (
          !status.error && <p className="muted">读取状态…</p>
        )}
        <ErrorLine text={status.error} />
        <div className="fx-row">
          <button onClick={() => act("start")} disabled={lifecycle.busy || !node.claimed}>
            启动
          </button>
          <button onClick={() => act("restart")} disabled={lifecycle.busy || !node.claimed}>
            重启
          </button>
          <button className="danger" onClick={() => act("stop")} disabled={lifecycle.busy || !node.claimed}>
            停止
          </button>
          {lifecycle.busy && <span className="muted small">处理中…</span>}
        </div>
        <ErrorLine text={lifecycle.error} />
      </section>

      <section className="panel stack">
        <h2>删除节点</h2>
        <p className="muted small">删除后这台机器需要重新配对才能再次接入。</p>
        {confirmDelete ? (
          <div className="fx-row">
            <span>确定删除「{node.name || node.id}」？</span>
            <button className="danger" onClick={doDelete} disabled={remove.busy}>
              确认删除
            </button>
            <button onClick={() => setConfirmDelete(false)}>取消</button>
          </div>
        ) : (
          <div>
            <button className="danger" onClick={() => setConfirmDelete(true)}>
              删除节点
            </button>
          </div>
        )}
        <ErrorLine text={remove.error} />
      </section>
    </div>
  );
}
