// Instance statuses the launchers report (a container that stopped by itself reports docker's
// own state instead).
#pragma once

#include <string_view>

namespace malvoss::worker::scheduler {

inline constexpr std::string_view kStatusInitializing = "initializing";
inline constexpr std::string_view kStatusCreated = "created";  // containers only
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusError = "error";

}  // namespace malvoss::worker::scheduler
