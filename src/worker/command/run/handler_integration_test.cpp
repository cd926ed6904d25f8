// The run-lane handler on a real nats-server (the worker's command stream and its durable
// manual-ack consumer), the real SQLite inbox and the real coordinator, with a stub run service.
#include "worker/command/run/handler.hpp"

#include <nats/nats.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infra/mq/nats_bus.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "infra/mq/test_support.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/db.hpp"
#include "platform/time/time.hpp"
#include "testing/tempdir.hpp"
#include "worker/command/dispatcher.hpp"
#include "worker/run/coordinator.hpp"
#include "worker/status/status.hpp"
#include "agent/agent.hpp"

namespace malvoss::worker::command::run {
namespace {

using namespace std::chrono_literals;
using infra::mq::testing::kPatience;
using infra::mq::testing::NatsPeer;
using infra::mq::testing::Running;
using platform::Context;
using platform::Status;

// The handler is created with these ids, so a route carrying others is refused. The expected error
// texts and the request body in ask_status spell both out as 1, so a change here has to be made
// there too.
constexpr std::uint64_t kOrg = 1;
constexpr std::uint64_t kWorker = 1;
// One test searches the raw bytes of the database files for this text, so it has to be distinctive
// enough not to turn up there by chance.
constexpr const char* kApiKey = "sk-live-3f9a1c77be0d";

// Polls every 2 ms. The condition can run many times, so it must bear repetition; one caller
// relies on that and moves its clock a little on each poll.
bool eventually(const std::function<bool()>& cond, std::chrono::steady_clock::duration patience = kPatience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and means the condition is tested at least once even with zero patience.
  return cond();
}

// Counts runs per run id; blocks the runs named in `blocked` until released, fails those in
// `failing`.
class StubService final : public AgentRunService {
 public:
  // A run passes three gates in a fixed order: the approval wait, the block, then the failure
  // check. An id that is both blocked and failing therefore fails only after its release.
  // Cancelling the context ends both waits as well, after which a run not marked as failing
  // returns a normal result.
  agentrun::RunReturn run(const Context& ctx, const agentrun::domain::RunRequest* request,
                          std::shared_ptr<agentrun::RunEventPublisher>, const agentrun::EventContext&) override {
    // The lock covers the whole run except the observer calls, and the condition variable gives it
    // up while waiting. That lets several runs sit in here at once while the test calls release()
    // or answer().
    std::unique_lock lk(mu_);
    const std::string id = request->run_id;
    ++runs_[id];
    order_.push_back(id);
    keys_.push_back(request->model.api_key);
    cv_.notify_all();
    if (asking_.contains(id)) {
      // Asks for an approval as the interaction router would and waits for the answer.
      auto obs = agent::interaction_wait_observer_from_context(ctx);
      if (!obs) return {std::nullopt, platform::Error::make("no interaction wait observer")};
      // The observer is code outside this stub and may block, so it is called without the lock;
      // otherwise other runs and the test's own calls would be stuck behind it.
      lk.unlock();
      auto end = obs->begin_interaction_wait(ctx, "req-" + id, "approval");
      lk.lock();
      if (!end) return {std::nullopt, end.error()};
      // Recorded only after the wait has begun successfully, so a true wait_asked() means that the
      // interaction is already registered, not merely that the run was entered.
      asked_.insert(id);
      cv_.notify_all();
      while (asking_.contains(id) && !ctx.err()) cv_.wait_for(lk, 5ms);
      lk.unlock();
      // Ending the wait also happens unlocked: should it have to wait for a compute slot held by
      // another run, that run needs this mutex to be released and return.
      auto st = (*end)();
      lk.lock();
      if (!st) return {std::nullopt, st.error()};
    }
    while (blocked_.contains(id) && !ctx.err()) cv_.wait_for(lk, 5ms);
    if (failing_.contains(id)) return {std::nullopt, platform::Error::make("stub run failed: " + id)};
    return {agentrun::domain::RunResult{}, std::nullopt};
  }
  // Call this before publishing the command. A run that has already gone past the gate is not held
  // back by a later block().
  void block(const std::string& id) {
    std::lock_guard lk(mu_);
    blocked_.insert(id);
  }
  void release(const std::string& id) {
    std::lock_guard lk(mu_);
    // The waiting run tests set membership, so erasing the id is what frees it. The notification
    // only spares it the rest of its 5 ms poll, which exists because cancelling a context does not
    // signal this condition variable.
    blocked_.erase(id);
    cv_.notify_all();
  }
  // The run asks for an approval and waits until answer(id).
  void ask(const std::string& id) {
    std::lock_guard lk(mu_);
    asking_.insert(id);
  }
  void answer(const std::string& id) {
    std::lock_guard lk(mu_);
    asking_.erase(id);
    cv_.notify_all();
  }
  bool wait_asked(const std::string& id) {
    std::unique_lock lk(mu_);
    // An id stays in the asked set after its answer, so a late call still succeeds at once.
    return cv_.wait_for(lk, kPatience, [&] { return asked_.contains(id); });
  }
  void fail(const std::string& id) {
    std::lock_guard lk(mu_);
    failing_.insert(id);
  }
  int runs(const std::string& id) {
    std::lock_guard lk(mu_);
    // Indexing adds a zero entry for an id that has not run, so tests can ask for the count of a
    // command they expect was refused.
    return runs_[id];
  }
  bool wait_started(const std::string& id) {
    std::unique_lock lk(mu_);
    // True from the first run onwards. It cannot be used to wait for a second run of the same id;
    // compare runs() for that.
    return cv_.wait_for(lk, kPatience, [&] { return runs_[id] > 0; });
  }
  std::vector<std::string> order() {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> runs_;
  std::vector<std::string> order_, keys_;
  std::set<std::string> blocked_, failing_, asking_, asked_;
};

// What the handler did with one delivery: "<id> <settlement>" and the returned text.
struct Outcome {
  // Empty when the handler returned without settling the message; several settlements are joined
  // by "+", in the order they were made.
  std::string settlement;
  std::string error;
};

class Outcomes {
 public:
  // Outcomes are kept per command id in order of arrival and are not removed, so a test may ask
  // for the first one long after a redelivery has added more.
  void add(const std::string& id, Outcome o) {
    std::lock_guard lk(mu_);
    by_id_[id].push_back(std::move(o));
    cv_.notify_all();
  }
  // The n-th outcome (from 1) of the command, waiting for it.
  std::optional<Outcome> nth(const std::string& id, std::size_t n) {
    std::unique_lock lk(mu_);
    // The length is tested under the lock and n counts from 1: with n = 2 the wait ends once two
    // outcomes exist, and element 1 is returned. Running out of patience gives nullopt, which
    // callers assert on.
    if (!cv_.wait_for(lk, kPatience, [&] { return by_id_[id].size() >= n; })) return std::nullopt;
    return by_id_[id][n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Outcome>> by_id_;
};

// Records how the handler settled the message, then settles the real one.
class RecordingDelivery final : public infra::mq::ManualDelivery {
 public:
  // The inner delivery may be null if no_metadata is set: metadata() then fails before touching
  // it, and settlements are recorded and reported as successful.
  RecordingDelivery(std::unique_ptr<infra::mq::ManualDelivery> inner, bool no_metadata = false)
      : inner_(std::move(inner)), no_metadata_(no_metadata) {}
  Status ack() override { return set("ack", [&] { return inner_->ack(); }); }
  // Passed on without being recorded, because a progress signal does not settle a message and
  // would spoil the exact comparisons with "ack".
  Status in_progress() override { return inner_ ? inner_->in_progress() : Status{}; }
  platform::Result<infra::mq::Metadata> metadata() const override {
    if (no_metadata_) return platform::fail("not a stream message");
    return inner_->metadata();
  }
  Status nak() override { return set("nak", [&] { return inner_->nak(); }); }
  Status nak_with_delay(platform::Duration d) override {
    // The delay is written in whole milliseconds, so a 5 s delay reads "nak 5000ms" and the retry
    // delay of the test configuration "nak 300ms".
    return set(fmt::format("nak {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()),
               [&] { return inner_->nak_with_delay(d); });
  }
  Status term() override { return set("term", [&] { return inner_->term(); }); }
  std::string settlement() const {
    std::lock_guard lk(mu_);
    return what_;
  }

 private:
  template <class F>
  Status set(std::string what, F f) {
    {
      std::lock_guard lk(mu_);
      // A second settlement is appended rather than replacing the first: a nak followed by an ack
      // would read "nak 300ms+ack". Comparing with plain "ack" thus also proves that the message
      // was settled once.
      what_ = what_.empty() ? what : what_ + "+" + what;
    }
    // The real settlement runs after the lock is released, so settlement() does not have to wait
    // for a call to the server.
    return inner_ ? f() : Status{};
  }
  std::unique_ptr<infra::mq::ManualDelivery> inner_;
  bool no_metadata_;
  mutable std::mutex mu_;
  std::string what_;
};

// A payload that passes the handler's checks. Tests start from it and spoil one field at a time,
// so a refusal can be traced to that field. It sets no not_after, hence no deadline of its own.
messaging::RunCommandPayload payload() {
  messaging::RunCommandPayload p;
  p.task_type = "agent.run";
  p.model.provider = "openai";
  p.model.model = "gpt";
  p.model.api_key = kApiKey;
  p.input.messages = {{"m1", "user", "hello", 0, ""}};
  return p;
}

// The id serves as both command id and run id, so one string selects the stub's behaviour, the
// inbox record and the outcome. The session id is derived from it too, which puts commands with
// different ids in different sessions. Tests on a manual clock pass it here so that envelope and
// handler share one time.
messaging::WorkerCommandEnvelope envelope(const std::string& id, const messaging::RunCommandPayload& p,
                                          const platform::Clock& clock = platform::system_clock()) {
  messaging::RouteContext route;
  route.org_id = kOrg;
  route.worker_id = kWorker;
  route.session_id = "sess-" + id;
  messaging::TraceContext trace;
  trace.run_id = id;
  trace.task_id = "task-" + id;
  auto env = messaging::new_run_command(id, route, trace, p, std::nullopt, clock);
  EXPECT_TRUE(env.has_value());
  return *env;
}

class RunLane : public ::testing::Test {
 protected:
  // Creates the server, bus and database path but no handler, because the recovery tests must
  // first write the inbox file and other tests choose their own configuration.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(peer_.start());
    bus_ = peer_.bus();
    ASSERT_TRUE(bus_);
    auto dir = malvoss::testing::TempDir::create("runlane");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<malvoss::testing::TempDir>(std::move(*dir));
    db_path_ = (dir_->path() / "tovrin.db").string();
  }
  // The subscription goes first because its callback calls into the handler.
  void TearDown() override {
    running_.reset();
    handler_.reset();
  }

  // One compute slot and one admission token: a single blocked run holds the token, and the next
  // command stays waiting in admission. Tests that need several admitted runs raise max_inflight.
  // The 300 ms retry appears literally in the expected settlements.
  Config config() const {
    Config c;
    c.org_id = kOrg;
    c.worker_id = kWorker;
    c.max_concurrency = 1;
    c.max_inflight = 1;
    c.debounce_window = 1ms;
    c.queue_retry = 300ms;
    c.inbox_db_path = db_path_;
    return c;
  }

  // Has to come before listen() and publish(), which both take the subject from the handler. Its
  // assertions end only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void make(Config c, platform::Clock& clock = platform::system_clock()) {
    auto h = Handler::create(bus_.get(), service_, std::move(c), io_, clock);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    handler_ = std::move(*h);
  }

  // The lane: the durable manual-ack consumer on the run subject feeding the handler.
  void listen() {
    running_ = std::make_unique<Running>([this](const Context& ctx) {
      return bus_->subscribe_manual_durable(
          ctx, handler_->run_subject(), messaging::worker_lane_consumer(kOrg, kWorker, messaging::kLaneRun),
          [this, ctx](const infra::mq::BusMessage& msg) {
            // A failed assertion in here leaves just the callback. No outcome is stored for that
            // message, and the test notices when nth() gives up.
            auto env = parse_command(msg.data);
            ASSERT_TRUE(env.has_value());
            auto rec = std::make_shared<RecordingDelivery>(infra::mq::new_manual_delivery(msg));
            auto st = handler_->handle_run_command(ctx, *env, rec);
            // Read once the handler has returned, so an outcome shows how the message was settled
            // by then. The run itself may still be waiting or running, which is why tests poll the
            // inbox status separately.
            outcomes_.add(env->id, {rec->settlement(), st ? "" : st.error().message()});
          });
    });
  }

  void publish(const messaging::WorkerCommandEnvelope& env) {
    ASSERT_TRUE(bus_->publish(Context::background(), handler_->run_subject(), env).has_value());
  }
  // Builds the subject from the ids instead of asking the handler, for use while no handler exists
  // in this process.
  void publish_to(const messaging::WorkerCommandEnvelope& env) {
    auto subject = messaging::worker_command_subject(kOrg, kWorker, messaging::kLaneRun);
    ASSERT_TRUE(bus_->publish(Context::background(), *subject, env).has_value());
  }

  // The record as a second connection to the file sees it (terminal ones included).
  std::optional<inbox::Record> record(const std::string& command_id) {
    // A fresh connection for each call sees just what has been committed. A failed open, query or
    // scan gives nullopt, the same as no row, and status_of() shows either as "none".
    auto db = platform::sql::open_sqlite(Context::background(), db_path_);
    if (!db) return std::nullopt;
    auto rows = db->query(Context::background(),
                          "SELECT id, status, error_msg, command FROM worker_run_inbox WHERE command_id = ?",
                          {command_id});
    if (!rows || rows->empty()) return std::nullopt;
    inbox::Record r;
    if (!(*rows)[0].scan(r.id, r.status, r.error_msg, r.command)) return std::nullopt;
    r.command_id = command_id;
    return r;
  }

  // Joins status and error into one comparable text: a record failed with "x" gives "failed x",
  // and a completed one without an error gives "completed".
  std::string status_of(const std::string& id) {
    auto r = record(id);
    return r ? r->status + (r->error_msg.empty() ? "" : " " + r->error_msg) : "none";
  }

  bool status_becomes(const std::string& id, const std::string& want) {
    return eventually([&] { return status_of(id) == want; });
  }

  // Members are destroyed in reverse order, so the subscription ends before the handler, and the
  // handler before the runtime, bus and server it works with. Keep that order when adding members.
  NatsPeer peer_;
  std::unique_ptr<infra::mq::NatsBus> bus_;
  std::unique_ptr<malvoss::testing::TempDir> dir_;
  std::string db_path_;
  platform::IoRuntime io_{2};
  std::shared_ptr<StubService> service_ = std::make_shared<StubService>();
  std::unique_ptr<Handler> handler_;
  Outcomes outcomes_;
  std::unique_ptr<Running> running_;
};

// Each row publishes one command and checks its first outcome. A command that can never become
// valid is terminated, so the bus does not bring it again; one that fails while being stored is
// sent back with the retry delay.
TEST_F(RunLane, RefusalsSettleTheDeliveryAndSayWhy) {
  ASSERT_NO_FATAL_FAILURE(make(config()));
  listen();
  struct Row {
    std::string id;
    std::function<void(messaging::WorkerCommandEnvelope&)> change;
    std::string settlement;
    std::string error;
  };
  // Formatted once, because the same text goes into the payload and into the expected error.
  const std::string past = platform::format_rfc3339(platform::system_clock().now() - 1s);
  const std::vector<Row> rows = {
      {"bad-payload", [](auto& e) { e.body.payload.text = R"({"task_type":7})"; }, "term",
       "run command payload decode: decode command payload: "},
      {"no-session", [](auto& e) { e.route.session_id = "  "; }, "term",
       "run requires a valid route (org_id, worker_id, session_id)"},
      {"other-org", [](auto& e) { e.route.org_id = 4; }, "term", "task org_id 4 does not match worker org_id 1"},
      {"other-worker", [](auto& e) { e.route.worker_id = 2; }, "term", "task worker_id 2 does not match worker_id 1"},
      {"wrong-type",
       [](auto& e) {
         auto p = payload();
         p.task_type = "agent.chat";
         e.body.payload.text = *platform::json::encode(p);
       },
       "term", R"(unsupported task type "agent.chat")"},
      {"no-provider",
       [](auto& e) {
         auto p = payload();
         p.model.provider = " ";
         e.body.payload.text = *platform::json::encode(p);
       },
       "term", "llm provider is required"},
      {"no-model",
       [](auto& e) {
         auto p = payload();
         p.model.model = "";
         e.body.payload.text = *platform::json::encode(p);
       },
       "term", "llm model is required"},
      {"no-key",
       [](auto& e) {
         auto p = payload();
         p.model.api_key = "\t";
         e.body.payload.text = *platform::json::encode(p);
       },
       "term", "llm api_key is required"},
      {"expired",
       [past](auto& e) {
         auto p = payload();
         p.not_after = past;
         e.body.payload.text = *platform::json::encode(p);
       },
       "term", "run command expired (not_after=" + past + ")"},
      {"", [](auto&) {}, "nak 300ms", "inbox PutIfAbsent: command_id is required"},
      {"accepted", [](auto& e) { e.route.org_id = 0, e.route.worker_id = 0; }, "ack", ""},
  };
  for (const auto& row : rows) {
    // The row changes the finished envelope. Most changes touch the route or the encoded payload
    // text, leaving the id intact, so the outcome can be looked up by row. The last row zeroes
    // both route ids and is still accepted and run.
    auto env = envelope(row.id, payload());
    row.change(env);
    publish(env);
    auto got = outcomes_.nth(row.id, 1);
    ASSERT_TRUE(got) << row.id;
    EXPECT_EQ(got->settlement, row.settlement) << row.id;
    // Only the beginning is compared: the undecodable payload's expected text stops after "decode
    // command payload: ", leaving the decoder's own wording open.
    EXPECT_EQ(got->error.substr(0, row.error.size()), row.error) << row.id << ": " << got->error;
  }
  ASSERT_TRUE(service_->wait_started("accepted"));
  EXPECT_TRUE(status_becomes("accepted", "completed"));
  EXPECT_EQ(service_->runs("accepted"), 1);
  for (const char* id : {"no-session", "other-worker", "no-key", "expired"}) EXPECT_EQ(status_of(id), "none") << id;

  // A delivery without stream metadata is asked again in 5 s and stores nothing.
  auto rec = std::make_shared<RecordingDelivery>(nullptr, true);
  // Called directly, as a message coming through the stream would carry metadata. The 5 s delay
  // expected below is independent of the configured 300 ms retry.
  auto st = handler_->handle_run_command(Context::background(), envelope("no-seq", payload()), rec);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no stream seq in message metadata");
  EXPECT_EQ(rec->settlement(), "nak 5000ms");
  EXPECT_EQ(status_of("no-seq"), "none");
}


// Covers a repeat in three states of the stored record: completed, failed and still running. In
// each the repeat is acknowledged, and the run count stays at 1, so a failed command is not
// retried by being sent again.
TEST_F(RunLane, RedeliveriesOfStoredCommandsAreAckedAndRunOnce) {
  ASSERT_NO_FATAL_FAILURE(make(config()));
  listen();
  service_->fail("bad");
  for (const char* id : {"done", "bad"}) {
    publish(envelope(id, payload()));
    ASSERT_TRUE(outcomes_.nth(id, 1));
  }
  EXPECT_TRUE(status_becomes("done", "completed"));
  EXPECT_TRUE(status_becomes("bad", "failed stub run failed: bad"));
  // Blocked before it is published, so that its repeat surely arrives while the first run is still
  // in progress.
  service_->block("busy");
  publish(envelope("busy", payload()));
  ASSERT_TRUE(service_->wait_started("busy"));
  for (const char* id : {"done", "bad", "busy"}) {
    publish(envelope(id, payload()));  // the same command id under a new stream sequence
    auto again = outcomes_.nth(id, 2);
    ASSERT_TRUE(again) << id;
    EXPECT_EQ(again->settlement, "ack") << id;
    EXPECT_EQ(again->error, "") << id;
  }
  service_->release("busy");
  EXPECT_TRUE(status_becomes("busy", "completed"));
  for (const char* id : {"done", "bad", "busy"}) EXPECT_EQ(service_->runs(id), 1) << id;
}

// With a limit of one, the command that is already running fills the backlog: unfinished records
// count, not just those waiting to start.
TEST_F(RunLane, AFullInboxSendsTheCommandBackUntilThereIsRoom) {
  auto c = config();
  c.max_queued_commands = 1;
  ASSERT_NO_FATAL_FAILURE(make(c));
  listen();
  service_->block("first");
  publish(envelope("first", payload()));
  ASSERT_TRUE(service_->wait_started("first"));
  publish(envelope("second", payload()));
  auto refused = outcomes_.nth("second", 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->settlement, "nak 300ms");
  EXPECT_EQ(refused->error, "run inbox full: queued=1 limit=1");
  // Nothing was stored, so the message on the bus is the only copy of the command; that is why it
  // is sent back instead of acknowledged.
  EXPECT_EQ(status_of("second"), "none");
  service_->release("first");
  ASSERT_TRUE(status_becomes("first", "completed"));
  // Delivered again by the bus after the retry delay, now with room.
  std::optional<Outcome> later;
  // The command may have been refused several more times while "first" was held, so outcomes are
  // read from the second on until one is an acknowledgement.
  for (std::size_t n = 2; n < 50; ++n) {
    later = outcomes_.nth("second", n);
    ASSERT_TRUE(later);
    if (later->settlement == "ack") break;
  }
  EXPECT_EQ(later->settlement, "ack");
  EXPECT_TRUE(status_becomes("second", "completed"));
  EXPECT_EQ(service_->runs("second"), 1);
}

// One command holds the only token while two others run out of time to start. The clock stands
// still unless the test moves it, so the timeout happens exactly where the test puts it.
TEST_F(RunLane, AdmissionDeadlinesOnTheInjectedClock) {
  platform::ManualClock clock(platform::system_clock().now());
  auto c = config();
  c.queue_start_timeout = 10min;
  ASSERT_NO_FATAL_FAILURE(make(c, clock));
  listen();
  service_->block("holder");
  publish(envelope("holder", payload(), clock));
  // The coordinator's debounce window runs on the same clock.
  ASSERT_TRUE(eventually([&] {
    // The clock moves on each poll, since a single step could come before the debounce window has
    // begun and would then not end it.
    clock.advance(1ms);
    return service_->runs("holder") > 0;
  }));

  // An unreadable not_after is no deadline of its own: the start timeout from created_at applies.
  auto p = payload();
  p.not_after = "next tuesday";
  publish(envelope("late", p, clock));
  // Waiting for the waiter count makes sure that the jump in time meets a command parked at the
  // token rather than one still being received.
  ASSERT_TRUE(eventually([&] { return handler_->admission_waiters() == 1; }));
  EXPECT_EQ(status_of("late"), "pending");
  // The clock has not moved since the envelope was made, so creation time plus 10 minutes is now
  // reached exactly.
  clock.advance(10min);
  EXPECT_TRUE(status_becomes("late", "failed queue_start_timeout"));
  EXPECT_EQ(handler_->admission_waiters(), 0);

  // Neither not_after nor created_at: no time is left at all.
  auto undated = envelope("undated", payload(), clock);
  // The token is still held here, and the clock is not moved again: the command has to fail on its
  // own, without any wait being granted.
  undated.created_at = platform::kZeroTime;
  publish(undated);
  EXPECT_TRUE(status_becomes("undated", "failed queue_start_timeout"));

  service_->release("holder");
  EXPECT_TRUE(status_becomes("holder", "completed"));
  EXPECT_EQ(service_->runs("late"), 0);
  EXPECT_EQ(service_->runs("undated"), 0);
}

// Stopping admission turns waiting commands away but leaves the running one alone. Both commands
// that did not start remain pending in the inbox, where a later recovery finds them.
TEST_F(RunLane, StopAdmissionThenDrain) {
  ASSERT_NO_FATAL_FAILURE(make(config()));
  listen();
  service_->block("running");
  publish(envelope("running", payload()));
  ASSERT_TRUE(service_->wait_started("running"));
  publish(envelope("waiting", payload()));
  ASSERT_TRUE(eventually([&] { return handler_->admission_waiters() == 1; }));

  handler_->stop_admission();
  EXPECT_TRUE(eventually([&] { return handler_->admission_waiters() == 0; }));
  EXPECT_FALSE(handler_->drain(50ms));  // the running dispatch holds it
  publish(envelope("closed", payload()));
  // This command is sent back and yet has a pending record afterwards: it is stored before the
  // closed admission is noticed.
  auto refused = outcomes_.nth("closed", 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->settlement, "nak 300ms");
  EXPECT_EQ(refused->error, "admission closed");

  service_->release("running");
  // A successful drain means that the accepted dispatches have ended, so the statuses after it can
  // be read directly instead of polled.
  EXPECT_TRUE(handler_->drain(kPatience));
  EXPECT_EQ(status_of("running"), "completed");
  // Kept for the next start.
  EXPECT_EQ(status_of("waiting"), "pending");
  EXPECT_EQ(status_of("closed"), "pending");
  EXPECT_EQ(service_->runs("waiting"), 0);
  EXPECT_EQ(service_->runs("closed"), 0);
  EXPECT_TRUE(handler_->close().has_value());
}

TEST_F(RunLane, AFinishedCommandLeavesNoProviderKeyOnDisk) {
  ASSERT_NO_FATAL_FAILURE(make(config()));
  listen();
  publish(envelope("secret", payload()));
  ASSERT_TRUE(status_becomes("secret", "completed"));
  ASSERT_TRUE(handler_->drain(kPatience));  // the dispatch has ended, its inbox writes with it
  auto rec = record("secret");
  ASSERT_TRUE(rec);
  // The stored command must remain a readable envelope: the key is blanked inside the payload
  // while the other fields, such as the provider, survive.
  auto env = platform::json::decode<messaging::WorkerCommandEnvelope>(rec->command);
  ASSERT_TRUE(env.has_value()) << rec->command;
  auto p = messaging::decode_command_payload<messaging::RunCommandPayload>(&env->body);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->model.api_key, "");
  EXPECT_EQ(p->model.provider, "openai");
  // SQLite can leave old content in free pages and in the write-ahead log, where a query would not
  // show it, so the raw files are searched. The handler is still open, so closing the database has
  // not yet removed the log.
  for (const std::string& file : {db_path_, db_path_ + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kApiKey), std::string::npos) << file;
  }
}

// ---- recovery ---------------------------------------------------------------------------------

// A plain libnats request on the worker's status subject; the reply decoded.
std::optional<messaging::WorkerStatusSnapshot> ask_status(const std::string& url) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return std::nullopt;
  const std::string subject = *messaging::worker_ops_status_subject(kOrg, kWorker);
  const std::string body = R"({"org_id":1,"worker_id":1})";
  natsMsg* msg = nullptr;
  natsStatus s = natsConnection_Request(&msg, nc, subject.c_str(), body.data(), static_cast<int>(body.size()), 5000);
  std::optional<messaging::WorkerStatusSnapshot> out;
  if (s == NATS_OK) {
    // The view points into the message's own buffer, so decoding has to finish before the message
    // is destroyed.
    auto snap = platform::json::decode<messaging::WorkerStatusSnapshot>(
        std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    if (snap) out = std::move(*snap);
    natsMsg_Destroy(msg);
  }
  natsConnection_Destroy(nc);
  return out;
}

// The result points into the given list and is valid only as long as that snapshot is neither
// replaced nor destroyed.
const messaging::WorkerRunSummary* find_run(const std::vector<messaging::WorkerRunSummary>& list, const std::string& id) {
  for (const auto& r : list)
    if (r.run_id == id) return &r;
  return nullptr;
}

TEST_F(RunLane, StatusShowsWhatTheRunsAreDoing) {
  Config c = config();
  // Three tokens with a single compute slot let all three commands be admitted, so they differ in
  // what they do with the slot.
  c.max_inflight = 3;
  ASSERT_NO_FATAL_FAILURE(make(c));
  auto svc = worker::status::Service::create({kOrg, kWorker}, bus_.get(), handler_.get());
  ASSERT_TRUE(svc) << svc.error().message();
  std::promise<void> ready;
  auto subscribed = ready.get_future();
  Running responder([&](const Context& ctx) { return (*svc)->start(ctx, [&] { ready.set_value(); }); });
  // A request sent before the responder has subscribed would find nobody to answer it.
  subscribed.wait();

  auto idle = ask_status(peer_.url());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->max_concurrency, 1);
  EXPECT_EQ(idle->accepted_count, 0);
  EXPECT_FALSE(idle->degraded);
  EXPECT_TRUE(idle->running_tasks.empty() && idle->waiting_tasks.empty());

