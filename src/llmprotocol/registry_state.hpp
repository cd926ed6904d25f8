// Internal: the process-wide clock that now() reads.
#pragma once

#include "platform/base/clock.hpp"

namespace malvoss::llmprotocol::detail {
const platform::Clock& clock();
}
