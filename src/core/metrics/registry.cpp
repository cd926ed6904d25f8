/*
 * Holds labelled counters, gauges and histograms and exports them in the Prometheus text format. A
 * vector is made by its create, which checks the description, and is then handed to a Registry,
 * whose render has each collector write itself. An update first puts the label values into the
 * description's order and then finds the series for them. Histograms go further to keep
 * observations cheap: each thread caches the series it uses and adds to its own row of relaxed
 * atomics, and write adds the rows up.
 */
#include "core/metrics/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>

namespace malvoss::core::metrics {
namespace {

// Letters and underscores may stand anywhere, digits anywhere but first, and colons only where
// colon_ok is set, which is for metric names. An empty name is refused, as is "bad-name" for its
// hyphen.
bool valid_name(std::string_view s, bool colon_ok) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_ok && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Run by each create before the vector exists, so the code that exports names can write them
// without escaping.
platform::Status check_desc(const Desc& d, bool histogram) {
  if (!valid_name(d.name, true)) return platform::fail(fmt::format("invalid metric name {:?}", d.name));
  std::set<std::string_view> seen;
  for (const auto& l : d.label_names) {
    if (!valid_name(l, false) || l.starts_with("__")) {
      return platform::fail(fmt::format("invalid label name {:?} for {}", l, d.name));
    }
    // write adds an le label of its own to each bucket row, and a second one would clash with it.
    if (histogram && l == "le") {
      return platform::fail(fmt::format("\"le\" is not allowed as label name in histogram {}", d.name));
    }
    if (!seen.insert(l).second) return platform::fail(fmt::format("duplicate label name {:?} for {}", l, d.name));
  }
  return {};
}

// Help text is written with quotes off, label values with quotes on because they stand between
// quotes. The backslash is escaped too, so that a backslash followed by n stays distinct from a
// newline.
void escape_into(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void write_header(std::string& out, const Desc& d, std::string_view type) {
  out += "# HELP ";
  out += d.name;
  out += ' ';
  escape_into(out, d.help, false);
  out += "\n# TYPE ";
  out += d.name;
  out += ' ';
  out += type;
  out += '\n';
}

// name{a="x",b="y"[,le="0.5"]} value
void write_sample(std::string& out, std::string_view name, const Desc& d, const std::vector<std::string>& values,
                  std::string_view le, double value) {
  out += name;
  // The text format lists labels by name.
  std::vector<std::size_t> order(values.size());
  // Indices are sorted instead of names because values run parallel to label_names. For names
  // {uri, code} the order becomes {1, 0}, and each value stays with its name.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return d.label_names[a] < d.label_names[b]; });
  // With neither labels nor le the braces are left out, as in "inflight -999997".
  bool any = !values.empty() || !le.empty();
  if (any) out += '{';
  bool first = true;
  for (std::size_t i : order) {
    if (!first) out += ',';
    first = false;
    out += d.label_names[i];
    out += "=\"";
    escape_into(out, values[i], true);
    out += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  if (any) out += '}';
  out += ' ';
  out += format_float(value);
  out += '\n';
}

}  // namespace

// Empty parts are skipped together with their underscore: "", "core" and "x" give "core_x".
std::string fq_name(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Prints the shortest text that reads back as the same double, choosing the notation by decimal
// exponent: plain from -4 to 5, scientific outside. 999999 has exponent 5 and stays "999999";
// 1000000 has exponent 6 and becomes "1e+06".
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  std::string_view e = text.substr(text.find('e') + 1);
  // std::from_chars accepts a minus sign but not a plus.
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  // Overwrites the buffer that text and e point into, so neither may be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

namespace detail {
namespace {
// Pushes the values in the order of the description's label names. Those names are unique, so once
// each is found and the counts agree, the given labels are exactly the expected ones, with no
// extras or repeats. On failure, out may already hold some values.
template <class Find>
platform::Status collect(const Desc& desc, std::size_t given, Find&& find, ValueViews& out) {
  for (const auto& name : desc.label_names) {
    const std::string_view* v = find(name);
    if (!v) return platform::fail(fmt::format("label name {:?} missing in label map of {}", name, desc.name));
    out.push(*v);
  }
  if (given != desc.label_names.size()) {
    return platform::fail(fmt::format("inconsistent label cardinality for {}: expected {} labels but got {}", desc.name,
                                      desc.label_names.size(), given));
  }
  return {};
}
}  // namespace

platform::Status label_views(const Desc& desc, const Labels& labels, ValueViews& out) {
  // The finder returns a pointer to this one variable, which works because collect uses each
  // result before asking for the next.
  std::string_view found;
  return collect(
      desc, labels.size(),
      [&](const std::string& name) -> const std::string_view* {
        auto it = labels.find(name);
        if (it == labels.end()) return nullptr;
        found = it->second;
        return &found;
      },
      out);
}

platform::Status label_views(const Desc& desc, std::span<const LabelView> labels, ValueViews& out) {
  return collect(
      desc, labels.size(),
      [&](const std::string& name) -> const std::string_view* {
        // A scan in the caller's order; the first label with the name wins, and a repeated one is
        // then caught by the count.
        for (const auto& l : labels) {
          if (l.first == name) return &l.second;
        }
        return nullptr;
      },
      out);
}
}  // namespace detail

// Refuses any second collector of the same name, leaving the first in place. The message tells a
// true duplicate from one whose label names or help differ.
platform::Status Registry::register_collector(std::shared_ptr<const Collector> collector) {
  const Desc& d = collector->desc();
  std::lock_guard lk(mu_);
  auto it = collectors_.find(d.name);
  if (it != collectors_.end()) {
    const Desc& old = it->second->desc();
    // Sorted copies, so that the same label names in another order count as equal.
    auto a = old.label_names, b = d.label_names;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b || old.help != d.help) {
      return platform::fail(fmt::format(
          "a previously registered descriptor with the same fully-qualified name as {} has different label names or "
          "a different help string",
          d.name));
    }
    return platform::fail(fmt::format("duplicate metrics collector registration attempted for {}", d.name));
  }
  // d refers into the collector itself; moving the pointer leaves that object where it is, so
  // d.name can still be read.
  collectors_.emplace(d.name, std::move(collector));
  return {};
}

std::string Registry::render() const {
  // Holding shared pointers keeps the collectors alive once the lock is released, so a long export
  // does not block registrations.
  std::vector<std::shared_ptr<const Collector>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, c] : collectors_) all.push_back(c);
  }
  std::string out;
  for (const auto& c : all) c->write(out);
  return out;
}

