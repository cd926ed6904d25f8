// The project lifecycle: create, read, update, delete, leave, list, and the workbench context.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "adapter/account/user.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "platform/text/text.hpp"
#include "service/project/service_impl.hpp"

namespace malvoss::service::project {

namespace db = infra::db;
namespace perm = adapter::permission;
using platform::fail;

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

}  // namespace

// Reads leniently: text that does not parse or is not an object gives empty metadata, and a field
// of the wrong type is skipped while the others are kept. For example, {"tags":["a",5],"type":3}
// gives the one tag "a" and an empty type.
types::ObjectMetadata object_metadata_from(const json::RawJson& raw) {
  types::ObjectMetadata m;
  auto v = json::parse(raw.text);
  if (!v || !v->is_object()) return m;
  const auto& obj = v->as_object();
  if (const auto* tags = obj.if_contains("tags"); tags && tags->is_array()) {
    for (const auto& item : tags->as_array()) {
      if (item.is_string()) m.tags.emplace_back(item.as_string());
    }
  }
  if (const auto* type = obj.if_contains("type"); type && type->is_string()) m.type = std::string(type->as_string());
  if (const auto* extra = obj.if_contains("extra"); extra && extra->is_object()) {
    for (const auto& [key, value] : extra->as_object()) {
      // Each extra value is stored as its own JSON text, so nested objects and arrays keep their
      // structure without a schema. A value that cannot be encoded is left out.
      auto text = json::encode(value);
      if (text) m.extra.emplace(std::string(key), json::RawJson{std::move(*text)});
    }
  }
  return m;
}

namespace {

types::ObjectMetadata metadata_from(const json::RawJson& raw) { return object_metadata_from(raw); }

// Looks at the first non-blank character alone, which tells an object from null, an array or a
// string without a parse. update_project uses this to leave metadata unchanged for non-object
// input, where parsing it would give an empty value and clear the field.
bool is_object_json(const json::RawJson& raw) {
  std::string_view t = platform::trim_space(raw.text);
  return !t.empty() && t.front() == '{';
}

}  // namespace

std::string generate_project_public_id() { return fmt::format("prj_{}", core::snowflake::generate_id_base58()); }

// Builds the caller's view from the stored row without its numeric id or repository fields.
// task_count is not set here, because it needs a query of its own; list_projects fills it in
// afterwards.
Project convert_to_contract_project(const types::Project& p) {
  Project out;
  out.public_id = p.public_id;
  out.name = p.name;
  out.description = p.description;
  out.objective = p.objective;
  out.owner_id = p.owner_id;
  out.status = p.status;
  // Metadata with all three parts empty is left unset, so callers can tell "none" from a value.
  if (!p.metadata.tags.empty() || !p.metadata.type.empty() || !p.metadata.extra.empty()) {
    out.metadata = ProjectMetadata{p.metadata.tags, p.metadata.type, p.metadata.extra};
  }
  out.automation_id = p.automation_id;
  out.created_at = p.created_at;
  out.updated_at = p.updated_at;
  return out;
}

namespace {
std::optional<ProjectMetadata> metadata_view_of(const types::ObjectMetadata& m) {
  if (m.tags.empty() && m.type.empty() && m.extra.empty()) return std::nullopt;
  return ProjectMetadata{m.tags, m.type, m.extra};
}
}  // namespace

// p may be null, in which case the project id and name keep their defaults; the other fields come
// from the task alone.
Task convert_to_contract_task(const types::Task& t, const types::Project* p) {
  Task out;
  out.public_id = t.public_id;
  out.org_id = t.org_id;
  out.owner_id = t.owner_id;
  if (p) {
    out.project_id = p->public_id;
    out.project_name = p->name;
  }
  out.session_id = t.session_id;
  out.task_type = t.task_type;
  out.assignee_id = t.assignee_id;
  out.title = t.title;
  out.description = t.description;
  out.expected_output = t.expected_output;
  out.acceptance_criteria = t.acceptance_criteria;
  out.result_summary = t.result_summary;
  out.status = t.status;
  out.deadline = t.deadline;
  out.accepted_by = t.accepted_by;
  out.accepted_at = t.accepted_at;
  out.acceptance_note = t.acceptance_note;
  out.metadata = metadata_view_of(t.metadata);
  out.created_at = t.created_at;
  out.updated_at = t.updated_at;
  return out;
}

