#include <cstdlib>
#include <string>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "api/auth/identity.hpp"
#include "api/middleware/middleware.hpp"
#include "api/response/response.hpp"
#include "core/logs/logs.hpp"
#include "platform/http/netaddr.hpp"
#include "platform/sql/statement_log.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::middleware {

namespace logs = core::logs;
using adapter::account::TokenParser;
using types::Caller;

namespace {

// Paths that may carry an expired user token: the login and refresh flows read it themselves.
const std::unordered_set<std::string_view>& skip_auth_paths() {
  static const std::unordered_set<std::string_view> paths = {
      "/v1/RegisterByEmail", "/v1/LoginByPassword", "/v1/SendPhoneLoginCode", "/v1/LoginByPhoneCode",
      "/v1/RefreshToken",    "/v1/ChooseUin",       "/v1/CreateOrganization"};
  return paths;
}

Caller invalid_caller() {
  Caller c;
  c.state = types::kAuthStateFailed;
  return c;
}

bool loopback_host_port(std::string_view hostport) {
  std::string host(hostport);
  if (auto hp = platform::net::split_host_port(hostport)) host = hp->first;
  else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (platform::equal_fold(host, "localhost")) return true;
  auto ip = platform::net::parse_ip(host);
  return ip && ip->is_loopback();
}

// One token parse under its own time limit, here: for a parser that waits on nothing, a pool
// hand-off and back would cost more than the parse. A request already gone or out of time is not
// parsed, as on the pool.
platform::Result<Caller> parse_in_place(const platform::Context& ctx, const TokenParser& parser,
                                        std::chrono::milliseconds timeout, bool worker, std::string_view token) {
  auto [child, cancel] = platform::with_timeout(ctx, timeout);
  if (auto err = child.err()) {
    cancel();
    return platform::fail(*err);
  }
  auto r = worker ? parser.parse_worker(child, token) : parser.parse_user(child, token);
  cancel();
  return r;
}

// The same on the pool. (A plain coroutine with named locals: g++ 12 mishandles lambda
// temporaries inside co_await.) `parser` is the middleware's, which outlives every request:
// taken by reference, since a copy per request would count on one cache line every core writes.
// The job owns its token: a cancelled wait returns before the job ends.
platform::Awaitable<platform::Result<Caller>> parse_on_pool(platform::Context ctx, const std::shared_ptr<const TokenParser>& parser,
                                                            platform::BlockingPool& pool, std::chrono::milliseconds timeout,
                                                            bool worker, std::string token) {
  auto [child, cancel] = platform::with_timeout(ctx, timeout);
  auto fn = [parser, child, token = std::move(token), worker]() -> platform::Result<Caller> {
    return worker ? parser->parse_worker(child, token) : parser->parse_user(child, token);
  };
  auto r = co_await pool.run(child, std::move(fn));
  cancel();
  co_return r;
}

}  // namespace

std::string extract_token_from_header(std::string_view value) {
  if (value.size() >= 7 && value.starts_with("Bearer ")) return std::string(platform::trim_space(value.substr(7)));
  return std::string(platform::trim_space(value));
}

