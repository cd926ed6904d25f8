/*
 * Turns configured outputs into loggers, keeps them by name and tracks which one is the process
 * default. An encoder text picks the layout, a writer text picks the sink, and the resulting
 * outputs plus a clock make a logger that gets its identifying fields bound last. Lookups by name
 * go through the registry map under a lock, while the default logger is read through one atomic
 * pointer. Context functions choose between two homes for a logger, the request's store or a value
 * in the context, and derive new loggers from whichever applies.
 */
#include "core/logs/logs.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/time/time.hpp"

namespace malvoss::core::logs {

namespace {

// Each mutex guards only the members declared with it, so publishing, reading the environment or
// adding a closer never waits for the map lock.
struct Registry {
  std::shared_mutex mu;  // entries
  std::map<std::string, LoggerEntry, std::less<>> entries;

  // The process default logger. Every logger ever published stays alive for the life of the
  // process, so the hot path reads a plain pointer without touching a reference count.
  std::atomic<const Logger*> current{nullptr};
  std::mutex published_mu;
  std::vector<std::unique_ptr<const Logger>> published;

  std::mutex closers_mu;
  std::vector<std::shared_ptr<ClosableSink>> closers;

  std::mutex env_mu;
  Environment env;

  // The copy sits behind a unique_ptr, so its address holds when the vector grows. The pointer is
  // stored last, with release order, so a thread that loads it in default_ref() sees a fully built
  // logger.
  void publish(const Logger& logger) {
    std::lock_guard lock(published_mu);
    published.push_back(std::make_unique<const Logger>(logger));
    published.back()->keep_forever();
    current.store(published.back().get(), std::memory_order_release);
  }
};

platform::Result<LoggerEntry> build_entry(const Environment& env, std::string_view module, std::string_view name,
                                          const std::vector<LogConfig>& configs);

Registry& make_registry() {
  // Never destroyed: threads may log while the process is exiting.
  auto* r = new Registry;
  r->env = default_environment();
  // Calls build_entry directly: load_entry would ask environment(), which calls registry() again
  // while its static is still being initialised. Module "-" and name "default" leave this logger
  // without bound fields.
  auto entry = build_entry(r->env, "-", "default", {});
  r->entries.emplace("default", std::move(*entry));  // one stdout output cannot fail to build
  r->publish(r->entries.at("default").logger);
  return *r;
}

Registry& registry() {
  static Registry& r = make_registry();
  return r;
}

// The process's standard output is taken when the process starts, as for any logger.
[[maybe_unused]] const bool kRegistryReady = (registry(), true);

// _Exit runs no destructors or atexit handlers, so a caller may hold locks here; it need not flush
// stdio either, hence the explicit fflush.
[[noreturn]] void die(const platform::Error& err) {
  std::string line = err.message() + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::fflush(nullptr);
  std::_Exit(1);
}

platform::Result<Layout> layout_of(const std::string& encoder) {
  if (encoder == "std" || encoder == "default" || encoder.empty()) return Layout::Std;
  if (encoder == "access") return Layout::Access;
  return platform::fail("unsupport logger encoder (" + encoder + ")");
}

platform::Result<std::shared_ptr<Sink>> sink_of(const LogConfig& c, const Environment& env) {
  const std::string& w = c.writer;
  if (w == "stdout" || w == "console" || w.empty()) {
    return env.stdout_sink ? env.stdout_sink() : current_stdout_sink();
  }
  if (w == "file") {
    // A file already attached to the configuration is shared, so LogConfig::write and rotate act
    // on the file the logger writes to. Otherwise the new file belongs to the sink alone and the
    // configuration stays without one.
    if (c.logger) return std::shared_ptr<Sink>(c.logger);
    return std::shared_ptr<Sink>(std::make_shared<RotatingFile>(RotatingFileSettings{}, *env.clock, env.zone));
  }
  if (w == "cls" || w == "tencent" || w == "tencentcls") {
    if (!c.tencent_cls) return platform::fail("logger output " + w + " requires tencent_cls configuration");
    auto sink = new_tencent_cls_syncer(*c.tencent_cls, env.cls, *env.clock);
    if (!sink) return platform::fail(sink.error());
    return std::shared_ptr<Sink>(*sink);
  }
  if (w == "workwx") return std::shared_ptr<Sink>(std::make_shared<WorkwxSink>(c.key, env.workwx));
  return platform::fail("unsupport logger writer (" + w + ")");
}

struct ContextLogger {
  Logger logger;
  // The request store this logger was derived from, when it was made on a request context:
  // such a context is no longer the request context itself.
  const platform::RequestStore* over = nullptr;
};
const platform::ContextKey<ContextLogger> kLoggerKey{"context-logger"};

// The request store of `ctx` when `ctx` stands for the request itself.
platform::RequestStore* own_request_store(const platform::Context& ctx) {
  platform::RequestStore* store = platform::request_store(ctx);
  if (!store) return nullptr;
  auto* v = ctx.value(kLoggerKey);
  // A logger derived over this same store wins over the store. For example, after
  // with_context_fields on a request context, the child's value has `over` equal to the store, so
  // reads use the child's own logger and set_context_fields leaves the request alone.
  if (v && v->over == store) return nullptr;
  return store;
}

}  // namespace

// ---- environment ----------------------------------------------------------------------------

Environment default_environment() {
  Environment env;
  env.clock = &platform::system_clock();
  env.zone = platform::local_location();
  return env;
}

Environment environment() {
  auto& r = registry();
  std::lock_guard lock(r.env_mu);
  return r.env;
}

void set_environment(Environment env) {
  // build_entry and set_level dereference the clock unchecked, so a null one is replaced before it
  // is stored.
  if (!env.clock) env.clock = &platform::system_clock();
  auto& r = registry();
  std::lock_guard lock(r.env_mu);
  r.env = std::move(env);
}

// ---- registry -------------------------------------------------------------------------------

platform::Result<LoggerEntry> load_entry(std::string_view module, std::string_view name,
                                         const std::vector<LogConfig>& configs) {
  return build_entry(environment(), module, name, configs);
}

namespace {

platform::Result<LoggerEntry> build_entry(const Environment& env, std::string_view module, std::string_view name,
                                          const std::vector<LogConfig>& configs) {
  static const std::vector<LogConfig> kOneStdout(1);
  const auto& list = configs.empty() ? kOneStdout : configs;

  LoggerEntry entry;
  entry.module = std::string(module);
  entry.name = std::string(name);
  for (const LogConfig& c : list) {
    auto layout = layout_of(c.encoder);
    if (!layout) return platform::fail(layout.error());
    auto sink = sink_of(c, env);
    if (!sink) return platform::fail(sink.error());
    entry.outputs.push_back(Output{*layout, c.level, std::move(*sink), env.zone});
  }
  // The outputs are copied, so the entry keeps its own list while both share the same sinks.
  Logger logger(entry.outputs, *env.clock);
  // Binding order is the order in the record: module "api" with name "db" gives `module` then
  // `logger`, while name "default" gives `module` only.
  if (module != "-" && !name.empty()) logger = logger.with("module", module);
  if (name != "default") logger = logger.with("logger", name);
  entry.logger = std::move(logger);
  return entry;
}

}  // namespace

Logger get(std::string_view name) {
  auto& r = registry();
  {
    std::shared_lock lock(r.mu);
    if (auto it = r.entries.find(name); it != r.entries.end()) return it->second.logger;
  }
  // "default" is registered from the start, so normally only "" gets here. After set_level the two
  // can differ: "" follows the published logger, "default" the registry entry.
  if (name.empty() || name == "default") return default_logger();
  return detail::default_ref().named(name);
}

platform::Status reload_config(std::string_view module, const LogsConfig& configs) {
  auto& r = registry();
  // Held exclusively through the whole build, so readers see either the old set or the new one.
  // Whatever runs while an entry is built, such as the environment's stdout_sink, must not call
  // get() or reload_config(), which take this same mutex.
  std::unique_lock lock(r.mu);
  std::vector<LoggerEntry> built;
  for (const auto& [name, outputs] : configs.loggers) {
    auto entry = load_entry(module, name, outputs);
    if (!entry) die(entry.error());
    built.push_back(std::move(*entry));
  }
  for (auto& entry : built) r.entries.insert_or_assign(entry.name, std::move(entry));
  // Runs even when `configs` names no "default": the existing entry is published again, which
  // undoes an earlier set_level. at() finds it because make_registry adds it and no code here
  // erases entries.
  r.publish(r.entries.at("default").logger);
  return {};
}

void set_level(Level level) {
  Environment env = environment();
  std::vector<Output> outputs{
      Output{Layout::Std, level, env.stdout_sink ? env.stdout_sink() : current_stdout_sink(), env.zone}};
  registry().publish(Logger(std::move(outputs), *env.clock));
}

void close() {
  std::vector<std::shared_ptr<ClosableSink>> closers;
  {
    auto& r = registry();
    std::lock_guard lock(r.closers_mu);
    // Works on a copy so that the lock is not held while sinks close, and add_closer can proceed
    // meanwhile. The registry's list is kept, so a second call closes the same sinks again.
    closers = r.closers;
  }
  for (const auto& c : closers) {
    try {
      (void)c->close();
    } catch (...) {
      // A sink that fails to close must not stop the others.
    }
  }
}

Logger default_logger() { return detail::default_ref(); }

namespace detail {

// The reference stays valid after a later publish, since replaced loggers remain in `published`.
const Logger& default_ref() noexcept { return *registry().current.load(std::memory_order_acquire); }

void add_closer(std::shared_ptr<ClosableSink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.closers_mu);
  r.closers.push_back(std::move(sink));
}

}  // namespace detail

