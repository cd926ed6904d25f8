/*
 * Carries run events over to the automation execution behind a task, and to the task itself.
 * project translates the event with run_terminal_state, goes from the task's public id to the task
 * and on to its execution, then writes the execution first and the task status second. Events
 * without a mapping and tasks without an execution end quietly, as they are ordinary traffic.
 */
#include "service/automation/projection.hpp"

#include <exception>

#include "core/logs/logs.hpp"
#include "infra/db/automation_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "messaging/subjects.hpp"

namespace malvoss::service::automation {

namespace db = infra::db;
using platform::Context;

namespace {

// Applied to the stored status, not to the event. "skipped" belongs here so that a run event
// cannot revive an occurrence that was never queued.
bool is_execution_terminal(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "skipped";
}

void project(const Context& ctx, const platform::sql::Db& handle, const messaging::RunEventEnvelope& env,
             const platform::Clock& clock) {
  if (!handle.is_open() || env.trace.task_id.empty()) return;
  const auto& event = env.body.event;
  // Decided before any query, so events that do not matter here cost no database read.
  const auto state = run_terminal_state(event);
  if (!state) return;

  auto task = db::get_task_by_public_id(ctx, handle, env.route.org_id, env.trace.task_id);
  if (!task) {
    core::logs::warn_contextf(ctx, "automation projection get task {} failed: {}", env.trace.task_id,
                              task.error().message());
    return;
  }
  if (!*task || !(*task)->automation_execution_id) return;
  const std::uint64_t exec_id = *(*task)->automation_execution_id;
  auto found = db::get_automation_execution_by_id(ctx, handle, db::unscoped, exec_id);
  if (!found || !*found) {
    core::logs::warn_contextf(ctx, "automation projection get execution {} failed: task={}", exec_id,
                              env.trace.task_id);
    return;
  }
  auto e = std::move(**found);
  const auto now = clock.now();
  if (is_execution_terminal(e.status)) {
    core::logs::debug_contextf(ctx, "automation projection ignore late run event: execution={} status={} event={}",
                               e.id, e.status, event);
    return;
  }
  e.status = std::string(state->execution_status);
  if (state->execution_status == "running") {
    // A repeated start event keeps the first start time and the first run id.
    if (!e.started_at) e.started_at = now;
    if (e.run_id.empty()) e.run_id = env.trace.run_id;
  } else if (state->execution_status == "succeeded") {
    e.finished_at = now;
    e.error_code.clear();
    e.error_msg.clear();
  } else {
    e.finished_at = now;
    // Tested before the event's own error, so a cancelled run gets the code "run_cancelled" even
    // when the event carries another. A failure without error details leaves both error fields as
    // they were.
    if (event == messaging::kRunCancelled) {
      e.error_code = "run_cancelled";
      e.error_msg = "执行已取消";
    } else if (env.body.error) {
      e.error_code = env.body.error->code;
      e.error_msg = env.body.error->message;
    }
  }
  if (auto st = db::update_automation_execution(ctx, handle, e); !st) {
    core::logs::warn_contextf(ctx, "automation projection update execution {} failed: {}", e.id,
                              st.error().message());
    return;
  }
  if (auto st = db::set_automation_task_status(ctx, handle, db::unscoped, (*task)->id, state->task_status); !st) {
    core::logs::warn_contextf(ctx, "automation projection update task {} failed: {}", (*task)->id,
                              st.error().message());
  }
}

}  // namespace

// Covers the start as well as the ends. A cancelled run is the one case where the two statuses
// differ in meaning: the execution counts as "failed", the task as "cancelled". The views point at
// string literals, so the result may outlive the call.
std::optional<RunTerminalState> run_terminal_state(std::string_view event) {
  if (event == messaging::kRunStarted) return RunTerminalState{"running", "in_progress"};
  if (event == messaging::kRunCompleted) return RunTerminalState{"succeeded", "completed"};
  if (event == messaging::kRunFailed) return RunTerminalState{"failed", "failed"};
  if (event == messaging::kRunCancelled) return RunTerminalState{"failed", "cancelled"};
  return std::nullopt;
}

void handle_automation_run_event(const Context& ctx, const platform::sql::Db& handle,
                                 const messaging::RunEventEnvelope& envelope, const platform::Clock* clock) {
  try {
    project(ctx, handle, envelope, clock ? *clock : platform::system_clock());
  } catch (const std::exception& e) {
    core::logs::warn_contextf(ctx, "automation projection: {}", e.what());
  }
}

}  // namespace malvoss::service::automation
