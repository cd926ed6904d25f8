// Background loops that must keep running until their context ends: "restart after a pause".
//
//   run_until_done(ctx, clock, 1s, "node-close subscriber", [&](const Context& c) {
//     return subscribe_and_serve(c);   // returns when the subscription breaks
//   });
//
// Whenever fn returns, with or without an error, or throws, the loop waits `pause` on `clock`
// and calls it again; it returns once ctx has ended (also during the pause, at once). Errors and
// exceptions are logged with the loop's name; a plain return is not. The coroutine form is
// async_run_until_done in platform/async/async.hpp.
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {

void run_until_done(const Context& ctx, Clock& clock, Duration pause, std::string_view name,
                    const std::function<Status(const Context&)>& fn);

namespace detail {
// Where background failures go: stderr until the process logger takes them over.
void log_background_failure(std::string_view who, std::string_view what);
// The outcome of the exception being handled, as an error ("exception: <what>").
Error current_exception_error();
}  // namespace detail

}  // namespace malvoss::platform