Session convert_to_contract_session(const types::Session& s) {
  Session out;
  out.session_id = s.public_id;
  out.type = s.type;
  out.uin = s.uin;
  out.org_id = s.org_id;
  out.status = s.status;
  out.title = s.title;
  out.title_manually_set = s.title_manually_set;
  // A type on its own does not make session metadata appear; it is included once there are tags or
  // extra values beside it.
  if (!s.metadata.tags.empty() || !s.metadata.extra.empty()) out.metadata = metadata_view_of(s.metadata);
  out.message_count = s.message_count;
  out.last_message_at = s.last_message_at;
  out.expired_at = s.expired_at;
  out.created_at = s.created_at;
  out.updated_at = s.updated_at;
  return out;
}

// The clock is chosen from deps_, since the parameter has already been moved from. Members are
// initialised in declaration order, so deps_ has to stay declared before clock_.
ProjectServiceImpl::ProjectServiceImpl(ProjectServiceDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &platform::system_clock()) {
  // Callers may leave the permission service out; the default works on the same database as the
  // rest of the service.
  if (!deps_.perm) deps_.perm = perm::new_permission_service(deps_.db);
}

std::shared_ptr<const ProjectService> new_project_service(ProjectServiceDeps deps) {
  return std::make_shared<const ProjectServiceImpl>(std::move(deps));
}

std::shared_ptr<const perm::PermissionService> ProjectServiceImpl::perm_for(const platform::sql::Db& tx) const {
  return perm::permission_for_db(&tx, deps_.perm);
}

Result<types::PermissionCaller> ProjectServiceImpl::perm_caller(const Context& ctx, const platform::sql::Db& db,
                                                                const types::Caller& caller) const {
  return perm::from_type_caller(ctx, db, caller);
}

// Works in three stages: create the remote repository, write all rows in one transaction, then
// push the initial files. A failure in the first two fails the call, while a failure in the last
// is only logged.
Result<Project> ProjectServiceImpl::create_project(const Context& ctx, const CreateProjectRequest& req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::string name = trimmed(req.name);
  if (name.empty()) return fail(ErrNameRequired);

  types::Project p;
  // Generated before anything is stored, because the repository name contains it.
  p.public_id = generate_project_public_id();
  p.org_id = caller->org_id;
  p.owner_id = caller->uin;
  p.name = name;
  p.description = trimmed(req.description);
  p.objective = trimmed(req.objective);
  p.status = "active";
  p.gitea_default_branch = "main";
  if (req.metadata) p.metadata = metadata_from(*req.metadata);

  // The repository comes first: a failed transaction leaves it in place.
  if (deps_.gitea_client && deps_.gitea_cfg && deps_.gitea_cfg->enabled) {
    // Privacy and auto-initialisation are left at the option defaults, which reach the host as
    // true.
    RepositoryCreateOptions opts;
    // With environment "env" and organization 7 the name is env-7-prj_ followed by the generated
    // id, so it is unique per project.
    opts.name = fmt::format("{}-{}-{}", deps_.env, p.org_id, p.public_id);
    opts.description = p.description;
    auto repo = deps_.gitea_client->create_repository(ctx, opts);
    if (!repo) return fail(platform::wrap(repo.error(), "create gitea repo"));
    // Both an absent repository and one without a full name are refused here, since the later
    // initialisation addresses the repository by that name.
    if (!*repo || (*repo)->full_name.empty()) {
      return fail(fmt::format("create gitea repo: incomplete response (project={} repo={})", p.public_id, opts.name));
    }
    p.gitea_repo_full_name = (*repo)->full_name;
    p.gitea_repo_id = (*repo)->id;
  }

  // A named empty vector gives the reference below something to bind to when no members were sent,
  // and it outlives the transaction that uses it.
  const std::vector<MemberInput> none;
  const std::vector<MemberInput>& members = req.members ? *req.members : none;
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    // The order of these writes matters: this insert supplies p.id for the resource, and the
    // resource insert supplies r.id for the owner binding. An error returned from any step fails
    // the transaction as a whole.
    if (auto s = db::create_project(ctx, tx, p); !s) return s;
    types::Resource r;
    r.org_id = p.org_id;
    r.uin = caller->uin;
    r.type = std::string(types::kResourceTypeProject);
    r.biz_id = p.id;
    if (auto s = db::create_resource(ctx, tx, r); !s) return fail(platform::wrap(s.error(), "sync project resource"));
    // The creator is made a member through this binding, besides being named in owner_id;
    // leave_project looks for such a binding.
    types::ResourceBinding owner;
    owner.org_id = p.org_id;
    owner.uin = caller->uin;
    owner.resource_id = r.id;
    owner.role = std::string(types::kRoleOwner);
    if (auto s = db::create_resource_binding(ctx, tx, owner); !s) return s;
    auto change = bind_project_members(ctx, tx, p.id, r.id, *caller, members);
    if (!change) return fail(change.error());
    // Read once so that both activities derive from the same instant; two separate clock reads
    // could give equal times and lose the intended order.
    const TimePoint t = now();
    if (auto s = create_project_activity_at(ctx, tx, p.public_id, caller->uin, kActionProjectCreated, {},
                                            std::nullopt, t);
        !s) {
      return s;
    }
    if (change->changed) {
      // One millisecond later, so the change sorts after the creation.
      if (auto s = create_project_activity_at(ctx, tx, p.public_id, caller->uin, kActionParticipantsChanged,
                                              change->payload, std::nullopt, t + std::chrono::milliseconds(1));
          !s) {
        return s;
      }
    }
    return {};
  });
  if (!st) return fail(st.error());

  // An empty full name means that no repository was made, for instance because the configuration
  // has hosting disabled while a client is present.
  if (deps_.gitea_client && !p.gitea_repo_full_name.empty()) {
    // The project exists now; a client that went away must not leave its repository empty.
    const Context bg = platform::without_cancel(ctx);
    if (auto s = deps_.gitea_client->init_repository_structure(bg, p); !s) {
      core::logs::warn_contextf(ctx, "[project] init repo structure: {}", s.error().message());
    }
  }
  return convert_to_contract_project(p);
}

