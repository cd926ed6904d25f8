/*
 * Reads the YAML configuration of the command line and of the server, lays environment variables
 * over the former, and sets up logging from the result. The client steps are separate functions
 * that the caller runs in order: load, override, export the workspace root, then configure
 * loggers. The server goes through load_config, which does its own logging set-up before it
 * returns.
 */
#include "cmd/malvoss/cli_config.hpp"

#include <fmt/format.h>

#include <cctype>

#include "config/load.hpp"
#include "config/logs.hpp"
#include "core/logs/logs.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd {

namespace logs = core::logs;

config::WorkerConfig load_cli_config(std::string_view path, const Environment& env) {
  config::WorkerConfig c;
  if (config::load_yaml_local_file(path, c, {env.lookup, nullptr})) logs::debugf("Loaded CLI config from: {}", path);
  return c;
}

void apply_env_overrides(config::WorkerConfig& c, const Environment& env) {
  if (auto v = env.get("MALVOSS_ORG_ID"); !v.empty())
    if (auto n = platform::parse_uint(v, 10)) c.org_id = *n;
  if (auto v = env.get("MALVOSS_WORKER_ID"); !v.empty())
    if (auto n = platform::parse_uint(v, 10)) c.worker_id = *n;
  if (auto v = env.get("MALVOSS_SERVER_ADDR"); !v.empty()) c.server_addr = v;
  if (auto v = env.get("MALVOSS_SERVER_URL"); !v.empty()) c.server_addr = v;
  if (auto v = env.get("MALVOSS_AUTH_TOKEN"); !v.empty()) c.auth_token = v;
  if (auto v = env.get("MALVOSS_WORKER_BOOTSTRAP_TOKEN"); !v.empty()) c.bootstrap_token = v;
}

void apply_workspace_root(const config::WorkerConfig& c, const Environment& env) {
  // A value already in the environment is left alone, and without a set hook nothing can be
  // exported. Trimming below serves the blank test and does not alter the exported path.
  if (!env.get("MALVOSS_WORKSPACE_ROOT").empty() || !env.set) return;
  if (!platform::trim_space(c.workspace_root).empty()) {
    (void)env.set("MALVOSS_WORKSPACE_ROOT", c.workspace_root);
  } else if (auto home = env.home_dir()) {
    (void)env.set("MALVOSS_WORKSPACE_ROOT", env.join({*home, ".malvoss"}));
  }
}

std::pair<logs::Level, bool> resolve_log_level(std::string_view text, const Environment& env) {
  std::string s(platform::trim_space(text));
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (s == "info") return {logs::Level::Info, true};
  if (s == "warn") return {logs::Level::Warn, true};
  if (s == "debug") return {logs::Level::Debug, true};
  if (s == "error") return {logs::Level::Error, true};
  // For example, " WARN " gives warn and true, while "verbose" gives info and false.
  if (!s.empty()) return {logs::Level::Info, false};
  const std::string dev = env.get("MALVOSS_DEV");
  return {dev == "true" || dev == "1" ? logs::Level::Debug : logs::Level::Info, true};
}

void apply_log_level(std::string_view text, const Environment& env) {
  auto [level, ok] = resolve_log_level(text, env);
  // The level is set before the warning is logged, so the warning is filtered at info and not at
  // whatever level was in force before.
  logs::set_level(level);
  if (!ok) logs::warnf("Invalid log.level {}; using default level info", platform::go_quote(text));
}

platform::Status apply_logger_config(std::string_view module, const config::LogsConfig& loggers, bool client) {
  if (loggers.empty()) return {};
  auto converted = config::to_vx_config(loggers, {.refuse_unbuildable = client});
  if (!converted) return platform::fail(converted.error());
  return logs::reload_config(module, *converted);
}

platform::Result<config::Config> load_config(std::string_view path, const Environment& env,
                                             const std::vector<std::string>& search) {
  config::Config c;
  const config::LoadOptions options{env.lookup, nullptr};
  // A path named by the caller must load. The search list is best effort: if none loads, the
  // function still succeeds and goes on with what c holds.
  if (!path.empty()) {
    if (auto st = config::load_yaml_local_file(path, c, options); !st)
      return platform::fail(fmt::format("failed to load config from {}: {}", path, st.error().message()));
  } else {
    // Each failure replaces the one before, so the warning quotes the error of the last path
    // tried.
    std::optional<platform::Error> last;
    bool loaded = false;
    for (const auto& p : search) {
      auto st = config::load_yaml_local_file(p, c, options);
      if (st) {
        logs::infof("Loaded config from: {}", p);
        loaded = true;
        break;
      }
      last = st.error();
    }
    if (!loaded)
      logs::warnf("Could not load config from any path ({}), will proceed without config",
                  last ? last->message() : "<nil>");
  }
  if (auto st = apply_logger_config("malvoss-server", c.logger, false); !st)
    return platform::fail(platform::wrap(st.error(), "failed to configure logger"));
  // A logger map takes precedence: log.level has an effect here just when the map is empty.
  if (c.logger.empty()) apply_log_level(c.log.level, env);
  logs::infof("Configuration loaded successfully");
  return c;
}

}  // namespace malvoss::cmd
