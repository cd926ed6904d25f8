/*
 * Turns requests phrased in public ids, sessions, messages or already loaded rows into questions
 * for the permission core, and turns its answers into a status. The guard methods load the row
 * first and then hand its internal id to the matching require method, most of which end in one
 * batched check. Task actions asked through a project take another path: the caller's role is
 * resolved on the project and then looked up in the policy's task entry. Rows are read through the
 * service's own database handle, so the service and its core need to be on the same handle; inside
 * a transaction a rebound service provides that.
 */
#include "adapter/permission/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "api/auth/identity.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/text.hpp"

namespace malvoss::adapter::permission {

namespace db = infra::db;
using platform::Error;
using platform::fail;
using platform::wrap;

namespace {

Error denied(std::string_view reason) { return Error::make(fmt::format("permission denied: {}", reason)); }

// Accepts null and treats it as not an artifact, which project_file_view_action relies on.
bool is_artifact(const types::ProjectFile* file) {
  return file != nullptr && file->resource_type == types::kProjectFileArtifact;
}

// Keeps the two action families apart: asking file:view about an artifact does not fit, whatever
// role the caller has.
bool action_fits_file(const types::ProjectFile& file, std::string_view action) {
  if (is_artifact(&file)) return action == kActionArtifactView || action == kActionArtifactDownload;
  return action == kActionFileView || action == kActionFileDownload;
}

// A folder is recognised only by the trailing slash of its path. The path is trimmed first, so
// "docs/ " is a folder as well.
bool is_folder_entry(const types::ProjectFile& file) {
  return platform::trim_space(file.relative_path).ends_with('/');
}

}  // namespace

// Requires a caller in the context, a non-zero organisation and a successful authentication state.
// All three failures give the same error, so the result does not tell them apart.
Result<types::Caller> must_caller_org(const Context& ctx) {
  auto caller = api::auth::from_context(ctx).caller;
  if (!caller || caller->org_id == 0 || caller->state != types::kAuthStateSucc) return fail(ErrCallerOrgRequired);
  return *caller;
}

// Adds the assistant id to callers that are workers. Other callers, and workers with id 0, are
// passed on with assistant id 0 and without a query. A worker with no deployment also keeps 0,
// which is not an error; only a failed query is.
Result<PermissionCaller> from_type_caller(const Context& ctx, const platform::sql::Db& handle,
                                          const types::Caller& caller) {
  PermissionCaller out{caller.org_id, caller.uin, 0};
  if (caller.kind != types::kCallerKindWorker || caller.worker_id == 0) return out;
  auto deployment = db::get_worker_deployment_by_org_worker_id(ctx, handle, caller.org_id, caller.worker_id);
  if (!deployment) return fail(wrap(deployment.error(), "resolve worker teammate"));
  if (*deployment) out.assistant_id = (*deployment)->digital_assistant_id;
  return out;
}

// User uploads and plans are both permission type file, and artifacts have a type of their own.
// Any other stored kind is an error instead of a default, so a new kind must be mapped here before
// its files can be checked.
Result<ResourceRef> project_file_resource_ref(const types::ProjectFile* file) {
  if (file == nullptr) return fail(ErrProjectFileNotFound);
  const auto& kind = file->resource_type;
  if (kind == types::kProjectFileUserUpload || kind == types::kProjectFilePlan)
    return ResourceRef{std::string(types::kResourceTypeFile), file->id};
  if (kind == types::kProjectFileArtifact) return ResourceRef{std::string(types::kResourceTypeArtifact), file->id};
  return fail(fmt::format("unknown project file resource type: {}", kind));
}

Action project_file_view_action(const types::ProjectFile* file) {
  return Action(is_artifact(file) ? kActionArtifactView : kActionFileView);
}

// The factory is kept beside the core so that permission_for_db can build an equivalent service on
// another handle. Here, handle and core are expected to belong together.
PermissionService::PermissionService(platform::sql::Db handle, std::shared_ptr<const PermissionCore> core,
                                     CoreFactory new_core)
    : db_(std::move(handle)), core_(std::move(core)), new_core_(std::move(new_core)) {}

Result<PermissionDecision> PermissionService::can(const Context& ctx, const PermissionCaller& caller,
                                                  std::string_view action, const ResourceRef& ref,
                                                  const std::optional<MemberInput>& member) const {
  return core_->can(ctx, caller, action, ref, member);
}

Result<PermissionExplainDecision> PermissionService::explain(const Context& ctx, const PermissionCaller& caller,
                                                             std::string_view action, const ResourceRef& ref,
                                                             const std::optional<MemberInput>& member) const {
  return core_->explain(ctx, caller, action, ref, member);
}

Result<std::vector<PermissionDecision>> PermissionService::batch_can(const Context& ctx,
                                                                     const PermissionCaller& caller,
                                                                     std::span<const Action> actions,
                                                                     std::span<const ResourceRef> refs,
                                                                     const std::optional<MemberInput>& member) const {
  return core_->batch_can(ctx, caller, actions, refs, member);
}

Result<EffectiveRole> PermissionService::resolve_effective_role(const Context& ctx, const PermissionCaller& caller,
                                                                const types::Resource& resource) const {
  return core_->resolve_effective_role(ctx, caller, resource);
}

// Passes only if every action is allowed. An empty list succeeds without asking the core, so a
// guard called with no actions checks at most that the row exists.
Status PermissionService::require_actions(const Context& ctx, const PermissionCaller& caller, const ResourceRef& ref,
                                          std::span<const Action> actions) const {
  if (actions.empty()) return {};
  // Leaving is refused unless the member named is the caller, so the caller is filled in here. A
  // caller with uin 0 has nobody to name, and the core gets no member. The one input is shared by
  // all actions of the batch.
  std::optional<MemberInput> member;
  if (caller.uin != 0 && std::ranges::find(actions, kActionProjectMemberLeave) != actions.end())
    member = MemberInput{caller.uin, std::nullopt, {}};
  // The core pairs actions and refs by position and rejects unequal lengths, so the one ref is
  // repeated for each action.
  const std::vector<ResourceRef> refs(actions.size(), ref);
  auto decisions = core_->batch_can(ctx, caller, actions, refs, member);
  if (!decisions) return fail(wrap(decisions.error(), "permission check"));
  // Results keep the input order, so the error names the first denied action in the caller's list,
  // for example "permission denied: no_binding on project:view".
  for (std::size_t i = 0; i < decisions->size(); ++i) {
    const auto& d = (*decisions)[i];
    if (!d.allowed) return fail(fmt::format("permission denied: {} on {}", d.reason, actions[i]));
  }
  return {};
}

// Looks the project up in the caller's organisation. A failed query and a missing project stay
// separate errors: the first is wrapped, the second is ErrProjectNotFound, and both come before
// any permission is considered.
Status PermissionService::guard_project(const Context& ctx, const PermissionCaller& caller,
                                        std::string_view public_id, const std::vector<Action>& actions) const {
  auto project = db::get_project_by_public_id(ctx, db_, caller.org_id, public_id);
  if (!project) return fail(wrap(project.error(), "load project"));
  if (!*project) return fail(ErrProjectNotFound);
  return require_actions(ctx, caller, {std::string(types::kResourceTypeProject), (*project)->id}, actions);
}

// The task counterpart of guard_project, with the same order of failures.
Status PermissionService::guard_task(const Context& ctx, const PermissionCaller& caller, std::string_view public_id,
                                     const std::vector<Action>& actions) const {
  auto task = db::get_task_by_public_id(ctx, db_, caller.org_id, public_id);
  if (!task) return fail(wrap(task.error(), "load task"));
  if (!*task) return fail(ErrTaskNotFound);
  return require_actions(ctx, caller, {std::string(types::kResourceTypeTask), (*task)->id}, actions);
}

// Only tasks and projects are supported. For a project, task:create is taken out of the list,
// because the project entry of the policy does not contain it and an ordinary check would deny
// even an owner.
Status PermissionService::guard_by_public_id(const Context& ctx, const PermissionCaller& caller,
                                             std::string_view type, std::string_view public_id,
                                             const std::vector<Action>& actions) const {
  if (type == types::kResourceTypeTask) return guard_task(ctx, caller, public_id, actions);
  if (type != types::kResourceTypeProject)
    return fail(fmt::format("GuardByPublicID: unsupported resource type {}", platform::go_quote(type)));
  // With {"project:view", "task:create"}, others becomes {"project:view"} and creates becomes 1:
  // one ordinary project check, then one through the policy's task entry.
  std::vector<Action> others;
  std::size_t creates = 0;
  for (const auto& a : actions) {
    if (a == kActionTaskCreate) {
      ++creates;
    } else {
      others.push_back(a);
    }
  }
  if (!others.empty()) {
    if (auto st = guard_project(ctx, caller, public_id, others); !st) return st;
  }
  // Runs once per task:create in the list. The project checks come first, so their error is the
  // one reported when both would fail.
  for (std::size_t i = 0; i < creates; ++i) {
    if (auto st = guard_project_task_action(ctx, caller, public_id, kActionTaskCreate); !st) return st;
  }
  return {};
}

// Runs the checks in order and stops at the first failure. Each one loads its own row, and an
// empty list passes.
Status PermissionService::guard_all(const Context& ctx, const PermissionCaller& caller,
                                    const std::vector<GuardCheck>& checks) const {
  for (const auto& c : checks) {
    if (auto st = guard_by_public_id(ctx, caller, c.resource_type, c.public_id, {c.action}); !st) return st;
  }
  return {};
}

// For an action on a task that may not exist yet, so the project stands in as the resource whose
// role counts.
Status PermissionService::guard_project_task_action(const Context& ctx, const PermissionCaller& caller,
                                                    std::string_view project_public_id,
                                                    std::string_view action) const {
  auto project = db::get_project_by_public_id(ctx, db_, caller.org_id, project_public_id);
  if (!project) return fail(wrap(project.error(), "load project"));
  if (!*project) return fail(ErrProjectNotFound);
  return require_project_task_action(ctx, caller, &**project, action);
}

// What is asked depends on which ids are given after trimming. A task alone needs task:view; both
// ids need task:view and project:view; a project alone needs project:view and the right to create
// a task in it. With neither id nothing is checked.
Status PermissionService::guard_new_message_request(const Context& ctx, const PermissionCaller& caller,
                                                    std::string_view project_public_id,
                                                    std::string_view task_public_id) const {
  const auto project_id = platform::trim_space(project_public_id);
  const auto task_id = platform::trim_space(task_public_id);
  if (!task_id.empty()) {
    if (auto st = guard_task(ctx, caller, task_id, {Action(kActionTaskView)}); !st) return st;
  }
  if (!project_id.empty()) {
    if (auto st = guard_project(ctx, caller, project_id, {Action(kActionProjectView)}); !st) return st;
    if (task_id.empty()) return guard_project_task_action(ctx, caller, project_id, kActionTaskCreate);
  }
  return {};
}

// The rules are tried in a fixed order: organisation, then teammate, then project, then the
// session's own user. The first that applies decides, so moving one changes who gets in.
Status PermissionService::guard_session_access(const Context& ctx, const PermissionCaller& caller,
                                               std::string_view session_public_id) const {
  // Loaded without an organisation filter and compared afterwards, so a session of another
  // organisation gives ErrPermissionDenied and not ErrSessionNotFound.
  auto session = db::get_session_by_public_id(ctx, db_, db::unscoped, session_public_id);
  if (!session) return fail(wrap(session.error(), "load session"));
  if (!*session) return fail(ErrSessionNotFound);
  const types::Session& s = **session;
  if (s.org_id != caller.org_id) return fail(ErrPermissionDenied);
  const std::uint64_t project_id = s.project_id.value_or(0);
  // A teammate is judged only by whether it is bound to the session's project. Its uin is not
  // consulted, and a session without a project is refused.
  if (caller.assistant_id != 0) {
    if (project_id == 0) return fail(ErrPermissionDenied);
    auto bound = db::is_project_assistant_bound(ctx, db_, caller.org_id, project_id, caller.assistant_id);
    if (!bound) return fail(wrap(bound.error(), "check project binding"));
    if (!*bound) return fail(ErrPermissionDenied);
    return {};
  }
  // Task and project sessions are shared with everyone who may view the project. One of these
  // types without a project falls through to the rule for private sessions below.
  if ((s.type == types::kSessionTypeTask || s.type == types::kSessionTypeProject) && project_id != 0)
    return require_project_by_id(ctx, caller, project_id, {Action(kActionProjectView)});
  // What remains belongs to a single user, and only that uin passes.
  if (s.uin != caller.uin) return fail(ErrPermissionDenied);
  return {};
}

// Goes from message to session and then hands over the public id. The session is read a second
// time, but the access rules, including the organisation check, stay in one place.
Status PermissionService::guard_session_access_by_message_id(const Context& ctx, const PermissionCaller& caller,
                                                             std::uint64_t message_id) const {
  if (message_id == 0) return fail(ErrMessageIDRequired);
  auto message = db::get_message_by_id(ctx, db_, message_id);
  if (!message) return fail(wrap(message.error(), "load message"));
  if (!*message) return fail(ErrMessageNotFound);
  auto session = db::get_session_by_id(ctx, db_, db::unscoped, (*message)->session_id);
  if (!session) return fail(wrap(session.error(), "load session"));
  if (!*session) return fail(ErrSessionNotFound);
  return guard_session_access(ctx, caller, (*session)->public_id);
}

// For code that already holds the row: it checks for null and skips the query that guard_project
// makes.
Status PermissionService::require_project(const Context& ctx, const PermissionCaller& caller,
                                          const types::Project* project, const std::vector<Action>& actions) const {
  if (project == nullptr) return fail(ErrProjectNotFound);
  return require_actions(ctx, caller, {std::string(types::kResourceTypeProject), project->id}, actions);
}

// Id 0 is reported as not found. Any other id is passed on without loading the project, so an id
// that does not exist shows up as a denial from the core.
Status PermissionService::require_project_by_id(const Context& ctx, const PermissionCaller& caller,
                                                std::uint64_t project_id, const std::vector<Action>& actions) const {
  if (project_id == 0) return fail(ErrProjectNotFound);
  return require_actions(ctx, caller, {std::string(types::kResourceTypeProject), project_id}, actions);
}

Status PermissionService::require_task(const Context& ctx, const PermissionCaller& caller, const types::Task* task,
                                       const std::vector<Action>& actions) const {
  if (task == nullptr) return fail(ErrTaskNotFound);
  return require_actions(ctx, caller, {std::string(types::kResourceTypeTask), task->id}, actions);
}

// The action must suit the kind of file before any role is looked up. Asking file:download about
// an artifact is thus policy_denied even for an owner, and costs no query.
Status PermissionService::require_project_file(const Context& ctx, const PermissionCaller& caller,
                                               const types::ProjectFile* file, std::string_view action) const {
  if (file == nullptr) return fail(ErrProjectFileNotFound);
  if (!action_fits_file(*file, action)) return fail(denied(kReasonPolicyDenied));
  auto ref = project_file_resource_ref(file);
  if (!ref) return fail(ref.error());
  const Action one[] = {Action(action)};
  return require_actions(ctx, caller, *ref, one);
}

// Passes the member along so that the core can apply its rules about who may add, change or remove
// whom. Organisation 0 is caught here to return ErrCallerOrgRequired; the core would answer
// org_mismatch instead.
Status PermissionService::require_project_member(const Context& ctx, const PermissionCaller& caller,
                                                 std::uint64_t project_id, std::string_view action,
                                                 const MemberInput& member) const {
  if (caller.org_id == 0) return fail(ErrCallerOrgRequired);
  auto d = core_->can(ctx, caller, action, {std::string(types::kResourceTypeProject), project_id}, member);
  if (!d) return fail(d.error());
  if (!d->allowed) return fail(denied(d->reason));
  return {};
}

// Takes the role from the project but the permission from the policy's task entry. A project
// member asking task:create gets true, although the project entry for member lacks that action; a
// viewer gets false, since tasks have no viewer entry.
Result<bool> PermissionService::allows_task_action_via_project(const Context& ctx, const PermissionCaller& caller,
                                                               const types::Project* project,
                                                               std::string_view action) const {
  if (project == nullptr) return fail(ErrProjectNotFound);
  auto resource = db::get_resource_by_biz_id(ctx, db_, caller.org_id, types::kResourceTypeProject, project->id);
  if (!resource) return fail(wrap(resource.error(), "load project resource"));
  // A project without a resource row grants nothing. That is an answer of false, while a null
  // project or a failed query is an error.
  if (!*resource) return false;
  auto effective = resolve_effective_role(ctx, caller, **resource);
  if (!effective) return fail(wrap(effective.error(), "resolve effective role"));
  if (effective->role.empty()) return false;
  return system_policy_allows(types::kResourceTypeTask, effective->role, action);
}

Result<bool> PermissionService::allows_task_view_via_project(const Context& ctx, const PermissionCaller& caller,
                                                             const types::Project* project) const {
  return allows_task_action_via_project(ctx, caller, project, kActionTaskView);
}

// Turns the yes or no into a status. No role and an insufficient role both come out as
// policy_denied, because the boolean no longer tells them apart.
Status PermissionService::require_project_task_action(const Context& ctx, const PermissionCaller& caller,
                                                      const types::Project* project, std::string_view action) const {
  auto allowed = allows_task_action_via_project(ctx, caller, project, action);
  if (!allowed) return fail(allowed.error());
  if (!*allowed) return fail(denied(kReasonPolicyDenied));
  return {};
}

// Works in bulk so that the number of queries does not grow with each file: collect ids by type,
// load resources per type, resolve the roles of distinct resources together, then pick the files.
// Failures cannot be reported through the return type, so they drop the files concerned.
std::vector<types::ProjectFile> PermissionService::filter_project_files_by_action(
    const Context& ctx, const PermissionCaller& caller, const std::vector<types::ProjectFile>& files,
    const std::function<Action(const types::ProjectFile&)>& action_for_file) const {
  std::vector<types::ProjectFile> out;
  if (files.empty()) return out;
  // Business ids by resource type, first occurrence kept.
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> ids_by_type;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> seen;
  // Indexed like files, as are actions and resource_of below. An empty entry marks a file of
  // unknown kind, which is dropped unless it is a folder.
  std::vector<std::optional<ResourceRef>> refs(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto ref = project_file_resource_ref(&files[i]);
    if (!ref) continue;
    // The set detects repeats and the vector keeps the order. Ids are kept apart by type, so file
    // 5 and artifact 5 do not collide.
    if (seen[ref->type].insert(ref->biz_id).second) ids_by_type[ref->type].push_back(ref->biz_id);
    refs[i] = std::move(*ref);
  }
  // One query per type; a failed one leaves its type without resources.
  std::map<std::string, std::unordered_map<std::uint64_t, types::Resource>, std::less<>> resources;
  for (const auto& [type, ids] : ids_by_type) {
    auto rows = db::list_resources_by_biz_ids(ctx, db_, caller.org_id, type, ids);
    if (!rows) continue;
    auto& of_type = resources[type];
    of_type.reserve(rows->size());
    // try_emplace keeps the first row if a business id comes back twice.
    for (auto& r : *rows) of_type.try_emplace(r.biz_id, std::move(r));
  }
  // The files to check and their actions; then each distinct resource's role, resolved once.
  std::vector<Action> actions(files.size());
  std::vector<const types::Resource*> resource_of(files.size(), nullptr);
  std::vector<types::Resource> distinct;
  std::set<std::uint64_t> distinct_ids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (is_folder_entry(files[i]) || !refs[i]) continue;
    // Without a callback each file is tested for its view action: artifact:view for artifacts,
    // file:view for the rest.
    actions[i] = action_for_file ? action_for_file(files[i]) : project_file_view_action(&files[i]);
    if (!action_fits_file(files[i], actions[i])) continue;
    auto of_type = resources.find(refs[i]->type);
    if (of_type == resources.end()) continue;
    auto it = of_type->second.find(refs[i]->biz_id);
    if (it == of_type->second.end()) continue;
    // Points into the map, which is not changed after this loop begins, so the pointers stay valid
    // until the end. Null means the file will not be returned.
    resource_of[i] = &it->second;
    // Two list entries for the same file share one resource, so its role is requested once.
    if (distinct_ids.insert(it->second.id).second) distinct.push_back(it->second);
  }
  std::map<std::uint64_t, EffectiveRole> roles;
  if (!distinct.empty()) {
    auto resolved = core_->resolve_effective_roles(ctx, caller, distinct);
    if (resolved) roles = std::move(*resolved);  // a failed resolution counts as no role
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Folders are returned without a role check; they were skipped above and have no entry in
    // resource_of. Everything else needs a resource, a role and an action the policy grants.
    if (is_folder_entry(files[i])) {
      out.push_back(files[i]);
      continue;
    }
    const types::Resource* r = resource_of[i];
    if (r == nullptr) continue;
    auto role = roles.find(r->id);
    if (role == roles.end() || role->second.role.empty()) continue;
    // The output follows the input order, and a file listed twice is returned twice if allowed.
    if (policy_allows(system_policy(), r->type, role->second.role, actions[i])) out.push_back(files[i]);
  }
  return out;
}

