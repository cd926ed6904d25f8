// Mobile devices registered for push notifications: list, register, remove.
import { useState } from "react";
import { api, seg } from "../../api";
import type { Device } from "../shapes";
import type { PageProps } from "../types";
import { Empty, ErrorLine, formatTime, useAction, useLoad } from "../ui";
import "../features.css";

export function DevicesPage(_props: PageProps) {
  const list = useLoad(async () => (await api.get<Device[] | null>("/api/devices")) ?? [], []);
  const [name, setName] = useState("");
  const [platform, setPlatform] = useState("android");
  const [token, setToken] = useState("");
  const add = useAction();
  const remove = useAction();

  const register = async (e: React.FormEvent) => {
    e.preventDefault();
    if (await add.run(() => api.post("/api/devices", { name: name.trim(), platform, push_token: token.trim() }))) {
      setName("");
      setToken("");
      await list.reload();
    }
  };
  const del = async (d: Device) => {
    if (await remove.run(() => api.del(`/api/devices/${seg(d.id)}`))) await list.reload();
  };

  return (
    <div className="stack" data-testid="devices">
      <h1>设备</h1>
      <ErrorLine text={list.error || remove.error} />
      <section className="panel">
        {list.data && list.data.length === 0 && <Empty>还没有登记的设备</Empty>}
        {list.data && list.data.length > 0 && (
          <table className="fx-table">
            <thead>
              <tr>
                <th>名称</th>
                <th>平台</th>
                <th>最近在线</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {list.data.map((d) => (
                <tr key={d.id} data-device={d.id}>
                  <td>{d.name}</td>
                  <td>{d.platform}</td>
                  <td className="muted small">{formatTime(d.last_seen)}</td>
                  <td>
                    <button className="small danger" onClick={() => void del(d)} disabled={remove.busy}>
                      移除
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
      <section className="panel stack">
        <h2>登记设备</h2>
        <form className="fx-row fx-wrap" onSubmit={register}>
          <label>
            名称
            <input value={name} onChange={(e) => setName(e.target.value)} placeholder="我的手机" />
          </label>
          <label>
            平台
            <select value={platform} onChange={(e) => setPlatform(e.target.value)}>
              <option value="android">Android</option>
              <option value="ios">iOS</option>
            </select>
          </label>
          <label className="fx-grow">
            推送令牌
            <input value={token} onChange={(e) => setToken(e.target.value)} />
          </label>
          <button type="submit" className="primary fx-align-end" disabled={add.busy || !name.trim() || !token.trim()}>
            登记
          </button>
        </form>
        <ErrorLine text={add.error} />
      </section>
    </div>
  );
}
