/*
 * Takes queued automation executions under a lease and turns each one into a task, a session and a
 * pending user message. A pass first closes runs that are overdue, then sends the leasable ones
 * one by one through the lease, the deadline check, the automation lookup and the project step to
 * the creation of the rows. Those rows carry the execution's id, so a later attempt finds them and
 * goes on from there instead of making them twice. A failure after the lease either plans another
 * attempt or marks the execution failed, and is not passed up to the caller.
 */
#include <fmt/format.h>

#include <algorithm>

#include "adapter/account/user.hpp"
#include "adapter/permission/service.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/automation_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"
#include "platform/time/time.hpp"
#include "platform/time/zoned_time.hpp"
#include "service/automation/scheduler.hpp"
#include "service/conversation/poster.hpp"
#include "service/deployment/resolution.hpp"

namespace malvoss::service::automation {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::TimePoint;

namespace {

// The first 500 runes when longer, else trimmed.
std::string clip_500(std::string_view s) {
  std::size_t runes = 0, i = 0;
  while (i < s.size() && runes < 500) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of a UTF-8 character, so the cut falls between characters:
    // 0xE6, which opens many Chinese ones, is below 0xF0 and moves on by 3.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++runes;
  }
  // Exactly 500 runes end with i at the size and take the trimming path below. A broken last
  // character may push i past the end, which also ends there and never reaches substr.
  if (i < s.size()) return std::string(s.substr(0, i));
  return std::string(platform::trim_space(s));
}

std::int64_t unix_nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Shows the planned time in the automation's own zone: 01:00 UTC reads 09:00 for Asia/Shanghai. A
// zone that cannot be loaded leaves the pointer null, so the title is still made. The layout
// string is a pattern written as a sample time.
std::string cron_task_title(std::string_view name, TimePoint scheduled_at, std::string_view timezone) {
  const date::time_zone* zone = nullptr;
  if (auto z = platform::load_location(timezone); z) zone = *z;
  return fmt::format("{} · {}", name, platform::format_time(scheduled_at, "2006-01-02 15:04", zone));
}

// The clock is not owned and may be null, in which case message timestamps use the system clock.
// Poster and provisioner are used without a check and must be given.
AutomationDispatcher::AutomationDispatcher(sql::Db db, std::shared_ptr<const conversation::MessagePoster> poster,
                                           std::shared_ptr<const AutomationProjectProvisioner> provisioner,
                                           AutomationDispatcherOptions options, const platform::Clock* clock)
    : db_(std::move(db)),
      poster_(std::move(poster)),
      provisioner_(std::move(provisioner)),
      options_(std::move(options)),
      clock_(clock) {}

// Returns an error only when the queue itself cannot be read. A single execution that fails is
// logged and the loop goes on; a cancelled context ends the pass early and counts as success.
Status AutomationDispatcher::dispatch(const Context& ctx, TimePoint now) const {
  // The scans log their own errors and return nothing, so trouble in them does not keep queued
  // executions from going out.
  scan_dispatched_expired(ctx, now);
  if (ctx.err()) return {};
  scan_running_timeout(ctx, now);
  if (ctx.err()) return {};
  auto rows = db::list_leasable_queued_executions(ctx, db_, db::unscoped, now, options_.batch);
  if (!rows) return fail(rows.error());
  core::logs::info_contextf(ctx, "dispatcher scan: {} leasable queued executions", rows->size());
  for (auto& e : *rows) {
    if (ctx.err()) break;
    // Copied before the row is moved into the call, because the warning below still needs it.
    const auto id = e.id;
    if (auto st = dispatch_one(ctx, std::move(e), now); !st) {
      core::logs::warn_contextf(ctx, "dispatcher dispatch execution {} failed: {}", id, st.error().message());
    }
  }
  return {};
}

// Handles at most one batch per pass. A row that cannot be marked is logged and the next one is
// tried.
void AutomationDispatcher::scan_dispatched_expired(const Context& ctx, TimePoint now) const {
  auto rows = db::list_dispatched_expired_executions(ctx, db_, db::unscoped, now, options_.batch);
  if (!rows) {
    core::logs::warn_contextf(ctx, "dispatcher scan dispatched-expired failed: {}", rows.error().message());
    return;
  }
  for (const auto& e : *rows) {
    if (ctx.err()) return;
    if (auto st = db::mark_execution_dispatch_expired(ctx, db_, db::unscoped, e.id); !st) {
      core::logs::warn_contextf(ctx, "dispatcher mark dispatched-expired failed for execution {}: {}", e.id,
                                st.error().message());
    } else {
      core::logs::warn_contextf(ctx, "dispatcher marked dispatched-expired execution {}", e.id);
    }
  }
}

void AutomationDispatcher::scan_running_timeout(const Context& ctx, TimePoint now) const {
  auto rows = db::list_running_timeout_executions(ctx, db_, db::unscoped, now, options_.run_timeout, options_.batch);
  if (!rows) {
    core::logs::warn_contextf(ctx, "dispatcher scan running-timeout failed: {}", rows.error().message());
    return;
  }
  for (const auto& e : *rows) {
    if (ctx.err()) return;
    if (auto st = db::mark_execution_run_timeout(ctx, db_, db::unscoped, e.id); !st) {
      core::logs::warn_contextf(ctx, "dispatcher mark run-timeout failed for execution {}: {}", e.id,
                                st.error().message());
    } else {
      core::logs::warn_contextf(ctx, "dispatcher marked run-timeout execution {} (ran past not_after)", e.id);
    }
  }
}

// An error comes back only when taking the lease fails. After that each failure is settled on the
// execution itself and the method returns success, so the caller does not report it again.
Status AutomationDispatcher::dispatch_one(const Context& ctx, types::AutomationExecution e, TimePoint now) const {
  // Built from the time of the pass, so all executions of one pass carry the same owner name.
  const std::string owner = fmt::format("dispatcher-{}", unix_nanos(now));
  auto leased = db::acquire_execution_lease(ctx, db_, db::unscoped, e.id, owner, options_.lease, now);
  if (!leased) return fail(leased.error());
  // No lease is not an error: the execution is simply not ours to process now, so it is left
  // untouched.
  if (!*leased) {
    core::logs::debug_contextf(ctx, "dispatcher execution {} lease not acquired (skip)", e.id);
    return {};
  }
  e.lease_owner = owner;
  e.lease_until = now + options_.lease;
  core::logs::info_contextf(ctx, "dispatcher processing execution {} (org={} owner={} trigger={})", e.id, e.org_id,
                            e.owner_id, e.trigger_type);
  // Checked before anything is created, against the time the pass was given and not a fresh one,
  // so all rows of a batch are judged by the same moment.
  if (e.not_after && now > *e.not_after) {
    mark_failed(ctx, e, "automation_dispatch_expired", "投递超时，命令已过期");
    return {};
  }
  auto automation = db::get_automation_by_id(ctx, db_, db::unscoped, e.automation_id);
  if (!automation) {
    retry_or_fail(ctx, e, now, automation.error());
    return {};
  }
  // A missing automation is final and fails at once, whereas a failed query above may pass and is
  // tried again.
  if (!*automation) {
    mark_failed(ctx, e, "automation_not_found", "自动化不存在");
    return {};
  }
  auto project = provisioner_->ensure_project(ctx, **automation);
  if (!project) {
    retry_or_fail(ctx, e, now, project.error());
    return {};
  }
  core::logs::info_contextf(ctx, "dispatcher execution {} project ready id={}", e.id, project->id);
  if (auto st = dispatch_execution(ctx, **automation, e, *project); !st) {
    retry_or_fail(ctx, e, now, st.error());
    return {};
  }
  core::logs::info_contextf(ctx, "dispatcher execution {} dispatched ok", e.id);
  return {};
}

Result<types::Task> AutomationDispatcher::create_cron_task(const Context& ctx, const types::Automation& a,
                                                           const types::AutomationExecution& e,
                                                           const types::Project& project) const {
  types::Task t;
  t.public_id = fmt::format("task_{}", core::snowflake::generate_id_base58());
  t.org_id = e.org_id;
  t.owner_id = e.owner_id;
  t.project_id = project.id;
  t.task_type = std::string(types::kTaskTypeCron);
  t.title = cron_task_title(e.name_snapshot, e.scheduled_at, a.timezone);
  t.description = e.instruction_snapshot;
  t.status = "created";
  t.assignee_id = e.assistant_id_snapshot;
  // The link by which dispatch_execution finds this task on the next attempt; without it a retry
  // would create a second one.
  t.automation_execution_id = e.id;
  // The task and its permission resource together, so a retry never finds a task without one.
  auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // Must come first: the permission resource is stored under the id that the new task row
    // receives.
    if (auto c = db::create_task(ctx, tx, t); !c) return c;
    return adapter::permission::sync_task_resource(ctx, tx, t.org_id, project.id, t.id, e.owner_id);
  });
  if (!st) {
    t.id = 0;
    return fail(st.error());
  }
  return t;
}

