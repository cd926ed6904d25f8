// WebSocket round trips and one-way frames: our client and server, the npm "ws" package (client
// and server) and the floor (plain TCP carrying the same bytes), in one run, each server on the
// server cores and each client on a client core (bench/floors/peers.hpp).
//
//   round trip: one 100-byte binary message out and its echo back; p50/p99 in µs
//   one way:    "flood N" makes the server write N binary frames of 100 bytes back to back;
//               one raw reader (the same for every server) counts them: frames/s. Ours twice:
//               each write awaited, and posted without waiting (as node's ws.send() is)
//
// Alternating rounds with medians:
//   ws_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//            --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "floors/peers.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/websocket.hpp"

namespace {

using namespace malvoss::platform;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 20000;
// Must stay four bytes wide, because BM_WsOneWay_TcpFloor sends its raw bytes as the count.
constexpr std::uint32_t kFlood = 200000;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }
// The first CPU of the client list, so the clients of all these benchmarks run on the same core.
int client_cpu() { return bench::cpu_list(bench::client_cpus()).front(); }

// Started on first use and then kept, so later benchmarks and repetitions find the server already
// running. tcp_floor() runs the same program with another mode as its last argument.
bench::Peer& ours() {
  static bench::Peer p =
      bench::Peer::start(bench::server_cpus(), {(bench::bin_dir() / "ws_server_main").string(), "{port}", "1", "ours"});
  return p;
}
bench::Peer& node() {
  static bench::Peer p =
      bench::Peer::start(bench::server_cpus(), {"node", (bench::kRoot / "bench/floors/ws_peer.js").string(), "server", "{port}"});
  return p;
}
bench::Peer& tcp_floor() {
  static bench::Peer p =
      bench::Peer::start(bench::server_cpus(), {(bench::bin_dir() / "ws_server_main").string(), "{port}", "1", "tcp"});
  return p;
}

void report(benchmark::State& state, std::vector<double> samples) {
  auto p = bench::percentiles(std::move(samples));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

// Sends and awaits one message at a time, so a sample covers exactly one write and its echo. A
// failure leaves the loop early but still sets done, so the waiting caller always wakes and can
// tell the failure by the short sample count. The references must outlive the coroutine's work.
Awaitable<void> round_trips(WebSocketConn& conn, int n, std::vector<double>& out, std::promise<void>& done) {
  auto ctx = Context::background();
  const std::string msg(100, 'r');
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!co_await conn.async_write(ctx, WebSocketMessageType::Binary, msg)) break;
    auto m = co_await conn.async_read(ctx);
    if (!m) break;
    out.push_back(us_since(t0));
  }
  done.set_value();
}

void BM_WsRoundTrip_Ours(benchmark::State& state) {
  IoRuntime io(1);
  const int cpu = client_cpu();
  std::promise<void> pinned;
  // The runtime has a single thread, and pinning works on the calling thread, so the pin has to be
  // posted to it. Waiting for the promise makes sure that the dial and the round trips run on the
  // client core, and that the captured locals are still alive.
  boost::asio::post(io.executor(), [&] {
    bench::pin_this_thread(cpu);
    pinned.set_value();
  });
  pinned.get_future().get();
  auto conn = dial_websocket(io, Context::background(), "ws://127.0.0.1:" + std::to_string(ours().port) + "/ws");
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    std::promise<void> done;
    io.spawn(round_trips(*conn, kRoundTrips, samples, done), "ws_bench round trips");
    // done and the references given to the coroutine belong to this function, so it must not go on
    // before the coroutine has finished with them.
    done.get_future().get();
  }
  // Holds for a single iteration, as registered below; a second would append another 20,000
  // samples.
  if (samples.size() != kRoundTrips) return state.SkipWithError("round trips failed");
  report(state, std::move(samples));
}

