#include "platform/async/doorbell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "platform/async/async.hpp"
#include "platform/async/conc_test_util.hpp"

namespace malvoss::platform {
namespace {

using testutil::eventually;

// Each ring is followed by a run that sees what the ringer wrote before it: a ring that lands
// while on_ring runs, or between a wake-up and the next wait, must not be lost.
TEST(Doorbell, EveryRingIsFollowedByARunOnTheLoopThread) {
  IoRuntime rt(1);
  std::atomic<int> written{0}, seen{0};
  std::atomic<bool> off_loop{false};
  std::optional<Doorbell> bell;
  rt.spawn(
      [](IoRuntime& rt, std::optional<Doorbell>& bell, std::atomic<int>& written, std::atomic<int>& seen,
         std::atomic<bool>& off_loop) -> Awaitable<void> {
        bell.emplace(rt.context(), [&] {
          if (!rt.running_in_this_thread()) off_loop = true;
          seen = written.load(std::memory_order_relaxed);
        });
        co_return;
      }(rt, bell, written, seen, off_loop),
      "open");
  ASSERT_TRUE(eventually([&] { return bell.has_value(); }));
  for (int i = 1; i <= 20000; ++i) {
    written.store(i, std::memory_order_relaxed);
    bell->ring();
    // Every 16th ring waits for its run; the others ring while the loop may be running.
    if (i % 16 == 0) { ASSERT_TRUE(eventually([&] { return seen.load() >= i; })) << "ring " << i << " lost"; }
  }
  ASSERT_TRUE(eventually([&] { return seen.load() == 20000; }));
  EXPECT_FALSE(off_loop);
  rt.stop();
}

// The doorbell may outlive its io_context, and its run may outlive the doorbell: neither
// touches what is gone (under the sanitizers).
TEST(Doorbell, OutlivesItsLoopAndALastRunOutlivesIt) {
  auto alive = std::make_shared<int>(0);
  std::optional<Doorbell> kept;
  {
    IoRuntime rt(1);
    std::optional<Doorbell> early;
    std::atomic<bool> opened{false};
    rt.spawn(
        [](IoRuntime& rt, std::optional<Doorbell>& kept, std::optional<Doorbell>& early, std::weak_ptr<int> weak,
           std::atomic<bool>& opened) -> Awaitable<void> {
          kept.emplace(rt.context(), [weak] {
            if (auto p = weak.lock()) ++*p;
          });
          early.emplace(rt.context(), [weak] {
            if (auto p = weak.lock()) ++*p;
          });
          opened = true;
          co_return;
        }(rt, kept, early, alive, opened),
        "open");
    ASSERT_TRUE(eventually([&] { return opened.load(); }));
    early->ring();
    early.reset();
    kept->ring();
    ASSERT_TRUE(eventually([&] { return *alive >= 1; }));
    rt.stop();
  }
  kept.reset();
}

}  // namespace
}  // namespace malvoss::platform