Status AutomationDispatcher::dispatch_execution(const Context& ctx, const types::Automation& a,
                                                types::AutomationExecution& e, const types::Project& project) const {
  // Each step first takes what an earlier attempt left behind.
  auto found = db::get_task_by_automation_execution_id(ctx, db_, e.org_id, e.id);
  if (!found) return fail(found.error());
  types::Task task;
  if (*found) {
    task = **found;
  } else {
    auto made = create_cron_task(ctx, a, e, project);
    if (!made) return fail(made.error());
    task = std::move(*made);
  }

  // Also true for a task from an earlier attempt that stopped between the two transactions; it
  // then gets its session now.
  if (!task.session_id) {
    types::Session s;
    s.public_id = fmt::format("sess_{}", core::snowflake::generate_id_base58());
    s.type = std::string(types::kSessionTypeTask);
    s.uin = e.owner_id;
    s.org_id = e.org_id;
    s.assistant_id = e.assistant_id_snapshot;
    s.allocated_assistant_id = e.assistant_id_snapshot;
    s.project_id = task.project_id;
    s.task_id = task.id;
    s.status = "active";
    s.title = task.title;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      if (auto c = db::create_session(ctx, tx, s); !c) return c;
      // Session and link are saved in one transaction. Saved apart, a failure in between would
      // leave a session that no task names, and the retry would add another.
      task.session_id = s.id;
      return db::update_task(ctx, tx, task);
    });
    if (!st) {
      // A rollback undoes the rows but not this variable, so the id of the session that was not
      // kept is removed by hand.
      task.session_id.reset();
      return st;
    }
  }

  // Guards against posting twice: if the message went out but recording the dispatch failed, the
  // retry finds it here and only records.
  auto message = db::get_message_by_automation_execution_id(ctx, db_, db::unscoped, e.id);
  if (!message) return fail(message.error());
  std::uint64_t message_id = 0;
  if (*message) {
    message_id = (*message)->id;
  } else {
    auto session = db::get_session_by_id(ctx, db_, db::unscoped, *task.session_id);
    if (!session) return fail(session.error());
    if (!*session) return fail("task has no session");
    const std::uint64_t wanted[] = {e.assistant_id_snapshot};
    auto target = deployment::resolve_project_assistant_worker(ctx, db_, e.org_id, project.id, wanted,
                                                               poster_->inferrer.get());
    if (!target) return fail(target.error());
    std::string sender_name;
    // The name is an extra: without a repository, or when the lookup fails, it stays empty and the
    // message is still posted.
    if (poster_->user_repo) {
      if (auto u = poster_->user_repo->get_user_by_uin(ctx, e.owner_id); u) sender_name = u->name;
    }
    conversation::MessageExecutionOptions opts;
    // Hands the execution's deadline on to the message, so the limit also holds while it waits in
    // its queue.
    if (e.not_after) opts.queue_deadline = platform::in_zone(*e.not_after, nullptr);
    opts.policy.disabled_plugins.push_back({"skill", "tovrin-automation-manager"});
    conversation::MessageRoutingOverride routing{target->assistant_id, target->worker_id};
    const platform::Clock& clock = clock_ ? *clock_ : platform::system_clock();
    // The poster supplies the sequence number and calls this to get the row. It captures locals by
    // reference, so it is valid only during the call below.
    const auto build = [&](std::int64_t sequence) {
      types::SessionMessage m;
      m.role = "user";
      m.content = e.instruction_snapshot;
      m.message_type = "text";
      m.status = "pending";
      m.sequence = sequence;
      m.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
      m.sender_uin = e.owner_id;
      m.sender_name = sender_name;
      m.automation_execution_id = e.id;
      m.metadata.type = "automation";
      // The value is raw JSON, so the string needs its own quotes inside the literal.
      m.metadata.extra["source"] = platform::json::RawJson{R"("automation")"};
      return m;
    };
    auto posted = poster_->post_message(ctx, **session, "default", build, &routing,
                                        std::span<const conversation::MessageExecutionOptions>(&opts, 1));
    if (!posted) return fail(posted.error());
    message_id = posted->id;
  }

  // Filled only once all parts exist, so a recorded dispatch has its task, session and message
  // together.
  e.task_id = task.id;
  e.session_id = task.session_id;
  e.message_id = message_id;
  e.project_id = project.id;
  e.dispatched_at = now_utc();
  e.attempt_count += 1;
  return db::record_execution_dispatch(ctx, db_, db::unscoped, e);
}

