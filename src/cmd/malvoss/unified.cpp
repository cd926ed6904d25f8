/*
 * Reads one YAML file with sections for several parts of the program and lays it over settings
 * that already exist. load_unified_config splits the file; the apply functions copy the sections,
 * and a flag changed on the command line wins over the file. Call apply_cluster_flags after
 * apply_control_plane, which replaces the nats and database settings whole. The agent's part stays
 * YAML text, taken from its section or from a file that is an agent configuration as a whole.
 */
#include "cmd/malvoss/unified.hpp"

#include "config/load.hpp"
#include "config/yaml_decode.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd {

namespace {

using platform::trim_space;

void decode_controlplane(const YAML::Node& n, ControlPlaneFile& out, config::Decoder& d) {
  if (!d.expect_map(n, "cmd.controlPlaneFile")) return;
  d.field(n, "listen", out.listen);
  d.field(n, "token_file", out.token_file);
  d.field(n, "request_timeout", out.request_timeout);
  d.field(n, "heartbeat_timeout", out.heartbeat_timeout);
  d.field(n, "read_body_deadline", out.read_body_deadline);
}

// Without a callback every flag counts as unset, so the file's values apply.
bool unset(const FlagChanged& changed, std::string_view name) { return !changed || !changed(name); }

}  // namespace

platform::Result<UnifiedConfig> load_unified_config(std::string_view raw_path, const Environment& env) {
  const std::string path(trim_space(raw_path));
  UnifiedConfig out;
  if (path.empty()) return out;
  auto text = config::read_file(path);
  if (!text) return platform::fail(platform::wrap(text.error(), "read config " + path));
  // raw holds the text after variable expansion, so an agent configuration taken from it later is
  // already expanded.
  out.raw = config::expand_env(*text, env.lookup);
  auto node = config::parse_yaml(out.raw);
  if (!node) return platform::fail(platform::wrap(node.error(), "decode config " + path));
  config::Decoder d;
  if (d.expect_map(*node, "cmd.unifiedConfig")) {
    // Top-level keys not named here are ignored.
    for (const auto& kv : *node) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      if (key == "controlplane") {
        // "controlplane:" with no value leaves the section absent, while "controlplane: {}"
        // creates an empty one.
        if (!kv.second.IsNull()) decode_controlplane(kv.second, out.controlplane.emplace(), d);
      } else if (key == "agent") {
        if (kv.second.IsMap()) {
          out.agent = YAML::Dump(kv.second);
        } else if (!kv.second.IsNull()) {
          d.type_error(kv.second, "agentd.Config");
        }
      } else if (key == "nats") {
        config::decode(kv.second, out.nats, d);
      } else if (key == "database") {
        config::decode(kv.second, out.database, d);
      }
    }
  }
  if (auto err = d.error()) return platform::fail(platform::wrap(*err, "decode config " + path));
  return out;
}

platform::Result<UnifiedConfig> load_config_file(std::string_view path, bool explicit_path, const Environment& env) {
  auto file = load_unified_config(path, env);
  // Only a missing file at a path the user did not name falls back to defaults; a file that is
  // unreadable or malformed still fails.
  if (!file && !explicit_path && platform::is(file.error(), platform::ErrNotExist)) return UnifiedConfig{};
  return file;
}

void apply_token_file(const UnifiedConfig& file, std::string& token_path, const FlagChanged& changed,
                      const Environment& env) {
  if (file.controlplane && file.controlplane->token_file && unset(changed, "token-file"))
    token_path = expand_home_path(*file.controlplane->token_file, env);
}

void apply_control_plane(const UnifiedConfig& file, controlplane::config::Config& settings, std::string& token_path,
                         const FlagChanged& changed, const Environment& env) {
  if (const auto& cp = file.controlplane) {
    // Expansion lets "~/run/cp.sock" work, while ":8080" is merely trimmed.
    if (cp->listen && unset(changed, "listen")) settings.listen_addr = expand_home_path(*cp->listen, env);
    apply_token_file(file, token_path, changed, env);
    if (cp->request_timeout && unset(changed, "request-timeout")) settings.request_timeout = *cp->request_timeout;
    if (cp->heartbeat_timeout && unset(changed, "heartbeat-timeout"))
      settings.heartbeat_timeout = *cp->heartbeat_timeout;
    // No flag is consulted for this one; the file's value applies whenever present.
    if (cp->read_body_deadline) settings.read_body_deadline = *cp->read_body_deadline;
  }
  if (file.nats) settings.nats = config::NATSConfig{std::string(trim_space(file.nats->url))};
  if (file.database)
    settings.database = config::DatabaseConfig{std::string(trim_space(file.database->url)), file.database->debug};
}

void apply_cluster_flags(controlplane::config::Config& settings, std::string_view nats_url, std::string_view database_url,
                         const FlagChanged& changed) {
  if (!unset(changed, "nats-url")) {
    // Creates the section only when absent, so other fields from the file, such as the database's
    // debug, survive a changed URL.
    if (!settings.nats) settings.nats.emplace();
    settings.nats->url = std::string(trim_space(nats_url));
  }
  if (!unset(changed, "database-url")) {
    if (!settings.database) settings.database.emplace();
    settings.database->url = std::string(trim_space(database_url));
  }
}

// Recognises a file whose top level is the agent configuration itself. One known key is enough,
// but a controlplane key anywhere at the top level rules it out, even after agent keys were seen.
bool looks_like_agent_file(const UnifiedConfig& file) {
  auto node = config::parse_yaml(file.raw);
  if (!node || !node->IsMap()) return false;
  bool agent_keys = false;
  for (const auto& kv : *node) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (key == "controlplane") return false;
    for (const char* k : {"control_plane_url", "enrollment_token", "node_name", "workspace_roots", "tls_fingerprint",
                          "opencode", "worktree_root", "repo_cache_root"})
      if (key == k) agent_keys = true;
  }
  return agent_keys;
}

std::optional<std::string> agent_base(const UnifiedConfig& file) {
  if (file.raw.empty()) return std::nullopt;
  // An explicit agent section wins over the guess from the file's keys.
  if (file.agent) return file.agent;
  if (looks_like_agent_file(file)) return file.raw;
  return std::nullopt;
}

// Stricter than load_config_file: a missing file is an error here, and so is an empty path, since
// it yields no agent text.
platform::Result<std::string> load_agent_config(std::string_view path, const Environment& env) {
  auto file = load_unified_config(path, env);
  if (!file) return platform::fail(file.error());
  auto base = agent_base(*file);
  if (!base) return platform::fail("config " + std::string(path) + " has no agent section");
  return *base;
}

std::string expand_home_path(std::string_view raw, const Environment& env) {
  const std::string path(trim_space(raw));
  // Only "~" and a leading "~/" are expanded; "~bob/x" comes back as it is.
  if (path != "~" && path.rfind("~/", 0) != 0) return path;
  auto home = env.home_dir();
  // With no known home directory the tilde stays in the path.
  if (!home || home->empty()) return path;
  if (path == "~") return *home;
  // Drops the "~/", so "~/run/x" joins "run/x" to the home directory.
  return env.join({*home, std::string_view(path).substr(2)});
}

}  // namespace malvoss::cmd
