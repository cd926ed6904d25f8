// The Codex app-server transport over real pipes to a C++ peer (bench/codex_rpc_peer_main),
// each figure beside its floor in the same run:
//   - CallRoundTrip: AppServer::call (request encoding, the pending table, the call reading
//     its answer off the pipe itself) against RawRoundTrip, the same request and answer bytes written and read on
//     the same pipes with no JSON-RPC layer; AlternatingRoundTrips times the floor, the floor
//     with one thread hop (a reader thread handing each answer line to the caller over a
//     one-slot channel: what any transport with a reader thread pays), the floor read by
//     spinning on non-blocking reads (as a waiting call reads its answer) and the call in
//     turn, the order turning every iteration, so that load drifting during the run and what
//     one kind leaves running fall on all alike. CODEX_RPC_PEER_CPU=<n> puts every peer on core
//     n, apart from the cores taskset gives this program;
//   - NotificationEvents: notification lines read, parsed and turned into "message.update" events
//     on the invocation's 64-slot queue, drained by a consumer thread, against RawLines, the
//     same lines read and split on the same pipes (and RawLinesHandedOver, those lines handed to
//     a consumer thread over the same kind of channel, to show what the hand-over costs);
//     RawLinesScannedHandedOver, the least any design of this reader does per line: the split
//     line checked by the JSON scanner and handed as a string to a consumer thread over a
//     64-slot channel with a blocking send, nothing dropped (the string is smaller than the
//     event, so this floor is generous to us), and RawLinesScannedHandedOverEventSized, the same
//     with a value the size of NodeEvent moved in and out of the channel, to show what the
//     event's size costs;
//     RawLinesScanned, the split lines each checked by the JSON scanner alone (the least any
//     reader of JSON lines does per line), ScanOnly, that scan of the line on one thread, and
//     ParseAndTranslate, the reader's own work per line (parse, translate, queue) on one thread
//     without the pipes or a consumer.
// Log records are off (warn level): a run's info lines measure the log sink, not the transport.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "agent/runtime/codex/app_server.hpp"
#include "agent/runtime/codex/run_state.hpp"
#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/text/line_scanner.hpp"
#include "testing/tempdir.hpp"

namespace {

namespace codex = malvoss::agent::runtime::codex;
namespace logs = malvoss::core::logs;
using malvoss::platform::Chan;
using malvoss::platform::Context;

constexpr std::string_view kParams = R"({"threadId":"01a28f95-b97f-7513-9222-e4edd2a25e7d","input":[{"type":"text","text":"ping"}]})";
constexpr std::size_t kFlood = 20000;

struct Quiet {
  Quiet() { logs::set_level(logs::Level::Warn); }
};

// The peers' environment: CODEX_RPC_PEER_CPU passed on, so that every peer runs on the core it
// names while this program runs on the cores taskset gave it.
std::vector<std::string> peer_env() {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  if (const char* cpu = std::getenv("CODEX_RPC_PEER_CPU")) env.push_back(std::string("CODEX_RPC_PEER_CPU=") + cpu);
  return env;
}

std::shared_ptr<codex::AppServer> start_server(const std::string& dir) {
  static Quiet quiet;
  auto srv = codex::start_app_server(Context::background(), CODEX_RPC_PEER, dir, peer_env(), {}, {}, dir);
  if (!srv) {
    std::fprintf(stderr, "start: %s\n", srv.error().message().c_str());
    std::abort();
  }
  return *srv;
}

struct RawPeer {
  std::optional<malvoss::platform::Process> proc;
  std::optional<malvoss::platform::PipeWriter> in;
  std::optional<malvoss::platform::PipeReader> out;
  std::unique_ptr<malvoss::platform::LineScanner> lines;