// The client is a node process of its own, held to the client core by taskset. It takes its own
// samples and leaves the percentiles as one JSON line in the log, which is read back after it
// exits.
void BM_WsRoundTrip_Node(benchmark::State& state) {
  const auto url = "ws://127.0.0.1:" + std::to_string(node().port) + "/";
  // The process id keeps the logs of benchmark runs going on at the same time apart.
  auto log = bench::fs::temp_directory_path() / ("malvoss-ws-bench-rtt-" + std::to_string(::getpid()) + ".log");
  for (auto _ : state) {
    auto child = malvoss::testing::ChildProcess::spawn(
        {.argv = {"taskset", "-c", std::to_string(client_cpu()), "node", (bench::kRoot / "bench/floors/ws_peer.js").string(),
                  "rtt", url, std::to_string(kRoundTrips), "100"},
         .env = {{"NODE_PATH", (bench::kRoot / "testing/node_modules").string()}},
         .log = log});
    if (!child) return state.SkipWithError(child.error().message().c_str());
    child->wait();
  }
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  bench::fs::remove(log);
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return state.SkipWithError(("node rtt: " + line).c_str());
  // to_number accepts integers as well as fractions, so a value printed as 50 is read just like
  // 50.5.
  state.counters["p50_us"] = v.at("p50_us").to_number<double>();
  state.counters["p99_us"] = v.at("p99_us").to_number<double>();
}

void BM_WsRoundTrip_TcpFloor(benchmark::State& state) {
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  // The thread takes its samples itself, so the counters are the result here; the benchmark's own
  // time only shows how long the join took.
  std::thread client([&] {
    bench::pin_this_thread(client_cpu());
    int fd = bench::connect_tcp(tcp_floor().port);
    const std::string out = bench::masked_frame(2, std::string(100, 'r'));  // 106 bytes
    // The echo is shorter than the 106 bytes sent: a server frame carries no 4-byte mask, which
    // leaves 2 bytes of header and 100 of payload.
    char in[102];
    for (int i = 0; i < kRoundTrips; ++i) {
      auto t0 = Clock::now();
      bench::write_all(fd, out);
      bench::read_exact(fd, in, sizeof in);
      samples.push_back(us_since(t0));
    }
    ::close(fd);
  });
  for (auto _ : state) client.join();
  report(state, std::move(samples));
}

// The request is one text frame: "flood 200000", or "flood 200000 post" with the suffix for posted
// writes.
void one_way_ws(benchmark::State& state, std::uint16_t port, const char* path, const char* suffix = "") {
  double rate = 0;
  std::thread reader([&] {
    bench::pin_this_thread(client_cpu());
    auto [fd, leftover] = bench::ws_connect(port, path);
    rate = bench::one_way(fd, leftover, bench::masked_frame(1, "flood " + std::to_string(kFlood) + suffix), kFlood);
    ::close(fd);
  });
  // A thread can be joined only once, so this loop relies on Iterations(1). The join also makes
  // the reader's write to rate visible here without a lock.
  for (auto _ : state) reader.join();
  if (rate == 0) return state.SkipWithError("the flood did not arrive whole");
  state.counters["frames_per_s"] = rate;
}

void BM_WsOneWay_Ours(benchmark::State& state) { one_way_ws(state, ours().port, "/ws"); }
void BM_WsOneWay_OursPosted(benchmark::State& state) { one_way_ws(state, ours().port, "/ws", " post"); }
void BM_WsOneWay_Node(benchmark::State& state) { one_way_ws(state, node().port, "/"); }

void BM_WsOneWay_TcpFloor(benchmark::State& state) {
  double rate = 0;
  std::thread reader([&] {
    bench::pin_this_thread(client_cpu());
    int fd = bench::connect_tcp(tcp_floor().port);
    std::string req = "F";
    // The request is 5 bytes: the letter and the count in the machine's own byte order, which
    // suffices because both ends run on the same host. 200,000 is 0x00030D40, so a little-endian
    // machine sends 40 0D 03 00.
    req.append(reinterpret_cast<const char*>(&kFlood), 4);
    rate = bench::one_way(fd, {}, req, kFlood);
    ::close(fd);
  });
  for (auto _ : state) reader.join();
  state.counters["frames_per_s"] = rate;
}

// One iteration already holds the whole series of 20,000 round trips or 200,000 frames; more
// rounds come from repetitions, which call the function afresh.
BENCHMARK(BM_WsRoundTrip_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsRoundTrip_Node)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsRoundTrip_TcpFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsOneWay_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsOneWay_OursPosted)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsOneWay_Node)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsOneWay_TcpFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
