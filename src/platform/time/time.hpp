// Time points as Go's time package writes and reads them: RFC 3339, Go layouts
// ("2006-01-02 15:04:05"), Unix seconds and milliseconds, IANA zones.
//
// A zone is a `const date::time_zone*` from date/tz; nullptr means UTC everywhere here.
// TimePoint spans the years 1677 to 2262. Go's zero time (year 1) is the sentinel kZeroTime:
// it formats as "0001-01-01T00:00:00Z" in every zone and parses back to kZeroTime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace malvoss::platform {

// Go's time.Time{}: "unset".
inline constexpr TimePoint kZeroTime = TimePoint::min();
constexpr bool is_zero(TimePoint t) { return t == kZeroTime; }

// Go layouts.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";

// "2006-01-02T15:04:05.123Z": UTC, up to nine fraction digits, trailing zeros (and a bare
// point) dropped.
std::string format_rfc3339_nano(TimePoint t);
// The same, appended to `out` (for writers that build one buffer).
void append_rfc3339_nano(std::string& out, TimePoint t);
// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string format_rfc3339(TimePoint t);
// RFC 3339 as Go reads JSON and text times (time.Parse with RFC3339): "YYYY-MM-DDThh:mm:ss", an
// optional '.' or ',' fraction (digits past the ninth ignored), then "Z" or "±hh:mm"; like Go it
// also takes a one-digit hour and offsets up to 24:60. Errors carry Go's texts, e.g.
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<TimePoint> parse_rfc3339(std::string_view s);

// Time.Format: every Go layout element (2006 06 01 1 Jan January 02 2 _2 002 __2 Mon Monday
// 15 03 3 04 4 05 5 PM pm MST Z07:00 Z0700 Z07 -07:00 -0700 -07 and the seconds variants,
// .000 .999 ,000 ,999); other text is copied.
std::string format_time(TimePoint t, std::string_view layout, const date::time_zone* tz = nullptr);
// time.ParseInLocation: a text without a zone is read in `tz`. A zone abbreviation ("MST") is
// looked up in `tz` near the parsed time and counts as offset 0 when unknown there, as Go does.
// Fails with "... time out of range" outside TimePoint's span; a layout without a date reads
// year 0, so use parse_civil_time for clock-only texts.
Result<TimePoint> parse_time(std::string_view layout, std::string_view value, const date::time_zone* tz = nullptr);

// A calendar reading in some zone.
struct CivilTime {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
  int weekday = 1;         // 0 = Sunday; set by civil_time only
};
CivilTime civil_time(TimePoint t, const date::time_zone* tz = nullptr);
// The reading a text gives, as written, with the offset it carries (or that `tz` has at that
// reading when it carries none). A layout without a date gives year 0, January 1.
Result<CivilTime> parse_civil_time(std::string_view layout, std::string_view value,
                                   const date::time_zone* tz = nullptr);
// The instant of a reading at its offset_seconds; fields out of range carry over like Go's
// time.Date. Fails outside TimePoint's span.
Result<TimePoint> to_time(const CivilTime& c);
// time.Date: the reading in `tz`; in a daylight-saving gap or overlap the offset is chosen the
// way Go chooses it.
Result<TimePoint> make_time(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                            const date::time_zone* tz = nullptr);

// Unix time, floored like Go's Unix()/UnixMilli() (kZeroTime gives Go's -62135596800 s).
int64_t unix_seconds(TimePoint t);
int64_t unix_millis(TimePoint t);
// Values past TimePoint's span saturate; Go's zero time gives kZeroTime.
TimePoint from_unix_seconds(int64_t s);
TimePoint from_unix_millis(int64_t ms);

// time.LoadLocation: "" and "UTC" give UTC, "Local" the local zone, else an IANA name.
// Errors: "time: invalid location name", "unknown time zone <name>".
Result<const date::time_zone*> load_location(std::string_view name);
// Go's Local: $TZ when set ("" = UTC; an unknown name falls back to UTC), else /etc/localtime.
const date::time_zone* local_location();

}  // namespace malvoss::platform
