/*
 * Drives the debouncer through its public calls and checks what reaches the handler, in which
 * order and with which context. Most tests use a manual clock and an in-place executor, so moving
 * the clock runs the handlers on the test's own thread and nothing depends on real time. The
 * overlap test fires timers by hand from a second thread to hold one handler open, and the last
 * test uses the real clock and the default pool. Clocks and recorders are declared before the
 * debouncer because it refers to them, so they are destroyed after it.
 */
#include "utils/trailing_debounce.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace malvoss::utils {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr platform::Duration kWindow = 1500ms;
const platform::ContextKey<std::string> kTag{"tag"};

Context tagged(std::string tag) { return platform::with_value(Context::background(), kTag, std::move(tag)); }
// A context without the tag gives "", so a lost context shows up as a wrong tag instead of a null
// dereference.
std::string tag_of(const Context& ctx) { return ctx.value(kTag) ? *ctx.value(kTag) : ""; }

// Records every handler call; thread-safe because some tests run handlers on other threads.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> values;
  std::vector<std::string> tags;

  // The returned handler captures this, so the Recorder must outlive any debouncer that can still
  // call it.
  DebouncedHandler<std::string> handler() {
    return [this](const Context& ctx, std::string v) -> Status {
      std::lock_guard lk(mu);
      values.push_back(std::move(v));
      tags.push_back(tag_of(ctx));
      return {};
    };
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return values;
  }
};

// Handlers run inside advance() / fire_latest(), so the clock alone decides when they run.
const Executor kHere = [](std::move_only_function<void()> fn) { fn(); };

// Puts the pending text before the incoming one, so the result also shows the order in which merge
// received its arguments.
MergeFunc<std::string> concat = [](std::string a, std::string b) { return a + b; };

