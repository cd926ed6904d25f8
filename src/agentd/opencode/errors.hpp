#pragma once
#include "platform/base/error.hpp"

namespace malvoss::agentd::opencode {

// Returned when OpenCode refuses the agent's password; the reconnect loop stops on it.
inline const platform::Error ErrUnauthorized = platform::Error::make("opencode: unauthorized");

}  // namespace malvoss::agentd::opencode
