// A run's message deltas through the run-event journal, the run-event publisher and the NATS bus,
// beside the floor: raw libnats js_Publish of the same envelope bytes, waiting for each
// acknowledgement, on one shared connection like the bus's. One local nats-server (the test
// fixture) serves both in the same run.
//
//   BM_Deltas_Journal / BM_Deltas_Floor   deltas/s for 1 run and 10 concurrent runs (threads);
//                                         the journal side also reports operator-new calls per
//                                         delta (allocs_per_delta, the whole process)
//   BM_Latency_Journal / BM_Latency_Floor record (or publish) to a plain subscriber: p50_us, p99_us
//   BM_Snapshot/N                         a snapshot of a run with N deltas (100 per message), heap
//                                         trimming off (see there)
//
// Round trips dominate and drift with the machine's load: compare medians of repeated runs:
//   run_events_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "floors/peers.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "testing/nats_server.hpp"
#include "worker/agentrun/journal.hpp"
#include "worker/eventpub/publisher.hpp"

// Every operator new of the process, counted.
namespace {
std::atomic<std::uint64_t> g_allocs{0};
// Out of line, so the compiler does not pair an inlined free() with the operator new call.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

namespace msg = malvoss::messaging;
namespace agentrun = malvoss::worker::agentrun;
using malvoss::platform::Context;

const Context bg = Context::background();
const std::string kContent(200, 'x');

natsConnection* connect_raw(const std::string& url) {
  natsOptions* o = nullptr;
  natsConnection* nc = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetSendAsap(o, true);
  if (natsConnection_Connect(&nc, o) != NATS_OK) std::abort();
  natsOptions_Destroy(o);
  return nc;
}

struct World {
  World() {
    auto started = malvoss::testing::NatsServer::start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message().c_str());
      std::abort();
    }
    server = std::make_unique<malvoss::testing::NatsServer>(std::move(*started));
    auto b = malvoss::infra::mq::new_nats(server->url());
    if (!b) std::abort();
    bus = std::move(*b);
    publisher = malvoss::worker::eventpub::new_nats_event_publisher(bus.get());
    raw = connect_raw(server->url());
    natsConnection_JetStream(&js, raw, nullptr);
    listener = connect_raw(server->url());
  }
  std::unique_ptr<malvoss::testing::NatsServer> server;
  std::unique_ptr<malvoss::infra::mq::NatsBus> bus;
  std::shared_ptr<malvoss::worker::eventpub::NATSEventPublisher> publisher;
  natsConnection* raw = nullptr;
  jsCtx* js = nullptr;
  natsConnection* listener = nullptr;
};

World* the_world = nullptr;
World& world() {
  static World* w = [] {
    the_world = new World();
    std::atexit([] { the_world->server.reset(); });
    return the_world;
  }();
  return *w;
}

agentrun::EventContext session(const std::string& id) {
  agentrun::EventContext ec;
  ec.org_id = 7;
  ec.worker_id = 3;
  ec.worker_public_id = "wrk_3";
  ec.session_id = id;
  ec.assistant_id = 11;
  ec.assistant_public_id = "assistant_11";
  ec.trace_id = "trace-" + id;
  ec.request_id = "req-" + id;
  ec.run_id = "run-" + id;
  ec.reply_to_message_ids = {"msg_1"};
  ec.member_command_ids = {"cmd_1"};
  return ec;
}

agentrun::RunEventDraft delta(std::string id) {
  agentrun::RunEventDraft d;
  d.body.event = std::string(msg::kMessageDelta);
  d.body.payload.message_id = std::move(id);
  d.body.payload.role = "assistant";
  d.body.payload.content = kContent;
  return d;
}

// The bytes the journal sends for a delta of session `id`.
std::string envelope_bytes(const std::string& id) {
  struct Keep final : agentrun::RunEventPublisher {
    std::string bytes;
    malvoss::platform::Status publish_run_event(const Context&, const msg::RunEventEnvelope& env) override {
      bytes = *malvoss::platform::json::encode(env);
      return {};
    }
  };
  auto keep = std::make_shared<Keep>();
  (void)agentrun::new_journal(nullptr, keep, session(id))->record(bg, delta("m1"));
  return keep->bytes;
}

