// The project detail (project session, visible tasks with their sessions, members) and the
// project memory read from the worker's repository.
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "adapter/account/user.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "memory/local/store.hpp"
#include "platform/text/text.hpp"
#include "service/deployment/resolution.hpp"
#include "service/project/service_impl.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::service::project {

namespace perm = adapter::permission;
namespace db = infra::db;
using platform::fail;
using platform::wrap;

namespace {
constexpr std::string_view kActionTaskView = "task:view";
// A processing message counts while it lies within this span of the time passed in. At 12:31 the
// cutoff is 12:01, so a message last touched at 12:00 no longer makes its session responding.
constexpr auto kRuntimeWindow = std::chrono::minutes(30);
}  // namespace

// A failed query is logged and answered as idle, so a status that cannot be read does not fail the
// whole detail. The caller passes the time in, which lets the sessions of one answer be judged
// against the same cutoff.
std::string lookup_session_runtime_status(const Context& ctx, const platform::sql::Db& db, std::uint64_t session_id,
                                          TimePoint now) {
  auto msgs = db::get_recent_processing_user_messages(ctx, db, session_id, now - kRuntimeWindow);
  if (!msgs) {
    core::logs::warn_contextf(ctx, "get session runtime status failed: session={} error={}", session_id,
                              msgs.error().message());
    return std::string(kRuntimeStatusIdle);
  }
  return std::string(msgs->empty() ? kRuntimeStatusIdle : kRuntimeStatusResponding);
}

// Common first step of the project operations. It settles the caller before looking at the id,
// then finds the project under the caller's own org, so a project of another org reads as not
// found. It checks no action on the project; what the caller may see or do is left to the method
// that uses the result.
Result<ProjectServiceImpl::CallerProject> ProjectServiceImpl::caller_project(const Context& ctx,
                                                                             std::string_view public_id) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::string id(platform::trim_space(public_id));
  if (id.empty()) return fail(ErrPublicIDRequired);
  auto p = db::get_project_by_public_id(ctx, deps_.db, caller->org_id, id);
  if (!p) return fail(p.error());
  // The outer result reports a failed query and the inner optional a missing row, so both must be
  // tested before the project is taken out.
  if (!*p) return fail(perm::ErrProjectNotFound);
  auto pc = perm_caller(ctx, deps_.db, *caller);
  if (!pc) return fail(pc.error());
  return CallerProject{*caller, std::move(*pc), std::move(**p)};
}

// A caller without rights on the tasks still gets the project, with those tasks left out silently.
// Failing to load tasks, their sessions or the members fails the call, while a project session
// that cannot be read is simply absent.
Result<ProjectDetail> ProjectServiceImpl::detail_project(const Context& ctx, std::string_view public_id) const {
  auto cp = caller_project(ctx, public_id);
  if (!cp) return fail(cp.error());
  const types::Project& p = cp->project;
  const platform::sql::Db& dbh = deps_.db;

  ProjectDetail out;
  // Fills the Project base of the detail in one assignment; session, tasks and members are added
  // to the derived part below.
  static_cast<Project&>(out) = convert_to_contract_project(p);
  if (auto s = db::get_project_session(ctx, dbh, db::unscoped, p.id); s && *s) {
    out.session = convert_to_contract_session(**s);
  }

  auto tasks = db::list_tasks_by_project_id(ctx, dbh, p.org_id, p.id);
  if (!tasks) return fail(tasks.error());
  std::vector<std::uint64_t> session_ids;
  for (const auto& t : *tasks) {
    // A task without a session may hold no value or a zero, and both are skipped.
    if (t.session_id && *t.session_id) session_ids.push_back(*t.session_id);
  }
  // The sessions are loaded in one query and indexed by id, so the loop over the tasks needs no
  // session query of its own. The runtime status still costs one query for each session shown.
  std::map<std::uint64_t, types::Session> sessions;
  if (!session_ids.empty()) {
    auto rows = db::get_sessions_by_ids(ctx, dbh, db::unscoped, session_ids);
    if (!rows) return fail(rows.error());
    for (auto& s : *rows) sessions.emplace(s.id, std::move(s));
  }
  // Asked once for the whole project. When it grants the view, the short circuit in the loop skips
  // the check of each task.
  auto all_visible = deps_.perm->allows_task_action_via_project(ctx, cp->pc, &p, kActionTaskView);
  if (!all_visible) return fail(all_visible.error());
  // Read once, so two sessions in the same answer cannot fall on different sides of the 30 minute
  // cutoff because of time spent in the loop.
  const TimePoint at = now();
  for (const auto& t : *tasks) {
    // The check's result is used as a plain yes or no, so a refusal and a failed check both drop
    // the task. The remaining tasks keep the order of the query.
    if (!*all_visible && !deps_.perm->require_task(ctx, cp->pc, &t, {std::string(kActionTaskView)})) continue;
    ProjectTaskItem item = convert_to_contract_task(t, &p);
    if (t.session_id) {
      // A session id whose row was not found leaves the item without a session instead of failing
      // the detail.
      if (auto it = sessions.find(*t.session_id); it != sessions.end()) {
        item.session = convert_to_contract_session(it->second);
        item.session->runtime_status = lookup_session_runtime_status(ctx, dbh, it->second.id, at);
      }
    }
    out.tasks.push_back(std::move(item));
  }

  auto members = project_members(ctx, p);
  if (!members) return fail(members.error());
  out.members = std::move(*members);
  return out;
}