platform::Result<std::shared_ptr<CounterVec>> CounterVec::create(Desc desc) {
  if (auto st = check_desc(desc, false); !st) return platform::fail(st.error());
  return std::shared_ptr<CounterVec>(new CounterVec(std::move(desc)));
}

// A negative delta is refused before the labels are looked at, so it cannot create a series.
platform::Status CounterVec::add(const Labels& labels, double delta) {
  if (delta < 0) return platform::fail(fmt::format("counter {} cannot decrease in value", desc().name));
  return series_.update(desc(), labels, [&](std::atomic<double>& v) -> platform::Status {
    v.fetch_add(delta, std::memory_order_relaxed);
    return {};
  });
}

void CounterVec::write(std::string& out) const {
  write_header(out, desc(), "counter");
  series_.each([&](const auto& values, const std::atomic<double>& v) {
    write_sample(out, desc().name, desc(), values, "", v.load(std::memory_order_relaxed));
  });
}

platform::Result<std::shared_ptr<GaugeVec>> GaugeVec::create(Desc desc) {
  if (auto st = check_desc(desc, false); !st) return platform::fail(st.error());
  return std::shared_ptr<GaugeVec>(new GaugeVec(std::move(desc)));
}

// Replaces the value: with concurrent calls one of them wins, whereas concurrent adds are all
// counted.
platform::Status GaugeVec::set(const Labels& labels, double value) {
  return series_.update(desc(), labels, [&](std::atomic<double>& v) -> platform::Status {
    v.store(value, std::memory_order_relaxed);
    return {};
  });
}

