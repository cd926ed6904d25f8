/*
 * Exercises the runner with a fake node requester, a manual clock and real stores, in memory or on
 * PostgreSQL. The fake records each call before its hook runs, and hooks move the clock, cancel
 * the context or start another runner's sweep in the middle of a request. That makes slow runs,
 * lapsed leases and takeovers repeatable without real waiting. The tests read the outcome from the
 * recorded calls and the stored automation rows. Session ids derive from the directory, which
 * equals the automation's id, so a call can be traced to its automation.
 */
#include "controlplane/automation/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/sql/model.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::controlplane::automation {
namespace {

using namespace std::chrono_literals;
using store::Automation;
namespace sql = platform::sql;

// A whole second in the past, used as the starting time of the manual clock so expected times can
// be written as offsets.
const TimePoint kT0 = TimePoint{} + std::chrono::seconds(1'750'000'000);

struct Call {
  std::string node, method, params;
};

// Answers session.create with "s-<directory>"; `hook` may change the answer or act meanwhile.
class FakeRequester : public Requester {
 public:
  // Returning nullopt falls through to the default answer; a value, success or error, replaces it.
  std::function<std::optional<Result<std::string>>(const Context&, const Call&)> hook;

  Result<std::string> request(const Context& ctx, std::string_view node_id, std::string_view method,
                              std::string_view params) override {
    Call c{std::string(node_id), std::string(method), std::string(params)};
    {
      // The lock is dropped before the hook runs, because a hook may take long or run a whole
      // sweep of another runner. Recording first means that calls the hook fails are counted too.
      std::lock_guard lk(mu);
      calls.push_back(c);
    }
    if (hook) {
      if (auto r = hook(ctx, c)) return *r;
    }
    if (method == "session.create") {
      // For {"directory":"a1"} the search finds the colon and quote, and two characters further
      // a1"} remains. Dropping the last two leaves a1, so the session id is s-a1.
      const auto dir = params.substr(params.find(":\"") + 2);
      // The additional field checks that decoding the session tolerates keys it does not know.
      return std::string(R"({"id":"s-)") + std::string(dir.substr(0, dir.size() - 2)) + R"(","extra":1})";
    }
    return std::string("{}");
  }
  std::vector<Call> all() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

class RunnerTest : public ::testing::Test {
 protected:
  // Called by each test and not from SetUp, since the tests choose the database. A failed ASSERT
  // leaves only this helper, and store_ may then still be null.
  void open(bool postgres) {
    store::StoreOptions o;
    o.clock = &clock_;
    o.log_sink = [](std::string_view) {};
    if (postgres) {
      auto pg = testing::PostgresServer::shared();
      ASSERT_TRUE(pg) << pg.error().message();
      auto url = (*pg)->create_database("cpauto");
      ASSERT_TRUE(url) << url.error().message();
      auto s = store::Store::open_postgres(*url, false, o);
      ASSERT_TRUE(s) << s.error().message();
      store_ = *s;
    } else {
      auto s = store::Store::open(":memory:", o);
      ASSERT_TRUE(s) << s.error().message();
      store_ = *s;
    }
  }
  void TearDown() override {
    // Null when open() failed, or when a test has closed and released the store itself.
    if (store_) {
      EXPECT_TRUE(store_->close());
    }
  }
  // Due since `due`; the directory is the id, so the fake's session id names the automation.
  void add(std::string id, TimePoint due, std::int64_t interval = 3600) {
    Automation a;
    a.id = id;
    a.user_id = "u1";
    a.name = id;
    a.node_id = "node_a";
    a.directory = id;
    a.prompt = "check " + id;
    a.interval_seconds = interval;
    a.enabled = true;
    a.next_run_at = due;
    ASSERT_TRUE(store_->create_automation(ctx_, &a));
  }
  Automation load(std::string_view id) {
    auto a = sql::first<Automation>(ctx_, store_->db(), sql::where("id = ?", {id}));
    EXPECT_TRUE(a && *a);
    // Falls back to an empty row, so a missing automation shows as failed expectations and not as
    // a crash.
    return a && *a ? **a : Automation{};
  }
  RunnerOptions options(std::string owner) {
    RunnerOptions o;
    o.owner = std::move(owner);
    o.warn = [this](const std::string& w) {
      // Runners on different threads may warn at the same time.
      std::lock_guard lk(mu_);
      warnings_.push_back(w);
    };
    return o;
  }
  // Counts session.create calls by their params. Those hold just the directory, so each key stands
  // for one automation and a count above 1 means it got a second session.
  static std::map<std::string, int> creates(const std::vector<Call>& calls) {
    std::map<std::string, int> out;
    for (const auto& c : calls) {
      if (c.method == "session.create") out[c.params]++;
    }
    return out;
  }

  Context ctx_ = Context::background();
  platform::ManualClock clock_{kT0};
  std::shared_ptr<store::Store> store_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST(RunnerText, IdempotencyKeyAndTrimmedErrors) {
  // The 999 ms must vanish from the key: seconds are rounded down.
  EXPECT_EQ(idempotency_key("a1", TimePoint{} + std::chrono::seconds(1735689600) + 999ms, "s9"),
            "automation:a1:1735689600:s9");
  EXPECT_EQ(trim_error("short"), "short");
  EXPECT_EQ(trim_error(std::string(600, 'x')), std::string(500, 'x') + "\u2026");
  // "é" is two bytes and starts at byte 499: cut in two, so it goes.
  EXPECT_EQ(trim_error(std::string(499, 'x') + "\u00e9" + std::string(100, 'y')), std::string(499, 'x') + "\u2026");
  // Exactly 500 bytes is still within the limit, so no ellipsis is added.
  EXPECT_EQ(trim_error(std::string(500, 'x')), std::string(500, 'x'));
}

TEST_F(RunnerTest, RunRecordsOutcomes) {
  open(false);
  // The due times are staggered from oldest to newest, and the expected run times below rely on
  // that order.
  add("ok", kT0 - 1min);
  add("offline", kT0 - 50s);
  add("badprompt", kT0 - 40s);
  add("long", kT0 - 30s);
  add("emptyid", kT0 - 20s);
  auto fake = std::make_shared<FakeRequester>();
  fake->hook = [this](const Context&, const Call& c) -> std::optional<Result<std::string>> {
    // Moves the clock with each request, so the recorded run times show how many requests came
    // before them.
    clock_.advance(2s);  // each request takes a while
    // Matches the directory in the create request, so this automation fails before it has a
    // session.
    if (c.params.find("offline") != std::string::npos) return platform::fail("node node_a is offline");
    if (c.method == "session.prompt" && c.params.find("s-badprompt") != std::string::npos) {
      return platform::fail("agent: prompt rejected");
    }
    if (c.method == "session.prompt" && c.params.find("s-long") != std::string::npos) {
      return platform::fail(std::string(600, 'e'));
    }
    if (c.params.find("emptyid") != std::string::npos) return std::string(R"({"id":""})");
    return std::nullopt;
  };
  Runner runner(store_, fake, options("r1"));
  runner.sweep(ctx_);

  const auto calls = fake->all();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "session.create");
  EXPECT_EQ(calls[0].node, "node_a");
  EXPECT_EQ(calls[0].params, R"({"directory":"ok"})");
  EXPECT_EQ(calls[1].method, "session.prompt");
  // The key carries the due time, 1750000000 - 60 = 1749999940, although the run ends at kT0 + 4
  // s.
  const auto due = std::chrono::floor<std::chrono::seconds>((kT0 - 1min).time_since_epoch()).count();
  EXPECT_EQ(calls[1].params, R"({"session_id":"s-ok","text":"check ok","idempotency_key":"automation:ok:)" +
                                 std::to_string(due) + R"(:s-ok"})");

  struct Want {
    const char* id;
    const char* status;
    std::string error;
    const char* session;
    TimePoint ran_at;
  };
  // Two seconds per request: "ok" makes two and ends at 4 s, "offline" one at 6 s, "badprompt" two
  // at 10 s, "long" two at 14 s and "emptyid" one at 16 s.
  const Want wants[] = {
      {"ok", "ok", "", "s-ok", kT0 + 4s},
      {"offline", "error", "node node_a is offline", "", kT0 + 6s},
      {"badprompt", "error", "agent: prompt rejected", "s-badprompt", kT0 + 10s},
      {"long", "error", std::string(500, 'e') + "\u2026", "s-long", kT0 + 14s},
      {"emptyid", "error", "session.create returned an empty id", "", kT0 + 16s},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const Automation a = load(w.id);
    EXPECT_EQ(a.last_status, w.status);
    EXPECT_EQ(a.last_error, w.error);
    EXPECT_EQ(a.last_session_id, w.session);
    EXPECT_EQ(a.last_run_at, w.ran_at);
    EXPECT_EQ(a.next_run_at, w.ran_at + 1h);  // failures wait a whole interval too
    EXPECT_EQ(a.lock_owner, "");
    EXPECT_EQ(a.locked_until, std::nullopt);
  }
  // Failures of the agent belong in the row; warnings are for trouble with the store.
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(RunnerTest, CancelMidRequestStillRecordsTheRun) {
  open(false);
  add("first", kT0 - 1min);
  add("second", kT0 - 30s);
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  auto fake = std::make_shared<FakeRequester>();
  fake->hook = [&cancel](const Context& rctx, const Call&) -> std::optional<Result<std::string>> {
    // The request gets a context derived from the sweep's, so cancelling the parent ends it and
    // the wait returns.
    cancel();
    rctx.wait();
    return platform::fail(*rctx.err());
  };
  Runner runner(store_, fake, options("r1"));
  runner.sweep(ctx);

  const Automation first = load("first");
  EXPECT_EQ(first.last_status, "error");
  EXPECT_EQ(first.last_error, "context canceled");
  EXPECT_EQ(first.lock_owner, "");
  const Automation second = load("second");
  EXPECT_EQ(second.lock_owner, "");  // never claimed
  EXPECT_EQ(second.last_run_at, std::nullopt);
  // One call in total: no prompt followed the failed create, and the second automation was not
  // started.
  EXPECT_EQ(fake->all().size(), 1u);
}

TEST_F(RunnerTest, RunSweepsAtOnceThenOnTicksUntilCancelled) {
  open(false);
  auto fake = std::make_shared<FakeRequester>();
  Runner runner(store_, fake, options("r1"));
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  add("a", kT0);
  // The thread holds its own copy of the context, while the test cancels through the handle it
  // kept.
  std::thread t([&, ctx = ctx] { runner.run(ctx); });
  auto wait_creates = [&](std::size_t n) {
    // Polls for up to about 10 s of real time, because the sweep runs on the other thread.
    for (int i = 0; i < 2000 && creates(fake->all()).size() < n; ++i) std::this_thread::sleep_for(5ms);
    return creates(fake->all()).size();
  };
  EXPECT_EQ(wait_creates(1), 1u);
  // The first sweep had listed its ids before it made the call awaited above, so only a later
  // sweep can find this one.
  add("b", kT0);
  while (clock_.pending() == 0) std::this_thread::sleep_for(1ms);
  // 15 s is the default sweep interval, so this releases one tick. Without the wait before it, the
  // clock could move before the ticker is waiting, and no tick would follow.
  clock_.advance(15s);
  EXPECT_EQ(wait_creates(2), 2u);
  cancel();
  t.join();
}

TEST_F(RunnerTest, ElevenDueGiveTenThenOne) {
  open(false);
  // a10 is due 60 s before kT0 and a20 only 50 s before, so with the default batch of 10 the
  // newest, a20, is left over.
  for (int i = 0; i < 11; ++i) add("a" + std::to_string(10 + i), kT0 - std::chrono::seconds(60 - i));
  auto fake = std::make_shared<FakeRequester>();
  Runner runner(store_, fake, options("r1"));
  runner.sweep(ctx_);
  EXPECT_EQ(creates(fake->all()).size(), 10u);
  EXPECT_EQ(load("a20").last_run_at, std::nullopt);
  // The ten that ran are due again in an hour, so this sweep finds only a20.
  runner.sweep(ctx_);
  const auto c = creates(fake->all());
  EXPECT_EQ(c.size(), 11u);
  for (const auto& [params, n] : c) EXPECT_EQ(n, 1) << params;
}

// Adds nothing to the fixture; the separate suite name lets a test filter select these tests on
// their own.
class RunnerIntegration : public RunnerTest {};

// Runner A dies after its prompt reached the node (here: it stalls past its lease). Runner B
// retries the same due time with A's session and key, so the node can answer from its receipt
// instead of sending the prompt to the model again.
TEST_F(RunnerIntegration, RetryAfterALapsedLeaseReusesTheSessionAndKey) {
  for (bool postgres : {false, true}) {
    SCOPED_TRACE(postgres ? "postgres" : "sqlite");
    open(postgres);
    // In the second round the clock already stands more than an hour past kT0, and this due time
    // still lies behind it.
    add("a1", kT0 - 1min);
    auto fake_b = std::make_shared<FakeRequester>();
    Runner b(store_, fake_b, options("runner-b"));
    auto fake_a = std::make_shared<FakeRequester>();
    fake_a->hook = [&](const Context&, const Call& c) -> std::optional<Result<std::string>> {
      if (c.method != "session.prompt") return std::nullopt;
      // The default lease is 180 s, so one second more frees the automation while A is still
      // inside its prompt call.
      clock_.advance(181s);  // past A's lease
      b.sweep(ctx_);
      return std::nullopt;
    };
    Runner a(store_, fake_a, options("runner-a"));
    a.sweep(ctx_);

    const auto by_a = fake_a->all();
    const auto by_b = fake_b->all();
    // A made its create and its prompt. B found the session A had stored and went straight to the
    // prompt.
    ASSERT_EQ(by_a.size(), 2u);
    ASSERT_EQ(by_b.size(), 1u) << "B makes no session of its own";
    EXPECT_EQ(by_b[0].method, "session.prompt");
    EXPECT_EQ(by_b[0].params, by_a[1].params) << "same session, same idempotency key";
    const Automation done = load("a1");
    EXPECT_EQ(done.last_status, "ok");
    EXPECT_EQ(done.last_session_id, "s-a1");
    // Completion must clear the tied session, or a later run could take it for its own.
    EXPECT_EQ(done.run_session_id, "");
    EXPECT_EQ(done.run_due_at, std::nullopt);
    // The next due time is a new run: a new session.
    clock_.set(done.next_run_at + 1s);
    // The clock is now past the new due time, so B's only session.create comes from this sweep.
    b.sweep(ctx_);
    EXPECT_EQ(creates(fake_b->all()).size(), 1u);
    EXPECT_TRUE(store_->close());
    // Lets the next round open a fresh store, and keeps TearDown from closing this one a second
    // time.
    store_.reset();
  }
}

// Each of runner A's runs takes 110 s, so A claims a3 220 s into its sweep; runner B sweeps
// during that run. A lease counted from the start of A's sweep would have lapsed already.
TEST_F(RunnerIntegration, TwoRunnersRunEachDueAutomationOnce) {
  // Both runners must work on one database here; their sweeps interleave on a single thread
  // through the hook.
  open(true);
  add("a1", kT0 - 2min);
  add("a2", kT0 - 1min);
  add("a3", kT0 - 30s);
  auto fake_b = std::make_shared<FakeRequester>();
  Runner b(store_, fake_b, options("runner-b"));
  auto fake_a = std::make_shared<FakeRequester>();
  std::atomic<int> b_sweeps{0};
  fake_a->hook = [&](const Context&, const Call& c) -> std::optional<Result<std::string>> {
    if (c.method != "session.prompt") return std::nullopt;
    // A claims a1 at 0 s, a2 at 110 s and a3 at 220 s. When B sweeps at 330 s, a3's lease runs
    // until 400 s, whereas one counted from the sweep's start would have ended at 180 s.
    clock_.advance(110s);
    if (c.params.find("s-a3") != std::string::npos) {
      b.sweep(ctx_);
      b_sweeps++;
    }
    return std::nullopt;
  };
  Runner a(store_, fake_a, options("runner-a"));
  a.sweep(ctx_);
  EXPECT_EQ(b_sweeps.load(), 1);

  auto all = fake_a->all();
  const auto from_b = fake_b->all();
  // Adding up the calls of both runners shows a duplicate session no matter which of them made it.
  all.insert(all.end(), from_b.begin(), from_b.end());
  const auto c = creates(all);
  EXPECT_EQ(c.size(), 3u);
  for (const auto& [params, n] : c) EXPECT_EQ(n, 1) << params;
  for (const char* id : {"a1", "a2", "a3"}) {
    EXPECT_EQ(load(id).last_status, "ok") << id;
    EXPECT_EQ(load(id).lock_owner, "") << id;
  }
  // Finding an automation leased by another runner is normal and must not produce a warning.
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(RunnerIntegration, RacingSweepsClaimOnce) {
  open(true);
  // Six is below the batch size, so either sweep may list the whole set and the two compete for
  // the same rows.
  for (int i = 0; i < 6; ++i) add("a" + std::to_string(i), kT0 - std::chrono::seconds(60 - i));
  // Shared by both runners, so its counts cover the two sweeps together.
  auto fake = std::make_shared<FakeRequester>();
  Runner a(store_, fake, options("runner-a"));
  Runner b(store_, fake, options("runner-b"));
  std::thread ta([&] { a.sweep(ctx_); });
  std::thread tb([&] { b.sweep(ctx_); });
  ta.join();
  tb.join();
  const auto c = creates(fake->all());
  EXPECT_EQ(c.size(), 6u);
  // A sweep that arrives late finds the automation either leased or already moved an hour ahead,
  // so the count stays at one whatever the timing of the threads.
  for (const auto& [params, n] : c) EXPECT_EQ(n, 1) << params;
}

}  // namespace
}  // namespace malvoss::controlplane::automation
