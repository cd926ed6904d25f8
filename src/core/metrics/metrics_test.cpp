/*
 * Checks the metrics code from outside, by comparing exported text and error messages with exact
 * strings. Tests that need a registry make their own, so series do not leak between them; only the
 * last one uses the process-wide instance. The per-thread caches do outlive each test, so
 * instances that reuse a metric name on the same thread also rely on the ids that keep their
 * entries apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

#include "core/metrics/easy_metrics.hpp"
#include "core/metrics/registry.hpp"

namespace malvoss::core::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two observations in one series and one in another, compared with the whole export. Bounds are
// inclusive, so 0.2 counts in the le="0.2" row; 7 first shows at le="10". That gives rows of 1 up
// to le="5", then 2, with sum 7.2 and count 2.
TEST(Metrics, HistogramRegisteredOnceAndRendered) {
  Registry reg;
  EasyMetrics em(reg, "vexlo", "core");
  Labels labels{{"uri", "/v1/ListTasks"}, {"code", "200"}};
  ASSERT_TRUE(em.histogram("request_latency_seconds").with(labels).buckets({0.2, 0.8, 1.6, 5, 10, 60}).observe(0.2));
  // Same name and label names: the first vector is reused and these buckets are ignored.
  ASSERT_TRUE(em.histogram("request_latency_seconds").with(labels).buckets({1, 2}).observe(7));
  // The value holds real quotes and a backslash followed by the letter n, so the export must
  // escape each quote and the backslash. The bound 1 is ignored as well: this series has the six
  // bounds of the first call, and 61 lies beyond 60, so only +Inf counts it.
  ASSERT_TRUE(em.histogram("request_latency_seconds")
                  .with({{"uri", "/v1/\"q\"\\n"}, {"code", "500"}})
                  .buckets({1})
                  .observe(61));
  // Comparing the full text also pins the order: one header for both series, code before uri
  // although uri was given first, and the series with code 200 before that with 500.
  EXPECT_EQ(reg.render(),
            "# HELP vexlo_core_request_latency_seconds Auto-generated histogram metric: request_latency_seconds\n"
            "# TYPE vexlo_core_request_latency_seconds histogram\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"200\",uri=\"/v1/ListTasks\",le=\"0.2\"} 1\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"200\",uri=\"/v1/ListTasks\",le=\"0.8\"} 1\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"200\",uri=\"/v1/ListTasks\",le=\"1.6\"} 1\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"200\",uri=\"/v1/ListTasks\",le=\"5\"} 1\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"200\",uri=\"/v1/ListTasks\",le=\"10\"} 2\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"200\",uri=\"/v1/ListTasks\",le=\"60\"} 2\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"200\",uri=\"/v1/ListTasks\",le=\"+Inf\"} 2\n"
            "vexlo_core_request_latency_seconds_sum{code=\"200\",uri=\"/v1/ListTasks\"} 7.2\n"
            "vexlo_core_request_latency_seconds_count{code=\"200\",uri=\"/v1/ListTasks\"} 2\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\",le=\"0.2\"} 0\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\",le=\"0.8\"} 0\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\",le=\"1.6\"} 0\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\",le=\"5\"} 0\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\",le=\"10\"} 0\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\",le=\"60\"} 0\n"
            "vexlo_core_request_latency_seconds_bucket{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\",le=\"+Inf\"} 1\n"
            "vexlo_core_request_latency_seconds_sum{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\"} 61\n"
            "vexlo_core_request_latency_seconds_count{code=\"500\",uri=\"/v1/\\\"q\\\"\\\\n\"} 1\n");
}

// 0.003 is below the smallest default bound, 0.005, and rows are cumulative, so all eleven bounds
// and +Inf must read 1.
TEST(Metrics, DefaultBucketsWithoutLabels) {
  Registry reg;
  EasyMetrics em(reg, "vexlo", "core");
  ASSERT_TRUE(em.histogram("job_seconds").observe(0.003));
  std::string out = reg.render();
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
    // Without labels the braces hold le alone, while the count row below has no braces at all.
    EXPECT_THAT(out, HasSubstr(std::string("vexlo_core_job_seconds_bucket{le=\"") + le + "\"} 1\n"));
  }
  EXPECT_THAT(out, HasSubstr("vexlo_core_job_seconds_count 1\n"));
}

// Each row is refused at a different check, and the message must carry both the prefix naming the
// metric as the caller gave it and the cause naming the exported metric.
TEST(Metrics, RefusedRegistrations) {
  struct Row {
    const char* name;
    const char* metric;
    Labels labels;
    std::vector<double> buckets;
    const char* err;
  } rows[] = {
      {"same name, other label names", "request_latency_seconds", {{"uri", "/"}},  {},
       "failed to register histogram request_latency_seconds: a previously registered descriptor with the same "
       "fully-qualified name as vexlo_core_request_latency_seconds has different label names or a different help "
       "string"},
      {"invalid metric name", "bad-name", {}, {}, "failed to register histogram bad-name: invalid metric name \"vexlo_core_bad-name\""},
      {"le is reserved", "x_seconds", {{"le", "1"}}, {},
       "failed to register histogram x_seconds: \"le\" is not allowed as label name in histogram vexlo_core_x_seconds"},
      {"buckets out of order", "y_seconds", {}, {1, 1},
       "failed to register histogram y_seconds: histogram vexlo_core_y_seconds buckets must be in increasing order"},
  };
  Registry reg;
  EasyMetrics em(reg, "vexlo", "core");
  // Registers the name with labels code and uri. The first row then asks for it with uri alone,
  // which makes another key, so neither the thread's cache nor the instance's map answers and the
  // registry has to refuse the clash.
  ASSERT_TRUE(em.histogram("request_latency_seconds").with({{"uri", "/"}, {"code", "200"}}).observe(1));
  for (const auto& r : rows) {
    // Empty buckets in a row mean the defaults, so those rows fail for their name or labels and
    // not for their bounds. In the last row {1, 1} fails because equal bounds are not increasing.
    auto st = em.histogram(r.metric).with(r.labels).buckets(r.buckets).observe(1);
    ASSERT_FALSE(st) << r.name;
    EXPECT_EQ(st.error().message(), r.err) << r.name;
  }
}

// Counters and gauges are used directly through their vectors, without EasyMetrics. The first half
// checks the export, the second the errors for bad updates and for a repeated registration.
TEST(Metrics, CountersGaugesAndSeriesErrors) {
  Registry reg;
  // The help text has a newline and a backslash, which must come out escaped so that HELP stays on
  // one line.
  auto requests = *CounterVec::create({"http_requests_total", "Requests.\nBy code \\ path.", {"path", "code"}});
  auto inflight = *GaugeVec::create({"inflight", "In flight.", {}});
  ASSERT_TRUE(reg.register_collector(requests));
  ASSERT_TRUE(reg.register_collector(inflight));
  // /b is added before /a but exported after it, so the order of series does not depend on which
  // was seen first.
  ASSERT_TRUE(requests->add({{"path", "/b"}, {"code", "200"}}, 1));
  ASSERT_TRUE(requests->add({{"path", "/a"}, {"code", "200"}}, 2.5));
  ASSERT_TRUE(inflight->set({}, 3));
  // Unlike a counter, a gauge may go down: 3 - 1000000 is -999997, still short enough for plain
  // notation.
  ASSERT_TRUE(inflight->add({}, -1e6));
  EXPECT_EQ(reg.render(),
            "# HELP http_requests_total Requests.\\nBy code \\\\ path.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",path=\"/a\"} 2.5\n"
            "http_requests_total{code=\"200\",path=\"/b\"} 1\n"
            "# HELP inflight In flight.\n"
            "# TYPE inflight gauge\n"
            "inflight -999997\n");

  EXPECT_EQ(requests->add({{"path", "/a"}, {"code", "200"}}, -1).error().message(),
            "counter http_requests_total cannot decrease in value");
  // One label is missing, and the error names it instead of giving the counts, because names are
  // looked up before the number of labels is compared.
  EXPECT_EQ(requests->add({{"path", "/a"}}, 1).error().message(),
            "label name \"code\" missing in label map of http_requests_total");
  // inflight has no labels, so no name can be missing, and only the comparison of counts catches
  // the extra one.
  EXPECT_EQ(inflight->set({{"x", "1"}}, 1).error().message(),
            "inconsistent label cardinality for inflight: expected 0 labels but got 1");
  // A separate collector with the same name, labels and help is a duplicate; a difference in
  // labels or help would give the other message.
  EXPECT_EQ(reg.register_collector(*GaugeVec::create({"inflight", "In flight.", {}})).error().message(),
            "duplicate metrics collector registration attempted for inflight");
}

// The rows sit on both sides of the switches between plain and scientific notation: 0.0001 against
// 1e-05, and 999999 against 1e+06. 0.1 + 0.2 shows that the shortest text that reads back as the
// same double is printed, not a rounded one.
TEST(Metrics, FloatText) {
  struct Row {
    double v;
    const char* text;
  } rows[] = {
      {0, "0"},           {0.2, "0.2"},          {60, "60"},          {0.1 + 0.2, "0.30000000000000004"},
      {1e-4, "0.0001"},   {1e-5, "1e-05"},       {999999, "999999"},  {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {-2.5, "-2.5"}, {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_float(r.v), r.text) << r.text;
}

TEST(Metrics, LabelViewsActLikeTheBuilder) {
  // Views in another order than the names sort in, on two instances with the same key: each
  // instance keeps its own vector although one thread observes both.
  Registry by_map_reg, by_view_reg, other_reg;
  // All three use the same namespace and subsystem, so their keys are equal and only the instance
  // id separates them in this thread's cache.
  EasyMetrics by_map(by_map_reg, "vexlo", "core"), by_view(by_view_reg, "vexlo", "core"),
      other(other_reg, "vexlo", "core");
  const double buckets[] = {0.2, 0.8};
  // One value for each cell: 0.1 for le="0.2", 0.5 for le="0.8" and 9.0 for +Inf.
  for (double v : {0.1, 0.5, 9.0}) {
    ASSERT_TRUE(by_map.histogram("request_latency_seconds").with({{"uri", "/a"}, {"code", "200"}}).buckets({0.2, 0.8}).observe(v));
    const LabelView labels[] = {{"uri", "/a"}, {"code", "200"}};
    ASSERT_TRUE(by_view.observe_histogram("request_latency_seconds", labels, buckets, v));
  }
  // by_map's entry with this same key is already cached. Were the cache matched by key alone, this
  // observation would land in by_map's registry and other_reg would stay empty.
  const LabelView one[] = {{"code", "500"}, {"uri", "/b"}};
  ASSERT_TRUE(other.observe_histogram("request_latency_seconds", one, buckets, 1));
  EXPECT_EQ(by_view_reg.render(), by_map_reg.render());
  EXPECT_THAT(by_map_reg.render(), HasSubstr("vexlo_core_request_latency_seconds_count{code=\"200\",uri=\"/a\"} 3\n"));
  EXPECT_THAT(other_reg.render(), HasSubstr("vexlo_core_request_latency_seconds_count{code=\"500\",uri=\"/b\"} 1\n"));
  EXPECT_THAT(other_reg.render(), Not(HasSubstr("uri=\"/a\"")));

  struct Row {
    const char* name;
    std::vector<LabelView> labels;
    const char* err;
  } rows[] = {
      {"a label twice", {{"code", "200"}, {"code", "201"}},
       "failed to register histogram request_latency_seconds: duplicate label name \"code\" for "
       "vexlo_core_request_latency_seconds"},
      {"other label names", {{"code", "200"}},
       "failed to register histogram request_latency_seconds: a previously registered descriptor with the same "
       "fully-qualified name as vexlo_core_request_latency_seconds has different label names or a different help "
       "string"},
  };
  // Neither row may be answered from the cache: the names make the keys "...:code,code" and
  // "...:code", which differ from the registered "...:code,uri". The first is refused when the
  // vector is created, the second by the registry.
  for (const auto& r : rows) {
    auto st = by_view.observe_histogram("request_latency_seconds", r.labels, buckets, 1);
    ASSERT_FALSE(st) << r.name;
    EXPECT_EQ(st.error().message(), r.err) << r.name;
  }
}

TEST(Metrics, ObserversCountInTheSeriesObservationsUse) {
  // An observer kept by the caller and plain observations land in one series of one vector,
  // registered by whichever comes first; a refused one fails as the observation does.
  Registry reg, plain_reg;
  // plain receives the same values as em but never through an observer, so equal exports show that
  // observers add nothing of their own.
  EasyMetrics em(reg, "vexlo", "core"), plain(plain_reg, "vexlo", "core");
  const double buckets[] = {0.2, 0.8};
  const LabelView labels[] = {{"uri", "/a"}, {"code", "200"}};
  // Taken before any observation, so here the observer is what registers the vector.
  auto observer = em.histogram_observer("request_latency_seconds", labels, buckets);
  ASSERT_TRUE(observer);
  // Each value reaches em twice, once by each path, and plain twice by one path, hence the count
  // of 6 for three values.
  for (double v : {0.1, 0.5, 9.0}) {
    observer->observe(v);
    ASSERT_TRUE(em.observe_histogram("request_latency_seconds", labels, buckets, v));
    ASSERT_TRUE(plain.observe_histogram("request_latency_seconds", labels, buckets, v));
    ASSERT_TRUE(plain.observe_histogram("request_latency_seconds", labels, buckets, v));
  }
  // Given in the other order, with a new value for code: a second series in the vector already
  // registered.
  const LabelView other[] = {{"code", "500"}, {"uri", "/a"}};
  auto second = em.histogram_observer("request_latency_seconds", other, buckets);
  ASSERT_TRUE(second);
  second->observe(0.3);
  ASSERT_TRUE(plain.observe_histogram("request_latency_seconds", other, buckets, 0.3));
  EXPECT_EQ(reg.render(), plain_reg.render());
  EXPECT_THAT(reg.render(), HasSubstr("vexlo_core_request_latency_seconds_count{code=\"200\",uri=\"/a\"} 6\n"));

  const LabelView twice[] = {{"code", "200"}, {"code", "201"}};
  const LabelView fewer[] = {{"code", "200"}};
  // A repeated name and a missing one must be refused with the same words on both paths.
  for (auto bad : {std::span<const LabelView>(twice), std::span<const LabelView>(fewer)}) {
    auto refused = em.histogram_observer("request_latency_seconds", bad, buckets);
    auto st = em.observe_histogram("request_latency_seconds", bad, buckets, 1);
    ASSERT_FALSE(refused);
    ASSERT_FALSE(st);
    EXPECT_EQ(refused.error().message(), st.error().message());
  }
  // plain was not given the refused labels, so equal exports show that the refusals left nothing
  // behind in em.
  EXPECT_EQ(reg.render(), plain_reg.render());
}

// Four writers share one series while a reader renders it. Each writer alternates between 0.5 and
// 3, so of 80000 observations half are within the bound 1. The sum is 40000 * 0.5 + 40000 * 3 =
// 140000; both values are exact in binary, so the order of the additions cannot change it.
TEST(Metrics, ConcurrentObservationsRenderConsistently) {
  Registry reg;
  EasyMetrics em(reg, "vexlo", "core");
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  // Every render taken while observations run has matching +Inf and count rows.
  std::thread reader([&] {
    const std::regex inf(R"(le="\+Inf"\} (\d+)\n)"), count(R"(_count\{uri="/x"\} (\d+)\n)");
    while (!stop.load()) {
      std::string text = reg.render();
      std::smatch a, b;
      // Early renders may come before the series exists; they match neither pattern and are
      // skipped. The matches point into text, which therefore has to live until they are compared.
      if (std::regex_search(text, a, inf) && std::regex_search(text, b, count) && a[1] != b[1]) ++mismatches;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads already started are
    // running.
    writers.emplace_back([&, t] {
      const LabelView labels[] = {{"uri", "/x"}};
      const double buckets[] = {1};
      for (int i = 0; i < kEach; ++i) (void)em.observe_histogram("racing_seconds", labels, buckets, (i + t) % 2 ? 0.5 : 3);
    });
  }
  // The reader is stopped only once the writers are done, so it can render throughout the writing.
  // Joining the writers also makes all their relaxed additions visible to the final render.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  const std::string text = reg.render();
  EXPECT_THAT(text, HasSubstr("vexlo_core_racing_seconds_bucket{uri=\"/x\",le=\"1\"} 40000\n"));
  EXPECT_THAT(text, HasSubstr("vexlo_core_racing_seconds_bucket{uri=\"/x\",le=\"+Inf\"} 80000\n"));
  EXPECT_THAT(text, HasSubstr("vexlo_core_racing_seconds_sum{uri=\"/x\"} 140000\n"));
  EXPECT_THAT(text, HasSubstr("vexlo_core_racing_seconds_count{uri=\"/x\"} 80000\n"));
}

// Uses HistogramVec without a registry, so each vector is freed at the end of its round.
TEST(Metrics, HistogramMadeAfterAnotherIsDroppedCountsItsOwnObservations) {
  // Each made where the last one was freed, most likely, and observed on the same thread with
  // the same labels: a thread's series found again for the new vector would count elsewhere.
  const LabelView labels[] = {{"uri", "/a"}};
  // Each round expects its own number of observations. If round 2 reused the cached series of
  // round 1, its own vector would not show 2.
  for (int round = 1; round <= 3; ++round) {
    auto vec = HistogramVec::create(Desc{"dropped_seconds", "help", {"uri"}}, {1});
    ASSERT_TRUE(vec);
    for (int i = 0; i < round; ++i) ASSERT_TRUE((*vec)->observe(labels, 0.5));
    std::string out;
    (*vec)->write(out);
    EXPECT_THAT(out, HasSubstr("dropped_seconds_count{uri=\"/a\"} " + std::to_string(round) + "\n")) << round;
  }
}

// The registry is shared by the whole process and may hold other metrics, so the test looks for
// its own header instead of comparing the full export.
TEST(Metrics, ProcessWideInstance) {
  ASSERT_TRUE(histogram("metrics_test_seconds").with({{"k", "v"}}).observe(0.5));
  EXPECT_THAT(default_registry().render(),
              HasSubstr("# HELP vexlo_core_metrics_test_seconds Auto-generated histogram metric: metrics_test_seconds\n"));
}

}  // namespace
}  // namespace malvoss::core::metrics
