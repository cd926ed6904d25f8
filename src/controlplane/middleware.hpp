// The authentication middleware in front of the control plane's router: open paths pass, every
// other path under "/api/" needs a principal (resolved, or the first-run local administrator)
// and gets it in its request context; a browser's session cookie is refreshed on every answer.
//
// A state-changing request (POST, PUT, PATCH, DELETE) under "/api/" (the agent gateway aside) is
// refused with 403 unless it carries "Content-Type: application/json" or "X-Requested-With",
// and, when it carries an Origin, the request's own origin, whoever the caller is: a page can
// send neither header across origins without a preflight, and its Origin tells where it came
// from, so a page on another site, or on another port of the same host (which a SameSite
// cookie does not stop), cannot act as the user or as the local administrator.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "controlplane/authn/principal.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/http_server.hpp"

namespace malvoss::controlplane {

class AuthMiddleware {
 public:
  // `resolver` is copied; `pool` runs its store calls.
  AuthMiddleware(platform::httpd::Handler next, const authn::Resolver::Options& resolver,
                 platform::BlockingPool& pool);

  platform::Awaitable<void> serve(platform::httpd::Request& req, platform::httpd::Response& res);
  platform::httpd::Handler handler();

  static bool open_path(std::string_view path);
  // Empty when the request may change state (the rule above), else why not.
  static std::string_view cross_origin_refusal(const platform::httpd::Request& req);
  // The first-run rule: local, and no account exists. Blocks on the store.
  bool first_run_local_request(const platform::Context& ctx, const authn::RequestFacts& facts) const;
  void refresh_session_cookie(platform::httpd::Response& res, const platform::httpd::Request& req,
                              const authn::Principal& p) const;
  static void write_auth_error(platform::httpd::Response& res, int status, std::string_view code,
                               std::string_view message);

 private:
  platform::httpd::Handler next_;
  authn::Resolver::Options options_;
  std::shared_ptr<authn::Resolver> resolver_;
  platform::BlockingPool& pool_;
};

}  // namespace malvoss::controlplane
