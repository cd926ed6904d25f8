/*
 * Builds the SQL conditions through which automations become executions and executions move
 * between states; no state is kept here, so the rows carry all coordination. An automation found
 * due has its next_run_at advanced, an execution row is created as queued, a dispatcher leases it,
 * and the dispatch record is written while it is still queued. Two sweeps then close what got
 * stuck: dispatched executions past not_after, and running ones past their timeout. The lists are
 * plain reads that claim nothing, so the guarded updates repeat the conditions that matter in
 * their WHERE clause and change no row when another process got there first.
 */
#include "infra/db/automation_dao.hpp"

#include "infra/db/dao_support.hpp"
#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using detail::time_arg;
using detail::Where;
using platform::Context;
using platform::Duration;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::TimePoint;
using types::Automation;
using types::AutomationExecution;

namespace {

using detail::done;

// Table definitions handed to time_arg with a column name, so that a time compared in a WHERE
// clause is bound in the form of that column. A new time condition needs the definition of the
// table it queries.
const sql::TableDef& automations() { return Automation::table().def(); }
const sql::TableDef& executions() { return AutomationExecution::table().def(); }

// A bounded scan: 0 rows without a statement; a negative limit reads all.
template <sql::Record T>
Result<std::vector<T>> scan(const Context& ctx, const sql::Db& db, sql::Query q, std::int64_t limit) {
  // Must come before the assignment below, because a Query limit of 0 means no limit: without this
  // return, a caller asking for 0 rows would read the whole table. So 50 reads at most 50 rows, 0
  // reads none, and -1 becomes 0 and reads all.
  if (limit == 0) return std::vector<T>();
  q.limit = limit > 0 ? limit : 0;
  return sql::find<T>(ctx, db, q);
}

// One of the stale sweeps: fails the execution while it still has `from` as its status.
Status fail_execution(const Context& ctx, const sql::Db& db, std::uint64_t id, std::string_view from,
                      std::string_view code, std::string_view message) {
  // The status sits in the WHERE clause because the sweep's list was read earlier. If an execution
  // listed as queued has since become running, `status = 'queued'` matches nothing and the run
  // goes on undisturbed. The finish time comes from now_of(db), not from the `now` the sweep
  // listed with.
  return done(sql::update<AutomationExecution>(
      ctx, db, sql::where("id = ? AND status = ?", {id, from}),
      {sql::set("status", kExecutionFailed), sql::set("finished_at", detail::now_of(db)),
       sql::set("error_code", code), sql::set("error_msg", message)}));
}

}  // namespace

// ---- Automations ----

Status create_automation(const Context& ctx, const sql::Db& db, Automation& automation) {
  return sql::create(ctx, db, automation);
}

Result<std::optional<Automation>> get_automation_by_public_id(const Context& ctx, const sql::Db& db,
                                                              std::uint64_t org_id, std::string_view public_id) {
  // The organisation is part of the condition, so a public id that belongs to another organisation
  // looks the same as one that does not exist: an empty optional, not an error.
  return sql::first<Automation>(ctx, db, sql::where("org_id = ? AND public_id = ?", {org_id, public_id}));
}

Result<std::optional<Automation>> get_automation_by_id(const Context& ctx, const sql::Db& db, Unscoped,
                                                       std::uint64_t id) {
  return sql::first<Automation>(ctx, db, sql::where("id = ?", {id}));
}

Result<std::optional<Automation>> lock_automation_by_public_id(const Context& ctx, const sql::Db& db,
                                                               std::uint64_t org_id, std::string_view public_id) {
  sql::Query q = sql::where("org_id = ? AND public_id = ?", {org_id, public_id});
  // Lock before a read-modify-write: update_automation saves the whole record, so a change made by
  // someone else between an unlocked read and the save would be overwritten by the older values.
  q.for_update = true;
  return sql::first<Automation>(ctx, db, q);
}

Result<std::optional<Automation>> lock_automation_by_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                        std::uint64_t id) {
  sql::Query q = sql::where("org_id = ? AND id = ?", {org_id, id});
  q.for_update = true;
  return sql::first<Automation>(ctx, db, q);
}

Status update_automation(const Context& ctx, const sql::Db& db, Automation& automation) {
  // Writes every column from the record, next_run_at included. A record read before
  // advance_automation_next_run moved that time would put the old one back, so read it through one
  // of the lock functions in the same transaction.
  return save_live(ctx, db, automation);
}

Status update_automation_project_link(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id,
                                      std::optional<std::uint64_t> project_id, std::int64_t generation) {
  // Both columns change in one statement, so no reader sees a new project with the old generation.
  // An absent project_id clears the link, while the generation is still written.
  return done(sql::update<Automation>(ctx, db, sql::where("id = ?", {id}),
                                      {sql::set("project_id", project_id), sql::set("project_generation", generation)}));
}

