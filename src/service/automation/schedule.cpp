/*
 * Turns a user's schedule form into either a five-field calendar expression or an interval with an
 * origin, and later answers from that stored text when the automation runs. The compiler writes
 * the expression and next_calendar and build_automation_summary split it again, so all three must
 * agree on the field order: minute, hour, days of month, month, days of week. The specification
 * keeps the zone by name, and the run-time functions load it afresh through validate_timezone
 * before any arithmetic. The catch-up window for calendars is built by calling next_calendar
 * repeatedly, while intervals are solved by division.
 */
#include "service/automation/schedule.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text/fields.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::service::automation {

namespace {

using platform::fail;
using platform::trim_space;
using types::AutomationScheduleSpec;

// Bounds the date walk in next_calendar to nearly eleven years, so an expression that matches no
// date ends in an error instead of an endless loop.
constexpr int kMaxCalendarDays = 4000;
// Bounds the steps of a calendar catch-up window. The densest calendar schedule is hourly, so this
// covers roughly eleven years of overdue runs before the window is refused.
constexpr int kMaxWindowSteps = 100000;

// Drops the parser's error, because callers need to know just whether the field held an integer.
std::optional<std::int64_t> atoi(std::string_view s) {
  auto v = platform::parse_int(s, 10);
  if (!v) return std::nullopt;
  return *v;
}

// An empty field or "*" is no list; parts that are not integers are dropped.
std::vector<std::int64_t> parse_comma_ints(std::string_view field) {
  std::vector<std::int64_t> out;
  if (field.empty() || field == "*") return out;
  while (true) {
    const auto comma = field.find(',');
    // When there is no comma left, substr takes npos as its length and so yields the whole
    // remainder, which lets the last part go through the same line as the others.
    if (auto v = atoi(field.substr(0, comma))) out.push_back(*v);
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return out;
}

// A list a preset uses: non-empty, within [lo, hi], no repeats; sorted and joined by ",".
Result<std::string> compile_day_list(const std::vector<std::int64_t>& days, std::int64_t lo, std::int64_t hi) {
  if (days.empty()) return fail(ErrInvalidAutomationSchedule);
  std::vector<std::int64_t> sorted = days;
  // Sorting puts repeats next to each other, so one comparison with the previous element finds
  // them: {1, 3, 1} becomes {1, 1, 3} and is refused at the second 1. It also gives equal
  // selections equal text, which schedule_definition_changed relies on when it compares
  // expressions.
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] < lo || sorted[i] > hi) return fail(ErrInvalidAutomationSchedule);
    if (i > 0 && sorted[i] == sorted[i - 1]) return fail(ErrInvalidAutomationSchedule);
  }
  return fmt::format("{}", fmt::join(sorted, ","));
}

Result<std::string> compile_calendar_expression(const types::AutomationCalendarConfig& cal) {
  // Both values are checked before the preset is looked at, so an hourly form with hour 24 is
  // refused although its expression would not contain the hour.
  if (cal.hour < 0 || cal.hour > 23 || cal.minute < 0 || cal.minute > 59) return fail(ErrInvalidAutomationSchedule);
  if (cal.preset == "hourly") return fmt::format("{} * * * *", cal.minute);
  if (cal.preset == "daily") return fmt::format("{} {} * * *", cal.minute, cal.hour);
  if (cal.preset == "weekly") {
    // Days run from 0 for Sunday to 6 for Saturday, the numbering that week_day_desc uses as an
    // index. A list left over in days_of_month is ignored here, as days_of_week is for a monthly
    // preset.
    auto days = compile_day_list(cal.days_of_week, 0, 6);
    if (!days) return fail(days.error());
    return fmt::format("{} {} * * {}", cal.minute, cal.hour, *days);
  }
  if (cal.preset == "monthly") {
    auto days = compile_day_list(cal.days_of_month, 1, 31);
    if (!days) return fail(days.error());
    return fmt::format("{} {} {} * *", cal.minute, cal.hour, *days);
  }
  return fail(ErrInvalidAutomationSchedule);
}

