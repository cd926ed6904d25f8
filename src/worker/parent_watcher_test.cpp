#include "worker/parent_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/log_capture.hpp"

namespace malvoss::worker {
namespace {

using namespace std::chrono_literals;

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
  f.clock.advance(4s);
  EXPECT_EQ(f.exits.load(), 0);
  f.clock.advance(2s);
  EXPECT_EQ(f.exits.load(), 1);
  EXPECT_NE(logs.text().find("Parent process 4242 exited, worker terminating"), std::string::npos);
  f.clock.advance(60s);
  EXPECT_EQ(f.exits.load(), 1);
  EXPECT_EQ(f.clock.pending(), 0u);
}

TEST(ParentWatcher, KeepsPollingWhileTheParentLives) {
  Fixture f;
  f.env = "4242";
  auto watcher = start_parent_watcher(f.options());
  ASSERT_NE(watcher, nullptr);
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
  const std::vector<Case> cases = {{std::nullopt, false}, {"", false}, {"abc", true}, {"12x", true}};
  for (const auto& c : cases) {
    testing::CapturedLogs logs;
    Fixture f;
    f.env = c.env;
    EXPECT_EQ(start_parent_watcher(f.options()), nullptr);
    EXPECT_EQ(f.clock.pending(), 0u);
    const auto text = logs.text();
    const auto at = text.find("Invalid MALVOSS_PARENT_PID value");
    EXPECT_EQ(at != std::string::npos, c.warns) << text;
    if (c.warns) {
      EXPECT_NE(text.find(R"(value \")" + *c.env + R"(\": strconv.ParseInt: parsing)"), std::string::npos) << text;
      EXPECT_EQ(text.find("Invalid MALVOSS_PARENT_PID", at + 1), std::string::npos);  // one warning
    }
  }
}

}  // namespace
}  // namespace malvoss::worker
