// Log levels: the order in which outputs admit records and the names records carry.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::core::logs {

enum class Level : std::int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view level_name(Level level) noexcept;

// debug, info, warn, error, dpanic, panic or fatal in any letter case; "" is info.
// Anything else fails with `unrecognized level: "<text>"`.
platform::Result<Level> parse_level(std::string_view text);

}  // namespace malvoss::core::logs
