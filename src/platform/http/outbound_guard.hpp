// The guard of server-side requests to addresses a tenant chose (model base URLs and their
// probe, MCP server tests, translators, webhooks). A Client whose options carry one checks every
// address it connects to, after name resolution and on every redirect hop: loopback,
// unspecified, link-local (the cloud metadata address 169.254.169.254 among them), private and
// unique-local addresses are refused unless one of the operator's allowed networks holds them.
//
// A refused address fails the exchange as a failed connection does (a CurlCode payload of
// CURLE_COULDNT_CONNECT) and the error names the address; its chain holds ErrAddressNotAllowed.
// A guarded client uses no proxy: a proxy would connect on its behalf, out of the guard's sight.
// Only the blocking Client applies the guard.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http/netaddr.hpp"

namespace malvoss::platform::http {

inline const Error ErrAddressNotAllowed = Error::make("address not allowed");

// An address block: the first `bits` bits of `ip` (IPv4 blocks in their IPv4-mapped form, so
// their bits count from 96).
struct IpNet {
  net::Ip ip{};
  int bits = 0;
  bool contains(const net::Ip& addr) const noexcept;
};

// "10.0.0.0/8", "fd00::/8": Go's ParseCIDR forms; an error reads "invalid CIDR address: <text>".
Result<IpNet> parse_cidr(std::string_view text);

// Loopback, unspecified, link-local, private (10/8, 172.16/12, 192.168/16) or unique-local
// (fc00::/7): the addresses a guarded client refuses by default. IPv4-mapped IPv6 addresses
// count as the IPv4 address they carry.
bool is_internal_address(const net::Ip& ip) noexcept;

class OutboundGuard {
 public:
  // `allowed_networks`: CIDRs that may be reached although internal (blanks around an entry
  // ignored, empty entries skipped); the first entry that does not parse is the error.
  static Result<std::shared_ptr<const OutboundGuard>> create(const std::vector<std::string>& allowed_networks);

  // Whether a connection to `ip` may be made.
  bool allows(const net::Ip& ip) const noexcept;

 private:
  OutboundGuard() = default;
  std::vector<IpNet> allowed_;
};

namespace detail {

// One exchange of a guarded client: the guard and the last address it refused ("10.0.0.1:80").
struct GuardedExchange {
  const OutboundGuard* guard = nullptr;
  std::string refused{};
};

// Hooks the guard into a libcurl easy handle (a CURL*) for one exchange; `ex` must outlive it.
void install_guard(void* curl_easy, GuardedExchange& ex);

// The reason to report for a failed exchange whose connection the guard refused
// ("dial tcp 10.0.0.1:80: address not allowed"); nullopt when `failure` is not a failed
// connection or nothing was refused.
std::optional<Error> guard_refusal(const GuardedExchange& ex, const Error& failure);

}  // namespace detail

}  // namespace malvoss::platform::http
