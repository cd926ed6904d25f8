/*
 * Turns a teammate, project, binding or task into the teammate and worker that should receive a
 * command. The project, binding and task functions first settle on a teammate id and then hand it
 * to resolve_runtime_worker, which checks organisation, teammate status and deployment in that
 * order. Id 0 leads to the organisation default, which may ask an inferrer and come back once with
 * a real id. Failures travel up as Result errors, except for tasks, where they are placed in the
 * returned struct. The public id functions stand apart and only translate ids.
 */
#include "service/deployment/resolution.hpp"

#include <fmt/format.h>

#include <utility>

#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "service/deployment/provisioning.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::deployment {

namespace db = infra::db;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;

namespace {

// Built once on first use and shared by the lookups by id and by public id, so both report the
// same error.
const Error& err_org_mismatch() {
  static const auto e = Error::make("digital assistant organization mismatch");
  return e;
}

// A failed task read is the one case that carries an error with found false; with an assignee
// known, found is true whatever the error.
TaskAssigneeWorker assignee_result(WorkerTarget target, bool found, std::optional<Error> error) {
  TaskAssigneeWorker r;
  r.target = target;
  r.found = found;
  r.error = std::move(error);
  return r;
}

// The bound teammate of a project; 0 when none.
Result<std::uint64_t> bound_assistant(const Context& ctx, const platform::sql::Db& handle, std::uint64_t org_id,
                                      std::uint64_t project_id) {
  // Which teammate wins among several bindings is decided by the query. The tests expect the
  // newest, or the organisation's default teammate if it is bound.
  return db::resolve_bound_project_assistant_id(ctx, handle, org_id, project_id);
}

}  // namespace

std::uint64_t DefaultAssistantInferrer::infer_assigned_assistant_id(const Context&, std::uint64_t,
                                                                    std::string_view) const {
  // Never answers 0, and ignores the organisation: the id may belong to another one, which
  // resolve_runtime_worker then refuses.
  return default_id_ != 0 ? default_id_ : 1;
}

Result<WorkerTarget> resolve_runtime_worker(const Context& ctx, const platform::sql::Db& handle, std::uint64_t org_id,
                                            std::uint64_t assistant_id, const AssistantInferrer* inferrer) {
  // This comes before the zero check, so without a database teammate 7 gives 7/7 and teammate 0
  // gives 0/0 instead of the default.
  if (!handle.is_open()) return WorkerTarget{assistant_id, assistant_id};
  // The two functions call each other, but only once around: the default path returns here with a
  // non-zero id.
  if (assistant_id == 0) return resolve_default_runtime_worker(ctx, handle, org_id, inferrer);

  // The read is not limited to the organisation, so a foreign teammate gets its own error instead
  // of "not found". The outer test catches a failed read, the inner one an absent row.
  auto assistant = db::get_digital_assistant_by_id(ctx, handle, db::unscoped, assistant_id);
  if (!assistant) return fail(assistant.error());
  if (!*assistant) return fail("digital assistant not found");
  // Must precede the status check, whose message quotes the teammate's status.
  if ((*assistant)->org_id != org_id) return fail(err_org_mismatch());
  if ((*assistant)->status != kAssistantActive) {
    return fail(fmt::format("digital assistant is not active: {}", (*assistant)->status));
  }

  auto dep = db::get_worker_deployment_by_assistant_id(ctx, handle, db::unscoped, assistant_id);
  if (!dep) return fail(dep.error());
  if (!*dep) {
    // The shared error is attached as a cause as well as quoted in the text.
    // resolve_task_assignee_worker recognises it with platform::is, so dropping the cause would
    // lose its friendlier message.
    return fail(Error::with_causes(fmt::format("{}: worker deployment not found for assistant {}",
                                               ErrAssistantWorkerNotReady.message(), assistant_id),
                                   {ErrAssistantWorkerNotReady}));
  }
  // The deployment carries its own organisation, which can differ from the teammate's even after
  // the check above has passed. This is not a "not ready" error, since waiting would not change
  // it.
  if ((*dep)->org_id != org_id) return fail("worker deployment organization mismatch");
  if ((*dep)->status != kDeploymentReady) {
    return fail(Error::with_causes(
        fmt::format("{}: worker deployment is not ready: {}", ErrAssistantWorkerNotReady.message(), (*dep)->status),
        {ErrAssistantWorkerNotReady}));
  }
  return WorkerTarget{assistant_id, (*dep)->worker_id};
}