Status delete_automation_by_public_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                      std::string_view public_id) {
  return done(sql::remove<Automation>(ctx, db, sql::where("org_id = ? AND public_id = ?", {org_id, public_id})));
}

Result<Page<Automation>> list_automations(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                          std::uint64_t owner_id, const ListAutomationOptions& options) {
  Where w;
  w.add("org_id = ?", {org_id});
  w.add("owner_id = ?", {owner_id});
  // An engaged optional filters even when it holds false: that lists the disabled automations,
  // whereas an absent one lists both kinds.
  if (options.enabled) w.add("enabled = ?", {*options.enabled});
  if (!options.schedule_mode.empty()) w.add("schedule_mode = ?", {options.schedule_mode});
  if (!options.keyword.empty()) {
    // One pattern is bound twice, once for each placeholder. Trimming happens after the emptiness
    // test, so a keyword of blanks still adds this condition.
    const std::string pattern = detail::contains(platform::trim_space(options.keyword));
    w.add("name LIKE ? OR instruction LIKE ?", {pattern, pattern});
  }
  sql::Query q = w.query();
  // Counted before order, offset and limit are set, so the total covers every match and not just
  // the page. With 45 matches, offset 40 and limit 20, the page has 5 rows and a total of 45.
  auto total = sql::count<Automation>(ctx, db, q);
  if (!total) return fail(total.error());
  Page<Automation> out;
  if (*total == 0) return out;
  // The id breaks ties between equal creation times; without it such rows could change places
  // between two page reads and be shown twice or skipped.
  q.order = "created_at DESC, id ASC";
  q.offset = std::max<std::int64_t>(options.offset, 0);
  // Unlike scan, a limit of 0 here means no limit, which is why this list calls find directly.
  // Negative offsets and limits are raised to 0.
  q.limit = std::max<std::int64_t>(options.limit, 0);
  auto rows = sql::find<Automation>(ctx, db, q);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  out.total = *total;
  return out;
}

Result<std::int64_t> max_automation_project_generation(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                       std::uint64_t automation_id) {
  // Written as raw SQL so that no live-row condition is added and deleted projects count too. If
  // generations 1 to 3 exist and 3 is deleted, the result is still 3. An aggregate without GROUP
  // BY yields one row even when nothing matches, and COALESCE turns its null into 0, so column 0
  // can be read without a null check.
  auto row = db.query_row(ctx,
                          "SELECT COALESCE(MAX(automation_generation), 0) FROM tovrin_project"
                          " WHERE org_id = ? AND automation_id = ?",
                          {org_id, automation_id});
  if (!row) return fail(row.error());
  return row->get<std::int64_t>(0);
}

Result<std::vector<types::Plugin>> list_org_plugins_for_automation(const Context& ctx, const sql::Db& db,
                                                                   std::uint64_t org_id, std::uint64_t owner_uin) {
  // The parentheses matter: AND binds tighter than OR, so without them a plugin created by
  // `owner_uin` would match whatever its organisation, scope or status.
  sql::Query q = sql::where(
      "org_id = ? AND owner_scope = 'organization' AND status = 'active' AND (kind <> 'mcp' OR created_by = ?)",
      {org_id, owner_uin});
  q.order = "id ASC";
  return sql::find<types::Plugin>(ctx, db, q);
}

Result<std::optional<types::Task>> get_task_by_automation_execution_id(const Context& ctx, const sql::Db& db,
                                                                       std::uint64_t org_id,
                                                                       std::uint64_t execution_id) {
  return sql::first<types::Task>(
      ctx, db, sql::where("org_id = ? AND automation_execution_id = ?", {org_id, execution_id}));
}

Status set_automation_task_status(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t task_id,
                                  std::string_view status) {
  return done(sql::update<types::Task>(ctx, db, sql::where("id = ?", {task_id}), {sql::set("status", status)}));
}

Result<std::optional<types::SessionMessage>> get_message_by_automation_execution_id(const Context& ctx,
                                                                                   const sql::Db& db, Unscoped,
                                                                                   std::uint64_t execution_id) {
  return sql::first<types::SessionMessage>(ctx, db, sql::where("automation_execution_id = ?", {execution_id}));
}

// ---- Planner ----

