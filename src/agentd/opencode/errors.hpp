#pragma once
#include "platform/base/error.hpp"

namespace malvoss::agentd::opencode {

// Put in front of a request that could not reach OpenCode at all (nothing listens, or the
// connection died before an answer): the service is down or restarting.
inline const platform::Error ErrUnavailable = platform::Error::make("opencode unavailable");

// Returned when OpenCode refuses the agent's password; the reconnect loop stops on it.
inline const platform::Error ErrUnauthorized = platform::Error::make("opencode: unauthorized");

}  // namespace malvoss::agentd::opencode
