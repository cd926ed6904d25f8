// The permission service: loads the object a request names (a project or task by public id, a
// session, a message, a project file), finds its permission resource, asks the core and turns
// a refusal into an error.
//
// Error texts tell the route layer their kind: a text ending in "not found" is a missing
// object, one containing "permission denied" a refusal, anything else a failed check. Guards
// change nothing. One service is shared by every handler; a transaction gets its own from
// permission_for_db, so its decisions read the rows the transaction has written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/permission/core.hpp"
#include "adapter/permission/policy.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/accounts.hpp"
#include "types/caller.hpp"
#include "types/work.hpp"

namespace malvoss::adapter::permission {

using platform::Status;

inline const platform::Error ErrCallerOrgRequired = platform::Error::make("user not authenticated or org not set");
inline const platform::Error ErrPermissionDenied = platform::Error::make("permission denied");
inline const platform::Error ErrProjectNotFound = platform::Error::make("project not found");
inline const platform::Error ErrTaskNotFound = platform::Error::make("task not found");
inline const platform::Error ErrSessionNotFound = platform::Error::make("session not found");
inline const platform::Error ErrMessageNotFound = platform::Error::make("message not found");
inline const platform::Error ErrProjectFileNotFound = platform::Error::make("project file not found");
inline const platform::Error ErrMessageIDRequired = platform::Error::make("message_id is required");

// The caller check every account-scoped service operation begins with: the request Context's
// caller, authenticated and with an organisation, else ErrCallerOrgRequired.
Result<types::Caller> must_caller_org(const Context& ctx);

// The permission identity of a request's caller: its organisation and uin, and for a worker the
// AI teammate its deployment runs (0 when none). Worker ids are numbered per organisation and
// are not teammate ids, so a worker is judged by its deployment's teammate; that one read goes
// through `db`. User callers read nothing.
Result<PermissionCaller> from_type_caller(const Context& ctx, const platform::sql::Db& db,
                                          const types::Caller& caller);

// The resource of a project file: "file" for uploads and plans, "artifact" for artifacts, by
// the row id. Absent: ErrProjectFileNotFound; another kind "unknown project file resource type: <kind>".
Result<ResourceRef> project_file_resource_ref(const types::ProjectFile* file);
// "artifact:view" for an artifact, "file:view" for anything else (an absent file included).
Action project_file_view_action(const types::ProjectFile* file);

// One item of guard_all.
struct GuardCheck {
  types::ResourceType resource_type;
  std::string public_id;
  Action action;
};

// The guards the route layer calls.
class PermGuarder {
 public:
  virtual ~PermGuarder() = default;
  // "task": guard_task. "project": every action but "task:create" through guard_project first
  // (one call), then each "task:create" through guard_project_task_action. Other types fail.
  virtual Status guard_by_public_id(const Context& ctx, const PermissionCaller& caller, std::string_view type,
                                    std::string_view public_id, const std::vector<Action>& actions) const = 0;
  // Before a message is posted: "task:view" on the task when named, else "project:view" on
  // the project and "task:create" through its role (the message opens a task).
  virtual Status guard_new_message_request(const Context& ctx, const PermissionCaller& caller,
                                           std::string_view project_public_id,
                                           std::string_view task_public_id) const = 0;
  virtual Status guard_project(const Context& ctx, const PermissionCaller& caller, std::string_view public_id,
                               const std::vector<Action>& actions) const = 0;
  virtual Status guard_project_task_action(const Context& ctx, const PermissionCaller& caller,
                                           std::string_view project_public_id, std::string_view action) const = 0;
  virtual Status guard_session_access(const Context& ctx, const PermissionCaller& caller,
                                      std::string_view session_public_id) const = 0;
  virtual Status guard_session_access_by_message_id(const Context& ctx, const PermissionCaller& caller,
                                                    std::uint64_t message_id) const = 0;
  virtual Status guard_task(const Context& ctx, const PermissionCaller& caller, std::string_view public_id,
                            const std::vector<Action>& actions) const = 0;
};

using CoreFactory = std::function<std::shared_ptr<const PermissionCore>(const platform::sql::Db&)>;

class PermissionService final : public PermGuarder {
 public:
  PermissionService(platform::sql::Db db, std::shared_ptr<const PermissionCore> core, CoreFactory new_core);

  const platform::sql::Db& db() const noexcept { return db_; }
  const PermissionCore& core() const noexcept { return *core_; }
  const CoreFactory& core_factory() const noexcept { return new_core_; }

