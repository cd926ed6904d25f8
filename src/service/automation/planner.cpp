/*
 * Turns automations whose run time has come into execution rows. scan lists one batch of due
 * automations and hands each to process_due, which works out the occurrence window, moves
 * next_run_at on and only then inserts the execution. Moving the time first acts as the claim: of
 * several planners that see the same automation, only the one whose advance takes effect inserts a
 * row. The wake signal is given once, after the batch, and only if something was queued.
 */
#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/automation_dao.hpp"
#include "platform/time/time.hpp"
#include "service/automation/schedule.hpp"
#include "service/automation/scheduler.hpp"

namespace malvoss::service::automation {

namespace db = infra::db;
using platform::Context;
using platform::TimePoint;

namespace {

// "autoexec_" + a Base58 Snowflake id.
std::string new_planned_execution_public_id() {
  return fmt::format("autoexec_{}", core::snowflake::generate_id_base58());
}

// True when the created execution is queued.
platform::Result<bool> create_automation_execution(const Context& ctx, const platform::sql::Db& handle,
                                                   const types::Automation& a, const OccurrenceWindow& window,
                                                   TimePoint now) {
  // An execution that is still active does not stop the insert: the occurrence is recorded as
  // "skipped", so it leaves a trace without running beside the other.
  auto active = db::has_active_execution(ctx, handle, db::unscoped, a.id);
  if (!active) return platform::fail(active.error());
  types::AutomationExecution e;
  e.public_id = new_planned_execution_public_id();
  e.org_id = a.org_id;
  e.automation_id = a.id;
  e.owner_id = a.owner_id;
  e.trigger_type = "scheduled";
  e.occurrence_key = platform::format_rfc3339_nano(window.latest_due);
  e.status = *active ? "skipped" : std::string(db::kExecutionQueued);
  e.scheduled_at = window.latest_due;
  // Counted from the scan's time, not from the due time, so an occurrence found late still gets
  // the full window: due at 09:00 and scanned at 09:20, it may start until 09:20 plus
  // kExecutionStartWindow.
  e.not_after = now + kExecutionStartWindow;
  e.name_snapshot = a.name;
  e.instruction_snapshot = a.instruction;
  e.assistant_id_snapshot = a.assistant_id;
  e.missed_count = window.missed_count;
  if (auto st = db::create_automation_execution(ctx, handle, e); !st) return platform::fail(st.error());
  return !*active;
}

}  // namespace

AutomationPlanner::AutomationPlanner(platform::sql::Db db, std::shared_ptr<WakeSignal> wake,
                                     const platform::Clock* clock)
    : db_(std::move(db)), wake_(std::move(wake)), clock_(clock) {}

void AutomationPlanner::scan(const Context& ctx) const {
  const TimePoint now = (clock_ ? *clock_ : platform::system_clock()).now();
  auto due = db::list_due_automations(ctx, db_, db::unscoped, now, kSchedulerBatch);
  if (!due) {
    core::logs::warn_contextf(ctx, "planner list due automations failed: {}", due.error().message());
    return;
  }
  int queued = 0;
  for (const auto& a : *due) {
    // Leaves the loop rather than the method, so rows queued before the cancellation still cause a
    // wake.
    if (ctx.err()) break;
    if (process_due(ctx, a, now)) ++queued;
  }
  if (queued > 0 && wake_) wake_->wake();
}

bool AutomationPlanner::process_due(const Context& ctx, const types::Automation& a, TimePoint now) const {
  if (!a.next_run_at) return false;
  auto window = compute_occurrence_window(&a.schedule_spec, *a.next_run_at, now);
  if (!window) {
    core::logs::warn_contextf(ctx, "planner compute window failed for automation {}: {}", a.id,
                              window.error().message());
    return false;
  }
  const TimePoint stamp = (clock_ ? *clock_ : platform::system_clock()).now();
  // The next_run_at read by the scan goes in as the expected value; a mismatch comes back as
  // false, not as an error.
  auto advanced = db::advance_automation_next_run(ctx, db_, db::unscoped, a.id, *a.next_run_at, window->next, stamp);
  if (!advanced) {
    core::logs::warn_contextf(ctx, "planner advance next_run failed for automation {}: {}", a.id,
                              advanced.error().message());
    return false;
  }
  if (!*advanced) return false;  // another planner, or an update, came first
  auto queued = create_automation_execution(ctx, db_, a, *window, now);
  if (!queued) {
    // next_run_at has moved on already: this occurrence is lost.
    core::logs::warn_contextf(ctx, "planner create execution failed for automation {}（本次周期跳过，next_run_at 已推进）: {}",
                              a.id, queued.error().message());
    return false;
  }
  return *queued;
}

}  // namespace malvoss::service::automation
