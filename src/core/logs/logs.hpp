// The process's logging: one default logger, a registry of named loggers built from
// configuration, loggers carried in a Context with bound fields, and the remote sinks to close
// at exit.
//
//   logs::infof("listening on {}", addr);                     // default logger, fmt format
//   logs::warn("retry", n);                                   // Go's Sprint of the values
//   logs::info_contextw(ctx, "run started", "run_id", id);    // the context's logger
//   auto ctx2 = logs::with_context_fields(ctx, "req_id", rid);
//   logs::get("db").debugw("query", "rows", n);               // a named logger
//
// Every call records its own call site as `caller`. Formats are fmt's; see logger.hpp for how
// Go's %v, %q and %w map onto them.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/logs/config.hpp"
#include "core/logs/logger.hpp"
#include "core/logs/tencent_cls.hpp"
#include "core/logs/workwx.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/httpd/request_store.hpp"

namespace malvoss::core::logs {

// What loggers are built with: the clock stamping records, the zone of their local times, the
// standard output of "stdout"/"console" outputs and the remote sinks' settings. Applies to
// loggers built after it is set.
struct Environment {
  platform::Clock* clock = nullptr;  // nullptr = the system clock
  const date::time_zone* zone = nullptr;   // local time (nullptr = UTC)
  // Makes the sink of a standard-output output; unset = current_stdout_sink().
  std::function<std::shared_ptr<Sink>()> stdout_sink;
  WorkwxSettings workwx;
  ClsProducerSettings cls;
};
// System clock, the process's local zone, the real standard output, the services' defaults.
Environment default_environment();
Environment environment();
void set_environment(Environment env);

// ---- registry -------------------------------------------------------------------------------

// One built logger: the process role it was built for, its name, its outputs and the handle.
struct LoggerEntry {
  std::string module;
  std::string name;
  std::vector<Output> outputs;
  Logger logger;
};

// Builds one entry without touching the registry. An empty list stands for one standard-output
// output. Fails with "unsupport logger encoder (%s)", "unsupport logger writer (%s)" or the
// Tencent producer's error. Binds `module` (unless the module is "-" or the name is empty),
// then `logger` (unless the name is "default").
platform::Result<LoggerEntry> load_entry(std::string_view module, std::string_view name,
                                         const std::vector<LogConfig>& outputs);

// The registry entry's logger; "" (and "default" before any configuration) the process default
// logger; any other name a new, unregistered child of the default logger with that name.
Logger get(std::string_view name);

// Builds every logger of `configs` for the process role `module` and stores them (entries not
// named keep theirs); the entry "default" becomes the process default logger. A configuration
// that cannot be built writes its error to standard error and ends the process with status 1:
// no partial set is ever used. Returns success otherwise.
platform::Status reload_config(std::string_view module, const LogsConfig& configs);

// Makes a standard-output logger in the standard layout at `level`, without bound fields, the
// process default logger. The registry is left alone.
void set_level(Level level);

// Closes every remote sink created so far, in creation order, ignoring their errors.
void close();

// The process default logger.
Logger default_logger();

namespace detail {
const Logger& default_ref() noexcept;
void add_closer(std::shared_ptr<ClosableSink> sink);
}  // namespace detail

// ---- context loggers ------------------------------------------------------------------------

// On a request context (one carrying a platform::RequestStore) the logger lives in the
// request's store under kContextLoggerKey, so that set_context_fields can replace it for the
// whole request.
inline constexpr std::string_view kContextLoggerKey = "context-logger";

// The logger the context carries, else the process default logger.
Logger logger_from_context(const platform::Context& ctx);

// A child context whose logger carries the extra fields.
platform::Context with_context_fields_span(const platform::Context& ctx, std::span<const Field> fields);
platform::Context with_context_fields_ref(const platform::Context& ctx, const FieldsRef& fields);
template <class... KV>
platform::Context with_context_fields(const platform::Context& ctx, const KV&... kv) {
  const std::tuple<const KV&...> refs(kv...);
  return with_context_fields_ref(ctx, detail::fields_ref(refs));
}

// On a request context, replaces the request's logger with one carrying the extra fields; on
// any other context nothing changes.
void set_context_fields_span(const platform::Context& ctx, std::span<const Field> fields);
void set_context_fields_ref(const platform::Context& ctx, const FieldsRef& fields);
template <class... KV>
void set_context_fields(const platform::Context& ctx, const KV&... kv) {
  const std::tuple<const KV&...> refs(kv...);
  set_context_fields_ref(ctx, detail::fields_ref(refs));
}

// ---- logging calls --------------------------------------------------------------------------

// Printf-style through the context's logger.
template <class... A>
void debug_contextf(const platform::Context& ctx, FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  logger_from_context(ctx).logf(Level::Debug, f, args...);
}
template <class... A>
void info_contextf(const platform::Context& ctx, FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  logger_from_context(ctx).logf(Level::Info, f, args...);
}
template <class... A>
void warn_contextf(const platform::Context& ctx, FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  logger_from_context(ctx).logf(Level::Warn, f, args...);
}
template <class... A>
void error_contextf(const platform::Context& ctx, FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  logger_from_context(ctx).logf(Level::Error, f, args...);
}

// A message and key-value pairs through the context's logger.
template <class... KV>
void debug_contextw(const platform::Context& ctx, MessageAt m, const KV&... kv) {
  logger_from_context(ctx).logw(Level::Debug, m, kv...);
}
template <class... KV>
void info_contextw(const platform::Context& ctx, MessageAt m, const KV&... kv) {
  logger_from_context(ctx).logw(Level::Info, m, kv...);
}
template <class... KV>
void warn_contextw(const platform::Context& ctx, MessageAt m, const KV&... kv) {
  logger_from_context(ctx).logw(Level::Warn, m, kv...);
}
template <class... KV>
void error_contextw(const platform::Context& ctx, MessageAt m, const KV&... kv) {
  logger_from_context(ctx).logw(Level::Error, m, kv...);
}

// Whether the process default logger writes records of `level`, for call sites whose
// arguments cost something to build.
inline bool enabled(Level level) noexcept { return detail::default_ref().enabled(level); }

// Printf-style through the process default logger.
template <class... A>
void debugf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::default_ref().logf(Level::Debug, f, args...);
}
template <class... A>
void infof(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::default_ref().logf(Level::Info, f, args...);
}
template <class... A>
void warnf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::default_ref().logf(Level::Warn, f, args...);
}
template <class... A>
void errorf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::default_ref().logf(Level::Error, f, args...);
}
// Writes the record, then ends the process with status 1.
template <class... A>
[[noreturn]] void fatalf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::default_ref().logf(Level::Fatal, f, args...);
  Logger::exit_fatal();
}

// Values in their default text form (Go's Sprint) through the process default logger:
// `logs::info("started", n)`. Each is a type whose construction logs, so that the call site
// can be taken after a variable number of values.
namespace detail {
template <class... A>
void sprint_log(Level level, const std::source_location& where, const A&... args) {
  const Logger& l = default_ref();
  if (!l.enabled(level)) return;
  l.log(level, where, sprint(args...));
}
}  // namespace detail

template <class... A>
struct debug {
  debug(const A&... args, std::source_location w = std::source_location::current()) {
    detail::sprint_log(Level::Debug, w, args...);
  }
};
template <class... A>
debug(const A&...) -> debug<A...>;

template <class... A>
struct info {
  info(const A&... args, std::source_location w = std::source_location::current()) {
    detail::sprint_log(Level::Info, w, args...);
  }
};
template <class... A>
info(const A&...) -> info<A...>;

template <class... A>
struct warn {
  warn(const A&... args, std::source_location w = std::source_location::current()) {
    detail::sprint_log(Level::Warn, w, args...);
  }
};
template <class... A>
warn(const A&...) -> warn<A...>;

}  // namespace malvoss::core::logs
