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
  // An audience of "worker" is in the text as the word itself or behind an escape: a payload
  // with neither (every user token's) needs no parse.
  if (decoded->find("worker") == std::string::npos && decoded->find('\\') == std::string::npos) return false;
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

// The caller when no token needs parsing: the development caller under its rule, else
// anonymous for a request without an Authorization header. False, with `token` read from the
// header, when the header's token must be parsed.
bool caller_without_parse(const httpd::Request& req, const CallerOptions& opts, Caller& caller, std::string& token) {
  if (dev_caller_allowed(req, opts)) [[unlikely]] {
    caller.uin = 1;
    caller.org_id = 1;
    caller.kind = std::string(types::kCallerKindUser);
    caller.state = types::kAuthStateSucc;
    return true;
  }
  // A value tells the header is there; an empty one still asks for the parse step's verdict.
  const std::string_view header = req.header("Authorization");
  if (header.empty() && !req.has_header("Authorization")) return true;
  token = extract_token_from_header(header);
  return false;
}

[[gnu::cold]] [[gnu::noinline]] void log_no_token(const httpd::Request& req, const platform::Context& ctx) {
  logs::debug_contextw(ctx, "no valid token found in request", "authHeader", req.header("Authorization"));
}

[[gnu::cold]] [[gnu::noinline]] void log_worker_failed(const platform::Context& ctx, const platform::Error& e) {
  logs::warn_contextw(ctx, "parse worker token failed", "error", e);
}

[[gnu::cold]] [[gnu::noinline]] void log_both_failed(const platform::Context& ctx,
                                                     const std::optional<platform::Error>& user_error,
                                                     const platform::Error& worker_error) {
  logs::warn_contextw(ctx, "parse auth token failed", "user_error", user_error, "worker_error", worker_error);
}

// The parses of a request's token, as steps the caller's own coroutine drives: a parse that
// waits on nothing runs in place inside run(); one that may wait is left to the caller, who
// awaits it on the pool and hands its result to run() again. No coroutine of its own.
class TokenParses {
 public:
  // Runs the steps, `r` holding the result of the parse last left to the caller (none at first).
  // False once `caller` is known; true when the next parse, of worker(), is the caller's.
  bool run(const httpd::Request& req, const platform::Context& ctx, const TokenParser& parser,
           std::chrono::milliseconds timeout, std::string_view token, Caller& caller,
           std::optional<platform::Result<Caller>>& r) {
    for (;;) {
      if (!r) {
        if (step_ == Step::start && !start(req, ctx, token)) return false;
        if (!parser.parse_never_waits(worker())) return true;
        r.emplace(parse_in_place(ctx, parser, timeout, worker(), token));  // r is empty: no assignment
      }
      const bool succ = *r && (*r)->state == types::kAuthStateSucc;
      if (succ) {
        caller = std::move(**r);
        return false;
      }
      switch (step_) {
        case Step::user:
          if (!*r) user_failed(ctx, r->error());
          step_ = Step::user_then_worker;
          r.reset();
          continue;
        case Step::skip_path:
          caller = Caller{};
          return false;
        case Step::worker:
          if (!*r) log_worker_failed(ctx, r->error());
          break;
        default:
          if (!*r) log_both_failed(ctx, user_error_, r->error());
          break;
      }
      caller = invalid_caller();
      return false;
    }
  }
  bool worker() const noexcept { return step_ == Step::worker || step_ == Step::user_then_worker; }

 private:
  // start: the token is not yet looked at; user_then_worker: a user token's parse failed, the
  // same token is tried as a worker's.
  enum class Step : std::uint8_t { start, skip_path, worker, user, user_then_worker };

