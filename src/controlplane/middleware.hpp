// The authentication middleware in front of the control plane's router: open paths pass, every
// other path under "/api/" needs a principal (resolved, or the first-run local administrator)
// and gets it in its request context; a browser's session cookie is refreshed on every answer.
//
// Local requests act as the administrator. A state-changing request (POST, PUT, PATCH, DELETE)
// counts as local only when it carries "Content-Type: application/json" or "X-Requested-With":
// a web page can send neither across sites without a preflight, so a page the user opens can
// not act as the administrator. Without them, cookie and Bearer resolution still apply.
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
  // A request may take the local administrator's part (the method and header rule above).
  static bool local_eligible(const platform::httpd::Request& req);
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
  std::shared_ptr<authn::Resolver> remote_resolver_;  // the same without the local rule
  platform::BlockingPool& pool_;
};

}  // namespace malvoss::controlplane
