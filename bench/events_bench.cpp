// The browser event stream (GET /api/events) of the real control-plane server fanned out to 1,
// 100, 1,000 and 10,000 streams, beside the minimal node server-sent event server and the bare
// epoll floor of bench/sse_bench, in one run, each pinned to the server cores
// (bench/floors/peers.hpp); the subscribers are raw sockets on the client cores.
//
// The control-plane server (bench/events_server_main) runs over SQLite and the in-process bus;
// each published line becomes a node's state event sent through the server's event publisher,
// as an agent's events are (bus, bridge, hub, stream), and every stream signs in with a session
// cookie. A publisher keeps at most W events not yet delivered to every subscriber:
//   deliveries_per_s     subscribers x events / time from the first publish to the last delivery
//   deliveries_per_cpu_s the same per CPU second the server used
//   p50_ms / p99_ms      publish to receive
// Where a stream is dropped with a resync frame:
//   BM_EventsResyncPoint one stream that reads nothing: the events published, and the events
//                        it then finds on its socket, before the resync frame
//   BM_EventsBurst       1,000 streams, B events published at once: the streams resynced
//
//   events_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true
// MALVOSS_BENCH_SERVER4_CPUS (default "0-3") are the cores of the four-thread server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "floors/peers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::now_ns;

enum Kind { kEvents = 0, kNode = 1, kEpoll = 2, kEvents4 = 3 };

bench::Peer& peer(Kind k) {
  static bench::Peer peers[4];
  auto& p = peers[k];
  if (p.proc) return p;
  const auto events = (bench::bin_dir() / "events_server_main").string();
  const auto sse = (bench::bin_dir() / "sse_server_main").string();
  switch (k) {
    case kEvents:
      p = bench::Peer::start(bench::server_cpus(), {events, "{port}", "{port2}", "1"}, true);
      break;
    case kNode:
      p = bench::Peer::start(bench::server_cpus(),
                             {"node", (bench::kRoot / "bench/floors/sse_peer.js").string(), "{port}", "{port2}"}, true);
      break;
    case kEpoll:
      p = bench::Peer::start(bench::server_cpus(), {sse, "{port}", "{port2}", "1", "epoll"}, true);
      break;
    case kEvents4:
      p = bench::Peer::start(bench::env_or("MALVOSS_BENCH_SERVER4_CPUS", "0-3"), {events, "{port}", "{port2}", "4"},
                             true);
      break;
  }
  return p;
}

bool is_events(Kind k) { return k == kEvents || k == kEvents4; }

