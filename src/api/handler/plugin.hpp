// The plugin catalogue routes, the MCP platform routes and the OAuth callback routes. The handler
// takes the caller, trims the path value, binds, runs the route's own checks and calls one
// `PluginService` operation; every right is the service's to check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/plugin/contract.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// The answers of every plugin route (the service's one table): 404, 403, 400/40001, 400/40002,
// else a logged 500 with the generic message.
const response::ErrorMap& plugin_service_errors();

// "/v1/plugins/callback?flow=mcp_oauth&plugin=<code>&result=<result>", the query in key order.
std::string plugin_callback_url(std::string_view platform_code, std::string_view result);
// The three headers of both callback routes.
void set_plugin_callback_security_headers(httpd::Response& res);
// The cookie holding an OAuth attempt's state in the browser that started it.
std::string plugin_oauth_cookie_name(std::string_view platform_code);

class PluginHandler {
 public:
  // The service's calls run on `pool`, which must outlive the routes.
  PluginHandler(std::shared_ptr<const service::plugin::PluginService> svc, platform::BlockingPool& pool);
  // Everything under "/plugins" on the organisation-required group.
  void register_routes(httpd::Group& org) const;
  // The provider's redirect and the result page, on the "/v1" group (no caller needed).
  void register_oauth_callback_routes(httpd::Group& v1) const;

 private:
  std::shared_ptr<const service::plugin::PluginService> svc_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
