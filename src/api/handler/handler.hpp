// Route handlers of the server API skeleton.
#pragma once

#include <optional>

#include "config/server.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// GET "/healthz": 200 {"status":"ok"} (no envelope).
httpd::Handler health();

// POST "/ClientVersionReport" on `group`: whether the reporting client must update.
void register_client_update_routes(httpd::Group& group, std::optional<config::ClientUpdateConfig> cfg);

}  // namespace malvoss::api::handler
