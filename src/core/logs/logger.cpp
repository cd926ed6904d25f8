#include "core/logs/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/logs/behind.hpp"
#include "core/logs/rotating_file.hpp"
#include "platform/text/copy_small.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"

namespace malvoss::core::logs {

namespace detail {

// What a logger and all its children with bound fields share; never changed once made.
struct LoggerBase {
  std::vector<Output> outputs;
  Level min_level = Level::Fatal;
  bool has_outputs = false;
  const platform::Clock* clock = nullptr;
  std::string name;
};

struct LoggerState {
  mutable std::atomic<std::uint32_t> refs{1};
  // Kept for the life of the process (Logger::keep_forever): refs is no longer counted. Set
  // once; a count taken before it was set is simply never given back.
  mutable std::atomic<bool> forever{false};
  // Always set. A root state owns its base; a derived one keeps its parent instead (which keeps
  // the base), so that deriving from a request's logger counts on that logger alone, not on the
  // base every request shares. `depth` caps such chains (a logger re-derived in a loop).
  const LoggerBase* base = nullptr;
  std::shared_ptr<const LoggerBase> owned_base;
  StateRef parent;
  std::uint8_t depth = 0;
  // The base's level test, copied so that a disabled level costs one load less.
  Level min_level = Level::Fatal;
  bool has_outputs = false;
  // Bound fields, pre-encoded as `,"k":v`: the std layout's text, then the access layout's
  // from access_at. Only times differ between the two; when they do not, access_at is npos and
  // the one text serves both. The text is stored right after the state (new_state), so that a
  // request's logger is one allocation.
  std::string_view bound;
  std::size_t access_at = std::string::npos;

  std::string_view bound_for(Layout layout) const noexcept {
    if (access_at == std::string::npos) return bound;
    return layout == Layout::Std ? bound.substr(0, access_at) : bound.substr(access_at);
  }
};

// A state with its bound text in the same block; freed by destroy_state.
LoggerState* new_state(std::string_view bound) {
  void* mem = ::operator new(sizeof(LoggerState) + bound.size());
  auto* s = new (mem) LoggerState();
  char* text = static_cast<char*>(mem) + sizeof(LoggerState);
  if (!bound.empty()) std::memcpy(text, bound.data(), bound.size());
  s->bound = std::string_view(text, bound.size());
  return s;
}

void destroy_state(LoggerState* s) noexcept {
  s->~LoggerState();
  ::operator delete(static_cast<void*>(s));
}

void StateRef::retain(LoggerState* s) noexcept {
  if (s && !s->forever.load(std::memory_order_relaxed)) s->refs.fetch_add(1, std::memory_order_relaxed);
}

void StateRef::release(LoggerState* s) noexcept {
  if (s && !s->forever.load(std::memory_order_relaxed) && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    destroy_state(s);
  }
}

}  // namespace detail

// ---- sinks ----------------------------------------------------------------------------------

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) {
    drain_fd_writes();  // records still queued for the descriptor go before it closes
    ::close(fd_);
  }
}

