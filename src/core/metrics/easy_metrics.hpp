// Histograms registered on first observation:
//
//   metrics::histogram("request_latency_seconds")
//       .with({{"uri", uri}, {"code", code}})
//       .buckets({0.2, 0.8, 1.6, 5, 10, 60})
//       .observe(seconds);
//
// A vector is keyed by its name and sorted label names; the first observation registers it
// (exported as <namespace>_<subsystem>_<name>) and later buckets for the same key are ignored.
// Hot paths call observe_histogram with label views: each thread keeps the vectors it has used,
// so an observation takes no lock of the EasyMetrics and allocates nothing once its series exists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/registry.hpp"
#include "platform/base/error.hpp"

namespace malvoss::core::metrics {

// Used when a builder names no buckets.
inline const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class HistogramBuilder;

class EasyMetrics {
 public:
  EasyMetrics(Registry& registry, std::string ns, std::string subsystem);
  EasyMetrics(const EasyMetrics&) = delete;
  EasyMetrics& operator=(const EasyMetrics&) = delete;

  HistogramBuilder histogram(std::string name);

  // What a builder's observe does, without building one. Empty `buckets`: kDefaultBuckets.
  platform::Status observe_histogram(std::string_view name, std::span<const LabelView> labels,
                                     std::span<const double> buckets, double value);
  // The series observe_histogram would observe, registered as it would register it, for a
  // caller that keeps it: its observations then skip every lookup. Valid while this lives.
  platform::Result<HistogramVec::Observer> histogram_observer(std::string_view name,
                                                              std::span<const LabelView> labels,
                                                              std::span<const double> buckets);

 private:
  HistogramVec* vec_for(std::string_view name, std::span<const LabelView> labels, std::span<const double> buckets,
                        platform::Status& st);
  std::shared_ptr<HistogramVec> find_or_register(const std::string& key, std::string_view name,
                                                 std::span<const std::string_view> label_names,
                                                 std::span<const double> buckets, platform::Status& st);

  Registry& registry_;
  const std::string namespace_;
  const std::string subsystem_;
  const std::uint64_t id_;  // tells this instance apart in the per-thread caches
  std::mutex mu_;           // taken only when a thread meets a key for the first time
  std::map<std::string, std::shared_ptr<HistogramVec>, std::less<>> histograms_;  // by "<name>:<label,names>"
};

// Belongs to the caller; not shared between threads.
class HistogramBuilder {
 public:
  HistogramBuilder& with(Labels labels) {
    labels_ = std::move(labels);
    return *this;
  }
  HistogramBuilder& buckets(std::vector<double> bounds) {
    buckets_ = std::move(bounds);
    return *this;
  }
  // Registers the vector on first use; a refused registration is
  // "failed to register histogram <name>: <cause>".
  platform::Status observe(double value) const;

 private:
  friend class EasyMetrics;
  HistogramBuilder(EasyMetrics& em, std::string name) : em_(&em), name_(std::move(name)) {}
  EasyMetrics* em_;
  std::string name_;
  Labels labels_;
  std::vector<double> buckets_;
};

// The process-wide registry (starts empty) and metrics over it, namespace "vexlo", subsystem "core".
Registry& default_registry();
EasyMetrics& default_metrics();

// A builder on default_metrics().
inline HistogramBuilder histogram(std::string name) { return default_metrics().histogram(std::move(name)); }

}  // namespace malvoss::core::metrics
