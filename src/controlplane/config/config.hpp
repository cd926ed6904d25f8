// The control plane's one settings record, its checks, the default paths of its database and
// enrollment-token file, the loopback rules of the listen address, the enrollment token and the
// one-time move of the data folders of earlier versions.
//
// Facts of the operating system (the user's configuration and home folders) come in as a
// `Host` value, so every path rule can be tested against a temporary HOME.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/worker.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::controlplane::config {

using platform::Duration;

// The per-user folders the defaults and the migration use.
struct Host {
  // Linux: $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config.
  std::function<platform::Result<std::string>()> user_config_dir;
  // $HOME.
  std::function<platform::Result<std::string>()> home_dir;
  // Joins the default paths; the command entry's Windows view passes '\\'.
  char separator = '/';
};

// This process's folders, from its environment.
Host current_host();

struct Config {
  // HTTP listen address; a non-loopback address exposes the browser API.
  std::string listen_addr = "127.0.0.1:8787";
  // The single-machine SQLite store.
  std::string db_path;
  // Presented by node agents; also the administrator Bearer token. Never logged.
  std::string enrollment_token;
  // Limit of one request forwarded to a node.
  Duration request_timeout = std::chrono::seconds(30);
  // Idle time after which a node counts as offline.
  Duration heartbeat_timeout = std::chrono::seconds(35);
  // Time for a whole request body (one past 1 MiB gets more at 64 KiB/s), so that a client
  // dripping its body cannot hold a connection.
  Duration read_body_deadline = std::chrono::seconds(60);
  // "open" or "closed": whether browser accounts may register.
  std::string registration_mode = "open";
  Duration session_ttl = std::chrono::hours(720);
  // Longest lifetime of a claim an account creates through the browser API.
  Duration claim_ttl = std::chrono::minutes(5);
  // Characters of a claim code the browser API issues.
  int claim_code_length = 5;
  // Requests from this machine act as the administrator.
  bool local_admin = true;
  // Cluster mode: both present.
  std::optional<malvoss::config::NATSConfig> nats;
  std::optional<malvoss::config::DatabaseConfig> database;
  // Memory that password hashing and verification may hold at once, in KiB. Each Argon2 call
  // takes its memory parameter (64 MiB for our own hashes).
  std::int64_t password_memory_budget_kib = 256 * 1024;

  // The first failing rule, in order: token present, token characters, listen address,
  // timeouts, registration mode, lifetimes, claim code length.
  platform::Status validate() const;
  // NATS and PostgreSQL URLs present, with their schemes.
  platform::Status validate_cluster() const;

  bool operator==(const Config&) const = default;
};

// The defaults, with db_path = default_db_path(host).
Config default_config(const Host& host = current_host());

// "<user config dir>/Malvoss/controlplane.db", or "controlplane.db" without one.
std::string default_db_path(const Host& host = current_host());
// "<user config dir>/Malvoss/enrollment.token", or "enrollment.token" without one.
std::string default_token_path(const Host& host = current_host());

// Whether the listen address's host is "localhost" or a loopback IP literal.
bool is_loopback_addr(std::string_view addr);
// The address the built-in node agent dials: an empty or 0.0.0.0 host becomes 127.0.0.1, "::"
// becomes ::1; anything else (or a malformed address) is returned unchanged.
std::string dial_addr_for(std::string_view addr);

// Refused token characters (outside printable ASCII, or one of `"`, `,`, `;`, `\`).
extern const platform::Error ErrTokenCharset;
platform::Status validate_token_charset(std::string_view token);

// The enrollment token: `explicit_token` (at least 16 bytes; written to `path` so later runs
// find it), else the trimmed content of `path`, else a new 43-character token written there.
// The file is written 0600 without a line end through a temporary ".enrollment-*.tmp" in the
// same folder, renamed into place. Token texts never appear in errors.
platform::Result<std::string> resolve_token(std::string_view explicit_token, std::string_view path);

// Moves the folders "Halvine" and "halvine" of earlier versions to "Malvoss" in the user
// configuration folder and to "malvoss" under ~/.local/state: a whole move when the new folder
// is missing, else a copy of the files it lacks. Every failure is reported, one per line.
platform::Status migrate_legacy_dirs(const Host& host = current_host());

// Exposed for tests: one legacy folder to its new place.
platform::Status migrate_from(const std::string& from, const std::string& to);

}  // namespace malvoss::controlplane::config