// Settles the mode from two places and rejects a form that is absent, which is what allows
// compile_schedule_spec_at to dereference the form once this has succeeded.
Result<std::string> resolve_schedule_mode(std::string_view top_level_mode,
                                          const std::optional<types::AutomationScheduleFormConfig>& form) {
  if (!form) return fail(ErrInvalidAutomationSchedule);
  const std::string_view top = trim_space(top_level_mode);
  std::string_view mode = trim_space(form->mode);
  // A blank form mode takes the top-level one. If both are blank, mode stays empty and fails the
  // next check.
  if (mode.empty()) mode = top;
  if (mode != kModeCalendar && mode != kModeInterval) return fail(ErrInvalidAutomationSchedule);
  if (!top.empty() && top != mode) return fail(ErrInvalidAutomationSchedule);
  return std::string(mode);
}

// The civil date `days` after (y, m, d).
date::year_month_day add_days(const date::year_month_day& ymd, int days) {
  // Counting in sys_days carries over month and year ends, so April 30 plus one day is May 1.
  return date::year_month_day{date::sys_days(ymd) + date::days(days)};
}

// The instant of a wall time in `zone`: the earliest instant whose reading is that date and time.
// In a gap the result reads differently, and callers compare. Offsets 12 hours either side
// cover the two sides of any transition.
Result<TimePoint> construct_local_time(const date::year_month_day& ymd, int hour, int minute,
                                       const date::time_zone* zone) {
  const int y = static_cast<int>(ymd.year());
  const int mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
  const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  auto base = platform::make_time(y, mo, d, hour, minute, 0, 0, zone);
  if (!base) return fail(ErrInvalidAutomationSchedule);
  TimePoint best = *base;
  // On 2025-11-02 in New York the probes for 01:30 see offsets of -4 and -5 hours, giving
  // candidates 05:30Z and 06:30Z. Both read 01:30 locally, and the earlier one is kept whichever
  // of them make_time had chosen.
  for (auto probe : {*base - std::chrono::hours(12), *base + std::chrono::hours(12)}) {
    platform::CivilTime c{y, mo, d, hour, minute, 0, 0, platform::civil_time(probe, zone).offset_seconds};
    auto t = platform::to_time(c);
    if (!t || *t >= best) continue;
    const platform::CivilTime back = platform::civil_time(*t, zone);
    // The candidate must read back as the requested wall time. In the New York gap of 2025-03-09,
    // 02:30 with offset -4 is 06:30Z, which reads 01:30; without this check it could replace the
    // base with an instant before the clock change.
    if (back.year == y && back.month == mo && back.day == d && back.hour == hour && back.minute == minute) best = *t;
  }
  return best;
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An empty list places no restriction, and when both lists are filled the date must satisfy both.
// The compiled presets fill at most one of them.
bool matches_calendar(const platform::CivilTime& c, const std::vector<std::int64_t>& days_of_week,
                      const std::vector<std::int64_t>& days_of_month,
                      const std::optional<types::AutomationSchedulePolicy>& policy) {
  if (!days_of_month.empty()) {
    bool ok = contains(days_of_month, c.day);
    if (!ok && policy && policy->month_day_overflow == kOverflowLastDay) {
      const date::year_month_day_last last{date::year(c.year), date::month_day_last(date::month(c.month))};
      const auto last_day = static_cast<std::int64_t>(static_cast<unsigned>(last.day()));
      const std::int64_t max_listed = *std::max_element(days_of_month.begin(), days_of_month.end());
      // The last day stands in for listed days the month lacks. With {15, 31}, April 30 matches
      // because 30 < 31; with {15}, February 28 does not because 28 is not below 15. If several
      // listed days are missing, they share that single run.
      ok = c.day == last_day && last_day < max_listed;
    }
    if (!ok) return false;
  }
  return days_of_week.empty() || contains(days_of_week, c.weekday);
}

// Starts from the given minute within the local hour of the instant and moves forward by elapsed
// hours rather than wall hours, so a skipped hour needs no special case.
Result<TimePoint> next_hourly(TimePoint instant, std::int64_t minute, const date::time_zone* zone) {
  if (minute < 0 || minute > 59) return fail(ErrInvalidAutomationSchedule);
  const platform::CivilTime c = platform::civil_time(instant, zone);
  auto t = construct_local_time(date::year_month_day{date::year(c.year), date::month(c.month), date::day(c.day)},
                                c.hour, static_cast<int>(minute), zone);
  if (!t) return fail(t.error());
  // One hour normally suffices; a repeated hour may need a second.
  for (int i = 0; i < 3 && *t <= instant; ++i) *t += std::chrono::hours(1);
  return *t;
}

// Uses the largest unit that divides the value exactly, so nothing is rounded: 172800 gives 2
// days, 90000 gives 25 hours and 5400 gives 90 minutes. Values below 60, zero included, stay in
// seconds.
std::string format_interval(std::int64_t s) {
  if (s >= 86400 && s % 86400 == 0) return fmt::format("{} 天", s / 86400);
  if (s >= 3600 && s % 3600 == 0) return fmt::format("{} 小时", s / 3600);
  if (s < 60 || s % 60 != 0) return fmt::format("{} 秒", s);
  return fmt::format("{} 分钟", s / 60);
}

std::string week_day_desc(std::vector<std::int64_t> days) {
  static constexpr std::array<std::string_view, 7> kNames = {"周日", "周一", "周二", "周三",
                                                             "周四", "周五", "周六"};
  // Must come before the lookup below, since the remaining values index a table of seven names.
  std::erase_if(days, [](std::int64_t d) { return d < 0 || d > 6; });
  // Monday first, Sunday last.
  std::stable_sort(days.begin(), days.end(),
                   [](std::int64_t a, std::int64_t b) { return a != 0 && (b == 0 || a < b); });
  std::vector<std::string_view> names;
  for (auto d : days) names.push_back(kNames[static_cast<std::size_t>(d)]);
  return fmt::format("{}", fmt::join(names, "、"));
}

std::string month_day_desc(const std::vector<std::int64_t>& days) {
  std::vector<std::string> parts;
  for (auto d : days) parts.push_back(fmt::format("{} 日", d));
  return fmt::format("{}", fmt::join(parts, "、"));
}

}  // namespace

