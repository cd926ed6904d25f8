// Terminal traffic through TerminalConn, next to the npm "ws" client against the same server and
// a raw TCP ping-pong of the same bytes in the same run.
//
// The server is testing/fake_opencode.js (ticket, terminal WebSocket, echo of input frames,
// "flood N" sends N output frames of 1 KiB). Each side does:
//   round trip: one 1 KiB input frame out, its echo back (p50/p99 in µs over the samples);
//   one way:    N output frames of 1 KiB read as fast as they come (frames/s).
// The raw floor echoes the same 1029 bytes over a plain loopback socket.
//
//   terminal_ws_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentd/opencode/client.hpp"
#include "platform/async/async.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using malvoss::platform::Context;
namespace oc = malvoss::agentd::opencode;

// Two parent_path steps take bench/terminal_ws_bench.cpp up to the directory that holds bench/ and
// testing/, where the node scripts and node_modules are found. The path is the one the compiler
// was given, so the source tree must still be there at run time.
const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path();
constexpr int kRoundTrips = 5000;
constexpr int kFlood = 50000;
const std::string kPayload(1024, 'x');

// One node server process, started by the first call of get() and shared by the benchmarks that
// use it, so their figures come from the same instance.
struct Server {
  int port = 0;
  std::optional<malvoss::testing::ChildProcess> proc;
  static Server& get() {
    static Server s = [] {
      Server srv;
      auto port = malvoss::testing::free_port();
      srv.port = *port;
      auto p = malvoss::testing::ChildProcess::spawn(
          {.argv = {"node", (kRoot / "testing/fake_opencode.js").string(), "serve", "--port", std::to_string(*port)},
           .env = {{"NODE_PATH", (kRoot / "testing/node_modules").string()}, {"OPENCODE_SERVER_PASSWORD", "pw"}}});
      if (!p) std::abort();
      // Moved into srv before the wait, since wait_for_port is given a pointer to the process held
      // there.
      srv.proc.emplace(std::move(*p));
      (void)malvoss::testing::wait_for_port(*port, std::chrono::seconds(20), &*srv.proc);
      return srv;
    }();
    return s;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Takes the samples by value because it sorts them, and needs at least one. The ranks come from
// integer division: 5000 samples give index 2500 for p50 and 4950 for p99.
void report(benchmark::State& state, std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["p50_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

using Clock = std::chrono::steady_clock;
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

void BM_TerminalConnRoundTrip(benchmark::State& state) {
  malvoss::platform::IoRuntime io(2);
  // The password must equal the OPENCODE_SERVER_PASSWORD handed to the server. The client gets a
  // pointer to io, so io is declared first and destroyed last.
  oc::Client client(Server::get().url(), std::nullopt, oc::ClientOptions{.password = "pw", .io = &io});
  auto conn = client.connect_persistent_terminal(Context::background(), "bench");
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  auto ctx = Context::background();
  (void)(*conn)->write_input(ctx, kPayload);  // warm-up, and past the control message
  (void)(*conn)->read(ctx);
  std::vector<double> samples;
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kRoundTrips; ++i) {
      // The clock covers one write and the read after it, and the next write waits for that read.
      // With one frame in flight at a time, the samples show latency and not throughput.
      auto t = Clock::now();
      (void)(*conn)->write_input(ctx, kPayload);
      auto m = (*conn)->read(ctx);
      samples.push_back(us_since(t));
      if (!m) state.SkipWithError(m.error().message().c_str());
    }
  }
  report(state, samples);
}
// One iteration is enough because the body takes its own 5000 samples. Real time is used since
// much of the work happens in the server process, which this thread's CPU time would miss.
BENCHMARK(BM_TerminalConnRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerminalConnOneWay(benchmark::State& state) {
  malvoss::platform::IoRuntime io(2);
  oc::Client client(Server::get().url(), std::nullopt, oc::ClientOptions{.password = "pw", .io = &io});
  auto conn = client.connect_persistent_terminal(Context::background(), "bench");
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  auto ctx = Context::background();
  double fps = 0;
  for (auto _ : state) {
    // The clock starts before the flood request goes out, so the rate includes that request's
    // trip. 50000 frames in 500000 µs, or 0.5 s, would give 100000 frames/s.
    auto t = Clock::now();
    (void)(*conn)->write_input(ctx, "flood " + std::to_string(kFlood));
    for (int i = 0; i < kFlood; ++i) {
      if (!(*conn)->read(ctx)) {
        state.SkipWithError("read failed");
        break;
      }
    }
    fps = kFlood / (us_since(t) / 1e6);
  }
  state.counters["frames_per_s"] = fps;
}
BENCHMARK(BM_TerminalConnOneWay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the peer script as a child process and copies the figures it prints as JSON into the
// counters. The benchmark's own time also contains node's start, so the counters are what to
// compare with the TerminalConn benchmarks.
void BM_NodeWsClient(benchmark::State& state) {
  auto dir = malvoss::testing::TempDir::create("wsbench");
  const fs::path out = dir->path() / "node.json";
  for (auto _ : state) {
    // The peer gets the same URL, password, round-trip count and flood size as the C++ side uses;
    // changing the constants above changes both sides together.
    auto p = malvoss::testing::ChildProcess::spawn(
        {.argv = {"node", (kRoot / "bench/terminal_ws_peer.js").string(), Server::get().url(), "pw",
                  std::to_string(kRoundTrips), std::to_string(kFlood)},
         .env = {{"NODE_PATH", (kRoot / "testing/node_modules").string()}},
         .log = out});
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    // The output file is read only after the child has ended, otherwise the JSON could be cut
    // short.
    p->wait();
  }
  auto text = malvoss::platform::read_file(out.string(), 1 << 20);
  // An unreadable file becomes a null JSON value, so the one check below handles a missing file,
  // text that does not parse and an object without p50_us.
  auto v = text ? malvoss::platform::json::parse(*text) : malvoss::platform::Result<boost::json::value>(boost::json::value());
  if (!v || !v->is_object() || !v->as_object().contains("p50_us")) {
    // The peer's raw output goes into the message, so whatever it printed in place of its figures
    // is shown.
    state.SkipWithError(("node peer: " + (text ? *text : std::string("no output"))).c_str());
    return;
  }
  state.counters["p50_us"] = v->at("p50_us").to_number<double>();
  state.counters["p99_us"] = v->at("p99_us").to_number<double>();
  state.counters["frames_per_s"] = v->at("frames_per_s").to_number<double>();
}
BENCHMARK(BM_NodeWsClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes (5-byte header + 1 KiB) echoed over a plain loopback socket.
void BM_RawTcpPingPong(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, which lets the kernel choose a free one; getsockname then writes the chosen
  // port back into addr, and the client connects with that same struct.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  const std::size_t n = 5 + kPayload.size();
  // TCP keeps no message borders, so one message may arrive in pieces, such as 1000 bytes and then
  // 29. This loops until all n bytes are in, and returns false on end of stream or an error.
  auto read_all = [n](int fd, char* buf) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  // The socket is already listening here, so the connect below can complete from the backlog even
  // if this thread has not reached accept yet.
  std::thread echo([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf(n);
    while (read_all(fd, buf.data())) {
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Set on both ends, so that Nagle's algorithm does not hold back small writes while an
  // acknowledgement is outstanding.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The length 5 is passed explicitly because the header contains zero bytes, and a plain C string
  // would end at the first one.
  std::string msg = std::string("\x01\x00\x50\x00\x18", 5) + kPayload;
  std::vector<char> buf(n);
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      auto t = Clock::now();
      (void)::write(fd, msg.data(), n);
      read_all(fd, buf.data());
      samples.push_back(us_since(t));
    }
  }
  ::close(fd);
  // The client socket has to be closed before this join: the end of stream makes the echo thread's
  // read_all return false and ends its loop. Joining first would wait forever.
  echo.join();
  ::close(listener);
  report(state, samples);
}
BENCHMARK(BM_RawTcpPingPong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
