// Run-event envelopes, the highest-volume bus message: encode and decode of a text delta and of
// a finished tool call, with heap allocations per operation counted by a replaced global
// operator new.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "messaging/run_event.hpp"
#include "messaging/subjects.hpp"
#include "platform/time/time.hpp"

namespace {
// Each benchmark receives a maker function, builds its envelope or text once, and reads this
// counter just before and just after the loop; report() divides the difference by the iterations.
// The counter covers the whole process, so allocations made by another thread during a loop would
// be included.
std::atomic<std::uint64_t> g_allocs{0};
// Out of line, so the compiler does not pair an inlined free() with the operator new call.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

// The array and nothrow forms are not replaced, but their default versions call this one, so they
// are counted too. Relaxed order is enough for a plain tally that guards no other data.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(a);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc traditionally requires:
  // 100 bytes at alignment 64 become 163 / 64 * 64 = 128, and zero bytes become 64.
  if (void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
// All four deletes must be replaced along with the news, since the blocks come from malloc or
// aligned_alloc and have to go back through free. Frees are not counted.
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

namespace messaging = malvoss::messaging;
namespace json = malvoss::platform::json;

messaging::RunEventEnvelope base_event() {
  messaging::RunEventEnvelope env;
  env.id = "evt_4pXq9zR2mW7hKc3Tn";
  env.type = std::string(messaging::kMessageTypeRunEvent);
  env.created_at = *malvoss::platform::parse_rfc3339("2025-06-01T08:30:15.123456789Z");
  env.trace.trace_id = "sess_8Fz3KqLm2Wv9";
  env.trace.request_id = "req_1048576";
  env.trace.task_id = "task_5TgY7uHj";
  env.trace.run_id = "req_1048576";
  // Filled by position, so this list has to follow the order in which the route's fields are
  // declared.
  env.route = {42, "sess_8Fz3KqLm2Wv9", 7, "wk_3Rt6", 19, "as_9Qw2Ee", ""};
  env.body.seq = 318;
  env.body.reply_to_message_ids = {"1048576"};
  env.body.assistant_pk_id = 19;
  env.body.assistant_id = "as_9Qw2Ee";
  return env;
}

messaging::RunEventEnvelope delta_event() {
  auto env = base_event();
  env.body.event = std::string(messaging::kMessageDelta);
  env.body.payload.message_id = "msg_a1b2c3";
  env.body.payload.role = "assistant";
  env.body.payload.content = "Let me look at the failing test in `src/parser.cpp` first, then ";
  return env;
}

messaging::RunEventEnvelope tool_event() {
  auto env = base_event();
  env.body.event = std::string(messaging::kToolCallFinished);
  env.body.payload.message_id = "msg_a1b2c3";
  messaging::ToolCallResultPayload r;
  r.tool_call_id = "toolu_01XyZ9abcDEF";
  r.name = "read";
  // The raw literal keeps each \n as a backslash and an n, so the text is itself JSON, dense with
  // quotes and backslashes that a JSON string has to escape.
  r.result.text =
      R"({"path":"src/parser.cpp","lines":[120,160],"content":"int parse(const char* s) {\n  if (!s) return -1;\n  return 0;\n}\n","truncated":false})";
  r.elapsed_ms = 37;
  env.body.payload.tool_result = r;
  return env;
}

// Receives one value per repetition and needs at least one, because it dereferences the smallest
// element.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Call it after the loop, when the iteration count is final. One-time allocations show up as a
// fraction: 3 over 1,000 iterations give 0.003.
void report(benchmark::State& state, std::uint64_t allocs, std::size_t bytes) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Encode(benchmark::State& state, messaging::RunEventEnvelope (*make)()) {
  const auto env = make();
  std::size_t bytes = 0;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // The string is new in every iteration, so obtaining and releasing its buffer is part of the
    // cost, unlike in BM_EncodeReusedBuffer.
    auto out = json::encode(env);
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  // The counter is read as an argument, before report() runs, so what the counter map allocates
  // stays out of the result.
  report(state, g_allocs.load() - before, bytes);
}

void BM_EncodeReusedBuffer(benchmark::State& state, messaging::RunEventEnvelope (*make)()) {
  const auto env = make();
  std::string out;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // Clearing keeps the capacity, so once the buffer has grown to the message size, later
    // iterations need no new buffer.
    out.clear();
    (void)json::encode_to(out, env);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, g_allocs.load() - before, out.size());
}

void BM_Decode(benchmark::State& state, messaging::RunEventEnvelope (*make)()) {
  // Encoded before the counter is read, so only decoding is measured; "bytes" is then the input's
  // length.
  const std::string text = json::encode(make()).value();
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto env = json::decode<messaging::RunEventEnvelope>(text);
    benchmark::DoNotOptimize(env->body.seq);
  }
  report(state, g_allocs.load() - before, text.size());
}

BENCHMARK_CAPTURE(BM_Encode, delta, delta_event)->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_EncodeReusedBuffer, delta, delta_event)->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_Decode, delta, delta_event)->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_Encode, tool_call, tool_event)->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_EncodeReusedBuffer, tool_call, tool_event)->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_Decode, tool_call, tool_event)->ComputeStatistics("min", min_of);

}  // namespace
