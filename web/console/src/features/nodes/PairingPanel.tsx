// Adding machines: a claim code for a machine to join with ("malvoss agent --code"), and the
// preview and confirmation of the code a machine in pairing mode shows.
import { useState } from "react";
import { api, seg } from "../../api";
import type { ClaimCreated, ClaimPreview } from "../shapes";
import type { PageProps } from "../types";
import { ErrorLine, formatTime, useAction } from "../ui";
import "../features.css";

/** Where an agent dials this control plane: the page's own host, ws or wss after its scheme. */
export function agentURL(loc: Pick<Location, "protocol" | "host">): string {
  return `${loc.protocol === "https:" ? "wss" : "ws"}://${loc.host}/api/agent/connect`;
}

/** The command a new machine runs: it needs nothing but what the command says. */
export function agentCommand(loc: Pick<Location, "protocol" | "host">, code?: string): string {
  return `malvoss agent --control-plane-url ${agentURL(loc)}${code ? ` --code ${code}` : ""}`;
}

const loopbackHost = (host: string) => /^(localhost|127(\.\d+){3}|\[::1\])(:\d+)?$/i.test(host);

export function PairingPanel({ onNodesChanged }: PageProps) {
  const [name, setName] = useState("");
  const [created, setCreated] = useState<ClaimCreated | null>(null);
  const create = useAction();
  const [code, setCode] = useState("");
  const [preview, setPreview] = useState<ClaimPreview | null>(null);
  const [joined, setJoined] = useState("");
  const look = useAction();
  const confirm = useAction();

  const newClaim = async (e: React.FormEvent) => {
    e.preventDefault();
    await create.run(async () => setCreated(await api.post<ClaimCreated>("/api/node-claims", { node_name: name.trim() })));
  };
  const lookUp = async (e: React.FormEvent) => {
    e.preventDefault();
    setPreview(null);
    setJoined("");
    const c = code.trim().toUpperCase();
    if (!c) return;
    await look.run(async () => setPreview(await api.get<ClaimPreview>(`/api/claim/${seg(c)}`)));
  };
  const doConfirm = async () => {
    if (!preview) return;
    await confirm.run(async () => {
      const node = await api.post<{ id: string; name: string }>(`/api/claim/${seg(preview.code)}`);
      setJoined(node?.name || node?.id || preview.node_name);
      setPreview(null);
      setCode("");
      onNodesChanged();
    });
  };

  return (
    <div className="stack fx-pairing" data-testid="pairing">
      <section className="panel stack">
        <h2>用配对码接入新机器</h2>
        <p className="muted small">生成一个一次性配对码，在要接入的机器上运行下面的命令。</p>
        <form className="fx-row" onSubmit={newClaim}>
          <label className="fx-grow">
            节点名称（可选）
            <input value={name} onChange={(e) => setName(e.target.value)} placeholder="例如 build-server" />
          </label>
          <button type="submit" className="primary fx-align-end" disabled={create.busy}>
            生成配对码
          </button>
        </form>
        <ErrorLine text={create.error} />
        {created && (
          <div className="fx-claim" data-testid="claim-code">
            <div className="fx-code">{created.code}</div>
            <code className="fx-cmd" data-testid="claim-command">
              {agentCommand(window.location, created.code)}
            </code>
            {loopbackHost(window.location.host) && (
              <span className="muted small">
                这个地址只在本机有效；在其他机器上运行时，把 {window.location.host} 换成这台机器在网络上的地址。
              </span>
            )}
            <span className="muted small">
              {created.node_name ? `节点名称：${created.node_name} · ` : ""}有效期至 {formatTime(created.expires_at)}
            </span>
          </div>
        )}
      </section>

      <section className="panel stack">
        <h2>确认机器上显示的配对码</h2>
        <p className="muted small">
          在机器上运行 <code className="fx-cmd-inline">{agentCommand(window.location)}</code>，它会显示一个配对码；在这里输入并确认。
        </p>
        <form className="fx-row" onSubmit={lookUp}>
          <label className="fx-grow">
            配对码
            <input value={code} onChange={(e) => setCode(e.target.value)} placeholder="ABC12" autoCapitalize="characters" />
          </label>
          <button type="submit" className="fx-align-end" disabled={look.busy || !code.trim()}>
            查看
          </button>
        </form>
        <ErrorLine text={look.error} />
        {preview && (
          <div className="fx-claim" data-testid="claim-preview">
            <dl className="fx-facts">
              <dt>机器</dt>
              <dd>{preview.node_name || "（未命名）"}</dd>
              <dt>系统</dt>
              <dd>
                {preview.os}/{preview.arch}
              </dd>
              <dt>agent</dt>
              <dd>{preview.agent_version || "—"}</dd>
              <dt>有效期至</dt>
              <dd>{formatTime(preview.expires_at)}</dd>
            </dl>
            <div className="fx-row">
              <button className="primary" onClick={doConfirm} disabled={confirm.busy}>
                确认接入
              </button>
              <button onClick={() => setPreview(null)}>取消</button>
            </div>
          </div>
        )}
        <ErrorLine text={confirm.error} />
        {joined && <p className="ok">已接入：{joined}</p>}
      </section>
    </div>
  );
}
