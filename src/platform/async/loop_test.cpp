/*
 * Drives the restart loop with a clock moved by hand, once on a blocked thread and once as a
 * coroutine, and then cancels it during a run or during a pause. The count of pending timers is
 * the handshake between test and loop: the clock moves only after the pause has registered its
 * timer, so each step starts from a known point.
 */
#include "platform/async/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include "platform/async/async.hpp"
#include "platform/async/conc_test_util.hpp"

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::TestClock;

// Run k (counting from 1) of the loop body: fails, throws, returns cleanly, then blocks until
// the context ends.
Status body(int run, const Context& ctx) {
  switch (run) {
    case 1:
      return fail("feed broke");
    case 2:
      throw std::runtime_error("bad frame");
    case 3:
      return {};
    default:
      ctx.wait();
      return fail("interrupted");
  }
}

TEST(RunUntilDone, RestartsAfterThePauseUntilTheContextEnds) {
  for (bool coroutine : {false, true}) {
    SCOPED_TRACE(coroutine ? "coroutine" : "thread");
    TestClock clock;
    auto [ctx, cancel] = with_cancel(Context::background());
    std::atomic<int> runs{0};
    IoRuntime rt(1);

    testing::internal::CaptureStderr();
    std::future<void> loop;
    if (coroutine) {
      loop = testutil::start(rt.executor(), async_run_until_done(ctx, clock, 1s, "feed", [&](Context c) -> Awaitable<Status> {
        int run = ++runs;
        // The fourth run must not go through body(): its ctx.wait() would block the runtime's
        // single thread. It sleeps 24h on the test clock instead, which nothing advances that far,
        // so the cancel is what ends it.
        if (run <= 3) co_return body(run, c);
        auto slept = co_await async_sleep_for(c, clock, 24h);
        co_return slept ? Status{} : fail("interrupted");
      }));
    } else {
      loop = std::async(std::launch::async, [&, ctx = ctx] {
        run_until_done(ctx, clock, 1s, "feed", [&](const Context& c) { return body(++runs, c); });
      });
    }

    // One pending timer means the body has returned and the pause has begun. Advancing earlier
    // would be lost, because the pause counts from when it starts.
    auto pausing = [&] { return eventually([&] { return clock.pending() == 1; }); };
    for (int done = 1; done <= 3; ++done) {
      ASSERT_TRUE(pausing()) << "run " << done;
      EXPECT_EQ(runs.load(), done);
      // Stops 1ns short of the pause and then completes it, which pins the restart to exactly 1s.
      clock.advance(1s - 1ns);
      EXPECT_EQ(runs.load(), done) << "restarted before the pause was over";
      clock.advance(1ns);
    }
    ASSERT_TRUE(eventually([&] { return runs.load() == 4; }));
    cancel();  // while the body runs: no pause follows
    EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(runs.load(), 4);
    EXPECT_EQ(clock.pending(), 0u);
    rt.shutdown();

    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("malvoss: feed: feed broke\n"), std::string::npos) << log;
    EXPECT_NE(log.find("malvoss: feed: exception: bad frame\n"), std::string::npos) << log;
    // The fourth run fails because of the cancel, and such a failure is not logged.
    EXPECT_EQ(log.find("interrupted"), std::string::npos) << log;
  }
}

TEST(RunUntilDone, StopsDuringThePause) {
  TestClock clock;
  auto [ctx, cancel] = with_cancel(Context::background());
  int runs = 0;
  auto loop = std::async(std::launch::async, [&, ctx = ctx] {
    run_until_done(ctx, clock, 1s, "idle", [&](const Context&) -> Status {
      ++runs;
      return {};
    });
  });
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
  // The clock is never advanced here, so only the cancel can end the pause.
  cancel();
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace malvoss::platform