platform::Status FdSink::write(std::string_view record) {
  if (detail::queue_fd_write(fd_, record)) return {};
  // The kernel writes a record of at most PIPE_BUF bytes whole and unsplit to a pipe, a file or
  // a terminal, so such records only share the lock and their system calls run side by side. A
  // longer one may be split (a pipe takes it in parts), so it holds the lock alone, as does the
  // rest of a short one the kernel cut short.
  if (record.size() <= PIPE_BUF) {
    std::shared_lock lock(mu_);
    ssize_t n;
    do {
      n = ::write(fd_, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return platform::fail(std::string("write: ") + std::strerror(errno));
    record.remove_prefix(static_cast<size_t>(n));
    if (record.empty()) return {};
  }
  std::unique_lock lock(mu_);
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(std::string("write: ") + std::strerror(errno));
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Sink> current_stdout_sink() {
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::make_shared<FdSink>(STDOUT_FILENO, false);
  return std::make_shared<FdSink>(fd, true);
}

// ---- encoding -------------------------------------------------------------------------------

namespace {
constexpr std::int64_t kNanos = 1'000'000'000;
}  // namespace

namespace detail {

// A record is written through a pointer at the end of `out`: each piece first makes room for
// its longest form (one comparison while the buffer has room, which a reused per-thread buffer
// nearly always has), then stores its bytes. The room is taken without zero-filling it; only
// text that needs escaping, and floats, go through the string itself.
class RecordOut {
 public:
  explicit RecordOut(std::string& out) : out_(out), p_(out.data() + out.size()), end_(p_) {}
  RecordOut(const RecordOut&) = delete;
  RecordOut& operator=(const RecordOut&) = delete;
  ~RecordOut() {
    if (p_) out_.resize(static_cast<std::size_t>(p_ - out_.data()));
  }

  // At least `n` writable bytes at the returned pointer; advance() says how many were used.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* to) noexcept { p_ = to; }

  // Appends to the string itself (an escaping or float writer), then carries on after it.
  template <class F>
  void through_string(F&& f) {
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    p_ = end_ = nullptr;  // should f throw, the string stays as f left it
    f(out_);
    p_ = end_ = out_.data() + out_.size();
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    const std::size_t want = std::max(used + n + 256, out_.capacity());
    out_.resize_and_overwrite(want, [](char*, std::size_t k) { return k; });
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* p_;
  char* end_;
};

}  // namespace detail

namespace {

using detail::RecordOut;

// Copies a view; short ones without a library call.
[[gnu::always_inline]] inline char* put_view(char* p, std::string_view s) {
  const std::size_t n = s.size();
  if (n <= 16) {
    platform::copy_small(p, s.data(), n);
  } else {
    std::memcpy(p, s.data(), n);
  }
  return p + n;
}

template <std::size_t N>
inline char* put_lit(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

inline char* put_two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The whole-second part of a layout's time text changes once a second; each thread keeps the
// last one per layout, so the zone database is consulted once a second, not once a record, and
// a record rewrites only the milliseconds.
struct SecondText {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  const date::time_zone* zone = nullptr;
  char head[40];  // "2006-01-02T15:04:05" or "01-02T15:04:05"
  size_t head_len = 0;
  char offset[8];  // "+0800" (std only)
  size_t offset_len = 0;
};
constexpr std::size_t kTimeRoom = sizeof(SecondText::head) + 4 + sizeof(SecondText::offset);

char* put_time(char* p, Layout layout, const date::time_zone* zone, std::int64_t ns) {
  std::int64_t sec = ns / kNanos;
  std::int64_t frac = ns % kNanos;
  if (frac < 0) {
    frac += kNanos;
    --sec;
  }
  thread_local SecondText cache[2];
  SecondText& c = cache[layout == Layout::Std ? 0 : 1];
  if (c.second != sec || c.zone != zone) {
    auto civil = platform::civil_time(platform::TimePoint(std::chrono::nanoseconds(sec * kNanos)), zone);
    fmt::format_to_n_result<char*> r{};
    if (layout == Layout::Std) {
      r = fmt::format_to_n(c.head, sizeof c.head, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", civil.year, civil.month,
                           civil.day, civil.hour, civil.minute, civil.second);
      int off = civil.offset_seconds / 60;
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      auto o = fmt::format_to_n(c.offset, sizeof c.offset, "{}{:02}{:02}", sign, off / 60, off % 60);
      c.offset_len = std::min(o.size, sizeof c.offset);
    } else {
      r = fmt::format_to_n(c.head, sizeof c.head, "{:02}-{:02}T{:02}:{:02}:{:02}", civil.month, civil.day,
                           civil.hour, civil.minute, civil.second);
      c.offset_len = 0;
    }
    c.head_len = std::min(r.size, sizeof c.head);
    c.second = sec;
    c.zone = zone;
  }
  // Whole blocks of the cached texts (the room is kTimeRoom), then only their lengths count:
  // fixed-size copies, with no library call for the two short lengths a record has.
  if (c.head_len <= 24) {
    std::memcpy(p, c.head, 24);
  } else {
    std::memcpy(p, c.head, c.head_len);
  }
  p += c.head_len;
  const int ms = static_cast<int>(frac / 1'000'000);
  *p++ = '.';
  *p++ = static_cast<char>('0' + ms / 100);
  p = put_two(p, ms % 100);
  std::memcpy(p, c.offset, sizeof c.offset);
  return p + c.offset_len;
}

// Most keys and values are short printable ASCII that JSON takes as it is; everything else goes
// through the JSON layer's escaping.
constexpr std::array<bool, 256> kPlainText = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

#if defined(__SSE2__)
// Whether some byte of the 16 in `w` is below 0x20, from 0x7f, '"' or '\\'.
[[gnu::always_inline]] inline bool block_has_special(__m128i w) {
  // Signed: bytes from 0x80 are negative, so "below 0x20" takes them too.
  const __m128i low = _mm_cmplt_epi8(w, _mm_set1_epi8(0x20));
  const __m128i del = _mm_cmpeq_epi8(w, _mm_set1_epi8(0x7f));
  const __m128i quote = _mm_cmpeq_epi8(w, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, del), _mm_or_si128(quote, backslash))) != 0;
}
#endif

// One copy, out of line: every key and text of a record is tested by it, and each inlined copy
// would be code of its own to fetch.
[[gnu::noinline]] bool plain_text(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Short text is tested as one block made of two overlapping loads; longer text a block at a
  // time, the last block overlapping the one before.
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (block_has_special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return false;
    }
    return i == n || !block_has_special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  }
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return !block_has_special(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)));
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return !block_has_special(_mm_set_epi32(static_cast<int>(b), static_cast<int>(a), static_cast<int>(b), static_cast<int>(a)));
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (!kPlainText[static_cast<unsigned char>(p[i])]) return false;
  }
  return true;
}

