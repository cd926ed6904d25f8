/*
 * Runs a request through two gates before the wrapped handler. The cross-origin check comes first,
 * ahead of the open-path test, so a login is held to it too. Other paths then have their principal
 * resolved on the blocking pool, with the first-run rule as fallback when nobody is found. The
 * principal goes into the request context before the handler is awaited, and a refusal ends the
 * request without calling it.
 */
#include "controlplane/middleware.hpp"

#include <utility>

#include "platform/httpd/cookie.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane {

namespace {

struct AuthErrorResponse {
  std::string code;
  std::string message;

  static constexpr auto json_record() {
    using T = AuthErrorResponse;
    return platform::json::record("authErrorResponse", platform::json::field("code", &T::code),
                                  platform::json::field("message", &T::message));
  }
};

bool state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Parameters after the first ';' are ignored and case does not matter: "Application/JSON;
// charset=utf-8" is cut to "Application/JSON" and matches. An empty value does not.
bool json_content_type(std::string_view value) {
  auto semi = value.find(';');
  auto media = platform::trim_space(value.substr(0, semi == std::string_view::npos ? value.size() : semi));
  return platform::equal_fold(media, "application/json");
}

}  // namespace

// `pool` is kept by reference and must outlive this object.
AuthMiddleware::AuthMiddleware(platform::httpd::Handler next, const authn::Resolver::Options& resolver,
                               platform::BlockingPool& pool)
    : next_(std::move(next)), options_(resolver), pool_(pool) {
  resolver_ = std::make_shared<authn::Resolver>(options_);
}

// Matches are exact: "/api" has no trailing slash and is open, while "/api/auth/login/" is
// protected.
bool AuthMiddleware::open_path(std::string_view path) {
  if (!path.starts_with("/api/")) return true;
  return path == "/api/auth/login" || path == "/api/auth/methods" || path == "/api/auth/register" ||
         path == "/api/agent/connect";
}

std::string_view AuthMiddleware::cross_origin_refusal(const platform::httpd::Request& req) {
  if (!state_changing(req.method())) return {};
  const std::string_view path = req.path();
  if (!path.starts_with("/api/") || path == "/api/agent/connect") return {};
  if (req.header("X-Requested-With").empty() && !json_content_type(req.header("Content-Type")))
    return "state-changing requests need a JSON body or X-Requested-With";
  const std::string_view origin = req.header("Origin");
  // A request without Origin passes here, having already met the header rule above.
  if (!origin.empty() && !authn::same_origin(authn::RequestFacts::of(req), origin)) return "cross-origin request refused";
  return {};
}

bool AuthMiddleware::first_run_local_request(const platform::Context& ctx, const authn::RequestFacts& facts) const {
  if (!options_.store) return false;
  if (!authn::is_local_request(facts, options_.listen_addr)) return false;
  // A failed count is treated as "accounts exist", so a store error never grants administrator
  // rights.
  auto n = options_.store->count_users(ctx);
  return n && *n == 0;
}

void AuthMiddleware::refresh_session_cookie(platform::httpd::Response& res, const platform::httpd::Request& req,
                                            const authn::Principal& p) const {
  if (p.kind != "user" || options_.session_ttl <= platform::Duration::zero()) return;
  std::string name(platform::trim_space(options_.cookie_name));
  if (name.empty()) name = std::string(authn::kSessionCookieName);
  // A user who came in by Bearer token has no cookie to read, so none is set. Otherwise the same
  // value is sent again with a full lifetime.
  auto value = platform::httpd::read_cookie(req, name);
  if (!value || value->empty()) return;
  authn::set_session_cookie(res, req, *value, options_.session_ttl);
}

void AuthMiddleware::write_auth_error(platform::httpd::Response& res, int status, std::string_view code,
                                      std::string_view message) {
  platform::httpd::write_json(res, status, AuthErrorResponse{std::string(code), std::string(message)});
}

platform::Awaitable<void> AuthMiddleware::serve(platform::httpd::Request& req, platform::httpd::Response& res) {
  if (auto why = cross_origin_refusal(req); !why.empty()) {
    write_auth_error(res, 403, "forbidden", why);
    co_return;
  }
  if (open_path(req.path())) {
    co_await next_(req, res);
    co_return;
  }
  auto resolver = resolver_;
  auto facts = authn::RequestFacts::of(req);
  auto ctx = req.context();
  // Runs on a pool thread because the store calls block. It holds its own copies of the resolver,
  // facts and context, but `this` is a plain pointer.
  auto resolve = [this, resolver, facts, ctx]() -> platform::Result<std::optional<authn::Principal>> {
    auto p = resolver->resolve(ctx, facts);
    if (!p) return p;
    // Only a lookup that succeeded and found nobody gets here; an error has already returned.
    if (!*p && first_run_local_request(ctx, facts)) {
      return std::optional<authn::Principal>(authn::Principal{.kind = "local", .role = "admin"});
    }
    return p;
  };
  auto found = co_await pool_.run(ctx, std::move(resolve));
  if (!found) {
    // The request's context has ended, so no answer is written.
    if (ctx.err()) co_return;
    write_auth_error(res, 500, "internal_error", "internal error");
    co_return;
  }
  if (!*found) {
    write_auth_error(res, 401, "unauthorized", "unauthorized");
    co_return;
  }
  // Set before the handler runs, while the response is still untouched.
  refresh_session_cookie(res, req, **found);
  req.set_context(authn::with_principal(req.context(), **found));
  co_await next_(req, res);
}

platform::httpd::Handler AuthMiddleware::handler() {
  // The returned handler captures `this`, so the middleware must stay alive and in place as long
  // as it is used.
  return [this](platform::httpd::Request& req, platform::httpd::Response& res) { return serve(req, res); };
}

}  // namespace malvoss::controlplane
