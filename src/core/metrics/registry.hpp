// A small metrics registry in the Prometheus data model: counter, gauge and histogram vectors
// keyed by label values, rendered in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::core::metrics {

using Labels = std::map<std::string, std::string>;  // label name -> value
// A label given by views, for observation paths that build no map: {name, value}.
using LabelView = std::pair<std::string_view, std::string_view>;

// "<namespace>_<subsystem>_<name>", leaving out empty parts.
std::string fq_name(std::string_view ns, std::string_view subsystem, std::string_view name);

struct Desc {
  std::string name;  // fully qualified
  std::string help;
  std::vector<std::string> label_names;  // in the order label values are given
};

// One metric family of a registry.
class Collector {
 public:
  virtual ~Collector() = default;
  const Desc& desc() const noexcept { return desc_; }
  // Appends the family's HELP and TYPE lines and its samples.
  virtual void write(std::string& out) const = 0;

 protected:
  explicit Collector(Desc desc) : desc_(std::move(desc)) {}

 private:
  Desc desc_;
};

class Registry {
 public:
  // Refuses a second collector under a name already taken, whether it matches the first or not.
  platform::Status register_collector(std::shared_ptr<const Collector> collector);
  // Every family sorted by name, each series sorted by label values.
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Collector>> collectors_;
};

namespace detail {
// The label values of one observation in the vector's label-name order, as views into the
// caller's labels; no allocation up to kInline labels.
class ValueViews {
 public:
  static constexpr std::size_t kInline = 8;
  void push(std::string_view v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
      more_.push_back(v);
    }
    ++size_;
  }
  std::span<const std::string_view> view() const noexcept {
    return size_ <= kInline ? std::span<const std::string_view>(inline_.data(), size_)
                            : std::span<const std::string_view>(more_);
  }

 private:
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> more_;
  std::size_t size_ = 0;
};

// The values of `labels` in the order of desc.label_names; the names must match exactly.
platform::Status label_views(const Desc& desc, const Labels& labels, ValueViews& out);
platform::Status label_views(const Desc& desc, std::span<const LabelView> labels, ValueViews& out);

// Orders series keys; compares stored keys with the views of an observation without copying.
struct KeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

// Series of a vector keyed by their label values, in the vector's label-name order. The map is
// only read under a shared lock once a series exists; a series is updated outside the lock, so
// its fields are atomics, and it stays where it is (map nodes never move).
template <class Series>
class SeriesMap {
 public:
  // Runs fn on the series of `labels`; a new series is value-initialised, then given to init
  // once, before any fn sees it.
  template <class L, class Fn, class Init>
  platform::Status update(const Desc& desc, const L& labels, Fn&& fn, Init&& init) {
    ValueViews values;
    if (auto st = label_views(desc, labels, values); !st) return st;
    const auto key = values.view();
    Series* series = nullptr;
    {
      std::shared_lock lk(mu_);
      if (auto it = series_.find(key); it != series_.end()) series = &it->second;
    }
    if (!series) {
      std::unique_lock lk(mu_);
      auto it = series_.find(key);
      if (it == series_.end()) {
        it = series_.try_emplace(std::vector<std::string>(key.begin(), key.end())).first;
        init(it->second);
      }
      series = &it->second;
    }
    return fn(*series);
  }
  template <class L, class Fn>
  platform::Status update(const Desc& desc, const L& labels, Fn&& fn) {
    return update(desc, labels, std::forward<Fn>(fn), [](Series&) {});
  }
  template <class Fn>
  void each(Fn&& fn) const {
    std::shared_lock lk(mu_);
    for (const auto& [values, s] : series_) fn(values, s);
  }
  // The series of `values` (in label-name order), made with init when new; stays valid while
  // the map lives.
  template <class Init>
  Series& find_or_add(std::span<const std::string_view> values, Init&& init) {
    {
      std::shared_lock lk(mu_);
      if (auto it = series_.find(values); it != series_.end()) return it->second;
    }
    std::unique_lock lk(mu_);
    auto it = series_.find(values);
    if (it == series_.end()) {
      it = series_.try_emplace(std::vector<std::string>(values.begin(), values.end())).first;
      init(it->second);
    }
    return it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, Series, KeyLess> series_;
};
}  // namespace detail

class CounterVec final : public Collector {
 public:
  static platform::Result<std::shared_ptr<CounterVec>> create(Desc desc);
  // Fails for a negative delta or labels that do not match the vector's label names.
  platform::Status add(const Labels& labels, double delta);
  void write(std::string& out) const override;

 private:
  using Collector::Collector;
  detail::SeriesMap<std::atomic<double>> series_;
};

class GaugeVec final : public Collector {
 public:
  static platform::Result<std::shared_ptr<GaugeVec>> create(Desc desc);
  platform::Status set(const Labels& labels, double value);
  platform::Status add(const Labels& labels, double delta);
  void write(std::string& out) const override;

 private:
  using Collector::Collector;
  detail::SeriesMap<std::atomic<double>> series_;
};

class HistogramVec final : public Collector {
 public:
  // `buckets` are upper bounds, strictly increasing; a trailing +Inf is implied and may be given.
  static platform::Result<std::shared_ptr<HistogramVec>> create(Desc desc, std::vector<double> buckets);
  platform::Status observe(const Labels& labels, double value);
  platform::Status observe(std::span<const LabelView> labels, double value);
  // One series found once, for a caller that observes it again and again: an observation is
  // then the bucket search and two atomic adds, with no label matching or series lookup. Valid
  // while the vector lives.
  class Observer {
   public:
    void observe(double value) const;

   private:
    friend class HistogramVec;
    HistogramVec* vec_ = nullptr;
    void* series_ = nullptr;
  };
  // The series of `labels` (made when new, as an observation would make it).
  platform::Result<Observer> observer(std::span<const LabelView> labels);
  const std::vector<double>& buckets() const noexcept { return buckets_; }
  void write(std::string& out) const override;

 private:
  // Counts per bucket, not cumulative, the last one for values above every bound; the total is
  // their sum, so a render taken during observations still has matching count and +Inf rows.
  // Each series keeps kShards copies of its counts and sum, one cache line apart, and a thread
  // updates its own copy: threads observing the same series do not fight over one line. A
  // render adds the copies up.
  static constexpr std::size_t kShards = 8;
  struct alignas(64) CountLine {
    std::atomic<std::uint64_t> c[8];
  };
  struct alignas(64) SumLine {
    std::atomic<double> v;
  };
  struct Series {
    std::unique_ptr<CountLine[]> counts;  // kShards rows of lines_per_row_ lines
    std::unique_ptr<SumLine[]> sums;      // one per row
  };
  Series& series_of(std::span<const std::string_view> values);
  void add(Series& s, double value);
  HistogramVec(Desc desc, std::vector<double> buckets);
  std::vector<double> buckets_;
  std::size_t lines_per_row_;  // count lines of one row: buckets_.size() + 1 counts
  const std::uint64_t id_;     // tells this vector apart in the per-thread caches
  detail::SeriesMap<Series> series_;
};

// A float as the text format writes it: "+Inf", "-Inf", "NaN", else the shortest form that
// reads back exactly, in exponent form below 1e-4 and from 1e6 ("1e-05", "0.2", "1e+06").
std::string format_float(double v);

}  // namespace malvoss::core::metrics
