/*
 * Checks ZonedTime text in both directions. Table cases go from zone name to offset to text and
 * back, so the writer and the parser must agree on instant and offset. A second test covers an
 * offset given only as text and the rejected forms.
 */
#include "platform/time/zoned_time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;

// 2026-12-17T17:02:03.456Z
constexpr TimePoint kAt{std::chrono::seconds{1797526923} + 456ms};

TEST(ZonedTime, WritesTheZoneOffsetAtTheInstant) {
  struct Case {
    std::string zone;
    TimePoint at;
    std::string want;
  };
  // Each wanted wall time is the instant plus the offset: 17:02:03 + 05:30 = 22:32:03 in Kolkata,
  // where taking off 456ms also shows that an empty fraction writes no dot.
  const std::vector<Case> cases = {
      {"Asia/Shanghai", kAt, "2026-12-18T01:02:03.456+08:00"},
      {"UTC", kAt, "2026-12-17T17:02:03.456Z"},
      // Offset zero outside UTC still writes "Z", as Go does.
      {"Europe/London", kAt, "2026-12-17T17:02:03.456Z"},
      {"America/New_York", kAt, "2026-12-17T12:02:03.456-05:00"},
      {"America/New_York", kAt - 24h * 180, "2026-06-20T13:02:03.456-04:00"},  // daylight saving
      {"Asia/Kolkata", kAt - 456ms, "2026-12-17T22:32:03+05:30"},
      {"America/St_Johns", kAt, "2026-12-17T13:32:03.456-03:30"},
      {"Asia/Shanghai", kZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto tz = load_location(c.zone);
    ASSERT_TRUE(tz) << c.zone;
    const auto z = in_zone(c.at, *tz);
    EXPECT_EQ(format_rfc3339_nano(z), c.want) << c.zone;
    auto back = parse_rfc3339_zoned(c.want);
    ASSERT_TRUE(back) << c.want;
    // Equality compares the offset too, so the zero time passes for Shanghai only because in_zone
    // drops its offset.
    EXPECT_EQ(*back, z) << c.want;
  }
}

TEST(ZonedTime, ParsesAnyOffsetAndRejectsWhatRFC3339Rejects) {
  auto z = parse_rfc3339_zoned("2026-12-18T01:02:03.5-11:45");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->offset_seconds, -(11 * 3600 + 45 * 60));
  // West of UTC the instant is later than the wall time: 01:02:03.5 + 11:45 = 12:47:03.5.
  EXPECT_EQ(z->at, *parse_rfc3339("2026-12-18T12:47:03.5Z"));
  EXPECT_EQ(format_rfc3339_nano(*z), "2026-12-18T01:02:03.5-11:45");

  for (const char* bad : {"", "2026-12-18T01:02:03", "2026-12-18T01:02:03+0800", "2026-12-18 01:02:03Z"}) {
    auto r = parse_rfc3339_zoned(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), parse_rfc3339(bad).error().message());
  }
}

}  // namespace
}  // namespace malvoss::platform
