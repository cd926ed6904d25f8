// Worker status round trips: a plain libnats requester asks the worker's status responder,
// once of an idle worker and once of one with 100 running or waiting runs among 1,000
// unfinished inbox records of ~20 KiB envelopes (the snapshot reads them from SQLite). Each
// runs beside its floor: a raw libnats responder answering the same reply bytes from a ready
// buffer, so the difference is the responder's own work. Compare medians:
//   worker_status_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "infra/mq/nats_bus.hpp"
#include "messaging/commands.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "testing/nats_server.hpp"
#include "testing/tempdir.hpp"
#include "worker/command/run/inbox/inbox.hpp"
#include "worker/command/run/status_snapshot.hpp"
#include "worker/status/status.hpp"

namespace {

using malvoss::platform::Context;
namespace run = malvoss::worker::command::run;
namespace status = malvoss::worker::status;
namespace messaging = malvoss::messaging;

constexpr std::uint64_t kOrg = 1;
// fill_inbox stores its records under this topic and LaneProvider asks for the same one, so both
// places must keep using this constant. The two workers share one inbox and one topic; what sets
// them apart is the worker id and the coordinator view.
constexpr const char* kTopic = "org.1.worker.2.cmd.run";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Opens a connection that the caller owns. SendAsap makes libnats write each publish at once
// instead of leaving it to its flusher thread, whose delay would otherwise be added to the round
// trips being compared. The options can be destroyed after connecting because the connection keeps
// its own copy.
natsConnection* connect_raw(const std::string& url) {
  natsOptions* o = nullptr;
  natsConnection* nc = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetSendAsap(o, true);
  if (natsConnection_Connect(&nc, o) != NATS_OK) die("connect");
  natsOptions_Destroy(o);
  return nc;
}

// The run lane's snapshot over a given coordinator view and a real SQLite inbox.
class LaneProvider final : public status::StatusProvider {
 public:
  LaneProvider(std::uint64_t worker, malvoss::worker::run::RunStatus cs, run::inbox::RunInbox* inbox)
      : worker_(worker), cs_(std::move(cs)), inbox_(inbox) {}
  // Called for a status request; builds the snapshot anew from the fixed view and the inbox, so
  // the inbox read is part of what is measured. The clock is a constant, which keeps this input
  // the same from call to call. With the busy view accepted is 50 + 50 = 100, with the idle one 0.
  messaging::WorkerStatusSnapshot status(const Context& ctx) override {
    run::SnapshotInputs in;
    in.org_id = kOrg;
    in.worker_id = worker_;
    in.now_unix = 1'760'000'000;
    in.coordinator = &cs_;
    in.accepted = cs_.running.size() + cs_.waiting.size();
    in.inbox = inbox_;
    in.topic = kTopic;
    return run::build_status_snapshot(ctx, in);
  }

