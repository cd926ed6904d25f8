// Loggers: levelled outputs, the two record layouts, bound fields and named children.
//
// A record is one JSON object on one line. Keys come in this order: `lvl`, `ts`, the logger's
// name (`mod` in the "std" layout, `reqid` in "access"), `caller` ("std" only, "dir/file:line"),
// `msg`, the fields bound to the logger in binding order, then the call's own fields.
//
//   std:    {"lvl":"INFO","ts":"2026-12-16T20:41:32.123+0800","mod":"db","caller":"db/open.cpp:42","msg":"..."}
//   access: {"lvl":"INFO","ts":"12-16T20:41:32.123","reqid":"db","msg":"..."}
//
// Logging is on every hot path: a level no output admits costs one comparison, formatting
// happens only for admitted records, and records are encoded into a per-thread buffer, once per
// layout, whatever the number of outputs. The caller is the call site's std::source_location,
// taken through the default argument of the message or format parameter, so no stack is walked.
//
// Formats are fmt's ("{}"), checked at compile time; wrap a text built at run time in
// fmt::runtime(). Go's verbs map onto arguments: %v → `{}` (platform::go_v(x) where Go's form
// differs from fmt's: lists, maps, durations), %q → `{}` with platform::go_quote(s), %w → `{}`
// with a platform::Error (platform/base/error.hpp makes errors format as their message).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/logs/field.hpp"
#include "core/logs/level.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace malvoss::core::logs {

// Where records go. write() gets one whole record with its trailing "\n" and may be called from
// many threads at once; each sink serialises what needs serialising.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual platform::Status write(std::string_view record) = 0;
};

// Writes to a file descriptor, each record whole. Records up to PIPE_BUF bytes (which the kernel
// keeps whole) are written side by side; a longer one is written alone.
class FdSink final : public Sink {
 public:
  // `owned`: the descriptor is closed with the sink.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  platform::Status write(std::string_view record) override;

 private:
  int fd_;
  bool owned_;
  std::shared_mutex mu_;
};

// The process's standard output as it is now: a duplicate of descriptor 1, so that a later
// redirection of standard output reaches only the sinks made after it.
std::shared_ptr<Sink> current_stdout_sink();

enum class Layout : std::uint8_t { Std, Access };

// One output: a layout, the lowest level it writes and its sink. `zone` is the zone of the
// layout's local time (nullptr = UTC).
struct Output {
  Layout layout = Layout::Std;
  Level level = Level::Info;
  std::shared_ptr<Sink> sink;
  const date::time_zone* zone = nullptr;
};

// A format text together with the place it was written.
template <class... A>
struct FormatAt {
  fmt::format_string<A...> format;
  std::source_location where;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current()) : format(s), where(w) {}
  FormatAt(fmt::basic_runtime<char> r, std::source_location w = std::source_location::current())
      : format(r), where(w) {}
};

