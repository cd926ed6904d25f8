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
//   "plan-ask"          writes .opencode/plans/plan.md, asks the Yes/No plan question as OpenCode
//                       does ("plan-ask-lower": options yes/no), reports the answer
//   "plan-silent"       writes the plan and ends without the question; the retry instruction
//                       then asks it (FAKE_ACP_RETRY=silent: it does not)
//   "plan-error"        writes the plan, then fails the turn
//   "refusal", "cancelled-blank", "cancelled-text", "user-question", "no-usage"
//                       end the turn with that stop reason or answer
//   "echo-blocks", "echo-session", "env"
//                       answer with the prompt blocks, the session/new params seen, or the
//                       OPENCODE variables (and the document) of the agent's environment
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

  const newSessions = []; // the params of every session/new
  app.onRequest("session/new", async ({ params }) => {
    newSessions.push(params);
    return { sessionId: `s-new-${++sessions}`, configOptions: configOptions() };
  });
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
    // ---- The OpenCode runtime's cases ----
    const update = (u) => client.notify("session/update", { sessionId, update: u });
    const pause = () => new Promise((r) => setTimeout(r, 20)); // a model round trip
    // The write tool's three updates, as OpenCode sends them.
    const writePlan = async (id) => {
      await update({ sessionUpdate: "tool_call", toolCallId: id, title: "write", kind: "edit", status: "pending", rawInput: {} });
      const rawInput = { path: ".opencode/plans/plan.md", content: "# Plan\n" };
      await update({ sessionUpdate: "tool_call_update", toolCallId: id, kind: "edit", status: "in_progress", title: "write", rawInput });
      await update({
        sessionUpdate: "tool_call_update",
        toolCallId: id,
        status: "completed",
        content: [{ type: "content", content: { type: "text", text: "Created file successfully" } }],
      });
      await pause();
    };
    // The question tool with its form, as OpenCode asks it; gives the form's answer.
    const askPlan = async (id, labels = ["Yes", "No"]) => {
      await update({ sessionUpdate: "tool_call", toolCallId: id, title: "question", kind: "other", status: "pending", rawInput: {} });
      await update({ sessionUpdate: "tool_call_update", toolCallId: id, kind: "other", status: "in_progress", title: "question" });
      const answer = await client.request("elicitation/create", {
        sessionId,
        toolCallId: id,
        mode: "form",
        message: "Questions",
        requestedSchema: {
          type: "object",
          properties: {
            q0: {
              title: "计划确认",
              description: "以下是当前计划，是否执行？",
              oneOf: labels.map((l) => ({ const: l, title: l })),
              type: "string",
            },
            q0_custom: { title: "计划确认 (other)", description: "Type your own answer", type: "string" },
          },
          required: [],
        },
      });
      await update({ sessionUpdate: "tool_call_update", toolCallId: id, status: "completed", content: [] });
      return answer;
    };
    const usage = (i, o) => ({ inputTokens: i, outputTokens: o, totalTokens: i + o + 100, cachedReadTokens: 1 });

    if (text === "plan-ask" || text === "plan-ask-lower") {
      await writePlan("w1");
      const a = await askPlan("q1", text === "plan-ask" ? ["Yes", "No"] : ["yes", "no"]);
      await say(`answer ${JSON.stringify(a.content)}`);
      return { stopReason: "end_turn", usage: usage(3, 2) };
    }
    if (text === "plan-silent") {
      await writePlan("w1");
      await say("The plan is written.");
      return { stopReason: "end_turn", usage: usage(3, 2) };
    }
    if (text === "plan-error") {
      await writePlan("w1");
      throw new acp.RequestError(-32603, "model exploded");
    }
    if (text.startsWith("You did not call the question tool")) {
      if (process.env.FAKE_ACP_RETRY === "silent") {
        await say("Still no question.", "m2");
        return { stopReason: "end_turn", usage: usage(5, 1) };
      }
      await askPlan("q2");
      return { stopReason: "end_turn", usage: usage(5, 1) };
    }
    if (text === "refusal") {
      await say("I will not.");
      return { stopReason: "refusal", usage: usage(1, 1) };
    }
    if (text === "cancelled-blank") return { stopReason: "cancelled", usage: usage(1, 0) };
    if (text === "cancelled-text") {
      await say("Stopped after the first step.");
      return { stopReason: "cancelled", usage: usage(1, 1) };
    }
    if (text === "user-question") {
      await say("【用户问题】Which one?");
      return done;
    }
    if (text === "no-usage") {
      await say("no usage here");
      return { stopReason: "end_turn" };
    }
    if (text === "echo-blocks") {
      await say(JSON.stringify(params.prompt));
      return done;
    }
    if (text === "echo-session") {
      await say(JSON.stringify(newSessions));
      return done;
    }
    if (text === "env") {
      const names = ["HOME", "OPENCODE_PURE", "OPENCODE_DB", "OPENCODE_CONFIG_DIR", "OPENCODE_DISABLE_AUTOUPDATE", "MALVOSS_TEST_SECRET"];
      const env = Object.fromEntries(names.map((n) => [n, process.env[n] ?? null]));
      env.config = process.env.OPENCODE_CONFIG_CONTENT ? JSON.parse(process.env.OPENCODE_CONFIG_CONTENT) : null;
      await say(JSON.stringify(env));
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
