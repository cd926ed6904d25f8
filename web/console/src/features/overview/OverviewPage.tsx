// Every visible node with its active sessions: state and pending permissions at a glance.
import { api } from "../../api";
import { ticks, useTick } from "../../events";
import type { OverviewNode } from "../shapes";
import type { PageProps } from "../types";
import { Empty, ErrorLine, formatTime, useInterval, useLoad } from "../ui";
import "../features.css";

const STATE_LABEL: Record<string, string> = {
  running: "运行中",
  waiting_permission: "等待授权",
  idle: "空闲",
  error: "出错",
};

export function OverviewPage(_props: PageProps) {
  const ov = useLoad(async () => (await api.get<{ nodes: OverviewNode[] | null }>("/api/overview"))?.nodes ?? [], []);
  useTick(ticks.all, () => void ov.reload());
  useTick(ticks.sessions, () => void ov.reload());
  useInterval(() => void ov.reload(), 15000);
  return (
    <div className="stack" data-testid="overview">
      <h1>概览</h1>
      <ErrorLine text={ov.error} />
      {ov.data && ov.data.length === 0 && <Empty>还没有节点</Empty>}
      {ov.data?.map((n) => (
        <section key={n.node_id} className="panel stack" data-node={n.node_id}>
          <div className="fx-row">
            <span className={n.connected ? "dot on" : "dot"} />
            <strong className="fx-grow">{n.name || n.node_id}</strong>
            <span className="muted small">{n.connected ? "在线" : "离线"}</span>
          </div>
          {n.sessions.length === 0 ? (
            <p className="muted small">没有活动会话</p>
          ) : (
            <table className="fx-table">
              <thead>
                <tr>
                  <th>会话</th>
                  <th>状态</th>
                  <th>待授权</th>
                  <th>最近活动</th>
                </tr>
              </thead>
              <tbody>
                {n.sessions.map((s) => (
                  <tr key={s.session_id}>
                    <td className="fx-ellipsis" title={s.session_id}>
                      {s.title || s.session_id}
                    </td>
                    <td>
                      <span className={`fx-badge fx-state-${s.state}`}>{STATE_LABEL[s.state] ?? s.state}</span>
                    </td>
                    <td>{s.pending_permissions || ""}</td>
                    <td className="muted small">{formatTime(s.last_activity)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>
      ))}
    </div>
  );
}