platform::Status GaugeVec::add(const Labels& labels, double delta) {
  return series_.update(desc(), labels, [&](std::atomic<double>& v) -> platform::Status {
    v.fetch_add(delta, std::memory_order_relaxed);
    return {};
  });
}

void GaugeVec::write(std::string& out) const {
  write_header(out, desc(), "gauge");
  series_.each([&](const auto& values, const std::atomic<double>& v) {
    write_sample(out, desc().name, desc(), values, "", v.load(std::memory_order_relaxed));
  });
}

// Bounds must strictly increase and may not be NaN. An empty list is accepted and leaves only the
// +Inf bucket.
platform::Result<std::shared_ptr<HistogramVec>> HistogramVec::create(Desc desc, std::vector<double> buckets) {
  if (auto st = check_desc(desc, true); !st) return platform::fail(st.error());
  // write adds the +Inf row itself, so {1, 2, +Inf} is stored as {1, 2}; otherwise the row would
  // appear twice.
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // Written as "not less" so that equal bounds fail too. NaN has its own test because a first
    // bound has no neighbour to be compared with.
    if (std::isnan(buckets[i]) || (i > 0 && !(buckets[i - 1] < buckets[i]))) {
      return platform::fail(fmt::format("histogram {} buckets must be in increasing order", desc.name));
    }
  }
  return std::shared_ptr<HistogramVec>(new HistogramVec(std::move(desc), std::move(buckets)));
}

