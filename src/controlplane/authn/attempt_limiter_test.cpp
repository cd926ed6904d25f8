#include "controlplane/authn/attempt_limiter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace malvoss::controlplane::authn {
namespace {

using namespace std::chrono_literals;

const platform::TimePoint kT0 = platform::TimePoint{} + std::chrono::seconds(1'750'000'000);

TEST(AttemptLimiter, FixedWindow) {
  platform::ManualClock clock(kT0);
  AttemptLimiter lim;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(lim.allow("a@x", clock.now())) << i;
    clock.advance(1s);
  }
  EXPECT_FALSE(lim.allow("a@x", clock.now()));  // eleventh failure in the window
  EXPECT_TRUE(lim.allow("b@x", clock.now()));   // keys are independent
  // Not sliding: the window started with the first attempt.
  clock.set(kT0 + 59s);
  EXPECT_FALSE(lim.allow("a@x", clock.now()));
  clock.set(kT0 + 60s);
  EXPECT_TRUE(lim.allow("a@x", clock.now()));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(lim.allow("a@x", clock.now()));
  EXPECT_FALSE(lim.allow("a@x", clock.now()));
}

TEST(AttemptLimiter, SuccessIsTakenBack) {
  platform::ManualClock clock(kT0);
  AttemptLimiter lim;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(lim.allow("k", clock.now()));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(lim.allow("k", clock.now()));  // the tenth attempt, each time
    lim.succeed("k");
  }
  ASSERT_TRUE(lim.allow("k", clock.now()));
  EXPECT_FALSE(lim.allow("k", clock.now()));
  // A single counted attempt that succeeds leaves no window.
  ASSERT_TRUE(lim.allow("once", clock.now()));
  lim.succeed("once");
  lim.succeed("never-seen");
  EXPECT_EQ(lim.windows(), 1u);
}

TEST(AttemptLimiter, EmptyKeyAndZeroLimit) {
  platform::ManualClock clock(kT0);
  AttemptLimiter lim;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(lim.allow("", clock.now()));
  lim.succeed("");
  EXPECT_EQ(lim.windows(), 0u);
  AttemptLimiter off(0);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(off.allow("k", clock.now()));
  EXPECT_EQ(off.windows(), 0u);
}

TEST(AttemptLimiter, PrunesStaleWindowsFromSixtyFour) {
  platform::ManualClock clock(kT0);
  AttemptLimiter lim;
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(lim.allow("stale" + std::to_string(i), clock.now()));
  clock.advance(2min);
  // 63 windows: nothing is pruned; the new one makes 64.
  ASSERT_TRUE(lim.allow("fresh", clock.now()));
  EXPECT_EQ(lim.windows(), 64u);
  // 64 windows: every stale one goes, the fresh one stays.
  ASSERT_TRUE(lim.allow("fresh", clock.now()));
  EXPECT_EQ(lim.windows(), 1u);
}

TEST(AttemptLimiter, ClaimAttemptCount) {
  const AttemptWindow w{3, kT0};
  EXPECT_EQ(claim_attempt_count(w, kT0 + 59s, 60s), std::pair(3, kT0));
  EXPECT_EQ(claim_attempt_count(w, kT0 + 60s, 60s), std::pair(0, kT0 + 60s));
  EXPECT_EQ(claim_attempt_count(w, kT0, 0s), std::pair(0, kT0));
  EXPECT_EQ(claim_attempt_count(AttemptWindow{}, kT0, 60s), std::pair(0, kT0));
}

}  // namespace
}  // namespace malvoss::controlplane::authn
