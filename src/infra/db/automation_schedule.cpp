// Interval schedules written before version 2 kept an anchor clock time; version 2 keeps the
// origin instant. The conversion keeps the run times the old rule gave and sets the next run.
#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "infra/db/migrate.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

using platform::fail;
using platform::go_quote;
using platform::wrap;

// Tries the layouts in turn and takes the first that fits: "09:30" fails the first and matches the
// second. "2024-05-01T09:30:00+08:00" gives 09:30 with its offset cleared. The date may be filled
// in too, but the next-run calculation reads only the time of day.
Result<platform::CivilTime> parse_legacy_automation_anchor(std::string_view text) {
  using platform::parse_civil_time;
  for (std::string_view layout : {std::string_view("15:04:05"), std::string_view("15:04"), platform::kRFC3339,
                                  std::string_view("2006-01-02T15:04:05"), std::string_view("2006-01-02 15:04:05")}) {
    auto c = parse_civil_time(layout, text);
    if (!c) continue;
    c->offset_seconds = 0;  // a written offset is dropped: the reading counts in the automation's zone
    return *c;
  }
  return fail("invalid anchor");
}

// Puts the anchor's clock time on today's date in the zone and returns it if it lies ahead.
// Otherwise it steps on by whole intervals to the first time after now. With anchor 09:00, 25
// minutes and now 10:00, 60 / 25 gives 2, plus 1 makes 3 steps: 10:15. At 08:30 the answer is
// 09:00 itself.
Result<TimePoint> next_legacy_interval_occurrence(TimePoint now, const platform::CivilTime& anchor,
                                                  const date::time_zone* zone, platform::Duration interval) {
  // Also keeps the division below from dividing by zero.
  if (interval <= platform::Duration::zero()) return fail("invalid interval");
  const platform::CivilTime today = platform::civil_time(now, zone);
  auto candidate = platform::make_time(today.year, today.month, today.day, anchor.hour, anchor.minute, anchor.second,
                                       anchor.nanosecond, zone);
  if (!candidate) return fail(candidate.error());
  // The comparison is strict: a candidate equal to now moves on one full interval, so the result
  // is always in the future.
  if (*candidate > now) return *candidate;
  const auto elapsed = now - *candidate;
  return *candidate + interval * (elapsed / interval + 1);
}

namespace {

// These readers accept a null object and treat a missing key or a wrong type as empty, so lookups
// can be chained without a check at each level.
std::string text_member(const boost::json::object* o, std::string_view key) {
  if (!o) return {};
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

std::int64_t int_member(const boost::json::object* o, std::string_view key) {
  if (!o) return 0;
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_number()) return 0;
  boost::system::error_code ec;
  // A number that is not exactly an int64, such as 300.5, sets the error and reads as 0, which the
  // caller then rejects as too short an interval.
  auto v = it->value().to_number<std::int64_t>(ec);
  return ec ? 0 : v;
}

// The pointer leads into the document itself, so changes made through it are part of what is
// encoded later.
boost::json::object* object_member(boost::json::object* o, std::string_view key) {
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : it->value().if_object();
}

}  // namespace

