// Errors of the OpenCode client besides ErrUnauthorized (errors.hpp).
#pragma once

#include <string>

#include "platform/base/error.hpp"

namespace malvoss::agentd::opencode {

// Put in front of a 404/405 answer to the experimental wait endpoint.
inline const platform::Error ErrExperimentalUnavailable =
    platform::Error::make("opencode: experimental endpoint unavailable");

// Payload of an answer whose status is not 2xx; found with err.as<StatusError>().
struct StatusError {
  std::string method;
  std::string path;  // as sent, query included
  int code = 0;
  std::string body;  // first 4096 bytes, trimmed
};

// "opencode GET /api/info: status 500: boom" (no ": body" when the body is empty).
platform::Error make_status_error(StatusError s);

}  // namespace malvoss::agentd::opencode