// ---- context loggers ------------------------------------------------------------------------

Logger logger_from_context(const platform::Context& ctx) {
  if (platform::RequestStore* store = own_request_store(ctx)) {
    // Copied straight into a default-made Logger (whose state is not counted), without a
    // std::any in between.
    Logger l;
    if (store->get_as(kContextLoggerKey, l) && l) return l;
    return default_logger();
  }
  if (auto* v = ctx.value(kLoggerKey); v && v->logger) return v->logger;
  return default_logger();
}

platform::Context with_context_fields_span(const platform::Context& ctx, std::span<const Field> fields) {
  if (fields.empty()) return with_context_fields_ref(ctx, FieldsRef{});
  return with_context_fields_ref(ctx, detail::fields_ref(fields));
}

platform::Context with_context_fields_ref(const platform::Context& ctx, const FieldsRef& fields) {
  Logger base = logger_from_context(ctx);
  // Recording the store marks the child as no longer the request itself. Without a request store
  // `over` is null, and the logger is simply found through the context value.
  return platform::with_value(ctx, kLoggerKey, ContextLogger{base.with_fields(fields), platform::request_store(ctx)});
}

void set_context_fields_span(const platform::Context& ctx, std::span<const Field> fields) {
  if (fields.empty()) return set_context_fields_ref(ctx, FieldsRef{});
  set_context_fields_ref(ctx, detail::fields_ref(fields));
}

