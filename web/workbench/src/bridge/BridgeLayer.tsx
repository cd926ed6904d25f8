// Mounted once by the workbench; renders the bridge's own overlays (sign-in, model settings,
// directory question) and the notices of work done behind the user's back.
import { useEffect, useState, type FormEvent } from 'react';
import { login } from './api';
import { errorText } from './api';
import { layerState, setLayer, subscribeLayer, type LayerState } from './layer';
import { ModelDialog } from './ModelDialog';
import { isAbsolutePath } from './bridge';
import './bridge.css';

function useLayer(): LayerState {
  const [s, set] = useState(layerState());
  useEffect(() => subscribeLayer(set), []);
  return s;
}

function SignInOverlay({ done }: { done: NonNullable<LayerState['signIn']> }) {
  const [account, setAccount] = useState('admin');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await login(account.trim(), password);
      setLayer({ signIn: null });
      done.resolve();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const cancel = () => {
    setLayer({ signIn: null });
    done.reject(new Error('需要登录控制面后才能继续'));
  };
  return (
    <div className="mb-backdrop" role="presentation">
      <form className="mb-card mb-signin" role="dialog" aria-modal="true" aria-labelledby="mb-signin-title" onSubmit={submit}>
        <h2 id="mb-signin-title">登录控制面</h2>
        <p className="mb-muted">这台电脑的 Malvoss 需要确认你的身份。本机管理员请用账号 admin 和初始密码登录。</p>
        <label className="mb-field">
          <span>邮箱或 admin</span>
          <input name="account" autoComplete="username" value={account} onChange={(e) => setAccount(e.target.value)} required />
        </label>
        <label className="mb-field">
          <span>密码</span>
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            autoFocus
            required
          />
        </label>
        {error && (
          <p className="mb-error" role="alert">
            {error}
          </p>
        )}
        <div className="mb-actions">
          <button type="button" className="mb-btn" onClick={cancel}>
            取消
          </button>
          <button type="submit" className="mb-btn mb-primary" disabled={busy}>
            {busy ? '登录中…' : '登录'}
          </button>
        </div>
      </form>
    </div>
  );
}

function DirectoryPrompt({ done }: { done: NonNullable<LayerState['directory']> }) {
  const [path, setPath] = useState('');
  const [error, setError] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!isAbsolutePath(path.trim())) {
      setError('请填写完整的绝对路径，例如 /home/me/projects/demo 或 D:\\work\\demo');
      return;
    }
    setLayer({ directory: null });
    done.resolve(path.trim());
  };
  const cancel = () => {
    setLayer({ directory: null });
    done.resolve(null);
  };
  return (
    <div className="mb-backdrop" role="presentation">
      <form className="mb-card" role="dialog" aria-modal="true" aria-labelledby="mb-dir-title" onSubmit={submit}>
        <h2 id="mb-dir-title">选择工作目录</h2>
        <p className="mb-muted">这台节点没有登记项目，也没有配置工作区。请告诉 Malvoss 在哪个文件夹里工作。</p>
        <label className="mb-field">
          <span>文件夹的绝对路径</span>
          <input name="directory" value={path} onChange={(e) => setPath(e.target.value)} autoFocus required />
        </label>
        {error && (
          <p className="mb-error" role="alert">
            {error}
          </p>
        )}
        <div className="mb-actions">
          <button type="button" className="mb-btn" onClick={cancel}>
            取消
          </button>
          <button type="submit" className="mb-btn mb-primary">
            使用这个目录
          </button>
        </div>
      </form>
    </div>
  );
}

export function BridgeLayer() {
  const s = useLayer();
  return (
    <>
      {s.modelDialog && <ModelDialog onClose={() => setLayer({ modelDialog: false })} />}
      {s.directory && <DirectoryPrompt done={s.directory} />}
      {s.signIn && <SignInOverlay done={s.signIn} />}
      {s.notice && (
        <div className="mb-notice" role="alert">
          <span>{s.notice}</span>
          <button type="button" className="mb-link" onClick={() => setLayer({ notice: '' })}>
            知道了
          </button>
        </div>
      )}
    </>
  );
}