Result<std::vector<Automation>> list_due_automations(const Context& ctx, const sql::Db& db, Unscoped, TimePoint now,
                                                     std::int64_t limit) {
  // An automation due exactly at `now` is included. It stays in this list until
  // advance_automation_next_run moves its time or it is disabled or deleted; ordering by
  // next_run_at makes a limited scan take the longest overdue first.
  sql::Query q = sql::where("enabled = ? AND next_run_at IS NOT NULL AND next_run_at <= ?",
                            {true, time_arg(db, automations(), "next_run_at", now)});
  q.order = "next_run_at ASC, id ASC";
  return scan<Automation>(ctx, db, std::move(q), limit);
}

Result<bool> advance_automation_next_run(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id, TimePoint expected,
                                         std::optional<TimePoint> next, TimePoint last_run) {
  // `expected` must be the next_run_at the caller read. Say two planners both read 10:00 and want
  // 11:00: the first update matches and returns true, the second finds 11:00 in the row, changes
  // nothing and returns false. This works only if `next` differs from `expected`. An absent `next`
  // stores null, which takes the automation out of the due list.
  auto n = sql::update<Automation>(
      ctx, db,
      sql::where("id = ? AND enabled = ? AND next_run_at = ?",
                 {id, true, time_arg(db, automations(), "next_run_at", expected)}),
      {sql::set("next_run_at", next), sql::set("last_run_at", last_run)});
  if (!n) return fail(n.error());
  return *n > 0;
}

// ---- Executions ----

Status create_automation_execution(const Context& ctx, const sql::Db& db, AutomationExecution& execution) {
  return sql::create(ctx, db, execution);
}

Result<std::optional<AutomationExecution>> get_automation_execution_by_id(const Context& ctx, const sql::Db& db, Unscoped,
                                                                          std::uint64_t id) {
  return sql::first<AutomationExecution>(ctx, db, sql::where("id = ?", {id}));
}

Result<std::optional<AutomationExecution>> get_automation_execution_by_public_id(const Context& ctx,
                                                                                const sql::Db& db,
                                                                                std::uint64_t org_id,
                                                                                std::string_view public_id) {
  return sql::first<AutomationExecution>(ctx, db, sql::where("org_id = ? AND public_id = ?", {org_id, public_id}));
}

Status update_automation_execution(const Context& ctx, const sql::Db& db, AutomationExecution& execution) {
  return save_live(ctx, db, execution);
}

