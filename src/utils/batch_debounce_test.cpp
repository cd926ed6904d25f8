/*
 * Drives the debouncer on one thread with clocks moved by hand and an executor that runs the drain
 * inline, so a due timer, the drain and the handler call have all finished when the clock step
 * returns. The recorder keeps one inner list per handler call, which lets the expectations check
 * both which keys travelled together and in what order. Merged values and context tags in those
 * entries show what survived from repeated calls to a key.
 */
#include "utils/batch_debounce.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <string>
#include <vector>

namespace malvoss::utils {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr platform::Duration kWindow = 1500ms;
const platform::ContextKey<std::string> kTag{"tag"};
// Running the drain inside the timer callback works because fired() releases the lock before it
// calls the executor.
const Executor kHere = [](std::move_only_function<void()> fn) { fn(); };
// Order-sensitive on purpose: "xz" rather than "zx" proves that the waiting value is passed first
// and the new one second.
const MergeFunc<std::string> concat = [](std::string a, std::string b) { return a + b; };

Context tagged(std::string tag) { return platform::with_value(Context::background(), kTag, std::move(tag)); }

// Each handler call as "key=value@tag" entries, in the order given.
struct Calls {
  std::vector<std::vector<std::string>> calls;
  std::function<void(const std::vector<Expired<std::string>>&)> during;  // runs inside each call

  // The returned function points back at this object, so it must outlive the debouncer; the tests
  // declare it first.
  ExpiredHandler<std::string> handler() {
    return [this](std::vector<Expired<std::string>> expired) {
      std::vector<std::string> call;
      for (const auto& e : expired) {
        call.push_back(e.key + "=" + e.value + "@" + (e.ctx.value(kTag) ? *e.ctx.value(kTag) : ""));
      }
      // Recorded before the hook runs, so the hook sees a size of 1 during the first call.
      calls.push_back(std::move(call));
      if (during) during(expired);
    };
  }
};

TEST(BatchDebouncer, KeysWhoseWindowsEndTogetherGoInOneCall) {
  platform::ManualClock clock;
  Calls got;
  auto d = *new_batch_debouncer<std::string>(kWindow, got.handler(), concat, clock, kHere);
  d->call(tagged("1"), "a", "x");
  d->call(tagged("2"), "b", "y");
  clock.advance(500ms);
  d->call(tagged("3"), "a", "z");  // restarts only a's window
  d->call(tagged("4"), "c", "w");
  EXPECT_THAT(d->pending_values(), UnorderedElementsAre("xz", "y", "w"));
  // Stops at 1499.999999 ms: b is due at 1500 ms, while a (restarted) and c are due at 2000 ms.
  clock.advance(kWindow - 500ms - 1ns);
  EXPECT_THAT(got.calls, IsEmpty());
  clock.advance(1ns);
  EXPECT_THAT(got.calls, ElementsAre(ElementsAre("b=y@2")));
  clock.advance(500ms);
  // a and c tie at 2000 ms, so call order decides; a carries the tag of its latest call.
  EXPECT_THAT(got.calls, ElementsAre(ElementsAre("b=y@2"), ElementsAre("a=xz@3", "c=w@4")));
  EXPECT_THAT(d->pending_values(), IsEmpty());
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(10 * kWindow);
  EXPECT_EQ(got.calls.size(), 2u);  // each handled once
}

// A clock whose timers fire only when the test says so, at whatever time it has set.
class LateClock final : public platform::Clock {
 public:
  platform::TimePoint now() const override { return now_; }
  // Ignores the delay; the debouncer still judges expiry by now(), as it uses the monotonic clock
  // only with the system clock.
  std::shared_ptr<platform::Timer> after(platform::Duration, std::function<void()> fn) override {
    auto t = std::make_shared<T>();
    t->fn = std::move(fn);
    timers_.push_back(t);
    return t;
  }
  void set(platform::TimePoint t) { now_ = t; }
  // Fires every live timer; false when there was none.
  bool fire() {
    bool any = false;
    // The list is moved out first, so a timer armed by a callback lands in the emptied member and
    // waits for the next fire().
    for (auto timers = std::move(timers_); auto& t : timers) {
      if (t->dead) continue;
      t->dead = any = true;
      t->fn();
    }
    return any;
  }

