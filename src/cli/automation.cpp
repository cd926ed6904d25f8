/*
 * Turns `automation` command lines into requests and prints the replies. Flag values are bound
 * into the shared cc.automation; a subcommand's run function reads them from there, checks them
 * where needed, builds its request and wraps it in a ClientCall, which run_client_call supplies
 * with context, endpoint and printer. The parse and build helpers return a Result, so the first
 * bad value ends the run before any call is made. Printers write either the server's raw JSON or
 * tab-separated text that elastic_columns aligns. The command holds references into cc, so cc must
 * outlive it.
 */
#include "cli/automation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <chrono>

#include "cli/commands.hpp"
#include "platform/json/json.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "platform/time/zoned_time.hpp"

namespace malvoss::cli {

namespace {

namespace am = service::automation;
namespace json = platform::json;
using platform::Command;
using platform::fail;
using platform::go_quote;
using platform::Result;
using platform::Status;
using platform::trim_space;

// Applied by build_automation_schedule to a create only. The help text of --timezone names the
// same zone, so the two have to change together.
constexpr std::string_view kDefaultTimezone = "Asia/Shanghai";

// Loads the zone only to learn whether it exists. The error quotes the name and keeps the cause,
// as in: invalid timezone "Mars/Olympus": unknown time zone Mars/Olympus.
Status check_zone(std::string_view zone) {
  auto loc = platform::load_location(zone);
  if (!loc) return fail(platform::wrap(loc.error(), fmt::format("invalid timezone {}", go_quote(zone))));
  return {};
}

// Zero and empty defaults matter here: build_automation_schedule judges by value and takes 0 or ""
// as not given. A different default would make it reject command lines that never used the flag.
void add_schedule_flags(Command& c, AutomationScheduleOptions& o) {
  auto& f = c.flags();
  f.string(o.mode, "mode", "", "Schedule mode: calendar or interval");
  f.string(o.timezone, "timezone", "", "IANA timezone (default: Asia/Shanghai)");
  f.string(o.preset, "preset", "", "Calendar preset: hourly, daily, weekly, or monthly");
  f.integer(o.minute, "minute", 0, "Minute of hour (0-59)");
  f.integer(o.hour, "hour", 0, "Hour of day (0-23)");
  f.string(o.days_of_week, "days-of-week", "", "Weekly days, comma-separated (0=Sunday through 6=Saturday)");
  f.string(o.days_of_month, "days-of-month", "", "Monthly dates, comma-separated (1-31)");
  f.integer(o.interval_minutes, "interval-minutes", 0, "Interval in minutes (minimum 5)");
}


// Puts the name of the failed action before the error, giving the "create automation: ..." form.
Status wrapped(std::string_view prefix, const platform::Error& e) { return fail(platform::wrap(e, std::string(prefix))); }

// The created and updated times with the offset the server wrote them in.
struct ServerTimes {
  platform::ZonedTime created_at{};
  platform::ZonedTime updated_at{};
  // Only these two keys are read out of the raw automation; print_automation takes everything else
  // from the decoded value.
  static constexpr auto json_record() {
    return json::record("Automation", json::field("created_at", &ServerTimes::created_at),
                        json::field("updated_at", &ServerTimes::updated_at));
  }
};

// Flooring to whole seconds leaves the nanosecond formatter no fraction to print, and the offset
// is passed on unchanged: 02:05:09.5Z becomes 02:05:09Z, and 10:00:00+08:00 stays as it is.
std::string format_as_sent(const platform::ZonedTime& t) {
  return platform::format_rfc3339_nano(
      platform::ZonedTime{std::chrono::floor<std::chrono::seconds>(t.at), t.offset_seconds});
}

}  // namespace

// The error quotes the value as typed, before trimming and lowercasing, so " Off " is shown with
// its blanks and capital.
Result<bool> parse_automation_status(std::string_view value) {
  const std::string v = platform::to_lower(trim_space(value));
  if (v == "enabled") return true;
  if (v == "paused") return false;
  return fail(fmt::format("invalid status {}; valid values: enabled, paused", go_quote(value)));
}

Result<bool> parse_required_automation_status(std::string_view value) {
  if (trim_space(value).empty()) return fail("--status is required");
  return parse_automation_status(value);
}

// Cuts the text at each comma and trims the pieces, so " 31, 1 ,15" gives 31, 1, 15 without
// sorting. The first bad piece fails the whole list.
Result<std::vector<std::int64_t>> parse_automation_days(std::string_view text, std::int64_t lo, std::int64_t hi) {
  if (trim_space(text).empty()) return fail("a non-empty comma-separated value is required");
  // One message serves for a piece that is no number, is out of range or is repeated.
  const std::string bad = fmt::format("values must be unique integers between {} and {}", lo, hi);
  std::vector<std::int64_t> days;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = trim_space(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    auto n = platform::parse_int(piece, 10);
    // The linear search for duplicates stays cheap, because distinct values in [lo, hi] bound the
    // list: with 1 to 31, a 32nd piece must fail.
    if (!n || *n < lo || *n > hi || std::find(days.begin(), days.end(), *n) != days.end()) return fail(bad);
    days.push_back(*n);
    // The test comes after the push, so the piece behind the last comma is kept. For a trailing
    // comma, start equals the text's length, which substr allows; the piece is then empty and
    // still goes through the parser.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return days;
}

// Checks run in a fixed order, mode, then zone, then the flags of that mode, and the first failure
// is returned. Mode and zone are trimmed but the preset is not, and mode and preset are
// case-sensitive: "Calendar" is refused.
Result<BuiltSchedule> build_automation_schedule(bool creating, const AutomationScheduleOptions& o) {
  const std::string mode(trim_space(o.mode));
  if (mode != "calendar" && mode != "interval") return fail("--mode must be calendar or interval");
  std::string zone(trim_space(o.timezone));
  // An update without a zone keeps it empty, and an empty zone skips the check below.
  if (creating && zone.empty()) zone = kDefaultTimezone;
  if (!zone.empty()) {
    if (auto st = check_zone(zone); !st) return fail(st.error());
  }
  BuiltSchedule out;
  out.schedule.mode = mode;
  // The zone is kept twice: inside the schedule and beside it. Create copies the second into the
  // request's own timezone field; update fills that field from --timezone instead.
  out.schedule.timezone = zone;
  out.timezone = zone;
  // Looks at the untrimmed text, so a days flag holding only blanks still counts as given.
  const bool days_given = !o.days_of_week.empty() || !o.days_of_month.empty();
  if (mode == "calendar") {
    const std::string& preset = o.preset;
    if (preset != "hourly" && preset != "daily" && preset != "weekly" && preset != "monthly")
      return fail("--preset must be hourly, daily, weekly, or monthly");
    if (o.minute < 0 || o.minute > 59) return fail("--minute must be between 0 and 59");
    types::AutomationCalendarConfig cal;
    cal.preset = preset;
    cal.minute = o.minute;
    // Every preset but hourly takes an hour. For hourly the test is on the value, so an explicit
    // --hour 0 passes while --hour 3 is refused.
    if (preset != "hourly") {
      if (o.hour < 0 || o.hour > 23) return fail("--hour must be between 0 and 23");
      cal.hour = o.hour;
    } else if (o.hour != 0 || days_given) {
      return fail("--hour, --days-of-week, and --days-of-month are not valid with --preset hourly");
    }
    // The day parser refuses blank text, which makes --days-of-week compulsory for weekly. With
    // any other preset the same flag is an error instead of being ignored. Monthly and
    // --days-of-month follow the same pattern below.
    if (preset == "weekly") {
      auto d = parse_automation_days(o.days_of_week, 0, 6);
      if (!d) return fail("--days-of-week: " + d.error().message());
      cal.days_of_week = std::move(*d);
    } else if (!o.days_of_week.empty()) {
      return fail("--days-of-week is only valid with --preset weekly");
    }
    if (preset == "monthly") {
      auto d = parse_automation_days(o.days_of_month, 1, 31);
      if (!d) return fail("--days-of-month: " + d.error().message());
      cal.days_of_month = std::move(*d);
    } else if (!o.days_of_month.empty()) {
      return fail("--days-of-month is only valid with --preset monthly");
    }
    out.schedule.calendar = std::move(cal);
    return out;
  }
  // Judged by value, so --minute 0 passes in interval mode while --minute 5 is refused.
  if (!o.preset.empty() || o.hour != 0 || o.minute != 0 || days_given)
    return fail("calendar flags are not valid with --mode interval");
  // The flag's default of 0 fails here too, so leaving out --interval-minutes gives the same
  // message as a value of 4.
  if (o.interval_minutes < 5) return fail("--interval-minutes must be at least 5");
  api::response::AutomationIntervalInput iv;
  iv.interval_minutes = o.interval_minutes;
  out.schedule.interval = iv;
  return out;
}

// Asks whether a flag was typed, not what it holds, so --minute 0 counts as a change. --timezone
// is left out because an update may send a zone without any schedule.
bool has_automation_schedule_change(const Command& c) {
  for (std::string_view name : {"mode", "preset", "minute", "hour", "days-of-week", "days-of-month", "interval-minutes"})
    if (c.flag_changed(name)) return true;
  return false;
}

std::string format_automation_time(platform::TimePoint t, std::string_view zone) {
  // A null zone makes format_time write UTC, so an empty zone and one that fails to load both end
  // up with a "Z" time and no error.
  const date::time_zone* tz = nullptr;
  if (!zone.empty()) {
    if (auto loc = platform::load_location(zone)) tz = *loc;
  }
  return platform::format_time(t, platform::kRFC3339, tz);
}

// JSON mode prints only the items, without the total and paging. Text mode sends the table to out
// and the totals to err, so redirected output holds nothing but the table. An empty list prints
// neither header nor totals.
void print_automation_list(const Printer& p, const Fetched<am::AutomationList>& list) {
  if (p.json) {
    p.out << list_items_json(list.raw);
    return;
  }
  const auto& l = list.value;
  if (l.items.empty()) {
    p.out << "No automations found.\n";
    return;
  }
  // Eight tab-separated columns; the row format below must keep the same number and order.
  std::string s = "PUBLIC_ID\tNAME\tSTATUS\tMODE\tSCHEDULE\tTIMEZONE\tNEXT_RUN_AT\tPROJECT_ID\n";
  for (const auto& a : l.items) {
    // A missing next run becomes an empty cell, which keeps the project id in its own column.
    const std::string next = a.next_run_at ? format_automation_time(*a.next_run_at, a.timezone) : "";
    s += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", a.public_id, a.name, a.enabled ? "enabled" : "paused",
                     a.schedule_mode, a.summary, a.timezone, next, a.project_public_id);
  }
  p.out << platform::elastic_columns(s, 3);
  p.err << fmt::format("\nTotal: {}, Offset: {}, Limit: {}\n", l.total, l.offset, l.limit);
}

void print_automation(const Printer& p, const Fetched<am::Automation>& fetched) {
  if (p.json) {
    print_raw_json(p.out, fetched.raw);
    return;
  }
  const auto& a = fetched.value;
  // Two readings of the same times: first the decoded instants, then the raw JSON, which still has
  // the offset the server wrote. The result of the decode is dropped because the first reading is
  // there to fall back on, also when raw is empty.
  ServerTimes times{platform::in_zone(a.created_at, nullptr), platform::in_zone(a.updated_at, nullptr)};
  if (!fetched.raw.empty()) (void)json::decode_into(fetched.raw, times);
  std::string s = fmt::format("PublicID:\t{}\nName:\t{}\nPrompt:\t{}\nStatus:\t{}\nMode:\t{}\nSchedule:\t{}\nTimezone:\t{}\n",
                              a.public_id, a.name, a.instruction, a.enabled ? "enabled" : "paused", a.schedule_mode,
                              a.summary, a.timezone);
  // Optional lines are left out altogether, unlike in the list, where an empty cell holds the
  // place.
  if (a.next_run_at) s += fmt::format("NextRunAt:\t{}\n", format_automation_time(*a.next_run_at, a.timezone));
  if (!a.project_public_id.empty()) s += fmt::format("ProjectID:\t{}\n", a.project_public_id);
  s += fmt::format("CreatedAt:\t{}\nUpdatedAt:\t{}\n", format_as_sent(times.created_at), format_as_sent(times.updated_at));
  p.out << platform::elastic_columns(s, 3);
}

// Several subcommands bind the same fields: name, prompt, project id and schedule flags serve both
// create and update, and status serves ls as well. Their defaults agree, so the order of
// registration does not matter; a new binding with another default would break that.
std::unique_ptr<Command> new_automation_command(ClientCommands& cc) {
  auto automation = platform::new_command("automation", "Manage automations");
  auto& f = cc.automation;
  // Persistent flags belong to the parent and reach the subcommands, so --user-id may stand before
  // or after the subcommand's name.
  automation->persistent_flags().boolean(f.json, "json", false, "Output in JSON format");
  automation->persistent_flags().uint64(f.user_id, "user-id", 0, "Target user ID");

  auto ls = platform::new_command("ls", "List automations");
  ls->args = platform::arbitrary_args();
  ls->flags().string(f.keyword, "keyword", "", "Filter by name or instruction keyword");
  ls->flags().string(f.status, "status", "", "Filter by status: enabled or paused");
  ls->flags().string(f.mode, "mode", "", "Filter by mode: calendar or interval");
  ls->flags().integer(f.offset, "offset", 0, "Pagination offset");
  ls->flags().integer(f.limit, "limit", 20, "Pagination limit");
  ls->run = [&cc, &f](Command& c, const Command::Args&) -> Status {
    if (f.offset < 0 || f.limit <= 0) return fail("--offset must be >= 0 and --limit must be > 0");
    auto req = std::make_shared<am::ListAutomationsRequest>();
    req->offset = f.offset;
    req->limit = f.limit;
    // Filters are set only when given, so an unused one stays out of the request instead of being
    // sent as an empty filter.
    if (!f.keyword.empty()) req->keyword = f.keyword;
    if (!f.status.empty()) {
      auto enabled = parse_automation_status(f.status);
      if (!enabled) return fail(enabled.error());
      req->enabled = *enabled;
    }
    if (!f.mode.empty()) {
      if (f.mode != "calendar" && f.mode != "interval")
        return fail(fmt::format("invalid --mode {}; valid values: calendar, interval", go_quote(f.mode)));
      req->schedule_mode = f.mode;
    }
    // A limit above 150 falls back to 10, it is not cut to 150: 500 becomes 10, while 150 is sent
    // as it is.
    if (req->limit > 150) req->limit = 10;
    const std::uint64_t user = f.user_id;
    // The call holds the request through a shared pointer and the user id by value, so it owns
    // what it needs after this function returns.
    ClientCall call = [req, user](const platform::Context& ctx, const Endpoint& ep, const Printer& p) -> Status {
      auto list = list_automations(ctx, ep, *req, user);
      if (!list) return wrapped("list automations", list.error());
      print_automation_list(p, *list);
      return {};
    };
    return run_client_call(cc, c, f.json, std::move(call));
  };
  automation->add_command(std::move(ls));

  auto get = platform::new_command("get <automation_id>", "Get automation details");
  get->args = platform::exact_args(1);
  get->run = [&cc, &f](Command& c, const Command::Args& args) -> Status {
    // The id is copied out of args, so the call does not depend on the argument list staying
    // alive.
    auto id = std::make_shared<std::string>(args[0]);
    const std::uint64_t user = f.user_id;
    ClientCall call = [id, user](const platform::Context& ctx, const Endpoint& ep, const Printer& p) -> Status {
      auto a = get_automation(ctx, ep, *id, user);
      if (!a) return wrapped("get automation", a.error());
      print_automation(p, *a);
      return {};
    };
    return run_client_call(cc, c, f.json, std::move(call));
  };
  automation->add_command(std::move(get));

  auto create = platform::new_command("create", "Create an automation");
  create->args = platform::arbitrary_args();
  create->flags().string(f.name, "name", "", "Automation name (required)");
  create->flags().string(f.prompt, "prompt", "", "Instruction to execute (required)");
  create->flags().string(f.status, "status", "", "Status: enabled or paused (required)");
  create->flags().string(f.project_id, "project-id", "", "Existing project public ID");
  add_schedule_flags(*create, f.schedule);
  // Name, prompt, status and schedule are checked in this order; when several are missing, the
  // first one is reported.
  create->run = [&cc, &f](Command& c, const Command::Args&) -> Status {
    auto req = std::make_shared<am::CreateAutomationRequest>();
    req->name = trim_space(f.name);
    if (req->name.empty()) return fail("--name is required");
    req->instruction = trim_space(f.prompt);
    if (req->instruction.empty()) return fail("--prompt is required");
    auto enabled = parse_required_automation_status(f.status);
    if (!enabled) return fail(enabled.error());
    req->enabled = *enabled;
    auto schedule = build_automation_schedule(true, f.schedule);
    if (!schedule) return fail(schedule.error());
    // The mode must be copied before the schedule is moved from. The zone comes from the separate
    // copy, which the move does not touch.
    req->schedule_mode = schedule->schedule.mode;
    req->timezone = schedule->timezone;
    req->schedule = std::move(schedule->schedule);
    req->project_public_id = trim_space(f.project_id);
    const std::uint64_t user = f.user_id;
    ClientCall call = [req, user](const platform::Context& ctx, const Endpoint& ep, const Printer& p) -> Status {
      auto a = create_automation(ctx, ep, *req, user);
      if (!a) return wrapped("create automation", a.error());
      print_automation(p, *a);
      return {};
    };
    return run_client_call(cc, c, f.json, std::move(call));
  };
  automation->add_command(std::move(create));

  auto update = platform::new_command("update <automation_id>", "Update an automation");
  update->args = platform::exact_args(1);
  update->flags().string(f.name, "name", "", "New automation name");
  update->flags().string(f.prompt, "prompt", "", "New instruction");
  update->flags().string(f.status, "status", "", "New status: enabled or paused");
  update->flags().string(f.project_id, "project-id", "", "New project public ID");
  update->flags().boolean(f.new_project, "new-project", false, "Switch to a new default project");
  add_schedule_flags(*update, f.schedule);
  // Fields are sent only for flags that were typed. Testing flag_changed instead of the value lets
  // --prompt "" be refused as empty, where a test on the value would silently skip it.
  update->run = [&cc, &f](Command& c, const Command::Args& args) -> Status {
    auto req = std::make_shared<am::UpdateAutomationRequest>();
    // Set by each accepted change. If it is still false at the end, the command fails without
    // sending an empty update.
    bool any = false;
    if (c.flag_changed("name")) {
      req->name = trim_space(f.name);
      if (req->name.empty()) return fail("--name cannot be empty");
      any = true;
    }
    if (c.flag_changed("prompt")) {
      req->instruction = std::string(trim_space(f.prompt));
      if (req->instruction->empty()) return fail("--prompt cannot be empty");
      any = true;
    }
    if (c.flag_changed("status")) {
      auto enabled = parse_required_automation_status(f.status);
      if (!enabled) return fail(enabled.error());
      req->enabled = *enabled;
      any = true;
    }
    const bool project_given = c.flag_changed("project-id");
    if (project_given && f.new_project) return fail("--project-id and --new-project cannot be used together");
    if (project_given) {
      req->project_public_id = std::string(trim_space(f.project_id));
      any = true;
    } else if (f.new_project) {
      // A set but empty string goes out as "project_public_id":"", whereas an unset field is left
      // out of the body. That difference is what asks for a new default project.
      req->project_public_id = std::string();
      any = true;
    }
    // A schedule is rebuilt whole from the flags, not merged with the stored one. So
    // --interval-minutes 10 alone fails for want of --mode.
    if (has_automation_schedule_change(c)) {
      auto schedule = build_automation_schedule(false, f.schedule);
      if (!schedule) return fail(schedule.error());
      req->schedule_mode = schedule->schedule.mode;
      req->schedule = std::move(schedule->schedule);
      any = true;
    }
    // Handled apart from the schedule so that a zone can be changed alone. A blank zone passes
    // build_automation_schedule on an update, so this is where it is refused.
    if (c.flag_changed("timezone")) {
      const std::string zone(trim_space(f.schedule.timezone));
      if (zone.empty()) return fail("--timezone cannot be empty");
      if (auto st = check_zone(zone); !st) return st;
      req->timezone = zone;
      any = true;
    }
    if (!any)
      return fail(
          "no fields to update; use --name, --prompt, --status, schedule flags, --timezone, --project-id, or "
          "--new-project");
    auto id = std::make_shared<std::string>(args[0]);
    const std::uint64_t user = f.user_id;
    ClientCall call = [req, id, user](const platform::Context& ctx, const Endpoint& ep, const Printer& p) -> Status {
      auto a = update_automation(ctx, ep, *id, *req, user);
      if (!a) return wrapped("update automation", a.error());
      print_automation(p, *a);
      return {};
    };
    return run_client_call(cc, c, f.json, std::move(call));
  };
  automation->add_command(std::move(update));

  auto status = platform::new_command("status <automation_id> <enabled|paused>", "Change automation status");
  status->args = platform::exact_args(2);
  // Sends an ordinary update with nothing but the enabled field set; only the error prefix tells
  // it apart from `update`.
  status->run = [&cc, &f](Command& c, const Command::Args& args) -> Status {
    auto enabled = parse_automation_status(args[1]);
    if (!enabled) return fail(enabled.error());
    auto req = std::make_shared<am::UpdateAutomationRequest>();
    req->enabled = *enabled;
    auto id = std::make_shared<std::string>(args[0]);
    const std::uint64_t user = f.user_id;
    ClientCall call = [req, id, user](const platform::Context& ctx, const Endpoint& ep, const Printer& p) -> Status {
      auto a = update_automation(ctx, ep, *id, *req, user);
      if (!a) return wrapped("update automation status", a.error());
      print_automation(p, *a);
      return {};
    };
    return run_client_call(cc, c, f.json, std::move(call));
  };
  automation->add_command(std::move(status));

  auto del = platform::new_command("delete <automation_id>", "Delete an automation");
  del->args = platform::exact_args(1);
  // The delete call yields only success or failure, so both forms of output are made from the id
  // on the command line.
  del->run = [&cc, &f](Command& c, const Command::Args& args) -> Status {
    auto id = std::make_shared<std::string>(args[0]);
    const std::uint64_t user = f.user_id;
    ClientCall call = [id, user](const platform::Context& ctx, const Endpoint& ep, const Printer& p) -> Status {
      if (auto st = delete_automation(ctx, ep, *id, user); !st) return wrapped("delete automation", st.error());
      if (p.json) {
        std::string s;
        {
          // The inner block ends the writer's life before the text it wrote into s is printed.
          json::EncodeOptions o;
          o.indent = true;
          json::Writer w(s, o);
          w.begin_object();
          w.key("public_id");
          w.string(*id);
          w.key("deleted");
          w.boolean(true);
          w.end_object();
          (void)w.finish();
        }
        p.out << s + "\n";
      } else {
        p.out << fmt::format("Automation {} deleted.\n", *id);
      }
      return {};
    };
    return run_client_call(cc, c, f.json, std::move(call));
  };
  automation->add_command(std::move(del));
  return automation;
}

}  // namespace malvoss::cli