Result<WorkerTarget> resolve_default_runtime_worker(const Context& ctx, const platform::sql::Db& handle,
                                                    std::uint64_t org_id, const AssistantInferrer* inferrer) {
  if (handle.is_open()) {
    auto dep = db::get_default_worker_deployment(ctx, handle, org_id);
    if (!dep) return fail(dep.error());
    // An existing row ends the search even if its worker has failed; the inferrer is asked only
    // when there is no row.
    if (*dep) return WorkerTarget{(*dep)->digital_assistant_id, (*dep)->worker_id};
  }
  if (inferrer != nullptr) {
    if (auto id = inferrer->infer_assigned_assistant_id(ctx, org_id, ""); id != 0) {
      // An inferred teammate gets the full checks, unlike the default row. The id is non-zero and
      // no inferrer is passed on, so this cannot loop.
      return resolve_runtime_worker(ctx, handle, org_id, id, nullptr);
    }
  }
  return fail(ErrNoDefaultAssistantInOrg);
}

Result<std::uint64_t> resolve_project_worker_id(const Context& ctx, const platform::sql::Db& handle,
                                                std::uint64_t org_id, std::uint64_t project_id,
                                                const AssistantInferrer* inferrer) {
  if (handle.is_open() && project_id != 0) {
    auto bound = bound_assistant(ctx, handle, org_id, project_id);
    if (!bound) return fail(bound.error());
    if (*bound != 0) {
      // An unusable bound teammate is an error and does not fall back to the default worker, which
      // would not hold this project's workspace.
      auto target = resolve_runtime_worker(ctx, handle, org_id, *bound, inferrer);
      if (!target) return fail(target.error());
      return target->worker_id;
    }
  }
  auto target = resolve_default_runtime_worker(ctx, handle, org_id, inferrer);
  if (!target) return fail(target.error());
  return target->worker_id;
}

Result<WorkerTarget> resolve_project_assistant_worker(const Context& ctx, const platform::sql::Db& handle,
                                                      std::uint64_t org_id, std::uint64_t project_id,
                                                      std::span<const std::uint64_t> assistant_ids,
                                                      const AssistantInferrer* inferrer) {
  // Later ids are not tried if the first non-zero one fails: {0, 0, 5, 6} means 5 or an error,
  // never 6.
  std::uint64_t requested = 0;
  for (auto id : assistant_ids) {
    if (id != 0) {
      requested = id;
      break;
    }
  }
  if (handle.is_open() && project_id != 0) {
    if (requested == 0) {
      auto bound = bound_assistant(ctx, handle, org_id, project_id);
      if (!bound) return fail(bound.error());
      if (*bound == 0) return fail(ErrNoDefaultAssistant);
      return resolve_runtime_worker(ctx, handle, org_id, *bound, inferrer);
    }
    // Membership is checked before usability, so a teammate outside the project is refused even
    // when its worker is ready.
    auto member = db::is_project_assistant_bound(ctx, handle, org_id, project_id, requested);
    if (!member) return fail(platform::wrap(member.error(), "verify project assistant"));
    if (!*member) return fail(fmt::format("assistant {} is not a member of project {}", requested, project_id));
  }
  // Reached with a confirmed member, or without a project or database. In the latter cases
  // requested may still be 0, which with an open database means the organisation default.
  return resolve_runtime_worker(ctx, handle, org_id, requested, inferrer);
}