// `pre`, then s quoted, then `post`; in one store run when s is plain.
void put_text_between(RecordOut& out, std::string_view pre, std::string_view s, std::string_view post) {
  if (!plain_text(s)) {
    out.advance(put_view(out.room(pre.size()), pre));
    out.through_string([&](std::string& o) { platform::json::append_quoted(o, s, false); });
    out.advance(put_view(out.room(post.size()), post));
    return;
  }
  char* p = out.room(pre.size() + s.size() + post.size() + 2);
  p = put_view(p, pre);
  *p++ = '"';
  p = put_view(p, s);
  *p++ = '"';
  out.advance(put_view(p, post));
}

// `,"key":`
[[gnu::noinline]] void put_key(RecordOut& out, std::string_view key) {
  if (!plain_text(key)) {
    put_text_between(out, ",", key, ":");
    return;
  }
  char* p = out.room(key.size() + 4);
  *p++ = ',';
  *p++ = '"';
  p = put_view(p, key);
  *p++ = '"';
  *p++ = ':';
  out.advance(p);
}

void append_number(std::string& out, double v) {
  if (platform::json::append_float(out, v)) return;
  if (std::isnan(v)) out += "\"NaN\"";
  else out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
}

// "dir/file:line" from the compiled path. A thread keeps the text of its last call site: a
// request logs from the same few places, and the path's length is otherwise measured each time.
void put_caller(RecordOut& out, const std::source_location& where) {
  struct Last {
    const char* file = nullptr;
    std::uint_least32_t line = 0;
    std::string text;  // with its quotes
  };
  thread_local Last last;
  if (last.file != where.file_name() || last.line != where.line() || last.text.empty()) {
    std::string_view path = where.file_name();
    size_t cut = path.rfind('/');
    if (cut != std::string_view::npos && cut > 0) {
      size_t dir = path.rfind('/', cut - 1);
      if (dir != std::string_view::npos) path.remove_prefix(dir + 1);
    }
    last.text.clear();
    last.text.push_back('"');
    last.text.append(path);  // source paths need no escaping
    last.text.push_back(':');
    char buf[16];
    last.text.append(buf, std::to_chars(buf, buf + sizeof buf, where.line()).ptr);
    last.text.push_back('"');
    last.file = where.file_name();
    last.line = where.line();
  }
  out.advance(put_view(out.room(last.text.size()), last.text));
}

}  // namespace

// ---- fields ---------------------------------------------------------------------------------

namespace {
[[gnu::cold]] [[gnu::noinline]] void put_escaped_field(RecordOut& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  put_text_between(out, "", value, "");
}
}  // namespace

