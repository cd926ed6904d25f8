// Sign-in, registration, the "cannot reach" card and the account page.
import { useEffect, useState, type FormEvent } from "react";
import { api, errorText, type AuthMethods, type Me } from "./api";

export function SignIn({ onSignedIn }: { onSignedIn: () => void }) {
  const [methods, setMethods] = useState<AuthMethods | null>(null);
  const [mode, setMode] = useState<"login" | "register">("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api
      .get<AuthMethods>("/api/auth/methods", undefined, { quiet401: true })
      .then(setMethods)
      .catch(() => setMethods(null));
  }, []);
  const canRegister = !!methods && methods.initialized === false && methods.registration_mode === "open";

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      const path = mode === "register" && canRegister ? "/api/auth/register" : "/api/auth/login";
      await api.post(path, { email: email.trim(), password }, { quiet401: true });
      onSignedIn();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="center">
      <form className="card auth" onSubmit={submit} aria-label={mode === "login" ? "登录" : "注册"}>
        <div className="brand big">Malvoss</div>
        <h1>{mode === "login" ? "登录控制台" : "创建管理员账户"}</h1>
        <label>
          邮箱
          <input type="text" name="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} required />
        </label>
        <label>
          密码
          <input
            type="password"
            name="password"
            autoComplete={mode === "login" ? "current-password" : "new-password"}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            required
          />
        </label>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="primary" disabled={busy}>
          {mode === "login" ? "登录" : "注册"}
        </button>
        {canRegister && (
          <button type="button" className="link" onClick={() => setMode(mode === "login" ? "register" : "login")}>
            {mode === "login" ? "还没有账户？注册" : "已有账户？登录"}
          </button>
        )}
      </form>
    </main>
  );
}

export function Unreachable({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <main className="center">
      <div className="card" role="alert">
        <h1>连接不上控制面</h1>
        <p className="muted">{message}</p>
        <button className="primary" onClick={onRetry}>
          重试
        </button>
      </div>
    </main>
  );
}

export function AccountPage({ me, onSignedOut }: { me: Me; onSignedOut: () => void }) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);

  const change = async (e: FormEvent) => {
    e.preventDefault();
    try {
      await api.post("/api/auth/password", { current_password: current, new_password: next }, { quiet401: true });
      setCurrent("");
      setNext("");
      setNote({ ok: true, text: "密码已更新" });
    } catch (err) {
      setNote({ ok: false, text: errorText(err) });
    }
  };
  const logout = async () => {
    try {
      await api.del("/api/auth/session", undefined, { quiet401: true });
    } catch {
      // signed out either way
    }
    onSignedOut();
  };

  return (
    <section className="panel">
      <h2>账户</h2>
      <p>
        {me.user ? me.user.email : "本机管理员"} <span className="badge">{me.role}</span>
      </p>
      {me.user && (
        <form className="stack form-narrow" onSubmit={change} aria-label="修改密码">
          <h3>修改密码</h3>
          <label>
            当前密码
            <input type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} required />
          </label>
          <label>
            新密码
            <input type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} required minLength={8} />
          </label>
          {note && <p className={note.ok ? "ok" : "error"}>{note.text}</p>}
          <button type="submit" className="primary">
            保存
          </button>
        </form>
      )}
      {me.user && (
        <button className="danger" onClick={logout}>
          退出登录
        </button>
      )}
    </section>
  );
}
