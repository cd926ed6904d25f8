// An instant together with the UTC offset it is read at, as Go's time.Time carries its location:
// time.Now() marshals "2026-12-18T01:02:03.456+08:00" in a +08:00 zone and "...Z" only at offset 0.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform {

struct ZonedTime {
  TimePoint at = kZeroTime;
  int offset_seconds = 0;  // east of UTC

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

constexpr bool is_zero(const ZonedTime& t) { return is_zero(t.at); }

// `t` read in `tz` (nullptr: UTC), with the offset the zone has at that instant.
ZonedTime in_zone(TimePoint t, const date::time_zone* tz);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the offset: "Z" when it is
// zero, else "±hh:mm". The zero time writes "0001-01-01T00:00:00Z" like Go's zero Time.
std::string format_rfc3339_nano(const ZonedTime& t);
void append_rfc3339_nano(std::string& out, const ZonedTime& t);
// Reads what parse_rfc3339 reads and keeps the text's offset.
Result<ZonedTime> parse_rfc3339_zoned(std::string_view s);

}  // namespace malvoss::platform
