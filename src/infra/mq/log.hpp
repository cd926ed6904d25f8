// The bus's log lines, through one small seam until the process logger is wired in: records go
// to standard error (info and above) or, in tests, to a capturing sink. The call forms mirror
// the process logger's context calls, so moving onto it changes only this header.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

#include "platform/context.hpp"

namespace malvoss::infra::mq::log {

enum class Level : signed char { Debug = -1, Info = 0, Warn = 1, Error = 2 };

bool enabled(Level level) noexcept;
void write(const platform::Context& ctx, Level level, std::string_view text);

// Sends every record, debug included, to `sink` instead of standard error; an empty function
// restores standard error.
void set_sink_for_testing(std::function<void(Level, std::string_view)> sink);

template <class... A>
void logf(const platform::Context& ctx, Level level, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level)) return;
  write(ctx, level, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void debug_contextf(const platform::Context& ctx, fmt::format_string<A...> f, A&&... args) {
  logf(ctx, Level::Debug, f, std::forward<A>(args)...);
}
template <class... A>
void info_contextf(const platform::Context& ctx, fmt::format_string<A...> f, A&&... args) {
  logf(ctx, Level::Info, f, std::forward<A>(args)...);
}
template <class... A>
void warn_contextf(const platform::Context& ctx, fmt::format_string<A...> f, A&&... args) {
  logf(ctx, Level::Warn, f, std::forward<A>(args)...);
}
template <class... A>
void error_contextf(const platform::Context& ctx, fmt::format_string<A...> f, A&&... args) {
  logf(ctx, Level::Error, f, std::forward<A>(args)...);
}

}  // namespace malvoss::infra::mq::log
