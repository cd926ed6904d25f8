/*
 * Splits and joins "host:port" strings and parses IP addresses into one 16-byte form. IPv4 is
 * stored as an IPv4-mapped IPv6 address, which lets is_v4 and is_loopback work on the bytes alone.
 * split_host_port returns the host without its brackets, and join_host_port puts them back when
 * the host contains a colon.
 */
#include "platform/http/netaddr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace malvoss::platform::net {

namespace {

Error addr_error(std::string_view addr, std::string_view why) {
  return Error::make("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<std::pair<std::string, std::string>> split_host_port(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(addr_error(hostport, kMissingPort));
  std::string_view host;
  std::size_t j = 0, k = 0;
  // Index 0 is valid because a colon was found, so the input is not empty.
  if (hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail(addr_error(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return fail(addr_error(hostport, kMissingPort));
    // The last colon must directly follow the bracket. "[::1]:80" has end = 4 and i = 5 and
    // passes; "[::1]:80:90" has a colon at 5 but i = 8, so too many colons; "[::1]80" has '8'
    // there, so the port is missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(addr_error(hostport, kTooManyColons));
      return fail(addr_error(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 host needs brackets: "::1:80" leaves "::1" as host, and its colons make the split
    // ambiguous.
    if (host.find(':') != std::string_view::npos) return fail(addr_error(hostport, kTooManyColons));
  }
  // j and k start the searches past the accepted bracket pair, so only stray brackets are found;
  // without brackets both are 0 and the whole input is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail(addr_error(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail(addr_error(hostport, "unexpected ']' in address"));
  }
  // Either side may be empty, as in ":80" or "host:", and the port is not checked to be a number.
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool Ip::is_v4() const noexcept {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, prefix, 12) == 0;
}

bool Ip::is_loopback() const noexcept {
  // For IPv4 all of 127.x.x.x counts, as byte 12 is the first octet; for IPv6 only ::1 does.
  if (is_v4()) return bytes[12] == 127;
  static constexpr unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes, v6, 16) == 0;
}

std::optional<Ip> parse_ip(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  Ip ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes, &v6, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace malvoss::platform::net
