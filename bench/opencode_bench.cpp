// The OpenCode runtime, in one run:
//   - RuntimeTurn: one execution through the runtime against the pinned `opencode acp` (start,
//     handshake, session, one prompt turn answered by the fake LLM provider), start to result;
//     SdkTurn: the same turn driven by a minimal client on the ACP SDK (bench/floors/
//     opencode_sdk_client.mjs) with the same environment and document (the anchor: the
//     program's own cost). Ending the program is timed in neither.
//   - UpdatePath: 100,000 session updates through the update queue (sized to hold them all, so
//     that none is dropped), the translator thread and the event stream to a reader that takes
//     one event at a time (UpdatePath, as the CLI driver reads) or drains what is waiting
//     (UpdatePathDrained);
//     ChanHandOff: the same events, already translated, through one Chan of the stream's size
//     (the floor); TwoChanHandOff: those events through the path's two Chans with a thread
//     between them that only forwards (what any path with a translator thread of its own
//     pays); TranslateOnly: the translator alone on one thread, for the share of translation
//     in UpdatePath.
// Log records are off (warn level).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/opencode/config.hpp"
#include "agent/runtime/opencode/opencode.hpp"
#include "agent/runtime/opencode/update_path.hpp"
#include "agent/runtime/process/env.hpp"
#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "testing/fake_llm.hpp"
#include "testing/opencode_server.hpp"
#include "testing/tempdir.hpp"

namespace {

namespace acp = malvoss::agent::runtime::acp;
namespace oc = malvoss::agent::runtime::opencode;
namespace agent = malvoss::agent;
namespace logs = malvoss::core::logs;
namespace fs = std::filesystem;
using malvoss::platform::Context;
using Clock = std::chrono::steady_clock;

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path();
constexpr std::size_t kUpdates = 100000;
constexpr int kTurns = 5;

// The fake provider, the OpenCode home and the request, shared by both turn benchmarks.
struct TurnRig {
  malvoss::testing::FakeLlm llm;
  malvoss::testing::TempDir home = *malvoss::testing::TempDir::create("oc-bench");
  std::string binary;
  agent::ExecutionRequest request;

  TurnRig() {
    logs::set_level(logs::Level::Warn);
    llm.on_chat([](const malvoss::testing::RecordedRequest&) { return malvoss::testing::FakeTurn::say("Hello."); });
    auto bin = malvoss::testing::OpenCodeServer::binary();
    if (!bin) {
      std::fprintf(stderr, "%s\n", bin.error().message().c_str());
      std::abort();
    }
    binary = bin->string();
    fs::create_directories(home / "work");
    request.execution_id = "bench";
    request.prompt = "Say hello.";
    request.model = {.model = "fake-model", .api_key = "k", .base_url = llm.base_url()};
    request.filesystem.work_dir = (home / "work").string();
    for (const auto& [k, v] : malvoss::testing::OpenCodeServer::environment(home.path(), "pw"))
      request.extra_env.push_back(k + "=" + v);
  }
  std::string data_dir() const { return (home / "data").string(); }

