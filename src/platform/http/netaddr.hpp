// Host and port texts and IP literals with Go's net package rules: SplitHostPort,
// JoinHostPort, ParseIP and IP.IsLoopback. Listen addresses, Host headers and peer addresses
// are judged with these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace malvoss::platform::net {

// "host:port", "[v6]:port", ":port". Errors as Go's AddrError: "address <addr>: missing port in
// address", "... too many colons in address", "... missing ']' in address", "... unexpected '['
// in address", "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> split_host_port(std::string_view hostport);
// "host:port", or "[host]:port" when the host holds a colon.
std::string join_host_port(std::string_view host, std::string_view port);

// An IP literal as 16 bytes (IPv4 in its IPv4-mapped form), or nothing: dotted decimal IPv4
// (no leading zeros), IPv6 with an optional embedded IPv4; no zone, no brackets.
struct Ip {
  unsigned char bytes[16] = {};
  bool is_v4() const noexcept;
  // 127.0.0.0/8 (also IPv4-mapped) or ::1.
  bool is_loopback() const noexcept;
};
std::optional<Ip> parse_ip(std::string_view text);

}  // namespace malvoss::platform::net