bool is_worker_token(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = token.substr(dot + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto decoded = platform::base64::RawUrl.decode(payload);
  if (!decoded) return false;
  boost::system::error_code ec;
  auto v = boost::json::parse(*decoded, ec);
  if (ec || !v.is_object()) return false;
  const auto* aud = v.as_object().if_contains("aud");
  if (!aud) return false;
  return aud->is_string() && aud->as_string() == "worker";
}

namespace {

bool dev_switch_on(std::string_view allow) { return platform::equal_fold(platform::trim_space(allow), "true"); }

// The development rule once its switch is on: out of line, since a server mostly runs with it off.
[[gnu::cold]] [[gnu::noinline]] bool dev_rule_holds(const httpd::Request& req, std::string_view env_name) {
  if (platform::equal_fold(platform::trim_space(env_name), "production")) return false;
  // A proxy on this host would make every remote client look local.
  for (auto h : {"X-Forwarded-For", "X-Real-Ip", "Forwarded"}) {
    if (req.has_header(h)) return false;
  }
  std::string_view peer = platform::trim_space(req.remote_address());
  std::string host(peer);
  if (auto hp = platform::net::split_host_port(peer)) host = hp->first;
  auto ip = platform::net::parse_ip(host);
  if (!ip || !ip->is_loopback()) return false;
  return loopback_host_port(req.host());
}

// dev_unauth_allowed under the middleware's options: with no lookup given, the process
// environment is read straight, with no copy of its values.
bool dev_caller_allowed(const httpd::Request& req, const CallerOptions& opts) {
  if (opts.env) return dev_unauth_allowed(req, opts.env);
  const char* allow = std::getenv("MALVOSS_DEV_ALLOW_UNAUTH");
  if (!allow || !dev_switch_on(allow)) [[likely]]
    return false;
  const char* env_name = std::getenv("MALVOSS_ENV");
  return dev_rule_holds(req, env_name ? env_name : "");
}

}  // namespace

bool dev_unauth_allowed(const httpd::Request& req, const EnvLookup& env) {
  if (!dev_switch_on(env("MALVOSS_DEV_ALLOW_UNAUTH"))) return false;
  return dev_rule_holds(req, env("MALVOSS_ENV"));
}

namespace {

// The answer when no token needs parsing: the development caller under its rule, else anonymous
// for a request without an Authorization header; nullopt when the header must be parsed.
std::optional<ParsedCaller> caller_without_parse(const httpd::Request& req, const CallerOptions& opts) {
  if (dev_caller_allowed(req, opts)) {
    Caller dev;
    dev.uin = 1;
    dev.org_id = 1;
    dev.kind = std::string(types::kCallerKindUser);
    dev.state = types::kAuthStateSucc;
    return ParsedCaller{dev, {}};
  }
  if (!req.has_header("Authorization")) return ParsedCaller{};
  return std::nullopt;
}

// parse_caller_from_request once the dev rule did not apply and an Authorization header came.
// `ctx` is the request's context, or what the request's context is about to be.
platform::Awaitable<ParsedCaller> parse_authorization(const httpd::Request& req, const platform::Context& ctx,
                                                      const std::shared_ptr<const TokenParser>& parser,
                                                      platform::BlockingPool& pool, const CallerOptions& opts) {
  // The parse in place when the parser waits on nothing, else nullopt: the caller then awaits
  // parse_on_pool. (A co_await inside ?: is miscompiled by g++ 12: it stays a statement.)
  auto parse_here = [&](bool worker, std::string_view token) -> std::optional<platform::Result<Caller>> {
    if (!parser->parse_never_waits(worker)) return std::nullopt;
    return parse_in_place(ctx, *parser, opts.parse_timeout, worker, token);
  };
  const std::string_view header = req.header("Authorization");
  std::string token = extract_token_from_header(header);
  // One result for every parse below: the coroutine's frame stays small enough for the
  // runtime's recycled frames.
  std::optional<platform::Result<Caller>> r;
  if (skip_auth_paths().contains(req.path())) {
    if (token.empty()) co_return ParsedCaller{};
    r = parse_here(false, token);
    if (!r) r = co_await parse_on_pool(ctx, parser, pool, opts.parse_timeout, false, token);
    if (*r && (*r)->state == types::kAuthStateSucc) co_return ParsedCaller{std::move(**r), std::move(token)};
    co_return ParsedCaller{Caller{}, std::move(token)};
  }
  if (token.empty()) {
    logs::debug_contextw(ctx, "no valid token found in request", "authHeader", header);
    co_return ParsedCaller{};
  }
  if (is_worker_token(token)) {
    r = parse_here(true, token);
    if (!r) r = co_await parse_on_pool(ctx, parser, pool, opts.parse_timeout, true, token);
    if (!*r) {
      logs::warn_contextw(ctx, "parse worker token failed", "error", r->error());
      co_return ParsedCaller{invalid_caller(), std::move(token)};
    }
    if ((*r)->state == types::kAuthStateSucc) co_return ParsedCaller{std::move(**r), std::move(token)};
    co_return ParsedCaller{invalid_caller(), std::move(token)};
  }
  std::optional<platform::Error> user_error;
  r = parse_here(false, token);
  if (!r) r = co_await parse_on_pool(ctx, parser, pool, opts.parse_timeout, false, token);
  if (*r && (*r)->state == types::kAuthStateSucc) co_return ParsedCaller{std::move(**r), std::move(token)};
  if (!*r) {
    user_error = r->error();
    logs::debug_contextw(ctx, "parse user token failed", "error", r->error());
  }
  r = parse_here(true, token);
  if (!r) r = co_await parse_on_pool(ctx, parser, pool, opts.parse_timeout, true, token);
  if (*r && (*r)->state == types::kAuthStateSucc) co_return ParsedCaller{std::move(**r), std::move(token)};
  if (!*r) logs::warn_contextw(ctx, "parse auth token failed", "user_error", user_error, "worker_error", r->error());
  co_return ParsedCaller{invalid_caller(), std::move(token)};
}

}  // namespace

platform::Awaitable<ParsedCaller> parse_caller_from_request(httpd::Request& req, const std::shared_ptr<const TokenParser>& parser,
                                                            platform::BlockingPool& pool, const CallerOptions& opts) {
  if (auto known = caller_without_parse(req, opts)) co_return std::move(*known);
  co_return co_await parse_authorization(req, req.context(), parser, pool, opts);
}

httpd::Middleware caller_middleware(std::shared_ptr<const TokenParser> parser, platform::BlockingPool& pool,
                                    CallerOptions opts) {
  auto shared = std::make_shared<CallerOptions>(std::move(opts));
  return [parser = std::move(parser), &pool, shared](httpd::Request& req, httpd::Response& res,
                                                      httpd::Next& next) -> platform::Awaitable<void> {
    // The request id, trace, caller and token in one allocation, reached through one context
    // value; the store's entries are references into it.
    auto id = std::make_shared<auth::RequestIdentity>();
    types::Trace& trace = id->trace;
    trace.request_id = req.header("X-Request-ID");
    if (trace.request_id.empty()) trace.request_id = platform::crypto::uuid_v4_hex();
    const std::string& request_id = trace.request_id;
    const std::string_view trace_header = req.header("X-Trace-ID");

    req.store().set("reqid", request_id);
    res.set_header("X-Request-ID", request_id);
    logs::set_context_fields(req.context(), "req_id", request_id);
    // platform/sql cannot see the identity: its statement log keeps a copy of its own.
    // Set on the request once, with the identity: only a token parse reads it before that.
    platform::Context ctx = platform::with_value(req.context(), platform::sql::kRequestIdKey, request_id);

    // parse_caller_from_request, with a coroutine only for a token: most requests of an
    // anonymous client carry none.
    // (A co_await inside ?: is miscompiled by g++ 12: keep it a statement of its own.)
    ParsedCaller parsed;
    if (auto known = caller_without_parse(req, *shared)) {
      parsed = std::move(*known);
    } else {
      parsed = co_await parse_authorization(req, ctx, parser, pool, *shared);
    }

    if (trace_header.empty()) trace.trace_id = request_id;
    else trace.trace_id = trace_header;
    id->caller = std::move(parsed.caller);
    id->token = std::move(parsed.token);

    std::shared_ptr<const auth::RequestIdentity> held = std::move(id);
    auth::Identity refs = auth::refs(held);
    if (!held->token.empty()) ctx = auth::with_bearer_token(ctx, held->token);
    auth::with_router_context(req.store(), refs, held->token);
    req.set_context(platform::with_value(ctx, auth::kIdentityKey, std::move(refs)));
    co_await next();
  };
}

httpd::Middleware require_caller_org() {
  return [](httpd::Request& req, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
    auto id = auth::from_router_context(req.store());
    if (!id.caller || id.caller->org_id == 0 || id.caller->state != types::kAuthStateSucc) {
      response::abort_error(res, 401, response::kCodeUnauthorized, "not authenticated");
      co_return;
    }
    co_await next();
  };
}

}  // namespace malvoss::api::middleware