void AutomationDispatcher::retry_or_fail(const Context& ctx, types::AutomationExecution& e, TimePoint now,
                                         const platform::Error& cause) const {
  // The count before this failure picks the wait, and the last entry serves all later ones. With
  // max_attempts 3 and waits of 1 and 5 minutes, the first failure waits 1, the second 5, and the
  // third reaches 3 and is final. Without any waits the first failure is final.
  const std::int64_t earlier = e.attempt_count;
  e.attempt_count += 1;
  if (e.attempt_count < options_.max_attempts && !options_.backoff.empty()) {
    const auto idx = std::min<std::size_t>(static_cast<std::size_t>(earlier), options_.backoff.size() - 1);
    const Duration wait = options_.backoff[idx];
    if (auto st = db::set_execution_retry_at(ctx, db_, db::unscoped, e.id, now + wait, e.attempt_count); !st) {
      core::logs::warn_contextf(ctx, "dispatcher set retry-at failed for execution {}: {}", e.id,
                                st.error().message());
    }
    core::logs::warn_contextf(ctx, "dispatcher execution {} transient failure attempt={} backoff={}: {}", e.id,
                              e.attempt_count, platform::format_duration(wait), cause.message());
    return;
  }
  core::logs::warn_contextf(ctx, "dispatcher execution {} exceeded max attempts ({}): {}", e.id,
                            options_.max_attempts, cause.message());
  // The cause goes to the log only; the execution itself gets this general code and text.
  mark_failed(ctx, e, "automation_dispatch_failed", "多次投递失败");
}

void AutomationDispatcher::mark_failed(const Context& ctx, types::AutomationExecution& e, std::string_view code,
                                       std::string_view message) const {
  e.status = std::string(db::kExecutionFailed);
  e.finished_at = now_utc();
  e.error_code = clip_500(code);
  e.error_msg = clip_500(message);
  // A failed write is only logged, since the method has no result to return; the stored row then
  // stays as it was.
  if (auto st = db::mark_queued_execution_failed(ctx, db_, db::unscoped, e); !st) {
    core::logs::warn_contextf(ctx, "dispatcher mark execution {} failed ({}): {}", e.id, code, st.error().message());
  }
}

}  // namespace malvoss::service::automation