void BM_Deltas_Journal(benchmark::State& state) {
  auto& w = world();
  const std::string id = "j" + std::to_string(state.thread_index());
  auto journal = agentrun::new_journal(nullptr, w.publisher, session(id));
  const auto draft = delta("m1");
  const auto allocs0 = g_allocs.load();
  for (auto _ : state) {
    if (!journal->record(bg, draft)) state.SkipWithError("record failed");
  }
  if (state.thread_index() == 0 && state.threads() == 1) {
    state.counters["allocs_per_delta"] =
        static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(state.iterations());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Deltas_Floor(benchmark::State& state) {
  auto& w = world();
  const std::string id = "f" + std::to_string(state.thread_index());
  const std::string subject = *msg::run_event_subject(7, id, msg::kRunEventLaneStream);
  const std::string bytes = envelope_bytes(id);
  for (auto _ : state) {
    jsPubAck* ack = nullptr;
    jsErrCode jerr{};
    if (js_Publish(&ack, w.js, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()), nullptr, &jerr) !=
        NATS_OK) {
      state.SkipWithError("js_Publish failed");
    }
    jsPubAck_Destroy(ack);
  }
  state.SetItemsProcessed(state.iterations());
}

// Arrival times by seq of what a plain subscription on another connection receives.
struct Arrivals {
  std::mutex mu;
  std::vector<std::int64_t> at;
  std::atomic<std::size_t> count{0};

  static void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* self) {
    const auto now = bench::now_ns();
    auto* a = static_cast<Arrivals*>(self);
    const char* data = natsMsg_GetData(m);
    if (const char* p = std::strstr(data, "\"seq\":")) {
      const auto seq = static_cast<std::size_t>(std::strtoll(p + 6, nullptr, 10));
      std::lock_guard lk(a->mu);
      if (seq < a->at.size()) a->at[seq] = now;
    }
    a->count.fetch_add(1);
    natsMsg_Destroy(m);
  }
};

template <class Send>
void latency(benchmark::State& state, const std::string& subject, Send send) {
  auto& w = world();
  Arrivals arrivals;
  arrivals.at.assign(1 << 20, 0);
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, w.listener, subject.c_str(), &Arrivals::on_msg, &arrivals);
  natsConnection_Flush(w.listener);
  std::vector<std::int64_t> started;
  started.reserve(1 << 16);
  std::size_t seq = 0;
  for (auto _ : state) {
    ++seq;
    if (seq >= arrivals.at.size()) break;
    started.push_back(bench::now_ns());
    if (!send(seq)) state.SkipWithError("send failed");
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrivals.count.load() < seq && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  natsSubscription_Destroy(sub);
  std::vector<double> us;
  {
    std::lock_guard lk(arrivals.mu);
    for (std::size_t i = 1; i <= started.size(); ++i) {
      if (arrivals.at[i] != 0) us.push_back(static_cast<double>(arrivals.at[i] - started[i - 1]) / 1000.0);
    }
  }
  const auto p = bench::percentiles(std::move(us));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  state.SetItemsProcessed(state.iterations());
}

std::atomic<int> g_round{0};

void BM_Latency_Journal(benchmark::State& state) {
  auto& w = world();
  const std::string id = "lj" + std::to_string(g_round.fetch_add(1));
  auto journal = agentrun::new_journal(nullptr, w.publisher, session(id));
  const auto draft = delta("m1");
  latency(state, *msg::run_event_subject(7, id, msg::kRunEventLaneStream),
          [&](std::size_t) { return static_cast<bool>(journal->record(bg, draft)); });
}

void BM_Latency_Floor(benchmark::State& state) {
  auto& w = world();
  const std::string id = "lf" + std::to_string(g_round.fetch_add(1));
  const std::string subject = *msg::run_event_subject(7, id, msg::kRunEventLaneStream);
  const std::string bytes = envelope_bytes(id);  // seq 1 inside; the number is patched per send
  const auto at = bytes.find("\"seq\":1,");
  latency(state, subject, [&](std::size_t seq) {
    std::string b = bytes;
    b.replace(at, 8, "\"seq\":" + std::to_string(seq) + ",");
    jsPubAck* ack = nullptr;
    jsErrCode jerr{};
    const bool ok =
        js_Publish(&ack, w.js, subject.c_str(), b.data(), static_cast<int>(b.size()), nullptr, &jerr) == NATS_OK;
    jsPubAck_Destroy(ack);
    return ok;
  });
}

void BM_Snapshot(benchmark::State& state) {
  // A snapshot's memory is freed at the end of each iteration, and glibc hands the top of the
  // heap back to the kernel above 128 KiB, so every iteration would fault its pages in again
  // (most of the time at 10,000 deltas on this machine). A worker's heap keeps its pages; so
  // does this one.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const int n = static_cast<int>(state.range(0));
  auto journal = agentrun::new_journal(nullptr, nullptr, session("snap"));
  for (int i = 0; i < n; ++i) (void)journal->record(bg, delta("m" + std::to_string(i / 100)));
  for (auto _ : state) {
    auto snap = journal->snapshot();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["ns_per_delta"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(BM_Deltas_Journal)->UseRealTime()->Threads(1)->Threads(10);
BENCHMARK(BM_Deltas_Floor)->UseRealTime()->Threads(1)->Threads(10);
BENCHMARK(BM_Latency_Journal)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_Latency_Floor)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_Snapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
