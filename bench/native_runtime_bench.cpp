// A streamed answer of 10,000 chunks from the fake model (OpenAI chat completions over loopback
// HTTP) through the native runtime, behind the Executor, to an observer that counts the
// "message.update" events; beside the floor: chatflow's Flow::stream_with_usage over the same
// fake into a sink that does nothing. Counter: chunks/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/agent.hpp"
#include "agent/runtime/native/native.hpp"
#include "chatflow/flow.hpp"
#include "core/logs/logs.hpp"
#include "testing/fake_llm.hpp"

namespace {

namespace agent = malvoss::agent;
namespace chatflow = malvoss::chatflow;
namespace native = malvoss::agent::runtime::native;
using malvoss::platform::Context;
using malvoss::platform::Status;
using malvoss::testing::FakeLlm;
using malvoss::testing::FakeTurn;

// Ties the scripted answer, the check for lost chunks and the reported rate together.
constexpr std::size_t kChunks = 10000;

// Shared by both benchmarks and never deleted, so no destructor runs for it at exit. The log level
// is raised before the first request, which keeps logging below Warn out of the timing.
FakeLlm& fake() {
  static FakeLlm* llm = [] {
    malvoss::core::logs::set_level(malvoss::core::logs::Level::Warn);
    auto* l = new FakeLlm();
    std::string text;
    // Five characters per chunk, 50,000 in all, to be cut into kChunks pieces.
    for (std::size_t i = 0; i < kChunks; ++i) text += "word ";
    l->script({FakeTurn::say_in_pieces(text, kChunks)});  // the one turn repeats
    return l;
  }();
  return *llm;
}

// Accepts each event but counts only the updates, so other events do not disturb the comparison
// with kChunks.
class CountingObserver final : public agent::NodeObserver {
 public:
  Status observe(const Context&, const agent::NodeEvent& ev) override {
    if (ev.type == agent::kEventMessageUpdate) ++updates;
    return {};
  }
  std::size_t updates = 0;
};

class NoopSink final : public chatflow::StreamSink {
 public:
  Status emit_message_delta(const Context&, std::string_view, std::string_view) override {
    ++deltas;
    return {};
  }
  // Reasoning deltas are accepted but not counted, as the check concerns message text only.
  Status emit_reasoning_delta(const Context&, std::string_view, std::string_view) override { return {}; }
  std::size_t deltas = 0;
};

// Call it after the loop, when iterations() is final. kIsRate makes the library divide the total
// by the elapsed time, which is wall time here because both benchmarks ask for UseRealTime.
void report(benchmark::State& state) {
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kChunks), benchmark::Counter::kIsRate);
}

// The model and the flow are created once, before the loop, so only the streaming is timed.
void BM_Floor_FlowStream(benchmark::State& state) {
  chatflow::ChatModelConfig cfg{.api_key = "k", .model = "fake-model", .base_url = fake().base_url()};
  auto model = chatflow::new_chat_model(Context::background(), &cfg);
  if (!model) return state.SkipWithError(model.error().message().c_str());
  chatflow::FlowConfig fc{.model = *model};
  auto flow = chatflow::Flow::create(Context::background(), &fc);
  if (!flow) return state.SkipWithError(flow.error().message().c_str());
  for (auto _ : state) {
    NoopSink sink;
    auto r = flow->stream_with_usage(Context::background(), "tell me a long story", &sink);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    // A new sink starts at zero on each pass, so the count must match exactly; a run with missing
    // or extra deltas reports an error and no rate.
    if (sink.deltas != kChunks) return state.SkipWithError("chunks lost");
  }
  report(state);
}

void BM_NativeRuntime(benchmark::State& state) {
  auto registry = std::make_shared<agent::Registry>();
  registry->register_runtime(native::kRuntimeName, native::new_runtime().value());
  // The request below names no runtime, so this default is what points the executor to the native
  // one.
  registry->set_default(native::kRuntimeName);
  agent::Executor executor(registry);
  agent::ExecutionRequest req;
  req.execution_id = "run_4pXq9zR2mW7hKc3Tn";
  req.trace_id = "sess_8Fz3KqLm2Wv9";
  req.prompt = "tell me a long story";
  // The same model name, key, address and prompt as in the floor, so both benchmarks put the same
  // question to the same fake.
  req.model = {.provider = "openai", .model = "fake-model", .api_key = "k", .base_url = fake().base_url()};
  for (auto _ : state) {
    CountingObserver obs;
    auto r = executor.execute(Context::background(), req, &obs);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    if (obs.updates != kChunks) return state.SkipWithError("chunks lost");
  }
  report(state);
}

// Wall time matters because much of a pass is spent waiting on the loopback connection, which CPU
// time would miss. Each of the three repetitions runs for at least two seconds.
BENCHMARK(BM_Floor_FlowStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_NativeRuntime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);

}  // namespace