// The lookup is limited to the caller's organization, so a project of another organization is
// reported as not found.
Result<Project> ProjectServiceImpl::get_project(const Context& ctx, std::string_view public_id) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (platform::trim_space(public_id).empty()) return fail(ErrPublicIDRequired);
  auto p = db::get_project_by_public_id(ctx, deps_.db, caller->org_id, public_id);
  if (!p) return fail(p.error());
  if (!*p) return fail(perm::ErrProjectNotFound);
  return convert_to_contract_project(**p);
}

// Reads, changes and writes the row inside one transaction. An absent field keeps its stored
// value, while a present one replaces it.
Result<Project> ProjectServiceImpl::update_project(const Context& ctx, std::string_view public_id,
                                                   const UpdateProjectRequest& req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (platform::trim_space(public_id).empty()) return fail(ErrPublicIDRequired);
  // Declared outside the transaction so that the updated row is still available for the reply once
  // the transaction has succeeded.
  types::Project p;
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto found = db::get_project_by_public_id(ctx, tx, caller->org_id, public_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(perm::ErrProjectNotFound);
    p = std::move(**found);
    if (req.name) {
      std::string name = trimmed(*req.name);
      // A name cannot be cleared, whereas a blank description or objective is accepted and stored
      // as empty.
      if (name.empty()) return fail(ErrNameEmpty);
      p.name = std::move(name);
    }
    if (req.description) p.description = trimmed(*req.description);
    if (req.objective) p.objective = trimmed(*req.objective);
    if (req.owner_id) p.owner_id = *req.owner_id;
    if (req.status) p.status = *req.status;
    // The object replaces the whole metadata: keys it lacks are cleared.
    if (req.metadata && is_object_json(*req.metadata)) p.metadata = metadata_from(*req.metadata);
    if (auto s = db::update_project(ctx, tx, p); !s) return s;
    // An absent list leaves membership alone, but an empty list is still passed on to the sync as
    // the requested set.
    if (req.members) {
      auto change = sync_project_members(ctx, tx, p.id, caller->org_id, *caller, *req.members);
      if (!change) return fail(change.error());
      // Sending the list that already applies adds no entry to the activity history.
      if (change->changed) {
        if (auto s = create_project_activity(ctx, tx, p.public_id, caller->uin, kActionParticipantsChanged,
                                             change->payload);
            !s) {
          return s;
        }
      }
    }
    return {};
  });
  if (!st) return fail(st.error());
  return convert_to_contract_project(p);
}

