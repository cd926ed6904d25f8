#include "cmd/malvoss/cli_config.hpp"

#include <fmt/format.h>

#include <cctype>

#include "config/load.hpp"
#include "platform/strconv.hpp"
#include "platform/text.hpp"

namespace malvoss::cmd {

config::WorkerConfig load_cli_config(std::string_view path, const Environment& env, Logging& log) {
  config::WorkerConfig c;
  if (config::load_yaml_local_file(path, c, {env.lookup, nullptr}))
    log.log(LogLevel::debug, fmt::format("Loaded CLI config from: {}", path));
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
  if (!env.get("MALVOSS_WORKSPACE_ROOT").empty() || !env.set) return;
  if (!platform::trim_space(c.workspace_root).empty()) {
    (void)env.set("MALVOSS_WORKSPACE_ROOT", c.workspace_root);
  } else if (auto home = env.home_dir()) {
    (void)env.set("MALVOSS_WORKSPACE_ROOT", env.join({*home, ".malvoss"}));
  }
}

std::pair<LogLevel, bool> resolve_log_level(std::string_view text, const Environment& env) {
  std::string s(platform::trim_space(text));
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (s == "info") return {LogLevel::info, true};
  if (s == "warn") return {LogLevel::warn, true};
  if (s == "debug") return {LogLevel::debug, true};
  if (s == "error") return {LogLevel::error, true};
  if (!s.empty()) return {LogLevel::info, false};
  const std::string dev = env.get("MALVOSS_DEV");
  return {dev == "true" || dev == "1" ? LogLevel::debug : LogLevel::info, true};
}

void apply_log_level(std::string_view text, const Environment& env, Logging& log) {
  auto [level, ok] = resolve_log_level(text, env);
  log.set_level(level);
  if (!ok)
    log.log(LogLevel::warn, fmt::format("Invalid log.level {}; using default level info", platform::go_quote(text)));
}

platform::Status apply_logger_config(std::string_view module, const config::LogsConfig& loggers, Logging& log) {
  if (loggers.empty()) return {};
  return log.reload(module, loggers);
}

platform::Result<config::Config> load_config(std::string_view path, const Environment& env, Logging& log,
                                             const std::vector<std::string>& search) {
  config::Config c;
  const config::LoadOptions options{env.lookup, nullptr};
  if (!path.empty()) {
    if (auto st = config::load_yaml_local_file(path, c, options); !st)
      return platform::fail(fmt::format("failed to load config from {}: {}", path, st.error().message()));
  } else {
    std::optional<platform::Error> last;
    bool loaded = false;
    for (const auto& p : search) {
      auto st = config::load_yaml_local_file(p, c, options);
      if (st) {
        log.log(LogLevel::info, fmt::format("Loaded config from: {}", p));
        loaded = true;
        break;
      }
      last = st.error();
    }
    if (!loaded)
      log.log(LogLevel::warn, fmt::format("Could not load config from any path ({}), will proceed without config",
                                          last ? last->message() : "<nil>"));
  }
  if (auto st = apply_logger_config("malvoss-server", c.logger, log); !st)
    return platform::fail(platform::wrap(st.error(), "failed to configure logger"));
  if (c.logger.empty()) apply_log_level(c.log.level, env, log);
  log.log(LogLevel::info, "Configuration loaded successfully");
  return c;
}

}  // namespace malvoss::cmd