// Converts every row in one transaction, and the first row that can't be read or converted ends it
// with an error naming the problem. The caller supplies now, so all rows are measured against the
// same instant.
Status backfill_automation_interval_schedule_v2_at(const Context& ctx, const sql::Db& db, TimePoint now) {
  const sql::ColumnDef& next_col = *types::Automation::table().def().column("next_run_at");
  return db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto rows = tx.query(ctx,
                         "SELECT id, timezone, enabled, schedule_spec FROM tovrin_automation "
                         "WHERE deleted_at IS NULL AND schedule_mode = 'interval' ORDER BY id ASC");
    if (!rows) return fail(wrap(rows.error(), "list legacy interval automations"));
    for (const auto& row : *rows) {
      std::int64_t id = 0;
      std::optional<std::string> zone_column, spec_text;
      std::optional<bool> enabled;
      if (auto st = row.scan(id, zone_column, enabled, spec_text); !st) {
        return fail(wrap(st.error(), "list legacy interval automations"));
      }
      auto parsed = platform::json::parse(spec_text.value_or("{}"));
      if (!parsed) return fail(wrap(parsed.error(), "list legacy interval automations"));
      boost::json::value doc = std::move(*parsed);
      // A null column or a document that is no object goes on as an empty object and is then
      // refused by the mode check.
      if (!doc.is_object()) doc = boost::json::object();
      boost::json::object* spec = object_member(doc.if_object(), "spec");
      // Skips rows already converted, so running this again leaves their origin and next run
      // alone. A missing version reads as 0 and counts as old.
      if (int_member(spec, "version") >= types::kAutomationScheduleVersion) continue;

      const std::string mode = text_member(spec, "mode");
      // Passing this check also proves that spec is not null, which the writes through it further
      // down depend on.
      if (mode != "interval") {
        return fail(fmt::format("automation {} has invalid schedule mode {} for interval migration", id, go_quote(mode)));
      }
      const std::int64_t seconds = int_member(spec, "interval_seconds");
      if (seconds < 300) return fail(fmt::format("automation {} has invalid interval_seconds={}", id, seconds));

      std::string zone_name(platform::trim_space(text_member(spec, "timezone")));
      // The zone inside the schedule wins; the column is used only when that one is blank.
      if (zone_name.empty()) zone_name = std::string(platform::trim_space(zone_column.value_or("")));
      auto zone = platform::load_location(zone_name);
      if (!zone) {
        return fail(wrap(zone.error(), fmt::format("automation {} has invalid timezone {}", id, go_quote(zone_name))));
      }

      boost::json::object* interval_form = object_member(object_member(doc.if_object(), "form_config"), "interval");
      std::string anchor_text(platform::trim_space(text_member(spec, "anchor_at")));
      // The form's copy of the anchor is the fallback when the schedule itself has none.
      if (anchor_text.empty()) anchor_text = std::string(platform::trim_space(text_member(interval_form, "anchor_at")));
      auto anchor = parse_legacy_automation_anchor(anchor_text);
      if (!anchor) {
        return fail(wrap(anchor.error(), fmt::format("automation {} has invalid anchor_at {}", id, go_quote(anchor_text))));
      }

      const platform::Duration interval = std::chrono::seconds(seconds);
      // The origin is stored as one interval before this time, so that origin plus interval gives
      // the same run. For a next run at 10:15 and 25 minutes it is 09:50.
      auto next = next_legacy_interval_occurrence(now, *anchor, *zone, interval);
      if (!next) return fail(wrap(next.error(), fmt::format("automation {} calculate next interval", id)));

      (*spec)["version"] = types::kAutomationScheduleVersion;
      (*spec)["origin_at"] = platform::format_rfc3339_nano(*next - interval);
      spec->erase("anchor_at");
      // The form sits beside spec in the document, not inside it, so adding keys to spec has not
      // moved what this pointer refers to.
      if (interval_form) interval_form->erase("anchor_at");
      auto text = platform::json::encode(doc);
      if (!text) return fail(wrap(text.error(), fmt::format("update automation {}", id)));

      // A null enabled column counts as enabled. A disabled automation gets a null next run, but
      // its schedule is converted all the same.
      const bool is_enabled = !enabled || *enabled;
      sql::Value next_run = is_enabled ? sql::column_value(tx.dialect(), next_col, *next) : sql::Value();
      auto n = tx.exec(ctx, "UPDATE tovrin_automation SET schedule_spec = ?, next_run_at = ? WHERE id = ?",
                       {*text, next_run, id});
      if (!n) return fail(wrap(n.error(), fmt::format("update automation {}", id)));
    }
    return {};
  });
}

}  // namespace malvoss::infra::db
