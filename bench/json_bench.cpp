// JSON writer speed: our Go-compatible writer against boost::json::serialize on one ~1 MiB tree,
// plus a decode+encode round of a typical bus record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"

namespace json = malvoss::platform::json;

namespace {

// The fields cover the main costs of a JSON writer: short keys, text that needs escaping (quotes,
// newline, tab, <, > and &), multi-byte UTF-8, doubles, a null, and nested arrays and objects.
boost::json::value make_tree() {
  boost::json::array items;
  // Declared outside the loop because "total" below reads it after the loop, when it is 2600.
  std::size_t i = 0;
  for (; i < 2600; ++i) {
    boost::json::object o;
    o["id"] = static_cast<std::int64_t>(i * 7919);
    o["public_id"] = "item_" + std::to_string(i);
    o["title"] = "Line one\nline \"two\" with <tags> & ampersands\t" + std::to_string(i);
    o["body"] = "Unicode: héllo wörld — 你好, and a long plain ASCII tail to copy in one go.";
    o["score"] = static_cast<double>(i) * 0.37 + 0.001;
    // The + 3 keeps the divisor above zero: the values run from 1/3 at i = 0 to 1/2602 at i =
    // 2599, and many have no short decimal form.
    o["ratio"] = 1.0 / static_cast<double>(i + 3);
    o["active"] = i % 3 == 0;
    o["parent"] = nullptr;
    o["tags"] = {"alpha", "beta", "gamma"};
    // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
    // string, and into an array otherwise. So "meta" becomes an object, while "tags" above becomes
    // an array.
    o["meta"] = {{"created", "2024-05-06T07:08:09.12Z"}, {"size", i * 13}, {"depth", 3}};
    items.push_back(std::move(o));
  }
  return boost::json::value{{"items", std::move(items)}, {"total", i}};
}

// The machine is shared: the fastest repetition is the least disturbed one.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Built on the first call and then shared read-only by the three writer benchmarks. Each of them
// calls this before its loop, so building the tree is not part of the measured time.
const boost::json::value& tree() {
  static const boost::json::value t = make_tree();
  return t;
}

// Makes a new output string on each pass, so allocating and growing it is part of the time;
// BM_OursReusedBuffer leaves that part out.
void BM_Ours(benchmark::State& state) {
  const auto& t = tree();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::encode(t);
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  // The tree never changes, so the size from the last pass times the number of passes gives the
  // total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["size"] = static_cast<double>(bytes);
}
// The library works out statistics across repetitions, so "min" is reported only when the run asks
// for more than one.
BENCHMARK(BM_Ours)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_OursReusedBuffer(benchmark::State& state) {
  const auto& t = tree();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first pass the buffer is already large
    // enough. That is why out lives outside the loop.
    out.clear();
    json::Writer w(out);
    w.value(t);
    (void)w.finish();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_OursReusedBuffer)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_BoostSerialize(benchmark::State& state) {
  const auto& t = tree();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = boost::json::serialize(t);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The byte rate counts this writer's own output. Where the two writers escape differently their
  // sizes differ too, so compare time per iteration before bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

// json_record ties each JSON key to a member, and a new member has to be listed there to take
// part. trace_id has no omitempty, unlike the other two, and the benchmark input gives it as an
// empty string.
struct Trace {
  std::string trace_id, request_id, run_id;
  static constexpr auto json_record() {
    using T = Trace;
    return json::record("Trace", json::field("trace_id", &T::trace_id),
                        json::field("request_id", &T::request_id, json::omitempty),
                        json::field("run_id", &T::run_id, json::omitempty));
  }
};
struct Route {
  std::uint64_t org_id = 0;
  std::string session_id;
  std::uint64_t worker_id = 0;
  static constexpr auto json_record() {
    using T = Route;
    return json::record("Route", json::field("org_id", &T::org_id),
                        json::field("session_id", &T::session_id, json::omitempty),
                        json::field("worker_id", &T::worker_id, json::omitempty));
  }
};
// payload is held as RawJson and not as a record, so the keys inside it need no declaration here.
struct Body {
  std::string command_type;
  json::RawJson payload;
  static constexpr auto json_record() {
    using T = Body;
    return json::record("Body", json::field("command_type", &T::command_type),
                        json::field("payload", &T::payload, json::omitempty));
  }
};
// Nests the three records above, each described by its own json_record.
struct Envelope {
  std::string id, type;
  malvoss::platform::TimePoint created_at;
  Trace trace;
  Route route;
  Body body;
  json::RawJson metadata;
  static constexpr auto json_record() {
    using T = Envelope;
    return json::record("Envelope", json::field("id", &T::id), json::field("type", &T::type),
                        json::field("created_at", &T::created_at), json::field("trace", &T::trace),
                        json::field("route", &T::route), json::field("body", &T::body),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

void BM_RecordRoundTrip(benchmark::State& state) {
  // Adjacent literals join into one line of JSON. request_id, session_id and metadata are left
  // out, so decoding also meets absent optional fields.
  const std::string text =
      R"({"id":"c1","type":"worker.command","created_at":"2024-05-06T07:08:09.123456789Z",)"
      R"("trace":{"trace_id":"","run_id":"r1"},"route":{"org_id":5,"worker_id":9},)"
      R"("body":{"command_type":"run.cancel","payload":{"run_id":"r1","reason":"user asked"}}})";
  for (auto _ : state) {
    auto env = json::decode<Envelope>(text);
    auto out = json::encode(*env);
    benchmark::DoNotOptimize(out->data());
  }
  // Counts the input once per pass, though each pass both reads and writes a record.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordRoundTrip)->ComputeStatistics("min", min_of);

}  // namespace