// Service and core start on the same handle, and the factory passed along builds later cores the
// same way.
std::shared_ptr<const PermissionService> new_permission_service(const platform::sql::Db& handle) {
  return std::make_shared<const PermissionService>(handle, new_permission_core(handle), CoreFactory(new_permission_core));
}

// Gives a service that reads through the supplied handle, for instance a transaction whose
// uncommitted rows the checks must see. The base is returned unchanged when the handle is null,
// closed or already its own, and a null base comes back as null.
std::shared_ptr<const PermissionService> permission_for_db(const platform::sql::Db* handle,
                                                           std::shared_ptr<const PermissionService> base) {
  if (!base || handle == nullptr || !handle->is_open() || handle->same(base->db())) return base;
  // The reference belongs to base, which this function still holds while the new service is built.
  // The factory is passed on, so the result can be rebound in turn.
  const CoreFactory& factory = base->core_factory();
  return std::make_shared<const PermissionService>(*handle, factory(*handle), factory);
}

// Adds the permission resource of a task beneath that of its project, which must therefore exist
// already. A missing one is an error here, because the task would have no parent to take roles
// from. No binding is created.
Status sync_task_resource(const Context& ctx, const platform::sql::Db& tx, std::uint64_t org_id,
                          std::uint64_t project_id, std::uint64_t task_id, std::uint64_t owner_uin) {
  auto project = db::get_resource_by_biz_id(ctx, tx, org_id, types::kResourceTypeProject, project_id);
  if (!project) return fail(wrap(project.error(), "get project resource"));
  if (!*project) return fail(fmt::format("project resource not found for project {}", project_id));
  types::Resource r;
  r.org_id = org_id;
  r.uin = owner_uin;
  r.type = std::string(types::kResourceTypeTask);
  r.biz_id = task_id;
  // Parent and path hold resource ids, not business ids. If project 7 has resource 40, the task
  // gets parent 40 and path {40}, and the project's bindings then reach the task.
  r.parent_resource_id = (*project)->id;
  r.parent_resource_path_ids = {(*project)->id};
  return db::create_resource(ctx, tx, r);
}

}  // namespace malvoss::adapter::permission