 private:
  struct T final : platform::Timer {
    std::function<void()> fn;
    bool dead = false;
    // True only for the call that kills a live timer; a fired or already stopped one gives false.
    bool stop() override { return !std::exchange(dead, true); }
  };
  platform::TimePoint now_{};
  std::vector<std::shared_ptr<T>> timers_;
};

TEST(BatchDebouncer, ALateTimerHandsKeysOverInTheOrderTheirWindowsEnded) {
  LateClock clock;
  Calls got;
  auto d = *new_batch_debouncer<std::string>(kWindow, got.handler(), concat, clock, kHere);
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    clock.set(platform::TimePoint{} + std::chrono::milliseconds(i));
    d->call(Context::background(), keys[i], "1");
  }
  // Moves a from 1500 ms to 1507 ms, level with h; h was called earlier, so it still precedes a.
  d->call(Context::background(), "a", "2");  // a's window now ends last
  d->call(Context::background(), "i", "1");  // at the same instant, called after a
  clock.set(platform::TimePoint{} + 10 * kWindow);
  EXPECT_TRUE(clock.fire());
  // One wake-up at 15000 ms finds all nine keys due, and the drain sorts them by due time, then by
  // call number.
  EXPECT_THAT(got.calls, ElementsAre(ElementsAre("b=1@", "c=1@", "d=1@", "e=1@", "f=1@", "g=1@", "h=1@", "a=12@",
                                                 "i=1@")));
  EXPECT_FALSE(clock.fire());
}

TEST(BatchDebouncer, CallsWhileTheHandlerRuns) {
  struct Row {
    const char* name;
    bool window_passes;                           // during the handler call
    std::vector<std::vector<std::string>> right;  // calls once the first one returned
  } rows[] = {
      {"window passed: handled right after", true, {{"a=1@"}, {"a=2@", "b=3@"}}},
      {"window open: handled when it ends", false, {{"a=1@"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    platform::ManualClock clock;
    Calls got;
    // Declared before the hook that captures it by reference, and filled in before any timer can
    // run the handler.
    std::unique_ptr<BatchDebouncer<std::string>> d;
    got.during = [&](const std::vector<Expired<std::string>>&) {
      // Without this guard the second handler call would submit the values again.
      if (got.calls.size() != 1) return;
      d->call(Context::background(), "a", "2");  // the key being handled
      d->call(Context::background(), "b", "3");
      // No timer is armed while a drain runs, so this only moves time to 3000 ms; the drain's next
      // pass then finds both keys due.
      if (r.window_passes) clock.advance(kWindow);
    };
    d = *new_batch_debouncer<std::string>(kWindow, got.handler(), concat, clock, kHere);
    d->call(Context::background(), "a", "1");
    clock.advance(kWindow);
    EXPECT_EQ(got.calls, r.right);
    // Fires the timer the drain armed in the open-window row; in the other row nothing is left to
    // handle.
    clock.advance(kWindow);
    EXPECT_THAT(got.calls, ElementsAre(ElementsAre("a=1@"), ElementsAre("a=2@", "b=3@")));
    EXPECT_EQ(clock.pending(), 0u);
  }
}

TEST(BatchDebouncer, CloseDiscardsWaitingValuesAndIgnoresLaterCalls) {
  platform::ManualClock clock;
  Calls got;
  auto d = *new_batch_debouncer<std::string>(kWindow, got.handler(), concat, clock, kHere);
  d->call(Context::background(), "k", "a");
  d->close();
  d->close();
  d->call(Context::background(), "k", "b");
  clock.advance(10 * kWindow);
  EXPECT_THAT(got.calls, IsEmpty());
  EXPECT_THAT(d->pending_values(), IsEmpty());
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(BatchDebouncer, RejectsBadConfiguration) {
  auto ok = [](std::vector<Expired<std::string>>) {};
  struct Row {
    platform::Duration window;
    ExpiredHandler<std::string> handler;
    const char* err;
  } rows[] = {
      {0s, ok, "debounce window must be positive"},
      {-1ms, ok, "debounce window must be positive"},
      {1s, nullptr, "debounced handler is required"},
  };
  for (const auto& r : rows) {
    // Validation returns before the default clock or executor is touched, so no real timer starts.
    auto d = new_batch_debouncer<std::string>(r.window, r.handler);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), r.err);
  }
}

}  // namespace
}  // namespace malvoss::utils
