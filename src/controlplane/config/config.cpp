/*
 * Works out the default file paths, checks a Config and answers questions about the listen
 * address. Paths come from the functions in a Host, which current_host fills with environment
 * lookups. The checks return at the first failing rule, so their order decides which message the
 * operator sees. validate and validate_cluster are independent: neither calls the other, and a
 * cluster setup needs both.
 */
#include "controlplane/config/config.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/http/netaddr.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"

namespace malvoss::controlplane::config {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

Result<std::string> env_home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> env_user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    // A relative folder would make the paths depend on the working directory, so it is an error
    // and $HOME is not tried instead.
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

// An unset function or a failed lookup is not reported: the bare file name is returned, which is
// relative to the process's working directory.
std::string in_config_folder(const Host& host, std::string_view file) {
  if (host.user_config_dir) {
    if (auto dir = host.user_config_dir()) return *dir + host.separator + "Malvoss" + host.separator + std::string(file);
  }
  return std::string(file);
}

// The token may travel unchanged in a cookie or a header.
bool is_token_byte(unsigned char c) {
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool is_port(std::string_view port) {
  // Five digits at most keep `value` at 99999 or below, so it cannot overflow. "70000" passes the
  // loop and fails the final comparison; "0" is accepted.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool is_loopback_host(std::string_view host) {
  // The comparison is exact, so "LOCALHOST" goes on to the IP parser and does not count as
  // loopback.
  if (host == "localhost") return true;
  auto ip = platform::net::parse_ip(host);
  return ip && ip->is_loopback();
}

Status positive(std::string_view name, Duration d) {
  if (d.count() > 0) return {};
  return fail(fmt::format("{} must be positive, got {}", name, platform::format_duration(d)));
}

// `schemes` must be given in lower case, since the URL's scheme is lowered before comparing. A URL
// that does not parse yields false, so callers report it like a wrong scheme.
bool scheme_is(std::string_view raw, std::initializer_list<std::string_view> schemes) {
  auto u = platform::url::parse_url(raw);
  if (!u) return false;
  const std::string scheme = platform::to_lower(u->scheme);
  for (auto s : schemes) {
    if (scheme == s) return true;
  }
  return false;
}

}  // namespace

const platform::Error ErrTokenCharset = platform::Error::make(
    "enrollment token contains characters that cannot be used in a cookie or Bearer header; use printable ASCII "
    "without spaces, quotes, commas, semicolons or backslashes");

Host current_host() { return Host{env_user_config_dir, env_home}; }

Config default_config(const Host& host) {
  Config c;
  c.db_path = default_db_path(host);
  return c;
}

std::string default_db_path(const Host& host) { return in_config_folder(host, "controlplane.db"); }

std::string default_token_path(const Host& host) { return in_config_folder(host, "enrollment.token"); }

// An empty token passes, as there is no byte to refuse; validate rejects blank tokens before
// calling this.
Status validate_token_charset(std::string_view token) {
  for (char c : token) {
    if (!is_token_byte(static_cast<unsigned char>(c))) return fail(ErrTokenCharset);
  }
  return {};
}

Status Config::validate() const {
  // Trimming serves the blank test alone. The character check below sees the token as given, so a
  // token with a trailing space is refused, not silently shortened.
  if (platform::trim_space(enrollment_token).empty()) return fail("enrollment_token is required");
  if (auto st = validate_token_charset(enrollment_token); !st) return st;
  auto hp = platform::net::split_host_port(listen_addr);
  if (!hp) {
    return fail(platform::wrap(
        hp.error(), fmt::format("listen_addr {} is invalid: expected host:port", platform::go_quote(listen_addr))));
  }
  if (!is_port(hp->second)) {
    return fail(fmt::format("listen_addr {} is invalid: expected host:port, bad port {}", platform::go_quote(listen_addr),
                            platform::go_quote(hp->second)));
  }
  if (auto st = positive("request_timeout", request_timeout); !st) return st;
  if (auto st = positive("heartbeat_timeout", heartbeat_timeout); !st) return st;
  if (auto st = positive("read_body_deadline", read_body_deadline); !st) return st;
  if (registration_mode != "open" && registration_mode != "closed") {
    return fail(fmt::format("registration_mode {} is invalid: want open or closed", platform::go_quote(registration_mode)));
  }
  if (auto st = positive("session_ttl", session_ttl); !st) return st;
  if (auto st = positive("claim_ttl", claim_ttl); !st) return st;
  if (claim_code_length < 4 || claim_code_length > 8) {
    return fail(fmt::format("claim_code_length must be between {} and {}, got {}", 4, 8, claim_code_length));
  }
  return {};
}

Status Config::validate_cluster() const {
  // A missing section and a blank URL both end as an empty view and get the same error. The view
  // points into this Config, so nothing is copied.
  const std::string_view nats_url = nats ? platform::trim_space(nats->url) : std::string_view();
  if (nats_url.empty()) return fail("nats url is required");
  if (!scheme_is(nats_url, {"nats"})) return fail("nats url must use the nats scheme");
  const std::string_view db_url = database ? platform::trim_space(database->url) : std::string_view();
  if (db_url.empty()) return fail("database url is required");
  // The message leaves out the URL, which keeps a password inside it out of the error text.
  if (!scheme_is(db_url, {"postgres", "postgresql"})) return fail("database url must use the postgres scheme");
  return {};
}

bool is_loopback_addr(std::string_view addr) {
  auto hp = platform::net::split_host_port(addr);
  return hp && is_loopback_host(hp->first);
}

// Wildcard hosts are meaningful for listening but name no machine to connect to, so they become
// the loopback address of the same family. The split drops the brackets and the join adds them
// again: "[::]:8787" gives host "::" and then "[::1]:8787".
std::string dial_addr_for(std::string_view addr) {
  auto hp = platform::net::split_host_port(addr);
  if (!hp) return std::string(addr);
  if (hp->first.empty() || hp->first == "0.0.0.0") return platform::net::join_host_port("127.0.0.1", hp->second);
  if (hp->first == "::") return platform::net::join_host_port("::1", hp->second);
  return std::string(addr);
}

}  // namespace malvoss::controlplane::config
