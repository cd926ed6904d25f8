/*
 * Tests the status responder end to end against a NATS server started for each test. The service
 * runs on a background thread over its own bus connection, while requests come from separate
 * libnats connections, so the JSON crosses a real broker. A stub provider can hold its snapshots,
 * which lets the tests fill the query slots or stop the service at a known moment instead of
 * relying on timing.
 */
#include "worker/status/status.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "testing/log_capture.hpp"
#include "testing/nats_server.hpp"

namespace malvoss::worker::status {
namespace {

using namespace std::chrono_literals;
using messaging::WorkerStatusSnapshot;
using platform::Context;

// The two ids differ, so swapping them in the subject or the reply would show up. The expected
// texts below spell them out as 7 and 3.
constexpr std::uint64_t kOrg = 7;
constexpr std::uint64_t kWorker = 3;

// A provider whose snapshots can be held until released.
class StubProvider final : public StatusProvider {
 public:
  // Counts the call before blocking, so wait_entered sees queries that are still held. The context
  // is ignored: the service's 2 s query timeout does not end a hold, only release does.
  WorkerStatusSnapshot status(const Context&) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !hold_; });
    return answer_;
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    // One condition variable serves both the held calls and wait_entered, hence notify_all here
    // and in status.
    cv_.notify_all();
  }
  void wait_entered(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  // Tests fill this in before the first request is sent, since they write it without taking the
  // mutex.
  WorkerStatusSnapshot answer_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int entered_ = 0;
};

// A plain libnats requester on a connection of its own.
class Requester {
 public:
  explicit Requester(const std::string& url) { EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK); }
  ~Requester() { natsConnection_Destroy(nc_); }
  // The reply's bytes, or nullopt when none came within `wait`.
  std::optional<std::string> ask(const std::string& body, std::chrono::milliseconds wait = 2s) {
    natsMsg* msg = nullptr;
    // A timeout and any other failure look the same to the caller: both give nullopt.
    natsStatus s = natsConnection_Request(&msg, nc_, subject().c_str(), body.data(), static_cast<int>(body.size()),
                                          static_cast<int64_t>(wait.count()));
    if (s != NATS_OK) return std::nullopt;
    // Copies the bytes by length before the message that owns them is destroyed.
    std::string out(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return out;
  }
  static std::string subject() { return messaging::worker_ops_status_subject(kOrg, kWorker).value(); }

 private:
  natsConnection* nc_ = nullptr;
};

std::string request(std::uint64_t org, std::uint64_t worker) {
  return platform::json::encode(messaging::WorkerStatusRequest{org, worker}).value();
}

// Runs start on its own thread for the length of a scope. The constructor returns only after the
// subscription is in place, so a request sent next has a listener. Declare it after the service it
// refers to, so that it stops and joins first.
struct Running {
  Running(Service& svc) {
    auto [c, cancel_fn] = platform::with_cancel(Context::background());
    ctx = c;
    cancel = cancel_fn;
    std::promise<void> ready;
    auto subscribed = ready.get_future();
    // The thread reads ctx through this, so ctx has to be assigned before the thread starts.
    thread = std::thread([&svc, this, &ready] { result = svc.start(ctx, [&ready] { ready.set_value(); }); });
    subscribed.wait();
  }
  ~Running() {
    cancel();
    // The stop test joins the thread itself, and joining it a second time would throw.
    if (thread.joinable()) thread.join();
  }
  Context ctx = Context::background();
  platform::CancelFunc cancel;
  std::thread thread;
  // Written by the thread, so read it only after the join.
  platform::Status result;
};

class StatusResponderTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests can use the server and
  // the bus without checking them.
  void SetUp() override {
    auto srv = malvoss::testing::NatsServer::start();
    ASSERT_TRUE(srv) << srv.error().message();
    server_.emplace(std::move(*srv));
    auto bus = infra::mq::new_nats(server_->url());
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
  }
  std::unique_ptr<Service> make(int max_queries = 0) {
    // The empty timeout and a max_queries of 0 make create fill in its defaults, 2 s and 4
    // queries.
    auto svc = Service::create(Config{kOrg, kWorker, {}, max_queries}, bus_.get(), &provider_);
    EXPECT_TRUE(svc) << svc.error().message();
    return std::move(*svc);
  }
  // Declared before the bus, so the connection is destroyed while its server still exists.
  std::optional<malvoss::testing::NatsServer> server_;
  std::unique_ptr<infra::mq::NatsBus> bus_;
  StubProvider provider_;
};

