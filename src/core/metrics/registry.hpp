// A small metrics registry in the Prometheus data model: counter, gauge and histogram vectors
// keyed by label values, rendered in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::core::metrics {

using Labels = std::map<std::string, std::string>;  // label name -> value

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
// The values of `labels` in the order of desc.label_names; the names must match exactly.
platform::Result<std::vector<std::string>> label_values(const Desc& desc, const Labels& labels);

// Series of a vector keyed by their label values, in the vector's label-name order.
template <class Series>
class SeriesMap {
 public:
  // Runs fn on the series of `labels`, made (value-initialised) on first use.
  template <class Fn>
  platform::Status update(const Desc& desc, const Labels& labels, Fn&& fn) {
    auto values = label_values(desc, labels);
    if (!values) return platform::fail(values.error());
    std::lock_guard lk(mu_);
    return fn(series_[std::move(*values)]);
  }
  template <class Fn>
  void each(Fn&& fn) const {
    std::lock_guard lk(mu_);
    for (const auto& [values, s] : series_) fn(values, s);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Series> series_;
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
  detail::SeriesMap<double> series_;
};

class GaugeVec final : public Collector {
 public:
  static platform::Result<std::shared_ptr<GaugeVec>> create(Desc desc);
  platform::Status set(const Labels& labels, double value);
  platform::Status add(const Labels& labels, double delta);
  void write(std::string& out) const override;

 private:
  using Collector::Collector;
  detail::SeriesMap<double> series_;
};

class HistogramVec final : public Collector {
 public:
  // `buckets` are upper bounds, strictly increasing; a trailing +Inf is implied and may be given.
  static platform::Result<std::shared_ptr<HistogramVec>> create(Desc desc, std::vector<double> buckets);
  platform::Status observe(const Labels& labels, double value);
  const std::vector<double>& buckets() const noexcept { return buckets_; }
  void write(std::string& out) const override;

 private:
  struct Series {
    std::vector<std::uint64_t> counts;  // per bucket, not cumulative
    double sum = 0;
    std::uint64_t count = 0;
  };
  HistogramVec(Desc desc, std::vector<double> buckets) : Collector(std::move(desc)), buckets_(std::move(buckets)) {}
  std::vector<double> buckets_;
  detail::SeriesMap<Series> series_;
};

// A float as the text format writes it: "+Inf", "-Inf", "NaN", else the shortest form that
// reads back exactly, in exponent form below 1e-4 and from 1e6 ("1e-05", "0.2", "1e+06").
std::string format_float(double v);

}  // namespace malvoss::core::metrics
