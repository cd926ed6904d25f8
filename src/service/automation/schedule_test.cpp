/*
 * Checks schedule compilation, zone names, next runs, catch-up windows and summaries, mostly
 * through tables of cases. Small builders make calendar and interval forms, compiled turns them
 * into specifications through the real compiler, and the tests pass these on to the function under
 * test. Some specifications are altered after compiling, to reach states the compiler would refuse
 * to produce. Instants are written and compared as RFC 3339 text in UTC, so expected values for
 * other zones already include the offset.
 */
#include "service/automation/schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/time/time.hpp"

namespace malvoss::service::automation {
namespace {

using types::AutomationCalendarConfig;
using types::AutomationIntervalConfig;
using types::AutomationScheduleFormConfig;

// A literal that does not parse marks the test as failed and yields a default instant, so the test
// continues without dereferencing an empty result.
TimePoint at(std::string_view rfc3339) {
  auto t = platform::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : TimePoint{};
}

// Maps a missing run to a word no timestamp can equal, so one string comparison checks both
// presence and instant.
std::string text(const std::optional<TimePoint>& t) { return t ? platform::format_rfc3339_nano(*t) : "none"; }

// Both day lists are stored whatever the preset, which lets a case give a preset the wrong list.
// With the default zone UTC, the wall time and the expected instant read the same.
AutomationScheduleFormConfig calendar(std::string preset, int hour, int minute, std::vector<std::int64_t> week = {},
                                      std::vector<std::int64_t> month = {}, std::string zone = "UTC") {
  AutomationScheduleFormConfig f;
  f.mode = "calendar";
  f.calendar = AutomationCalendarConfig{std::move(preset), hour, minute, std::move(week), std::move(month)};
  f.timezone = std::move(zone);
  return f;
}

// With seconds left at 0 the compiler falls back to the minutes. It reads neither of the two text
// values set here.
AutomationScheduleFormConfig interval(std::int64_t seconds, std::int64_t minutes = 0) {
  AutomationScheduleFormConfig f;
  f.mode = "interval";
  f.interval = AutomationIntervalConfig{seconds, "", minutes, "hours"};
  f.timezone = "Asia/Shanghai";
  return f;
}

// Passes a blank fallback zone and a blank top-level mode, so the form alone decides the result.
// The default moment matters to interval forms, whose origin it becomes; calendar specifications
// do not record it.
types::AutomationScheduleSpec compiled(const AutomationScheduleFormConfig& f, TimePoint now = at("2025-06-01T10:00:00Z")) {
  auto s = compile_schedule_spec_at(f, "", "", now);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : types::AutomationScheduleSpec{};
}

TEST(Schedule, CompilationAcceptsAndRefusesForms) {
  struct Case {
    std::string name;
    std::optional<AutomationScheduleFormConfig> form;
    std::string fallback_zone, top_mode;
    std::string want;  // the expression, "interval <seconds>", or the error text
  };
  // Serves two cases: with a top-level mode it must compile, and without one it must be refused.
  AutomationScheduleFormConfig no_mode = interval(600);
  no_mode.mode = "";
  AutomationScheduleFormConfig blank_zone = calendar("daily", 8, 30);
  // Whitespace rather than an empty string, so the case also depends on trimming before the
  // fallback is chosen.
  blank_zone.timezone = " \t";
  AutomationScheduleFormConfig no_calendar = calendar("daily", 8, 30);
  no_calendar.calendar.reset();
  // Limits are tested from both sides where it matters: 299 seconds is refused while 5 minutes,
  // exactly 300 seconds, passes. The monthly case carries week day 9, which would be out of range
  // if the preset looked at it.
  const std::vector<Case> cases = {
      {"hourly", calendar("hourly", 0, 5), "", "", "5 * * * *"},
      {"hourly hour 24", calendar("hourly", 24, 5), "", "", "invalid_automation_schedule"},
      {"daily", calendar("daily", 8, 30), "", "", "30 8 * * *"},
      {"minute 60", calendar("daily", 8, 60), "", "", "invalid_automation_schedule"},
      {"weekly sorted", calendar("weekly", 9, 0, {5, 1, 3}), "", "", "0 9 * * 1,3,5"},
      {"weekly day 7", calendar("weekly", 9, 0, {1, 7}), "", "", "invalid_automation_schedule"},
      {"weekly repeat", calendar("weekly", 9, 0, {1, 3, 1}), "", "", "invalid_automation_schedule"},
      {"weekly none", calendar("weekly", 9, 0), "", "", "invalid_automation_schedule"},
      {"monthly ignores week days", calendar("monthly", 7, 5, {9}, {15, 1}), "", "", "5 7 1,15 * *"},
      {"monthly day 32", calendar("monthly", 7, 5, {}, {32}), "", "", "invalid_automation_schedule"},
      {"preset case matters", calendar("Daily", 8, 30), "", "", "invalid_automation_schedule"},
      {"calendar part missing", no_calendar, "", "", "invalid_automation_schedule"},
      {"interval 299", interval(299), "", "", "invalid_automation_schedule"},
      {"interval from minutes", interval(0, 5), "", "", "interval 300"},
      {"top-level mode disagrees", calendar("daily", 8, 30), "", "interval", "invalid_automation_schedule"},
      {"empty form mode takes top-level", no_mode, "", " interval ", "interval 600"},
      {"no mode at all", no_mode, "", "", "invalid_automation_schedule"},
      {"no form", std::nullopt, "UTC", "calendar", "invalid_automation_schedule"},
      {"blank zone falls back", blank_zone, " Europe/Berlin ", "", "30 8 * * *"},
      {"blank zone, blank fallback", blank_zone, "  ", "", "invalid_automation_timezone"},
      {"unknown zone", calendar("daily", 8, 30, {}, {}, "Mars/Base"), "", "", "invalid_automation_timezone"},
      {"Local is no zone name", calendar("daily", 8, 30, {}, {}, "Local"), "", "", "invalid_automation_timezone"},
  };
  // The half second shows that the origin keeps fractions of a second instead of being cut to
  // whole seconds.
  const TimePoint now = at("2025-06-01T10:00:00.5Z");
  for (const auto& c : cases) {
    auto s = compile_schedule_spec_at(c.form, c.fallback_zone, c.top_mode, now);
    std::string got;
    // The error has to be handled first, because the other branches read the specification, which
    // a refused form does not have.
    if (!s) {
      got = s.error().message();
    } else if (s->spec.mode == "interval") {
      got = "interval " + std::to_string(s->spec.interval_seconds);
      EXPECT_EQ(s->spec.origin_at, "2025-06-01T10:00:00.5Z") << c.name;
      EXPECT_FALSE(s->spec.policy) << c.name;
    } else {
      got = s->spec.expression;
      // Stops the test if the policy is missing, since the next line dereferences it.
      ASSERT_TRUE(s->spec.policy) << c.name;
      EXPECT_EQ(s->spec.policy->month_day_overflow, "last_day") << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
    if (s) {
      EXPECT_EQ(s->spec.version, 2) << c.name;
      EXPECT_TRUE(s->form_config) << c.name;
    }
  }
  // The table compares the expression, which does not contain the zone, so the name taken from the
  // fallback is checked separately. It must be stored without the surrounding spaces.
  auto fallback = compile_schedule_spec_at(blank_zone, " Europe/Berlin ", "", now);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->spec.timezone, "Europe/Berlin");
}

TEST(Schedule, ZoneValidationLoadsWhatTheDatabaseKnows) {
  EXPECT_TRUE(validate_timezone("UTC"));
  EXPECT_TRUE(validate_timezone(" America/New_York "));
  // The first three names are turned away before the zone database is asked, and the last two fail
  // while loading. All must give the same error.
  for (std::string_view bad : {"", "   ", "Local", "Nowhere/City", "../etc/passwd"}) {
    auto z = validate_timezone(bad);
    ASSERT_FALSE(z) << bad;
    EXPECT_EQ(z.error().message(), "invalid_automation_timezone");
  }
}

TEST(Schedule, NextRunsAcrossClockChangesAndShortMonths) {
  struct Case {
    std::string name;
    AutomationScheduleFormConfig form;
    std::string now;
    std::string want;
  };
  // In the New York gap case, now is noon on March 8, after that day's 02:30. March 9 has no
  // 02:30, so the run falls on March 10 at 02:30 EDT, which is 06:30Z. The pairs ending in "once
  // that day" start exactly at the earlier instant of a repeated time and must move to the next
  // date, not to the second reading an hour later.
  const std::vector<Case> cases = {
      // 2025-03-09 02:00 -> 03:00 in New York: 02:30 does not occur that day.
      {"New York gap", calendar("daily", 2, 30, {}, {}, "America/New_York"), "2025-03-08T17:00:00Z",
       "2025-03-10T06:30:00Z"},
      // 2025-03-30 02:00 -> 03:00 in Berlin.
      {"Berlin gap", calendar("daily", 2, 30, {}, {}, "Europe/Berlin"), "2025-03-29T11:00:00Z",
       "2025-03-31T00:30:00Z"},
      // 2025-11-02 01:30 happens twice in New York: the earlier instant (EDT) runs.
      {"New York fold", calendar("daily", 1, 30, {}, {}, "America/New_York"), "2025-11-01T16:00:00Z",
       "2025-11-02T05:30:00Z"},
      {"New York fold, once that day", calendar("daily", 1, 30, {}, {}, "America/New_York"), "2025-11-02T05:30:00Z",
       "2025-11-03T06:30:00Z"},
      // 2025-10-26 02:30 happens twice in Berlin: the earlier instant (CEST) runs.
      {"Berlin fold", calendar("daily", 2, 30, {}, {}, "Europe/Berlin"), "2025-10-25T10:00:00Z",
       "2025-10-26T00:30:00Z"},
      {"Berlin fold, once that day", calendar("daily", 2, 30, {}, {}, "Europe/Berlin"), "2025-10-26T00:30:00Z",
       "2025-10-27T01:30:00Z"},
      {"day 31 in April", calendar("monthly", 9, 0, {}, {31}), "2025-04-10T00:00:00Z", "2025-04-30T09:00:00Z"},
      {"day 31 in February", calendar("monthly", 9, 0, {}, {31}), "2025-02-10T00:00:00Z", "2025-02-28T09:00:00Z"},
      {"day 31 in a leap February", calendar("monthly", 9, 0, {}, {31}), "2024-02-10T00:00:00Z",
       "2024-02-29T09:00:00Z"},
      {"days 15 and 31 in April, first", calendar("monthly", 9, 0, {}, {15, 31}), "2025-04-01T00:00:00Z",
       "2025-04-15T09:00:00Z"},
      {"days 15 and 31 in April, second", calendar("monthly", 9, 0, {}, {15, 31}), "2025-04-15T09:00:00Z",
       "2025-04-30T09:00:00Z"},
      {"day 30 in February", calendar("monthly", 9, 0, {}, {30}), "2025-02-01T00:00:00Z", "2025-02-28T09:00:00Z"},
      {"weekly in the zone", calendar("weekly", 8, 0, {1}, {}, "Asia/Shanghai"), "2025-06-01T00:00:00Z",
       "2025-06-02T00:00:00Z"},
      {"hourly, strictly after", calendar("hourly", 0, 15), "2025-06-01T10:15:00Z", "2025-06-01T11:15:00Z"},
      {"hourly, same hour", calendar("hourly", 0, 15), "2025-06-01T10:14:59Z", "2025-06-01T10:15:00Z"},
      // 01:45 EST, in the repeated hour: 01:30 EST has passed too, so 02:30 EST is next.
      {"hourly in the repeated hour", calendar("hourly", 0, 30, {}, {}, "America/New_York"),
       "2025-11-02T06:45:00Z", "2025-11-02T07:30:00Z"},
  };
  // Each form is compiled at the default moment, which may lie after the case's own now. That has
  // no effect here, as all the cases are calendar schedules.
  for (const auto& c : cases) {
    const auto spec = compiled(c.form);
    EXPECT_EQ(text(compute_next_run_at(&spec, true, at(c.now))), c.want) << c.name;
  }
  // The specification is valid, so the first check below depends on the enabled flag alone.
  const auto spec = compiled(calendar("daily", 8, 0));
  EXPECT_EQ(text(compute_next_run_at(&spec, false, at("2025-06-01T00:00:00Z"))), "none");
  EXPECT_EQ(text(compute_next_run_at(nullptr, true, at("2025-06-01T00:00:00Z"))), "none");
}

// With the origin at 10:00 and one-hour steps, the three instants cover the edges: on the origin
// gives 11:00, on a later grid point gives the following one, and before the origin gives the
// origin itself.
TEST(Schedule, IntervalsCountFromTheMomentOfSaving) {
  const auto spec = compiled(interval(3600), at("2025-06-01T10:00:00Z"));
  EXPECT_EQ(text(compute_next_run_at(&spec, true, at("2025-06-01T10:00:00Z"))), "2025-06-01T11:00:00Z");
  EXPECT_EQ(text(compute_next_run_at(&spec, true, at("2025-06-01T11:00:00Z"))), "2025-06-01T12:00:00Z");
  EXPECT_EQ(text(compute_next_run_at(&spec, true, at("2025-06-01T09:00:00Z"))), "2025-06-01T10:00:00Z");
  auto bad = next_interval_from_origin(at("2025-06-01T10:00:00Z"), "yesterday", 3600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid_automation_schedule");
  // The compiler always writes an origin for intervals, so it is cleared by hand to reach the
  // early return for an empty one.
  auto no_origin = spec;
  no_origin.spec.origin_at.clear();
  EXPECT_EQ(text(compute_next_run_at(&no_origin, true, at("2025-06-01T10:00:00Z"))), "none");
}

TEST(Schedule, CatchUpWindowsOfAnOverdueAutomation) {
  // This instant is a run of each schedule in the table, as a stored next run would be. The
  // interval specification is compiled at 09:00, which puts 10:00 one step after its origin.
  const TimePoint old_next = at("2025-06-01T10:00:00Z");
  const TimePoint now = at("2025-06-01T12:30:00Z");
  struct Case {
    std::string name;
    types::AutomationScheduleSpec spec;
    std::string latest, next;
    std::int64_t missed;
  };
  // For the hourly calendar the walk passes 11:00 and 12:00 before 13:00 exceeds now, hence 2. For
  // the daily one the first step already lands on June 2, so the stored run itself stays the
  // latest and the count is 0.
  const std::vector<Case> cases = {
      {"interval", compiled(interval(3600), at("2025-06-01T09:00:00Z")), "2025-06-01T12:00:00Z",
       "2025-06-01T13:00:00Z", 1},
      {"hourly calendar", compiled(calendar("hourly", 0, 0)), "2025-06-01T12:00:00Z", "2025-06-01T13:00:00Z", 2},
      {"daily, nothing missed", compiled(calendar("daily", 10, 0)), "2025-06-01T10:00:00Z", "2025-06-02T10:00:00Z",
       0},
  };
  for (const auto& c : cases) {
    auto w = compute_occurrence_window(&c.spec, old_next, now);
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    EXPECT_EQ(platform::format_rfc3339_nano(w->latest_due), c.latest) << c.name;
    EXPECT_EQ(platform::format_rfc3339_nano(w->next), c.next) << c.name;
    EXPECT_EQ(w->missed_count, c.missed) << c.name;
  }
  auto bad_zone = compiled(calendar("daily", 10, 0));
  // Replaced after compiling, because the compiler would refuse the name. The window must report
  // the zone error unchanged, not a schedule error.
  bad_zone.spec.timezone = "Nowhere/City";
  auto w = compute_occurrence_window(&bad_zone, old_next, now);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "invalid_automation_timezone");
  // Both day lists have to match, so month days that do qualify cannot help when the week day is
  // impossible. The search gives up at its bound and the window passes that failure on.
  auto never = compiled(calendar("monthly", 10, 0, {}, {31}));
  never.spec.expression = "0 10 31 * 9";  // no day 9 of the week: no match within the search bound
  w = compute_occurrence_window(&never, old_next, now);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "invalid_automation_schedule");
}

TEST(Schedule, SummariesInChinese) {
  struct Case {
    types::AutomationScheduleSpec spec;
    std::string want;
  };
  types::AutomationScheduleSpec broken = compiled(calendar("daily", 8, 30));
  // Three fields instead of five, to show that a malformed expression gives an empty summary
  // rather than a partial one.
  broken.spec.expression = "30 8 *";
  // The two weekly cases differ in input order but compile to the same sorted expression, 0,1,3.
  // The interval cases cover each unit, with 5400 staying in minutes because it is not a whole
  // number of hours.
  const std::vector<Case> cases = {
      {compiled(calendar("hourly", 0, 5)), "每小时的 05 分执行"},
      {compiled(calendar("daily", 8, 30)), "每天 08:30"},
      {compiled(calendar("weekly", 9, 0, {0, 1, 3})), "每周周一、周三、周日 09:00"},
      {compiled(calendar("weekly", 9, 0, {0, 3, 1})), "每周周一、周三、周日 09:00"},
      {compiled(calendar("monthly", 7, 5, {}, {1, 15})), "每月1 日、15 日 07:05"},
      {compiled(interval(7200)), "每 2 小时 执行一次"},
      {compiled(interval(5400)), "每 90 分钟 执行一次"},
      {compiled(interval(172800)), "每 2 天 执行一次"},
      {compiled(interval(301)), "每 301 秒 执行一次"},
      {broken, ""},
  };
  // The expression labels a failing case; it is empty for interval schedules.
  for (const auto& c : cases) EXPECT_EQ(build_automation_summary(&c.spec), c.want) << c.spec.spec.expression;
  // The stored list order does not matter to the description: Sunday, Wednesday, Monday.
  auto unsorted = compiled(calendar("weekly", 9, 0, {1}));
  // Written directly into the specification because the compiler would have sorted the list,
  // leaving the reordering in the summary untested for such input.
  unsorted.spec.expression = "0 9 * * 0,3,1";
  EXPECT_EQ(build_automation_summary(&unsorted), "每周周一、周三、周日 09:00");
  EXPECT_EQ(build_automation_summary(nullptr), "");
}

}  // namespace
}  // namespace malvoss::service::automation