Result<bool> has_active_execution(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t automation_id) {
  // Queued and running are the two unfinished states. The answer holds for the moment of the count
  // and reserves nothing.
  auto n = sql::count<AutomationExecution>(
      ctx, db,
      sql::where("automation_id = ? AND status IN (?)",
                 {automation_id, sql::list({kExecutionQueued, kExecutionRunning})}));
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<bool> acquire_execution_lease(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id, std::string_view owner,
                                     Duration lease, TimePoint now) {
  // The test and the claim are one statement, so two dispatchers cannot both take a free lease.
  // With now 12:00:00 and a lease of 30 seconds, lease_until becomes 12:00:30; an attempt at
  // 12:00:29 fails and one at 12:00:30 succeeds. The current owner is not compared, so even the
  // holder cannot renew early. Once dispatched_at is set, the execution can no longer be leased.
  auto n = sql::update<AutomationExecution>(
      ctx, db,
      sql::where("id = ? AND status = ? AND (lease_until IS NULL OR lease_until <= ?) AND dispatched_at IS NULL",
                 {id, kExecutionQueued, time_arg(db, executions(), "lease_until", now)}),
      {sql::set("lease_owner", owner), sql::set("lease_until", now + lease)});
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<std::vector<AutomationExecution>> list_leasable_queued_executions(const Context& ctx, const sql::Db& db, Unscoped,
                                                                         TimePoint now, std::int64_t limit) {
  // Being listed is not a claim: each row still has to go through acquire_execution_lease, which
  // also turns down the dispatched ones this query lets through.
  sql::Query q = sql::where("status = ? AND (lease_until IS NULL OR lease_until <= ?)",
                            {kExecutionQueued, time_arg(db, executions(), "lease_until", now)});
  q.order = "created_at ASC, id ASC";
  return scan<AutomationExecution>(ctx, db, std::move(q), limit);
}

Result<Page<AutomationExecution>> list_automation_executions(const Context& ctx, const sql::Db& db, Unscoped,
                                                             std::uint64_t automation_id, std::string_view status,
                                                             std::int64_t offset, std::int64_t limit) {
  Where w;
  w.add("automation_id = ?", {automation_id});
  if (!status.empty()) w.add("status = ?", {status});
  sql::Query q = w.query();
  auto total = sql::count<AutomationExecution>(ctx, db, q);
  if (!total) return fail(total.error());
  Page<AutomationExecution> out;
  if (*total == 0) return out;
  // Set before the scan, so a limit of 0 still reports the total, with no rows. Here a limit of 0
  // does mean no rows, unlike in list_automations.
  out.total = *total;
  q.order = "created_at DESC, id ASC";
  q.offset = std::max<std::int64_t>(offset, 0);
  auto rows = scan<AutomationExecution>(ctx, db, std::move(q), limit);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  return out;
}

Status set_execution_retry_at(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id, TimePoint retry_at,
                              std::int64_t attempt_count) {
  // Reuses lease_until as the retry time: until `retry_at` the row is missing from
  // list_leasable_queued_executions and acquire_execution_lease refuses it, with no separate
  // column to check. It replaces a lease still running, whoever holds it.
  return done(sql::update<AutomationExecution>(
      ctx, db, sql::where("id = ? AND status = ?", {id, kExecutionQueued}),
      {sql::set("lease_until", retry_at), sql::set("attempt_count", attempt_count)}));
}

Result<std::vector<AutomationExecution>> list_dispatched_expired_executions(const Context& ctx, const sql::Db& db, Unscoped,
                                                                            TimePoint now, std::int64_t limit) {
  // Dispatched but still queued means that no start has been recorded. Executions without a
  // not_after never expire this way.
  sql::Query q = sql::where(
      "status = ? AND dispatched_at IS NOT NULL AND not_after IS NOT NULL AND not_after <= ?",
      {kExecutionQueued, time_arg(db, executions(), "not_after", now)});
  q.order = "created_at ASC, id ASC";
  return scan<AutomationExecution>(ctx, db, std::move(q), limit);
}

Status mark_execution_dispatch_expired(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return fail_execution(ctx, db, id, kExecutionQueued, "automation_dispatch_expired",
                        "已投递但未收到开始事件，命令已过期");
}

Result<std::optional<AutomationExecution>> get_latest_execution_by_automation(const Context& ctx, const sql::Db& db, Unscoped,
                                                                              std::uint64_t automation_id) {
  // No status condition, so the newest execution may be waiting, running or finished. The optional
  // is empty when the automation has none.
  sql::Query q = sql::where("automation_id = ?", {automation_id});
  q.order = "created_at DESC";
  return sql::first<AutomationExecution>(ctx, db, q);
}

Result<std::vector<AutomationExecution>> list_running_timeout_executions(const Context& ctx, const sql::Db& db, Unscoped,
                                                                         TimePoint now, Duration run_timeout,
                                                                         std::int64_t limit) {
  // The timeout is subtracted from `now` instead of being added to the column, which leaves
  // started_at bare in the condition. With now 12:00 and a timeout of 30 minutes, runs started at
  // 11:30 or earlier are returned.
  sql::Query q = sql::where("status = ? AND started_at IS NOT NULL AND started_at <= ?",
                            {kExecutionRunning, time_arg(db, executions(), "started_at", now - run_timeout)});
  q.order = "started_at ASC, id ASC";
  return scan<AutomationExecution>(ctx, db, std::move(q), limit);
}

Status record_execution_dispatch(const Context& ctx, const sql::Db& db, Unscoped, const AutomationExecution& execution) {
  // The status is left at queued; moving it on is not part of this write. The caller must fill in
  // dispatched_at first, since that value is what stops further leasing and brings the row within
  // reach of list_dispatched_expired_executions.
  return done(sql::update<AutomationExecution>(
      ctx, db, sql::where("id = ? AND status = ?", {execution.id, kExecutionQueued}),
      {sql::set("task_id", execution.task_id), sql::set("session_id", execution.session_id),
       sql::set("message_id", execution.message_id), sql::set("project_id", execution.project_id),
       sql::set("dispatched_at", execution.dispatched_at), sql::set("attempt_count", execution.attempt_count)}));
}

Status mark_queued_execution_failed(const Context& ctx, const sql::Db& db, Unscoped, const AutomationExecution& execution) {
  // Differs from fail_execution in taking everything but the status from the record, so the caller
  // must set finished_at, the error fields and the attempt count before the call.
  return done(sql::update<AutomationExecution>(
      ctx, db, sql::where("id = ? AND status = ?", {execution.id, kExecutionQueued}),
      {sql::set("status", kExecutionFailed), sql::set("finished_at", execution.finished_at),
       sql::set("error_code", execution.error_code), sql::set("error_msg", execution.error_msg),
       sql::set("attempt_count", execution.attempt_count)}));
}

Status mark_execution_run_timeout(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  // Expects running where the dispatch sweep expects queued, so a run that ended after
  // list_running_timeout_executions read it keeps its own result.
  return fail_execution(ctx, db, id, kExecutionRunning, "automation_run_timeout", "执行运行超时，已兜底终止");
}

}  // namespace malvoss::infra::db