TEST_F(StatusResponderTest, CreateChecksInOrder) {
  StubProvider& p = provider_;
  infra::mq::CoreSubscriber* bus = bus_.get();
  // Each case gets past the checks of the one before and fails the next. The first has everything
  // wrong, which shows that org_id is reported first.
  struct Case {
    Config cfg;
    infra::mq::CoreSubscriber* conn;
    StatusProvider* provider;
    const char* want;
  } cases[] = {
      {{0, 0}, nullptr, nullptr, "worker org_id is required"},
      {{1, 0}, nullptr, nullptr, "worker worker_id is required"},
      {{1, 2}, nullptr, nullptr, "core nats connection is required"},
      {{1, 2}, bus, nullptr, "status provider is required"},
  };
  for (const auto& c : cases) {
    auto svc = Service::create(c.cfg, c.conn, c.provider);
    ASSERT_FALSE(svc) << c.want;
    EXPECT_EQ(svc.error().message(), c.want);
  }
  // Only the ids are given here, so the limits read back are the defaults.
  auto svc = Service::create(Config{1, 2}, bus, &p);
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->config().query_timeout, 2s);
  EXPECT_EQ((*svc)->config().max_concurrent_queries, 4);
}

TEST_F(StatusResponderTest, AnswersWithWorkerIdsAndTime) {
  provider_.answer_.org_id = 99;  // the responder writes the worker's own ids
  provider_.answer_.worker_id = 98;
  provider_.answer_.max_concurrency = 10;
  provider_.answer_.running_count = 1;
  provider_.answer_.running_tasks = {{.run_id = "run_a", .status = "running"}};
  auto svc = make();
  Running run(*svc);
  Requester req(server_->url());
  auto reply = req.ask(request(kOrg, kWorker));
  ASSERT_TRUE(reply);
  auto snap = platform::json::decode<WorkerStatusSnapshot>(*reply);
  ASSERT_TRUE(snap) << *reply;
  EXPECT_EQ(snap->org_id, kOrg);
  EXPECT_EQ(snap->worker_id, kWorker);
  // The stub's answer sets no time, so a positive value comes from the service's clock.
  EXPECT_GT(snap->snapshot_at, 0);
  EXPECT_EQ(snap->max_concurrency, 10);
  ASSERT_EQ(snap->running_tasks.size(), 1u);
  EXPECT_EQ(snap->running_tasks[0].run_id, "run_a");
  EXPECT_FALSE(snap->degraded);
}

TEST_F(StatusResponderTest, RejectedRequestsGetNoReplyAndAWarning) {
  auto svc = make();
  Running run(*svc);
  Requester req(server_->url());
  // The first two bodies decode but carry one wrong id each, 0 for the org and 3 + 1 = 4 for the
  // worker; the last does not decode at all.
  struct Case {
    std::string body;
    std::string warning;
  } cases[] = {
      {request(0, kWorker), "org_id 0 does not match worker org_id 7"},
      {request(kOrg, kWorker + 1), "worker_id 4 does not match worker worker_id 3"},
      {"not json", "decode status request: "},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the expected count of 1 does not include earlier warnings.
    malvoss::testing::CapturedLogs logs;
    // Silence is the expected result, so the full wait is spent on every case; 300 ms keeps that
    // short.
    EXPECT_FALSE(req.ask(c.body, 300ms)) << c.body;
    EXPECT_EQ(logs.count("WARN", "Worker status request rejected: subject=" + Requester::subject() + " err=" + c.warning), 1)
        << logs.text();
  }
}

