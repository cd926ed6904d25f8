// A fake of the operator's account service for browser tests: phone sign-up with a code, login
// with a bearer token, picture and video creation, and an OpenAI-compatible chat endpoint under
// /v1. It lives on its own origin, so it answers CORS preflights as the real service must.
//
// In a test:   const svc = await startFakeAccountService();  ...  await svc.close();
// By hand:     node testing/fake_account_service.mjs [--port 8787]

import http from "node:http";
import crypto from "node:crypto";

const PICTURE = `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#ffb36b"/><stop offset="1" stop-color="#6b5bff"/></linearGradient></defs>
<rect width="512" height="512" fill="url(#g)"/><circle cx="256" cy="220" r="96" fill="#fff" opacity=".85"/>
<rect x="136" y="360" width="240" height="28" rx="14" fill="#fff" opacity=".7"/></svg>`;

export async function startFakeAccountService({ port = 0, host = "127.0.0.1" } = {}) {
  const state = {
    requests: [], // {method, path, headers, body}
    codes: new Map(), // phone -> code
    users: new Map(), // phone -> password
    tokens: new Map(), // token -> phone
    faults: [], // {path, kind: "network" | "hold"} consumed in order
    held: new Set(),
    videoPolls: new Map(), // task id -> polls seen
  };

  function cors(req, res) {
    const origin = req.headers.origin;
    if (origin) {
      res.setHeader("Access-Control-Allow-Origin", origin);
      res.setHeader("Vary", "Origin");
    }
  }

  function send(req, res, status, body) {
    cors(req, res);
    const text = JSON.stringify(body);
    res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  }

  function who(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
    return m ? state.tokens.get(m[1]) : undefined;
  }

  function issue(phone) {
    const token = `tok_${crypto.randomBytes(12).toString("hex")}`;
    state.tokens.set(token, phone);
    return token;
  }

  function chat(req, res, body) {
    const text = "你好，我是账号服务的模型。";
    if (body?.stream) {
      cors(req, res);
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      const base = { id: "chatcmpl-fake", object: "chat.completion.chunk", created: Math.floor(Date.now() / 1000), model: body.model };
      res.write(`data: ${JSON.stringify({ ...base, choices: [{ index: 0, delta: { role: "assistant", content: text }, finish_reason: null }] })}\n\n`);
      res.write(`data: ${JSON.stringify({ ...base, choices: [{ index: 0, delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 } })}\n\n`);
      res.end("data: [DONE]\n\n");
      return;
    }
    send(req, res, 200, {
      id: "chatcmpl-fake",
      object: "chat.completion",
      created: Math.floor(Date.now() / 1000),
      model: body?.model ?? "",
      choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
      usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
    });
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://fake");
    const path = url.pathname;
    if (req.method === "OPTIONS") {
      cors(req, res);
      res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] ?? "Authorization, Content-Type, X-Requested-With");
      res.setHeader("Access-Control-Max-Age", "600");
      res.writeHead(204);
      res.end();
      return;
    }
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      let body;
      try {
        body = raw ? JSON.parse(raw) : undefined;
      } catch {
        body = undefined;
      }
      state.requests.push({ method: req.method, path, headers: req.headers, body });

      const fault = state.faults.findIndex((f) => f.path === path);
      if (fault >= 0) {
        const [f] = state.faults.splice(fault, 1);
        if (f.kind === "network") {
          req.socket.destroy();
          return;
        }
        state.held.add(res);
        res.on("close", () => state.held.delete(res));
        return;
      }

      if (path === "/health") return send(req, res, 200, { ok: true });
      if (path.startsWith("/media/")) {
        cors(req, res);
        res.writeHead(200, { "Content-Type": "image/svg+xml", "Cache-Control": "no-cache" });
        res.end(PICTURE);
        return;
      }
      if (req.method === "POST" && path === "/v1/chat/completions") return chat(req, res, body);

      const phone = typeof body?.phone === "string" ? body.phone.trim() : "";
      if (req.method === "POST" && path === "/api/auth/send-code") {
        if (!/^1\d{10}$/.test(phone)) return send(req, res, 400, { message: "手机号格式不正确" });
        const code = String(crypto.randomInt(100000, 1000000));
        state.codes.set(phone, code);
        return send(req, res, 200, { ok: true });
      }
      if (req.method === "POST" && path === "/api/auth/register") {
        if (!phone || state.codes.get(phone) !== String(body?.code ?? "")) return send(req, res, 400, { message: "验证码不正确" });
        if (typeof body?.password !== "string" || body.password.length < 6) return send(req, res, 400, { message: "密码至少 6 位" });
        if (state.users.has(phone)) return send(req, res, 409, { message: "该手机号已注册" });
        state.users.set(phone, body.password);
        state.codes.delete(phone);
        return send(req, res, 200, { token: issue(phone) });
      }
      if (req.method === "POST" && path === "/api/auth/login") {
        if (!state.users.has(phone) || state.users.get(phone) !== body?.password) return send(req, res, 401, { message: "手机号或密码错误" });
        return send(req, res, 200, { token: issue(phone) });
      }

      const user = who(req);
      if (!user) return send(req, res, 401, { message: "请先登录" });
      const base = `http://${req.headers.host}`;
      if (req.method === "GET" && path === "/api/me") return send(req, res, 200, { phone: user, credits: 100 });
      if (req.method === "POST" && path === "/api/image") {
        if (!body?.prompt) return send(req, res, 400, { message: "请描述想要的画面" });
        return send(req, res, 200, { url: `${base}/media/image-${state.requests.length}.svg`, size: body.size });
      }
      if (req.method === "POST" && path === "/api/video") {
        if (!body?.prompt) return send(req, res, 400, { message: "请描述想要的视频" });
        const id = `vid_${crypto.randomBytes(6).toString("hex")}`;
        state.videoPolls.set(id, 0);
        return send(req, res, 200, { task_id: id, status: "running", ratio: body.ratio, duration: body.duration });
      }
      if (req.method === "GET" && path.startsWith("/api/video/")) {
        const id = decodeURIComponent(path.slice("/api/video/".length));
        if (!state.videoPolls.has(id)) return send(req, res, 404, { message: "任务不存在" });
        const n = state.videoPolls.get(id) + 1;
        state.videoPolls.set(id, n);
        if (n < 2) return send(req, res, 200, { task_id: id, status: "running" });
        return send(req, res, 200, { task_id: id, status: "succeeded", url: `${base}/media/${id}-poster.svg` });
      }
      if (req.method === "POST" && path === "/api/media/edit") {
        return send(req, res, 200, { url: `${base}/media/edit-${state.requests.length}.svg`, op: body?.op });
      }
      send(req, res, 404, { message: "not found" });
    });
  });

  await new Promise((resolve) => server.listen(port, host, resolve));
  const addr = server.address();
  const url = `http://${host}:${addr.port}`;

  return {
    url,
    state,
    // Paths asked for since the start, optionally of one method.
    calls: (path, method) => state.requests.filter((r) => r.path === path && (!method || r.method === method)),
    // The next request to `path` drops its connection ("network") or never answers ("hold").
    fault: (path, kind) => state.faults.push({ path, kind }),
    close: async () => {
      for (const r of state.held) r.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const i = process.argv.indexOf("--port");
  const port = i > 0 ? Number(process.argv[i + 1]) : 8787;
  const svc = await startFakeAccountService({ port });
  console.log(`fake account service on ${svc.url}`);
  process.on("SIGINT", () => svc.close().then(() => process.exit(0)));
  process.on("SIGTERM", () => svc.close().then(() => process.exit(0)));
}