  listen();
  service_->ask("run-a");   // waits for an approval, its compute slot handed back
  service_->block("run-b");  // takes the slot
  service_->block("run-c");  // waits for it
  publish(envelope("run-a", payload()));
  // Each command is brought to its intended state before the next is published. This fixes who
  // holds the slot and gives the commands stream sequences 1, 2 and 3.
  ASSERT_TRUE(service_->wait_asked("run-a"));
  publish(envelope("run-b", payload()));
  ASSERT_TRUE(service_->wait_started("run-b"));
  publish(envelope("run-c", payload()));

  std::optional<messaging::WorkerStatusSnapshot> snap;
  ASSERT_TRUE(eventually([&] {
    snap = ask_status(peer_.url());
    // run-c is listed as waiting while still queued; the rows below want it at its slot.
    const auto* c = snap ? find_run(snap->waiting_tasks, "run-c") : nullptr;
    return snap && snap->coordinator_waiting_count == 1 && c && c->status == "slot_waiting";
  })) << (snap ? platform::json::encode(*snap).value() : "no reply");
  EXPECT_EQ(snap->compute_busy_count, 1);
  EXPECT_EQ(snap->interaction_waiting_count, 1);
  EXPECT_EQ(snap->accepted_count, 3);
  // Only the sum is fixed, three unfinished commands; how they divide between pending and
  // processing is left open.
  EXPECT_EQ(snap->inbox_pending_count + snap->inbox_processing_count, 3);
  EXPECT_FALSE(snap->degraded);
  const auto* b = find_run(snap->running_tasks, "run-b");
  ASSERT_NE(b, nullptr) << platform::json::encode(*snap).value();
  EXPECT_EQ(b->status, "running");
  EXPECT_EQ(b->command_id, "run-b");
  EXPECT_EQ(b->stream_seq, 2u);  // the inbox record's
  EXPECT_GT(b->created_at, 0);
  const auto* waiting = find_run(snap->waiting_tasks, "run-c");
  ASSERT_NE(waiting, nullptr) << platform::json::encode(*snap).value();
  EXPECT_EQ(waiting->status, "slot_waiting");
  EXPECT_EQ(waiting->stream_seq, 3u);

