// Server-sent event fan-out: our HTTP server with SseHub, a minimal node server and the floor (a
// bare epoll server, one write() per delivery), in one run, each pinned to the server cores
// (bench/floors/peers.hpp); the subscribers are raw sockets on the client cores.
//
// A publisher sends events (~100 bytes, carrying their publish time) through each server's
// control port, with at most W events not yet delivered to every subscriber:
//   deliveries_per_s     subscribers x events / time from the first publish to the last delivery
//   deliveries_per_cpu_s the same per CPU second the server used
//   p50_ms / p99_ms      publish to receive
// Ours alone: the resident memory per idle subscriber, and five cycles of 10,000 connects and
// disconnects with the subscribers, descriptors and resident memory after each.
//
//   sse_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//             --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true
// MALVOSS_BENCH_SERVER4_CPUS (default "0-3") are the cores of the four-thread server.
#include <fcntl.h>
#include <sys/epoll.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "floors/peers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench::now_ns;

enum Kind { kOurs = 0, kNode = 1, kEpoll = 2, kOurs4 = 3 };

bench::Peer& peer(Kind k) {
  static bench::Peer peers[4];
  auto& p = peers[k];
  if (p.proc) return p;
  const auto main = (bench::bin_dir() / "sse_server_main").string();
  switch (k) {
    case kOurs:
      p = bench::Peer::start(bench::server_cpus(), {main, "{port}", "{port2}", "1", "ours"}, true);
      break;
    case kNode:
      p = bench::Peer::start(bench::server_cpus(),
                             {"node", (bench::kRoot / "bench/floors/sse_peer.js").string(), "{port}", "{port2}"}, true);
      break;
    case kEpoll:
      p = bench::Peer::start(bench::server_cpus(), {main, "{port}", "{port2}", "1", "epoll"}, true);
      break;
    case kOurs4:
      p = bench::Peer::start(bench::env_or("MALVOSS_BENCH_SERVER4_CPUS", "0-3"),
                             {main, "{port}", "{port2}", "4", "ours"}, true);
      break;
  }
  return p;
}

void BM_SseFanOut(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int subs = static_cast<int>(state.range(1));
  const int events = subs >= 10000 ? 40 : 300;
  const int window = subs >= 10000 ? 1 : 8;
  auto& p = peer(kind);
  bench::Control control(p.port2);
  const std::string pad(60, 'x');
  for (auto _ : state) {
    bench::SseSubscribers s(p.port, subs);
    control.wait_subs(subs);
    const double cpu0 = bench::cpu_seconds(p.pid());
    const auto t0 = Clock::now();
    const std::uint64_t want = static_cast<std::uint64_t>(events) * static_cast<std::uint64_t>(subs);
    auto deadline = t0 + std::chrono::seconds(60);
    for (int e = 0; e < events; ++e) {
      const auto need = static_cast<std::uint64_t>(std::max(0, e - window + 1)) * static_cast<std::uint64_t>(subs);
      while (s.delivered() < need && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(20));
      bench::write_all(control.fd, std::to_string(e) + " " + std::to_string(now_ns()) + " " + pad + "\n");
    }
    while (s.delivered() < want && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(20));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = bench::cpu_seconds(p.pid()) - cpu0;
    const auto got = s.delivered();
    auto lat = bench::percentiles(s.latencies_ms());
    if (got != want) {
      state.SkipWithError(("delivered " + std::to_string(got) + " of " + std::to_string(want)).c_str());
      break;
    }
    state.counters["deliveries_per_s"] = static_cast<double>(want) / secs;
    state.counters["deliveries_per_cpu_s"] = cpu > 0 ? static_cast<double>(want) / cpu : 0;
    state.counters["p50_ms"] = lat.p50;
    state.counters["p99_ms"] = lat.p99;
  }
  control.wait_subs(0);
}

// Resident memory per idle subscriber, and connect/disconnect cycles back to the plateau. On a
// server of its own, started afresh: one that served the fan-out runs keeps the heap they grew,
// which would hide what idle subscribers cost.
void BM_SseOursIdleAndCycles(benchmark::State& state) {
  constexpr int kSubs = 10000;
  auto p = bench::Peer::start(bench::server_cpus(),
                              {(bench::bin_dir() / "sse_server_main").string(), "{port}", "{port2}", "1", "ours"}, true);
  bench::Control control(p.port2);
  for (auto _ : state) {
    auto base = control.wait_subs(0);
    {
      bench::SseSubscribers s(p.port, kSubs);
      auto idle = control.wait_subs(kSubs);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      idle = control.stats();
      state.counters["idle_kib_per_sub"] = static_cast<double>(idle.rss_kib - base.rss_kib) / kSubs;
      s.latencies_ms();
    }
    auto after = control.wait_subs(0);
    for (int cycle = 1; cycle <= 5; ++cycle) {
      {
        bench::SseSubscribers s(p.port, kSubs);
        control.wait_subs(kSubs);
        s.latencies_ms();
      }
      after = control.wait_subs(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = control.stats();
      const auto name = "cycle" + std::to_string(cycle);
      state.counters[name + "_subs"] = static_cast<double>(after.subs);
      state.counters[name + "_fds"] = static_cast<double>(after.fds);
      state.counters[name + "_rss_kib"] = static_cast<double>(after.rss_kib);
    }
    state.counters["base_fds"] = static_cast<double>(base.fds);
    state.counters["base_rss_kib"] = static_cast<double>(base.rss_kib);
  }
}

BENCHMARK(BM_SseFanOut)
    ->ArgNames({"server", "subs"})
    ->Args({kOurs, 1000})
    ->Args({kNode, 1000})
    ->Args({kEpoll, 1000})
    ->Args({kOurs, 10000})
    ->Args({kNode, 10000})
    ->Args({kEpoll, 10000})
    ->Args({kOurs4, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SseOursIdleAndCycles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
