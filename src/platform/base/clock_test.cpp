#include "platform/base/clock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceFiresDueTimersInOrder) {
  ManualClock clock;
  const TimePoint start = clock.now();
  std::vector<std::pair<std::string, Duration>> fired;  // name, clock reading when it ran
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, clock.now() - start); };
  };

  auto t3 = clock.after(3s, record("3s"));
  clock.after(1s, [&] {
    record("1s")();
    // Due inside the same advance: runs in it, in due order.
    clock.after(500ms, record("1.5s"));
    // Due after the advance's end: waits.
    clock.after(5s, record("6s"));
  });
  clock.after(2s, record("2s"));
  clock.after(2s, record("2s-second"));  // equal due times keep scheduling order
  EXPECT_EQ(clock.pending(), 4u);

  clock.advance(2500ms);
  const std::vector<std::pair<std::string, Duration>> want = {
      {"1s", 1s}, {"1.5s", 1500ms}, {"2s", 2s}, {"2s-second", 2s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.now() - start, 2500ms);
  EXPECT_EQ(clock.pending(), 2u);

  // stop() before firing wins once; after firing it reports false.
  EXPECT_TRUE(t3->stop());
  EXPECT_FALSE(t3->stop());
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(10s);
  ASSERT_EQ(fired.size(), 5u);
  EXPECT_EQ(fired.back(), std::make_pair(std::string("6s"), Duration(6s)));
  EXPECT_EQ(clock.now() - start, 12500ms);

  // Time never runs backwards; a non-positive delay is due at the next advance.
  clock.set(start);
  EXPECT_EQ(clock.now() - start, 12500ms);
  bool now_fired = false;
  auto t0 = clock.after(-1s, [&] { now_fired = true; });
  EXPECT_FALSE(now_fired);
  clock.advance(0s);
  EXPECT_TRUE(now_fired);
  EXPECT_FALSE(t0->stop());
  EXPECT_EQ(clock.now() - start, 12500ms);
}

TEST(ManualClock, DroppedHandleStillFires) {
  ManualClock clock;
  int count = 0;
  clock.after(1s, [&] { ++count; });
  clock.set(clock.now() + 1s);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(SystemClock, AfterFiresAndStopPrevents) {
  Clock& clock = system_clock();
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool stopped_fired = false;

  auto stopped = clock.after(20ms, [&] {
    std::lock_guard lock(mu);
    stopped_fired = true;
  });
  EXPECT_TRUE(stopped->stop());
  const auto before = std::chrono::steady_clock::now();
  auto timer = clock.after(30ms, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  EXPECT_FALSE(stopped_fired);  // it was due before the other one
  EXPECT_FALSE(timer->stop());
}

}  // namespace
}  // namespace malvoss::platform
