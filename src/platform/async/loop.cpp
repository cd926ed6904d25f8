/*
 * Calls a function again and again, pausing in between, until the context ends. Whatever it throws
 * becomes an error inside the catch and then takes the same path as a returned failure.
 */
#include "platform/async/loop.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "platform/async/select.hpp"

namespace malvoss::platform {
namespace detail {

void log_background_failure(std::string_view who, std::string_view what) {
  // One write per line, so concurrent failures do not interleave.
  std::string line = fmt::format("malvoss: {}: {}\n", who, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Error current_exception_error() {
  // Valid only inside a catch handler: `throw;` with no active exception terminates the process.
  try {
    throw;
  } catch (const std::exception& e) {
    return Error::make(fmt::format("exception: {}", e.what()));
  } catch (...) {
    return Error::make("exception: unknown");
  }
}

}  // namespace detail

void run_until_done(const Context& ctx, Clock& clock, Duration pause, std::string_view name,
                    const std::function<Status(const Context&)>& fn) {
  while (!ctx.done()) {
    Status st;
    try {
      st = fn(ctx);
    } catch (...) {
      st = fail(detail::current_exception_error());
    }
    // Checked before logging, since a failure caused by the context's end is expected.
    if (ctx.done()) return;
    if (!st) detail::log_background_failure(name, st.error().message());
    if (!sleep_for(ctx, clock, pause)) return;
  }
}

}  // namespace malvoss::platform
