// The ACP SDK's client (npm @agentclientprotocol/sdk, pinned in testing/) as the benchmark peer
// of bench/acp_bench: it starts the same echo agent over pipes and measures what the C++ client
// measures.
//
//   node acp_sdk_client.mjs <agent program> rtt <count>       session/prompt round trips
//   node acp_sdk_client.mjs <agent program> flood <n> <turns> session/update notifications
//
// Prints one JSON line: {"rtt_us": ...} or {"updates_per_s": ...}.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(root, "testing/package.json"));
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const [agentProgram, mode, a, b] = process.argv.slice(2);
const child = spawn(agentProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
let updates = 0;
const app = acp
  .client({ name: "bench" })
  .onNotification("session/update", () => {
    updates++;
  });

const result = await app.connectWith(
  acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)),
  async (ctx) => {
    await ctx.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    const { sessionId } = await ctx.request("session/new", { cwd: "/tmp", mcpServers: [] });
    const prompt = (text) => ctx.request("session/prompt", { sessionId, prompt: [{ type: "text", text }] });
    if (mode === "rtt") {
      const count = Number(a);
      for (let i = 0; i < 1000; i++) await prompt("ping"); // warm-up
      const t0 = process.hrtime.bigint();
      for (let i = 0; i < count; i++) await prompt("ping");
      const ns = Number(process.hrtime.bigint() - t0);
      return { rtt_us: ns / count / 1000 };
    }
    const n = Number(a);
    const turns = Number(b);
    await prompt(`flood:${n}`); // warm-up
    // A turn's updates are handled before its answer resolves (the SDK dispatches in order).
    const before = updates;
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < turns; i++) await prompt(`flood:${n}`);
    const ns = Number(process.hrtime.bigint() - t0);
    return { updates_per_s: ((updates - before) * 1e9) / ns, delivered: (updates - before) / (n * turns) };
  },
);
console.log(JSON.stringify(result));
child.stdin.end();