  // The first parse's step; false when none is needed (the caller stays anonymous).
  bool start(const httpd::Request& req, const platform::Context& ctx, std::string_view token) {
    if (skip_auth_paths().contains(req.path())) {
      step_ = Step::skip_path;
      return !token.empty();
    }
    if (token.empty()) {
      log_no_token(req, ctx);
      return false;
    }
    step_ = is_worker_token(token) ? Step::worker : Step::user;
    return true;
  }
  [[gnu::cold]] [[gnu::noinline]] void user_failed(const platform::Context& ctx, const platform::Error& e) {
    user_error_ = e;
    logs::debug_contextw(ctx, "parse user token failed", "error", e);
  }

  Step step_ = Step::start;
  std::optional<platform::Error> user_error_;
};

}  // namespace

platform::Awaitable<ParsedCaller> parse_caller_from_request(httpd::Request& req, const std::shared_ptr<const TokenParser>& parser,
                                                            platform::BlockingPool& pool, const CallerOptions& opts) {
  ParsedCaller out;
  if (caller_without_parse(req, opts, out.caller, out.token)) co_return out;
  TokenParses parses;
  std::optional<platform::Result<Caller>> r;
  while (parses.run(req, req.context(), *parser, opts.parse_timeout, out.token, out.caller, r)) {
    r = co_await parse_on_pool(req.context(), parser, pool, opts.parse_timeout, parses.worker(), out.token);
  }
  co_return out;
}

namespace {

// The caller's identity fixed: the trace id, then the token, the store's entries and the
// identity on the request.
void set_identity(httpd::Request& req, std::shared_ptr<auth::RequestIdentity> id, platform::Context ctx,
                  std::string_view trace_header) {
  types::Trace& trace = id->trace;
  if (trace_header.empty()) trace.trace_id = trace.request_id;
  else trace.trace_id = trace_header;

  std::shared_ptr<const auth::RequestIdentity> held = std::move(id);
  auth::Identity refs = auth::refs(held);
  if (!held->token.empty()) ctx = auth::with_bearer_token(ctx, held->token);
  auth::with_router_context(req.store(), refs, held->token);
  req.set_context(platform::with_value(ctx, auth::kIdentityKey, std::move(refs)));
}

// The rest of a request whose token goes to the pool: this coroutine awaits the parses there,
// run() deciding after each. (A plain coroutine with named locals, as parse_on_pool.)
platform::Awaitable<void> parse_on_pool_then_next(httpd::Request& req, httpd::Next& next,
                                                  std::shared_ptr<auth::RequestIdentity> id, platform::Context ctx,
                                                  std::string_view trace_header, TokenParses parses,
                                                  const std::shared_ptr<const TokenParser>& parser,
                                                  platform::BlockingPool& pool, std::chrono::milliseconds timeout) {
  std::optional<platform::Result<Caller>> r;
  do {
    r = co_await parse_on_pool(ctx, parser, pool, timeout, parses.worker(), id->token);
  } while (parses.run(req, ctx, *parser, timeout, id->token, id->caller, r));
  set_identity(req, std::move(id), std::move(ctx), trace_header);
  co_await next();
}

}  // namespace

httpd::Middleware caller_middleware(std::shared_ptr<const TokenParser> parser, platform::BlockingPool& pool,
                                    CallerOptions opts) {
  auto shared = std::make_shared<CallerOptions>(std::move(opts));
  // No coroutine of its own: a request whose caller is known here hands back the next step's
  // awaitable, as Next does; only one whose token goes to the pool gets a frame.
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

    // parse_caller_from_request, straight into the identity.
    if (!caller_without_parse(req, *shared, id->caller, id->token)) {
      TokenParses parses;
      std::optional<platform::Result<Caller>> r;
      if (parses.run(req, ctx, *parser, shared->parse_timeout, id->token, id->caller, r)) {
        return parse_on_pool_then_next(req, next, std::move(id), std::move(ctx), trace_header, std::move(parses),
                                       parser, pool, shared->parse_timeout);
      }
    }
    set_identity(req, std::move(id), std::move(ctx), trace_header);
    return next();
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