// `,"key":"value"`, in one store run when both are plain.
void FieldOut::text(std::string_view key, std::string_view value) {
  if (!plain_text(key) || !plain_text(value)) [[unlikely]] {
    put_escaped_field(out_, key, value);
    return;
  }
  char* p = out_.room(key.size() + value.size() + 6);
  *p++ = ',';
  *p++ = '"';
  p = put_view(p, key);
  p = put_lit(p, "\":\"");
  p = put_view(p, value);
  *p++ = '"';
  out_.advance(p);
}

namespace {
// `,"key":` and the integer whose magnitude is `m`: signed and unsigned fields share the code.
void put_integer_field(RecordOut& out, std::string_view key, std::uint64_t m, bool negative) {
  put_key(out, key);
  char* p = out.room(24);
  *p = '-';
  p += negative;
  out.advance(std::to_chars(p, p + 21, m).ptr);
}
}  // namespace

void FieldOut::int64(std::string_view key, std::int64_t v) {
  const std::uint64_t m = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  put_integer_field(out_, key, m, v < 0);
}

void FieldOut::uint64(std::string_view key, std::uint64_t v) { put_integer_field(out_, key, v, false); }

void FieldOut::float64(std::string_view key, double v) {
  put_key(out_, key);
  out_.through_string([&](std::string& o) { append_number(o, v); });
}

void FieldOut::boolean(std::string_view key, bool v) {
  put_key(out_, key);
  out_.advance(v ? put_lit(out_.room(4), "true") : put_lit(out_.room(5), "false"));
}

void FieldOut::duration_ns(std::string_view key, std::int64_t ns) {
  float64(key, static_cast<double>(ns) / static_cast<double>(kNanos));
}

void FieldOut::time_ns(std::string_view key, std::int64_t ns) {
  put_key(out_, key);
  char* p = out_.room(kTimeRoom + 2);
  *p++ = '"';
  p = put_time(p, layout_, zone_, ns);
  *p++ = '"';
  out_.advance(p);
}

void FieldOut::null(std::string_view key) {
  put_key(out_, key);
  out_.advance(put_lit(out_.room(4), "null"));
}

void FieldOut::fields(std::span<const Field> fields) {
  for (const Field& f : fields) {
    switch (f.kind) {
      case Field::Kind::Skip:
        break;
      case Field::Kind::Text:
      case Field::Kind::Owned:
        text(f.key, f.str());
        break;
      case Field::Kind::Int:
        int64(f.key, f.i);
        break;
      case Field::Kind::Uint:
        uint64(f.key, f.u);
        break;
      case Field::Kind::Float:
        float64(f.key, f.f);
        break;
      case Field::Kind::Bool:
        boolean(f.key, f.b);
        break;
      case Field::Kind::Duration:
        duration_ns(f.key, f.i);
        break;
      case Field::Kind::Time:
        time_ns(f.key, f.i);
        break;
      case Field::Kind::Null:
        null(f.key);
        break;
    }
  }
}

namespace detail {

void put_span(FieldOut& o, const void* args) { o.fields(*static_cast<const std::span<const Field>*>(args)); }

FieldsRef fields_ref(const std::span<const Field>& fields) {
  bool timed = false;
  for (const Field& f : fields) timed = timed || f.kind == Field::Kind::Time;
  return FieldsRef{&put_span, &fields, timed};
}

}  // namespace detail

void encode_fields(std::string& out, Layout layout, const date::time_zone* zone, std::span<const Field> fields) {
  RecordOut o(out);
  FieldOut(o, layout, zone).fields(fields);
}

namespace {
void encode_fields_ref(std::string& out, Layout layout, const date::time_zone* zone, const FieldsRef& fields) {
  RecordOut o(out);
  FieldOut fo(o, layout, zone);
  fields.put(fo);
}
}  // namespace

void encode_record(std::string& out, Layout layout, const date::time_zone* zone, const Entry& e,
                   std::string_view bound, std::span<const Field> fields) {
  encode_record(out, layout, zone, e, bound, detail::fields_ref(fields));
}

