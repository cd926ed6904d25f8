/*
 * Runs the worker status query against a NATS server started by each test. One test sets up
 * scripted responders that answer well, late, for the wrong worker, without a time or not in JSON,
 * and checks the sentinel each case gives. The other puts the worker's own status service at the
 * far end. Asking and answering sides use separate bus clients, and both tests wait for a
 * subscription to be up before they ask, since an earlier request would find no responder.
 */
#include "service/deployment/status_query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "testing/nats_server.hpp"
#include "worker/status/status.hpp"

namespace malvoss::service::deployment {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// Stands in for a worker's status responder on one subject, answering with `answer` (the
// request's payload in, the reply's bytes out) after `delay`.
class Responder {
 public:
  // Subscribes on a thread of its own and returns only after the bus has called the ready
  // callback, so a query sent right after construction finds a listener.
  Responder(infra::mq::NatsBus& bus, std::string subject, std::function<std::string(std::string_view)> answer,
            std::chrono::milliseconds delay = 0ms)
      : answer_(std::move(answer)), delay_(delay) {
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    cancel_ = cancel;
    std::promise<void> ready;
    auto subscribed = ready.get_future();
    thread_ = std::thread([this, &bus, ctx, subject, &ready] {
      (void)bus.subscribe_core_replies(
          ctx, subject, "",
          [this](const Context&, std::string_view payload, std::unique_ptr<infra::mq::CoreReply> reply) {
            {
              // requests() reads the list from the test's thread, so the append is locked; the
              // lock is let go before answer_ runs.
              std::lock_guard lk(mu_);
              requests_.emplace_back(payload);
            }
            std::string body = answer_(payload);
            if (delay_ == 0ms) {
              reply->send(body);
              return;
            }
            // A delayed answer waits on its own thread, so the bus callback returns at once. The
            // shared pointer keeps the reply alive until it is sent, and late_ keeps the thread so
            // that the destructor can join it.
            std::lock_guard lk(mu_);
            late_.emplace_back([delay = delay_, body, r = std::shared_ptr<infra::mq::CoreReply>(std::move(reply))] {
              std::this_thread::sleep_for(delay);
              r->send(body);
            });
          },
          [&ready] { ready.set_value(); });
    });
    subscribed.wait();
  }
  // The subscription is ended and its thread joined before late_ is walked. Late threads are
  // waited for, not cut short, so destroying a responder with a 500 ms delay can take about that
  // long; a std::thread destroyed while still joinable would end the process.
  ~Responder() {
    cancel_();
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& t : late_) t.join();
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::function<std::string(std::string_view)> answer_;
  std::chrono::milliseconds delay_;
  platform::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> late_;
};

// value() takes a result that must hold a subject, so this is only for ids the subject builder
// accepts. The case with worker id 0 therefore goes straight to the service.
std::string subject(std::uint64_t org, std::uint64_t worker) {
  return messaging::worker_ops_status_subject(org, worker).value();
}

// The ids and the time are parameters so that a responder can sign with values other than those it
// was asked for.
std::string snapshot_json(std::uint64_t org, std::uint64_t worker, std::int64_t at) {
  messaging::WorkerStatusSnapshot s;
  s.org_id = org;
  s.worker_id = worker;
  s.max_concurrency = 4;
  s.running_count = 1;
  s.snapshot_at = at;
  messaging::WorkerRunSummary run;
  run.run_id = "run_1";
  run.status = "running";
  s.running_tasks = {run};
  return platform::json::encode(s).value();
}

TEST(StatusQueryIntegration, AnswersAndRefusals) {
  auto server = testing::NatsServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto worker_bus = infra::mq::new_nats(server->url());
  ASSERT_TRUE(worker_bus) << worker_bus.error().message();
  auto server_bus = infra::mq::new_nats(server->url());
  ASSERT_TRUE(server_bus) << server_bus.error().message();

  Responder good(**worker_bus, subject(5, 1), [](std::string_view) { return snapshot_json(5, 1, 1'750'000'000); });
  Responder late(**worker_bus, subject(5, 2), [](std::string_view) { return snapshot_json(5, 2, 1'750'000'000); },
                 500ms);
  // Listens as worker 3 but signs as worker 4.
  Responder other_worker(**worker_bus, subject(5, 3), [](std::string_view) { return snapshot_json(5, 4, 1'750'000'000); });
  // Both ids match here, so only the zero time can get the answer refused.
  Responder no_time(**worker_bus, subject(5, 4), [](std::string_view) { return snapshot_json(5, 4, 0); });
  Responder not_json(**worker_bus, subject(5, 5), [](std::string_view) { return std::string("busy, try later"); });

  // The two limits frame the cases: 30 s is far above the 10 s each case may take, so a failure
  // that sat out the limit would show, and 100 ms is well below the 500 ms delay of worker 2.
  WorkerOpsService svc(server_bus->get(), 30s);
  WorkerOpsService short_limit(server_bus->get(), 100ms);

  auto snap = svc.query_worker_status(Context::background(), 5, 1);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->worker_id, 1u);
  EXPECT_EQ(snap->running_count, 1);
  ASSERT_EQ(snap->running_tasks.size(), 1u);
  EXPECT_EQ(snap->running_tasks[0].run_id, "run_1");
  // Comparing the whole list pins the JSON that is sent and also that one query sends exactly one
  // request.
  EXPECT_EQ(good.requests(), std::vector<std::string>{R"({"org_id":5,"worker_id":1})"});

  // Ended before it is used. Worker 1 does answer, so the case built on this context fails because
  // of the context and not for want of a responder.
  auto [ended, cancel] = platform::with_cancel(Context::background());
  cancel();

  // The services and sentinels are held by reference and outlive the loop. An empty text skips the
  // message check, for cases whose message ends in the words of the decoder or the subject
  // builder.
  struct Case {
    const char* name;
    const WorkerOpsService& svc;
    Context ctx;
    std::uint64_t worker;
    const platform::Error& sentinel;
    std::string text;
  };
  const auto bg = Context::background();
  const Case cases[] = {
      {"no responder", svc, bg, 9, ErrWorkerUnavailable, "worker status query unavailable"},
      {"answer after the limit", short_limit, bg, 2, ErrWorkerTimeout, "worker status query timed out"},
      {"context already ended", svc, ended, 1, ErrWorkerTimeout, "worker status query timed out"},
      {"another worker's snapshot", svc, bg, 3, ErrWorkerBadResponse,
       "worker status query bad response: response identity or timestamp mismatch"},
      {"no snapshot time", svc, bg, 4, ErrWorkerBadResponse,
       "worker status query bad response: response identity or timestamp mismatch"},
      {"not JSON", svc, bg, 5, ErrWorkerBadResponse, ""},
      {"worker id 0", svc, bg, 0, ErrWorkerBadResponse, ""},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = c.svc.query_worker_status(c.ctx, 5, c.worker);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(platform::is(got.error(), c.sentinel)) << c.name << ": " << got.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text) << c.name;
    }
    // None of these waits for the 30 s limit.
    EXPECT_LT(took, 10s) << c.name;
  }

  // Without a requester the query fails before it touches the bus.
  WorkerOpsService none(nullptr);
  auto unavailable = none.query_worker_status(bg, 5, 1);
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(platform::is(unavailable.error(), ErrWorkerUnavailable));
}

// The worker's own responder, answering what a provider of waiting and running runs reports.
class LoadedWorker final : public worker::status::StatusProvider {
 public:
  // Leaves org_id, worker_id and snapshot_at unset. The test still expects 5, 6 and a positive
  // time, so it shows that the status service fills them in and does not rely on its provider.
  messaging::WorkerStatusSnapshot status(const Context&) override {
    messaging::WorkerStatusSnapshot s;
    s.max_concurrency = 2;
    s.compute_busy_count = 1;
    s.interaction_waiting_count = 1;
    s.running_count = 1;
    s.running_tasks = {{.run_id = "run_b", .command_id = "cmd_b", .stream_seq = 8, .status = "running"}};
    s.waiting_count = 1;
    s.coordinator_waiting_count = 1;
    s.waiting_tasks = {{.run_id = "run_c", .stream_seq = 9, .status = "slot_waiting"}};
    return s;
  }
};

TEST(StatusQueryIntegration, AgainstTheWorkersResponder) {
  auto server = testing::NatsServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto worker_bus = infra::mq::new_nats(server->url());
  ASSERT_TRUE(worker_bus) << worker_bus.error().message();
  auto server_bus = infra::mq::new_nats(server->url());
  ASSERT_TRUE(server_bus) << server_bus.error().message();

  LoadedWorker provider;
  auto responder = worker::status::Service::create({5, 6}, worker_bus->get(), &provider);
  ASSERT_TRUE(responder) << responder.error().message();
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  std::promise<void> ready;
  auto subscribed = ready.get_future();
  // start() runs on its own thread with its own copy of the context; the test goes on once the
  // callback has set the promise.
  std::thread serving([&, ctx = ctx] { (void)(*responder)->start(ctx, [&] { ready.set_value(); }); });
  subscribed.wait();

  WorkerOpsService svc(server_bus->get(), 5s);
  auto snap = svc.query_worker_status(Context::background(), 5, 6);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->org_id, 5u);
  EXPECT_EQ(snap->worker_id, 6u);
  EXPECT_GT(snap->snapshot_at, 0);
  // The counts and run fields from here on come from the provider and must survive the trip
  // through JSON unchanged.
  EXPECT_EQ(snap->compute_busy_count, 1);
  EXPECT_EQ(snap->interaction_waiting_count, 1);
  ASSERT_EQ(snap->running_tasks.size(), 1u);
  EXPECT_EQ(snap->running_tasks[0].command_id, "cmd_b");
  EXPECT_EQ(snap->running_tasks[0].stream_seq, 8u);
  ASSERT_EQ(snap->waiting_tasks.size(), 1u);
  EXPECT_EQ(snap->waiting_tasks[0].status, "slot_waiting");

  // A worker asked under another organisation's subject is nobody: no answer, no wait for the limit.
  auto other = svc.query_worker_status(Context::background(), 4, 6);
  ASSERT_FALSE(other);
  EXPECT_TRUE(platform::is(other.error(), ErrWorkerUnavailable)) << other.error().message();

  // Cancelling comes first so that start() can return; joining before it would wait for a service
  // nobody has told to stop.
  cancel();
  serving.join();
}

}  // namespace
}  // namespace malvoss::service::deployment
