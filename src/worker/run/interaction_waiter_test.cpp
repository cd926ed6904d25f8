/*
 * Tests lending and taking back of slots on a real coordinator, with a scripted stub in place of
 * the run service. A test registers a script under a run id, submits the run on another thread,
 * then watches the coordinator's status and the stub's event list while it lets the run go on
 * through the script's channels. The script has to be registered before the submit, because the
 * stub looks it up once when the run starts. The last test does without scripts and calls the
 * waiter directly from racing threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "platform/async/chan.hpp"
#include "testing/log_capture.hpp"
#include "worker/run/coordinator.hpp"
#include "worker/runtimehost/interaction_router.hpp"

namespace malvoss::worker::run {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// Debounce window given to the coordinator. On a manual clock a submitted run doesn't start until
// the test advances by this much.
constexpr auto kWindow = 1ms;
constexpr auto kWaitTimeout = 10s;

// Polls from the calling thread, up to 10000 times with 1 ms sleeps, so a condition that never
// holds costs ten seconds or more before the test fails.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look, since the condition may have come true during the last sleep.
  return cond();
}

std::string err_text(const std::optional<platform::Error>& e) { return e ? e->message() : ""; }

// What one run of the stub run service does: asks a person once (unless `kind` is empty) under
// its run id as request id, then runs until let go.
struct Script {
  std::string kind;          // "approval", "question" or empty
  bool real_router = false;  // ask through the worker's interaction router, not as it would
  bool hold_end = false;     // after the run's context ended, call the end function only on `late`
  // Room for one value in each channel lets a test send before the run is receiving, such as an
  // answer and a finish back to back.
  platform::Chan<char> answer{1};
  platform::Chan<char> finish{1};
  platform::Chan<char> late{1};

  // Guards the fields below, which the run's thread writes. Tests read begin_err and end_err
  // without it, but only once asked() or the submit's result shows that the write is done.
  std::mutex mu;
  bool begun = false;
  std::optional<platform::Error> begin_err, end_err;
  std::optional<RunStatus> after_end;  // the coordinator's status right after the end function

  bool began() {
    std::lock_guard lk(mu);
    return begun;
  }
  // The run has asked: the wait began or was refused.
  bool asked() {
    std::lock_guard lk(mu);
    // Stays false for a script with real_router set, since that path fills neither field; such a
    // test has to watch the coordinator's waiting count.
    return begun || begin_err;
  }
};

class Stub {
 public:
  std::shared_ptr<Script> script(const std::string& run_id, std::string kind = "") {
    auto s = std::make_shared<Script>();
    s->kind = std::move(kind);
    std::lock_guard lk(mu_);
    scripts_[run_id] = s;
    return s;
  }
  ExecuteFunc fn() {
    // Captures the bare stub pointer, so the stub has to outlive every run the coordinator starts.
    return [this](const Context& ctx, const RunSubmission& s) { return execute(ctx, s); };
  }
  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  bool saw(const std::string& e) const {
    // events() takes the lock and returns a copy. Locking here as well would deadlock, as the
    // mutex is not recursive.
    for (const auto& x : events())
      if (x == e) return true;
    return false;
  }

  runtimehost::InteractionRouter router;
  Coordinator* coordinator = nullptr;

 private:
  void event(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }

  // Begins the wait, waits for the answer or the context, and ends the wait, as the router does.
  platform::Status ask_as_router(const Context& ctx, const std::string& id, Script& sc) {
    auto obs = agent::interaction_wait_observer_from_context(ctx);
    if (!obs) return platform::fail("no interaction wait observer");
    auto end = obs->begin_interaction_wait(ctx, id, sc.kind);
    if (!end) {
      std::lock_guard lk(sc.mu);
      sc.begin_err = end.error();
      // Success, so execute records "resumed" even though the wait was refused and no answer came.
      return {};  // the run goes on without the answer
    }
    {
      std::lock_guard lk(sc.mu);
      sc.begun = true;
    }
    auto got = sc.answer.recv(ctx);
    // Waits on the background context because the run's own has already ended and would not hold
    // it here. The test must send on late, or the run never finishes.
    if (!got && sc.hold_end) (void)sc.late.recv(Context::background());
    // Called with or without an answer, because the interaction slot has to go back in both cases.
    auto st = (*end)();
    {
      std::lock_guard lk(sc.mu);
      if (!st) sc.end_err = st.error();
      // Read before execute returns, so it shows what the end function itself took or gave back
      // and not what the end of the run did.
      sc.after_end = coordinator->status();
    }
    // A failed receive reports the context's error, whatever the end function returned.
    if (!got) return platform::fail(*ctx.err());
    return st;
  }

  platform::Status ask_router(const Context& ctx, const std::string& id, Script& sc) {
    if (sc.kind == "approval") {
      agent::ApprovalRequest r;
      // The run id doubles as the request id, which is why a test can resolve the approval under
      // "A".
      r.request_id = id;
      r.tool_name = "bash";
      auto got = router.request_approval(ctx, r);
      return got ? platform::Status{} : platform::fail(got.error());
    }
    agent::QuestionRequest q;
    q.request_id = id;
    auto got = router.request_answer(ctx, q);
    return got ? platform::Status{} : platform::fail(got.error());
  }

  ExecuteReturn execute(const Context& ctx, const RunSubmission& s) {
    const std::string id = s.event_context.run_id;
    std::shared_ptr<Script> sc;
    {
      // The script is copied out and the lock dropped before event(), which takes the same mutex.
      std::lock_guard lk(mu_);
      if (auto it = scripts_.find(id); it != scripts_.end()) sc = it->second;
    }
    event(id + " start");
    RunResult r;
    r.run_id = id;
    r.status = "completed";
    // A run without a script completes at once.
    if (!sc) return {r, std::nullopt};
    if (!sc->kind.empty()) {
      auto st = sc->real_router ? ask_router(ctx, id, *sc) : ask_as_router(ctx, id, *sc);
      if (!st) {
        event(id + " failed");
        r.status = "failed";
        return {r, st.error()};
      }
      // Recorded after the ask has returned, and the end function returns success only with the
      // compute slot back, so for a granted wait this event marks the moment the run holds its
      // slot again.
      event(id + " resumed");
    }
    // Receives under the run's context, so a cancelled run leaves here and doesn't wait for a
    // finish that never comes.
    if (!sc->finish.recv(ctx)) {
      r.status = "cancelled";
      return {r, *ctx.err()};
    }
    event(id + " end");
    return {r, std::nullopt};
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Script>> scripts_;
  std::vector<std::string> events_;
};

RunSubmission submission(const std::string& session, const std::string& run, bool recovered = false) {
  RunSubmission s;
  // The cancel test passes these same org and worker ids, 1 and 2, to name its run.
  s.event_context.org_id = 1;
  s.event_context.worker_id = 2;
  s.event_context.session_id = session;
  s.event_context.run_id = run;
  s.recovered = recovered;
  s.request = std::make_shared<RunRequest>();
  return s;
}

class Waits : public ::testing::Test {
 protected:
  // A failed assertion here returns from make alone; the calling test goes on.
  void make(int slots, int interaction_slots = 10, platform::Clock& clock = platform::system_clock()) {
    stub_ = std::make_unique<Stub>();
    auto c = new_coordinator(slots, 0, interaction_slots, kWaitTimeout, kWindow, {}, stub_->fn(), clock);
    ASSERT_TRUE(c) << c.error().message();
    c_ = std::move(*c);
    // Set before any submit, since a scripted run reads the coordinator's status through it.
    stub_->coordinator = c_.get();
  }
  // Kept here too, so that a failed assertion closes the coordinator before a pending submit
  // is waited for.
  std::shared_future<SubmitReturn> go(RunSubmission s) {
    // submit blocks until the run is over, so it gets its own thread and the test can steer the
    // run meanwhile.
    auto f = std::async(std::launch::async, [this, s = std::move(s)]() mutable {
                return c_->submit(Context::background(), std::move(s));
              }).share();
    submits_.push_back(f);
    return f;
  }
  void TearDown() override {
    // Has to precede the clear: dropping the last copy of an async future waits for its thread,
    // and a submit still pending would hang there unless the close ends it. The pointer is null
    // after a test that closed the coordinator itself.
    if (c_) c_->close();
    submits_.clear();
  }
  static bool asked(Script& sc) {
    return eventually([&] { return sc.asked(); });
  }
  int busy() const { return c_->status().compute_busy_count; }
  int waiting() const { return c_->status().interaction_waiting_count; }

  std::unique_ptr<Coordinator> c_;  // closed before the stub goes
  std::unique_ptr<Stub> stub_;
  std::vector<std::shared_future<SubmitReturn>> submits_;
};

// One compute slot: A's wait lets B run; A's answer arrives while B runs and A goes on only
// once B has ended and given the slot back.
TEST_F(Waits, AWaitingRunLendsItsSlotAndResumesAfterTheBorrower) {
  for (bool real_router : {false, true}) {
    SCOPED_TRACE(real_router ? "through the interaction router" : "as the router calls it");
    make(1);
    auto a = stub_->script("A", "approval");
    a->real_router = real_router;
    auto b = stub_->script("B");
    auto fa = go(submission("sa", "A"));
    // Watches the count and not asked(), which stays false on the pass through the real router.
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    EXPECT_EQ(busy(), 0);

    auto fb = go(submission("sb", "B"));
    ASSERT_TRUE(eventually([&] { return stub_->saw("B start"); }));
    EXPECT_EQ(busy(), 1);
    EXPECT_EQ(waiting(), 1);

    if (real_router) {
      ASSERT_TRUE(stub_->router.resolve_approval("A", "approve", "")) << "A is waiting in the router";
    } else {
      ASSERT_TRUE(a->answer.try_send('y'));
    }
    // The wait is over (its interaction slot is back) but A stands in line for the compute slot.
    ASSERT_TRUE(eventually([&] { return waiting() == 0; }));
    // B still holds the only compute slot, so A's end function is blocked in acquire.
    EXPECT_FALSE(stub_->saw("A resumed"));

    ASSERT_TRUE(b->finish.try_send('x'));
    EXPECT_FALSE(fb.get().err);
    ASSERT_TRUE(eventually([&] { return stub_->saw("A resumed"); }));
    EXPECT_EQ(busy(), 1);
    ASSERT_TRUE(a->finish.try_send('x'));
    auto ra = fa.get();
    EXPECT_FALSE(ra.err) << err_text(ra.err);
    EXPECT_EQ(stub_->events(), (std::vector<std::string>{"A start", "B start", "B end", "A resumed", "A end"}));
    c_->close();
    // Dropped before the next pass, whose make replaces the stub that this coordinator calls.
    c_.reset();
    submits_.clear();
  }
}

TEST_F(Waits, NoFreeInteractionSlotRefusesTheWaitAndTheRunKeepsItsSlot) {
  testing::CapturedLogs logs;
  make(2, 1);
  auto a = stub_->script("A", "approval");
  auto b = stub_->script("B", "question");
  auto fa = go(submission("sa", "A"));
  // A must hold the single interaction slot before B is submitted, or B might get it and A be the
  // one refused.
  ASSERT_TRUE(asked(*a));
  auto fb = go(submission("sb", "B"));
  ASSERT_TRUE(asked(*b));

  EXPECT_EQ(err_text(b->begin_err), "interaction wait capacity full (kind=question)");
  EXPECT_FALSE(b->began());
  ASSERT_TRUE(eventually([&] { return stub_->saw("B resumed"); })) << "B goes on without an answer";
  // Of the two compute slots A has released one and B, being refused, never released the other,
  // hence 1.
  EXPECT_EQ(busy(), 1) << "B still holds its compute slot, A lent its own";
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(logs.count("WARN",
                       "interaction wait capacity full: worker.run.interaction.wait.full request_id=B kind=question "
                       "run_id=B active_waits=1 cap=1"),
            1);

  ASSERT_TRUE(b->finish.try_send('x'));
  EXPECT_FALSE(fb.get().err);
  ASSERT_TRUE(a->answer.try_send('y'));
  ASSERT_TRUE(a->finish.try_send('x'));
  EXPECT_FALSE(fa.get().err);
  EXPECT_TRUE(eventually([&] { return busy() == 0; }));
}

// A wait past the time-out cancels the run; the end function, called late, reports a time-out,
// takes nothing and the interaction slot is free for the next wait.
TEST_F(Waits, AWaitPastTheTimeoutCancelsTheRun) {
  testing::CapturedLogs logs;
  platform::ManualClock clock;
  make(2, 1, clock);
  auto a = stub_->script("A", "approval");
  a->hold_end = true;
  auto fa = go(submission("sa", "A"));
  // The submission must be in its window before the clock moves; an advance made too early would
  // not count towards it.
  ASSERT_TRUE(eventually([&] { return c_->status().debouncing.size() == 1; }));
  clock.advance(kWindow);
  ASSERT_TRUE(asked(*a));
  ASSERT_TRUE(a->began());

  // Stops at 9999 ms of the 10000, so the next 1 ms step lands exactly on the time-out.
  clock.advance(kWaitTimeout - 1ms);
  EXPECT_EQ(waiting(), 1) << "not yet due";
  clock.advance(1ms);
  // Read without polling, which relies on advance having run the due callback by the time it
  // returns.
  EXPECT_EQ(waiting(), 0);
  const RunStatus before = c_->status();
  // A released its compute slot when the wait began, and the time-out gives back the interaction
  // slot without taking anything.
  EXPECT_EQ(before.compute_busy_count, 0);
  EXPECT_EQ(before.running.size(), 1u) << "the run ends only once its end function has returned";

  ASSERT_TRUE(a->late.try_send('l'));
  auto ra = fa.get();
  EXPECT_EQ(err_text(ra.err), "context canceled");
  EXPECT_EQ(err_text(a->end_err), "context canceled");
  ASSERT_TRUE(a->after_end);
  // Equal counts show that the failed acquire took no compute slot and that the second give_back
  // didn't return the interaction slot again.
  EXPECT_EQ(a->after_end->compute_busy_count, before.compute_busy_count);
  EXPECT_EQ(a->after_end->interaction_waiting_count, before.interaction_waiting_count);
  EXPECT_EQ(logs.count("WARN",
                       "interaction wait timeout: worker.run.interaction.wait.timeout request_id=A kind=approval "
                       "run_id=A timeout_ms=10000"),
            1);
  // The clock has not moved since the time-out, so 9999 + 1 gives 10000 ms however late the end
  // function was called.
  EXPECT_EQ(logs.count("WARN",
                       "interaction wait ended(timeout): worker.run.interaction.wait.timeout request_id=A "
                       "kind=approval run_id=A wait_ms=10000"),
            1);

  // With a cap of 1, this wait can begin only if the timed-out one returned its slot.
  auto n = stub_->script("N", "question");
  auto fn = go(submission("sn", "N"));
  ASSERT_TRUE(eventually([&] { return c_->status().debouncing.size() == 1; }));
  clock.advance(kWindow);
  ASSERT_TRUE(asked(*n));
  EXPECT_TRUE(n->began()) << "the interaction slot came back";
  ASSERT_TRUE(n->answer.try_send('y'));
  ASSERT_TRUE(n->finish.try_send('x'));
  EXPECT_FALSE(fn.get().err);
}

// Two compute slots, one recovery slot. A recovered run that waits gives back both; taking them
// again it waits for the recovery slot first, leaving the free compute slot to a live run.
TEST_F(Waits, ARecoveredRunLendsBothSlotsAndTakesTheRecoverySlotFirst) {
  make(2);
  auto r = stub_->script("R", "approval");
  auto r2 = stub_->script("R2");
  auto live = stub_->script("L");
  auto fr = go(submission("s1", "R", true));
  ASSERT_TRUE(asked(*r));
  EXPECT_EQ(busy(), 0);

  auto fr2 = go(submission("s2", "R2", true));
  // R2 can start only because R lent its recovery slot together with its compute slot.
  ASSERT_TRUE(eventually([&] { return stub_->saw("R2 start"); })) << "the recovery slot was given back";
  ASSERT_TRUE(r->answer.try_send('y'));
  ASSERT_TRUE(eventually([&] { return waiting() == 0; }));

  auto fl = go(submission("s3", "L"));
  ASSERT_TRUE(eventually([&] { return stub_->saw("L start"); })) << "R waits for the recovery slot, not a compute slot";
  EXPECT_FALSE(stub_->saw("R resumed"));
  // R2 and L hold the two compute slots while R, already answered, holds none.
  EXPECT_EQ(busy(), 2);

  ASSERT_TRUE(live->finish.try_send('x'));
  EXPECT_FALSE(fl.get().err);
  // L's end left a compute slot free, yet R must stay blocked because R2 still has the recovery
  // slot.
  EXPECT_FALSE(stub_->saw("R resumed"));
  ASSERT_TRUE(r2->finish.try_send('x'));
  EXPECT_FALSE(fr2.get().err);
  ASSERT_TRUE(eventually([&] { return stub_->saw("R resumed"); }));
  // Polled, since the test doesn't assume that R2's slot is already back when R resumes.
  EXPECT_TRUE(eventually([&] { return busy() == 1; }));
  ASSERT_TRUE(r->finish.try_send('x'));
  EXPECT_FALSE(fr.get().err);
}

TEST_F(Waits, ACancelDuringAWaitEndsItAsCancelled) {
  testing::CapturedLogs logs;
  make(1);
  auto w = stub_->script("W", "question");
  auto fw = go(submission("sw", "W"));
  ASSERT_TRUE(asked(*w));
  ASSERT_TRUE(c_->cancel(Context::background(), 1, 2, "sw", "W"));
  auto rw = fw.get();
  EXPECT_EQ(err_text(rw.err), "context canceled");
  // The text ends at wait_ms= because the system clock makes the number unpredictable.
  EXPECT_EQ(logs.count("WARN",
                       "interaction wait ended(cancelled): worker.run.interaction.wait.cancelled request_id=W "
                       "kind=question run_id=W wait_ms="),
            1);
  EXPECT_EQ(logs.count("WARN", "err=context canceled"), 1);
  EXPECT_TRUE(eventually([&] { return busy() == 0; }));
  EXPECT_EQ(waiting(), 0);
}

// The time-out races the end function and a second end call; every round the one interaction
// slot comes back exactly once (a lost slot refuses the next round, a second return throws).
TEST(InteractionWaiter, TimerAndEndCallsRacingReturnTheSlotOnce) {
  testing::CapturedLogs errors(core::logs::Level::Error);
  platform::ManualClock clock;
  // The run function is a dummy: no run is submitted, and the test plays the run's part itself.
  auto made = new_coordinator(1, 0, 1, kWaitTimeout, kWindow, {},
                              [](const Context&, const RunSubmission&) { return ExecuteReturn{}; }, clock);
  ASSERT_TRUE(made);
  auto& c = **made;
  for (int round = 0; round < 300; ++round) {
    auto [run_ctx, cancel_run] = platform::with_cancel(Context::background());
    auto handle = std::make_shared<ComputeSlotHandle>(c, false);
    // Each round needs a held compute slot first, because begin_interaction_wait releases it.
    ASSERT_TRUE(handle->acquire(Context::background()));
    auto ctx = c.new_interaction_waiter(run_ctx, "run", handle, cancel_run);
    auto begun = agent::interaction_wait_observer_from_context(ctx)->begin_interaction_wait(ctx, "req", "approval");
    // There is one interaction slot, so a slot lost in the round before shows up here as a
    // refusal.
    ASSERT_TRUE(begun) << "round " << round << ": " << begun.error().message();
    auto end = *begun;
    std::vector<std::thread> racers;
    std::atomic<int> threw{0};
    // An exception that leaves a std::thread's function ends the whole process, so it is counted
    // here and reported after the joins.
    auto guarded = [&threw](auto fn) {
      return [&threw, fn] {
        try {
          fn();
        } catch (...) {
          ++threw;
        }
      };
    };
    // Makes the timer due, so the time-out and its cancel of the run compete with both end calls.
    // Who wins differs from round to round, which is why the end results are ignored.
    racers.emplace_back(guarded([&] { clock.advance(kWaitTimeout); }));
    racers.emplace_back(guarded([&] { (void)end(); }));
    racers.emplace_back(guarded([&] { (void)end(); }));
    for (auto& t : racers) t.join();
    ASSERT_EQ(threw.load(), 0) << "round " << round;
    EXPECT_EQ(c.status().interaction_waiting_count, 0);
    // An end call may or may not have taken the compute slot again. After this one release the
    // count must be 0 either way, so two end calls together may take no more than one slot.
    handle->release();
    ASSERT_EQ(c.status().compute_busy_count, 0) << "round " << round;
  }
  // The timer callback catches its own exceptions and logs them as errors, so a double return on
  // that side would never reach threw and is looked for here.
  EXPECT_EQ(errors.text(), "");
  (void)c.close();
}

}  // namespace
}  // namespace malvoss::worker::run
