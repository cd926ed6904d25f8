/*
 * Decides whether a connection to an IP address may be made and enforces that decision inside
 * libcurl. install_guard registers a socket callback on the easy handle; when libcurl is about to
 * connect, the callback converts the resolved address to 16 bytes and asks the exchange's
 * OutboundGuard. A refusal is noted in the shared GuardedExchange and no socket is opened. After
 * the exchange has failed, guard_refusal reads that note and builds the error to report. The guard
 * refuses the built-in internal ranges except where a block parsed by parse_cidr at creation holds
 * the address.
 */
#include "platform/http/outbound_guard.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/http/http_client.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform::http {

namespace {

constexpr int kV4Offset = 96;  // bits of the IPv4-mapped prefix

// Builds the IPv4-mapped form ::ffff:a.b.c.d, the same layout the socket callback gives IPv4
// peers, so that one byte comparison serves both families.
net::Ip v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  net::Ip ip;
  ip.bytes[10] = ip.bytes[11] = 0xff;
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

net::Ip v6(std::initializer_list<unsigned char> head) {
  net::Ip ip;
  std::size_t i = 0;
  for (auto b : head) ip.bytes[i++] = b;
  return ip;
}

// The ranges refused unless allowed.
const std::vector<IpNet>& internal_ranges() {
  static const std::vector<IpNet> ranges = {
      {v4(127, 0, 0, 0), kV4Offset + 8},     // loopback
      {v4(0, 0, 0, 0), kV4Offset + 32},      // unspecified
      {v4(169, 254, 0, 0), kV4Offset + 16},  // link-local, cloud metadata
      {v4(10, 0, 0, 0), kV4Offset + 8},      // private
      {v4(172, 16, 0, 0), kV4Offset + 12},
      {v4(192, 168, 0, 0), kV4Offset + 16},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128},  // ::1
      {v6({}), 128},                                                // ::
      {v6({0xfe, 0x80}), 10},                                       // link-local
      {v6({0xfc}), 7},                                              // unique-local
  };
  return ranges;
}

std::string ip_text(const net::Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.is_v4()) {
    inet_ntop(AF_INET, ip.bytes + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.bytes, buf, sizeof buf);
  }
  return buf;
}

// Runs on the address libcurl will really connect to, so a host name that resolves to an internal
// address is caught too. Returning CURL_SOCKET_BAD makes that connection attempt fail before a
// packet is sent.
curl_socket_t open_guarded_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<detail::GuardedExchange*>(user);
  net::Ip ip;
  unsigned port = 0;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, &address->addr, sizeof sin);
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes + 12, &sin.sin_addr, 4);
    port = ntohs(sin.sin_port);
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &address->addr, sizeof sin6);
    std::memcpy(ip.bytes, &sin6.sin6_addr, 16);
    port = ntohs(sin6.sin6_port);
  } else {
    ex->refused = "address of family " + std::to_string(address->family);
    return CURL_SOCKET_BAD;
  }
  if (!ex->guard->allows(ip)) {
    ex->refused = net::join_host_port(ip_text(ip), std::to_string(port));
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

bool IpNet::contains(const net::Ip& addr) const noexcept {
  const int whole = bits / 8;
  if (std::memcmp(ip.bytes, addr.bytes, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (addr.bytes[whole] & mask);
}

Result<IpNet> parse_cidr(std::string_view text) {
  auto bad = [&] { return fail("invalid CIDR address: " + std::string(text)); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const auto addr = text.substr(0, slash);
  const auto len = text.substr(slash + 1);
  auto ip = net::parse_ip(addr);
  // At most three digits means `bits` cannot exceed 999, so the sum below cannot overflow.
  if (!ip || len.empty() || len.size() > 3) return bad();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  const bool v4_text = addr.find(':') == std::string_view::npos;
  if (bits > (v4_text ? 32 : 128)) return bad();
  IpNet net{*ip, v4_text ? bits + kV4Offset : bits};
  // Keep only the network's bits, as Go's ParseCIDR gives the network.
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(net.bits - i * 8, 0, 8);
    net.ip.bytes[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return net;
}

bool is_internal_address(const net::Ip& ip) noexcept {
  for (const auto& r : internal_ranges())
    if (r.contains(ip)) return true;
  return false;
}

Result<std::shared_ptr<const OutboundGuard>> OutboundGuard::create(const std::vector<std::string>& allowed_networks) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<OutboundGuard> g(new OutboundGuard());
  for (const auto& entry : allowed_networks) {
    auto text = trim_space(entry);
    if (text.empty()) continue;
    auto net = parse_cidr(text);
    if (!net) return fail(net.error());
    g->allowed_.push_back(*net);
  }
  return std::shared_ptr<const OutboundGuard>(std::move(g));
}

// The allow list is consulted only for internal addresses; it opens exceptions and never narrows
// what is reachable, so an empty list still admits public addresses.
bool OutboundGuard::allows(const net::Ip& ip) const noexcept {
  if (!is_internal_address(ip)) return true;
  for (const auto& n : allowed_)
    if (n.contains(ip)) return true;
  return false;
}

namespace detail {

void install_guard(void* curl_easy, GuardedExchange& ex) {
  // A refusal left from an earlier use of `ex` would otherwise be blamed for a later failure.
  ex.refused.clear();
  curl_easy_setopt(curl_easy, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket);
  curl_easy_setopt(curl_easy, CURLOPT_OPENSOCKETDATA, &ex);
}

std::optional<Error> guard_refusal(const GuardedExchange& ex, const Error& failure) {
  if (ex.refused.empty()) return std::nullopt;
  const auto* code = failure.as<CurlCode>();
  // A host may have several addresses, so one can be refused while another connects and the
  // exchange fails later for a different reason. Such a failure keeps its own error.
  if (!code || code->code != CURLE_COULDNT_CONNECT) return std::nullopt;
  return Error::with_payload("dial tcp " + ex.refused + ": " + ErrAddressNotAllowed.message(),
                             CurlCode{CURLE_COULDNT_CONNECT}, {ErrAddressNotAllowed});
}

}  // namespace detail

}  // namespace malvoss::platform::http
