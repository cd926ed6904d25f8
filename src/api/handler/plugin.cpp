/*
 * Exposes the plugin service over HTTP and runs the browser side of the MCP OAuth flow. A route on
 * the organisation group resolves the caller, validates its path, query or body, then passes a
 * closure to `call_service` or `call_service_with`, which get the blocking pool and the shared
 * error table. The OAuth flow spans three routes: the start route puts the attempt's state in a
 * cookie, the provider's callback passes that cookie and the query to the service, and a redirect
 * leads to a fixed result page. Cookie name, cookie path and callback URL must stay in step across
 * them.
 */
#include "api/handler/plugin.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/auth/identity.hpp"
#include "api/handler/call.hpp"
#include "api/response/bind.hpp"
#include "api/response/query.hpp"
#include "platform/http/url.hpp"
#include "platform/httpd/cookie.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::handler {

namespace plugin = service::plugin;
using C = const platform::Context&;
using platform::trim_space;

namespace {

constexpr std::string_view kOrgIdentityRequired = "organization identity is required";
// The normalised platform code is appended to this, so attempts for different platforms in one
// browser keep separate cookies.
constexpr std::string_view kOAuthCookiePrefix = "tovrin_mcp_oauth_";
// Must be a prefix of the callback route's full path, "/v1/plugins/mcp/oauth/<code>/callback";
// otherwise the browser would not send the cookie back there. The "/plugins/mcp/platforms/" routes
// lie outside it.
constexpr std::string_view kOAuthCookiePath = "/v1/plugins/mcp/oauth/";
// In seconds, as cookie Max-Age is: the browser drops the state ten minutes after the start, and a
// later callback arrives without it.
constexpr long long kOAuthCookieMaxAge = 600;

// The caller with an organisation, or the 401 answered.
std::optional<types::Caller> plugin_caller(httpd::Request& req, httpd::Response& res) {
  auto id = auth::from_router_context(req.store());
  // An `org_id` of 0 is treated like a missing caller, so past this check the routes can rely on a
  // nonzero organisation.
  if (!id.caller || id.caller->org_id == 0) {
    response::abort_error(res, 401, response::kCodeUnauthorized, kOrgIdentityRequired);
    return std::nullopt;
  }
  return *id.caller;
}

// The trimmed path value, or the 400 answered with `required`.
std::optional<std::string> path_value(httpd::Request& req, httpd::Response& res, std::string_view name,
                                      std::string_view required) {
  // An owned copy, because callers move it into a shared string that the pool closure keeps. A
  // value of whitespace alone trims to nothing and is refused like a missing one.
  std::string v(trim_space(req.path_value(name)));
  if (v.empty()) {
    response::abort_error(res, 400, response::kCodeBadRequest, required);
    return std::nullopt;
  }
  return v;
}

// A route that reads only the caller and one path value, then answers the service call
// `op(svc, ctx, org, uin, value)`.
template <class Op>
httpd::Handler caller_and_path(std::shared_ptr<const plugin::PluginService> svc, platform::BlockingPool* pool,
                               const response::ErrorMap& errs, std::string_view name, std::string_view required,
                               Op op) {
  // `name` and `required` are captured as views and `errs` by reference, so they must live as long
  // as the route. String literals do; a temporary `std::string` would leave the views dangling.
  return [svc, pool, &errs, name, required, op](httpd::Request& req,
                                                 httpd::Response& res) -> platform::Awaitable<void> {
    auto caller = plugin_caller(req, res);
    if (!caller) co_return;
    auto v = path_value(req, res, name, required);
    if (!v) co_return;
    // Moved into shared ownership so that the closure below carries the value itself and does not
    // point into this coroutine's frame.
    auto value = std::make_shared<const std::string>(std::move(*v));
    const auto org = caller->org_id, uin = caller->uin;
    auto call = [svc, value, org, uin, op](C ctx) { return op(*svc, ctx, org, uin, *value); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  };
}

// Writes the answer but cannot end the calling coroutine: the caller must `co_return` right after
// it, or the service call would still run.
void bad_request(httpd::Response& res, std::string_view message) {
  response::abort_error(res, 400, response::kCodeBadRequest, message);
}

// Checks of "/plugins/skills"; empty when the request is well formed.
std::string_view skill_mode_error(const plugin::AddSkillPluginRequest& in) {
  // Mode and sources are judged after trimming, so " file " is accepted and a blank `github_url`
  // counts as absent. The comparison is case-sensitive: "File" falls through to the last message.
  const auto mode = trim_space(in.mode);
  const bool has_file = !trim_space(in.file_upload_id).empty();
  const bool has_github = !trim_space(in.github_url).empty();
  // Exactly the matching source must be present. With mode "file" and both `file_upload_id` and
  // `github_url` set, `has_file && !has_github` is false and the message comes back; with the
  // upload id alone the result is empty. The returned views point at literals, so they stay valid
  // for the caller.
  if (mode == "file") return has_file && !has_github ? "" : "file mode requires file_upload_id only";
  if (mode == "github") return has_github && !has_file ? "" : "github mode requires github_url only";
  return "mode must be file or github";
}

// The page of "/plugins/callback".
struct CallbackPage {
  int status;
  std::string_view title;
  std::string_view paragraph;
};
constexpr CallbackPage kPageSuccess{200, "连接成功", "可以关闭此窗口，返回 Tovrin。"};
// A failed connection still answers 200: the request for the page was well formed, and the outcome
// is told in its text. Only `kPageInvalid` carries an error status.
constexpr CallbackPage kPageNotCompleted{200, "连接未完成", "请关闭此窗口后，在 Tovrin 中重新连接。"};
constexpr CallbackPage kPageInvalid{400, "请求无效", "请关闭此窗口后重新发起连接。"};

// Title and paragraph go into the markup without escaping, so a `CallbackPage` must hold fixed
// literals and never text taken from a request. The title is used twice, in the head and as the
// heading.
void write_page(httpd::Response& res, const CallbackPage& page) {
  std::string html;
  html += "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>";
  html += page.title;
  html +=
      "</title></head><body style=\"font-family:system-ui,sans-serif;margin:4rem;text-align:center;"
      "color:#202124\"><h1>";
  html += page.title;
  html += "</h1><p>";
  html += page.paragraph;
  html += "</p></body></html>";
  // Header and status come before `write`, since HTTP sends them ahead of the body.
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_status(page.status);
  res.write(html);
}

}  // namespace

// Forwards the service's own table, so the handler adds no mapping. The routes keep a reference to
// it, which must stay valid as long as they do.
const response::ErrorMap& plugin_service_errors() { return plugin::plugin_error_map(); }

std::string plugin_callback_url(std::string_view platform_code, std::string_view result) {
  // Going through the encoder keeps a platform code from breaking the query: the code "a&b"
  // becomes "plugin=a%26b" instead of starting a second parameter.
  platform::url::Values q;
  q["flow"] = {"mcp_oauth"};
  q["plugin"] = {std::string(platform_code)};
  q["result"] = {std::string(result)};
  // The path must match the "/plugins/callback" route below, mounted on the "/v1" group; that
  // route reads these same three keys and the same "mcp_oauth" flow value.
  return "/v1/plugins/callback?" + platform::url::encode_values(q);
}

void set_plugin_callback_security_headers(httpd::Response& res) {
  // Blocks scripts, forms, framing and outside resources. Inline style has to stay allowed,
  // because `write_page` styles its body through a `style` attribute.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'");
  // The callback's address carries the provider's code and the state; without this header they
  // could travel on in a Referer.
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

std::string plugin_oauth_cookie_name(std::string_view platform_code) {
  // Trimming and lower-casing make the start and callback routes agree on one name even if the
  // code is spelled differently in their paths: " Demo " and "demo" both end in "demo". Build the
  // name here in both places, or the callback will not find the cookie.
  return std::string(kOAuthCookiePrefix) + platform::to_lower(trim_space(platform_code));
}

PluginHandler::PluginHandler(std::shared_ptr<const plugin::PluginService> svc, platform::BlockingPool& pool)
    : svc_(std::move(svc)), pool_(&pool) {}

void PluginHandler::register_routes(httpd::Group& g) const {
  // The lambdas copy the service pointer and the pool pointer and never capture `this`, so the
  // handler object need not outlive the registration.
  auto svc = svc_;
  auto* pool = pool_;
  const auto& errs = plugin_service_errors();

  g.get("/plugins", [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto caller = plugin_caller(req, res);
    // The 401 is already written at this point; continuing would answer the request twice.
    if (!caller) co_return;
    auto in = std::make_shared<plugin::ListPluginsRequest>();
    if (!response::bind_query(req, res, *in)) co_return;
    const auto org = caller->org_id, uin = caller->uin;
    auto call = [svc, in, org, uin](C ctx) { return svc->list_plugins(ctx, org, uin, *in); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  });

  g.get("/plugins/installation-status",
        [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          auto caller = plugin_caller(req, res);
          if (!caller) co_return;
          auto in = std::make_shared<plugin::GetPluginInstallationStatusRequest>();
          if (!response::bind_query(req, res, *in)) co_return;
          // Blank values are refused here, but the trimmed text is not stored back: the service
          // gets `kind` and `code` as they were bound.
          if (trim_space(in->kind).empty() || trim_space(in->code).empty()) {
            bad_request(res, "kind and code are required");
            co_return;
          }
          const auto org = caller->org_id, uin = caller->uin;
          auto call = [svc, in, org, uin](C ctx) { return svc->get_plugin_installation_status(ctx, org, uin, in.get()); };
          co_await call_service(req, res, *pool, errs, std::move(call));
        });

  g.post("/plugins/skills", [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto caller = plugin_caller(req, res);
    if (!caller) co_return;
    auto in = std::make_shared<plugin::AddSkillPluginRequest>();
    if (!co_await response::bind_json(req, res, *in)) co_return;
    // Checked after binding and before the pool is used, so a contradictory request never reaches
    // the service.
    if (auto e = skill_mode_error(*in); !e.empty()) {
      bad_request(res, e);
      co_return;
    }
    const auto org = caller->org_id, uin = caller->uin;
    auto call = [svc, in, org, uin](C ctx) { return svc->add_skill_plugin(ctx, org, uin, in.get()); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  });

  g.post("/plugins/skills/download-urls",
         [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
           auto caller = plugin_caller(req, res);
           if (!caller) co_return;
           auto in = std::make_shared<plugin::ResolveSkillDownloadURLsRequest>();
           if (!co_await response::bind_json(req, res, *in)) co_return;
           // A worker is identified by its `worker_id`, any other caller by its `uin`, and the
           // kind passed along says which of the two the id is. A caller kind other than worker is
           // therefore handed on as a user.
           const bool worker = caller->kind == types::kCallerKindWorker;
           auto kind = std::make_shared<const std::string>(worker ? types::kCallerKindWorker : types::kCallerKindUser);
           const auto org = caller->org_id;
           const auto id = worker ? caller->worker_id : caller->uin;
           auto call = [svc, in, kind, org, id](C ctx) {
             return svc->resolve_skill_download_urls(ctx, org, *kind, id, in.get());
           };
           co_await call_service(req, res, *pool, errs, std::move(call));
         });

  g.post("/plugins/mcp", [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto caller = plugin_caller(req, res);
    if (!caller) co_return;
    auto in = std::make_shared<plugin::AddMCPPluginRequest>();
    // Binds into the `MCPPluginConfig` part alone, so the body cannot fill members that
    // `AddMCPPluginRequest` declares itself; those keep their initial values. `update_mcp` below
    // does the same.
    if (!co_await response::bind_json(req, res, static_cast<plugin::MCPPluginConfig&>(*in))) co_return;
    const auto org = caller->org_id, uin = caller->uin;
    auto call = [svc, in, org, uin](C ctx) { return svc->add_mcp_plugin(ctx, org, uin, in.get()); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  });

  g.post("/plugins/mcp/test", [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    // The caller is needed just for the 401: the test call receives neither organisation nor user.
    if (!plugin_caller(req, res)) co_return;
    auto in = std::make_shared<plugin::TestMCPPluginRequest>();
    if (!co_await response::bind_json(req, res, *in)) co_return;
    auto call = [svc, in](C ctx) { return svc->test_mcp_plugin(ctx, in.get()); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  });

  // ---- MCP platforms ----

  g.get("/plugins/mcp/platforms", [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto caller = plugin_caller(req, res);
    if (!caller) co_return;
    const auto org = caller->org_id, uin = caller->uin;
    auto call = [svc, org, uin](C ctx) { return svc->list_mcp_platforms(ctx, org, uin); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  });

  g.post("/plugins/mcp/platforms/:platform_code/connect",
         [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
           auto caller = plugin_caller(req, res);
           if (!caller) co_return;
           auto code = path_value(req, res, "platform_code", "platform_code is required");
           if (!code) co_return;
           auto in = std::make_shared<plugin::ConnectMCPPlatformRequest>();
           // A body-less connect passes no form values. Without a length header only a chunked
           // request has a body.
           const auto length = req.content_length();
           // A length of 0 means no body, a positive one a body. With no length, a request with
           // "Transfer-Encoding: chunked" is bound, and one without that header skips binding and
           // passes `in` with its initial values.
           const bool has_body = length ? *length != 0 : !req.header("Transfer-Encoding").empty();
           if (has_body && !co_await response::bind_json(req, res, *in)) co_return;
           auto pc = std::make_shared<const std::string>(std::move(*code));
           const auto org = caller->org_id, uin = caller->uin;
           auto call = [svc, in, pc, org, uin](C ctx) { return svc->connect_mcp_platform(ctx, org, uin, *pc, in.get()); };
           co_await call_service(req, res, *pool, errs, std::move(call));
         });

  // Both strings must be literals, as `caller_and_path` keeps views of them. The generic lambda
  // only picks the service operation; caller and path checks happen in the wrapper.
  g.post("/plugins/mcp/platforms/:platform_code/test", caller_and_path(svc, pool, errs, "platform_code", "platform_code is required",
                                   [](const plugin::PluginService& s, C ctx, auto org, auto uin, const std::string& v) {
                                     return s.test_mcp_platform(ctx, org, uin, v);
                                   }));

  g.post("/plugins/mcp/platforms/:platform_code/oauth/start",
         [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
           auto caller = plugin_caller(req, res);
           if (!caller) co_return;
           auto code = path_value(req, res, "platform_code", "platform_code is required");
           if (!code) co_return;
           auto pc = std::make_shared<const std::string>(std::move(*code));
           const auto org = caller->org_id, uin = caller->uin;
           // Behind a TLS-terminating proxy the cookie is sent over TLS only.
           const bool secure = platform::to_lower(trim_space(req.header("X-Forwarded-Proto"))) == "https";
           auto call = [svc, pc, org, uin](C ctx) { return svc->start_mcp_platform_oauth(ctx, org, uin, *pc); };
           // Owns `pc` and copies `secure`, because it is handed over to run once the service has
           // produced the new state, which is not known before.
           auto answer = [pc, secure](httpd::Response& r, const plugin::StartMCPPlatformOAuthResponse& v) {
             // The cookie is set before `success` writes the body, as it travels in a header. Lax
             // is needed because the provider's redirect is a cross-site top-level GET: Strict
             // would withhold the cookie there and the callback would see no state. Scripts cannot
             // read it, being `http_only`.
             httpd::set_cookie(r, httpd::Cookie{.name = plugin_oauth_cookie_name(*pc),
                                                .value = v.state,
                                                .path = std::string(kOAuthCookiePath),
                                                .max_age = kOAuthCookieMaxAge,
                                                .http_only = true,
                                                .secure = secure,
                                                .same_site = httpd::SameSite::lax});
             response::success(r, v);
           };
           co_await call_service_with(req, res, *pool, errs, std::move(call), std::move(answer));
         });

  g.get("/plugins/mcp/platforms/:platform_code/oauth/status",
        [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          auto caller = plugin_caller(req, res);
          if (!caller) co_return;
          auto pc = std::make_shared<const std::string>(trim_space(req.path_value("platform_code")));
          auto attempt = std::make_shared<const std::string>(trim_space(req.query_value("attempt_id")));
          // Both values are read first and refused with one joint message, which is why
          // `path_value` is not used here.
          if (pc->empty() || attempt->empty()) {
            bad_request(res, "platform_code and attempt_id are required");
            co_return;
          }
          const auto org = caller->org_id, uin = caller->uin;
          auto call = [svc, pc, attempt, org, uin](C ctx) {
            return svc->get_mcp_platform_oauth_status(ctx, org, uin, *pc, *attempt);
          };
          co_await call_service(req, res, *pool, errs, std::move(call));
        });

  // ---- One plugin ----

  auto update_mcp = [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto caller = plugin_caller(req, res);
    if (!caller) co_return;
    // Reads "plugin_id", which the shared PUT route at the end of this method fills in from its
    // own path parts before it calls this lambda.
    auto id = path_value(req, res, "plugin_id", "plugin_id is required");
    if (!id) co_return;
    auto in = std::make_shared<plugin::UpdateMCPPluginRequest>();
    if (!co_await response::bind_json(req, res, static_cast<plugin::MCPPluginConfig&>(*in))) co_return;
    auto pid = std::make_shared<const std::string>(std::move(*id));
    const auto org = caller->org_id, uin = caller->uin;
    auto call = [svc, in, pid, org, uin](C ctx) { return svc->update_mcp_plugin(ctx, org, uin, *pid, in.get()); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  };

  // A literal path beside "/plugins/:plugin_id": a GET for "builtin-skills" is meant for this
  // list, not for a plugin of that id.
  g.get("/plugins/builtin-skills", [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    if (!plugin_caller(req, res)) co_return;
    auto call = [svc](C ctx) { return svc->list_builtin_skills(ctx); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  });

  g.del("/plugins/:plugin_id", [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto caller = plugin_caller(req, res);
    if (!caller) co_return;
    auto id = path_value(req, res, "plugin_id", "plugin_id is required");
    if (!id) co_return;
    auto in = std::make_shared<plugin::DeletePluginRequest>();
    // The delete options come from the query, not from a body.
    if (!response::bind_query(req, res, *in)) co_return;
    auto pid = std::make_shared<const std::string>(std::move(*id));
    const auto org = caller->org_id, uin = caller->uin;
    auto call = [svc, in, pid, org, uin](C ctx) { return svc->delete_plugin(ctx, org, uin, *pid, *in); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  });

  g.get("/plugins/:plugin_id", caller_and_path(svc, pool, errs, "plugin_id", "plugin_id is required",
                                   [](const plugin::PluginService& s, C ctx, auto org, auto uin, const std::string& v) {
                                     return s.get_plugin(ctx, org, uin, v);
                                   }));

  g.get("/plugins/:plugin_id/versions", caller_and_path(svc, pool, errs, "plugin_id", "plugin_id is required",
                                   [](const plugin::PluginService& s, C ctx, auto org, auto uin, const std::string& v) {
                                     return s.list_plugin_versions(ctx, org, uin, v);
                                   }));

  g.get("/plugins/:plugin_id/permissions", caller_and_path(svc, pool, errs, "plugin_id", "plugin_id is required",
                                   [](const plugin::PluginService& s, C ctx, auto org, auto uin, const std::string& v) {
                                     return s.get_plugin_permissions(ctx, org, uin, v);
                                   }));

  auto update_permissions = [svc, pool, &errs](httpd::Request& req,
                                               httpd::Response& res) -> platform::Awaitable<void> {
          auto caller = plugin_caller(req, res);
          if (!caller) co_return;
          // As in `update_mcp`, "plugin_id" is set by the PUT route below; the lambda is not
          // registered on its own.
          auto id = path_value(req, res, "plugin_id", "plugin_id is required");
          if (!id) co_return;
          auto in = std::make_shared<plugin::UpdatePluginPermissionsRequest>();
          if (!co_await response::bind_json(req, res, *in)) co_return;
          auto pid = std::make_shared<const std::string>(std::move(*id));
          const auto org = caller->org_id, uin = caller->uin;
          auto call = [svc, in, pid, org, uin](C ctx) {
            return svc->update_plugin_permissions(ctx, org, uin, *pid, in.get());
          };
          co_await call_service(req, res, *pool, errs, std::move(call));
  };

  // PUT "/plugins/mcp/:plugin_id" and PUT "/plugins/:plugin_id/permissions" overlap on
  // "/plugins/mcp/permissions", which the router refuses as ambiguous: one route serves both,
  // the literal "mcp" first.
  g.put("/plugins/:plugin_ref/:plugin_part",
        [update_mcp, update_permissions](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          // Owned copies, so writing "plugin_id" into the request cannot disturb them. They are
          // compared untrimmed; the lambdas trim the id later.
          const std::string ref(req.path_value("plugin_ref"));
          const std::string part(req.path_value("plugin_part"));
          if (ref == "mcp") {
            // "/plugins/mcp/permissions" lands here and updates the MCP plugin with id
            // "permissions", while "/plugins/abc/permissions" goes on to the next branch with id
            // "abc". Swapping the tests would turn the first into a permission update of "mcp".
            req.set_path_value("plugin_id", part);
            co_await update_mcp(req, res);
          } else if (part == "permissions") {
            req.set_path_value("plugin_id", ref);
            co_await update_permissions(req, res);
          } else {
            // Reached with, say, "/plugins/abc/versions", for which there is no PUT. Neither
            // lambda runs, so no caller check of this handler precedes the 404.
            httpd::error(res, "404 page not found", 404);
          }
        });
}

void PluginHandler::register_oauth_callback_routes(httpd::Group& g) const {
  // Neither route below uses the error table: outcomes are shown to a browser as a redirect or a
  // page.
  auto svc = svc_;
  auto* pool = pool_;

  g.get("/plugins/mcp/oauth/:platform_code/callback",
        [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          auto pc = std::make_shared<const std::string>(trim_space(req.path_value("platform_code")));
          auto state = std::make_shared<const std::string>(trim_space(req.query_value("state")));
          auto code = std::make_shared<const std::string>(trim_space(req.query_value("code")));
          auto perr = std::make_shared<const std::string>(trim_space(req.query_value("error")));
          // A missing cookie becomes an empty string and is passed on; comparing it with `state`
          // is left to the service.
          auto cookie =
              std::make_shared<const std::string>(httpd::read_cookie(req, plugin_oauth_cookie_name(*pc)).value_or(""));
          // Copied by value, as the closure carries its own context to the pool. This route calls
          // `pool->run` directly because it answers with a redirect whatever the result.
          const platform::Context ctx = req.context();
          auto run = [svc, ctx, pc, state, code, perr, cookie]() {
            return svc->complete_mcp_platform_oauth(ctx, *pc, *state, *code, *perr, *cookie);
          };
          auto r = co_await pool->run(ctx, std::move(run));
          set_plugin_callback_security_headers(res);
          // The error text stays with the attempt; the browser learns only the outcome.
          const bool ok = r && r->connected;
          // 303 makes the browser fetch the result page with GET, and the new address holds
          // neither the provider's code nor the state.
          httpd::redirect(req, res, plugin_callback_url(*pc, ok ? "success" : "failed"), 303);
        });

  g.get("/plugins/callback", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    set_plugin_callback_security_headers(res);
    const std::string flow(trim_space(req.query_value("flow")));
    const std::string code(trim_space(req.query_value("plugin")));
    const std::string result(trim_space(req.query_value("result")));
    // The plugin value must be present but is not written to the page. The page reflects the query
    // alone and looks up no attempt.
    if (flow == "mcp_oauth" && !code.empty()) {
      if (result == "success") {
        write_page(res, kPageSuccess);
        co_return;
      }
      if (result == "failed") {
        write_page(res, kPageNotCompleted);
        co_return;
      }
    }
    // Covers a wrong flow, a missing plugin and an unknown outcome:
    // "flow=mcp_oauth&plugin=demo&result=ok" passes the outer test, matches neither result and
    // ends here with 400.
    write_page(res, kPageInvalid);
    co_return;
  });
}

}  // namespace malvoss::api::handler