  // What the runtime gives the program: the base, the request's entries, the OPENCODE ones.
  std::vector<std::string> environment() const {
    auto env = malvoss::agent::runtime::process::build_base_env({});
    env.insert(env.end(), request.extra_env.begin(), request.extra_env.end());
    auto content = oc::build_config_content({}, "", {}, request.model);
    auto db = oc::ensure_opencode_db_path(data_dir());
    if (!content || !db) std::abort();
    for (auto& e : oc::opencode_env(*content, *db, data_dir())) env.push_back(std::move(e));
    return env;
  }
};

TurnRig& rig() {
  static TurnRig r;
  return r;
}

void RuntimeTurn(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    // A runtime per turn, so that its end (which waits for the program to be closed) is not
    // timed and no program is still ending while the next one starts.
    auto rt = oc::new_with_invoker(oc::new_adapter(r.binary, {}, r.data_dir(), {}), {});
    if (!rt) std::abort();
    const auto t0 = Clock::now();
    auto got = (*rt)->execute(Context::background(), r.request, nullptr);
    const auto took = Clock::now() - t0;
    if (!got || got->message.empty()) {
      std::fprintf(stderr, "turn failed: %s\n", got ? "empty answer" : got.error().message().c_str());
      std::abort();
    }
    rt->reset();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

void SdkTurn(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    malvoss::platform::ProcessOptions o;
    o.program = "node";
    o.args = {(kRoot / "bench/floors/opencode_sdk_client.mjs").string(), r.binary, r.request.filesystem.work_dir, "1"};
    o.env = r.environment();
    std::string out;
    o.out = malvoss::platform::Redirect::capture([&out](std::string_view chunk) { out.append(chunk); });
    o.err = malvoss::platform::Redirect::inherit();
    auto proc = malvoss::platform::Process::start(Context::background(), std::move(o));
    if (!proc || !proc->wait()) {
      std::fprintf(stderr, "opencode_sdk_client failed: %s\n", out.c_str());
      std::abort();
    }
    auto v = malvoss::platform::json::parse(out);
    if (!v || !v->is_object()) std::abort();
    state.SetIterationTime(v->as_object().at("turn_ms").as_array().at(0).to_number<double>() / 1e3);
  }
}

std::vector<acp::SessionNotification> updates() {
  std::vector<acp::SessionNotification> out;
  out.reserve(kUpdates);
  for (std::size_t i = 0; i < kUpdates; ++i) {
    acp::SessionNotification n;
    n.session_id = "s1";
    n.update.session_update = "agent_message_chunk";
    n.update.content.block = acp::ContentBlock::text_block("token ");
    n.update.message_id = "m1";
    out.push_back(std::move(n));
  }
  return out;
}

// The reader takes the stream's events one at a time, or with `drain` all that are waiting at once.
void update_path(benchmark::State& state, bool drain) {
  logs::set_level(logs::Level::Warn);
  const auto notes = updates();
  std::size_t events = 0;
  for (auto _ : state) {
    oc::UpdatePath path(Context::background(), std::make_shared<acp::Stats>(), "/tmp", oc::kEventBuffer, kUpdates,
                        [] { std::abort(); });
    path.start();
    std::thread producer([&] {
      for (const auto& n : notes) path.sink(n);
      path.close_updates();
      path.close_events();
    });
    if (drain) {
      std::vector<agent::NodeEvent> got;
      while (path.events().recv_all(Context::background(), got, oc::kEventBuffer)) {
        events += got.size();
        got.clear();
      }
    } else {
      while (path.events().recv(Context::background())) ++events;
    }
    producer.join();
  }
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(kUpdates * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["events_per_update"] = static_cast<double>(events) / static_cast<double>(kUpdates * state.iterations());
}

void UpdatePath(benchmark::State& state) { update_path(state, false); }
void UpdatePathDrained(benchmark::State& state) { update_path(state, true); }

void ChanHandOff(benchmark::State& state) {
  logs::set_level(logs::Level::Warn);
  // The same events, translated once beforehand.
  std::vector<agent::NodeEvent> translated;
  {
    acp::Translator t(nullptr);
    for (const auto& n : updates())
      for (auto& e : t.handle(n)) translated.push_back(std::move(e));
  }
  for (auto _ : state) {
    malvoss::platform::Chan<agent::NodeEvent> ch(oc::kEventBuffer);
    std::thread producer([&] {
      for (const auto& e : translated) (void)ch.send(Context::background(), e);
      ch.close();
    });
    std::size_t n = 0;
    while (ch.recv(Context::background())) ++n;
    producer.join();
    if (n != translated.size()) std::abort();
  }
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(kUpdates * state.iterations()), benchmark::Counter::kIsRate);
}

// The path's shape without its work: the update queue's Chan, a thread that forwards each value,
// and the stream's Chan.
void TwoChanHandOff(benchmark::State& state) {
  logs::set_level(logs::Level::Warn);
  std::vector<agent::NodeEvent> translated;
  {
    acp::Translator t(nullptr);
    for (const auto& n : updates())
      for (auto& e : t.handle(n)) translated.push_back(std::move(e));
  }
  for (auto _ : state) {
    malvoss::platform::Chan<agent::NodeEvent> queue(kUpdates);
    malvoss::platform::Chan<agent::NodeEvent> stream(oc::kEventBuffer);
    std::thread producer([&] {
      for (const auto& e : translated) (void)queue.try_send(agent::NodeEvent(e));
      queue.close();
    });
    std::thread forwarder([&] {
      while (auto e = queue.recv(Context::background())) {
        if (!stream.send(Context::background(), std::move(*e))) break;
      }
      stream.close();
    });
    std::size_t n = 0;
    while (stream.recv(Context::background())) ++n;
    producer.join();
    forwarder.join();
    if (n != translated.size()) std::abort();
  }
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(kUpdates * state.iterations()), benchmark::Counter::kIsRate);
}

// The translator alone on one thread: what of UpdatePath is translation.
void TranslateOnly(benchmark::State& state) {
  const auto notes = updates();
  for (auto _ : state) {
    acp::Translator t(std::make_shared<acp::Stats>());
    t.set_work_dir("/tmp");
    std::size_t n = 0;
    for (const auto& u : notes) n += t.handle(u).size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(kUpdates * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(RuntimeTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTurns);
BENCHMARK(SdkTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTurns);
BENCHMARK(UpdatePath)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(UpdatePathDrained)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(TranslateOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ChanHandOff)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(TwoChanHandOff)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
