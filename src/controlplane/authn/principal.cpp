/*
 * Decides who a request acts for. The request is first copied into RequestFacts, so the rules for
 * local, secure and same-origin requests work on plain data. Resolver::resolve then tries the
 * local rule, the session cookie and the Bearer token in that order; the last two may end in
 * resolve_session, which reads the store and may extend the session. A request without valid
 * credentials gives an empty optional, while an error means that the session could not be looked
 * up. The cookie functions write the session cookie, and the context functions carry the resolved
 * principal along with a request.
 */
#include "controlplane/authn/principal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "controlplane/authn/token.hpp"
#include "platform/http/netaddr.hpp"
#include "platform/http/url.hpp"
#include "platform/httpd/cookie.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::authn {

using platform::fail;
using platform::Result;

namespace {

// Other files cannot name this key, so they go through with_principal and principal_from.
const platform::ContextKey<Principal> kPrincipalKey{"controlplane.principal"};

// Takes a bare host without port or brackets. A name other than localhost counts only if it parses
// as a loopback IP, so "attacker.example" is refused whatever it resolves to.
bool is_loopback_name(std::string_view host) {
  if (platform::equal_fold(host, "localhost")) return true;
  auto ip = platform::net::parse_ip(host);
  return ip && ip->is_loopback();
}

// The host and port of a Host header or an origin's authority; the port "" when absent.
std::pair<std::string, std::string> host_and_port(std::string_view authority) {
  // "LocalHost:8787" gives {"localhost", "8787"}. Without a port the split fails and the code
  // below strips IPv6 brackets itself, so "[::1]" gives {"::1", ""}, a form parse_ip can read.
  if (auto hp = platform::net::split_host_port(authority)) return {platform::to_lower(hp->first), hp->second};
  std::string_view h = authority;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return {platform::to_lower(h), ""};
}

std::string with_default_port(std::string port, std::string_view scheme) {
  if (!port.empty()) return port;
  // Every scheme but https gets 80; the only caller, same_origin, passes just "http" or "https".
  return scheme == "https" ? "443" : "80";
}

// The scheme ends at the first space and the rest is trimmed, so "bearer  abc " yields "abc". A
// header with only spaces after the scheme yields nothing, which keeps an empty token from
// reaching a lookup.
std::optional<std::string> bearer_token(std::string_view header) {
  const std::size_t sp = header.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  if (!platform::equal_fold(header.substr(0, sp), "Bearer")) return std::nullopt;
  std::string token(platform::trim_space(header.substr(sp + 1)));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

// The kinds admin_token and local carry an empty role, so the kind alone must grant them the
// right.
bool Principal::is_admin() const noexcept { return role == "admin" || kind == "admin_token" || kind == "local"; }

platform::Context with_principal(const platform::Context& ctx, Principal p) {
  return platform::with_value(ctx, kPrincipalKey, std::move(p));
}

// Returns a copy, so the result stays valid after the context is gone.
std::optional<Principal> principal_from(const platform::Context& ctx) {
  if (const Principal* p = ctx.value(kPrincipalKey)) return *p;
  return std::nullopt;
}

// Copies the strings, so the facts do not depend on the request's lifetime. The tls flag keeps its
// default false, so for these facts only X-Forwarded-Proto can make a request secure.
RequestFacts RequestFacts::of(const platform::httpd::Request& req) {
  RequestFacts f;
  f.peer = std::string(req.remote_address());
  f.host = std::string(req.host());
  for (const auto& [k, v] : req.headers()) f.headers.emplace_back(std::string(k), std::string(v));
  return f;
}

// Reports presence even when the value is empty, which get cannot tell from a missing header.
bool RequestFacts::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return platform::equal_fold(h.first, name); });
}

// The view points into headers and is valid only while they stay unchanged.
std::string_view RequestFacts::get(std::string_view name) const {
  for (const auto& h : headers) {
    if (platform::equal_fold(h.first, name)) return h.second;
  }
  return {};
}

