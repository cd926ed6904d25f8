// Default locations of the files the command entry reads, per operating system.
#pragma once

#include <string>

#include "cmd/malvoss/environment.hpp"
#include "controlplane/config/config.hpp"

namespace malvoss::cmd {

// "config.yaml" in ".malvoss" under the home directory (under "." when there is none): the
// command-line configuration of the client commands and the worker.
std::string default_cli_config_path(const Environment& env);

// The node agent's configuration file: "/etc/malvoss/agent.yaml" on linux;
// "%ProgramData%\Malvoss\agent.yaml" on windows (C:\ProgramData when the variable is empty);
// "Malvoss/agent.yaml" in the user configuration folder elsewhere ("agent.yaml" without one).
std::string default_agent_config_path(const Environment& env);

// "malvoss.yaml" beside the default agent configuration file.
std::string default_unified_config_path(const Environment& env);

// The file read when no --config is given: the unified file when it exists, else the agent
// file when that exists, else the unified file's path.
std::string resolve_config_path(const Environment& env);

// The folders of `env` as the control-plane settings see them (their default paths, the
// legacy folder move).
controlplane::config::Host config_host(const Environment& env);

}  // namespace malvoss::cmd