// Members are the bindings on the project's permission resource. A first pass collects the ids so
// that users and assistants are each fetched in one batch, and a second builds the items in
// binding order.
Result<std::vector<ProjectMemberItem>> ProjectServiceImpl::project_members(const Context& ctx,
                                                                          const types::Project& p) const {
  const platform::sql::Db& dbh = deps_.db;
  std::vector<ProjectMemberItem> out;
  auto resource = db::get_resource_by_biz_id(ctx, dbh, p.org_id, types::kResourceTypeProject, p.id);
  if (!resource) return fail(resource.error());
  // A project without a permission resource has an empty member list, not an error.
  if (!*resource) return out;
  auto bindings = db::list_resource_bindings_by_resource_id(ctx, dbh, db::unscoped, (*resource)->id);
  if (!bindings) return fail(bindings.error());
  auto default_id = db::get_default_assistant_id_by_org(ctx, dbh, p.org_id);
  // Zero stands for no known default, also when the lookup failed, and then no member is marked as
  // default.
  const std::uint64_t default_assistant = default_id ? *default_id : 0;

  std::vector<std::uint64_t> uins, assistant_ids;
  for (const auto& b : *bindings) {
    // An assistant id wins when a binding carries both ids. The second pass tests in the same
    // order, so the ids fetched here are the ones it looks up.
    if (b.assistant_id && *b.assistant_id) {
      assistant_ids.push_back(*b.assistant_id);
    } else if (b.uin && *b.uin) {
      uins.push_back(*b.uin);
    }
  }
  std::map<std::uint64_t, adapter::account::UserInfo> users;
  if (!uins.empty()) {
    // The same uin may occur in several bindings, so duplicates are removed before the lookup. A
    // failure here ends the call, unlike the assistant lookup below, whose failure leaves names
    // and avatars blank.
    auto got = deps_.user_repo->get_users_by_uins(ctx, unique_uint_slice(uins));
    if (!got) return fail(wrap(got.error(), "get users"));
    users = std::move(*got);
  }
  std::map<std::uint64_t, types::DigitalAssistant> assistants;
  if (!assistant_ids.empty()) {
    const auto ids = unique_uint_slice(assistant_ids);
    if (auto got = db::get_assistants_by_ids(ctx, dbh, db::unscoped, ids)) {
      for (auto& a : *got) assistants.emplace(a.id, std::move(a));
    }
  }

  for (const auto& b : *bindings) {
    ProjectMemberItem m;
    m.member_role = b.role;
    m.joined_at = b.created_at;
    if (b.assistant_id && *b.assistant_id) {
      m.member_id = *b.assistant_id;
      m.member_type = "assistant";
      m.is_default = default_assistant != 0 && *b.assistant_id == default_assistant;
      // An assistant whose row is gone is still listed with its id and role; the public id, name
      // and avatar stay empty.
      if (auto it = assistants.find(*b.assistant_id); it != assistants.end()) {
        m.public_id = it->second.public_id;
        m.name = it->second.name;
        m.avatar_url = resolve_avatar_field(ctx, dbh, p.org_id, it->second.avatar);
      }
    } else if (b.uin && *b.uin) {
      m.member_id = *b.uin;
      m.member_type = "user";
      if (auto it = users.find(*b.uin); it != users.end()) {
        m.public_id = it->second.public_id;
        m.name = it->second.name;
        m.avatar_url = resolve_avatar_field(ctx, dbh, p.org_id, it->second.avatar_url);
      }
    } else {
      // A binding that names neither an assistant nor a user yields no member.
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The memory lives in the repository of the project's worker, so the worker must be resolved
// before the path can be built. Each step depends on the one before it, and a failure at any of
// them ends the call.
Result<ProjectMemory> ProjectServiceImpl::get_project_memory(const Context& ctx, std::string_view public_id) const {
  auto cp = caller_project(ctx, public_id);
  if (!cp) return fail(cp.error());
  const types::Project& p = cp->project;
  auto worker = deployment::resolve_project_worker_id(ctx, deps_.db, p.org_id, p.id, deps_.inferrer.get());
  if (!worker) return fail(wrap(worker.error(), "resolve project worker"));
  auto repo = workspace::project_repo_path(p.org_id, *worker, p.public_id);
  if (!repo) return fail(repo.error());
  auto entries = memory::local::read_entries(workspace::project_memory_path(*repo));
  if (!entries) return fail(wrap(entries.error(), "read project memory"));
  ProjectMemory out;
  // Counted before the move below, which leaves the source list in an unspecified state.
  out.total = static_cast<std::int64_t>(entries->size());
  out.entries = std::move(*entries);
  return out;
}

}  // namespace malvoss::service::project
