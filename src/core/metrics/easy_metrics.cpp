#include "core/metrics/easy_metrics.hpp"

#include <fmt/format.h>

namespace malvoss::core::metrics {

HistogramBuilder EasyMetrics::histogram(std::string name) { return HistogramBuilder(*this, std::move(name)); }

platform::Status EasyMetrics::observe_histogram(const std::string& name, const Labels& labels,
                                                const std::vector<double>& buckets, double value) {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  for (const auto& [label, v] : labels) names.push_back(label);  // a map iterates sorted
  std::string key = name + ":" + fmt::format("{}", fmt::join(names, ","));

  auto it = histograms_.find(key);
  if (it == histograms_.end()) {
    auto failed = [&](const platform::Error& cause) {
      return platform::fail(platform::wrap(cause, fmt::format("failed to register histogram {}", name)));
    };
    auto vec = HistogramVec::create(
        Desc{fq_name(namespace_, subsystem_, name), fmt::format("Auto-generated histogram metric: {}", name), names},
        buckets.empty() ? kDefaultBuckets : buckets);
    if (!vec) return failed(vec.error());
    if (auto st = registry_.register_collector(*vec); !st) return failed(st.error());
    it = histograms_.emplace(key, *vec).first;
  }
  return it->second->observe(labels, value);
}

Registry& default_registry() {
  static Registry* r = new Registry();  // leaked: observations may run during static destruction
  return *r;
}

EasyMetrics& default_metrics() {
  static EasyMetrics* em = new EasyMetrics(default_registry(), "vexlo", "core");
  return *em;
}

}  // namespace malvoss::core::metrics
