// The automation planner on a real PostgreSQL: one pass over 100 hourly automations that came
// due 30 days ago (each: its catch-up window, the conditional advance, the active-execution
// check and the execution insert), beside a floor that sends the same statements by hand over
// raw libpq (PQexecParams, text results) and computes the same windows. Between iterations the
// automations are put back 30 days and the executions removed, untimed. Also the catch-up
// window alone for 30 days of an hourly calendar schedule.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/snowflake/snowflake.hpp"
#include "infra/db/automation_dao.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"
#include "postgres_bench_db.hpp"
#include "service/automation/schedule.hpp"
#include "service/automation/scheduler.hpp"

namespace {

using namespace malvoss;
using namespace std::chrono_literals;
namespace sql = platform::sql;
namespace db = infra::db;
namespace au = service::automation;
using bench::run;
using platform::TimePoint;

// Equal to the LIMIT in `kDue`, so one floor pass can reach them all. With 150 here, the floor
// would queue at most 100 and its row would report an error.
constexpr int kAutomations = 100;

// A fixed instant rather than the system clock, so every run computes the same catch-up windows.
TimePoint bench_now() { return *platform::parse_rfc3339("2026-03-02T10:00:00Z"); }

types::AutomationScheduleSpec hourly_spec() {
  types::AutomationScheduleFormConfig form;
  form.mode = "calendar";
  form.calendar = types::AutomationCalendarConfig{"hourly", 0, 0, {}, {}};
  form.timezone = "Asia/Shanghai";
  auto spec = au::compile_schedule_spec_at(form, "Asia/Shanghai", "calendar", bench_now());
  if (!spec) throw std::runtime_error(spec.error().message());
  return *spec;
}

// `handle` is the planner's way to the database; `raw` is a separate libpq connection for the
// floor and for reset(). The clock is never advanced, so the planner works at the same instant as
// the floor.
struct Fixture {
  sql::Db handle;
  std::unique_ptr<bench::RawPg> raw;
  platform::ManualClock clock{bench_now()};
};

std::string ts(TimePoint t) { return platform::format_rfc3339_nano(t); }

// Every automation due again from 30 days back; no executions.
void reset(Fixture& f) {
  // Leftover executions would still be queued, so the next pass would find every automation busy
  // and insert skipped rows instead.
  PGconn* c = f.raw->get();
  PQclear(PQexec(c, "DELETE FROM tovrin_automation_execution"));
  // A pass moves next_run_at forward, after which nothing would be due. This puts it back to
  // 2026-01-31T10:00:00Z.
  run(c, "UPDATE tovrin_automation SET next_run_at = $1 RETURNING id", {ts(bench_now() - 24h * 30)});
}

Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto pg = bench::open_counted_postgres("automation_bench", nullptr);
  fx->handle = pg.db;
  auto ctx = platform::Context::background();
  const auto spec = hourly_spec();
  for (int i = 0; i < kAutomations; ++i) {
    types::Automation a;
    a.public_id = "auto_" + std::to_string(i);
    a.org_id = 1;
    a.owner_id = 1;
    a.name = "automation " + std::to_string(i);
    a.instruction = "Summarise the day";
    a.schedule_mode = "calendar";
    a.schedule_spec = spec;
    a.timezone = "Asia/Shanghai";
    a.assistant_id = 1;
    a.next_run_at = bench_now() - 24h * 30;
    bench::check(db::create_automation(ctx, fx->handle, a), "automation");
  }
  fx->raw = std::make_unique<bench::RawPg>(pg.url);
  // floor_pass() reads timestamps as text and appends "Z", which is right only while this session
  // prints them in UTC.
  PQclear(PQexec(fx->raw->get(), "SET TIME ZONE 'UTC'"));
  // Gives PostgreSQL statistics for the freshly filled table, so that its query plans do not
  // depend on when autovacuum happens to run.
  if (auto an = fx->handle.exec(ctx, "ANALYZE"); !an) throw std::runtime_error(an.error().message());
  f = std::move(fx);
  return *f;
}

// ---- The floor: the planner's statements by hand ----

const char* kDue =
    "SELECT * FROM tovrin_automation WHERE enabled = $1 AND next_run_at IS NOT NULL AND next_run_at <= $2 AND "
    "deleted_at IS NULL ORDER BY next_run_at ASC, id ASC LIMIT 100";
// The `next_run_at = $6` condition makes this a claim: it matches only while the row still holds
// the value that was read, and RETURNING shows by its row count whether it did.
const char* kAdvance =
    "UPDATE tovrin_automation SET next_run_at = $1, last_run_at = $2, updated_at = $3 WHERE id = $4 AND "
    "enabled = $5 AND next_run_at = $6 AND deleted_at IS NULL RETURNING id";
