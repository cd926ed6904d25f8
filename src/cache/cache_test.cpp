/*
 * Drives the expiring map with a hand-moved clock, so expiry is checked to the nanosecond without
 * sleeping. Each test builds its own clock and cache; the clock is declared first because the
 * cache keeps a reference to it.
 */
#include "cache/cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace malvoss::cache {
namespace {

using namespace std::chrono_literals;

TEST(Cache, ExpiresOnlyAfterItsInstant) {
  platform::ManualClock clock;
  Cache<std::string> c(1h, clock);
  c.put("run", "a");
  struct Step {
    const char* name;
    platform::Duration advance;
    std::optional<std::string> want;
    std::size_t size_after;
  } steps[] = {
      {"read back at once", 0s, "a", 1},
      {"read exactly at expiry", 1h, "a", 1},
      {"one tick past expiry: gone from the map", 1ns, std::nullopt, 0},
  };
  // The advances add up on one clock, so the reads happen 0 s, 1 h and 1 h + 1 ns after the put.
  // Size is checked after the read, since the read is what erases the expired entry.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.advance(s.advance);
    EXPECT_EQ(c.get("run"), s.want);
    EXPECT_EQ(c.size(), s.size_after);
  }
}

TEST(Cache, PutReplacesAndRestartsTtlRemoveDeletes) {
  platform::ManualClock clock;
  Cache<std::string> c(10s, clock);
  c.put("k", "first");
  clock.advance(8s);
  c.put("k", "second");
  clock.advance(8s);  // 16 s after the first put, 8 s after the second
  EXPECT_EQ(c.get("k"), "second");
  c.remove("k");
  c.remove("missing");
  EXPECT_EQ(c.get("k"), std::nullopt);
  EXPECT_EQ(c.size(), 0u);
}

TEST(Cache, ReturnsACopy) {
  platform::ManualClock clock;
  Cache<std::map<std::string, std::string>> c(1h, clock);
  c.put("keys", {{"session_id", "s1"}});
  auto got = c.get("keys");
  ASSERT_TRUE(got);
  (*got)["session_id"] = "changed";
  EXPECT_EQ(c.get("keys")->at("session_id"), "s1");
}

}  // namespace
}  // namespace malvoss::cache
