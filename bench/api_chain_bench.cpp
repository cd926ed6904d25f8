// One request through the server API's engine in process, with no socket: the engine
// bench/api_server_main serves (bench/api_bench_engine.hpp: the whole chain, the bench's token
// parser, access lines written behind to a descriptor, metrics, CORS, the gate, the envelope and
// its req_id) against the same request on the bare router. The difference is what the chain
// costs per request, steady enough to see cuts of a few hundred nanoseconds that wrk's rates
// cannot show.
//
//   taskset -c 2-7 build/release/bench/api_chain_bench --benchmark_repetitions=20 \
//     --benchmark_report_aggregates_only=true          # the "_min" rows
//
// Each request goes through platform::httpd::LocalExchange on a runtime thread: the head and
// body parsed as a connection parses them, the handler, the answer's head and body rendered
// (then dropped). Rows run on 1 and 4 such threads ("threads:4"), each with its own exchanges
// on the one engine. Times are the threads' CPU time per request; `process_ns` is the whole
// process's CPU per request, which adds the logging thread's writes of the access lines (to
// /dev/null).
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_bench_engine.hpp"
#include "bench_support.hpp"
#include "core/logs/behind.hpp"
#include "core/logs/logs.hpp"

namespace {

using namespace malvoss;

constexpr std::string_view kBody = R"({"app":"desktop","version":"1.5.0"})";

std::string report_request(bool bearer) {
  std::string r = "POST /v1/ClientVersionReport HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  if (bearer) r += "Authorization: Bearer bench-user\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n";
  r += kBody;
  return r;
}

// One runtime thread with its own exchanges: a connection's thread. Several of them share the
// engine, as the server's cores do.
struct Lane {
  Lane(const platform::httpd::Handler& chain, const platform::httpd::Handler& plain)
      : ours(rt, chain), bare(rt, plain) {}
  platform::IoRuntime rt{1};
  platform::httpd::LocalExchange ours;
  platform::httpd::LocalExchange bare;
};

std::string run_one(platform::IoRuntime& rt, platform::httpd::LocalExchange& ex, std::string request) {
  std::promise<std::string> got;
  rt.spawn(
      [&]() -> platform::Awaitable<void> {
        auto r = co_await ex.serve(request);
        got.set_value(r ? std::string(*r) : "serve: " + r.error().message());
      }(),
      "api chain bench");
  return got.get_future().get();
}

constexpr int kMaxLanes = 4;

// As the server does: descriptor sinks are written by the logging thread. The default logger
// is rebuilt as it was, on /dev/null instead of standard output (before the engine logs).
struct QuietLogs {
  QuietLogs() {
    core::logs::write_fds_behind();
    auto env = core::logs::environment();
    env.stdout_sink = [] {
      return std::make_shared<core::logs::FdSink>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true);
    };
    core::logs::set_environment(env);
    core::logs::LogsConfig logs;
    logs.loggers["default"] = {};
    bench::must(core::logs::reload_config("-", logs), "logs");
  }
};

struct Setup {
  Setup() {
    // The bare route answers the bytes the chain sends.
    platform::IoRuntime rt{1};
    std::string answer;
    {
      platform::httpd::LocalExchange first(rt, engine.handler());
      answer = run_one(rt, first, report_request(false));
    }
    const auto body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) {
      throw std::runtime_error("report answer: " + answer);
    }
    bare_router = std::make_unique<bench::BareRouter>(answer.substr(body + 4));
    for (int i = 0; i < kMaxLanes; ++i) {
      lanes.push_back(std::make_unique<Lane>(engine.handler(), bare_router->handler()));
      for (bool bearer : {false, true}) {
        for (auto* ex : {&lanes.back()->ours, &lanes.back()->bare}) {
          auto b = run_one(lanes.back()->rt, *ex, report_request(bearer));
          if (b.rfind("HTTP/1.1 200 ", 0) != 0) throw std::runtime_error("answer: " + b);
        }
      }
    }
  }

  QuietLogs quiet;
  platform::BlockingPool pool{2};
  bench::BenchEngine engine{pool};
  std::unique_ptr<bench::BareRouter> bare_router;
  std::vector<std::unique_ptr<Lane>> lanes;
};

