/*
 * Works out where the configuration files live on each platform, taking the system, variables and
 * directories from the Environment passed in. The unified file is placed beside the agent file, so
 * both follow the same platform rules, and resolve_config_path chooses between the two.
 */
#include "cmd/malvoss/defaults.hpp"

namespace malvoss::cmd {

namespace {

// `path` with its last element replaced by `name`.
std::string sibling(const Environment& env, const std::string& path, std::string_view name) {
  // Windows paths may use either separator. /etc/malvoss/agent.yaml is cut after its last slash,
  // leaving /etc/malvoss/ to join with the name; a bare agent.yaml has no separator and becomes
  // just the name.
  const auto cut = path.find_last_of(env.os == "windows" ? "\\/" : "/");
  if (cut == std::string::npos) return std::string(name);
  return env.join({std::string_view(path).substr(0, cut + 1), name});
}

}  // namespace

std::string default_cli_config_path(const Environment& env) {
  auto home = env.home_dir();
  return env.join({home ? *home : ".", ".malvoss", "config.yaml"});
}

std::string default_agent_config_path(const Environment& env) {
  if (env.os == "windows") {
    const std::string program_data = env.get("ProgramData");
    if (program_data.empty()) return "C:\\ProgramData\\Malvoss\\agent.yaml";
    return env.join({program_data, "Malvoss", "agent.yaml"});
  }
  if (env.os == "linux") return "/etc/malvoss/agent.yaml";
  auto dir = env.user_config_dir();
  if (!dir) return "agent.yaml";
  return env.join({*dir, "Malvoss", "agent.yaml"});
}

std::string default_unified_config_path(const Environment& env) {
  return sibling(env, default_agent_config_path(env), "malvoss.yaml");
}

// The unified file wins when both exist. With neither present, or no exists callback set, the
// unified path is returned, so the result may name a missing file.
std::string resolve_config_path(const Environment& env) {
  const std::string unified = default_unified_config_path(env);
  if (env.exists && env.exists(unified)) return unified;
  const std::string agent = default_agent_config_path(env);
  if (env.exists && env.exists(agent)) return agent;
  return unified;
}

controlplane::config::Host config_host(const Environment& env) {
  controlplane::config::Host host;
  // Captures env by value, so the host stays usable after the caller's reference is gone.
  host.user_config_dir = [env] { return env.user_config_dir(); };
  host.home_dir = [env] { return env.home_dir(); };
  host.separator = env.os == "windows" ? '\\' : '/';
  return host;
}

}  // namespace malvoss::cmd