bool is_local_request(const RequestFacts& req, std::string_view listen_addr) {
  // A proxy on this host connects from loopback too, so the peer address alone would make its
  // clients local. Mere presence refuses the request, even with an empty value.
  for (std::string_view h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    if (req.has(h)) return false;
  }
  auto peer = platform::net::split_host_port(req.peer);
  if (!peer || !is_loopback_name(peer->first)) return false;
  // The Host must name this machine, so a page of another site resolved to 127.0.0.1 (DNS
  // rebinding) is not local.
  if (req.host.empty()) return false;
  // The listen address must match exactly, port included, while a loopback name passes with any
  // port. An empty Host has to be refused before this, since it would equal an empty listen_addr.
  if (req.host != listen_addr && !is_loopback_name(host_and_port(req.host).first)) return false;
  // Cross-site requests from a local browser carry their page's Origin.
  if (req.has("Origin") && !same_origin(req, req.get("Origin"))) return false;
  return true;
}

bool is_local_request(const platform::httpd::Request& req, std::string_view listen_addr) {
  return is_local_request(RequestFacts::of(req), listen_addr);
}

bool secure_request(const RequestFacts& req) {
  if (req.tls) return true;
  std::string_view proto = req.get("X-Forwarded-Proto");
  // Without a comma, find gives npos and substr keeps the whole value. "HTTPS, http" is cut to
  // "HTTPS" and counts as secure; "http, https" does not.
  proto = proto.substr(0, proto.find(','));
  return platform::equal_fold(platform::trim_space(proto), "https");
}

// An origin is only scheme, host and port, so one with a path or user part is refused, as is
// "null", which names no host.
bool same_origin(const RequestFacts& req, std::string_view origin) {
  auto u = platform::url::parse_url(origin);
  if (!u || u->host.empty() || !u->path.empty() || u->user) return false;
  const std::string scheme = secure_request(req) ? "https" : "http";
  if (u->scheme != scheme) return false;
  auto [oh, op] = host_and_port(u->host);
  auto [rh, rp] = host_and_port(req.host);
  return oh == rh && with_default_port(op, scheme) == with_default_port(rp, scheme);
}

void set_session_cookie(platform::httpd::Response& res, const platform::httpd::Request& req, std::string_view raw,
                        platform::Duration lifetime) {
  platform::httpd::Cookie c;
  c.name = std::string(kSessionCookieName);
  c.value = std::string(raw);
  c.path = "/";
  c.http_only = true;
  c.same_site = platform::httpd::SameSite::strict;
  // A browser does not send a Secure cookie back over plain HTTP, so setting the flag there would
  // lose the login.
  c.secure = secure_request(RequestFacts::of(req));
  // The cast drops fractions: 1900 ms becomes 1, and 500 ms becomes 0, which is written without
  // Max-Age, so the cookie lasts for the browser session.
  if (lifetime.count() > 0) c.max_age = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  platform::httpd::set_cookie(res, c);
}

void clear_session_cookie(platform::httpd::Response& res) {
  platform::httpd::Cookie c;
  c.name = std::string(kSessionCookieName);
  c.path = "/";
  c.http_only = true;
  c.same_site = platform::httpd::SameSite::strict;
  // A negative age is written as Max-Age=0, which makes the browser drop the cookie at once. Name
  // and path must match those of the cookie that was set.
  c.max_age = -1;
  platform::httpd::set_cookie(res, c);
}

Resolver::Resolver(Options options) : o_(std::move(options)) {}

// The cookie name, touch function and clock keep their defaults, so the store's own are used for
// the last two.
Resolver Resolver::from_config(std::shared_ptr<store::Store> store, const config::Config& cfg) {
  Options o;
  o.store = std::move(store);
  o.enrollment_token = cfg.enrollment_token;
  o.local_admin = cfg.local_admin;
  o.session_ttl = cfg.session_ttl;
  o.listen_addr = cfg.listen_addr;
  return Resolver(std::move(o));
}

std::string Resolver::session_cookie_name() const {
  if (platform::trim_space(o_.cookie_name).empty()) return std::string(kSessionCookieName);
  return o_.cookie_name;
}

// Using the store's clock by default keeps the renewal arithmetic on the same time as the store.
platform::TimePoint Resolver::now() const {
  if (o_.clock) return o_.clock->now();
  if (o_.store) return o_.store->now();
  return platform::system_clock().now();
}

