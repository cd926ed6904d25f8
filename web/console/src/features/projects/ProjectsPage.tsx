// Projects across nodes: where each lives, its primary node, and new project folders on a node.
import { useState } from "react";
import { api, seg } from "../../api";
import { ticks, useTick } from "../../events";
import type { Project } from "../shapes";
import type { PageProps } from "../types";
import { Empty, ErrorLine, formatTime, useAction, useLoad } from "../ui";
import "../features.css";

export function ProjectsPage({ nodes }: PageProps) {
  const list = useLoad(async () => (await api.get<{ projects: Project[] | null }>("/api/projects"))?.projects ?? [], []);
  useTick(ticks.all, () => void list.reload());
  const [nodeId, setNodeId] = useState("");
  const [name, setName] = useState("");
  const [made, setMade] = useState("");
  const create = useAction();
  const primary = useAction();
  const target = nodeId || nodes.find((n) => n.connected)?.id || nodes[0]?.id || "";
  const nodeName = (id: string) => {
    const n = nodes.find((x) => x.id === id);
    return n ? n.name || n.id : id;
  };

  const createProject = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!target || !name.trim()) return;
    setMade("");
    const ok = await create.run(async () => {
      const r = await api.post<{ canonical?: string | null }>(`/api/nodes/${seg(target)}/projects`, { name: name.trim() });
      setMade(r?.canonical || name.trim());
    });
    if (ok) {
      setName("");
      await list.reload();
    }
  };
  const setPrimary = async (p: Project, id: string) => {
    if (await primary.run(() => api.put(`/api/projects/${seg(p.key)}/primary-node`, { node_id: id }))) await list.reload();
  };

  return (
    <div className="stack" data-testid="projects">
      <h1>项目</h1>
      <section className="panel stack">
        <h2>新建项目</h2>
        <form className="fx-row fx-wrap" onSubmit={createProject}>
          <label>
            节点
            <select value={target} onChange={(e) => setNodeId(e.target.value)}>
              {nodes.map((n) => (
                <option key={n.id} value={n.id}>
                  {n.name || n.id}
                </option>
              ))}
            </select>
          </label>
          <label className="fx-grow">
            文件夹名称
            <input value={name} onChange={(e) => setName(e.target.value)} placeholder="my-project" />
          </label>
          <button type="submit" className="primary fx-align-end" disabled={create.busy || !target || !name.trim()}>
            创建
          </button>
        </form>
        <ErrorLine text={create.error} />
        {made && (
          <p className="ok small" data-testid="project-created">
            已创建 <code>{made}</code>，在这个目录里新建会话后它会出现在下面的列表中。
          </p>
        )}
      </section>
      <ErrorLine text={list.error || primary.error} />
      {list.data && list.data.length === 0 && <Empty>还没有项目</Empty>}
      {list.data && list.data.length > 0 && (
        <section className="panel">
          <table className="fx-table">
            <thead>
              <tr>
                <th>项目</th>
                <th>节点</th>
                <th>主节点</th>
                <th>最近</th>
              </tr>
            </thead>
            <tbody>
              {list.data.map((p) => (
                <tr key={p.key} data-project={p.key}>
                  <td>
                    <div>{p.alias || p.canonical.split(/[\\/]/).filter(Boolean).pop() || p.canonical}</div>
                    <code className="muted small">{p.canonical}</code>
                  </td>
                  <td>
                    {p.nodes.map((n) => (
                      <div key={n.node_id} className="small">
                        <span className={n.online ? "dot on" : "dot"} /> {nodeName(n.node_id)}
                      </div>
                    ))}
                  </td>
                  <td>
                    <select aria-label="主节点" value={p.primary_node_id ?? ""} onChange={(e) => void setPrimary(p, e.target.value)} disabled={primary.busy}>
                      <option value="">（未设置）</option>
                      {p.nodes.map((n) => (
                        <option key={n.node_id} value={n.node_id}>
                          {nodeName(n.node_id)}
                        </option>
                      ))}
                    </select>
                  </td>
                  <td className="muted small">{formatTime(p.last_seen)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      )}
    </div>
  );
}
