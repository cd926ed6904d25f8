// The automation run projection: a run lifecycle event of an automation's cron task moves the
// execution behind that task, and the task itself, on. The session run-state projector calls it
// after its own handling has committed.
#pragma once

#include <optional>
#include <string_view>

#include "messaging/run_event.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::service::automation {

struct RunTerminalState {
  std::string_view execution_status;
  std::string_view task_status;
};

// "run.started", "run.completed", "run.failed" and "run.cancelled"; none for other events.
std::optional<RunTerminalState> run_terminal_state(std::string_view event);

// Never fails its caller: every failure is logged and leaves the rows as they were at that
// point. A finished execution is never changed again. `clock` null: the system clock.
void handle_automation_run_event(const platform::Context& ctx, const platform::sql::Db& db,
                                 const messaging::RunEventEnvelope& envelope,
                                 const platform::Clock* clock = nullptr);

}  // namespace malvoss::service::automation