// Removes the tasks and the project together: if either step fails, the error fails the
// transaction and neither deletion is kept.
Status ProjectServiceImpl::delete_project(const Context& ctx, std::string_view public_id) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (platform::trim_space(public_id).empty()) return fail(ErrPublicIDRequired);
  return deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto found = db::get_project_by_public_id(ctx, tx, caller->org_id, public_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(perm::ErrProjectNotFound);
    if (auto s = db::delete_tasks_by_project_id(ctx, tx, caller->org_id, (*found)->id); !s) return s;
    // The row was found through the caller's organization just above, so deleting by its id
    // without a scope stays within that organization.
    return db::delete_project(ctx, tx, db::unscoped, (*found)->id);
  });
}

// Membership is reached in steps: the project gives its resource, and the resource gives the
// caller's binding. Each missing link has its own error, and only the binding is deleted.
Status ProjectServiceImpl::leave_project(const Context& ctx, std::string_view public_id) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  // A uin of 0 stands for a caller that is not a user, so there is no membership to look up.
  if (caller->uin == 0) return fail(ErrOnlyUserCanLeave);
  if (platform::trim_space(public_id).empty()) return fail(ErrPublicIDRequired);
  return deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto found = db::get_project_by_public_id(ctx, tx, caller->org_id, public_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(perm::ErrProjectNotFound);
    auto r = db::get_resource_by_biz_id(ctx, tx, caller->org_id, types::kResourceTypeProject, (*found)->id);
    if (!r) return fail(platform::wrap(r.error(), "get project resource"));
    if (!*r) return fail(ErrProjectResourceNotFound);
    auto b = db::get_resource_binding_by_uin(ctx, tx, db::unscoped, (*r)->id, caller->uin);
    if (!b) return fail(platform::wrap(b.error(), "get resource binding"));
    if (!*b) return fail(ErrNotProjectMember);
    return db::delete_resource_binding(ctx, tx, db::unscoped, (*b)->id);
  });
}

// First collects the ids of the user's projects, then filters and pages within them, and finally
// adds task counts for the rows on that page.
Result<ProjectList> ProjectServiceImpl::list_projects(const Context& ctx, const ListProjectsRequest& req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  // Takes a copy of the paging part of the request, because fill() changes it and req is const.
  // The reply reports these adjusted values, not the ones sent.
  types::Pagination paging = req;
  paging.fill();
  ProjectList out;
  out.offset = paging.offset;
  out.limit = paging.limit;

  auto ids = db::list_project_ids_by_user(ctx, deps_.db, caller->org_id, caller->uin);
  if (!ids) return fail(ids.error());
  // A user without projects gets an empty page at once, so the query below never runs with an
  // empty id list.
  if (ids->empty()) return out;

  types::PageQuery q;
  q.offset = paging.offset;
  q.limit = paging.limit;
  q.project_ids = std::move(*ids);
  // The keyword is a bound LIKE value: its own wildcards keep their meaning.
  if (!req.keyword.empty()) q.add_filter("name", {req.keyword});
  if (!req.status.empty()) q.add_exact_filter("status", {req.status});
  auto page = db::list_projects(ctx, deps_.db, caller->org_id, q);
  if (!page) return fail(page.error());
  out.total = page->total;

  std::vector<std::uint64_t> project_ids;
  project_ids.reserve(page->rows.size());
  for (const auto& p : page->rows) project_ids.push_back(p.id);
  // One query counts tasks for the whole page, which avoids a query per project.
  auto counts = db::count_tasks_by_project_ids(ctx, deps_.db, caller->org_id, project_ids);
  if (!counts) return fail(counts.error());
  out.items.reserve(page->rows.size());
  for (const auto& p : page->rows) {
    Project item = convert_to_contract_project(p);
    // A project missing from the counts keeps the default task_count.
    if (auto it = counts->find(p.id); it != counts->end()) item.task_count = it->second;
    out.items.push_back(std::move(item));
  }
  return out;
}

