// The `automation` command: list, show, create, change, pause or enable and delete the caller's
// scheduled automations. Every flag check runs before any request; a failed check or call is
// the command's error ("create automation: ..."), and the process ends with status 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client.hpp"
#include "cli/printers.hpp"
#include "platform/base/error.hpp"
#include "platform/cli/command.hpp"

namespace malvoss::cli {

struct ClientCommands;

// The schedule flags of `create` and `update`.
struct AutomationScheduleOptions {
  std::string mode, timezone, preset;
  std::int64_t minute = 0, hour = 0;
  std::string days_of_week, days_of_month;
  std::int64_t interval_minutes = 0;
};

struct AutomationFlags {
  bool json = false;
  std::uint64_t user_id = 0;
  // ls
  std::string keyword, status, mode;
  std::int64_t offset = 0, limit = 0;
  // create and update
  std::string name, prompt, project_id;
  bool new_project = false;
  AutomationScheduleOptions schedule;
};

// "enabled" (true) or "paused" (false), trimmed and in any letter case.
platform::Result<bool> parse_automation_status(std::string_view value);
// As parse_automation_status, but a blank value is "--status is required".
platform::Result<bool> parse_required_automation_status(std::string_view value);
// A comma-separated list of distinct integers in [lo, hi], in the order given.
platform::Result<std::vector<std::int64_t>> parse_automation_days(std::string_view text, std::int64_t lo,
                                                                  std::int64_t hi);

struct BuiltSchedule {
  api::response::AutomationScheduleInput schedule;
  std::string timezone;  // "" on an update without --timezone
};
// The server's schedule input from the flags; a create without a zone gets "Asia/Shanghai".
platform::Result<BuiltSchedule> build_automation_schedule(bool creating, const AutomationScheduleOptions& o);
// Whether a schedule flag other than --timezone was given on the command line.
bool has_automation_schedule_change(const platform::Command& c);

// RFC 3339 to the second in `zone`; UTC when the zone is empty or does not load.
std::string format_automation_time(platform::TimePoint t, std::string_view zone);

void print_automation_list(const Printer& p, const Fetched<service::automation::AutomationList>& list);
void print_automation(const Printer& p, const Fetched<service::automation::Automation>& a);

std::unique_ptr<platform::Command> new_automation_command(ClientCommands& cc);

}  // namespace malvoss::cli