  RawPeer() {
    malvoss::platform::ProcessOptions o;
    o.program = CODEX_RPC_PEER;
    o.args = {"app-server", "--listen", "stdio://"};
    o.env = peer_env();
    o.in = malvoss::platform::Redirect::pipe();
    o.out = malvoss::platform::Redirect::pipe();
    proc.emplace(std::move(*malvoss::platform::Process::start(Context::background(), std::move(o))));
    in = proc->take_stdin();
    out = proc->take_stdout();
    lines = std::make_unique<malvoss::platform::LineScanner>(out->reader(Context::background()),
                                                             malvoss::platform::LineLimits{65536, 4 << 20});
  }
  ~RawPeer() {
    in->close();
    (void)proc->wait();
  }
};

std::string request_line(std::int64_t id, std::string_view method, std::string_view params) {
  return *malvoss::agent::runtime::jsonrpc::encode_request(id, method, params) + "\n";
}

void RawRoundTrip(benchmark::State& state) {
  RawPeer peer;
  std::int64_t id = 1;
  for (auto _ : state) {
    if (!peer.in->write(Context::background(), request_line(++id, "turn/start", kParams))) std::abort();
    if (!peer.lines->scan()) std::abort();
    benchmark::DoNotOptimize(peer.lines->line());
  }
}

// Median of the samples, in microseconds.
double median_us(std::vector<std::chrono::nanoseconds>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return static_cast<double>(v[v.size() / 2].count()) / 1e3;
}

// The answer line read by spinning on non-blocking reads, as a call that leads reads it.
void read_line_spinning(RawPeer& peer) {
  char buf[4096];
  while (true) {
    auto n = peer.out->try_read(buf);
    if (!n) std::abort();
    if (!n->has_value()) continue;
    if (**n == 0) std::abort();
    if (buf[**n - 1] == '\n') return;  // the peer writes each answer in one write
  }
}

void AlternatingRoundTrips(benchmark::State& state) {
  RawPeer raw;
  RawPeer spun;
  RawPeer relayed;
  // The relay: a reader thread that hands every line to the caller, as the transport's does.
  Chan<std::string> answers(1);
  std::thread relay([&] {
    while (relayed.lines->scan()) {
      if (!answers.send(Context::background(), std::string(relayed.lines->line()))) break;
    }
    answers.close();
  });
  auto dir = *malvoss::testing::TempDir::create("codexbench");
  auto srv = start_server(dir.path().string());
  std::int64_t id = 1;
  std::vector<std::chrono::nanoseconds> raw_t, spin_t, relay_t, call_t;
  // Each kind of round trip leaves something behind (the relay thread going back to its read,
  // the call's reader thread): the order turns every iteration, so each kind follows each other
  // kind as often.
  const std::function<void()> trips[] = {
      [&] {
        if (!raw.in->write(Context::background(), request_line(id, "turn/start", kParams))) std::abort();
        if (!raw.lines->scan()) std::abort();
      },
      [&] {
        if (!spun.in->write(Context::background(), request_line(id, "turn/start", kParams))) std::abort();
        read_line_spinning(spun);
      },
      [&] {
        if (!relayed.in->write(Context::background(), request_line(id, "turn/start", kParams))) std::abort();
        if (!answers.recv(Context::background())) std::abort();
      },
      [&] {
        if (!srv->call(Context::background(), "turn/start", kParams)) std::abort();
      },
  };
  std::vector<std::chrono::nanoseconds>* samples[] = {&raw_t, &spin_t, &relay_t, &call_t};
  std::size_t turn = 0;
  for (auto _ : state) {
    ++id;
    for (std::size_t k = 0; k < std::size(trips); ++k) {
      const std::size_t which = (turn + k) % std::size(trips);
      const auto t0 = std::chrono::steady_clock::now();
      trips[which]();
      samples[which]->push_back(std::chrono::steady_clock::now() - t0);
    }
    ++turn;
  }
  srv->close();
  relayed.in->close();
  relay.join();
  const double raw_us = median_us(raw_t), relay_us = median_us(relay_t), call_us = median_us(call_t);
  const double spin_us = median_us(spin_t);
  state.counters["raw_p50_us"] = raw_us;
  state.counters["raw_spinning_p50_us"] = spin_us;
  state.counters["call_over_raw_spinning"] = call_us / spin_us;
  state.counters["relay_p50_us"] = relay_us;
  state.counters["call_p50_us"] = call_us;
  state.counters["call_over_raw"] = call_us / raw_us;
  state.counters["relay_over_raw"] = relay_us / raw_us;
}

void CallRoundTrip(benchmark::State& state) {
  auto dir = *malvoss::testing::TempDir::create("codexbench");
  auto srv = start_server(dir.path().string());
  for (auto _ : state) {
    auto r = srv->call(Context::background(), "turn/start", kParams);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->text);
  }
  srv->close();
}