Result<const date::time_zone*> validate_timezone(std::string_view name) {
  const std::string_view trimmed = trim_space(name);
  if (trimmed.empty() || trimmed == "Local") return fail(ErrInvalidAutomationTimezone);
  auto zone = platform::load_location(trimmed);
  if (!zone) return fail(ErrInvalidAutomationTimezone);
  return *zone;
}

// The checks run in the order mode, zone, then the part that belongs to the mode, so a form with
// several mistakes reports the first of these. The form itself is stored as given, while mode and
// zone are stored trimmed.
Result<AutomationScheduleSpec> compile_schedule_spec_at(const std::optional<types::AutomationScheduleFormConfig>& form,
                                                        std::string_view fallback_timezone,
                                                        std::string_view top_level_mode, TimePoint now) {
  auto mode = resolve_schedule_mode(top_level_mode, form);
  if (!mode) return fail(mode.error());
  std::string_view zone_name = trim_space(form->timezone);
  // The fallback replaces a blank zone only. A form that names an unknown zone is refused even
  // when the fallback is good.
  if (zone_name.empty()) zone_name = trim_space(fallback_timezone);
  if (auto zone = validate_timezone(zone_name); !zone) return fail(zone.error());

  AutomationScheduleSpec spec;
  spec.form_config = form;
  spec.spec.version = types::kAutomationScheduleVersion;
  spec.spec.mode = *mode;
  spec.spec.timezone = std::string(zone_name);
  if (*mode == kModeCalendar) {
    if (!form->calendar) return fail(ErrInvalidAutomationSchedule);
    auto expr = compile_calendar_expression(*form->calendar);
    if (!expr) return fail(expr.error());
    spec.spec.expression = std::move(*expr);
    // Stored with every calendar preset, though matches_calendar consults it just when days of the
    // month are listed.
    spec.spec.policy = types::AutomationSchedulePolicy{std::string(kOverflowLastDay)};
    return spec;
  }
  if (!form->interval) return fail(ErrInvalidAutomationSchedule);
  std::int64_t seconds = form->interval->interval_seconds;
  // Minutes count only when the seconds are exactly zero: 0 seconds and 5 minutes give 300, which
  // just meets the minimum. Negative seconds are refused rather than replaced by the minutes.
  if (seconds == 0) seconds = form->interval->interval_minutes * 60;
  if (seconds < kMinIntervalSeconds) return fail(ErrInvalidAutomationSchedule);
  spec.spec.interval_seconds = seconds;
  // The moment of compiling becomes the origin of the grid, so the first run falls one full
  // interval later.
  spec.spec.origin_at = platform::format_rfc3339_nano(now);
  return spec;
}

