/*
 * Turns a metric name, labels and bucket bounds into one observation on a histogram vector,
 * registering the vector the first time its key is met. Each observation goes through vec_for,
 * which builds the key from the name and sorted label names and looks in the calling thread's
 * cache; on a miss, find_or_register consults the instance's own map under its mutex. The cache
 * serves every EasyMetrics used on the thread, so its entries carry the instance id. Label values
 * play no part in the key: the vector picks the series.
 */
#include "core/metrics/easy_metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace malvoss::core::metrics {

namespace {

// Only uniqueness matters, so a relaxed increment is enough.
std::atomic<std::uint64_t> next_id{1};

// One thread's vectors, by instance and key. A handful of keys exist per process; the cap only
// bounds what instances made and dropped (tests) leave behind.
struct CachedVec {
  // The id_ of the EasyMetrics, not its address, which a later instance could be given again.
  std::uint64_t owner;
  std::string key;
  // Shared, so a vector outlives the instance that made it for as long as a thread caches it.
  std::shared_ptr<HistogramVec> vec;
};
constexpr std::size_t kMaxCached = 64;

struct ThreadCache {
  std::vector<CachedVec> vecs;
  std::string key;  // scratch, reused
};
thread_local ThreadCache cache;

}  // namespace

EasyMetrics::EasyMetrics(Registry& registry, std::string ns, std::string subsystem)
    : registry_(registry),
      namespace_(std::move(ns)),
      subsystem_(std::move(subsystem)),
      id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

HistogramBuilder EasyMetrics::histogram(std::string name) { return HistogramBuilder(*this, std::move(name)); }

platform::Status HistogramBuilder::observe(double value) const {
  std::vector<LabelView> labels;
  labels.reserve(labels_.size());
  for (const auto& [k, v] : labels_) labels.emplace_back(k, v);
  return em_->observe_histogram(name_, labels, buckets_, value);
}

platform::Status EasyMetrics::observe_histogram(std::string_view name, std::span<const LabelView> labels,
                                                std::span<const double> buckets, double value) {
  platform::Status st;
  HistogramVec* vec = vec_for(name, labels, buckets, st);
  if (!vec) return st;
  return vec->observe(labels, value);
}

platform::Result<HistogramVec::Observer> EasyMetrics::histogram_observer(std::string_view name,
                                                                        std::span<const LabelView> labels,
                                                                        std::span<const double> buckets) {
  platform::Status st;
  HistogramVec* vec = vec_for(name, labels, buckets, st);
  if (!vec) return platform::fail(st.error());
  return vec->observer(labels);
}

HistogramVec* EasyMetrics::vec_for(std::string_view name, std::span<const LabelView> labels,
                                   std::span<const double> buckets, platform::Status& st) {
  // Label names sorted, so that the order they are given in does not matter.
  detail::ValueViews sorted;
  {
    // Up to kInline names are sorted without a heap allocation. Repeated names are kept, so that
    // HistogramVec::create sees and refuses them.
    std::array<std::string_view, detail::ValueViews::kInline> small{};
    std::vector<std::string_view> big;
    std::span<std::string_view> names;
    if (labels.size() <= small.size()) {
      for (std::size_t i = 0; i < labels.size(); ++i) small[i] = labels[i].first;
      names = std::span<std::string_view>(small.data(), labels.size());
    } else {
      for (const auto& l : labels) big.push_back(l.first);
      names = big;
    }
    std::sort(names.begin(), names.end());
    for (auto n : names) sorted.push(n);
  }
  const auto names = sorted.view();

  // Labels uri and code on "request_latency_seconds" give "request_latency_seconds:code,uri" in
  // either order.
  std::string& key = cache.key;
  key.assign(name);
  key += ':';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) key += ',';
    key += names[i];
  }

  // Buckets are not compared, which is why later ones for a known key have no effect.
  for (const auto& c : cache.vecs) {
    if (c.owner == id_ && c.key == key) return c.vec.get();
  }
  auto vec = find_or_register(key, name, names, buckets, st);
  if (!vec) return nullptr;
  // Dropping everything costs only a locked look-up per key: histograms_ still holds the vectors
  // of live instances.
  if (cache.vecs.size() >= kMaxCached) cache.vecs.clear();
  cache.vecs.push_back(CachedVec{id_, key, vec});
  return vec.get();
}

std::shared_ptr<HistogramVec> EasyMetrics::find_or_register(const std::string& key, std::string_view name,
                                                            std::span<const std::string_view> label_names,
                                                            std::span<const double> buckets, platform::Status& st) {
  // Held from look-up to insertion; otherwise two threads meeting a new key could both register
  // it, and the second would be refused as a duplicate.
  std::lock_guard lk(mu_);
  if (auto it = histograms_.find(key); it != histograms_.end()) return it->second;
  auto failed = [&](const platform::Error& cause) {
    st = platform::fail(platform::wrap(cause, fmt::format("failed to register histogram {}", name)));
    return nullptr;
  };
  auto vec = HistogramVec::create(
      Desc{fq_name(namespace_, subsystem_, name), fmt::format("Auto-generated histogram metric: {}", name),
           std::vector<std::string>(label_names.begin(), label_names.end())},
      buckets.empty() ? kDefaultBuckets : std::vector<double>(buckets.begin(), buckets.end()));
  if (!vec) return failed(vec.error());
  if (auto r = registry_.register_collector(*vec); !r) return failed(r.error());
  // Reached only after the registry accepted the vector, so a refused key is tried afresh on its
  // next observation.
  histograms_.emplace(key, *vec);
  return *vec;
}

Registry& default_registry() {
  static Registry* r = new Registry();  // leaked: observations may run during static destruction
  return *r;
}

EasyMetrics& default_metrics() {
  // Never destroyed either, for the same reason as the registry it refers to.
  static EasyMetrics* em = new EasyMetrics(default_registry(), "vexlo", "core");
  return *em;
}

}  // namespace malvoss::core::metrics
