// The ACP client over real pipes to a C++ echo agent (bench/acp_echo_agent_main), beside its
// floor and the ACP SDK's own client driving the same agent, in one run:
//   - RawRoundTrip: the session/prompt request and answer bytes written and read on the same
//     pipes with no JSON-RPC layer (the floor); CallRoundTrip: Conn::call of the same request
//     (encoding, the pending table, the reader's hand-over); TurnRoundTrip: a whole
//     Session::prompt turn (its prompt task and watchdog wait);
//   - RawUpdateLines: the agent's session/update lines read and split on the same pipes (the
//     floor); UpdateEvents: the same lines parsed, handed to the client in order on the
//     dispatcher and translated into "message.update" events;
//   - SdkRoundTrip, SdkUpdates: npm @agentclientprotocol/sdk's client (bench/floors/
//     acp_sdk_client.mjs) against the same agent.
// Log records are off (warn level).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/translator.hpp"
#include "agent/runtime/jsonrpc/jsonrpc.hpp"
#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/text/line_scanner.hpp"

namespace {

namespace acp = malvoss::agent::runtime::acp;
namespace logs = malvoss::core::logs;
namespace fs = std::filesystem;
using malvoss::platform::Context;

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path();
constexpr std::size_t kFlood = 20000;
constexpr std::string_view kPromptParams = R"({"sessionId":"s1","prompt":[{"type":"text","text":"ping"}]})";

struct Quiet {
  Quiet() { logs::set_level(logs::Level::Warn); }
};

std::shared_ptr<acp::Conn> start_conn(std::size_t queue = 0) {
  static Quiet quiet;
  acp::Config cfg;
  cfg.notification_queue = queue;
  cfg.binary = ACP_ECHO_AGENT;
  cfg.args = {"acp"};
  auto conn = acp::start(Context::background(), cfg);
  if (!conn) {
    std::fprintf(stderr, "start: %s\n", conn.error().message().c_str());
    std::abort();
  }
  return *conn;
}

acp::Session new_session(const std::shared_ptr<acp::Conn>& conn) {
  auto s = conn->new_session(Context::background(), "/tmp", {});
  if (!s) std::abort();
  return *s;
}

struct RawPeer {
  std::optional<malvoss::platform::Process> proc;
  std::optional<malvoss::platform::PipeWriter> in;
  std::optional<malvoss::platform::PipeReader> out;
  std::unique_ptr<malvoss::platform::LineScanner> lines;

  RawPeer() {
    malvoss::platform::ProcessOptions o;
    o.program = ACP_ECHO_AGENT;
    o.in = malvoss::platform::Redirect::pipe();
    o.out = malvoss::platform::Redirect::pipe();
    proc.emplace(std::move(*malvoss::platform::Process::start(Context::background(), std::move(o))));
    in = proc->take_stdin();
    out = proc->take_stdout();
    lines = std::make_unique<malvoss::platform::LineScanner>(out->reader(Context::background()),
                                                             malvoss::platform::LineLimits{65536, 32 << 20});
  }
  ~RawPeer() {
    in->close();
    (void)proc->wait();
  }
};

std::string request_line(std::int64_t id, std::string_view params) {
  return *malvoss::agent::runtime::jsonrpc::encode_request(id, "session/prompt", params) + "\n";
}

void RawRoundTrip(benchmark::State& state) {
  RawPeer peer;
  std::int64_t id = 1;
  for (auto _ : state) {
    if (!peer.in->write(Context::background(), request_line(++id, kPromptParams))) std::abort();
    if (!peer.lines->scan()) std::abort();
    benchmark::DoNotOptimize(peer.lines->line());
  }
}

void CallRoundTrip(benchmark::State& state) {
  auto conn = start_conn();
  for (auto _ : state) {
    auto r = conn->call(Context::background(), "session/prompt", kPromptParams);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->text);
  }
  conn->close();
}

// The floor and the call in alternation, each timed on its own: load that drifts during the
// run falls on both alike.
void AlternatingRoundTrips(benchmark::State& state) {
  RawPeer peer;
  auto conn = start_conn();
  std::int64_t id = 1;
  std::chrono::nanoseconds raw{0}, call{0};
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!peer.in->write(Context::background(), request_line(++id, kPromptParams))) std::abort();
    if (!peer.lines->scan()) std::abort();
    const auto t1 = std::chrono::steady_clock::now();
    auto r = conn->call(Context::background(), "session/prompt", kPromptParams);
    if (!r) std::abort();
    const auto t2 = std::chrono::steady_clock::now();
    raw += t1 - t0;
    call += t2 - t1;
    ++n;
  }
  conn->close();
  state.counters["raw_us"] = static_cast<double>(raw.count()) / 1e3 / static_cast<double>(n);
  state.counters["call_us"] = static_cast<double>(call.count()) / 1e3 / static_cast<double>(n);
  state.counters["call_over_raw"] = static_cast<double>(call.count()) / static_cast<double>(raw.count());
}