Result<WorkerTarget> resolve_default_binding_worker(const Context& ctx, const platform::sql::Db& handle,
                                                    std::uint64_t org_id, std::uint64_t project_id,
                                                    const AssistantInferrer* inferrer) {
  if (project_id == 0) return resolve_default_runtime_worker(ctx, handle, org_id, inferrer);
  // Bindings hang on a resource row, not on the project itself, so the project id is first
  // translated. A project without such a row is treated like one without a teammate.
  auto resource = db::get_resource_by_biz_id(ctx, handle, org_id, types::kResourceTypeProject, project_id);
  if (!resource) return fail(resource.error());
  if (!*resource) return fail(ErrNoDefaultAssistant);
  // Takes the oldest teammate binding, whereas bound_assistant prefers the newest: with five bound
  // before six, this gives five and the other six. The resource was already read within the
  // organisation.
  auto binding = db::get_first_resource_assistant_binding(ctx, handle, db::unscoped, (*resource)->id);
  if (!binding) return fail(binding.error());
  // A null and a zero assistant id both count as none, so the dereference below has a real id.
  if (!*binding || (*binding)->assistant_id.value_or(0) == 0) return fail(ErrNoDefaultAssistant);
  return resolve_runtime_worker(ctx, handle, org_id, *(*binding)->assistant_id, inferrer);
}

TaskAssigneeWorker resolve_task_assignee_worker(const Context& ctx, const platform::sql::Db& handle,
                                                std::uint64_t org_id, std::uint64_t task_id,
                                                const AssistantInferrer* inferrer) {
  if (!handle.is_open() || task_id == 0) return {};
  // The read is limited to the organisation, so another organisation's task looks like a missing
  // one.
  auto task = db::get_task_by_id(ctx, handle, org_id, task_id);
  if (!task) return assignee_result({}, false, task.error());
  if (!*task || (*task)->assignee_id.value_or(0) == 0) return {};
  const std::uint64_t assignee = *(*task)->assignee_id;
  const std::uint64_t ids[] = {assignee};
  // The assignee goes in as a list of one, so it must be a member of the task's project; a task
  // with project 0 skips that check.
  auto target = resolve_project_assistant_worker(ctx, handle, org_id, (*task)->project_id, ids, inferrer);
  if (target) return assignee_result(*target, true, std::nullopt);
  // Other refusals, such as an inactive teammate, pass through unchanged because starting the
  // worker would not help.
  if (!platform::is(target.error(), ErrAssistantWorkerNotReady)) return assignee_result({}, true, target.error());

  // The name serves only the message, so a failed lookup or an empty name is ignored and assignee
  // 12 appears as "#12".
  std::string name = fmt::format("#{}", assignee);
  if (auto a = db::get_digital_assistant_by_id(ctx, handle, db::unscoped, assignee); a && *a && !(*a)->name.empty()) {
    name = (*a)->name;
  }
  // The text contains "assistant worker not ready" twice, since the inner message starts with it
  // too. The cause is attached again so that callers can still test for it.
  return assignee_result(
      {}, true,
      Error::with_causes(fmt::format("{}: 队友 {} 的 Worker 未就绪，请先启动 Worker: {}",
                                                  ErrAssistantWorkerNotReady.message(), name, target.error().message()),
                                      {ErrAssistantWorkerNotReady}));
}

Result<std::uint64_t> resolve_assistant_by_public_id(const Context& ctx, const platform::sql::Db& handle,
                                                     std::uint64_t org_id, std::string_view public_id) {
  if (public_id.empty() || public_id == "0") return std::uint64_t{0};
  // Read across organisations on purpose of the check below: an unknown id gives 0, while a
  // foreign one is an error.
  auto assistant = db::get_digital_assistant_by_public_id(ctx, handle, db::unscoped, public_id);
  if (!assistant) return fail(assistant.error());
  if (!*assistant) return std::uint64_t{0};
  if ((*assistant)->org_id != org_id) return fail(err_org_mismatch());
  return (*assistant)->id;
}

Result<std::vector<std::uint64_t>> resolve_assistant_ids_by_public_id(const Context& ctx,
                                                                      const platform::sql::Db& handle,
                                                                      std::uint64_t org_id,
                                                                      std::span<const std::string> public_ids) {
  std::vector<std::uint64_t> ids;
  for (const auto& pid : public_ids) {
    if (pid.empty() || pid == "0") continue;
    auto id = resolve_assistant_by_public_id(ctx, handle, org_id, pid);
    // One foreign id or failed read discards the whole list, including ids already resolved.
    if (!id) return fail(id.error());
    if (*id != 0) ids.push_back(*id);
  }
  return ids;
}

}  // namespace malvoss::service::deployment