bool Resolver::token_matches(std::string_view candidate) const {
  // With no token configured nothing matches; otherwise an empty candidate would equal it.
  if (o_.enrollment_token.empty() || candidate.empty()) return false;
  // Digests of both sides: the time taken tells nothing of the token's length.
  return platform::crypto::constant_time_equal(platform::crypto::sha256(o_.enrollment_token),
                                               platform::crypto::sha256(candidate));
}

Result<std::optional<Principal>> Resolver::resolve(platform::httpd::Request& req) const {
  return resolve(req.context(), RequestFacts::of(req));
}

Result<std::optional<Principal>> Resolver::resolve(const platform::Context& ctx, const RequestFacts& req) const {
  if (o_.local_admin && is_local_request(req, o_.listen_addr)) {
    if (o_.store) {
      auto admin = o_.store->first_admin_user(ctx);
      // The local operator acts as the first administrator account when there is one, with no
      // session id. A store error or a missing account falls through to the "local" principal
      // instead of failing the request.
      if (admin && *admin) return std::optional(Principal{"user", (*admin)->id, "admin", ""});
    }
    return std::optional(Principal{"local", "", "", ""});
  }
  std::vector<std::string_view> cookie_lines;
  // A request may carry several Cookie lines, and get would return only the first.
  for (const auto& [k, v] : req.headers) {
    if (platform::equal_fold(k, "Cookie")) cookie_lines.push_back(v);
  }
  const std::string name = session_cookie_name();
  if (auto cookie = platform::httpd::read_cookie(cookie_lines, name); cookie && !cookie->empty()) {
    auto p = resolve_session(ctx, *cookie);
    // An error or a found principal ends the search. A stale cookie gives neither, so a valid
    // Authorization header still counts.
    if (!p || *p) return p;
  }
  if (auto token = bearer_token(req.get("Authorization"))) {
    // The enrollment token is compared before any store call; any other Bearer value is tried as a
    // raw session token.
    if (token_matches(*token)) return std::optional(Principal{"admin_token", "", "", ""});
    return resolve_session(ctx, *token);
  }
  return std::optional<Principal>();
}

Result<std::optional<Principal>> Resolver::resolve_session(const platform::Context& ctx, std::string_view raw) const {
  if (!o_.store) return fail("校验会话: 未配置存储");
  // Session and account in one statement, read afresh on every request: a logout or a disabled
  // account is seen by the next one.
  auto s = o_.store->session_account_by_token_hash(ctx, hash_token(raw));
  if (!s) return fail(platform::wrap(s.error(), "校验会话"));
  // An unknown token and an inactive account give the same empty answer, so the caller cannot tell
  // them apart.
  if (!*s || (*s)->status != "active") return std::optional<Principal>();
  renew_session(ctx, (*s)->session);
  return std::optional(Principal{"user", (*s)->session.user_id, (*s)->role, (*s)->session.id});
}

void Resolver::renew_session(const platform::Context& ctx, const store::UserSession& s) const {
  if (o_.session_ttl.count() <= 0) return;
  const platform::TimePoint now = this->now();
  // Limits how often a session is written: a lifetime of 720 hours gives min(360 h, 1 h) = 1 h,
  // and one of 90 minutes gives 45 minutes.
  platform::Duration interval = std::min<platform::Duration>(o_.session_ttl / 2, std::chrono::hours(1));
  // Half of the smallest lifetime rounds to zero, which would cause a write on every request.
  if (interval.count() <= 0) interval = o_.session_ttl;
  // A session with no recorded last use is renewed at once.
  if (!platform::is_zero(s.last_seen_at) && now - s.last_seen_at < interval) return;
  const platform::TimePoint expiry = now + o_.session_ttl;
  // The result of either call is dropped, so a failed renewal does not fail the request.
  if (o_.touch_session) {
    (void)o_.touch_session(ctx, s.id, expiry, now);
  } else if (o_.store) {
    (void)o_.store->touch_session(ctx, s.id, expiry, now);
  }
}

}  // namespace malvoss::controlplane::authn
