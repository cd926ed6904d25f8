// The restart supervisor every run-event projector runs under: the function runs on a thread of
// its own until it returns; while the context lives it is started again after a pause.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"

namespace malvoss::runnable {

struct RunOptions {
  platform::Duration restart_delay = std::chrono::seconds(5);
  platform::Clock* clock = nullptr;  // null: the system clock
};

// Returns once `ctx` has ended. An exception of `fn` is logged ("runnable %s panicked: %v") and
// counts as a return; there is no limit on restarts and the pause does not grow.
void run(const platform::Context& ctx, std::string_view name, const std::function<void(const platform::Context&)>& fn,
         const RunOptions& options = {});

}  // namespace malvoss::runnable