// A message together with the place it was written.
struct MessageAt {
  std::string_view text;
  std::source_location where;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  MessageAt(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

namespace detail {
struct LoggerState;
class RecordOut;
}  // namespace detail

// Writes one call's fields straight onto the record being encoded, each as write_field says,
// with no Field made first.
class FieldOut {
 public:
  FieldOut(detail::RecordOut& out, Layout layout, const date::time_zone* zone) noexcept
      : out_(out), layout_(layout), zone_(zone) {}
  void text(std::string_view key, std::string_view value);
  void int64(std::string_view key, std::int64_t v);
  void uint64(std::string_view key, std::uint64_t v);
  void float64(std::string_view key, double v);
  void boolean(std::string_view key, bool v);
  void duration_ns(std::string_view key, std::int64_t ns);
  void time_ns(std::string_view key, std::int64_t ns);
  void null(std::string_view key);
  void owned(std::string_view key, const std::string& value) { text(key, value); }
  // Every field of `fields`, in order.
  void fields(std::span<const Field> fields);

 private:
  detail::RecordOut& out_;
  Layout layout_;
  const date::time_zone* zone_;
};

// One call's fields, kept as the call's own arguments: `write` puts them onto a record.
struct FieldsRef {
  void (*write)(FieldOut&, const void*) = nullptr;
  const void* args = nullptr;
  // Some value is a time, whose text differs between the layouts.
  bool timed = false;
  void put(FieldOut& o) const {
    if (write) write(o, args);
  }
};

namespace detail {
template <class... KV>
void put_pairs(FieldOut& o, const void* args) {
  const auto& refs = *static_cast<const std::tuple<const KV&...>*>(args);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (write_field(o, std::string_view(std::get<2 * I>(refs)), std::get<2 * I + 1>(refs)), ...);
  }(std::make_index_sequence<sizeof...(KV) / 2>{});
}
void put_span(FieldOut& o, const void* args);

// The fields of alternating keys (text) and values, checked at compile time; `refs` must
// outlive the result.
template <class... KV>
FieldsRef fields_ref(const std::tuple<const KV&...>& refs) {
  static_assert(sizeof...(KV) % 2 == 0, "log fields come in key-value pairs");
  if constexpr (sizeof...(KV) == 0) return FieldsRef{};
  else return [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_assert((TextLike<std::tuple_element_t<2 * I, std::tuple<KV...>>> && ...), "log field keys are text");
    constexpr bool timed =
        (std::same_as<std::remove_cvref_t<std::tuple_element_t<2 * I + 1, std::tuple<KV...>>>, platform::TimePoint> ||
         ...);
    return FieldsRef{&put_pairs<KV...>, &refs, timed};
  }(std::make_index_sequence<sizeof...(KV) / 2>{});
}
// A span's fields; the span must outlive the result.
FieldsRef fields_ref(const std::span<const Field>& fields);
}  // namespace detail

namespace detail {

// A counted reference to a LoggerState. One pointer wide and nothrow-movable, so a Logger kept
// in a std::any (a request's store) is held in place, without an allocation of its own.
class StateRef {
 public:
  StateRef() noexcept = default;
  explicit StateRef(LoggerState* adopted) noexcept : p_(adopted) {}  // takes over one reference
  StateRef(const StateRef& o) noexcept : p_(o.p_) { retain(p_); }
  StateRef(StateRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  StateRef& operator=(StateRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~StateRef() { release(p_); }
  const LoggerState* get() const noexcept { return p_; }
  const LoggerState* operator->() const noexcept { return p_; }
  const LoggerState& operator*() const noexcept { return *p_; }
  friend bool operator==(const StateRef& a, const StateRef& b) noexcept { return a.p_ == b.p_; }

 private:
  static void retain(LoggerState* s) noexcept;
  static void release(LoggerState* s) noexcept;
  LoggerState* p_ = nullptr;
};
}  // namespace detail

// A ready logger handle: cheap to copy, immutable, usable from any thread. A default-made
// Logger has no outputs and writes nothing.
class Logger {
 public:
  Logger();
  // Records are stamped with `clock`'s time; the outputs are shared with every derived logger.
  Logger(std::vector<Output> outputs, const platform::Clock& clock);

  // True when some output admits `level`.
  bool enabled(Level level) const noexcept;
  // The full dotted name ("" when unnamed).
  const std::string& name() const noexcept;

  // A child whose name is this logger's name and `name` joined with "." (unchanged for "").
  Logger named(std::string_view name) const;
  // A child with fields bound after this logger's own.
  template <class... KV>
  Logger with(const KV&... kv) const {
    const std::tuple<const KV&...> refs(kv...);
    return with_fields(detail::fields_ref(refs));
  }
  Logger with_fields(std::span<const Field> fields) const;
  Logger with_fields(const FieldsRef& fields) const;

