// Model settings: one provider as OpenCode's default. The key is never shown back; an empty key
// keeps the stored one. Saving is followed by a test at once; OpenCode needs a restart to read it.
import { useEffect, useState } from 'react';
import { ApiError, errorText } from './api';
import {
  loadModelSettings,
  parseModels,
  preselectPreset,
  restartOpenCode,
  saveProvider,
  testProvider,
  type Preset,
  type ProviderForm,
  type Snapshot,
  type TestResult,
} from './models';

function refusal(action: string, e: unknown): string {
  if (e instanceof ApiError && e.status === 403) return `${action}失败：只有管理员可以修改或测试模型配置`;
  const m = errorText(e);
  if (m.includes('api_key is required when base_url changes')) return `${action}失败：更换接口地址需要重新填写 API Key`;
  if (m.includes('api_key is required for a new provider')) return `${action}失败：新的服务商需要填写 API Key`;
  return `${action}失败：${errorText(e)}`;
}

export function ModelDialog({ onClose }: { onClose: () => void }) {
  const [presets, setPresets] = useState<Preset[]>([]);
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [presetId, setPresetId] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [model, setModel] = useState('');
  const [advanced, setAdvanced] = useState(false);
  const [custom, setCustom] = useState({ id: '', name: '', base_url: '', models: '' });
  const [busy, setBusy] = useState('');
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [saved, setSaved] = useState(false);
  const [loadError, setLoadError] = useState('');

  useEffect(() => {
    let live = true;
    loadModelSettings()
      .then(({ presets, snapshot }) => {
        if (!live) return;
        setPresets(presets);
        setSnapshot(snapshot);
        const p = preselectPreset(presets, snapshot);
        if (p) choose(p, snapshot);
      })
      .catch((e) => live && setLoadError(errorText(e)));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  function choose(p: Preset, snap: Snapshot | null = snapshot) {
    setPresetId(p.id);
    setApiKey('');
    setResult(null);
    const dm = snap?.default_model ?? '';
    const mine = dm.startsWith(`${p.id}/`) ? dm.slice(p.id.length + 1) : '';
    setModel(mine && p.models.includes(mine) ? mine : p.default_model || p.models[0] || '');
    if (p.custom) {
      setAdvanced(true);
      const configured = snap?.providers.find((v) => !presets.some((q) => q.id === v.id && !q.custom));
      setCustom(
        configured
          ? { id: configured.id, name: configured.name, base_url: configured.base_url, models: configured.models.join(', ') }
          : { id: '', name: '', base_url: p.base_url, models: '' },
      );
    } else {
      setAdvanced(false);
    }
  }

  const preset = presets.find((p) => p.id === presetId);
  const useCustom = advanced || preset?.custom === true;
  const stored = snapshot?.providers.find((v) => v.id === (useCustom ? custom.id.trim() : presetId));

  function form(): ProviderForm {
    if (useCustom) {
      const models = parseModels(custom.models);
      return {
        id: custom.id.trim(),
        name: custom.name.trim() || custom.id.trim(),
        base_url: custom.base_url.trim(),
        api_key: apiKey.trim(),
        models,
        default_model: models[0] ?? '',
      };
    }
    return {
      id: preset?.id ?? '',
      name: preset?.name ?? '',
      base_url: preset?.base_url ?? '',
      api_key: apiKey.trim(),
      models: preset?.models ?? [],
      default_model: model,
    };
  }

  function shown(r: TestResult): { ok: boolean; text: string } {
    return { ok: r.ok, text: r.ok ? `${r.message}（${r.model}，${r.elapsed_ms} ms）` : r.message };
  }

  async function test() {
    setBusy('test');
    setResult(null);
    try {
      setResult(shown(await testProvider(form())));
    } catch (e) {
      setResult({ ok: false, text: refusal('测试', e) });
    } finally {
      setBusy('');
    }
  }

  async function save() {
    const f = form();
    if (!f.id || !f.base_url || f.models.length === 0) {
      setResult({ ok: false, text: '请填写服务商标识、接口地址和至少一个模型' });
      return;
    }
    setBusy('save');
    setResult(null);
    try {
      const snap = await saveProvider(f);
      setSnapshot({ ...snap, providers: snap.providers ?? [] });
      setApiKey('');
      setSaved(true);
      // The stored key is used when the form's is empty.
      const r = await testProvider({ ...f, api_key: f.api_key });
      setResult({ ok: r.ok, text: `已保存。${shown(r).text}` });
    } catch (e) {
      setResult({ ok: false, text: refusal('保存', e) });
    } finally {
      setBusy('');
    }
  }

  async function restart() {
    setBusy('restart');
    try {
      await restartOpenCode();
      setResult({ ok: true, text: 'OpenCode 已重启，新的模型配置已生效' });
      setSaved(false);
    } catch (e) {
      setResult({ ok: false, text: refusal('重启', e) });
    } finally {
      setBusy('');
    }
  }

  return (
    <div className="mb-backdrop" role="presentation" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="mb-card mb-models" role="dialog" aria-modal="true" aria-labelledby="mb-models-title">
        <div className="mb-head">
          <h2 id="mb-models-title">模型设置</h2>
          <button type="button" className="mb-close" aria-label="关闭" onClick={onClose}>
            ×
          </button>
        </div>
        {loadError && <p className="mb-error" role="alert">读取模型配置失败：{loadError}</p>}
        <div className="mb-presets" role="radiogroup" aria-label="服务商">
          {presets.map((p) => {
            // With the advanced section open the custom form is what gets saved.
            const on = useCustom && presets.some((q) => q.custom) ? p.custom === true : p.id === presetId;
            return (
            <button
              key={p.id}
              type="button"
              role="radio"
              aria-checked={on}
              className={`mb-chip${on ? ' mb-on' : ''}`}
              onClick={() => choose(p)}
            >
              {p.name}
            </button>
            );
          })}
        </div>
        {preset && !useCustom && (
          <>
            {preset.note && <p className="mb-muted">{preset.note}</p>}
            <label className="mb-field">
              <span>默认模型</span>
              <select name="model" value={model} onChange={(e) => setModel(e.target.value)}>
                {preset.models.map((m) => (
                  <option key={m} value={m}>
                    {m}
                  </option>
                ))}
              </select>
            </label>
          </>
        )}
        <label className="mb-field">
          <span>API Key</span>
          <input
            name="api_key"
            type="password"
            autoComplete="off"
            value={apiKey}
            placeholder={stored?.has_key ? '已保存，留空则沿用' : preset?.key_hint || '粘贴服务商提供的 Key'}
            onChange={(e) => setApiKey(e.target.value)}
          />
        </label>
        {preset?.console_url && !useCustom && (
          <p className="mb-muted">
            还没有 Key？
            <a href={preset.console_url} target="_blank" rel="noreferrer">
              前往 {preset.name} 控制台获取
            </a>
          </p>
        )}
        <details className="mb-advanced" open={useCustom} onToggle={(e) => setAdvanced((e.target as HTMLDetailsElement).open)}>
          <summary>高级：自定义服务商</summary>
          <label className="mb-field">
            <span>服务商标识</span>
            <input name="custom_id" value={custom.id} placeholder="例如 my-gateway" onChange={(e) => setCustom({ ...custom, id: e.target.value })} />
          </label>
          <label className="mb-field">
            <span>接口地址（含版本段，如 /v1）</span>
            <input
              name="custom_base_url"
              value={custom.base_url}
              placeholder="https://example.com/v1"
              onChange={(e) => setCustom({ ...custom, base_url: e.target.value })}
            />
          </label>
          <label className="mb-field">
            <span>模型（逗号分隔，第一个为默认）</span>
            <input name="custom_models" value={custom.models} onChange={(e) => setCustom({ ...custom, models: e.target.value })} />
          </label>
        </details>
        {result && (
          <p className={result.ok ? 'mb-ok' : 'mb-error'} role="status">
            {result.text}
          </p>
        )}
        <div className="mb-actions">
          {saved && (
            <button type="button" className="mb-btn" disabled={busy !== ''} onClick={restart}>
              {busy === 'restart' ? '正在重启…' : '重启 OpenCode 使其生效'}
            </button>
          )}
          <button type="button" className="mb-btn" disabled={busy !== ''} onClick={test}>
            {busy === 'test' ? '测试中…' : '测试连接'}
          </button>
          <button type="button" className="mb-btn mb-primary" disabled={busy !== ''} onClick={save}>
            {busy === 'save' ? '保存中…' : '保存'}
          </button>
        </div>
      </div>
    </div>
  );
}
