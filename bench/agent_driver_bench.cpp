// A coding-CLI run's event path: 100,000 "message.update" events from an in-memory invoker
// through the Executor and the driver (message-id mapping, run ids, the serial observer) to an
// observer that encodes each event's JSON, beside the floor: the same events through one
// Chan of 32 into the same observer. Counters: events/s and the p99 hand-over time from the
// producer's send to the observer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/cli/driver.hpp"
#include "platform/async/chan.hpp"
#include "platform/json/json_record.hpp"

namespace {

namespace agent = malvoss::agent;
namespace cli = malvoss::agent::runtime::cli;
namespace json = malvoss::platform::json;
using malvoss::platform::Chan;
using malvoss::platform::Context;
using malvoss::platform::Status;
using SteadyClock = std::chrono::steady_clock;

// Also the length of the Timings arrays, which are indexed without a check: a run must not send or
// observe more events than this.
constexpr std::size_t kEvents = 100000;
// Used for the floor's channel and for the invoker's, so that both producers are held back at the
// same depth.
constexpr std::size_t kQueue = 32;  // the Claude Code runtime's event queue

// Built once and then shared read-only. With 100,000 events and a new id every 200, there are 500
// messages; event 399 still belongs to message 1 and event 400 starts message 2.
const std::vector<agent::NodeEvent>& events() {
  static const std::vector<agent::NodeEvent> evs = [] {
    std::vector<agent::NodeEvent> out;
    out.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      // A new message every 200 updates, as a long answer streams.
      out.push_back(agent::new_message_update_event("msg_01HZX" + std::to_string(i / 200),
                                                    "Let me read the failing test in `src/parser.cpp` first, "));
    }
    return out;
  }();
  return evs;
}

constexpr const char* kExecutionId = "run_4pXq9zR2mW7hKc3Tn";
constexpr const char* kTraceId = "sess_8Fz3KqLm2Wv9";

// What the driver hands the observer: the run's ids stamped, message ids mapped to UUIDs. The
// floor sends these, so that both observers encode the same bytes.
const std::vector<agent::NodeEvent>& delivered_events() {
  static const std::vector<agent::NodeEvent> evs = [] {
    // Works on a copy: events() must keep the ids it was built with, because the driver does its
    // own mapping on them.
    std::vector<agent::NodeEvent> out = events();
    cli::MessageIDMapper ids;
    for (auto& ev : out) {
      ev.execution_id = kExecutionId;
      ev.trace_id = kTraceId;
      // std::get throws for any other payload type; events() makes message updates and nothing
      // else.
      auto& p = std::get<agent::MessageUpdatePayload>(ev.payload);
      p.message_id = ids.for_provider(p.message_id);
    }
    return out;
  }();
  return evs;
}

// Slot i of both arrays belongs to the i-th event, which holds only while events arrive in order
// with none lost or added. The producer fills sent and the observer fills seen; each iteration
// overwrites both.
struct Timings {
  std::vector<SteadyClock::time_point> sent = std::vector<SteadyClock::time_point>(kEvents);
  std::vector<SteadyClock::time_point> seen = std::vector<SteadyClock::time_point>(kEvents);

  // Call it only after the producer thread is joined and the event count is checked; otherwise
  // slots may still be changing or hold times from an earlier iteration.
  double p99_us() const {
    std::vector<double> d(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      d[i] = std::chrono::duration<double, std::micro>(seen[i] - sent[i]).count();
    }
    // Index 100,000 * 99 / 100 = 99,000. nth_element puts there the value a full sort would, with
    // nothing larger before it, without sorting the rest.
    auto nth = d.begin() + static_cast<std::ptrdiff_t>(kEvents * 99 / 100);
    std::nth_element(d.begin(), nth, d.end());
    return *nth;
  }
};

// Encodes every event, as the run pipeline's journal does.
class EncodingObserver final : public agent::NodeObserver {
 public:
  explicit EncodingObserver(Timings& t) : t_(t) {}
  Status observe(const Context&, const agent::NodeEvent& ev) override {
    // Taken before encoding, so an event's own encoding is not in its hand-over time. The encoding
    // of the events ahead of it is, as time spent waiting in the queue.
    t_.seen[n_++] = SteadyClock::now();
    // Clearing keeps the capacity, so after the first events the encoder rarely has to allocate.
    buf_.clear();
    if (auto s = json::encode_to(buf_, ev); !s) return s;
    bytes_ += buf_.size();
    return {};
  }
  std::size_t count() const { return n_; }
  std::size_t bytes() const { return bytes_; }

 private:
  Timings& t_;
  std::string buf_;
  std::size_t n_ = 0;
  std::size_t bytes_ = 0;
};

// Sends the list in order and closes the channel whether or not every send succeeded, because the
// close is what lets the receiving loop end.
void produce(const Context& ctx, const Chan<agent::NodeEvent>& ch, Timings& t,
             const std::vector<agent::NodeEvent>& evs) {
  for (std::size_t i = 0; i < kEvents; ++i) {
    // Stamped before the send, so the time a producer spends blocked on a full channel counts as
    // hand-over time.
    t.sent[i] = SteadyClock::now();
    if (!ch.send(ctx, evs[i])) break;
  }
  ch.close();
}

