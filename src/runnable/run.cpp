/*
 * Keeps a function going until its context ends: each round of a loop runs it on a new thread,
 * waits for that thread, then sleeps on the chosen clock before the next round.
 */
#include "runnable/run.hpp"

#include <exception>
#include <string>
#include <thread>

#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/time/duration.hpp"

namespace malvoss::runnable {

void run(const platform::Context& ctx, std::string_view name, const std::function<void(const platform::Context&)>& fn,
         const RunOptions& options) {
  platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  const std::string who(name);
  while (true) {
    if (ctx.err()) {
      core::logs::info_contextf(ctx, "runnable {} stopped", who);
      return;
    }
    // Its own thread: a function that blocks in a foreign library still ends with the context.
    std::thread task([&] {
      // An exception that leaves a thread's function ends the process, so both kinds are caught
      // inside it.
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        core::logs::error_contextf(ctx, "runnable {} panicked: {}", who, e.what());
      } catch (...) {
        core::logs::error_contextf(ctx, "runnable {} panicked: {}", who, "unknown exception");
      }
    });
    // Joined before the next round, so runs never overlap and the references the thread captured
    // stay valid.
    task.join();
    if (ctx.err()) return;
    core::logs::warn_contextf(ctx, "runnable {} exited, restarting in {}", who,
                              platform::format_duration(options.restart_delay));
    if (!platform::sleep_for(ctx, clock, options.restart_delay)) return;
  }
}

}  // namespace malvoss::runnable
