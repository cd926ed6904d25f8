#include <any>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <source_location>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>


#include "api/auth/identity.hpp"
#include "api/middleware/middleware.hpp"
#include "api/response/response.hpp"
#include "core/apis/apis.hpp"
#include "core/logs/logs.hpp"
#include "core/metrics/easy_metrics.hpp"

namespace malvoss::api::middleware {

namespace logs = core::logs;

namespace {

// Clears the filter when the middleware's frame goes, however it goes.
struct FilterScope {
  httpd::Response& res;
  httpd::WriteFilter* previous;
  ~FilterScope() { res.set_write_filter(previous); }
};

// Route patterns use "{name}"; the skip list may be written with ":name".
std::string braced(std::string_view suffix) {
  std::string out;
  std::size_t i = 0;
  while (i < suffix.size()) {
    if (suffix[i] == ':' && (i == 0 || suffix[i - 1] == '/')) {
      auto end = suffix.find('/', i);
      if (end == std::string_view::npos) end = suffix.size();
      out += '{';
      out += suffix.substr(i + 1, end - i - 1);
      out += '}';
      i = end;
    } else {
      out += suffix[i++];
    }
  }
  return out;
}

struct UriHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

std::atomic<std::uint64_t> next_uri_labels_id{1};

// A thread's cached label is found by its instance id and path, looked up without building a key.
struct CachedUriView {
  std::uint64_t owner;
  std::string_view path;
};
struct CachedUri {
  std::uint64_t owner;
  std::string path;
};
struct CachedUriHash {
  using is_transparent = void;
  std::size_t operator()(const CachedUriView& k) const noexcept {
    return std::hash<std::string_view>{}(k.path) ^ static_cast<std::size_t>(k.owner * 0x9e3779b97f4a7c15ull);
  }
  std::size_t operator()(const CachedUri& k) const noexcept { return (*this)(CachedUriView{k.owner, k.path}); }
};
struct CachedUriEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.owner == b.owner && std::string_view(a.path) == std::string_view(b.path);
  }
};

// Caps the distinct `uri` label values: probes of unknown paths would grow the registry for ever.
// Known paths are looked up under a shared lock; the view stays valid while the set lives
// (unordered_set elements never move). Each thread keeps the labels it has seen, by instance id
// and path, so a known path takes no lock (a shared lock's count is one cache line every core
// writes); ids are never reused, so entries of an instance gone are never matched.
class UriLabels {
 public:
  explicit UriLabels(std::size_t max) : max_(max), id_(next_uri_labels_id.fetch_add(1, std::memory_order_relaxed)) {}
  std::string_view label(std::string_view path) {
    thread_local std::unordered_map<CachedUri, std::string_view, CachedUriHash, CachedUriEq> cache;
    if (auto it = cache.find(CachedUriView{id_, path}); it != cache.end()) return it->second;
    const std::string_view l = shared_label(path);
    // "other" is not kept: the path may get its own label once it is known.
    if (l.data() != kOther.data()) {
      if (cache.size() >= kMaxCached) cache.clear();
      cache.emplace(CachedUri{id_, std::string(path)}, l);
    }
    return l;
  }

 private:
  static constexpr std::string_view kOther = "other";
  static constexpr std::size_t kMaxCached = 4096;
  std::string_view shared_label(std::string_view path) {
    {
      std::shared_lock lk(mu_);
      if (auto it = seen_.find(path); it != seen_.end()) return *it;
      if (seen_.size() >= max_) return kOther;
    }
    std::unique_lock lk(mu_);
    if (auto it = seen_.find(path); it != seen_.end()) return *it;
    if (seen_.size() >= max_) return kOther;
    return *seen_.emplace(path).first;
  }

  std::shared_mutex mu_;
  std::size_t max_;
  const std::uint64_t id_;
  std::unordered_set<std::string, UriHash, std::equal_to<>> seen_;
};

constexpr double kLatencyBuckets[] = {0.2, 0.8, 1.6, 5, 10, 60};

std::atomic<std::uint64_t> next_latency_series_id{1};

// Each thread keeps the latency series it has observed, by middleware instance, `uri` label and
// status, so that a request observes without building labels or looking its series up. Labels
// are matched by address: UriLabels hands out one stable view per value. Instance ids are never
// reused, so entries of an instance gone are never matched.
class LatencySeries {
 public:
  explicit LatencySeries(core::metrics::EasyMetrics& metrics)
      : metrics_(metrics), id_(next_latency_series_id.fetch_add(1, std::memory_order_relaxed)) {}

  void observe(std::string_view uri, int status, double seconds) {
    thread_local std::unordered_map<Key, core::metrics::HistogramVec::Observer, KeyHash> cache;
    const Key key{id_, uri.data(), uri.size(), status};
    if (auto it = cache.find(key); it != cache.end()) {
      it->second.observe(seconds);
      return;
    }
    const std::string code = std::to_string(status);
    const core::metrics::LabelView labels[] = {{"code", code}, {"uri", uri}};
    auto observer = metrics_.histogram_observer("request_latency_seconds", labels, kLatencyBuckets);
    if (!observer) return;  // nothing counted, as observe_histogram; tried again next time
    if (cache.size() >= kMaxCached) cache.clear();
    cache.emplace(key, *observer);
    observer->observe(seconds);
  }