// The calls come at 0, 0.5 and 1.5 s. Each restarts the 1.5 s window, so the single handler call
// is due at 3.0 s, with the tag of the third call.
TEST(TrailingDebouncer, QuietWindowMergesAndKeepsLatestContext) {
  struct Row {
    const char* name;
    MergeFunc<std::string> merge;
    const char* want;
  } rows[] = {{"with merge", concat, "abc"}, {"without merge only the latest", nullptr, "c"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    platform::ManualClock clock;
    Recorder rec;
    auto d = *new_trailing_debouncer<std::string>(kWindow, rec.handler(), nullptr, r.merge, clock, kHere);
    d->call(tagged("1"), "k", "a");
    clock.advance(500ms);
    d->call(tagged("2"), "k", "b");
    clock.advance(1000ms);  // 1.5 s after the first call, but the window restarted
    d->call(tagged("3"), "k", "c");
    // Stops one nanosecond short of the deadline, so the next step of 1ns pins the exact moment of
    // the call.
    clock.advance(kWindow - 1ns);
    EXPECT_THAT(rec.got(), IsEmpty());
    clock.advance(1ns);
    EXPECT_THAT(rec.got(), ElementsAre(r.want));
    EXPECT_THAT(rec.tags, ElementsAre("3"));
    clock.advance(10 * kWindow);
    EXPECT_THAT(rec.got(), ElementsAre(r.want));  // handled once
  }
}

// s1 is due at 1.5 s. The second call for s2 comes at 1 s and moves its deadline to 2.5 s, so the
// two keys are handled at different steps.
TEST(TrailingDebouncer, KeysAreIndependentAndPendingValuesSnapshot) {
  platform::ManualClock clock;
  Recorder rec;
  auto d = *new_trailing_debouncer<std::string>(kWindow, rec.handler(), nullptr, concat, clock, kHere);
  d->call(Context::background(), "s1:live", "x");
  d->call(Context::background(), "s2:live", "y");
  EXPECT_THAT(d->pending_values(), UnorderedElementsAre("x", "y"));
  clock.advance(1s);
  d->call(Context::background(), "s2:live", "z");  // restarts only s2's window
  clock.advance(500ms);
  EXPECT_THAT(rec.got(), ElementsAre("x"));
  EXPECT_THAT(d->pending_values(), ElementsAre("yz"));
  clock.advance(1s);
  EXPECT_THAT(rec.got(), ElementsAre("x", "yz"));
  EXPECT_THAT(d->pending_values(), IsEmpty());
  // No timer is left on the clock: the one replaced by the restart was stopped and the others have
  // fired.
  EXPECT_EQ(clock.pending(), 0u);
}

// Returned errors and exceptions must take the same route to the error handler. The row without
// one shows that a failure is then dropped and does not escape through advance().
TEST(TrailingDebouncer, HandlerErrorsGoToErrorHandlerWithTheCallContext) {
  struct Row {
    const char* name;
    DebouncedHandler<std::string> handler;
    bool with_error_handler;
    const char* want;  // text reaching the error handler, "" when none
  } rows[] = {
      {"returned error", [](const Context&, std::string) -> Status { return platform::fail("enqueue: full"); },
       true, "enqueue: full"},
      {"thrown exception", [](const Context&, std::string) -> Status { throw std::runtime_error("boom"); }, true,
       "debounced handler threw: boom"},
      {"no error handler: dropped",
       [](const Context&, std::string) -> Status { return platform::fail("enqueue: full"); }, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    platform::ManualClock clock;
    std::vector<std::string> errors, tags;
    ErrorHandler on_error;
    if (r.with_error_handler) {
      // Captures the vectors of this iteration by reference; they are declared before the
      // debouncer and so outlive it.
      on_error = [&](const Context& ctx, const platform::Error& err) {
        errors.push_back(err.message());
        tags.push_back(tag_of(ctx));
      };
    }
    auto d = *new_trailing_debouncer<std::string>(kWindow, r.handler, on_error, nullptr, clock, kHere);
    d->call(tagged("req-7"), "k", "a");
    clock.advance(kWindow);
    if (*r.want) {
      EXPECT_THAT(errors, ElementsAre(r.want));
      EXPECT_THAT(tags, ElementsAre("req-7"));
    } else {
      EXPECT_THAT(errors, IsEmpty());
    }
    // The key is free again after a failure.
    d->call(tagged("req-8"), "k", "b");
    clock.advance(kWindow);
    // Two errors mean that the second call ran the handler too: a failure must clear the running
    // mark, or the key would stay blocked.
    EXPECT_EQ(errors.size(), *r.want ? 2u : 0u);
  }
}

// The second close checks that closing twice does no harm, and the call after it that a closed
// debouncer takes no new value. An empty clock shows that close stopped the timer.
TEST(TrailingDebouncer, CloseDiscardsIdleValuesAndIgnoresLaterCalls) {
  platform::ManualClock clock;
  Recorder rec;
  auto d = *new_trailing_debouncer<std::string>(kWindow, rec.handler(), nullptr, concat, clock, kHere);
  d->call(Context::background(), "k", "a");
  d->close();
  d->close();
  d->call(Context::background(), "k", "b");
  clock.advance(10 * kWindow);
  EXPECT_THAT(rec.got(), IsEmpty());
  EXPECT_THAT(d->pending_values(), IsEmpty());
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(TrailingDebouncer, RejectsBadConfiguration) {
  auto ok = [](const Context&, std::string) -> Status { return {}; };
  struct Row {
    platform::Duration window;
    DebouncedHandler<std::string> handler;
    const char* err;
  } rows[] = {
      {0s, ok, "debounce window must be positive"},
      {-1ms, ok, "debounce window must be positive"},
      {1s, nullptr, "debounced handler is required"},
  };
  for (const auto& r : rows) {
    // No clock or executor is passed: the checks fail before either is used, so no timer is set
    // and no pool is made.
    auto d = new_trailing_debouncer<std::string>(r.window, r.handler);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), r.err);
  }
}

// Timers fire only when the test says so, on the thread it chooses, so a handler can be held
// running while other calls and wake-ups happen.
class HandFiredClock final : public platform::Clock {
 public:
  platform::TimePoint now() const override { return {}; }
  // Ignores the duration: a timer waits in the list until fire_latest picks it or stop() marks it
  // done.
  std::shared_ptr<platform::Timer> after(platform::Duration, std::function<void()> fn) override {
    auto t = std::make_shared<HandTimer>();
    t->fn = std::move(fn);
    std::lock_guard lk(mu_);
    timers_.push_back(t);
    return t;
  }
  // Fires the most recent live timer; false when there is none.
  bool fire_latest() {
    std::shared_ptr<HandTimer> t;
    {
      std::lock_guard lk(mu_);
      for (auto it = timers_.rbegin(); it != timers_.rend() && !t; ++it) {
        // The exchange claims the timer before its function runs, so it fires at most once and a
        // later stop() returns false.
        if (!(*it)->done.exchange(true)) t = *it;
      }
    }
    if (!t) return false;
    // Runs outside mu_, because with the in-place executor this call lasts as long as the handler,
    // and after() must still work on another thread meanwhile.
    t->fn();
    return true;
  }

 private:
  struct HandTimer final : platform::Timer {
    std::function<void()> fn;
    std::atomic<bool> done{false};
    bool stop() override { return !done.exchange(true); }
  };
  // Guards the list, which the test thread extends while the timer thread may be searching it.
  std::mutex mu_;
  std::vector<std::shared_ptr<HandTimer>> timers_;
};

// Holds the handler open on value "a" while "b" and "c" arrive, then varies what happens before it
// returns. In each case "b" and "c" must be merged and handled once, without a second handler call
// overlapping the first.
TEST(TrailingDebouncer, CallsWhileTheHandlerRuns) {
  enum class During { WindowPasses, WindowStillOpen, Close };
  struct Row {
    const char* name;
    During during;
    std::vector<std::string> after_return;  // handled once the first handler call returns
    std::vector<std::string> at_the_end;    // after every remaining timer fired
  } rows[] = {
      {"window passed: handled right after", During::WindowPasses, {"a", "bc"}, {"a", "bc"}},
      {"window open: handled when it ends", During::WindowStillOpen, {"a"}, {"a", "bc"}},
      {"close: pending value still handled, later calls not", During::Close, {"a", "bc"}, {"a", "bc"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    HandFiredClock clock;
    std::promise<void> started, release;
    std::shared_future<void> release_f = release.get_future().share();
    std::mutex mu;
    std::vector<std::string> handled;
    std::atomic<int> in_handler{0}, max_in_handler{0};
    auto handler = [&](const Context&, std::string v) -> Status {
      int n = ++in_handler;
      max_in_handler = std::max(max_in_handler.load(), n);
      bool first;
      {
        std::lock_guard lk(mu);
        first = handled.empty();
        handled.push_back(v);
      }
      // Only the first call blocks. A second set_value on the same promise would throw, and a
      // merged value must be able to pass straight through.
      if (first) {
        started.set_value();
        release_f.wait();
      }
      --in_handler;
      return {};
    };
    auto d = *new_trailing_debouncer<std::string>(kWindow, handler, nullptr, concat, clock, kHere);
    d->call(Context::background(), "k", "a");
    // The handler runs in place inside fire_latest, so this thread stays in it until release is
    // set and the test thread is free to make more calls.
    std::thread timer_thread([&] { clock.fire_latest(); });
    // Waits until the handler really runs; otherwise "b" could still merge with "a" and the first
    // value would be "abc".
    started.get_future().wait();
    d->call(Context::background(), "k", "b");
    // Stops the timer set for "b", so exactly one live timer remains for the merged "bc".
    d->call(Context::background(), "k", "c");
    switch (r.during) {
      case During::WindowPasses:
        EXPECT_TRUE(clock.fire_latest());  // finds the handler running and leaves the value to it
        break;
      // The live timer stays on the entry, so the first flush returns after "a" and leaves "bc" to
      // the drain loop below.
      case During::WindowStillOpen:
        break;
      case During::Close:
        // Close removes the timer but keeps the entry of the running handler, so the flush loop
        // finds "bc" pending with no timer and handles it.
        d->close();
        d->call(Context::background(), "k", "ignored");
        break;
    }
    release.set_value();
    timer_thread.join();
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(handled, r.after_return);
    }
    // Fires whatever is still live. In the open-window case this is where "bc" is handled; in the
    // others nothing may be added.
    while (clock.fire_latest()) {
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(handled, r.at_the_end);
    EXPECT_EQ(max_in_handler.load(), 1);
    EXPECT_THAT(d->pending_values(), IsEmpty());
  }
}

// On the real clock and the default pool: a busy handler holds neither another key's handler nor
// any other timer of the process. Both finish while the 1 s handler still runs.
TEST(TrailingDebouncer, SlowHandlerDelaysNoOtherTimer) {
  std::promise<void> slow_started, slow_done, fast_done, timer_done;
  std::atomic<bool> slow_finished{false};
  // Both start as true, so the final checks pass only if the callbacks stored a false read before
  // the slow handler finished.
  std::atomic<bool> fast_saw_slow_finished{true}, timer_saw_slow_finished{true};
  // The parameter receives the submitted value, not the key; the calls below pass the same text
  // for both.
  auto handler = [&](const Context&, std::string key) -> Status {
    if (key == "slow") {
      slow_started.set_value();
      std::this_thread::sleep_for(1s);
      slow_finished = true;
      slow_done.set_value();
    } else {
      fast_saw_slow_finished = slow_finished.load();
      fast_done.set_value();
    }
    return {};
  };
  auto d = *new_trailing_debouncer<std::string>(10ms, handler);
  d->call(Context::background(), "slow", "slow");
  // The other work is scheduled only once the slow handler occupies its thread, so the 50 ms timer
  // and the 10 ms window both fall within its one-second sleep.
  slow_started.get_future().wait();
  auto t = platform::system_clock().after(50ms, [&] {
    timer_saw_slow_finished = slow_finished.load();
    timer_done.set_value();
  });
  d->call(Context::background(), "fast", "fast");
  fast_done.get_future().wait();
  timer_done.get_future().wait();
  EXPECT_FALSE(fast_saw_slow_finished);
  EXPECT_FALSE(timer_saw_slow_finished);
  slow_done.get_future().wait();  // the handler refers to this frame
}

}  // namespace
}  // namespace malvoss::utils