namespace {

std::atomic<std::uint64_t> next_histogram_id{1};
std::atomic<std::size_t> next_shard{0};

// This thread's row in every histogram series.
std::size_t shard_of_thread(std::size_t shards) {
  // Drawn once per thread, at its first observation, so threads are dealt out to the rows in turn.
  // With more threads than rows some share one, which is why the cells still have to be atomic.
  thread_local const std::size_t shard = next_shard.fetch_add(1, std::memory_order_relaxed);
  return shard % shards;
}

// The series this thread has used, by vector id and label values: an observation of a known
// series takes no lock. Ids are never reused, so entries of vectors gone are never matched; the
// cap bounds what they and rare label values leave behind.
struct SeriesCacheHash {
  using is_transparent = void;
  // Stored strings and string_view look-ups have to hash alike for the look-up by view to work.
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
constexpr std::size_t kMaxCachedSeries = 4096;
struct SeriesCache {
  // Points to HistogramVec::Series owned by their vector; series_of casts them back.
  std::unordered_map<std::string, void*, SeriesCacheHash, std::equal_to<>> series;
  std::string key;  // scratch, reused
};
thread_local SeriesCache series_cache;

}  // namespace

// Cells are stored eight to a line, with one more than there are bounds for +Inf, rounded up to
// whole lines: 6 bounds need (6 + 1 + 7) / 8 = 1 line, the 11 default bounds 2. The computation
// reads buckets_, so that member must be declared, and thus initialised, before lines_per_row_.
HistogramVec::HistogramVec(Desc desc, std::vector<double> buckets)
    : Collector(std::move(desc)),
      buckets_(std::move(buckets)),
      lines_per_row_((buckets_.size() + 1 + 7) / 8),
      id_(next_histogram_id.fetch_add(1, std::memory_order_relaxed)) {}

// Expects the values in the order of the description's label names, as label_views leaves them.
// The cache keeps the address of the series, so series_ must not move or drop one while the vector
// lives.
HistogramVec::Series& HistogramVec::series_of(std::span<const std::string_view> values) {
  // Length-prefixed values after the id: no two label sets make the same key.
  std::string& key = series_cache.key;
  key.assign(reinterpret_cast<const char*>(&id_), sizeof id_);
  // Without the lengths, the values "ab", "c" and "a", "bc" would both read "abc".
  for (auto v : values) {
    const auto n = static_cast<std::uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(v);
  }
  if (auto it = series_cache.series.find(std::string_view(key)); it != series_cache.series.end()) {
    return *static_cast<Series*>(it->second);
  }
  // A new series gets all its rows at once: kShards rows of lines_per_row_ lines for the counts,
  // and one sum for each row.
  Series& s = series_.find_or_add(values, [&](Series& fresh) {
    fresh.counts = std::make_unique<CountLine[]>(kShards * lines_per_row_);
    fresh.sums = std::make_unique<SumLine[]>(kShards);
  });
  // Clearing frees only the thread's pointers; the series stay in their vectors and are found
  // again through series_.
  if (series_cache.series.size() >= kMaxCachedSeries) series_cache.series.clear();
  series_cache.series.emplace(key, &s);
  return s;
}

void HistogramVec::add(Series& s, double value) {
  // The first bucket whose upper bound is not below the value; beyond the last only +Inf.
  const std::size_t n = buckets_.size();
  // With bounds {0.2, 0.8}, 0.2 stops at 0, 0.5 at 1, and 9 runs on to 2, the +Inf cell. NaN
  // compares false with each bound and so also ends in +Inf.
  std::size_t i = 0;
  while (i < n && !(value <= buckets_[i])) ++i;
  const std::size_t row = shard_of_thread(kShards);
  s.counts[row * lines_per_row_ + i / 8].c[i % 8].fetch_add(1, std::memory_order_relaxed);
  s.sums[row].v.fetch_add(value, std::memory_order_relaxed);
}

platform::Status HistogramVec::observe(const Labels& labels, double value) {
  detail::ValueViews values;
  // Labels are checked before series_of runs, so a refused observation leaves no empty series in
  // the export.
  if (auto st = detail::label_views(desc(), labels, values); !st) return st;
  add(series_of(values.view()), value);
  return {};
}

platform::Status HistogramVec::observe(std::span<const LabelView> labels, double value) {
  detail::ValueViews values;
  if (auto st = detail::label_views(desc(), labels, values); !st) return st;
  add(series_of(values.view()), value);
  return {};
}

// Looks the series up once and creates it if new, so it is exported with zero counts even before
// the first observation. The Observer holds plain pointers and must not outlive the vector.
platform::Result<HistogramVec::Observer> HistogramVec::observer(std::span<const LabelView> labels) {
  detail::ValueViews values;
  if (auto st = detail::label_views(desc(), labels, values); !st) return platform::fail(st.error());
  Observer o;
  o.vec_ = this;
  o.series_ = &series_of(values.view());
  return o;
}

// Goes straight to add, with no label check, key or cache look-up.
void HistogramVec::Observer::observe(double value) const { vec_->add(*static_cast<Series*>(series_), value); }

void HistogramVec::write(std::string& out) const {
  const Desc& d = desc();
  write_header(out, d, "histogram");
  std::string bucket = d.name + "_bucket", sum = d.name + "_sum", count = d.name + "_count";
  // One buffer for all series, which is why it is zeroed at the start of each.
  std::vector<std::uint64_t> counts(buckets_.size() + 1);
  series_.each([&](const auto& values, const Series& s) {
    std::fill(counts.begin(), counts.end(), 0);
    double total_sum = 0;
    for (std::size_t row = 0; row < kShards; ++row) {
      for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] += s.counts[row * lines_per_row_ + i / 8].c[i % 8].load(std::memory_order_relaxed);
      }
      total_sum += s.sums[row].v.load(std::memory_order_relaxed);
    }
    std::uint64_t cumulative = 0;
    // Turns counts per bucket into running totals: cells 1, 1, 1 for bounds {0.2, 0.8} are written
    // as 1, 2 and, for +Inf, 3.
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      cumulative += counts[i];
      write_sample(out, bucket, d, values, format_float(buckets_[i]), static_cast<double>(cumulative));
    }
    cumulative += counts.back();
    write_sample(out, bucket, d, values, "+Inf", static_cast<double>(cumulative));
    write_sample(out, sum, d, values, "", total_sum);
    // Uses the total of the +Inf row instead of a counter of its own, so the two rows agree even
    // while other threads are observing.
    write_sample(out, count, d, values, "", static_cast<double>(cumulative));
  });
}

}  // namespace malvoss::core::metrics