// Database failures are returned as errors, but a stored context that no longer applies is an
// ordinary empty result: the project may be gone, belong to another organization, or no longer be
// visible to the caller. Access is checked again on each read because it can change after the
// context was saved.
Result<std::optional<WorkbenchRecentContext>> ProjectServiceImpl::get_workbench_recent_context(
    const Context& ctx) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::optional<WorkbenchRecentContext> nothing;
  auto stored = db::get_workbench_recent_context(ctx, deps_.db, caller->org_id, caller->uin);
  if (!stored) return fail(stored.error());
  if (!*stored) return nothing;
  auto p = db::get_project_by_id(ctx, deps_.db, db::unscoped, (*stored)->project_id);
  if (!p) return fail(p.error());
  // The lookup by id is unscoped, so the organization has to be compared here.
  if (!*p || (*p)->org_id != caller->org_id) return nothing;
  auto pc = perm_caller(ctx, deps_.db, *caller);
  if (!pc) return nothing;
  if (!deps_.perm->require_project(ctx, *pc, &**p, {perm::Action(perm::kActionProjectView)})) return nothing;

  WorkbenchRecentContext out;
  out.project_id = (*p)->public_id;
  out.project_name = (*p)->name;
  out.used_at = (*stored)->used_at;
  // Both an unset task id and a stored 0 mean that the context has no task.
  if ((*stored)->task_id && *(*stored)->task_id) {
    auto task = db::get_task_by_id(ctx, deps_.db, caller->org_id, *(*stored)->task_id);
    if (!task) return fail(task.error());
    // The task is shown only if it still belongs to this project and the caller may view it.
    // Otherwise the reply keeps the project and leaves the task out.
    if (*task && (*task)->project_id == (*p)->id &&
        deps_.perm->require_task(ctx, *pc, &**task, {perm::Action(perm::kActionTaskView)})) {
      out.task_id = (*task)->public_id;
      out.task_title = (*task)->title;
    }
  }
  return std::optional<WorkbenchRecentContext>(std::move(out));
}

// All lookups and checks come before the single write, so a refused request leaves the earlier
// context as it was.
Result<WorkbenchRecentContext> ProjectServiceImpl::save_workbench_recent_context(
    const Context& ctx, const SaveWorkbenchRecentContextRequest& req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::string project_id = trimmed(req.project_id);
  if (project_id.empty()) return fail(ErrProjectIDRequired);
  auto p = db::get_project_by_public_id(ctx, deps_.db, caller->org_id, project_id);
  if (!p) return fail(p.error());
  if (!*p) return fail(perm::ErrProjectNotFound);

  std::optional<types::Task> task;
  const std::string task_id = trimmed(req.task_id);
  // A blank task id is valid and records the project alone.
  if (!task_id.empty()) {
    auto t = db::get_task_by_public_id(ctx, deps_.db, caller->org_id, task_id);
    if (!t) return fail(t.error());
    if (!*t) return fail(perm::ErrTaskNotFound);
    auto pc = perm_caller(ctx, deps_.db, *caller);
    if (!pc) return fail(pc.error());
    // The view check precedes the project comparison, so a caller who may not view the task gets
    // the permission error and does not learn which project it is in.
    if (auto s = deps_.perm->require_task(ctx, *pc, &**t, {perm::Action(perm::kActionTaskView)}); !s) {
      return fail(s.error());
    }
    if ((*t)->project_id != (*p)->id) return fail(ErrTaskNotInProject);
    task = std::move(**t);
  }

  types::WorkbenchRecentContext row;
  row.org_id = caller->org_id;
  row.uin = caller->uin;
  row.project_id = (*p)->id;
  // Without a task the id stays unset, and get_workbench_recent_context then skips its task
  // lookup.
  if (task) row.task_id = task->id;
  row.used_at = now();
  if (auto s = db::upsert_workbench_recent_context(ctx, deps_.db, row); !s) return fail(s.error());

  WorkbenchRecentContext out;
  out.project_id = (*p)->public_id;
  out.project_name = (*p)->name;
  if (task) {
    out.task_id = task->public_id;
    out.task_title = task->title;
  }
  // Returns the stored time instead of reading the clock again, so the reply agrees with the row
  // just written.
  out.used_at = row.used_at;
  return out;
}

}  // namespace malvoss::service::project
