// Automations and their executions, and the rows an execution created.
//
// Planners and dispatchers of several processes share one database, and exclusivity rests on it
// alone: advance_automation_next_run is a compare-and-set on next_run_at (one planner wins each
// occurrence), acquire_execution_lease a guarded update (one dispatcher holds a queued
// execution at a time), the unique (automation_id, occurrence_key) pair rejects a second
// execution of an occurrence, and the sweeps change a row only while it still has the status
// they expect. Each reports whether it won from the rows its statement changed.
//
// The times without zone (next_run_at, last_run_at and the execution's not_after, started_at,
// finished_at, lease_until, dispatched_at) hold UTC wall-clock times; callers pass "now" and
// the functions bind it so. A lease is free from the moment lease_until is reached
// (lease_until <= now).
//
// Every function takes the request Context and a handle (the database or a transaction on it),
// begins no transaction of its own and returns the database's errors unchanged. Reads and
// updates see live rows only unless said otherwise; deletes are soft. List limits are used as
// given: 0 gives no rows (no statement), a negative limit no limit.
//
// Functions without an organisation condition take `Unscoped`: the planner's and dispatcher's
// scans run across organisations, and the rows they reach by id come from those scans (or from
// a lookup the caller has tied to its organisation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/page.hpp"
#include "infra/db/scope.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

inline constexpr std::string_view kExecutionQueued = "queued";
inline constexpr std::string_view kExecutionRunning = "running";
inline constexpr std::string_view kExecutionFailed = "failed";

struct ListAutomationOptions {
  std::string keyword{};          // in the name or the instruction (trimmed); empty: none
  std::optional<bool> enabled{};  // absent: both
  std::string schedule_mode{};    // empty: all
  std::int64_t offset = 0;
  std::int64_t limit = 0;         // 0 or less: no limit
};

// ---- Automations ----

platform::Status create_automation(const platform::Context& ctx, const platform::sql::Db& db,
                                   types::Automation& automation);
platform::Result<std::optional<types::Automation>> get_automation_by_public_id(const platform::Context& ctx,
                                                                               const platform::sql::Db& db,
                                                                               std::uint64_t org_id,
                                                                               std::string_view public_id);
// The live automation of that id, in any organisation (the dispatcher's read).
platform::Result<std::optional<types::Automation>> get_automation_by_id(const platform::Context& ctx,
                                                                        const platform::sql::Db& db, Unscoped,
                                                                        std::uint64_t id);
// Whole-record save of the live row (ErrRecordDeleted when it was deleted); id 0 inserts.
platform::Status update_automation(const platform::Context& ctx, const platform::sql::Db& db,
                                   types::Automation& automation);
// The same rows locked for update until the transaction ends (on SQLite the transaction's
// write lock serves); call them inside a transaction.
platform::Result<std::optional<types::Automation>> lock_automation_by_public_id(const platform::Context& ctx,
                                                                                const platform::sql::Db& db,
                                                                                std::uint64_t org_id,
                                                                                std::string_view public_id);
platform::Result<std::optional<types::Automation>> lock_automation_by_id(const platform::Context& ctx,
                                                                         const platform::sql::Db& db,
                                                                         std::uint64_t org_id, std::uint64_t id);
platform::Status update_automation_project_link(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                                std::uint64_t id, std::optional<std::uint64_t> project_id,
                                                std::int64_t generation);
platform::Status delete_automation_by_public_id(const platform::Context& ctx, const platform::sql::Db& db,
                                                std::uint64_t org_id, std::string_view public_id);
// The owner's automations in the organisation, newest first.
platform::Result<Page<types::Automation>> list_automations(const platform::Context& ctx, const platform::sql::Db& db,
                                                           std::uint64_t org_id, std::uint64_t owner_id,
                                                           const ListAutomationOptions& options);
// The highest generation of the automation's projects, deleted ones included (0 for none), so
// a new project's generation never repeats.
platform::Result<std::int64_t> max_automation_project_generation(const platform::Context& ctx,
                                                                 const platform::sql::Db& db, std::uint64_t org_id,
                                                                 std::uint64_t automation_id);
// The plugins a new project of an automation is bound to: the organisation's live, active
// plugins of owner scope "organization", without "mcp" plugins created by anyone but `owner_uin`,
// by id ascending.
platform::Result<std::vector<types::Plugin>> list_org_plugins_for_automation(const platform::Context& ctx,
                                                                             const platform::sql::Db& db,
                                                                             std::uint64_t org_id,
                                                                             std::uint64_t owner_uin);