  // An inbox that cannot be read degrades the reply and loses none of the rest.
  ASSERT_TRUE(handler_->run_inbox().close());
  auto degraded = ask_status(peer_.url());
  ASSERT_TRUE(degraded);
  EXPECT_TRUE(degraded->degraded);
  // The list is compared as a whole, so the order of the error names matters too. The counts
  // checked after it do not depend on the inbox and keep their values.
  EXPECT_EQ(degraded->errors, (std::vector<std::string>{"inbox_details_unavailable", "inbox_pending_count_unavailable",
                                                         "inbox_processing_count_unavailable"}));
  EXPECT_EQ(degraded->compute_busy_count, 1);
  EXPECT_EQ(degraded->accepted_count, 3);

  service_->answer("run-a");
  service_->release("run-b");
  service_->release("run-c");
  auto stopped = responder.stop();
  ASSERT_FALSE(stopped);
  // The responder runs until it is stopped, so cancellation is its normal ending and any other
  // error would be a failure.
  EXPECT_TRUE(platform::is(stopped.error(), platform::ErrCanceled));
}

class Recovery : public RunLane {
 protected:
  // Records as an earlier process left them, written at times of the seed clock.
  void seed(const std::function<void(inbox::RunInbox&, platform::ManualClock&)>& fill) {
    // Seeding starts 73 h and 1 min in the past, beyond the 72 h for which finished records are
    // kept. A step of 2 h brings the clock to about 71 h ago, within that time.
    platform::ManualClock clock(platform::system_clock().now() - 73h - 1min);
    auto db = inbox::new_sqlite_run_inbox(db_path_, clock);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    fill(**db, clock);
    // Closed before the test creates its handler, so the handler finds a file left by a finished
    // writer.
    ASSERT_TRUE((*db)->close().has_value());
  }
  // Writes straight to the inbox, past the handler's checks, which is how a record with a foreign
  // worker id can get in. Returns the record id for the mark calls.
  static std::uint64_t put(inbox::RunInbox& db, const messaging::WorkerCommandEnvelope& env, std::uint64_t seq) {
    auto r = db.put_if_absent(Context::background(), subject(), seq, env);
    EXPECT_TRUE(r.has_value() && r->inserted);
    return r->record->id;
  }
  static std::string subject() {
    return *messaging::worker_command_subject(kOrg, kWorker, messaging::kLaneRun);
  }
};

// Seeds one record for each case the start-up pass must tell apart, with the clock moved between
// the unfinished ones so that their age gives a definite order.
TEST_F(Recovery, StartUpPassTrimsResetsAndFeedsOldestFirst) {
  const Context bg = Context::background();
  ASSERT_NO_FATAL_FAILURE(seed([&](inbox::RunInbox& db, platform::ManualClock& clock) {
    ASSERT_TRUE(db.mark_completed(bg, put(db, envelope("old-done", payload()), 1)).has_value());  // 73 h ago
    clock.advance(2h);
    ASSERT_TRUE(db.mark_failed(bg, put(db, envelope("kept-done", payload()), 2), "x").has_value());  // 71 h ago
    put(db, envelope("first", payload()), 3);
    clock.advance(1s);
    ASSERT_TRUE(db.mark_processing(bg, put(db, envelope("second", payload()), 4)).has_value());
    clock.advance(1s);
    auto p = payload();
    p.not_after = platform::format_rfc3339(clock.now() + 1h);  // passed while the worker was down
    put(db, envelope("expired", p), 5);
    clock.advance(1s);
    auto elsewhere = envelope("elsewhere", payload());
    elsewhere.route.worker_id = 2;
    put(db, elsewhere, 6);
  }));

  // Holding the first run keeps the only token taken, so the state of the second record can be
  // examined before it starts.
  service_->block("first");
  ASSERT_NO_FATAL_FAILURE(make(config()));
  ASSERT_TRUE(handler_->recover_non_terminal(bg).has_value());
  // Read without polling: trimming is done before recover_non_terminal() returns, unlike the
  // feeding, which goes on in the background.
  EXPECT_EQ(status_of("old-done"), "none");
  EXPECT_EQ(status_of("kept-done"), "failed x");
  ASSERT_TRUE(service_->wait_started("first"));
  EXPECT_EQ(status_of("second"), "pending");  // back from "processing", waiting for the one token

  // The lanes start: a redelivery of a command being recovered is acknowledged, not run again.
  listen();
  publish(envelope("first", payload()));
  auto again = outcomes_.nth("first", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->settlement, "ack");
  EXPECT_EQ(service_->runs("second"), 0);

  service_->release("first");
  EXPECT_TRUE(status_becomes("second", "completed"));
  // Recovery has no delivery to settle, so the refusal ends up in the record. Its text leaves out
  // the time that the lane's own refusal includes.
  EXPECT_TRUE(status_becomes("expired", "failed run command expired (not_after)"));
  EXPECT_TRUE(
      status_becomes("elsewhere", "failed recovery route invalid: task worker_id 2 does not match worker_id 1"));
  EXPECT_EQ(status_of("first"), "completed");
  // The expired and the misrouted record must not reach the service at all, and the other two must
  // keep their stored order.
  EXPECT_EQ(service_->order(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(handler_->drain(kPatience));
}

TEST_F(Recovery, NothingToRecoverStartsNoFeeder) {
  ASSERT_NO_FATAL_FAILURE(seed([&](inbox::RunInbox& db, platform::ManualClock&) {
    ASSERT_TRUE(db.mark_completed(Context::background(), put(db, envelope("done", payload()), 1)).has_value());
  }));
  ASSERT_NO_FATAL_FAILURE(make(config()));
  ASSERT_TRUE(handler_->recover_non_terminal(Context::background()).has_value());
  EXPECT_EQ(status_of("done"), "none");
  // A zero timeout succeeds only if nothing is outstanding at that moment, which shows that no
  // feeder is running.
  EXPECT_TRUE(handler_->drain(platform::Duration::zero()));
}


// ---- a killed worker ----------------------------------------------------------------------------

constexpr const char* kChildNats = "MALVOSS_RUN_LANE_CHILD_NATS";
constexpr const char* kChildDb = "MALVOSS_RUN_LANE_CHILD_DB";
constexpr const char* kChildMark = "MALVOSS_RUN_LANE_CHILD_MARK";

// The worker process of the kill test below: a handler over the inbox file and the durable
// consumer, whose run never ends. Skipped unless that test started it.
TEST(RunLaneChild, HoldsItsRunUntilKilled) {
  const char* url = std::getenv(kChildNats);
  if (url == nullptr) GTEST_SKIP() << "started only by Recovery.AKilledWorkerRunsEachUnfinishedCommandOnceAfterRestart";
  auto bus = infra::mq::new_nats(url, {});
  ASSERT_TRUE(bus.has_value());
  platform::IoRuntime io(2);
  auto service = std::make_shared<StubService>();
  // The run is never released in this process, so its record is still unfinished when the process
  // dies.
  service->block("victim");
  Config c;
  c.org_id = kOrg;
  c.worker_id = kWorker;
  c.debounce_window = 1ms;
  c.inbox_db_path = std::getenv(kChildDb);
  auto h = Handler::create(bus->get(), service, c, io);
  ASSERT_TRUE(h.has_value());
  Handler* handler = h->get();
  Running lane([&](const Context& ctx) {
    return (*bus)->subscribe_manual_durable(
        ctx, handler->run_subject(), messaging::worker_lane_consumer(kOrg, kWorker, messaging::kLaneRun),
        [handler, ctx](const infra::mq::BusMessage& msg) {
          auto env = parse_command(msg.data);
          if (env) (void)handler->handle_run_command(ctx, *env, infra::mq::new_manual_delivery(msg));
        });
  });
  ASSERT_TRUE(service->wait_started("victim"));
  // Written once the run has been entered. The parent looks only for the file's existence, not its
  // content.
  std::ofstream(std::getenv(kChildMark)) << "running";
  // pause() returns after a handled signal, hence the loop. The process ends by being killed, so
  // no destructor closes the handler or the inbox.
  for (;;) pause();
}

// Starts this same test binary as a worker, kills it in the middle of a run and checks that a new
// handler on the same inbox file finishes the command.
TEST_F(Recovery, AKilledWorkerRunsEachUnfinishedCommandOnceAfterRestart) {
  const std::string mark = (dir_->path() / "running").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text = {std::string(kChildNats) + "=" + peer_.url(), std::string(kChildDb) + "=" + db_path_,
                                       std::string(kChildMark) + "=" + mark};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // These pointers refer to the strings' own storage, so the vector must be complete first:
  // growing it later could move the strings and leave the pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=RunLaneChild.HoldsItsRunUntilKilled";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  publish_to(envelope("victim", payload()));
  // The result is kept and asserted only after the kill and waitpid(), so that a failed start does
  // not leave the child process behind.
  const bool started = eventually([&] { return std::filesystem::exists(mark); });
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(started);
  // Tells a child that died from the signal apart from one that had already exited, for instance
  // after a failed assertion.
  ASSERT_TRUE(WIFSIGNALED(wstatus));
  ASSERT_EQ(status_of("victim"), "processing");

  ASSERT_NO_FATAL_FAILURE(make(config()));
  // Recovery runs before the lane listens, so the repeat published below meets a record that is
  // already finished.
  ASSERT_TRUE(handler_->recover_non_terminal(Context::background()).has_value());
  EXPECT_TRUE(status_becomes("victim", "completed"));
  listen();
  publish(envelope("victim", payload()));  // the bus bringing the command again
  auto again = outcomes_.nth("victim", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->settlement, "ack");
  EXPECT_TRUE(handler_->drain(kPatience));
  // The counter belongs to this process's stub, so the run cut off in the child is not included: 1
  // is the single run after the restart.
  EXPECT_EQ(service_->runs("victim"), 1);
}

}  // namespace
}  // namespace malvoss::worker::command::run
