// A minimal client on the ACP SDK (npm @agentclientprotocol/sdk, pinned in testing/) as the
// anchor of bench/opencode_bench: per turn it starts `opencode acp`, does the handshake, opens a
// session and sends one prompt, the same turn the OpenCode runtime drives. The environment
// (configuration document and all) is this process's.
//
//   node opencode_sdk_client.mjs <opencode> <work dir> <turns>
//
// Prints one JSON line: {"turn_ms": [...]}, start to answer per turn (ending the program is
// not timed).
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createRequire } from "node:module";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(root, "testing/package.json"));
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const [program, cwd, turns] = process.argv.slice(2);
const times = [];
for (let i = 0; i < Number(turns); i++) {
  const t0 = process.hrtime.bigint();
  const child = spawn(program, ["acp"], { cwd, stdio: ["pipe", "pipe", "ignore"], detached: true });
  const exited = once(child, "exit");
  let text = "";
  const app = acp.client({ name: "bench" }).onNotification("session/update", ({ params }) => {
    const u = params.update;
    if (u.sessionUpdate === "agent_message_chunk" && u.content?.type === "text") text += u.content.text;
  });
  await app.connectWith(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)), async (ctx) => {
    await ctx.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    const { sessionId } = await ctx.request("session/new", { cwd, mcpServers: [] });
    const r = await ctx.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "Say hello." }] });
    if (!r.stopReason || !text) throw new Error(`empty turn: ${JSON.stringify(r)}`);
  });
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  child.stdin.end();
  process.kill(-child.pid, "SIGTERM");
  await exited;
}
console.log(JSON.stringify({ turn_ms: times }));
process.exit(0);