platform::Result<std::optional<types::Task>> get_task_by_automation_execution_id(const platform::Context& ctx,
                                                                                 const platform::sql::Db& db,
                                                                                 std::uint64_t org_id,
                                                                                 std::uint64_t execution_id);
// The run projection's task write: `status` by id in one statement, whatever it was.
platform::Status set_automation_task_status(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                            std::uint64_t task_id, std::string_view status);
// Messages carry no organisation of their own.
platform::Result<std::optional<types::SessionMessage>> get_message_by_automation_execution_id(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t execution_id);

// ---- Planner ----

// Enabled automations due at now (next_run_at <= now), earliest first.
platform::Result<std::vector<types::Automation>> list_due_automations(const platform::Context& ctx,
                                                                      const platform::sql::Db& db, Unscoped,
                                                                      platform::TimePoint now, std::int64_t limit);
// Compare-and-set: moves next_run_at from `expected` to `next` (null when absent) and sets
// last_run_at, on the live, enabled automation only. False when another planner moved it first
// or the automation was disabled or deleted meanwhile.
platform::Result<bool> advance_automation_next_run(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                                   std::uint64_t id, platform::TimePoint expected,
                                                   std::optional<platform::TimePoint> next,
                                                   platform::TimePoint last_run);

// ---- Executions ----

// A second execution of one (automation, occurrence key) fails with a unique violation.
platform::Status create_automation_execution(const platform::Context& ctx, const platform::sql::Db& db,
                                             types::AutomationExecution& execution);
platform::Result<std::optional<types::AutomationExecution>> get_automation_execution_by_id(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t id);
platform::Result<std::optional<types::AutomationExecution>> get_automation_execution_by_public_id(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::string_view public_id);
// Whole-record save of the live row (ErrRecordDeleted when it was deleted); id 0 inserts.
platform::Status update_automation_execution(const platform::Context& ctx, const platform::sql::Db& db,
                                             types::AutomationExecution& execution);
// Whether the automation has a queued or running execution.
platform::Result<bool> has_active_execution(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                            std::uint64_t automation_id);
// Leases the queued, undispatched execution to `owner` until now + lease when its lease is free
// (lease_until null or <= now). True when this call took it.
platform::Result<bool> acquire_execution_lease(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                               std::uint64_t id, std::string_view owner, platform::Duration lease,
                                               platform::TimePoint now);
// Queued executions whose lease is free, oldest first; dispatched ones too.
platform::Result<std::vector<types::AutomationExecution>> list_leasable_queued_executions(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, platform::TimePoint now, std::int64_t limit);
// The automation's executions (only `status` when not empty), newest first, and their total.
platform::Result<Page<types::AutomationExecution>> list_automation_executions(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t automation_id,
    std::string_view status, std::int64_t offset, std::int64_t limit);
// Holds a queued execution back until `retry_at` (its lease_until) and sets its attempt count;
// the lease owner stays.
platform::Status set_execution_retry_at(const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t id,
                                        platform::TimePoint retry_at, std::int64_t attempt_count);
// Queued, dispatched executions whose not_after is at or before now, oldest first.
platform::Result<std::vector<types::AutomationExecution>> list_dispatched_expired_executions(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, platform::TimePoint now, std::int64_t limit);
// A queued execution becomes "failed" with "automation_dispatch_expired"; one that moved on is
// left alone.
platform::Status mark_execution_dispatch_expired(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                                 std::uint64_t id);
// Newest by creation time, ties to the lowest id.
platform::Result<std::optional<types::AutomationExecution>> get_latest_execution_by_automation(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t automation_id);
// Running executions started `run_timeout` or longer before now, earliest started first.
// not_after bounds only the start: a run that began just before it still has its full time.
platform::Result<std::vector<types::AutomationExecution>> list_running_timeout_executions(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, platform::TimePoint now,
    platform::Duration run_timeout, std::int64_t limit);
// The dispatcher's record of a posted execution (its links, dispatched_at, attempt_count),
// written only while it is still queued, so a status the run events set is never undone.
platform::Status record_execution_dispatch(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                           const types::AutomationExecution& execution);
// A queued execution becomes "failed" with the record's finished_at, error code and message
// and attempt count; one that moved on is left alone.
platform::Status mark_queued_execution_failed(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                              const types::AutomationExecution& execution);
// A running execution becomes "failed" with "automation_run_timeout"; one that finished
// meanwhile is left alone.
platform::Status mark_execution_run_timeout(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                            std::uint64_t id);

}  // namespace malvoss::infra::db
