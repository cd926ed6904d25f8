// Loading the command-line configuration before a command runs, and the logging set-up that
// the server and worker configurations share.
//
// Precedence for `worker` and the client commands: the configuration file, then the MALVOSS_
// variables (apply_env_overrides), then the worker's flags.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/malvoss/environment.hpp"
#include "config/server.hpp"
#include "config/worker.hpp"
#include "core/logs/level.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd {

// The file as far as it could be read: a missing or broken file gives what decoded (possibly
// nothing) after the reader's "[config] …" line on standard output.
config::WorkerConfig load_cli_config(std::string_view path, const Environment& env);

// MALVOSS_ORG_ID and MALVOSS_WORKER_ID (base-10 numbers; unparsable values are ignored),
// MALVOSS_SERVER_ADDR, then MALVOSS_SERVER_URL (so it wins), MALVOSS_AUTH_TOKEN,
// MALVOSS_WORKER_BOOTSTRAP_TOKEN. Empty variables change nothing.
void apply_env_overrides(config::WorkerConfig& c, const Environment& env);

// Exports MALVOSS_WORKSPACE_ROOT when it is unset: the configuration's `workspace_root` as
// written, else ".malvoss" in the home directory.
void apply_workspace_root(const config::WorkerConfig& c, const Environment& env);

// info, warn, debug, error after trimming and lower-casing; empty gives debug when MALVOSS_DEV
// is "true" or "1", else info. Anything else gives info and counts as unrecognised.
std::pair<core::logs::Level, bool> resolve_log_level(std::string_view text, const Environment& env);
// Sets the level of the process default logger; an unrecognised text also logs a warning.
void apply_log_level(std::string_view text, const Environment& env);
// Builds the named loggers of `module` from the map; an empty map does nothing. Fails, leaving
// the loggers as they were, when the map does not convert (config::to_vx_config). For a client
// command an output the logging layer could not build (an unknown encoder) fails here too; for
// the server it ends the process (logs::reload_config).
platform::Status apply_logger_config(std::string_view module, const config::LogsConfig& loggers, bool client);

// The server configuration: the file given (failing with "failed to load config from <path>:
// …"), else the first of `search` that loads (a warning when none does); then logging for the
// module "malvoss-server".
platform::Result<config::Config> load_config(std::string_view path, const Environment& env,
                                             const std::vector<std::string>& search = {"./config.yaml",
                                                                                      "/app/config.yaml"});

}  // namespace malvoss::cmd