void TurnRoundTrip(benchmark::State& state) {
  auto conn = start_conn();
  auto session = new_session(conn);
  for (auto _ : state) {
    auto turn = session.prompt_with_options(Context::background(), "ping", {});
    if (turn.err) std::abort();
    benchmark::DoNotOptimize(turn.response);
  }
  conn->close();
}

void RawUpdateLines(benchmark::State& state) {
  RawPeer peer;
  std::int64_t id = 1;
  std::size_t lines = 0;
  const std::string params = R"({"sessionId":"s1","prompt":[{"type":"text","text":"flood:)" + std::to_string(kFlood) + "\"}]}";
  for (auto _ : state) {
    if (!peer.in->write(Context::background(), request_line(++id, params))) std::abort();
    for (std::size_t i = 0; i <= kFlood; ++i) {
      if (!peer.lines->scan()) std::abort();
      benchmark::DoNotOptimize(peer.lines->line());
    }
    lines += kFlood;
  }
  state.counters["updates_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

void UpdateEvents(benchmark::State& state) {
  // The agent writes a whole turn's updates at once, far faster than any agent streams: the
  // queue holds a turn, so that this measures the handling rate, not the overflow.
  auto conn = start_conn(2 * kFlood);
  auto session = new_session(conn);
  acp::Translator translator(conn->stats());
  std::size_t events = 0;  // the dispatcher's only
  conn->client().set_update_sink([&](const acp::SessionNotification& n) {
    for (auto& e : translator.handle(n)) {
      benchmark::DoNotOptimize(e);
      ++events;
    }
  });
  const std::string text = "flood:" + std::to_string(kFlood);
  std::size_t updates = 0;
  for (auto _ : state) {
    auto turn = session.prompt_with_options(Context::background(), text, {});
    if (turn.err) std::abort();
    updates += kFlood;
  }
  state.counters["updates_per_s"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
  conn->close();
  state.counters["delivered"] = static_cast<double>(events) / static_cast<double>(updates);
}

// Runs the SDK's client and returns the one JSON object it prints.
boost::json::object run_sdk(std::vector<std::string> args) {
  malvoss::platform::ProcessOptions o;
  o.program = "node";
  o.args = {(kRoot / "bench/floors/acp_sdk_client.mjs").string(), ACP_ECHO_AGENT};
  o.args.insert(o.args.end(), args.begin(), args.end());
  std::string out;
  o.out = malvoss::platform::Redirect::capture([&out](std::string_view chunk) { out.append(chunk); });
  o.err = malvoss::platform::Redirect::inherit();
  auto proc = malvoss::platform::Process::start(Context::background(), std::move(o));
  if (!proc || !proc->wait()) {
    std::fprintf(stderr, "acp_sdk_client failed: %s\n", out.c_str());
    std::abort();
  }
  auto v = malvoss::platform::json::parse(out);
  if (!v || !v->is_object()) std::abort();
  return v->as_object();
}

void SdkRoundTrip(benchmark::State& state) {
  constexpr int kCount = 20000;
  double rtt_us = 0;
  for (auto _ : state) {
    auto r = run_sdk({"rtt", std::to_string(kCount)});
    rtt_us = r.at("rtt_us").to_number<double>();
    state.SetIterationTime(rtt_us / 1e6);
  }
  state.counters["rtt_us"] = rtt_us;
}

void SdkUpdates(benchmark::State& state) {
  double rate = 0, delivered = 0;
  for (auto _ : state) {
    auto r = run_sdk({"flood", std::to_string(kFlood), "10"});
    rate = r.at("updates_per_s").to_number<double>();
    delivered = r.at("delivered").to_number<double>();
    state.SetIterationTime(static_cast<double>(kFlood) / rate);
  }
  state.counters["updates_per_s"] = rate;
  state.counters["delivered"] = delivered;
}

BENCHMARK(RawRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(CallRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(AlternatingRoundTrips)->UseRealTime()->MinTime(2.0);
BENCHMARK(TurnRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(SdkRoundTrip)->UseManualTime()->Iterations(3);
BENCHMARK(RawUpdateLines)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Fixed iterations: the client keeps every notification of its connection.
BENCHMARK(UpdateEvents)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(SdkUpdates)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
