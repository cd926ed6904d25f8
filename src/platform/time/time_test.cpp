/*
 * Checks formatting, parsing, calendar fields, Unix conversion and zone lookup against exact
 * expected texts and instants. Each test fills a local table of cases and loops over it, streaming
 * the input into most checks so that a failure names its row. The tests share no mutable state and
 * can run in any order; what they have in common is the fixed instant kT, which many expected
 * values are offsets from, and the zone helper. Asia/Shanghai and America/New_York must be
 * available to load_location, because the expected hours and abbreviations come from their rules.
 */
#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;

// 2026-01-02T03:04:05Z, a Friday.
const TimePoint kT = from_unix_seconds(1767323045);

// A name that fails to load marks the test as failed but does not stop it. The caller then gets
// nullptr, which means UTC, so later mismatches of several hours in the same test can stem from
// this one failure.
const date::time_zone* zone(std::string_view name) {
  auto z = load_location(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(nullptr);
}

TEST(Time, FormatRFC3339) {
  struct Case {
    TimePoint t;
    std::string nano, secs;
  };
  // Both columns format the same instant, so the second shows that whole-second output cuts the
  // fraction instead of rounding it. The row before 1970 guards the direction of that cut: 100 ms
  // before the epoch must give 23:59:59, where truncation toward zero would give 00:00:00 of the
  // next day.
  const std::vector<Case> cases = {
      {kT, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {kT + 500ms, "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05Z"},
      {kT + 123456789ns, "2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05Z"},
      {kT + 100ns, "2026-01-02T03:04:05.0000001Z", "2026-01-02T03:04:05Z"},
      {TimePoint{} - 100ms, "1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59Z"},
      {kZeroTime, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_nano(c.t), c.nano);
    EXPECT_EQ(format_rfc3339(c.t), c.secs);
  }
}

TEST(Time, FormatLayouts) {
  const auto* shanghai = zone("Asia/Shanghai");
  const auto* new_york = zone("America/New_York");
  struct Case {
    TimePoint t;
    std::string layout;
    const date::time_zone* tz;
    std::string want;
  };
  // In winter Shanghai is 8 hours ahead, so 03:04:05Z reads 11:04:05, and New York is 5 hours
  // behind, so it is still day 001 of the year there. The July row needs the daylight-saving rule:
  // 12:00Z becomes 08:00 EDT. With 120 ms, a fraction written with zeros keeps its width (",120",
  // ".12", and ".1" by cutting), while one written with nines drops trailing zeros.
  const std::vector<Case> cases = {
      {kT + 5ms, "2006-01-02T15:04:05.000-0700", shanghai, "2026-01-02T11:04:05.005+0800"},
      {kT + 5ms, "2006-01-02T15:04:05.000-0700", nullptr, "2026-01-02T03:04:05.005+0000"},
      {kT, "2006-01-02 15:04:05", shanghai, "2026-01-02 11:04:05"},
      {kT, "20060102", nullptr, "20260102"},
      {kT + 500ms, std::string(kRFC3339Nano), shanghai, "2026-01-02T11:04:05.5+08:00"},
      {kT, std::string(kRFC3339), nullptr, "2026-01-02T03:04:05Z"},
      {kT, "Mon Jan _2 15:04:05 MST 2006", shanghai, "Fri Jan  2 11:04:05 CST 2026"},
      {kT, "Monday, January 2, 06 3:04:05 PM", nullptr, "Friday, January 2, 26 3:04:05 AM"},
      {kT + 15h, "03:04pm", nullptr, "06:04pm"},
      {kT, "002 __2 Z07 -07 Z07:00:00 -070000", new_york, "001   1 -05 -05 -05:00:00 -050000"},  // still January 1st there
      {from_unix_seconds(1782907200), "2006-01-02T15:04:05Z07:00 MST", new_york, "2026-07-01T08:00:00-04:00 EDT"},
      {kT + 120ms, "05,000|05.999|05.00|.0", nullptr, "05,120|05.12|05.12|.1"},
      {kT, "15:04:05.999 UTC", nullptr, "03:04:05 UTC"},  // "UTC" is not a layout element
      {kZeroTime, std::string(kRFC3339), shanghai, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(c.t, c.layout, c.tz), c.want) << c.layout;

  // The numeric fields must agree with the text form: 3 + 8 gives hour 11, and with Sunday as 0
  // the Friday is 5.
  CivilTime civ = civil_time(kT, shanghai);
  EXPECT_EQ(civ.hour, 11);
  EXPECT_EQ(civ.offset_seconds, 8 * 3600);
  EXPECT_EQ(civ.weekday, 5);
}

TEST(Time, ParseRFC3339) {
  struct Good {
    std::string in;
    TimePoint want;
  };
  // The offset is subtracted to reach UTC: 22:04:05.5 at -05:00 is 03:04:05.5 on the next day. The
  // same holds for the zero time, where 08:00 at +08:00 in year 1 lands exactly on the sentinel.
  // In the two odd offsets, 24 hours taken from January 3 and 60 minutes taken from 04:04:05 both
  // lead back to kT.
  const std::vector<Good> good = {
      {"2026-01-02T03:04:05Z", kT},
      {"2026-01-02T03:04:05.123456789Z", kT + 123456789ns},
      {"2026-01-02T03:04:05.1234567891Z", kT + 123456789ns},  // past nine digits ignored
      {"2026-01-02T11:04:05+08:00", kT},
      {"2026-01-01T22:04:05.5-05:00", kT + 500ms},
      {"2026-01-02T03:04:05-00:00", kT},
      {"1969-12-31T23:59:59.9Z", TimePoint{} - 100ms},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T08:00:00+08:00", kZeroTime},
      // Go's reader takes these too (its strict checks are switched off).
      {"2026-01-02T3:04:05Z", kT},
      {"2026-01-02T03:04:05,5Z", kT + 500ms},
      {"2026-01-03T03:04:05+24:00", kT},
      {"2026-01-02T04:04:05+00:60", kT},
  };
  for (const auto& g : good) {
    auto got = parse_rfc3339(g.in);
    // ASSERT leaves the test here, since the next check reads the value. The error text is
    // evaluated only when the check fails, so error() is not called on a successful result.
    ASSERT_TRUE(got.has_value()) << g.in << ": " << got.error().message();
    EXPECT_EQ(*got, g.want) << g.in;
  }

  // Shared middle part of the messages for text that does not fit the layout. Messages for a field
  // out of range, or for extra text, quote only the input and leave this part out.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Bad {
    std::string in, message;
  };
  // A mismatch message quotes the unread rest of the input and the layout element it failed on, so
  // these rows also pin how far the reader got. In ".Z" the point has no digit after it, so it is
  // not taken as a fraction and is still in the rest. The last row is one day after Go's zero
  // time: only that exact instant has a sentinel, and its neighbours are out of range.
  const std::vector<Bad> bad = {
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05")" + as + R"(cannot parse "" as "Z07:00")"},
      {"bad", R"(parsing time "bad")" + as + R"(cannot parse "bad" as "2006")"},
      {"", R"(parsing time "")" + as + R"(cannot parse "" as "2006")"},
      {"2006-01-02T15:04:05z", R"(parsing time "2006-01-02T15:04:05z")" + as + R"(cannot parse "z" as "Z07:00")"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z")" + as + R"(cannot parse " 15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z")" + as + R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05+0800", R"(parsing time "2006-01-02T15:04:05+0800")" + as + R"(cannot parse "+0800" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z", R"(parsing time "2006-01-02T15:04:05.Z")" + as + R"(cannot parse ".Z" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T23:60:00Z", R"(parsing time "2006-01-02T23:60:00Z": minute out of range)"},
      {"2006-01-02T23:59:60Z", R"(parsing time "2006-01-02T23:59:60Z": second out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+23:61", R"(parsing time "2006-01-02T15:04:05+23:61": time zone offset minute out of range)"},
      // Outside TimePoint's span.
      {"9999-01-01T00:00:00Z", R"(parsing time "9999-01-01T00:00:00Z": time out of range)"},
      {"0001-01-02T00:00:00Z", R"(parsing time "0001-01-02T00:00:00Z": time out of range)"},
  };
  for (const auto& b : bad) {
    auto got = parse_rfc3339(b.in);
    ASSERT_FALSE(got.has_value()) << b.in;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

// The UTC form written here is read off its fixed positions; it must agree with the general
// reader on every calendar edge, and leave whatever it does not take to it.
TEST(Time, ParseRFC3339CanonicalAgreesWithLayoutReader) {
  // The list mixes valid dates, dates that do not exist and malformed shapes. 2000 is a leap year
  // but 2100 is not, by the century rule, and 2023 and April 31 fail on the day. Other rows have a
  // bare point, a one-digit second, a letter inside the fraction or a tenth digit. No expected
  // values are listed because the two readers are compared with each other.
  for (std::string_view in : {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000001Z", "2000-02-29T23:59:59.5Z",
                              "2024-02-29T12:00:00Z", "2023-02-29T12:00:00Z", "2100-02-29T00:00:00Z",
                              "2026-04-31T00:00:00Z", "2026-12-31T23:59:59.999999999Z", "2026-12-18T11:34:02.12Z",
                              "2261-12-31T23:59:59Z", "2262-01-01T00:00:00Z", "2026-00-10T00:00:00Z",
                              "2026-01-00T00:00:00Z", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:5.1Z",
                              "2026-01-02T03:04:05.1x3Z", "2026-01-02T03:04:05.1234567890Z"}) {
    auto fast = parse_rfc3339(in);
    auto general = parse_time(kRFC3339, in);
    // Both must succeed or both must fail before going on, because the branches below read the
    // value, or the error, of both results.
    ASSERT_EQ(fast.has_value(), general.has_value()) << in;
    if (fast) {
      EXPECT_EQ(*fast, *general) << in;
    } else {
      EXPECT_EQ(fast.error().message(), general.error().message()) << in;
    }
  }
}

TEST(Time, ParseLayoutsInZones) {
  const auto* shanghai = zone("Asia/Shanghai");
  const auto* new_york = zone("America/New_York");
  struct Case {
    std::string layout, value;
    const date::time_zone* tz;
    std::string want;  // RFC 3339 in UTC
  };
  // Results are compared in UTC. On 2026-03-08 New York skips 02:30; the expected 06:30Z means
  // offset -4 was applied. On 2026-11-01 01:30 occurs twice, and 05:30Z is the first, still at -4.
  // "GMT+3" does not shift the instant. A fraction is accepted after the seconds even though the
  // layout has none, month names ignore case, and 12:04AM is hour 0. Day 060 of 2024 is 31 + 29,
  // so February 29, and the two-digit year 69 falls in the 1900s.
  const std::vector<Case> cases = {
      {"2006-01-02 15:04:05", "2026-03-14 09:30:00", shanghai, "2026-03-14T01:30:00Z"},
      {"2006-01-02 15:04:05", "2026-03-14 09:30:00.25", nullptr, "2026-03-14T09:30:00.25Z"},
      {"2006-01-02T15:04:05", "2026-03-14T09:30:00", shanghai, "2026-03-14T01:30:00Z"},
      {std::string(kRFC3339), "2026-03-14T09:30:00+00:00", shanghai, "2026-03-14T09:30:00Z"},  // offset wins
      // In the spring-forward gap and the fall-back overlap Go picks these offsets.
      {"2006-01-02 15:04", "2026-03-08 02:30", new_york, "2026-03-08T06:30:00Z"},
      {"2006-01-02 15:04", "2026-11-01 01:30", new_york, "2026-11-01T05:30:00Z"},
      {"2006-01-02 15:04 MST", "2026-01-02 11:04 CST", shanghai, "2026-01-02T03:04:00Z"},
      {"2006-01-02 15:04 MST", "2026-07-01 08:00 EDT", new_york, "2026-07-01T12:00:00Z"},
      {"2006-01-02 15:04 MST", "2026-01-02 11:04 UTC", shanghai, "2026-01-02T11:04:00Z"},
      {"2006-01-02 15:04 MST", "2026-01-02 11:04 XYZ", shanghai, "2026-01-02T11:04:00Z"},  // unknown: offset 0
      {"2006-01-02 15:04 MST", "2026-01-02 11:04 GMT+3", nullptr, "2026-01-02T11:04:00Z"},
      {"Jan _2 2006 3:04PM", "jan  2 2026 11:04PM", nullptr, "2026-01-02T23:04:00Z"},
      {"Jan _2 2006 3:04PM", "Jan 12 2026 12:04AM", nullptr, "2026-01-12T00:04:00Z"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "Fri, 02 Jan 2026 11:04:05 +0800", nullptr, "2026-01-02T03:04:05Z"},
      {"2006-002", "2024-060", nullptr, "2024-02-29T00:00:00Z"},
      {"2006-01-02  15:04", "2026-01-02 15:04", nullptr, "2026-01-02T15:04:00Z"},  // blanks match blanks
      {"02/01/06", "02/01/69", nullptr, "1969-01-02T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto got = parse_time(c.layout, c.value, c.tz);
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().message();
    EXPECT_EQ(format_rfc3339_nano(*got), c.want) << c.value;
  }

  // A clock-only text gives year 0, which a CivilTime can hold but a TimePoint cannot. That is why
  // the same input succeeds here and fails through parse_time below.
  auto clock_only = parse_civil_time("15:04", "09:30", shanghai);
  ASSERT_TRUE(clock_only.has_value());
  EXPECT_EQ(clock_only->year, 0);
  EXPECT_EQ(clock_only->hour, 9);
  EXPECT_EQ(clock_only->minute, 30);
  EXPECT_EQ(parse_time("15:04", "09:30", shanghai).error().message(), R"(parsing time "09:30": time out of range)");

  // A reading taken over into another zone.
  auto written = parse_civil_time(kRFC3339, "2026-03-14T09:30:00+00:00");
  ASSERT_TRUE(written.has_value());
  // Only the date and clock fields are passed on, so the +00:00 from the text is dropped. 09:30 is
  // read again as Shanghai time, which is 01:30Z, a different instant from the one written.
  auto moved = make_time(written->year, written->month, written->day, written->hour, written->minute,
                         written->second, written->nanosecond, shanghai);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(format_rfc3339(*moved), "2026-03-14T01:30:00Z");
  // time.Date carries over out-of-range fields.
  EXPECT_EQ(format_rfc3339(make_time(2026, 13, 32, 25, 0, 0, 0).value()), "2027-02-02T01:00:00Z");

  struct Bad {
    std::string layout, value, message;
  };
  // "3" is a 12-hour element, so 13 is out of range for it. 2026 has 365 days, which rules out
  // 366. When a layout carries both a date and a day of the year the two must agree: day 002 is
  // January 2, not January 3.
  const std::vector<Bad> bad = {
      {"Jan 2", "Foo 2", R"(parsing time "Foo 2" as "Jan 2": cannot parse "Foo 2" as "Jan")"},
      {"3:04PM", "3:04XM", R"(parsing time "3:04XM" as "3:04PM": cannot parse "XM" as "PM")"},
      {"3:04", "13:04", R"(parsing time "13:04": hour out of range)"},
      {"2006-002", "2026-366", R"(parsing time "2026-366": day-of-year out of range)"},
      {"2006-01-02 002", "2026-01-03 002", R"(parsing time "2026-01-03 002": day-of-year does not match day)"},
  };
  for (const auto& b : bad) {
    auto got = parse_time(b.layout, b.value);
    ASSERT_FALSE(got.has_value()) << b.value;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

TEST(Time, UnixAndZones) {
  EXPECT_EQ(unix_seconds(kT), 1767323045);
  // 999999 µs is 999.999 ms, and the result keeps 999 rather than rounding up into the next
  // second.
  EXPECT_EQ(unix_millis(kT + 999999us), 1767323045999);
  EXPECT_EQ(unix_seconds(TimePoint{} - 1ns), -1);  // floored, like Go
  EXPECT_EQ(unix_millis(TimePoint{} - 1ns), -1);
  EXPECT_EQ(format_rfc3339_nano(from_unix_millis(1700000000123)), "2023-11-14T22:13:20.123Z");
  // The sentinel is stored as the smallest TimePoint, whose plain count lies in 1677. The
  // conversions have to translate it in both directions to give the year 1 value that Go reports.
  EXPECT_EQ(unix_seconds(kZeroTime), -62135596800);
  EXPECT_EQ(unix_millis(kZeroTime), -62135596800000);
  EXPECT_EQ(from_unix_seconds(-62135596800), kZeroTime);
  EXPECT_EQ(from_unix_millis(-62135596800000), kZeroTime);
  EXPECT_EQ(from_unix_seconds(INT64_MAX), TimePoint::max());
  // A value far below the span saturates too, but must not end up on the sentinel, or a very old
  // time would read as unset.
  EXPECT_FALSE(is_zero(from_unix_seconds(INT64_MIN)));
  EXPECT_TRUE(is_zero(kZeroTime));
  EXPECT_FALSE(is_zero(TimePoint{}));

  // The earliest instant TimePoint holds is an ordinary time, not the "unset" sentinel.
  const TimePoint earliest = kZeroTime + 1ns;
  // One nanosecond above the minimum count is 9223372036.854775807 s before 1970. Floored, that is
  // second -9223372037 plus 145224193 ns, which gives the fraction in this text and the value
  // expected from unix_seconds below.
  const std::string earliest_text = "1677-09-21T00:12:43.145224193Z";
  EXPECT_EQ(format_rfc3339_nano(earliest), earliest_text);
  EXPECT_EQ(format_time(earliest, kRFC3339Nano), earliest_text);
  ASSERT_TRUE(parse_rfc3339(earliest_text));
  EXPECT_EQ(*parse_rfc3339(earliest_text), earliest);
  EXPECT_EQ(unix_seconds(earliest), -9223372037);
  // Second -9223372037 starts before the span, so the first whole second that fits is the one
  // after it. It lies 1000000000 - 145224193 = 854775807 ns past the earliest instant.
  EXPECT_EQ(from_unix_seconds(unix_seconds(earliest) + 1), earliest + 854775807ns);
  EXPECT_EQ(*make_time(1677, 9, 21, 0, 12, 43, 145224193), earliest);
  // One nanosecond earlier would be the same count as kZeroTime, so the parser has to reject it
  // rather than return a value that means unset.
  EXPECT_FALSE(parse_rfc3339("1677-09-21T00:12:43.145224192Z"));  // the sentinel's own value

  struct Loc {
    std::string name;
    bool utc;
    std::string error;
  };
  // A non-empty error marks a row that must fail, and its utc flag is then not looked at. Names
  // are case-sensitive, and a path-like name gets a different error from a well-formed name that
  // is merely unknown.
  const std::vector<Loc> locs = {
      {"", true, ""},
      {"UTC", true, ""},
      {"Asia/Shanghai", false, ""},
      {"Nowhere/Zone", false, "unknown time zone Nowhere/Zone"},
      {"asia/shanghai", false, "unknown time zone asia/shanghai"},
      {"../etc/passwd", false, "time: invalid location name"},
      {"/etc/localtime", false, "time: invalid location name"},
  };
  for (const auto& l : locs) {
    auto got = load_location(l.name);
    if (!l.error.empty()) {
      ASSERT_FALSE(got.has_value()) << l.name;
      EXPECT_EQ(got.error().message(), l.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << l.name << ": " << got.error().message();
    // UTC is reported as a null pointer inside a successful result, so null here is a valid answer
    // and not a failed lookup.
    EXPECT_EQ(*got == nullptr, l.utc) << l.name;
  }
}

}  // namespace
}  // namespace malvoss::platform
