// The schedule of an automation as a client enters it, and the form the automation service
// stores from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json_record.hpp"
#include "types/automation.hpp"

namespace malvoss::api::response {

struct AutomationIntervalInput {
  std::int64_t interval_seconds = 0;
  std::int64_t interval_minutes = 0;
  std::string interval_unit;
  static constexpr auto json_record() {
    using T = AutomationIntervalInput;
    namespace json = platform::json;
    return json::record("AutomationIntervalInput",
                        json::field("interval_seconds", &T::interval_seconds, json::omitempty),
                        json::field("interval_minutes", &T::interval_minutes, json::omitempty),
                        json::field("interval_unit", &T::interval_unit, json::omitempty));
  }
};

struct AutomationScheduleInput {
  std::string mode;
  std::optional<types::AutomationCalendarConfig> calendar;
  std::optional<AutomationIntervalInput> interval;
  std::string timezone;
  static constexpr auto json_record() {
    using T = AutomationScheduleInput;
    namespace json = platform::json;
    return json::record("AutomationScheduleInput", json::field("mode", &T::mode),
                        json::field("calendar", &T::calendar, json::omitempty),
                        json::field("interval", &T::interval, json::omitempty),
                        json::field("timezone", &T::timezone, json::omitempty));
  }
};

// Mode, time zone and calendar carried over; an interval becomes an interval config without an
// anchor. An absent input gives an absent form.
std::optional<types::AutomationScheduleFormConfig> form_config(const std::optional<AutomationScheduleInput>& in);

}  // namespace malvoss::api::response
