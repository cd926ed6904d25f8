// The task run-state projector: the run's task follows the run (in progress, awaiting
// acceptance or completed, failed, cancelled) and keeps a completed run's result summary. The
// receipt and the task change are one transaction.
#include <memory>

#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "runnable/internal.hpp"
#include "runnable/projectors.hpp"
#include "types/automation.hpp"

namespace malvoss::runnable {

namespace msg = messaging;
namespace db = infra::db;
namespace logs = core::logs;
namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Status;

namespace {

// Counted in code points, not bytes, so the stored text can take up to four times as many bytes in
// UTF-8.
constexpr std::size_t kResultSummaryLimit = 4000;

// Moves the task to the status its run implies, on the receipt's transaction. A returned error
// undoes the receipt as well, so the event can be tried again; each early success leaves the task
// as it is but keeps the receipt.
Status apply_task_run_state(const Context& ctx, const sql::Db& tx, const msg::RunEventEnvelope& env) {
  const std::string task_id(platform::trim_space(env.trace.task_id));
  if (task_id.empty()) return {};
  auto task = db::get_task_by_public_id(ctx, tx, env.route.org_id, task_id);
  if (!task) return fail(task.error());
  // A task that is not found is no error: failing here would bring the event back again and again
  // for nothing to update.
  if (!*task) return {};
  auto status = projected_task_status(**task, env.body.event);
  // Skips events that imply no status, a status the task already has, and tasks no longer open to
  // projection. A run start that arrives late for a "completed" task therefore cannot reopen it.
  if (!status || *status == (*task)->status || !task_status_allows_run_projection((*task)->status)) return {};
  std::vector<sql::Assignment> set{sql::set("status", *status)};
  if (env.body.event == msg::kRunCompleted && env.body.run_completed) {
    const std::string_view summary = platform::trim_space(env.body.run_completed->result.message);
    // A blank result adds no assignment, so a summary stored earlier is not overwritten with an
    // empty one.
    if (!summary.empty()) set.push_back(sql::set("result_summary", truncate_runes(summary, kResultSummaryLimit)));
  }
  auto updated = sql::update<types::Task>(ctx, tx, sql::where("id = ?", {(*task)->id}), std::move(set));
  if (!updated) return fail(updated.error());
  return {};
}

// Applied: the receipt is new and the change went with it.
platform::Result<bool> project_task_run_event(const Context& ctx, const sql::Db& handle,
                                              const msg::RunEventEnvelope& env) {
  const std::string task_id(platform::trim_space(env.trace.task_id));
  if (!handle.is_open() || task_id.empty()) return false;
  std::string session_id(platform::trim_space(env.route.session_id));
  // Stands in for a missing session id in the receipt: task "t1" is recorded under "task:t1".
  if (session_id.empty()) session_id = "task:" + task_id;
  types::ProjectionReceipt receipt;
  receipt.consumer = std::string(kTaskRunStateConsumer);
  receipt.event_id = env.id;
  receipt.run_id = env.trace.run_id;
  receipt.session_id = std::move(session_id);
  receipt.event_type = env.body.event;
  bool applied = false;
  auto st = handle.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto created = db::create_projection_receipt(ctx, tx, receipt);
    if (!created) return fail(created.error());
    if (!*created) return {};
    // Set before the change is made, which does no harm: if the change fails, the transaction's
    // error is returned below and this flag is not read.
    applied = true;
    return apply_task_run_state(ctx, tx, env);
  });
  if (!st) return fail(st.error());
  return applied;
}

// Answers the delivery by outcome: malformed events are terminated, any projection error asks for
// redelivery after the delay, and the rest are acknowledged. Unlike the session projector it does
// not tell retryable errors from lasting ones.
void handle_task_run_state_delivery(const Context& ctx, const sql::Db& handle, platform::Duration nak_delay,
                                    const infra::mq::BusMessage& m) {
  auto delivery = infra::mq::new_manual_delivery(m);
  msg::RunEventEnvelope env;
  const Status decoded = detail::decode_run_event(m.data, env);
  // A run without a task id also ends here, as there is no task to follow it.
  if (!decoded || env.type != msg::kMessageTypeRunEvent || env.id.empty() ||
      platform::trim_space(env.trace.task_id).empty()) {
    logs::warn_contextf(ctx, "discard malformed task run state event: {}", detail::error_text(decoded));
    (void)delivery->term();
    return;
  }
  auto applied = project_task_run_event(ctx, handle, env);
  if (!applied) {
    logs::warn_contextf(ctx, "project task run event id={} task={}: {}", env.id, env.trace.task_id,
                        applied.error().message());
    (void)delivery->nak_with_delay(nak_delay);
    return;
  }
  // False means the receipt existed already, so a repeated event is acknowledged without this
  // line.
  if (*applied) {
    logs::info_contextf(ctx, "projected task run event id={} task={} event={}", env.id, env.trace.task_id,
                        env.body.event);
  }
  if (auto a = delivery->ack(); !a) logs::warn_contextf(ctx, "ack task run event id={}: {}", env.id, a.error().message());
}

}  // namespace

// Cuts before the code point that would exceed the limit, so a multi-byte character is never
// split. For "a已b" and limit 2 the starts are at bytes 0, 1 and 4; at byte 4 the count is 2 and
// the first four bytes, "a已", are returned.
std::string truncate_runes(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each code point starts at a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// Maps a run event to a task status; other events give nullopt, which leaves the task alone. A
// completed run finishes a "cron" task at once, while other tasks wait for acceptance.
std::optional<std::string> projected_task_status(const types::Task& task, std::string_view event) {
  if (event == msg::kRunStarted) return "in_progress";
  if (event == msg::kRunCompleted) return task.task_type == "cron" ? "completed" : "pending_acceptance";
  if (event == msg::kRunFailed) return "failed";
  if (event == msg::kRunCancelled) return "cancelled";
  return std::nullopt;
}

// Lists the statuses a run may still change. "pending_acceptance", "completed", "failed" and
// "cancelled" are absent, so a task that has reached one of them ignores later run events.
bool task_status_allows_run_projection(std::string_view status) {
  return status == "created" || status == "pending_assignment" || status == "pending_approval" ||
         status == "in_progress" || status == "paused";
}

// Subscribes to the same subject as the session projector but under its own consumer name. run()
// repeats the subscription after a pause whenever it returns while the context lives.
void start_task_run_state_projector(const Context& ctx, std::shared_ptr<infra::mq::EventBus> bus, sql::Db handle,
                                    ProjectorOptions options) {
  const Context rctx = logs::with_context_fields(ctx, "runnable", "task_run_state_projector");
  logs::info_contextf(rctx, "starting task run state projector: {}", kRunStateSubject);
  const platform::Duration nak_delay = options.nak_delay;
  auto subscribe = [bus, handle, nak_delay](const Context& c) {
    auto handler = [c, handle, nak_delay](const infra::mq::BusMessage& m) {
      handle_task_run_state_delivery(c, handle, nak_delay, m);
    };
    auto st = bus->subscribe_manual_durable(c, kRunStateSubject, kTaskRunStateConsumer, handler);
    if (!st && !c.err()) logs::error_contextf(c, "subscribe to {} failed: {}", kRunStateSubject, st.error().message());
  };
  run(rctx, "task_run_state_projector", subscribe, options.run);
}

}  // namespace malvoss::runnable
