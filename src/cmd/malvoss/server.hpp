// `malvoss server`: the multi-tenant API server's start-up, in a fixed order (configuration,
// workspace root, state folder, bus, database, object storage, LLM access, worker provisioning,
// SMS, account edition, seed, composition, HTTP server), then the ordered shutdown.
#pragma once

#include <string>

#include "cmd/malvoss/environment.hpp"
#include "config/server.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd {

// What the command line hands over.
struct ServerStart {
  std::string config_path;          // --config; empty: "./config.yaml", then "/app/config.yaml"
  std::string workspace_root_flag;  // --workspace-root; blank: the file's
  Environment env;
};

// The root in effect: `workspace_root` trimmed, else the scheduler's `workspace_host_path_root`
// trimmed; when there is one it is exported as MALVOSS_WORKSPACE_ROOT ("set <name>: <cause>"
// when that fails). Nothing changes without a root.
platform::Status apply_server_workspace_root(const config::Config& cfg, const Environment& env);

// Every start-up failure is a fatal line (status 1); otherwise serves until SIGTERM or SIGINT
// and exits through the lifecycle. Never returns.
[[noreturn]] void run_server(ServerStart start);

}  // namespace malvoss::cmd
