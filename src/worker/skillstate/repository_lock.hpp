// The one lock of a worker skill repository root in this process, shared by the repository and
// the run skill preparation (which sit in rooms that must not include each other).
#pragma once

#include <mutex>
#include <string_view>

namespace malvoss::worker::skillstate {

// The process-wide mutex of the absolute form of `root`, made on first use and never dropped;
// one fallback mutex for a blank root or one that cannot be made absolute. Not re-entrant.
std::mutex& skill_repository_lock(std::string_view root);

}  // namespace malvoss::worker::skillstate