 private:
  struct Key {
    std::uint64_t owner;
    const char* uri;
    std::size_t uri_size;
    int status;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::uint64_t h = reinterpret_cast<std::uintptr_t>(k.uri) * 0x9e3779b97f4a7c15ull;
      h ^= (k.owner << 40) ^ (static_cast<std::uint64_t>(k.status) << 20) ^ k.uri_size;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  static constexpr std::size_t kMaxCached = 4096;
  core::metrics::EasyMetrics& metrics_;
  const std::uint64_t id_;
};

// Most answers leave no code there: the miss is a plain scan, a hit one lookup for both types.
std::int64_t stored_code(const platform::RequestStore& store) {
  if (!store.contains("code")) [[likely]] return 0;
  const std::any v = store.get("code");
  if (!v.has_value()) return 0;
  if (const int* i = std::any_cast<int>(&v)) return *i;
  if (const std::int64_t* l = std::any_cast<std::int64_t>(&v)) return *l;
  return 0;
}

}  // namespace

namespace detail {

std::string_view latency_text(char (&buf)[32], std::int64_t ns, double seconds) {
  // `seconds` is ns / 1e9 rounded to a double, within 2.3e-10 of it below 2^50 ns; the exact
  // value is at least 1e-9 from a rounding boundary of the milliseconds unless it lies on one,
  // so off those halves rounding the whole nanoseconds gives to_chars' digits.
  if (ns >= 0 && ns < (std::int64_t{1} << 50) && ns % 1'000'000 != 500'000) {
    const std::int64_t ms = (ns + 500'000) / 1'000'000;
    char* p = std::to_chars(buf, buf + 20, ms / 1000).ptr;
    const int frac = static_cast<int>(ms % 1000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + frac / 100);
    *p++ = static_cast<char>('0' + frac / 10 % 10);
    *p++ = static_cast<char>('0' + frac % 10);
    return {buf, static_cast<std::size_t>(p - buf)};
  }
  const char* end = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3).ptr;
  return {buf, static_cast<std::size_t>(end - buf)};
}

}  // namespace detail

httpd::Middleware response_request_id() {
  return [](httpd::Request& req, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
    // Only the trace: the caller would cost a lookup and a count for nothing here.
    auth::TraceRef trace;
    req.store().get_as(auth::kTraceStoreKey, trace);
    if (!trace || trace->request_id.empty()) {
      co_await next();
      co_return;
    }
    response::RequestIdWriter filter(trace->request_id);  // `trace` keeps the id for the filter's life
    FilterScope scope{res, res.write_filter()};
    res.set_write_filter(&filter);
    co_await next();
  };
}

namespace {

struct AccessLogState {
  AccessLogState(std::size_t max_uris, core::metrics::EasyMetrics& metrics) : uris(max_uris), latency(metrics) {}
  std::vector<std::string> skip;
  UriLabels uris;
  LatencySeries latency;
};

// Binds the caller's uin to the request's loggers and says whether the route is skipped. Kept
// out of the coroutine: nothing here lives across its suspension.
bool bind_uin_and_skip(const AccessLogState& st, httpd::Request& req) {
  // Only the caller: the trace would cost a lookup and a count for nothing here.
  auth::CallerRef caller;
  req.store().get_as(auth::kCallerStoreKey, caller);
  const std::uint64_t uin = caller ? caller->uin : 0;
  logs::set_context_fields(req.context(), "uin", uin);
  const std::string_view pattern = req.pattern();
  for (const auto& s : st.skip) {
    if (pattern.ends_with(s)) return true;
  }
  return false;
}

// The latency series and the access line of a request answered in `elapsed`.
[[gnu::noinline]] void record_access(AccessLogState& st, httpd::Request& req, httpd::Response& res,
                                     std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const int status = res.status();
  st.latency.observe(st.uris.label(req.path()), status, seconds);

  const auto len = req.content_length();
  const std::int64_t reqsize = len ? static_cast<std::int64_t>(*len) : -1;
  const std::int64_t respsize = res.size() ? static_cast<std::int64_t>(res.size()) : -1;
  char latency_buf[32];
  const std::string_view latency = detail::latency_text(
      latency_buf, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), seconds);
  const std::string clientip = core::apis::get_real_ip(req);
  // Answers below 500 log at info with the code the handler stored; the others at error with
  // their status.
  const bool ok = status < 500;
  const std::source_location where = ok ? std::source_location::current()
                                        : std::source_location::current();
  char msg_buf[24];
  const char* msg_end = std::to_chars(msg_buf, msg_buf + sizeof msg_buf, ok ? stored_code(req.store()) : status).ptr;
  const std::string_view msg(msg_buf, static_cast<std::size_t>(msg_end - msg_buf));
  logs::logger_from_context(req.context())
      .logw(ok ? logs::Level::Info : logs::Level::Error, logs::MessageAt(msg, where), "method", req.method(), "uri",
            req.target(), "reqsize", reqsize, "latency", latency, "clientip", clientip, "respsize", respsize,
            "referer", req.header("Referer"));
}

}  // namespace

httpd::Middleware logger(std::vector<std::string> skip_suffixes, LoggerOptions opts) {
  auto st = std::make_shared<AccessLogState>(opts.max_uri_values,
                                             opts.metrics ? *opts.metrics : core::metrics::default_metrics());
  for (const auto& s : skip_suffixes) st->skip.push_back(braced(s));
  return [st](httpd::Request& req, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
    // One suspension for both kinds of route; a skipped one reads no clock.
    const bool skipped = bind_uin_and_skip(*st, req);
    const auto start = skipped ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now();
    co_await next();
    if (skipped) co_return;
    record_access(*st, req, res, std::chrono::steady_clock::now() - start);
  };
}

}  // namespace malvoss::api::middleware
