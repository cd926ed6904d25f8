// The unified configuration file "malvoss.yaml" shared by local mode, the control plane and
// the node agent: a `controlplane` section, an `agent` section and the cluster sections
// `nats` and `database`. An older file that holds only agent keys at its top level is read as
// a bare agent file.
//
// Precedence for every control-plane value: a flag set on the command line, then this file,
// then the flag's default (for the token flags from MALVOSS_ENROLLMENT_TOKEN and
// MALVOSS_TOKEN_FILE), then the built-in default.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/malvoss/environment.hpp"
#include "config/worker.hpp"
#include "controlplane/config/config.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd {

// `controlplane`: every key optional; an absent key leaves the flag or default in place.
struct ControlPlaneFile {
  std::optional<std::string> listen;
  std::optional<std::string> token_file;
  std::optional<platform::Duration> request_timeout;  // duration texts ("30s"); a bare number is an error
  std::optional<platform::Duration> heartbeat_timeout;
  std::optional<platform::Duration> read_body_deadline;
};

struct UnifiedConfig {
  std::optional<ControlPlaneFile> controlplane;
  // The `agent` section as YAML text, for the node agent's configuration reader.
  std::optional<std::string> agent;
  std::optional<config::NATSConfig> nats;
  std::optional<config::DatabaseConfig> database;
  std::string raw;  // the file's text after environment expansion
};

// Whether the named flag was set on the command line; an empty function counts every flag as
// unset.
using FlagChanged = std::function<bool(std::string_view name)>;

// Reads, expands ("$NAME", "${NAME}") and decodes the file. An empty path gives an empty
// record. Errors: "read config <path>: …", "decode config <path>: …".
platform::Result<UnifiedConfig> load_unified_config(std::string_view path, const Environment& env);
// The same, except that a missing file gives an empty record unless the path was given
// explicitly (--config).
platform::Result<UnifiedConfig> load_config_file(std::string_view path, bool explicit_path, const Environment& env);

// Copies the file's control-plane values over `settings` and `token_path`, except where the
// matching flag was set: listen, token_file, request_timeout, heartbeat_timeout, then the
// `nats` and `database` sections (URLs trimmed).
void apply_control_plane(const UnifiedConfig& file, controlplane::config::Config& settings, std::string& token_path,
                         const FlagChanged& changed, const Environment& env);
// Only the token-file part of apply_control_plane.
void apply_token_file(const UnifiedConfig& file, std::string& token_path, const FlagChanged& changed,
                      const Environment& env);
// Explicit --nats-url and --database-url win over the file (values trimmed; a database record
// keeps its `debug`).
void apply_cluster_flags(controlplane::config::Config& settings, std::string_view nats_url, std::string_view database_url,
                         const FlagChanged& changed);

// Whether a file without `controlplane` holds agent keys at its top level (`credential_file`
// alone does not count).
bool looks_like_agent_file(const UnifiedConfig& file);
// The node agent's settings in the file as YAML text: the `agent` section, else the whole text
// of a bare agent file, else none. The node agent's configuration reader decodes it and
// applies its defaults.
std::optional<std::string> agent_base(const UnifiedConfig& file);
// The node agent's way in: the agent settings of a unified or bare agent file; a missing file
// is an error, and a file without agent settings gives "config <path> has no agent section".
platform::Result<std::string> load_agent_config(std::string_view path, const Environment& env);

// Trimmed; "~" and "~/rest" expand to the home directory (joined with rest). Anything else,
// or a path when the home directory is unknown, is returned trimmed.
std::string expand_home_path(std::string_view path, const Environment& env);

}  // namespace malvoss::cmd
