// The one outbound call the remote sinks make: an HTTP POST with a time-out, cancelled with its
// context.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::core::logs::detail {

struct PostAnswer {
  int status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Errors never carry the URL (its query may hold a key).
platform::Result<PostAnswer> http_post(const platform::Context& ctx, const std::string& url, const Headers& headers,
                                       std::string body, platform::Duration timeout);

}  // namespace malvoss::core::logs::detail
