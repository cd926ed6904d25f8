// The schema migration run: at every start it brings whatever schema it finds, from an empty
// database to one written by any earlier release, to the current one, and completes the data
// the current code expects. There is no version table: each step inspects the schema or the
// rows and does only what is still missing, so the whole run repeats at every start.
//
// Steps, in order ("stops": the step's error ends the run; "continues": failures are logged at
// warn level and the run goes on):
//    1 rename legacy columns (stops)           17 project resource report        (hook, continues)
//    2 rename legacy tables (stops)             18 task resources                 (hook, continues)
//    3 worker deployment public ids (stops)     19 task assignee bindings         (hook, stops)
//    4 drop legacy indexes (never stops)        20 file and artifact resources    (hook, continues)
//    5 plugin visibility (stops)                21 plugin resources               (hook, continues)
//    6 digital assistant visibility (stops)     22 digital assistant resources    (hook, continues)
//    7 model migration of the 41 tables (stops) 23 project file versions (stops)
//    8 interval schedules to version 2 (stops)  24 drop uni_member_dept (stops)
//    9 knowledge-graph channel auth (stops)     25 uin from user_org_id (continues)
//   10 plugin definitions, PostgreSQL (stops)   26 member department org ids (continues)
//   11 plugin index set (stops)                 27 default departments (continues)
//   12 system LLM models per org (hook)         28 member default departments (continues)
//   13 ... for orgs known from assistants (hook) 29 drop legacy columns (stops)
//   14 LLM model purpose (hook)                 30 organisation profile fields (continues)
//   15 LLM model class defaults (hook)          31 drop legacy tables (stops)
//   16 project resources and bindings (hook)
// Steps 12 to 22 call data-access functions of later layers; they run through the hooks of
// LaterBackfills and are skipped with an info line while a hook is unset.
//
// The raw statements are PostgreSQL's (partial indexes, UPDATE ... FROM, jsonb functions,
// window functions); SQLite accepts them as well, MySQL stops at the first that it refuses.
// Statements already executed stay: each step commits its own work.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/schema.hpp"
#include "platform/time/time.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::TimePoint;

// Receives the run's log lines ("[migration] ..."); until the structured logger is wired in,
// the composition root adapts this to it. Null writes nothing.
using LogFn = std::function<void(sql::LogLevel, const std::string&)>;

using Backfill = std::function<Status(const Context&, const sql::Db&)>;

// The backfills of the permission core and the LLM model registry, supplied by those layers.
struct LaterBackfills {
  Backfill system_llm_models_for_orgs;            // 12
  Backfill system_llm_models_for_assistant_orgs;  // 13
  Backfill llm_model_purpose;                     // 14
  Backfill llm_model_class_defaults;              // 15
  Backfill project_resources;                     // 16
  Backfill project_resource_report;               // 17
  Backfill task_resources;                        // 18
  Backfill task_assignee_bindings;                // 19, stops the run on failure
  Backfill file_resources;                        // 20
  Backfill plugin_resources;                      // 21
  Backfill assistant_resources;                   // 22
};

struct MigrationOptions {
  LogFn log;
  // "Now" of the interval conversion and of rows the backfills insert; null: system clock.
  const platform::Clock* clock = nullptr;
  LaterBackfills later;
};

Status run_migrations(const Context& ctx, const sql::Db& db, const MigrationOptions& options = {});

// The 41 record tables in the order the model migration takes them.
std::span<const sql::TableDef* const> model_tables();

// ---- Steps, exposed for tests ----

// Step 3: live worker deployments without a public id get "wrk_" + a Base58 Snowflake id.
Status backfill_worker_deployment_public_ids(const Context& ctx, const sql::Db& db);
// Steps 5 and 6.
Status backfill_plugin_visibility(const Context& ctx, const sql::Db& db);
Status backfill_digital_assistant_visibility(const Context& ctx, const sql::Db& db);
// Step 9: the "quelbo" channel still without authorization gets the managed handler.
Status backfill_mcp_channel_authorization(const Context& ctx, const sql::Db& db);
// Step 10 (PostgreSQL only): artifact columns of revisions become definition documents;
// numeric file upload ids in definitions become public ids.
Status migrate_plugin_definitions(const Context& ctx, const sql::Db& db);

// Step 8 at a given instant, in one transaction.
Status backfill_automation_interval_schedule_v2_at(const Context& ctx, const sql::Db& db, TimePoint now);

// A legacy anchor's reading: "15:04:05", "15:04", RFC 3339 (offset dropped), or a date and
// time joined by "T" or a blank; the reading is taken in the automation's zone and only its
// clock part matters. Fails with "invalid anchor".
Result<platform::CivilTime> parse_legacy_automation_anchor(std::string_view text);
// The first occurrence strictly after `now` of "every `interval` from the anchor's clock time
// on now's date in `zone`" (the anchor's own date plays no part). "invalid interval" for an
// interval of 0 or less.
Result<TimePoint> next_legacy_interval_occurrence(TimePoint now, const platform::CivilTime& anchor,
                                                  const date::time_zone* zone, platform::Duration interval);

// Step 23: version numbers and chains of project files, then their two version indexes.
Status backfill_project_file_versions(const Context& ctx, const sql::Db& db);
// "docs//./drafts/../plan.md" -> "docs/plan.md"; "\" counts as "/".
std::string normalize_project_file_path(std::string_view path);

// Steps 25 to 28 and 30: each logs its failure and reports success.
void backfill_uin_from_user_org_id(const Context& ctx, const sql::Db& db, const LogFn& log);
void backfill_member_department_org_id(const Context& ctx, const sql::Db& db, const LogFn& log);
void backfill_default_departments(const Context& ctx, const sql::Db& db, TimePoint now, const LogFn& log);
void backfill_member_default_departments(const Context& ctx, const sql::Db& db, TimePoint now, const LogFn& log);
void backfill_organization_profile_fields(const Context& ctx, const sql::Db& db, const LogFn& log);

}  // namespace malvoss::infra::db
