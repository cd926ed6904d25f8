/*
 * Checks what ends the lifecycle's wait, what runs while it stops and which exit status results.
 * Scenarios that reach wait_exit() run inside EXPECT_EXIT, and the parent matches the child's
 * status and standard error. Most of them drive a ManualClock, so time limits cost no real
 * waiting. The last two tests stay in the test process and never stop a lifecycle.
 */
#include "core/lifecycle/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/logs/logs.hpp"

namespace malvoss::core::lifecycle {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// Each scenario runs in a child process (the lifecycle always ends its process). The child's
// debug records go to standard error, where the death test reads them, and its notes are
// written there too.
class LifeCycleDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for the child instead of only forking, so
  // threads of the parent cannot leave locks held in it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  static void log_to_stderr() {
    logs::Environment env = logs::environment();
    env.stdout_sink = [] { return std::make_shared<logs::FdSink>(STDERR_FILENO, false); };
    logs::set_environment(env);
    logs::set_level(logs::Level::Debug);
  }
  static void note(std::string_view text) {
    std::string line = std::string(text) + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  // Advances the clock by the exit pause once it is the only timer left besides the watchdog,
  // i.e. once every closer has returned.
  static void release_pause_when_due(platform::ManualClock& clock) {
    // Detached because the caller goes on into wait_exit(), which never returns. The two timers
    // are the watchdog at 15 s and the pause at 1 s, so advancing by 1 s ends the pause and leaves
    // the watchdog 14 s.
    std::thread([&clock] {
      while (clock.pending() < 2) std::this_thread::sleep_for(1ms);
      clock.advance(kExitPause);
    }).detach();
  }
  // A pending SIGTERM for this thread, delivered once wait_exit() listens.
  static void send_sigterm_to_self() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Blocked before it is raised, the signal stays pending until subscribe_signals() has
    // installed the handler and unblocks it; raised unblocked, it would kill the child. Call this
    // on the thread that then calls wait_exit().
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::raise(SIGTERM);
  }
};

TEST_F(LifeCycleDeathTest, SignalCancelsTheContextRunsClosersAndExitsZero) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        platform::ManualClock clock;
        LifeCycle lc(clock);
        std::atomic<int> closed{0};
        for (int i = 0; i < 2; ++i) {
          // Called on lc each time instead of chained, since the returned reference is the
          // process-wide lifecycle.
          lc.add_close_func([&lc, &closed] {
            if (lc.context().done()) ++closed;
            if (closed == 2) note("both closers ran after cancel");
            return platform::fail("closer errors are ignored");
          });
        }
        lc.add_closer(nullptr);
        release_pause_when_due(clock);
        send_sigterm_to_self();
        lc.wait_exit();
      },
      ExitedWithCode(0), "catch signal: terminated.*\\^C exit\\..*both closers ran after cancel");
}

// The requests come before the wait: the eventfd stays readable, so the first poll() returns at
// once, and exchange() lets only the first request write to it.
TEST_F(LifeCycleDeathTest, ExitRequestIsIdempotentAndStopsAWaitAtOnce) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        platform::ManualClock clock;
        LifeCycle lc(clock);
        std::thread a([&] { lc.exit(); });
        std::thread b([&] { lc.exit(); });
        a.join();
        b.join();
        lc.exit();
        release_pause_when_due(clock);
        lc.wait_exit();
      },
      ExitedWithCode(0), "others exit\\.");
}

// exit(0) finds exit_requested_ set and leaves the status at 1. The watchdog would also give 1,
// but the clock moves only 1 s of its 15.
TEST_F(LifeCycleDeathTest, ExitEndsWithTheStatusOfTheFirstRequest) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        platform::ManualClock clock;
        LifeCycle lc(clock);
        lc.exit(1);
        lc.exit(0);
        release_pause_when_due(clock);
        lc.wait_exit();
      },
      ExitedWithCode(1), "others exit\\.");
}

