// Who a browser request acts for: the operator at this machine ("local"), a client holding the
// enrollment token ("admin_token") or a logged-in account ("user"); the session cookie; and
// whether a request counts as local.
//
// A request is local only when no forwarding header is present, the peer is a loopback
// address, its Host names a loopback host (localhost, 127.0.0.0/8, [::1], any port) or exactly
// the configured listen address, and an Origin header, when present, is the request's own
// scheme, host and port. So a web page in the local browser (a cross-site request, a DNS
// rebinding) or a proxy on this host never acts as the administrator.
//
// Resolve makes store calls: run it on the blocking pool. Tokens and cookies never reach a log
// line or an error text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlplane/config/config.hpp"
#include "controlplane/store/store.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/httpd/http_server.hpp"

namespace malvoss::controlplane::authn {

inline constexpr std::string_view kSessionCookieName = "tovrin_session";

struct Principal {
  std::string kind{};  // "local", "admin_token", "user"
  std::string user_id{};
  std::string role{};  // "admin" or "user" for accounts
  std::string session_id{};

  // Role admin, or kind admin_token or local.
  bool is_admin() const noexcept;
  bool operator==(const Principal&) const = default;
};

platform::Context with_principal(const platform::Context& ctx, Principal p);
// nullopt when the context carries none.
std::optional<Principal> principal_from(const platform::Context& ctx);

// What the local and secure rules read of a request.
struct RequestFacts {
  std::string peer{};  // "ip:port"
  std::string host{};  // the Host header
  std::vector<std::pair<std::string, std::string>> headers{};
  bool tls = false;  // the platform server serves plain HTTP

  static RequestFacts of(const platform::httpd::Request& req);
  bool has(std::string_view name) const;
  // The first value of a header, or "".
  std::string_view get(std::string_view name) const;
};

// `listen_addr`: the control plane's configured listen address, which a Host header may name.
bool is_local_request(const RequestFacts& req, std::string_view listen_addr);
bool is_local_request(const platform::httpd::Request& req, std::string_view listen_addr);
// Over TLS, or the first X-Forwarded-Proto value (up to a comma, trimmed) is https in any case.
bool secure_request(const RequestFacts& req);
// `origin` names the request's own scheme (secure_request), host and port.
bool same_origin(const RequestFacts& req, std::string_view origin);

// Set-Cookie "tovrin_session=<raw>; Path=/; [Max-Age=<whole seconds>;] HttpOnly; [Secure;]
// SameSite=Strict"; Max-Age only for a lifetime of a second or more.
void set_session_cookie(platform::httpd::Response& res, const platform::httpd::Request& req, std::string_view raw,
                        platform::Duration lifetime);
void clear_session_cookie(platform::httpd::Response& res);

class Resolver {
 public:
  using TouchFn = store::TouchSessionFn;

  struct Options {
    std::shared_ptr<store::Store> store{};  // may be absent
    std::string enrollment_token{};
    std::string cookie_name{};  // blank: "tovrin_session"
    bool local_admin = true;
    platform::Duration session_ttl{};  // zero or less: no renewal
    std::string listen_addr{};
    TouchFn touch_session{};  // absent: the store's
    platform::Clock* clock = nullptr;  // absent: the store's clock, else the system clock
  };

  explicit Resolver(Options options);
  // The store, the token, the local switch, the session lifetime and the listen address of
  // the settings.
  static Resolver from_config(std::shared_ptr<store::Store> store, const config::Config& cfg);

  // The principal, nullopt when the request carries none; errors only from the store.
  platform::Result<std::optional<Principal>> resolve(platform::httpd::Request& req) const;
  platform::Result<std::optional<Principal>> resolve(const platform::Context& ctx, const RequestFacts& req) const;

  std::string session_cookie_name() const;

 private:
  platform::Result<std::optional<Principal>> resolve_session(const platform::Context& ctx, std::string_view raw) const;
  void renew_session(const platform::Context& ctx, const store::UserSession& s) const;
  bool token_matches(std::string_view candidate) const;
  platform::TimePoint now() const;

  Options o_;
};

}  // namespace malvoss::controlplane::authn