void RawLines(benchmark::State& state) {
  RawPeer peer;
  std::int64_t id = 1;
  std::size_t lines = 0;
  const std::string params = R"({"n":)" + std::to_string(kFlood) + "}";
  for (auto _ : state) {
    if (!peer.in->write(Context::background(), request_line(++id, "bench/flood", params))) std::abort();
    for (std::size_t i = 0; i <= kFlood; ++i) {
      if (!peer.lines->scan()) std::abort();
      benchmark::DoNotOptimize(peer.lines->line());
    }
    lines += kFlood;
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

// The floor's lines, each checked by the JSON scanner: what parsing every line costs at least.
void RawLinesScanned(benchmark::State& state) {
  RawPeer peer;
  std::int64_t id = 1;
  std::size_t lines = 0;
  const std::string params = R"({"n":)" + std::to_string(kFlood) + "}";
  for (auto _ : state) {
    if (!peer.in->write(Context::background(), request_line(++id, "bench/flood", params))) std::abort();
    for (std::size_t i = 0; i <= kFlood; ++i) {
      if (!peer.lines->scan()) std::abort();
      if (!malvoss::platform::json::scan(peer.lines->line())) std::abort();
    }
    lines += kFlood;
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

// The peer's notification line.
constexpr std::string_view kLine =
    R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"01a28f95-b97f-7513-9222-e4edd2a25e7d","turnId":"01a28f95-b9a3-7a13-ba9c-81b0d0072e40","itemId":"msg_stream_0","delta":"Let me read the failing test in `src/parser.cpp` first, "}})";

// The JSON scanner alone over that line on one thread: the least parsing costs per line.
void ScanOnly(benchmark::State& state) {
  std::size_t lines = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFlood; ++i) {
      auto end = malvoss::platform::json::scan(kLine);
      benchmark::DoNotOptimize(end);
    }
    lines += kFlood;
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

// The reader's work per notification line on one thread: parse, translate into the event and
// queue it (the queue drained on the same thread), with no pipe and no consumer thread.
void ParseAndTranslate(benchmark::State& state) {
  auto dir = *malvoss::testing::TempDir::create("codexbench");
  auto srv = start_server(dir.path().string());
  Chan<malvoss::agent::NodeEvent> events(codex::kEventQueueSize);
  Chan<malvoss::agent::runtime::cli::InvocationResult> result(1);
  codex::RunState run(srv, events, result);
  std::size_t lines = 0, seen = 0;
  // As the reader takes a streamed-text line: decoded in one pass, handed to the run state.
  malvoss::agent::runtime::jsonrpc::TypedMessage<codex::AgentMessageDelta> msg;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFlood; ++i) {
      if (!malvoss::agent::runtime::jsonrpc::parse_typed(kLine, msg) || !msg.is_notification(codex::kAgentMessageDelta)) {
        std::abort();
      }
      run.handle_delta(kLine, msg.params);
      if (auto ev = events.try_recv()) ++seen;
    }
    lines += kFlood;
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["delivered"] = static_cast<double>(seen) / static_cast<double>(lines);
  srv->close();
}