Setup& setup() {
  static Setup* s = new Setup;  // never destroyed: the logging thread outlives main
  return *s;
}

// The loop runs on the lane's runtime thread, where a connection's requests run, so the
// benchmark's CPU clock is that thread's.
void serve_loop(benchmark::State& state, bool chain, bool bearer) {
  auto& s = setup();
  auto& lane = *s.lanes.at(static_cast<std::size_t>(state.thread_index()));
  auto& ex = chain ? lane.ours : lane.bare;
  const std::string request = report_request(bearer);
  std::promise<void> done;
  double cpu0 = 0;
  double cpu1 = 0;
  lane.rt.spawn(
      [&]() -> platform::Awaitable<void> {
        for (auto _ : state) {
          if (cpu0 == 0) cpu0 = bench::process_cpu_seconds();
          auto r = co_await ex.serve(request);
          if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
          }
          benchmark::DoNotOptimize(r->data());
        }
        if (state.thread_index() == 0) {
          core::logs::drain_fd_writes();
          cpu1 = bench::process_cpu_seconds();
        }
        done.set_value();
      }(),
      "api chain bench");
  done.get_future().wait();
  // The whole process's CPU over every thread's requests (several lanes end close together).
  if (state.thread_index() == 0 && state.iterations() > 0) {
    state.counters["process_ns"] =
        (cpu1 - cpu0) * 1e9 / static_cast<double>(state.iterations() * state.threads());
  }
}

void BM_ReportChain(benchmark::State& state) { serve_loop(state, true, false); }
void BM_ReportBare(benchmark::State& state) { serve_loop(state, false, false); }
void BM_ReportAuthChain(benchmark::State& state) { serve_loop(state, true, true); }
void BM_ReportAuthBare(benchmark::State& state) { serve_loop(state, false, true); }

// The fastest of the repetitions: on a shared machine interference only ever adds time, so the
// minimum of many short runs is the steadiest figure (run with --benchmark_repetitions=20).
double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// One lane, and two and four sharing the engine (what is shared between cores shows there).
#define API_CHAIN_ROW(fn) BENCHMARK(fn)->MinTime(0.2)->ThreadRange(1, kMaxLanes)->ComputeStatistics("min", fastest)
API_CHAIN_ROW(BM_ReportChain);
API_CHAIN_ROW(BM_ReportBare);
API_CHAIN_ROW(BM_ReportAuthChain);
API_CHAIN_ROW(BM_ReportAuthBare);

}  // namespace

// `api_chain_bench count <row> <n>` serves n requests of one row on one lane and exits, for an
// instruction count that the machine's load cannot move: run it under
// `valgrind --tool=cachegrind --cache-sim=no` for two values of n, and the difference of the
// "I refs" over the difference of n is the instructions per request. Rows: chain, bare,
// auth-chain, auth-bare.
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "count") {
    const std::string_view row = argv[2];
    const bool chain = row == "chain" || row == "auth-chain";
    const bool bearer = row.substr(0, 5) == "auth-";
    const long n = std::atol(argv[3]);
    auto& lane = *setup().lanes.at(0);
    auto& ex = chain ? lane.ours : lane.bare;
    const std::string request = report_request(bearer);
    std::promise<void> done;
    lane.rt.spawn(
        [&]() -> platform::Awaitable<void> {
          for (long i = 0; i < n; ++i) {
            auto r = co_await ex.serve(request);
            if (!r) throw std::runtime_error(r.error().message());
          }
          core::logs::drain_fd_writes();
          done.set_value();
        }(),
        "api chain count");
    done.get_future().wait();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
