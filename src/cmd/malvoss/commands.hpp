// The `malvoss` command tree: the root command with its flags, texts and pre-run hook, and
// every subcommand with its texts and flags. Each process mode's action is wired in by that
// mode; a mode not in this build fails with "<command> is not available in this build".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cmd/malvoss/environment.hpp"
#include "cmd/malvoss/modes.hpp"
#include "cmd/malvoss/server.hpp"
#include "cmd/malvoss/worker/process.hpp"
#include "config/worker.hpp"
#include "platform/base/clock.hpp"
#include "platform/cli/command.hpp"

namespace malvoss::cmd {

// The root's flags, which gather local mode's settings.
struct RootFlags {
  std::string listen;
  std::string enrollment_token;
  std::string token_file;
  platform::Duration request_timeout{};
  platform::Duration heartbeat_timeout{};
  std::string nats_url;
  std::string database_url;
  std::string public_url, expo_url;  // accepted and ignored
  bool no_qr = false;                // accepted and ignored
  std::string agent_config;
  std::string node_name;
  std::vector<std::string> workspace_roots;
};

struct ServeFlags {
  std::string config;
  std::string listen;
  std::string enrollment_token;
  std::string token_file;
  platform::Duration request_timeout{};
  platform::Duration heartbeat_timeout{};
  std::string nats_url;
  std::string database_url;
  std::string public_url, expo_url;
  bool no_qr = false;
  std::string token_token_file;  // --token-file of `serve token`
};

struct AgentFlags {
  std::string config;
  std::string control_plane_url;
  std::string code;
  bool no_qr = false;
  bool reset = false;
  std::string credential_file;
  std::string claim_config;  // `agent claim`
  std::string claim_credential_file;
  bool claim_no_qr = false;
};

// Persistent flags of `worker`, so they apply to its subcommands too.
struct WorkerFlags {
  std::string listen_addr;
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string server_addr;
  std::string auth_token;
  std::string bootstrap_token;
  std::string workspace_root;
  std::string default_runtime;
};

struct ServerFlags {
  std::string config;
  std::string workspace_root;
};

struct OpenCodeFlags {
  std::string binary;
  std::string session;
  bool cont = false;
};

// The process-wide values of the command entry. Outlives the command tree built from it.
struct State {
  Environment env;
  std::string version = "dev";
  // --config of the root or of a client command; empty without one.
  std::string cli_config_path;
  // Loaded by the pre-run hook; absent before it ran (or for commands that skip it).
  std::optional<config::WorkerConfig> cli_config;
  bool open_window_on_start = false;  // --window
  RootFlags root;
  ServeFlags serve;
  AgentFlags agent;
  WorkerFlags worker;
  ServerFlags server;
  OpenCodeFlags opencode;
  // The client commands (`project`, `task`): their flags; `client.run` unset runs them on the
  // process lifecycle.
  cli::ClientCommands client;
  // Local mode, run by the root without arguments; unset: run_all over `modes`.
  std::function<platform::Status(platform::Command& root)> run_all;
  // What local mode, `serve` and `agent` run on. Unset (command-tree tests): those modes say
  // they are not available and the bare root prints its help.
  std::optional<ModeDeps> modes;
  // What `server` runs (run_server in the program); unset: "not available in this build".
  std::function<platform::Status(ServerStart)> run_server;
  // What the `worker` commands run; unset: worker::run_task_worker, which never returns.
  std::function<platform::Status(worker::WorkerStart)> run_worker;
};

// The root command with every subcommand registered.
std::unique_ptr<platform::Command> new_root_command(State& state);

// Gives every command under `cmd` (depth first, in name order) a local --config writing
// `state.cli_config_path`, except the root's `server`, `agent`, `opencode` and `serve` and
// everything below them.
void add_cli_config_flag(platform::Command& cmd, State& state);

// True when the command's top-level command (the root's child) is `agent`, `serve` or
// `opencode`.
bool is_standalone_command(const platform::Command& cmd);

// The worker configuration: the loaded command-line configuration (or an empty one) with the
// worker's non-zero and non-blank flags laid over it.
config::WorkerConfig load_worker_config(const State& state);

// What `worker` (default runtime from its flag) or one of its subcommands (`runtime`) starts
// with: the worker configuration, the flags it reads itself and the home configuration path.
worker::WorkerStart worker_start(const State& state, std::string default_runtime);

}  // namespace malvoss::cmd
