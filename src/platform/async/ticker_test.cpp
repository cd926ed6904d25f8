#include "platform/async/ticker.hpp"

#include <gtest/gtest.h>

#include "platform/async/conc_test_util.hpp"

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;
using testutil::TestClock;

TEST(Ticker, DropsTicksMissedByASlowConsumer) {
  TestClock clock;
  const TimePoint t0 = clock.now();
  Ticker ticker(clock, 10s);
  auto ch = ticker.chan();

  clock.advance(9s);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(ch.try_recv(), t0 + 10s);

  // Five periods pass unread: one tick waits, the rest are gone.
  clock.advance(50s);
  EXPECT_EQ(ch.try_recv(), t0 + 20s);
  EXPECT_EQ(ch.try_recv(), std::nullopt);

  // The schedule stays on its grid.
  clock.advance(9s);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(ch.try_recv(), t0 + 70s);

  ticker.stop();
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(1h);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

// A timer thread that falls behind by more than a period must not cause a burst of catch-up
// ticks: the next tick returns to the grid.
TEST(Ticker, FiredLateReturnsToItsGrid) {
  TestClock clock;
  const TimePoint t0 = clock.now();
  Ticker ticker(clock, 10s);
  clock.fire_late(25s);
  EXPECT_EQ(ticker.chan().try_recv(), t0 + 35s);
  EXPECT_EQ(clock.next_due(), t0 + 40s);
  EXPECT_EQ(clock.pending(), 1u);
}

TEST(Ticker, RejectsNonPositivePeriod) {
  TestClock clock;
  EXPECT_THROW(Ticker(clock, 0s), std::invalid_argument);
}

}  // namespace
}  // namespace malvoss::platform
