// A second node for the pairing tests: `malvoss agent` from the dev build, in a temp HOME of its
// own, dialling the worker's control plane.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { freePort, malvossBin, opencodeBin, type Malvoss } from "../fixtures";

export interface Agent {
  proc: ChildProcess;
  name: string;
  /** The pending pairing code of a machine in pairing mode, once it has one. */
  pairingCode(): string | undefined;
  /** Everything the agent printed so far. */
  output(): string;
  stop(): Promise<void>;
}

/** The environment of a machine whose user HOME is `home` (no XDG folders, as on a fresh box). */
function machineEnv(home: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) if (v !== undefined && !k.startsWith("XDG_")) env[k] = v;
  env.HOME = home;
  return env;
}

function track(proc: ChildProcess, dir: string, name: string, claimFile: string): Agent {
  let out = "";
  proc.stdout!.on("data", (d: Buffer) => (out += d.toString()));
  proc.stderr!.on("data", (d: Buffer) => (out += d.toString()));
  return {
    proc,
    name,
    output: () => out,
    pairingCode() {
      // Not on a terminal, the agent writes its pending code to the claim file beside its credential.
      if (!existsSync(claimFile)) return undefined;
      try {
        return (JSON.parse(readFileSync(claimFile, "utf8")) as { code?: string }).code || undefined;
      } catch {
        return undefined;
      }
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise<void>((r) => proc.once("exit", () => r()));
        proc.kill("SIGTERM");
        const t = setTimeout(() => proc.kill("SIGKILL"), 10_000);
        await exited;
        clearTimeout(t);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * Runs a command as the console shows it ("malvoss agent ..."), as typed on a machine that has
 * nothing but a fresh HOME and an OpenCode to run: no configuration file.
 */
export function runShownCommand(command: string): Agent {
  const argv = command.trim().split(/\s+/);
  if (argv[0] !== "malvoss") throw new Error(`not a malvoss command: ${command}`);
  const dir = mkdtempSync(path.join(tmpdir(), "malvoss-machine-"));
  const home = path.join(dir, "home");
  mkdirSync(home, { recursive: true });
  const env = machineEnv(home);
  // The machine's OpenCode, kept off the network as the suite's own.
  Object.assign(env, {
    MALVOSS_OPENCODE_BIN: opencodeBin,
    OPENCODE_DISABLE_MODELS_FETCH: "1",
    OPENCODE_DISABLE_FREE_MODELS: "1",
    OPENCODE_FILEWATCHER_DISABLE: "1",
  });
  const proc = spawn(malvossBin, argv.slice(1), { cwd: dir, env, stdio: ["ignore", "pipe", "pipe"] });
  return track(proc, dir, "", path.join(home, ".config/Malvoss/node.claim"));
}

export async function startAgent(m: Malvoss, name: string, args: string[]): Promise<Agent> {
  const dir = mkdtempSync(path.join(tmpdir(), "malvoss-agent-"));
  const home = path.join(dir, "home");
  const workspace = path.join(dir, "workspace");
  mkdirSync(home, { recursive: true });
  mkdirSync(workspace, { recursive: true });
  const config = path.join(dir, "agent.yaml");
  writeFileSync(
    config,
    [
      `control_plane_url: ws://127.0.0.1:${m.port}/api/agent/connect`,
      `node_name: ${name}`,
      `credential_file: ${path.join(dir, "node.credential")}`,
      `workspace_roots: [${JSON.stringify(workspace)}]`,
      `opencode:`,
      `  binary: ${JSON.stringify(opencodeBin)}`,
      `  port: ${await freePort()}`,
      "",
    ].join("\n"),
  );
  const proc = spawn(malvossBin, ["agent", "--config", config, "--no-qr", ...args], { cwd: dir, env: machineEnv(home), stdio: ["ignore", "pipe", "pipe"] });
  return track(proc, dir, name, path.join(dir, "node.claim"));
}
