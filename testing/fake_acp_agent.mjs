// A scripted ACP agent on the pinned @agentclientprotocol/sdk, for the cases the real OpenCode
// does not produce on demand. The SDK checks every message it reads against the protocol's
// schemas, so what the client sends must be well formed.
//
//   node fake_acp_agent.mjs [start mode]
//
// Start modes: "ok" (default), "mute" (never answers initialize, after four stderr lines),
// "version2" (answers protocol version 2), "err32000" (answers initialize with error -32000),
// "stubborn" (ignores the end of its input and SIGTERM). Every start appends "start" to the
// file named by FAKE_ACP_LOG, if set.
//
// Sessions: session/new gives "s-new-<n>" with a model option (FAKE_ACP_MODEL, default
// "tovrin-provider/m1"); session/resume accepts only "s1".
//
// What a prompt does is named by its first text block:
//   "hello"             one message chunk "hi", then end_turn with usage
//   "updates:N"         N message chunks, then end_turn
//   "steady:N"          N message chunks 5 ms apart, then end_turn
//   "mute"              no answer until session/cancel, then "cancelled"
//   "mute-hard"         never answers
//   "terminal"          calls terminal/create and reports the error it got as message text
//   "question"          asks a question form; reports the answer as text; a session/cancel
//                       makes the turn end "cancelled"
//   "permission-abort"  asks for a permission, withdraws the request ("$/cancel_request") and
//                       reports the answer it still gets
import fs from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const mode = process.argv[2] || "ok";
const logStart = () => process.env.FAKE_ACP_LOG && fs.appendFileSync(process.env.FAKE_ACP_LOG, "start\n");

if (mode === "stubborn") {
  process.on("SIGTERM", () => {});
  setInterval(() => {}, 1 << 30);
}
if (mode === "mute") {
  for (const l of ["e1", "e2", "e3", "e4"]) process.stderr.write(l + "\n");
  logStart();
  process.stdin.resume();
  setInterval(() => {}, 1 << 30);
} else {
  logStart();
  serve();
}

function serve() {
  let sessions = 0;
  const cancels = new Map(); // session id -> resolve of the running turn's cancel wait
  const app = acp.agent({ name: "fake" });

  app.onRequest("initialize", async () => {
    if (mode === "err32000") throw new acp.RequestError(-32000, "Authentication required");
    return {
      protocolVersion: mode === "version2" ? 2 : 1,
      agentCapabilities: { loadSession: false, sessionCapabilities: { resume: {} } },
      agentInfo: { name: "fake-acp", version: "1.0.0" },
      authMethods: [],
    };
  });

  const configOptions = () => [
    {
      id: "model",
      name: "Model",
      type: "select",
      currentValue: process.env.FAKE_ACP_MODEL || "tovrin-provider/m1",
      options: [{ value: "tovrin-provider/m1", name: "m1" }],
    },
  ];

  app.onRequest("session/new", async () => ({ sessionId: `s-new-${++sessions}`, configOptions: configOptions() }));
  app.onRequest("session/resume", async ({ params }) => {
    if (params.sessionId !== "s1") throw new acp.RequestError(-32602, `session not found: ${params.sessionId}`);
    return { configOptions: configOptions() };
  });
  app.onRequest("session/close", async () => ({}));

  app.onNotification("session/cancel", async ({ params }) => {
    const resolve = cancels.get(params.sessionId);
    if (resolve) resolve();
  });

  app.onRequest("session/prompt", async ({ params, client }) => {
    const sessionId = params.sessionId;
    const text = (params.prompt[0] && params.prompt[0].text) || "";
    const cancelled = new Promise((resolve) => cancels.set(sessionId, resolve));
    const say = (t, messageId = "m1") =>
      client.notify("session/update", {
        sessionId,
        update: { sessionUpdate: "agent_message_chunk", messageId, content: { type: "text", text: t } },
      });
    const done = { stopReason: "end_turn", usage: { inputTokens: 3, outputTokens: 2, totalTokens: 5 } };

    if (text === "hello") {
      await say("hi");
      return done;
    }
    if (text.startsWith("updates:")) {
      const n = Number(text.slice(8));
      for (let i = 0; i < n; i++) say(`u${i} `);
      return done;
    }
    if (text.startsWith("steady:")) {
      const n = Number(text.slice(7));
      for (let i = 0; i < n; i++) {
        await say(`s${i} `);
        await new Promise((r) => setTimeout(r, 5));
      }
      return done;
    }
    if (text === "mute") {
      await cancelled;
      return { stopReason: "cancelled" };
    }
    if (text === "mute-hard") return new Promise(() => {});
    if (text === "terminal") {
      try {
        await client.request("terminal/create", { sessionId, command: "ls" });
        await say("no error");
      } catch (e) {
        await say(JSON.stringify({ code: e.code, message: e.message, data: e.data }));
      }
      return done;
    }
    if (text === "question") {
      const asked = client.request("elicitation/create", {
        sessionId,
        mode: "form",
        message: "Pick one",
        requestedSchema: {
          type: "object",
          properties: { q1: { type: "string", title: "Color", enum: ["red", "blue"] } },
        },
      });
      const outcome = await Promise.race([asked.then((a) => ({ a })), cancelled.then(() => ({ cancelled: true }))]);
      if (outcome.cancelled) return { stopReason: "cancelled" };
      await say(JSON.stringify(outcome.a));
      return done;
    }
    if (text === "permission-abort") {
      const abort = new AbortController();
      const asked = client.request(
        "session/request_permission",
        {
          sessionId,
          toolCall: { toolCallId: "t1", title: "rm -rf build", kind: "execute" },
          options: [{ optionId: "once", name: "Allow", kind: "allow_once" }],
        },
        { cancellationSignal: abort.signal },
      );
      setImmediate(() => abort.abort());
      await say(JSON.stringify(await asked));
      return done;
    }
    await say(`unknown prompt ${text}`);
    return done;
  });

  const conn = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
  conn.closed.then(() => {
    if (mode !== "stubborn") process.exit(0);
  });
}
