// The process modes that run the control plane and the node agent: local mode (both in one
// service group), `agent` (the node agent alone) and the pieces `serve` shares with them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentd/config/config.hpp"
#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "cmd/malvoss/environment.hpp"
#include "cmd/malvoss/services.hpp"
#include "cmd/malvoss/window.hpp"
#include "controlplane/config/config.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd {

// What the modes are built from; tests replace members.
struct ModeDeps {
  std::function<platform::Result<std::unique_ptr<ServiceMember>>(const controlplane::config::Config&)>
      open_control_plane;
  std::function<platform::Result<std::unique_ptr<ServiceMember>>(const platform::Context&, agentd::config::Config,
                                                                 agent_run::ConnectOptions)>
      build_agent;
  // A context that also ends on SIGTERM or SIGINT, and the function that stops watching.
  std::function<std::pair<platform::Context, std::function<void()>>(const platform::Context&)> notify;
  WindowHost window;
  std::string version = "dev";
  // The process defaults: the real control plane and node agent, the process signal watcher.
  static ModeDeps process(const Environment& env, std::string version);
};

struct AgentOverrides {
  std::string config_path;
  bool config_path_explicit = false;
  std::string node_name;
  std::vector<std::string> workspace_roots;
  std::optional<agentd::config::Config> base;
};

struct AllOptions {
  controlplane::config::Config serve;
  std::string token_path;
  std::string explicit_token;
  AgentOverrides agent;
  bool open_window = false;
};

platform::Status run_all(const platform::Context& ctx, AllOptions opts, const Environment& env, const ModeDeps& deps);

platform::Result<agentd::config::Config> resolve_agent_config(const AgentOverrides& o,
                                                              const controlplane::config::Config& cp,
                                                              const Environment& env);
platform::Result<agentd::config::Config> base_agent_config(const AgentOverrides& o);
platform::Result<agentd::config::Config> load_base_agent_config(const AgentOverrides& o);
platform::Result<std::string> derive_control_plane_url(std::string_view listen);
std::string resolve_node_name();
platform::Result<std::string> os_username(const Environment& env);
platform::Result<std::string> default_workspace_root(const Environment& env);
platform::Status apply_default_workspace_roots(agentd::config::Config& cfg, const Environment& env);

// `agent`.
platform::Status validate(const agent_run::ConnectOptions& opts);
// What `agent` takes from its flags besides the connect options.
struct AgentStartFlags {
  // --config was given: the file must exist. Otherwise a missing default file means the agent
  // runs on its defaults and flags alone, with its credential in the user's folder.
  bool config_explicit = true;
  std::string control_plane_url{};  // --control-plane-url, over the file's control_plane_url
};
platform::Status run_agent(const platform::Context& ctx, const std::string& config_path,
                           agent_run::ConnectOptions opts, const Environment& env, const ModeDeps& deps,
                           const AgentStartFlags& flags = {});
// The configuration path `agent` and `agent claim` read: the given one, or "" when the default
// file was not named and does not exist.
std::string agent_config_in_use(const std::string& config_path, bool config_explicit);

// `serve`: single-machine or cluster (the control plane itself: control_plane.hpp).
platform::Status run_control_plane(const platform::Context& ctx, std::string_view explicit_token,
                                   std::string_view token_path, controlplane::config::Config cfg,
                                   bool open_window, const Environment& env, const ModeDeps& deps);

}  // namespace malvoss::cmd