const char* kActive =
    "SELECT count(*) FROM tovrin_automation_execution WHERE automation_id = $1 AND status IN ($2, $3) AND "
    "deleted_at IS NULL";
// Fifteen columns from thirteen parameters: $1 fills both created_at and updated_at, and the
// trigger type is a literal. The argument list in floor_pass() must keep this order.
const char* kInsert =
    "INSERT INTO tovrin_automation_execution (created_at, updated_at, public_id, automation_id, org_id, owner_id, "
    "trigger_type, occurrence_key, status, scheduled_at, not_after, name_snapshot, instruction_snapshot, "
    "assistant_id_snapshot, missed_count) VALUES ($1, $1, $2, $3, $4, $5, 'scheduled', $6, $7, $8, $9, $10, $11, "
    "$12, $13) RETURNING id";

// Returns how many executions went in as queued. Automations that cannot be decoded, have no
// window or were not advanced are passed over, and busy ones are not counted.
int floor_pass(Fixture& f, TimePoint now) {
  PGconn* c = f.raw->get();
  const std::string now_s = ts(now);
  auto due = run(c, kDue, {"true", now_s});
  int queued = 0;
  for (int i = 0; i < due.rows(); ++i) {
    types::AutomationScheduleSpec spec;
    if (!platform::json::decode_into(due.at(i, "schedule_spec"), spec)) continue;
    // "YYYY-MM-DD hh:mm:ss…" in UTC (the session's zone).
    std::string text(due.at(i, "next_run_at").substr(0, 19));
    // For example "2026-01-31 10:00:00+00" is cut to 19 characters, gets its "T" here and is
    // parsed as "2026-01-31T10:00:00Z".
    text[10] = 'T';
    auto next_run = platform::parse_rfc3339(text + "Z");
    if (!next_run) continue;
    auto window = au::compute_occurrence_window(&spec, *next_run, now);
    if (!window) continue;
    const std::string id(due.at(i, "id"));
    // The last parameter is next_run_at exactly as the select returned it, not the text cut to
    // seconds above, so a fractional part could not make the comparison miss.
    auto advanced = run(c, kAdvance, {ts(window->next), now_s, now_s, id, "true", std::string(due.at(i, "next_run_at"))});
    // No row back means the automation no longer matches what was read, so no execution is
    // inserted for it.
    if (advanced.rows() == 0) continue;
    auto active = run(c, kActive, {id, "queued", "running"});
    const bool busy = active.at(0, "count") != "0";
    // A busy automation still gets its row, marked skipped. The latest due time serves as both
    // occurrence key and scheduled time, and not_after is 30 minutes past `now`, 10:30 UTC here.
    run(c, kInsert,
        {now_s, "autoexec_" + core::snowflake::generate_id_base58(), id, std::string(due.at(i, "org_id")),
         std::string(due.at(i, "owner_id")), ts(window->latest_due), busy ? "skipped" : "queued",
         ts(window->latest_due), ts(now + 30min), std::string(due.at(i, "name")),
         std::string(due.at(i, "instruction")), std::string(due.at(i, "assistant_id")),
         std::to_string(window->missed_count)});
    if (!busy) ++queued;
  }
  return queued;
}

// ---- Benchmarks ----

void BM_PlannerPass(benchmark::State& state) {
  Fixture& f = fixture();
  auto ctx = platform::Context::background();
  // Takes the fixture's clock by pointer, so the rows set 30 days before that instant are what it
  // finds due.
  au::AutomationPlanner planner(f.handle, nullptr, &f.clock);
  for (auto _ : state) {
    state.PauseTiming();
    // The delete and update in reset() are kept out of the measured time, here and in the floor.
    reset(f);
    state.ResumeTiming();
    planner.scan(ctx);
  }
  state.counters["automations"] = kAutomations;
}
BENCHMARK(BM_PlannerPass)->Unit(benchmark::kMillisecond);

void BM_PlannerPassFloorRawLibpq(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    reset(f);
    state.ResumeTiming();
    // After a reset nothing is active, so each automation must be queued. A lower count means the
    // floor did less work than it stands for, and the row is marked as failed.
    if (floor_pass(f, bench_now()) != kAutomations) state.SkipWithError("floor queued fewer executions");
  }
  state.counters["automations"] = kAutomations;
}
BENCHMARK(BM_PlannerPassFloorRawLibpq)->Unit(benchmark::kMillisecond);

// The same window that a pass computes for each automation, 720 hours of an hourly schedule, with
// no database involved. The spec is compiled once, outside the loop.
void BM_OccurrenceWindow30HourlyDays(benchmark::State& state) {
  const auto spec = hourly_spec();
  const TimePoint now = bench_now();
  for (auto _ : state) {
    auto w = au::compute_occurrence_window(&spec, now - 24h * 30, now);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_OccurrenceWindow30HourlyDays)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
