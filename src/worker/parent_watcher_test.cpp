/*
 * Drives start_parent_watcher on a manual clock with a made-up parent process, so a minute of
 * polling takes no real time. The watcher reaches the Fixture through the lambdas in its options:
 * a test changes env or parent, advances the clock and reads exits.
 */
#include "worker/parent_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/log_capture.hpp"

namespace malvoss::worker {
namespace {

using namespace std::chrono_literals;

// The lambdas capture this, so the fixture must outlive whatever still calls them.
struct Fixture {
  platform::ManualClock clock;
  std::optional<std::string> env;
  std::atomic<long> parent{4242};
  std::atomic<int> exits{0};

  ParentWatcherOptions options() {
    ParentWatcherOptions o;
    o.clock = &clock;
    o.parent_pid_env = [this] { return env; };
    o.current_parent = [this] { return parent.load(); };
    o.request_exit = [this] { ++exits; };
    return o;
  }
};

TEST(ParentWatcher, AsksForOneExitAfterTheParentChangedButNeverInTheFirstFiveSeconds) {
  testing::CapturedLogs logs;
  Fixture f;
  f.env = "4242";
  auto watcher = start_parent_watcher(f.options());
  ASSERT_NE(watcher, nullptr);
  watcher.reset();  // keeps running without its handle

  f.clock.advance(1s);
  f.parent = 1;  // the launcher is gone right away
  // The clock stands at 5 s after this, with the parent gone since 1 s, and there is still no
  // exit. The next 2 s bring it to 7 s and the one exit.
  f.clock.advance(4s);
  EXPECT_EQ(f.exits.load(), 0);
  f.clock.advance(2s);
  EXPECT_EQ(f.exits.load(), 1);
  EXPECT_NE(logs.text().find("Parent process 4242 exited, worker terminating"), std::string::npos);
  // A minute on there is no second exit, and no timer is left.
  f.clock.advance(60s);
  EXPECT_EQ(f.exits.load(), 1);
  EXPECT_EQ(f.clock.pending(), 0u);
}

TEST(ParentWatcher, KeepsPollingWhileTheParentLives) {
  Fixture f;
  f.env = "4242";
  auto watcher = start_parent_watcher(f.options());
  ASSERT_NE(watcher, nullptr);
  // 30 steps of 2 s: a minute with the parent unchanged.
  for (int i = 0; i < 30; ++i) f.clock.advance(2s);
  EXPECT_EQ(f.exits.load(), 0);
  f.parent = 1;
  f.clock.advance(2s);
  EXPECT_EQ(f.exits.load(), 1);
}

TEST(ParentWatcher, NoOrBadVariableStartsNothing) {
  struct Case {
    std::optional<std::string> env;
    bool warns;
  };
  // Unset and empty start nothing silently; text that is not a whole number also warns.
  const std::vector<Case> cases = {{std::nullopt, false}, {"", false}, {"abc", true}, {"12x", true}};
  for (const auto& c : cases) {
    testing::CapturedLogs logs;
    Fixture f;
    f.env = c.env;
    EXPECT_EQ(start_parent_watcher(f.options()), nullptr);
    EXPECT_EQ(f.clock.pending(), 0u);
    if (c.warns) {
      EXPECT_EQ(logs.messages("WARN"),
                std::vector<std::string>{"Invalid MALVOSS_PARENT_PID value \"" + *c.env +
                                         "\": strconv.ParseInt: parsing \"" + *c.env + "\": invalid syntax"});
    } else {
      EXPECT_EQ(logs.messages("WARN"), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace malvoss::worker