// Fields accumulate over repeated calls, because each new logger derives from the one already in
// the store. The default logger is the base only when update reports that it replaced nothing.
void set_context_fields_ref(const platform::Context& ctx, const FieldsRef& fields) {
  platform::RequestStore* store = own_request_store(ctx);
  if (!store) return;
  // Derived and replaced in place: one lock, no copy of the current logger.
  if (store->update<Logger>(kContextLoggerKey, [&](Logger& current) {
        if (!current) return false;
        current = current.with_fields(fields);
        return true;
      })) {
    return;
  }
  // Derived from the default logger in place: a copy would count references on the state that
  // every thread shares.
  store->set(kContextLoggerKey, detail::default_ref().with_fields(fields));
}

// ---- LogConfig / LogsConfig -----------------------------------------------------------------

platform::Status LogConfig::write(std::string_view record) {
  // `logger` is set only when a file was attached to this configuration; a file that sink_of made
  // for itself cannot be written, rotated or closed from here.
  if (!logger) return platform::fail("log output has no file");
  return logger->write(record);
}

platform::Status LogConfig::rotate() {
  if (!logger) return platform::fail("log output has no file");
  return logger->rotate();
}

platform::Status LogConfig::close() {
  if (!logger) return platform::fail("log output has no file");
  return logger->close();
}

// An unlisted name gets one console output, which sink_of treats as standard output. A listed name
// with an empty list returns that empty list, and build_entry then substitutes a single default
// output.
std::vector<LogConfig> LogsConfig::get(std::string_view name) const {
  if (auto it = loggers.find(std::string(name)); it != loggers.end()) return it->second;
  LogConfig c;
  c.writer = "console";
  return {c};
}

}  // namespace malvoss::core::logs