 private:
  std::uint64_t worker_;
  malvoss::worker::run::RunStatus cs_;
  // Borrowed from World, which must keep the inbox open for as long as this provider can be asked.
  run::inbox::RunInbox* inbox_;
};

// Message handler of the floor subscription, run on a libnats thread. The closure is the address
// of Worker::reply, so that string must neither move nor change once the subscription exists. The
// handler owns the message and has to destroy it.
void answer_ready(natsConnection* nc, natsSubscription*, natsMsg* m, void* bytes) {
  const auto* b = static_cast<const std::string*>(bytes);
  natsConnection_Publish(nc, natsMsg_GetReply(m), b->data(), static_cast<int>(b->size()));
  natsMsg_Destroy(m);
}

// Held through a unique_ptr so that its address stays fixed: the floor subscription points at
// reply, and the serving thread at the service. The provider is declared before the service that
// holds a raw pointer to it, so it is destroyed after it.
struct Worker {
  std::unique_ptr<LaneProvider> provider;
  std::unique_ptr<status::Service> service;
  malvoss::platform::CancelFunc cancel;
  std::thread serving;
  std::string subject;
  std::string request;
  std::string reply;  // one reply's bytes, for the floor
  std::string floor_subject;
  natsSubscription* floor_sub = nullptr;
};

struct World {
  World() {
    auto started = malvoss::testing::NatsServer::start();
    if (!started) die(started.error().message());
    server = std::make_unique<malvoss::testing::NatsServer>(std::move(*started));
    auto b = malvoss::infra::mq::new_nats(server->url());
    if (!b) die(b.error().message());
    bus = std::move(*b);
    requester = connect_raw(server->url());
    floor_conn = connect_raw(server->url());
    auto d = malvoss::testing::TempDir::create("statusbench");
    if (!d) die(d.error().message());
    dir = std::make_unique<malvoss::testing::TempDir>(std::move(*d));
    auto opened = run::inbox::new_sqlite_run_inbox((dir->path() / "inbox.db").string());
    if (!opened) die(opened.error().message());
    inbox = std::move(*opened);
    // The records must be in place before start(), which asks for a first reply at once and keeps
    // it as the expected answer.
    fill_inbox();

    idle = start(2, {});
    malvoss::worker::run::RunStatus busy_view;
    busy_view.max_concurrency = 50;
    busy_view.compute_busy_count = 50;
    for (int i = 0; i < 100; ++i) {
      // Every tenth record's run, spread over the inbox.
      const std::string id = "run-" + std::to_string(i * 10);
      // i = 0 to 49 gives run-0 to run-490 as running, which fills the 50 slots set above; i = 50
      // to 99 gives run-500 to run-990 as waiting. The ids must match those fill_inbox writes.
      if (i < 50)
        busy_view.running.push_back({id, "task-" + id, "sess-" + id, malvoss::platform::from_unix_seconds(1'759'999'000)});
      else
        busy_view.waiting.push_back({id, "task-" + id, "sess-" + id, {static_cast<std::uint64_t>(i)}, "queued"});
    }
    busy = start(3, std::move(busy_view));
  }

  // Stores run-0 to run-999 with one shared payload; only the ids differ. The message text alone
  // is 20 * 1024 = 20,480 bytes, and the rest of the envelope comes on top.
  void fill_inbox() {
    messaging::RunCommandPayload p;
    p.task_type = "agent.run";
    p.model.provider = "openai";
    p.model.model = "gpt";
    p.input.messages = {{"m1", "user", std::string(20 * 1024, 'x'), 0, ""}};
    for (int i = 0; i < 1000; ++i) {
      const std::string id = "run-" + std::to_string(i);
      messaging::RouteContext route;
      route.org_id = kOrg;
      route.worker_id = 3;
      route.session_id = "sess-" + id;
      messaging::TraceContext trace;
      trace.run_id = id;
      auto env = messaging::new_run_command("cmd-" + id, route, trace, p, std::nullopt);
      if (!env) die(env.error().message());
      // The number passed with each record is i + 1, so it runs from 1 to 1,000 and no two records
      // share one.
      if (!inbox->put_if_absent(Context::background(), kTopic, static_cast<std::uint64_t>(i + 1), *env))
        die("put_if_absent");
    }
  }

  // Brings up one worker and its floor. On return the responder is subscribed, its first reply is
  // stored, and the floor is ready to send those same bytes.
  std::unique_ptr<Worker> start(std::uint64_t worker_id, malvoss::worker::run::RunStatus view) {
    auto w = std::make_unique<Worker>();
    w->provider = std::make_unique<LaneProvider>(worker_id, std::move(view), inbox.get());
    auto svc = status::Service::create({kOrg, worker_id}, bus.get(), w->provider.get());
    if (!svc) die(svc.error().message());
    w->service = std::move(*svc);
    w->subject = *messaging::worker_ops_status_subject(kOrg, worker_id);
    auto [ctx, cancel] = malvoss::platform::with_cancel(Context::background());
    w->cancel = cancel;
    std::promise<void> ready;
    auto subscribed = ready.get_future();
    // The thread keeps only a raw service pointer and its own copy of the context, so the service
    // must live until the thread is joined. The captured promise is a local of start(), which
    // waits for it below.
    w->serving = std::thread([svc = w->service.get(), ctx = ctx, &ready] {
      (void)svc->start(ctx, [&ready] { ready.set_value(); });
    });
    // A request sent before the responder has subscribed would get no reply, and ask() would then
    // end the program.
    subscribed.wait();
    // The floor answers what the worker answered, from a ready buffer.
    w->request = *malvoss::platform::json::encode(messaging::WorkerStatusRequest{kOrg, worker_id});
    // Must come before the floor subscription, whose handler reads this string from another thread
    // without a lock.
    w->reply = ask(w->subject, w->request);
    w->floor_subject = "bench.floor." + std::to_string(worker_id);
    natsConnection_Subscribe(&w->floor_sub, floor_conn, w->floor_subject.c_str(), answer_ready, &w->reply);
    // Waits for the server to have handled the subscription. The requests arrive over a different
    // connection, so nothing else orders them after it.
    natsConnection_Flush(floor_conn);
    return w;
  }

  std::string ask(const std::string& subject, const std::string& request) {
    natsMsg* m = nullptr;
    if (natsConnection_Request(&m, requester, subject.c_str(), request.data(), static_cast<int>(request.size()),
                               5000) != NATS_OK)
      die("request " + subject);
    // The data pointer belongs to the message, so the bytes are copied out before it is destroyed.
    std::string out(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return out;
  }

  std::unique_ptr<malvoss::testing::NatsServer> server;
  std::unique_ptr<malvoss::infra::mq::NatsBus> bus;
  std::unique_ptr<malvoss::testing::TempDir> dir;
  std::unique_ptr<run::inbox::SQLiteRunInbox> inbox;
  natsConnection* requester = nullptr;
  natsConnection* floor_conn = nullptr;
  std::unique_ptr<Worker> idle, busy;
};

// Global because std::atexit takes a plain function pointer, so the handler below cannot capture
// anything.
World* the_world = nullptr;

World& world() {
  // Lives to the end of the program; at exit the nats-server and its files go with it.
  static World* w = [] {
    the_world = new World();
    // The order matters: both contexts are cancelled first, then the serving threads are joined,
    // and only then does the server stop, so no responder is still serving when its server goes
    // away.
    std::atexit([] {
      the_world->busy->cancel();
      the_world->idle->cancel();
      the_world->busy->serving.join();
      the_world->idle->serving.join();
      the_world->server.reset();
    });
    return the_world;
  }();
  return *w;
}

// One request/reply per iteration; a reply of another length than the first is an error.
void round_trips(benchmark::State& state, const std::string& subject, const Worker& w) {
  auto& world_ = world();
  for (auto _ : state) {
    natsMsg* m = nullptr;
    if (natsConnection_Request(&m, world_.requester, subject.c_str(), w.request.data(),
                               static_cast<int>(w.request.size()), 5000) != NATS_OK) {
      state.SkipWithError("request failed");
      break;
    }
    // Compares lengths, not contents, which keeps the check inside the timed loop cheap. The floor
    // sends w.reply itself, so one expected length serves both subjects.
    const bool same = static_cast<std::size_t>(natsMsg_GetDataLength(m)) == w.reply.size();
    natsMsg_Destroy(m);
    if (!same) {
      state.SkipWithError("reply differs from the first");
      break;
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(w.reply.size());
}

// The world() calls in the arguments run before the timed loop, so the server start and the inbox
// filling of the first call are not measured.
void BM_Idle_Responder(benchmark::State& state) { round_trips(state, world().idle->subject, *world().idle); }
void BM_Idle_Floor(benchmark::State& state) { round_trips(state, world().idle->floor_subject, *world().idle); }
void BM_Busy_Responder(benchmark::State& state) { round_trips(state, world().busy->subject, *world().busy); }
void BM_Busy_Floor(benchmark::State& state) { round_trips(state, world().busy->floor_subject, *world().busy); }

// Real time is needed because the requesting thread sleeps until the reply arrives; its CPU time
// would miss most of the round trip.
BENCHMARK(BM_Idle_Responder)->UseRealTime();
BENCHMARK(BM_Idle_Floor)->UseRealTime();
BENCHMARK(BM_Busy_Responder)->UseRealTime();
BENCHMARK(BM_Busy_Floor)->UseRealTime();

}  // namespace