TEST_F(StatusResponderTest, FifthQueryWhileFourHeldGetsBusyAtOnce) {
  provider_.answer_.max_concurrency = 10;
  provider_.hold();
  auto svc = make();
  Running run(*svc);
  std::vector<std::future<std::optional<std::string>>> held;
  // Held through pointers, so the raw pointers given to the async tasks stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<Requester>> reqs;
  for (int i = 0; i < 4; ++i) {
    reqs.push_back(std::make_unique<Requester>(server_->url()));
    // The requests block until the release further down, hence a thread for each and a wait of 10
    // s, longer than the usual 2 s.
    held.push_back(std::async(std::launch::async, [r = reqs.back().get()] { return r->ask(request(kOrg, kWorker), 10s); }));
  }
  // Without this wait the fifth request could arrive while a slot is still free and be held as
  // well.
  provider_.wait_entered(4);

  Requester fifth(server_->url());
  auto busy = fifth.ask(request(kOrg, kWorker), 1s);
  ASSERT_TRUE(busy);
  // Compares the whole text, which pins the field order and the zero counts. A max_concurrency of
  // 0 rather than the stub's 10 shows that the provider was not asked. The timestamp is taken from
  // the reply itself, as it cannot be known beforehand.
  EXPECT_EQ(*busy, R"({"org_id":7,"worker_id":3,"max_concurrency":0,"running_count":0,"waiting_count":0,)"
                   R"("debounce_waiting_count":0,"coordinator_waiting_count":0,"admission_waiting_count":0,)"
                   R"("accepted_count":0,"compute_busy_count":0,"interaction_waiting_count":0,)"
                   R"("inbox_pending_count":0,"inbox_processing_count":0,"snapshot_at":)" +
                       std::to_string(platform::json::decode<WorkerStatusSnapshot>(*busy)->snapshot_at) +
                       R"(,"degraded":true,"errors":["status_query_busy"]})");

  // Has to come before the futures are read, since the held requests get their answers only after
  // it.
  provider_.release();
  for (auto& f : held) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(platform::json::decode<WorkerStatusSnapshot>(*r)->max_concurrency, 10);
  }
  // The slots came back.
  auto again = fifth.ask(request(kOrg, kWorker));
  ASSERT_TRUE(again);
  EXPECT_FALSE(platform::json::decode<WorkerStatusSnapshot>(*again)->degraded);
}

TEST_F(StatusResponderTest, StopWaitsForHeldQueriesAndDropsNewOnes) {
  provider_.answer_.max_concurrency = 5;
  provider_.hold();
  auto svc = make();
  auto run = std::make_unique<Running>(*svc);
  Requester a(server_->url());
  auto held = std::async(std::launch::async, [&] { return a.ask(request(kOrg, kWorker), 10s); });
  // Makes sure the query is counted before the cancel; otherwise it could be dropped as a new one
  // and nothing would be left to wait for.
  provider_.wait_entered(1);

  std::atomic<bool> returned{false};
  run->cancel();
  // Joins from a helper thread, so the test can watch that start has not returned while the query
  // is held.
  std::thread waiter([&] {
    run->thread.join();
    returned = true;
  });
  std::this_thread::sleep_for(100ms);  // give a wrongly early return its chance
  EXPECT_FALSE(returned.load());
  Requester b(server_->url());
  // The service is stopping, so this request stays unanswered although three of the four slots are
  // free.
  EXPECT_FALSE(b.ask(request(kOrg, kWorker), 300ms));

  provider_.release();
  waiter.join();
  EXPECT_TRUE(returned.load());
  // The query held across the cancel still gets the provider's full answer, not a busy or empty
  // one.
  auto r = held.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(platform::json::decode<WorkerStatusSnapshot>(*r)->max_concurrency, 5);
  // The waiter has joined the service thread by now, so result can be read. A normal stop still
  // reports an error, the context's cancellation.
  ASSERT_FALSE(run->result);
  EXPECT_TRUE(platform::is(run->result.error(), platform::ErrCanceled)) << run->result.error().message();
}

}  // namespace
}  // namespace malvoss::worker::status