TEST_F(LifeCycleDeathTest, HungCloserIsCutOffByTheWatchdog) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        platform::ManualClock clock;
        LifeCycle lc(clock);
        lc.set_timeout(40s);
        lc.add_close_func([] { return platform::Status{}; });
        lc.add_close_func([&clock] {
          // The watchdog is armed before the closers start, so its 40 s count from the clock's
          // unmoved time and 1 ns remains after this step.
          clock.advance(40s - 1ns);
          note("still within the limit");
          clock.advance(1ns);  // the watchdog fires here
          // Never returning keeps stop() in join(), so only the watchdog can end the process.
          for (;;) std::this_thread::sleep_for(1h);
          return platform::Status{};
        });
        lc.exit();
        lc.wait_exit();
      },
      ExitedWithCode(1), "still within the limit.*Timeout\\. Forced exit\\.");
}

// On the real clock, with its timer thread held by a busy callback: the watchdog still ends the
// process at the time-out. Were it queued behind the callback, the callback's own exit (3) would
// come first.
TEST_F(LifeCycleDeathTest, WatchdogHoldsWhileTheTimerThreadIsBusy) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        std::atomic<bool> busy{false};
        auto hog = platform::system_clock().after(1ms, [&busy] {
          busy = true;
          std::this_thread::sleep_for(3s);
          std::_Exit(3);
        });
        while (!busy) std::this_thread::sleep_for(1ms);
        LifeCycle lc;
        lc.set_timeout(300ms);
        lc.add_close_func([] {
          for (;;) std::this_thread::sleep_for(1h);
          return platform::Status{};
        });
        lc.exit();
        lc.wait_exit();
      },
      ExitedWithCode(1), "Timeout\\. Forced exit\\.");
}

// 999 ns is below the 1 µs bound, so stop() ends the process before it arms a timer, and the clock
// needs no advance.
TEST_F(LifeCycleDeathTest, TimeoutBelowOneMicrosecondExitsAtOnce) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        platform::ManualClock clock;
        LifeCycle lc(clock);
        lc.set_timeout(999ns);
        lc.add_close_func([] {
          note("closer ran");
          return platform::Status{};
        });
        lc.context().on_cancel([] { note("context cancelled"); });
        send_sigterm_to_self();
        lc.wait_exit();
      },
      ExitedWithCode(0), AllOf(HasSubstr("Forced exit."), Not(HasSubstr("closer ran")), Not(HasSubstr("cancelled"))));
}

TEST(LifeCycle, DefaultsAndTheProcessWideInstance) {
  LifeCycle lc;
  EXPECT_EQ(lc.timeout(), 15s);
  EXPECT_FALSE(lc.context().done());
  LifeCycle& chained = lc.add_close_func([] { return platform::Status{}; });
  EXPECT_EQ(&chained, &std_lifecycle()) << "chaining continues on the process-wide lifecycle";
  EXPECT_EQ(&std_lifecycle(), &std_lifecycle());
}

TEST(NotifyContext, ASignalEndsEveryWatcherAndStopEndsOnlyItsOwn) {
  auto [a, stop_a] = notify_context(platform::Context::background());
  auto [b, stop_b] = notify_context(platform::Context::background());
  auto [parent, cancel_parent] = platform::with_cancel(platform::Context::background());
  auto [c, stop_c] = notify_context(parent);
  cancel_parent();
  EXPECT_TRUE(c.done()) << "the parent's end reaches the watcher";
  stop_b();
  EXPECT_TRUE(b.done());
  EXPECT_FALSE(a.done()) << "stopping one watcher leaves the others";
  ::kill(::getpid(), SIGTERM);
  // The handler only writes to the pipe and the watcher thread cancels later, hence the wait.
  EXPECT_TRUE(a.wait_for(5s)) << "SIGTERM cancels the context instead of ending the process";
  // The signal already emptied the watcher map, so the erase finds nothing.
  stop_a();
  stop_c();
}

}  // namespace
}  // namespace malvoss::core::lifecycle