Result<TimePoint> next_calendar(TimePoint instant, std::string_view expression,
                                const std::optional<types::AutomationSchedulePolicy>& policy,
                                const date::time_zone* zone) {
  const auto f = platform::fields(expression);
  if (f.size() != 5) return fail(ErrInvalidAutomationSchedule);
  const auto minute = atoi(f[0]);
  if (!minute) return fail(ErrInvalidAutomationSchedule);
  const auto days_of_week = parse_comma_ints(f[4]);
  const auto days_of_month = parse_comma_ints(f[2]);
  // The hourly form leaves here, before the hour is parsed, because its hour field is a star.
  // next_hourly checks the range of the minute itself.
  if (f[1] == "*") return next_hourly(instant, *minute, zone);
  const auto hour = atoi(f[1]);
  if (!hour || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return fail(ErrInvalidAutomationSchedule);

  // The walk begins with the local date of the instant, which may differ from its UTC date.
  // Today's run is still considered and is dropped below if it is not later than the instant.
  const platform::CivilTime start = platform::civil_time(instant, zone);
  const date::year_month_day first{date::year(start.year), date::month(start.month), date::day(start.day)};
  for (int i = 0; i < kMaxCalendarDays; ++i) {
    auto t = construct_local_time(add_days(first, i), static_cast<int>(*hour), static_cast<int>(*minute), zone);
    if (!t) return fail(t.error());
    const platform::CivilTime c = platform::civil_time(*t, zone);
    if (c.hour != *hour || c.minute != *minute) continue;  // skipped by a clock change
    if (*t <= instant) continue;
    if (matches_calendar(c, days_of_week, days_of_month, policy)) return *t;
  }
  return fail(ErrInvalidAutomationSchedule);
}

Result<TimePoint> next_interval_from_origin(TimePoint instant, std::string_view origin_at,
                                            std::int64_t interval_seconds) {
  if (interval_seconds <= 0) return fail(ErrInvalidAutomationSchedule);
  auto origin = platform::parse_rfc3339(origin_at);
  if (!origin) return fail(ErrInvalidAutomationSchedule);
  if (instant < *origin) return *origin;
  const std::chrono::nanoseconds interval = std::chrono::seconds(interval_seconds);
  // Division gives the whole intervals elapsed, and the added one makes the result strictly later.
  // With origin 10:00 and one hour, an instant of 11:00 gives 1 + 1 = 2 steps, hence 12:00. An
  // instant before the origin has already returned the origin.
  const auto steps = (instant - *origin) / interval + 1;
  return *origin + interval * steps;
}

std::optional<TimePoint> compute_next_run_at(const AutomationScheduleSpec* spec, bool enabled, TimePoint now) {
  if (!spec || !enabled) return std::nullopt;
  const auto& s = spec->spec;
  auto zone = validate_timezone(s.timezone);
  if (!zone) return std::nullopt;
  // Starting as a failure makes an unrecognised mode end in nullopt like any other failed
  // calculation.
  Result<TimePoint> next = fail(ErrInvalidAutomationSchedule);
  if (s.mode == kModeCalendar) {
    next = next_calendar(now, s.expression, s.policy, *zone);
  } else if (s.mode == kModeInterval) {
    if (s.origin_at.empty()) return std::nullopt;
    next = next_interval_from_origin(now, s.origin_at, s.interval_seconds);
  }
  if (!next) return std::nullopt;
  return *next;
}

Result<OccurrenceWindow> compute_occurrence_window(const AutomationScheduleSpec* spec, TimePoint old_next_run_at,
                                                   TimePoint now) {
  if (!spec) return fail(ErrInvalidAutomationSchedule);
  const auto& s = spec->spec;
  auto zone = validate_timezone(s.timezone);
  if (!zone) return fail(zone.error());
  if (s.mode == kModeCalendar) {
    // The stored next run is taken as an occurrence without testing it against the expression, and
    // it remains latest_due if nothing else fell due.
    TimePoint cursor = old_next_run_at;
    std::int64_t count = 0;
    for (int i = 0; i < kMaxWindowSteps; ++i) {
      auto next = next_calendar(cursor + std::chrono::nanoseconds(1), s.expression, s.policy, *zone);
      if (!next) return fail(next.error());
      // For an hourly schedule with old next run 10:00 and now 12:30, the cursor moves to 11:00
      // and 12:00, count reaches 2, and 13:00 ends the loop as the next run.
      if (*next > now) return OccurrenceWindow{cursor, count, *next};
      cursor = *next;
      ++count;
    }
    return fail(ErrInvalidAutomationSchedule);
  }
  if (s.mode == kModeInterval) {
    if (s.origin_at.empty()) return fail(ErrInvalidAutomationSchedule);
    // Answers before the division below, which a zero interval would break.
    if (s.interval_seconds <= 0) return OccurrenceWindow{platform::kZeroTime, 0, now};
    if (now < old_next_run_at) return OccurrenceWindow{old_next_run_at, 0, old_next_run_at};
    const std::chrono::nanoseconds interval = std::chrono::seconds(s.interval_seconds);
    // From 10:00 to 12:30 with one-hour steps k is 2, so the latest due run is 12:00 and the next
    // is 13:00, without visiting the runs between.
    const std::int64_t k = (now - old_next_run_at) / interval;
    const TimePoint latest = old_next_run_at + interval * k;
    return OccurrenceWindow{latest, std::max<std::int64_t>(k - 1, 0), latest + interval};
  }
  return fail(ErrInvalidAutomationSchedule);
}

std::string build_automation_summary(const AutomationScheduleSpec* spec) {
  if (!spec) return {};
  const auto& s = spec->spec;
  if (s.mode == kModeInterval) return fmt::format("每 {} 执行一次", format_interval(s.interval_seconds));
  if (s.mode != kModeCalendar) return {};
  const auto f = platform::fields(s.expression);
  if (f.size() != 5) return {};
  const std::int64_t minute = atoi(f[0]).value_or(0);
  if (f[1] == "*") return fmt::format("每小时的 {:02d} 分执行", minute);
  const std::string time = fmt::format("{:02d}:{:02d}", atoi(f[1]).value_or(0), minute);
  const auto days_of_month = parse_comma_ints(f[2]);
  // Days of the month are looked at before days of the week, so an expression with both is
  // described by the former. An expression with neither is daily.
  if (!days_of_month.empty()) return fmt::format("每月{} {}", month_day_desc(days_of_month), time);
  const auto days_of_week = parse_comma_ints(f[4]);
  if (!days_of_week.empty()) return fmt::format("每周{} {}", week_day_desc(days_of_week), time);
  return fmt::format("每天 {}", time);
}

// The origin is left out of the comparison, so compiling the same interval form again at a later
// moment does not count as a change. An absent policy compares equal to one with an empty overflow
// value.
bool schedule_definition_changed(const AutomationScheduleSpec* old_spec, const AutomationScheduleSpec* new_spec) {
  if (!old_spec || !new_spec) return true;
  const auto& a = old_spec->spec;
  const auto& b = new_spec->spec;
  const auto overflow = [](const types::AutomationScheduleSpecItem& s) {
    return s.policy ? s.policy->month_day_overflow : std::string();
  };
  return a.mode != b.mode || a.timezone != b.timezone || a.interval_seconds != b.interval_seconds ||
         a.expression != b.expression || overflow(a) != overflow(b);
}

}  // namespace malvoss::service::automation
