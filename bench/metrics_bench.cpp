// One latency observation as the API's access log makes it, from 1 and 4 threads at once: through
// a builder (a label map and bucket list per call) and through label views (nothing built).
#include <benchmark/benchmark.h>

#include "core/metrics/easy_metrics.hpp"

namespace {

namespace metrics = malvoss::core::metrics;

metrics::EasyMetrics& bench_metrics() {
  static auto* reg = new metrics::Registry();
  static auto* em = new metrics::EasyMetrics(*reg, "vexlo", "core");
  return *em;
}

void BM_ObserveBuilder(benchmark::State& state) {
  auto& em = bench_metrics();
  for (auto _ : state) {
    auto st = em.histogram("request_latency_seconds")
                  .with({{"code", "200"}, {"uri", "/v1/ClientVersionReport"}})
                  .buckets({0.2, 0.8, 1.6, 5, 10, 60})
                  .observe(0.0004);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ObserveBuilder)->Threads(1)->Threads(4)->UseRealTime();

void BM_ObserveViews(benchmark::State& state) {
  auto& em = bench_metrics();
  static constexpr double kBuckets[] = {0.2, 0.8, 1.6, 5, 10, 60};
  for (auto _ : state) {
    const metrics::LabelView labels[] = {{"code", "200"}, {"uri", "/v1/ClientVersionReport"}};
    auto st = em.observe_histogram("request_latency_seconds", labels, kBuckets, 0.0004);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ObserveViews)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