// A value the size of NodeEvent: the line and bytes that are moved but never written, so that
// only the size costs, not building an event.
struct EventSizedLine {
  std::string line;
  unsigned char rest[sizeof(malvoss::agent::NodeEvent) - sizeof(std::string)];
};
static_assert(sizeof(EventSizedLine) == sizeof(malvoss::agent::NodeEvent));

// The floor's lines handed to a consumer thread over a 64-slot channel as value V made from the
// line. Lossy: every line as it is, with try_send, dropped when the channel is full (what the
// hand-over alone costs). Lossless: each line checked by the JSON scanner and each notification
// sent with a blocking send, so that none is lost.
enum class HandOver { lossy, lossless };

template <class V, HandOver kHow>
void handed_over(benchmark::State& state) {
  RawPeer peer;
  Chan<V> chan(codex::kEventQueueSize);
  std::atomic<std::size_t> seen{0};
  std::thread consumer([&] {
    while (chan.recv(Context::background())) seen.fetch_add(1, std::memory_order_relaxed);
  });
  auto value_of = [](std::string_view line) -> V {
    if constexpr (std::is_same_v<V, std::string>) {
      return std::string(line);
    } else {
      V v;  // the rest left unwritten: only its size is to cost
      v.line = std::string(line);
      return v;
    }
  };
  std::int64_t id = 1;
  std::size_t lines = 0;
  const std::string params = R"({"n":)" + std::to_string(kFlood) + "}";
  for (auto _ : state) {
    if (!peer.in->write(Context::background(), request_line(++id, "bench/flood", params))) std::abort();
    for (std::size_t i = 0; i <= kFlood; ++i) {
      if (!peer.lines->scan()) std::abort();
      const std::string_view line = peer.lines->line();
      if constexpr (kHow == HandOver::lossy) {
        (void)chan.try_send(value_of(line));
      } else {
        if (!malvoss::platform::json::scan(line)) std::abort();
        if (i == kFlood) break;  // the flood's answer, not a notification
        if (!chan.send(Context::background(), value_of(line))) std::abort();
      }
    }
    lines += kFlood;
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  chan.close();
  consumer.join();
  state.counters["delivered"] = static_cast<double>(seen.load()) / static_cast<double>(lines);
}

void RawLinesHandedOver(benchmark::State& state) { handed_over<std::string, HandOver::lossy>(state); }
void RawLinesScannedHandedOver(benchmark::State& state) { handed_over<std::string, HandOver::lossless>(state); }
void RawLinesScannedHandedOverEventSized(benchmark::State& state) {
  handed_over<EventSizedLine, HandOver::lossless>(state);
}

void NotificationEvents(benchmark::State& state) {
  auto dir = *malvoss::testing::TempDir::create("codexbench");
  auto srv = start_server(dir.path().string());
  Chan<malvoss::agent::NodeEvent> events(codex::kEventQueueSize);
  Chan<malvoss::agent::runtime::cli::InvocationResult> result(1);
  auto run = std::make_shared<codex::RunState>(srv, events, result);
  codex::RunState::attach(run);
  std::atomic<std::size_t> seen{0};
  std::thread consumer([&] {
    while (events.recv(Context::background())) seen.fetch_add(1, std::memory_order_relaxed);
  });
  const std::string params = R"({"n":)" + std::to_string(kFlood) + "}";
  std::size_t lines = 0;
  for (auto _ : state) {
    if (!srv->call(Context::background(), "bench/flood", params)) std::abort();
    lines += kFlood;
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  srv->remove_hooks();
  srv->close();
  events.close();
  consumer.join();
  state.counters["delivered"] = static_cast<double>(seen.load()) / static_cast<double>(lines);
}

BENCHMARK(RawRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(CallRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(AlternatingRoundTrips)->UseRealTime()->MinTime(2.0);
BENCHMARK(RawLines)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RawLinesScanned)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ScanOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ParseAndTranslate)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RawLinesHandedOver)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RawLinesScannedHandedOver)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RawLinesScannedHandedOverEventSized)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(NotificationEvents)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
