// The `worker` process: one task worker of one organisation and worker id. Assembles and checks
// its configuration, exchanges the bootstrap token, then starts the rooms of the task worker in
// a fixed order (each failure fatal with its own text) and shuts them down in order on a signal,
// a failed dispatcher or a vanished parent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/worker.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd::worker {

// What the command line hands the worker.
struct WorkerStart {
  config::WorkerConfig config;       // the file, the MALVOSS_ variables and the worker flags
  std::string listen_addr = ":8081";  // --listen-addr, as typed
  std::string workspace_root_flag;    // --workspace-root, exported when non-blank
  std::string default_runtime;        // the command's runtime kind
  std::string effective_config_path;  // always "config.yaml" in ".malvoss" of the home folder
};

// The longest wait for running work at shutdown (30 s); MALVOSS_WORKER_DRAIN_TIMEOUT (a Go
// duration) replaces it, so tests can reach the timed-out path.
inline constexpr platform::Duration kDefaultDrainTimeout = std::chrono::seconds(30);
inline constexpr const char* kDrainTimeoutEnv = "MALVOSS_WORKER_DRAIN_TIMEOUT";
inline constexpr platform::Duration kExitTimeout = std::chrono::seconds(40);
inline constexpr platform::Duration kHttpShutdownTimeout = std::chrono::seconds(5);

// "config is required", "worker.worker_id is required" (tested first), "worker.org_id is required".
platform::Status validate_task_worker_config(const config::WorkerConfig* cfg);

// `nats.url` when the section exists and the URL is not blank, else "nats://nats:4222".
std::string worker_nats_url(const config::WorkerConfig& cfg);

// With a `cli` section and a non-empty listen address: the `mcp` record made if missing, its
// blank `url` set to the worker MCP URL, its `bearer_token` set to the token.
void apply_worker_mcp_settings(config::WorkerConfig& cfg, std::string_view listen_addr, std::string_view mcp_token);

// The trimmed `cli.mcp.bearer_token`, else a fresh 64-hex token.
platform::Result<std::string> choose_worker_mcp_token(const config::WorkerConfig& cfg);

// Writes the configuration as YAML to `path` (folder 0700, file 0600, atomically); failures are
// logged at warn and change nothing else.
void save_effective_config(const config::WorkerConfig& cfg, const std::string& path);

// Runs the worker until the process lifecycle ends it; never returns.
[[noreturn]] void run_task_worker(WorkerStart start);

}  // namespace malvoss::cmd::worker