  // Printf-style.
  template <class... A>
  void debugf(FormatAt<std::type_identity_t<A>...> f, A&&... args) const {
    logf(Level::Debug, f, args...);
  }
  template <class... A>
  void infof(FormatAt<std::type_identity_t<A>...> f, A&&... args) const {
    logf(Level::Info, f, args...);
  }
  template <class... A>
  void warnf(FormatAt<std::type_identity_t<A>...> f, A&&... args) const {
    logf(Level::Warn, f, args...);
  }
  template <class... A>
  void errorf(FormatAt<std::type_identity_t<A>...> f, A&&... args) const {
    logf(Level::Error, f, args...);
  }
  // Writes the record, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void fatalf(FormatAt<std::type_identity_t<A>...> f, A&&... args) const {
    logf(Level::Fatal, f, args...);
    exit_fatal();
  }

  // A message and key-value pairs.
  template <class... KV>
  void debugw(MessageAt m, const KV&... kv) const {
    logw(Level::Debug, m, kv...);
  }
  template <class... KV>
  void infow(MessageAt m, const KV&... kv) const {
    logw(Level::Info, m, kv...);
  }
  template <class... KV>
  void warnw(MessageAt m, const KV&... kv) const {
    logw(Level::Warn, m, kv...);
  }
  template <class... KV>
  void errorw(MessageAt m, const KV&... kv) const {
    logw(Level::Error, m, kv...);
  }

  // The general form, for wrappers that report their own caller's place. Fatal records do not
  // end the process here.
  void log(Level level, const std::source_location& where, std::string_view message,
           std::span<const Field> fields = {}) const;
  void log(Level level, const std::source_location& where, std::string_view message, const FieldsRef& fields) const;
  void vlog(Level level, const std::source_location& where, fmt::string_view format, fmt::format_args args) const;

  // `f` is a FormatAt checked against the arguments by the caller.
  template <class F, class... A>
  void logf(Level level, const F& f, const A&... args) const {
    if (!enabled(level)) return;
    vlog(level, f.where, fmt::string_view(f.format), fmt::make_format_args(args...));
  }
  template <class... KV>
  void logw(Level level, const MessageAt& m, const KV&... kv) const {
    if (!enabled(level)) return;
    const std::tuple<const KV&...> refs(kv...);
    log(level, m.where, m.text, detail::fields_ref(refs));
  }

  // Same shared state (the same logger, not merely an equal one).
  bool same(const Logger& other) const noexcept { return state_ == other.state_; }
  explicit operator bool() const noexcept { return state_.get() != nullptr; }

  [[noreturn]] static void exit_fatal();

  // The caller keeps this logger for the life of the process (the registry's published default
  // loggers): handles to it and loggers derived from it stop counting references on its state,
  // whose count would otherwise be one cache line that every core writes on every request.
  void keep_forever() const noexcept;

 private:
  explicit Logger(detail::StateRef s) : state_(std::move(s)) {}
  detail::StateRef state_;
};

// Encodes one record in `layout` onto `out` (exposed for tests and the benchmark).
struct Entry {
  Level level = Level::Info;
  platform::TimePoint time{};
  std::string_view name;
  const std::source_location* caller = nullptr;
  std::string_view message;
};
void encode_record(std::string& out, Layout layout, const date::time_zone* zone, const Entry& entry,
                   std::string_view bound, std::span<const Field> fields);
void encode_record(std::string& out, Layout layout, const date::time_zone* zone, const Entry& entry,
                   std::string_view bound, const FieldsRef& fields);
// Appends `,"key":value` for each field.
void encode_fields(std::string& out, Layout layout, const date::time_zone* zone, std::span<const Field> fields);

// Go's fmt.Sprint: values in their default text form, a blank between two neighbours when
// neither is text.
template <class... A>
std::string sprint(const A&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool is_text = detail::TextLike<std::remove_cvref_t<decltype(v)>>;
    if (!first && !is_text && !prev_text) out.push_back(' ');
    out += platform::go_v(v);
    prev_text = is_text;
    first = false;
  };
  (one(args), ...);
  (void)one;
  return out;
}

}  // namespace malvoss::core::logs