// Plays the part of the CLI process: each invocation starts a thread that feeds the prepared
// events into a channel. There is one thread at a time, and it uses this object, which must
// outlive it.
class MemoryInvoker final : public cli::Invoker {
 public:
  explicit MemoryInvoker(Timings& t) : t_(t) {}
  // Destroying a std::thread that is still joinable terminates the program.
  ~MemoryInvoker() override { join(); }
  // May be called repeatedly: after a join the thread is no longer joinable and the call does
  // nothing.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Status prepare(const Context&, const std::string&) override { return {}; }
  malvoss::platform::Result<cli::Invocation> invoke(const Context& ctx, cli::InvocationRequest) override {
    // Assigning over a running std::thread would terminate the program, so the previous
    // invocation's thread is finished first.
    join();
    cli::Invocation inv;
    inv.events.emplace(kQueue);
    // Room for one result lets the thread leave it with try_send even if nobody is receiving yet.
    inv.result.emplace(1);
    // The context and both channels are captured by value, since the thread goes on running after
    // this function has returned. It keeps sending until the 32 slots are full, then waits for the
    // driver.
    thread_ = std::thread([this, ctx, events = *inv.events, result = *inv.result] {
      // The leading :: reaches the event list; plain events is the captured channel here. The
      // result follows only after produce has closed that channel.
      produce(ctx, events, t_, ::events());
      (void)result.try_send(cli::InvocationResult{.message = "done", .usage = agent::Usage{.input_tokens = 1}});
    });
    return inv;
  }

 private:
  Timings& t_;
  std::thread thread_;
};

// Adapts the driver to the interface the registry takes, so the executor can find it by name; both
// methods just forward.
class CliRuntime final : public agent::Runtime {
 public:
  explicit CliRuntime(cli::Driver d) : driver_(std::move(d)) {}
  malvoss::platform::Result<agent::ExecutionResult> execute(const Context& ctx, agent::ExecutionRequest req,
                                                            agent::NodeObserver* observer) override {
    return driver_.run_invocation(ctx, req, observer);
  }
  std::string name() const override { return driver_.name(); }

 private:
  cli::Driver driver_;
};

// p99_sum adds up one p99 per iteration, so the counter is their mean: 10 and 14 us over two
// iterations give 12. bytes is already the total of all iterations, while the events are
// multiplied out here.
void report(benchmark::State& state, double p99_sum, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEvents), benchmark::Counter::kIsRate);
  state.counters["p99_handover_us"] = p99_sum / static_cast<double>(state.iterations());
}

void BM_Floor_OneChan(benchmark::State& state) {
  const auto& evs = delivered_events();
  Timings t;
  double p99_sum = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new observer per iteration starts its index at 0 again, so the arrays in Timings are
    // filled from the front.
    EncodingObserver obs(t);
    Chan<agent::NodeEvent> ch(kQueue);
    std::thread producer([&] { produce(Context::background(), ch, t, evs); });
    const Context never = Context::background();
    // This context is never cancelled, so the loop ends when the producer closes the channel and
    // the queue is drained.
    while (true) {
      auto ev = ch.recv(never);
      if (!ev) break;
      // The loop goes on after an error: leaving it would block the producer on a full channel,
      // and the join below would never return.
      if (!obs.observe(never, *ev)) state.SkipWithError("encode failed");
    }
    // After the join no one writes sent any more, so p99_us can read it.
    producer.join();
    if (obs.count() != kEvents) state.SkipWithError("events lost");
    p99_sum += t.p99_us();
    bytes += obs.bytes();
  }
  report(state, p99_sum, bytes);
}

// The event list is built before the loop, so that its construction does not land in the first
// iteration's time.
void BM_ExecutorDriver(benchmark::State& state) {
  (void)events();
  Timings t;
  // Kept here as well as in the driver, because each iteration has to join its thread.
  auto invoker = std::make_shared<MemoryInvoker>(t);
  auto driver = cli::new_driver("claude", invoker);
  auto registry = std::make_shared<agent::Registry>();
  registry->register_runtime("claude", std::make_shared<CliRuntime>(std::move(*driver)));
  agent::Executor executor(registry);
  // The run ids are the same constants that delivered_events() stamps, which keeps the encoded
  // bytes of both benchmarks comparable.
  agent::ExecutionRequest req;
  req.execution_id = kExecutionId;
  req.trace_id = kTraceId;
  req.runtime = "claude";
  double p99_sum = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    EncodingObserver obs(t);
    auto result = executor.execute(Context::background(), req, &obs);
    // The executor may return while the producer thread is still finishing; joining it makes sent
    // complete before p99_us reads it.
    invoker->join();
    if (!result) state.SkipWithError(result.error().message().c_str());
    if (obs.count() != kEvents) state.SkipWithError("events lost");
    p99_sum += t.p99_us();
    bytes += obs.bytes();
  }
  report(state, p99_sum, bytes);
}

BENCHMARK(BM_Floor_OneChan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ExecutorDriver)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
