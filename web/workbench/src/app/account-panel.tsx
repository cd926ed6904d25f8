import { useEffect, useState, useSyncExternalStore } from 'react';
import { getAccountState, login, logout, openModelSettings, register, sendCode, subscribeAccount, type AccountState } from '../bridge';
import { Icon } from './ui-icons';

export function useAccount(): AccountState {
  return useSyncExternalStore(subscribeAccount, getAccountState);
}

const CODE_WAIT_S = 60;

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function SignInForm() {
  const [tab, setTab] = useState<'login' | 'register'>('login');
  const [phone, setPhone] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [wait, setWait] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');

  useEffect(() => {
    if (wait <= 0) return;
    const t = setTimeout(() => setWait(wait - 1), 1000);
    return () => clearTimeout(t);
  }, [wait]);

  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError('');
    try {
      await fn();
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="account-form" onSubmit={(e) => {
      e.preventDefault();
      void run(() => (tab === 'login' ? login(phone.trim(), password) : register(phone.trim(), code.trim(), password)));
    }}>
      <div className="segmented" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'login'} className={tab === 'login' ? 'on' : ''} onClick={() => setTab('login')}>登录</button>
        <button type="button" role="tab" aria-selected={tab === 'register'} className={tab === 'register' ? 'on' : ''} onClick={() => setTab('register')}>注册</button>
      </div>
      <label>手机号<input type="tel" autoComplete="tel" value={phone} onChange={(e) => setPhone(e.target.value)} required /></label>
      {tab === 'register' && (
        <label>验证码
          <span className="row">
            <input inputMode="numeric" value={code} onChange={(e) => setCode(e.target.value)} required />
            <button type="button" className="btn" disabled={busy || wait > 0 || phone.trim() === ''}
              onClick={() => void run(async () => { await sendCode(phone.trim()); setWait(CODE_WAIT_S); setNote('验证码已发送'); })}>
              {wait > 0 ? `${wait} 秒后重发` : '发送验证码'}
            </button>
          </span>
        </label>
      )}
      <label>密码<input type="password" autoComplete={tab === 'login' ? 'current-password' : 'new-password'} value={password} onChange={(e) => setPassword(e.target.value)} required /></label>
      {note && !error && <p className="muted">{note}</p>}
      {error && <p className="error" role="alert">{error}</p>}
      <button type="submit" className="btn primary" disabled={busy}>{tab === 'login' ? '登录' : '注册并登录'}</button>
    </form>
  );
}

export function AccountPanel() {
  const account = useAccount();
  return (
    <div className="page account">
      <h1 className="page-title">账号</h1>
      {!account.configured && (
        <div className="card notice"><Icon name="user" /> <p>账号服务未配置：这台机器上的 Malvoss 没有设置账号服务地址，图片和视频创作暂不可用。对话和任务不受影响。</p></div>
      )}
      {account.configured && !account.signedIn && <SignInForm />}
      {account.configured && account.signedIn && (
        <div className="card">
          <p>已登录：<strong>{account.phone || '账号'}</strong></p>
          {account.profile && (
            <dl className="profile">
              {Object.entries(account.profile).filter(([, v]) => typeof v === 'string' || typeof v === 'number').map(([k, v]) => (
                <div key={k}><dt>{k}</dt><dd>{String(v)}</dd></div>
              ))}
            </dl>
          )}
          <button type="button" className="btn" onClick={() => logout()}>退出登录</button>
        </div>
      )}
      <section className="card">
        <h3>模型</h3>
        <p className="muted">设置对话和任务使用的模型服务商与密钥。</p>
        <button type="button" className="btn" onClick={() => openModelSettings()}><Icon name="settings" size={14} /> 模型设置</button>
      </section>
    </div>
  );
}
