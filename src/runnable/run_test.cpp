/*
 * Checks the restart loop against a manual clock: the pause between runs, the restart after an
 * exception, and the return once the context is cancelled.
 */
#include "runnable/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/base/clock.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::runnable {
namespace {

using namespace std::chrono_literals;

// Waits (really, briefly) until `cond` holds.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Run, RestartsAfterThePauseUntilTheContextEnds) {
  malvoss::testing::CapturedLogs logs;
  platform::ManualClock clock{platform::TimePoint{} + 1000s};
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  std::atomic<int> calls{0};
  std::thread supervisor([&, ctx = ctx] {
    run(ctx, "demo", [&](const platform::Context&) {
      if (++calls == 2) throw std::runtime_error("boom");
    }, RunOptions{.clock = &clock});
  });
  // Waiting for the pending sleep matters: advancing the clock before the supervisor sleeps would
  // not count towards its pause.
  ASSERT_TRUE(eventually([&] { return calls == 1 && clock.pending() == 1; }));
  // 4999 ms is one short of the default 5 s delay, so the later 1 ms step completes it exactly.
  clock.advance(4999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 1) << "restarted before the pause ended";
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return calls == 2 && clock.pending() == 1; }));
  // A failure that escaped the function restarts it too, after the same pause.
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return calls == 3 && clock.pending() == 1; }));
  cancel();  // during the pause: returns at once
  supervisor.join();
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(logs.has("runnable demo panicked: boom"));
  EXPECT_TRUE(logs.has("runnable demo exited, restarting in 5s"));

  // The context is already cancelled, so this call returns from its first check on the test's own
  // thread and the count stays at 3.
  run(ctx, "demo", [&](const platform::Context&) { ++calls; }, RunOptions{.clock = &clock});
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(logs.has("runnable demo stopped"));
}

}  // namespace
}  // namespace malvoss::runnable