// The subscription request of a server, and where its "<seq> <ns>" begins in a data line.
std::pair<std::string, std::string> request_of(Kind k, bench::Control& control) {
  if (!is_events(k)) return {"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""};
  return {"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + control.ask("cookie") + "\r\n\r\n",
          "\"data\":\""};
}

// A stream learns that its subscriber left only when a write fails: publish until none is left.
void drain_subscribers(bench::Control& control) {
  for (int i = 0; i < 100; ++i) {
    bench::write_all(control.fd, "0 0 flush\n");
    if (control.wait_subs(0, 10).subs == 0) return;
  }
}

const std::string kPad(60, 'x');

void publish(bench::Control& control, int seq) {
  bench::write_all(control.fd, std::to_string(seq) + " " + std::to_string(now_ns()) + " " + kPad + "\n");
}

void BM_EventsFanOut(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int subs = static_cast<int>(state.range(1));
  // Enough deliveries at every size for the server's CPU time, read in clock ticks, to be exact
  // to about 1%.
  const int events = subs >= 10000 ? 40 : subs >= 1000 ? 300 : subs >= 100 ? 10000 : 100000;
  const int window = subs >= 10000 ? 1 : 8;
  auto& p = peer(kind);
  bench::Control control(p.port2);
  drain_subscribers(control);
  auto [request, marker] = request_of(kind, control);
  for (auto _ : state) {
    bench::SseSubscribers s(p.port, subs, request, marker);
    control.wait_subs(subs);
    const double cpu0 = bench::cpu_seconds(p.pid());
    const auto t0 = Clock::now();
    const std::uint64_t want = static_cast<std::uint64_t>(events) * static_cast<std::uint64_t>(subs);
    auto deadline = t0 + std::chrono::seconds(60);
    for (int e = 0; e < events; ++e) {
      const auto need = static_cast<std::uint64_t>(std::max(0, e - window + 1)) * static_cast<std::uint64_t>(subs);
      while (s.delivered() < need && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(20));
      publish(control, e);
    }
    while (s.delivered() < want && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(20));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = bench::cpu_seconds(p.pid()) - cpu0;
    const auto got = s.delivered();
    const auto resynced = s.resynced();
    auto lat = bench::percentiles(s.latencies_ms());
    if (got != want) {
      state.SkipWithError(("delivered " + std::to_string(got) + " of " + std::to_string(want) + ", " +
                           std::to_string(resynced) + " resynced")
                              .c_str());
      break;
    }
    state.counters["deliveries_per_s"] = static_cast<double>(want) / secs;
    state.counters["deliveries_per_cpu_s"] = cpu > 0 ? static_cast<double>(want) / cpu : 0;
    state.counters["p50_ms"] = lat.p50;
    state.counters["p99_ms"] = lat.p99;
  }
  drain_subscribers(control);
}

// One stream that stops reading after its head: events are published until the server drops
// it; then its socket is read to the resync frame.
void BM_EventsResyncPoint(benchmark::State& state) {
  auto& p = peer(kEvents);
  bench::Control control(p.port2);
  drain_subscribers(control);
  auto [request, marker] = request_of(kEvents, control);
  for (auto _ : state) {
    int fd = bench::connect_tcp(p.port);
    bench::write_all(fd, request);
    std::string rest = bench::read_head(fd, "HTTP/1.1 200");
    control.wait_subs(1);
    int published = 0;
    // Groups of 16 with a pause that lets the stream move what it can into the socket.
    while (published < 200000) {
      for (int i = 0; i < 16; ++i) publish(control, published++);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (control.stats().subs == 0) break;
    }
    std::string in = rest;
    char buf[65536];
    // The connection stays open after the stream ends: read up to the resync frame.
    while (in.find("\n\n", in.find("event: resync")) == std::string::npos) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto resync_at = in.find("event: resync");
    std::size_t frames = 0;
    for (auto at = in.find("data: "); at != std::string::npos && at < resync_at; at = in.find("data: ", at + 1)) ++frames;
    state.counters["published_at_resync"] = published;
    state.counters["frames_before_resync"] = static_cast<double>(frames);
    state.counters["bytes_per_frame"] = frames > 0 ? static_cast<double>(resync_at) / static_cast<double>(frames) : 0;
    if (resync_at == std::string::npos) state.SkipWithError("no resync frame");
  }
}

// 1,000 streams and a burst of B events published without waiting.
void BM_EventsBurst(benchmark::State& state) {
  constexpr int kSubs = 1000;
  const int burst = static_cast<int>(state.range(0));
  auto& p = peer(kEvents);
  bench::Control control(p.port2);
  drain_subscribers(control);
  auto [request, marker] = request_of(kEvents, control);
  for (auto _ : state) {
    bench::SseSubscribers s(p.port, kSubs, request, marker);
    control.wait_subs(kSubs);
    std::string lines;
    for (int e = 0; e < burst; ++e) lines += std::to_string(e) + " " + std::to_string(now_ns()) + " " + kPad + "\n";
    bench::write_all(control.fd, lines);
    // Done when every stream has all events or its resync frame, or nothing moved for 2 s.
    const std::uint64_t want = static_cast<std::uint64_t>(burst) * kSubs;
    std::uint64_t last = 0;
    auto moved = Clock::now();
    while (Clock::now() - moved < std::chrono::seconds(2)) {
      const auto got = s.delivered();
      if (got >= want || (s.resynced() == kSubs)) break;
      if (got != last) {
        last = got;
        moved = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.counters["resynced_streams"] = static_cast<double>(s.resynced());
    state.counters["delivered_share"] = static_cast<double>(s.delivered()) / static_cast<double>(want);
    s.latencies_ms();
  }
  drain_subscribers(control);
}

BENCHMARK(BM_EventsFanOut)
    ->ArgNames({"server", "subs"})
    ->ArgsProduct({{kEvents, kNode, kEpoll}, {1, 100, 1000, 10000}})
    ->Args({kEvents4, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EventsResyncPoint)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventsBurst)->ArgName("burst")->Arg(512)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