void encode_record(std::string& out, Layout layout, const date::time_zone* zone, const Entry& e,
                   std::string_view bound, const FieldsRef& fields) {
  RecordOut o(out);
  {
    const std::string_view level = level_name(e.level);
    char* p = o.room(level.size() + kTimeRoom + 32);
    p = put_lit(p, "{\"lvl\":\"");
    p = put_view(p, level);
    p = put_lit(p, "\",\"ts\":\"");
    p = put_time(p, layout, zone, e.time.time_since_epoch().count());
    *p++ = '"';
    o.advance(p);
  }
  if (!e.name.empty()) put_text_between(o, layout == Layout::Std ? ",\"mod\":" : ",\"reqid\":", e.name, "");
  if (layout == Layout::Std && e.caller) {
    o.advance(put_lit(o.room(10), ",\"caller\":"));
    put_caller(o, *e.caller);
  }
  put_text_between(o, ",\"msg\":", e.message, bound);
  FieldOut fo(o, layout, zone);
  fields.put(fo);
  o.advance(put_lit(o.room(2), "}\n"));
}

// ---- loggers --------------------------------------------------------------------------------

namespace {

detail::StateRef make_state(std::shared_ptr<const detail::LoggerBase> base, std::string_view bound = {}) {
  auto* s = detail::new_state(bound);
  s->min_level = base->min_level;
  s->has_outputs = base->has_outputs;
  s->base = base.get();
  s->owned_base = std::move(base);
  return detail::StateRef(s);
}

// A new state on `from`'s base, keeping `from` while the chain is short, else the root state
// that owns the base (the chain starts over from there).
constexpr std::uint8_t kMaxStateDepth = 4;
detail::StateRef make_child_state(const detail::StateRef& from, std::string_view bound) {
  auto* s = detail::new_state(bound);
  s->min_level = from->min_level;
  s->has_outputs = from->has_outputs;
  s->base = from->base;
  const detail::StateRef* keep = &from;
  if (from->depth >= kMaxStateDepth) {
    while (!(*keep)->owned_base) keep = &(*keep)->parent;
  }
  s->parent = *keep;
  s->depth = static_cast<std::uint8_t>((*keep)->depth + 1);
  return detail::StateRef(s);
}

// Never given back, and not counted: every default-made Logger shares it, on every thread.
detail::StateRef empty_state() {
  static const detail::StateRef state = [] {
    auto b = std::make_shared<detail::LoggerBase>();
    b->clock = &platform::system_clock();
    detail::StateRef s = make_state(std::move(b));
    s->forever.store(true, std::memory_order_relaxed);
    return s;
  }();
  return state;
}

void report_write_error(const platform::Error& err) {
  // Sinks never carry secrets in their errors; see the sinks.
  std::string line = "write error: " + err.message() + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Per-thread record buffers; a sink that logs while writing gets fresh ones.
struct Buffers {
  std::string text[2];
  int depth = 0;
};

}  // namespace

Logger::Logger() : state_(empty_state()) {}

void Logger::keep_forever() const noexcept {
  if (state_.get()) state_->forever.store(true, std::memory_order_relaxed);
}

Logger::Logger(std::vector<Output> outputs, const platform::Clock& clock) {
  auto b = std::make_shared<detail::LoggerBase>();
  b->has_outputs = !outputs.empty();
  for (const auto& o : outputs) {
    if (o.level < b->min_level) b->min_level = o.level;
  }
  b->outputs = std::move(outputs);
  b->clock = &clock;
  state_ = make_state(std::move(b));
}

bool Logger::enabled(Level level) const noexcept { return state_->has_outputs && level >= state_->min_level; }

const std::string& Logger::name() const noexcept { return state_->base->name; }

Logger Logger::named(std::string_view name) const {
  if (name.empty()) return *this;
  auto b = std::make_shared<detail::LoggerBase>(*state_->base);
  if (b->name.empty()) b->name = std::string(name);
  else b->name = b->name + "." + std::string(name);
  detail::StateRef ref = make_state(std::move(b), state_->bound);
  auto* s = const_cast<detail::LoggerState*>(ref.get());  // new, not yet shared
  s->access_at = state_->access_at;
  return Logger(std::move(ref));
}

Logger Logger::with_fields(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  return with_fields(detail::fields_ref(fields));
}

Logger Logger::with_fields(const FieldsRef& fields) const {
  if (!fields.write) return *this;
  const detail::LoggerState& from = *state_;
  const date::time_zone* zone = nullptr;
  for (const auto& o : from.base->outputs) zone = o.zone;
  const bool timed = from.access_at != std::string::npos || fields.timed;

  // Encoded first into a per-thread text (nothing here logs), then copied into the new state.
  thread_local std::string text;
  text.clear();
  std::size_t access_at = std::string::npos;
  if (!timed) {
    text.append(from.bound);
    encode_fields_ref(text, Layout::Std, zone, fields);
  } else {
    text.append(from.bound_for(Layout::Std));
    encode_fields_ref(text, Layout::Std, zone, fields);
    access_at = text.size();
    text.append(from.bound_for(Layout::Access));
    encode_fields_ref(text, Layout::Access, zone, fields);
  }
  detail::StateRef ref = make_child_state(state_, text);  // the base is shared, not copied
  const_cast<detail::LoggerState*>(ref.get())->access_at = access_at;  // new, not yet shared
  if (text.capacity() > (1 << 16)) std::string().swap(text);
  return Logger(std::move(ref));
}

void Logger::log(Level level, const std::source_location& where, std::string_view message,
                 std::span<const Field> fields) const {
  log(level, where, message, detail::fields_ref(fields));
}

namespace {

// Encodes the record once per layout (and zone) into `b` and hands it to each output admitting it.
void write_record(Buffers& b, const detail::LoggerState& s, const Entry& e, const FieldsRef& fields) {
  const detail::LoggerBase& base = *s.base;
  ++b.depth;
  bool ready[2] = {false, false};
  const date::time_zone* zone_of[2] = {nullptr, nullptr};
  for (const Output& o : base.outputs) {
    if (e.level < o.level || !o.sink) continue;
    int i = o.layout == Layout::Std ? 0 : 1;
    std::string& text = b.text[i];
    if (!ready[i] || zone_of[i] != o.zone) {
      text.clear();
      encode_record(text, o.layout, o.zone, e, s.bound_for(o.layout), fields);
      ready[i] = true;
      zone_of[i] = o.zone;
    }
    try {
      auto st = o.sink->write(text);
      if (!st) report_write_error(st.error());
    } catch (const std::exception& ex) {
      report_write_error(platform::Error::make(ex.what()));
    }
  }
  --b.depth;
  if (b.text[0].capacity() > (1 << 20)) std::string().swap(b.text[0]);  // do not pin a huge record
  if (b.text[1].capacity() > (1 << 20)) std::string().swap(b.text[1]);
}

// A sink that logs while writing: its records get buffers of their own.
[[gnu::cold]] [[gnu::noinline]] void write_record_nested(const detail::LoggerState& s, const Entry& e,
                                                         const FieldsRef& fields) {
  Buffers local;
  write_record(local, s, e, fields);
}

}  // namespace

void Logger::log(Level level, const std::source_location& where, std::string_view message,
                 const FieldsRef& fields) const {
  const detail::LoggerState& s = *state_;
  if (!s.has_outputs || level < s.min_level) return;
  const detail::LoggerBase& base = *s.base;
  const Entry e{level, base.clock->now(), base.name, &where, message};
  thread_local Buffers shared;
  if (shared.depth != 0) [[unlikely]] {
    write_record_nested(s, e, fields);
    return;
  }
  write_record(shared, s, e, fields);
}

void Logger::vlog(Level level, const std::source_location& where, fmt::string_view format,
                  fmt::format_args args) const {
  if (!enabled(level)) return;
  fmt::memory_buffer msg;
  try {
    fmt::vformat_to(std::back_inserter(msg), format, args);
  } catch (const fmt::format_error& ex) {
    // Only run-time formats get here; keep the record and say what went wrong.
    msg.clear();
    fmt::format_to(std::back_inserter(msg), "{} (bad format: {})", std::string_view(format.data(), format.size()),
                   ex.what());
  }
  log(level, where, std::string_view(msg.data(), msg.size()));
}

void Logger::exit_fatal() {
  flush_files();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace malvoss::core::logs
