// POST "/CollectFrontendEvent": client telemetry (page views, timings, client errors), one
// info-level "frontend_event" log record per event; nothing is stored. Anonymous, so the body
// and the batch are bounded.
#pragma once

#include <cstddef>

#include "platform/httpd/router.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

inline constexpr std::size_t kMaxFrontendEventBody = std::size_t{1} << 20;
inline constexpr std::size_t kMaxFrontendEvents = 500;

// On the anonymous "/v1" group.
void register_frontend_event_routes(httpd::Group& v1);

}  // namespace malvoss::api::handler