  // The core's answers, unchanged.
  Result<PermissionDecision> can(const Context& ctx, const PermissionCaller& caller, std::string_view action,
                                 const ResourceRef& ref, const std::optional<MemberInput>& member) const;
  Result<PermissionExplainDecision> explain(const Context& ctx, const PermissionCaller& caller,
                                            std::string_view action, const ResourceRef& ref,
                                            const std::optional<MemberInput>& member) const;
  Result<std::vector<PermissionDecision>> batch_can(const Context& ctx, const PermissionCaller& caller,
                                                    std::span<const Action> actions, std::span<const ResourceRef> refs,
                                                    const std::optional<MemberInput>& member) const;
  Result<EffectiveRole> resolve_effective_role(const Context& ctx, const PermissionCaller& caller,
                                               const types::Resource& resource) const;

  Status guard_by_public_id(const Context& ctx, const PermissionCaller& caller, std::string_view type,
                            std::string_view public_id, const std::vector<Action>& actions) const override;
  // Each item through guard_by_public_id with its one action, in order; the first error ends it.
  Status guard_all(const Context& ctx, const PermissionCaller& caller, const std::vector<GuardCheck>& checks) const;
  Status guard_new_message_request(const Context& ctx, const PermissionCaller& caller,
                                   std::string_view project_public_id, std::string_view task_public_id) const override;
  // The caller's organisation's project with that public id; every action on its resource in
  // one core call. "project:member.leave" names the caller itself as the member it touches.
  Status guard_project(const Context& ctx, const PermissionCaller& caller, std::string_view public_id,
                       const std::vector<Action>& actions) const override;
  Status guard_project_task_action(const Context& ctx, const PermissionCaller& caller,
                                   std::string_view project_public_id, std::string_view action) const override;
  // Another organisation's session is a refusal, not a missing one. A teammate needs a binding
  // on the session's project; a member needs "project:view" on it, or for a session without
  // a project (or of another type) to be its own.
  Status guard_session_access(const Context& ctx, const PermissionCaller& caller,
                              std::string_view session_public_id) const override;
  Status guard_session_access_by_message_id(const Context& ctx, const PermissionCaller& caller,
                                            std::uint64_t message_id) const override;
  Status guard_task(const Context& ctx, const PermissionCaller& caller, std::string_view public_id,
                    const std::vector<Action>& actions) const override;

  // The same requirements on objects already loaded (null: not found).
  Status require_project(const Context& ctx, const PermissionCaller& caller, const types::Project* project,
                         const std::vector<Action>& actions) const;
  Status require_project_by_id(const Context& ctx, const PermissionCaller& caller, std::uint64_t project_id,
                               const std::vector<Action>& actions) const;
  Status require_task(const Context& ctx, const PermissionCaller& caller, const types::Task* task,
                      const std::vector<Action>& actions) const;
  // The action must fit the file's kind (else a refusal without a read) and be granted on its resource.
  Status require_project_file(const Context& ctx, const PermissionCaller& caller, const types::ProjectFile* file,
                              std::string_view action) const;
  // A member-management action with the member it touches, decided by the core's member rules.
  Status require_project_member(const Context& ctx, const PermissionCaller& caller, std::uint64_t project_id,
                                std::string_view action, const MemberInput& member) const;
  // Task actions judged through the caller's role on the project (a new task has no resource yet).
  Status require_project_task_action(const Context& ctx, const PermissionCaller& caller,
                                     const types::Project* project, std::string_view action) const;
  Result<bool> allows_task_action_via_project(const Context& ctx, const PermissionCaller& caller,
                                              const types::Project* project, std::string_view action) const;
  Result<bool> allows_task_view_via_project(const Context& ctx, const PermissionCaller& caller,
                                            const types::Project* project) const;

  // The files the caller may take `action_for_file`'s action on, in input order; folder entries
  // (a path ending in "/") stay unchecked. One resources query per resource type and one role
  // resolution per distinct resource; never fails (what cannot be checked is dropped).
  std::vector<types::ProjectFile> filter_project_files_by_action(
      const Context& ctx, const PermissionCaller& caller, const std::vector<types::ProjectFile>& files,
      const std::function<Action(const types::ProjectFile&)>& action_for_file) const;

 private:
  Status require_actions(const Context& ctx, const PermissionCaller& caller, const ResourceRef& ref,
                         std::span<const Action> actions) const;

  platform::sql::Db db_;
  std::shared_ptr<const PermissionCore> core_;
  CoreFactory new_core_;
};

std::shared_ptr<const PermissionService> new_permission_service(const platform::sql::Db& db);

// The service bound to `db` (an open transaction): the base itself when `db` is its own handle
// or absent; null when the base is.
std::shared_ptr<const PermissionService> permission_for_db(const platform::sql::Db* db,
                                                           std::shared_ptr<const PermissionService> base);

// Creates the resource of a new task under its project's resource, in the transaction that
// creates the task. No binding: rights on a task come from the project's bindings.
Status sync_task_resource(const Context& ctx, const platform::sql::Db& tx, std::uint64_t org_id,
                          std::uint64_t project_id, std::uint64_t task_id, std::uint64_t owner_uin);

}  // namespace malvoss::adapter::permission
