// The schedule of an automation: the form a user fills in compiled into the stored version-2
// specification, its next run, the catch-up window of an overdue automation, and the one-line
// summary. Pure functions of their arguments and the zone database.
//
// Calendar searches walk civil dates in the schedule's zone, each date once, for at most 4000
// days; a wall time that the clocks skip does not occur that day, and one that they repeat
// occurs once, at its earlier instant. Every result is in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "types/automation.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace malvoss::service::automation {

using platform::Result;
using platform::TimePoint;

inline const platform::Error ErrInvalidAutomationSchedule = platform::Error::make("invalid_automation_schedule");
inline const platform::Error ErrInvalidAutomationTimezone = platform::Error::make("invalid_automation_timezone");

inline constexpr std::string_view kModeCalendar = "calendar";
inline constexpr std::string_view kModeInterval = "interval";
inline constexpr std::string_view kOverflowLastDay = "last_day";
inline constexpr std::int64_t kMinIntervalSeconds = 300;

struct OccurrenceWindow {
  TimePoint latest_due{};  // kZeroTime for a non-positive interval
  std::int64_t missed_count = 0;
  TimePoint next{};
};

// A name that is blank after trimming, or that the zone database cannot load, is refused with
// ErrInvalidAutomationTimezone. "UTC" loads (as nullptr); "Local" is no zone name.
Result<const date::time_zone*> validate_timezone(std::string_view name);

// The new specification of a form (absent: refused). The form's mode wins over the top-level
// one, which must agree when given; the form's zone over the fallback. Interval schedules count
// from `now`.
Result<types::AutomationScheduleSpec> compile_schedule_spec_at(
    const std::optional<types::AutomationScheduleFormConfig>& form, std::string_view fallback_timezone,
    std::string_view top_level_mode, TimePoint now);

// The first occurrence strictly after `now`; none for a missing specification, a disabled
// automation, a bad zone or mode, an interval without origin or a failed search.
std::optional<TimePoint> compute_next_run_at(const types::AutomationScheduleSpec* spec, bool enabled, TimePoint now);

// For a due automation whose stored next run is `old_next_run_at` (not after now): the last
// occurrence not after now, the occurrences skipped before it, and the next one after now.
// Interval windows count on the grid of `old_next_run_at`.
Result<OccurrenceWindow> compute_occurrence_window(const types::AutomationScheduleSpec* spec,
                                                   TimePoint old_next_run_at, TimePoint now);

// The Chinese one-liner shown with an automation; empty when none applies.
std::string build_automation_summary(const types::AutomationScheduleSpec* spec);

// Whether two specifications differ in what decides their run times (mode, zone, interval,
// expression, overflow policy); either missing counts as changed.
bool schedule_definition_changed(const types::AutomationScheduleSpec* old_spec,
                                 const types::AutomationScheduleSpec* new_spec);

// Exposed for tests: the occurrence after `instant` of a compiled specification.
Result<TimePoint> next_calendar(TimePoint instant, std::string_view expression,
                                const std::optional<types::AutomationSchedulePolicy>& policy,
                                const date::time_zone* zone);
Result<TimePoint> next_interval_from_origin(TimePoint instant, std::string_view origin_at,
                                            std::int64_t interval_seconds);

}  // namespace malvoss::service::automation
