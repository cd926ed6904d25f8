// The project service's implementation, shared by its sources (lifecycle, members, activity
// feed). Internal to this room.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/permission/service.hpp"
#include "messaging/commands.hpp"
#include "service/project/project.hpp"
#include "types/caller.hpp"

namespace malvoss::service::project {

// A member entry of type "user", its role resolved.
struct UserMemberInput {
  std::string public_id;
  std::string role;
};

struct ParsedMembers {
  std::vector<std::string> assistant_public_ids;  // input order
  std::vector<UserMemberInput> users;             // input order
};

struct MemberChange {
  types::ProjectActivityPayload payload;
  bool changed = false;
};

// ---- Project files (shared by the tree, the downloads and the versions) ----

// "第 N 版".
std::string version_label(std::int64_t version_no);
// The path as sent: its last element is no ignored name (".gitkeep") and it begins with
// "artifacts/" or "uploads/".
bool is_path_allowed(std::string_view path);
// The key of an "s3" or "file" storage URI; "parse storage uri: <cause>" otherwise.
Result<std::string> storage_key_from_filestore_uri(std::string_view uri);
// Nothing for a row whose trimmed path is empty; one upload lookup per row.
std::optional<FileTreeNode> project_file_to_tree_node(const Context& ctx, const platform::sql::Db& db,
                                                      const types::ProjectFile& row);
std::vector<FileTreeNode> build_file_tree_from_project_files(const Context& ctx, const platform::sql::Db& db,
                                                             const std::vector<types::ProjectFile>& rows);
// The stored object of an organisation's upload, from the default storage and bucket.
Result<ProjectFileDownload> open_project_file_version(const Context& ctx, const platform::sql::Db& db,
                                                      std::uint64_t org_id, std::string_view file_public_id);
// The registered type of the name's extension (from its last dot, no slash after it); "" when none.
std::string mime_type_by_ext(std::string_view name);

Result<ParsedMembers> parse_member_inputs(const std::vector<MemberInput>& inputs);
Result<std::string> resolve_resource_role(std::string_view role);
Status validate_assistant_ids(const std::vector<std::uint64_t>& ids, std::uint64_t default_id);

class ProjectServiceImpl final : public ProjectService {
 public:
  explicit ProjectServiceImpl(ProjectServiceDeps deps);

  Result<Project> create_project(const Context& ctx, const CreateProjectRequest& req) const override;
  Status delete_project(const Context& ctx, std::string_view public_id) const override;
  Result<Project> get_project(const Context& ctx, std::string_view public_id) const override;
  Result<std::optional<WorkbenchRecentContext>> get_workbench_recent_context(const Context& ctx) const override;
  Status leave_project(const Context& ctx, std::string_view public_id) const override;
  Result<ProjectActivityList> list_project_activities(const Context& ctx,
                                                      const ListProjectActivitiesRequest* req) const override;
  Result<ProjectList> list_projects(const Context& ctx, const ListProjectsRequest& req) const override;
  Result<WorkbenchRecentContext> save_workbench_recent_context(
      const Context& ctx, const SaveWorkbenchRecentContextRequest& req) const override;
  Result<Project> update_project(const Context& ctx, std::string_view public_id,
                                 const UpdateProjectRequest& req) const override;
  Result<std::vector<ProjectPlugin>> list_project_plugins(const Context& ctx,
                                                          const ListProjectPluginsRequest* req) const override;
  Result<ProjectPluginMutationResult> add_project_plugin(const Context& ctx,
                                                         const UpdateProjectPluginRequest* req) const override;
  Result<ProjectPluginMutationResult> remove_project_plugin(const Context& ctx,
                                                            const UpdateProjectPluginRequest* req) const override;

  Result<ProjectDetail> detail_project(const Context& ctx, std::string_view public_id) const override;
  Result<ProjectMemory> get_project_memory(const Context& ctx, std::string_view public_id) const override;
  Result<std::optional<std::vector<FileTreeNode>>> get_project_file_tree(
      const Context& ctx, std::string_view public_id, const ProjectFileTreeQuery& query) const override;
  Result<ProjectFileDownload> download_project_file(const Context& ctx, std::string_view public_id,
                                                    std::string_view file_path) const override;
  Result<ProjectFileDownload> download_project_file_by_public_id(const Context& ctx, std::string_view public_id,
                                                                 std::string_view file_public_id) const override;
  Result<ProjectFileVersionList> get_project_file_versions(const Context& ctx, std::string_view public_id,
                                                           std::string_view file_public_id) const override;
  Result<FileTreeNode> restore_project_file_version(const Context& ctx, std::string_view public_id,
                                                    std::string_view file_public_id) const override;

  // ---- Members (inside the calling operation's transaction) ----
  Result<MemberChange> bind_project_members(const Context& ctx, const platform::sql::Db& tx, std::uint64_t project_id,
                                            std::uint64_t resource_id, const types::Caller& caller,
                                            const std::vector<MemberInput>& inputs) const;
  Result<MemberChange> sync_project_members(const Context& ctx, const platform::sql::Db& tx, std::uint64_t project_id,
                                            std::uint64_t org_id, const types::Caller& caller,
                                            const std::vector<MemberInput>& inputs) const;

  // ---- Activity writers ----
  Status create_project_activity(const Context& ctx, const platform::sql::Db& tx, std::string_view project_public_id,
                                 std::uint64_t operator_uin, std::string_view action,
                                 const types::ProjectActivityPayload& payload,
                                 std::optional<std::string> request_id = std::nullopt) const;
  Status create_project_activity_at(const Context& ctx, const platform::sql::Db& tx,
                                    std::string_view project_public_id, std::uint64_t operator_uin,
                                    std::string_view action, const types::ProjectActivityPayload& payload,
                                    std::optional<std::string> request_id, TimePoint at) const;
  // A worker caller acts as its deployment's teammate.
  Status create_project_plugin_activity(const Context& ctx, const platform::sql::Db& tx,
                                        std::string_view project_public_id, const types::Caller& caller,
                                        const types::WorkerDeployment* deployment, std::string_view action,
                                        const types::ProjectActivityPayload& payload) const;

  Result<std::string> public_id_for_user(const Context& ctx, std::uint64_t uin) const;
  Result<std::vector<std::string>> public_ids_for_users(const Context& ctx, const std::vector<std::uint64_t>& uins) const;
  static Result<std::vector<std::string>> public_ids_for_assistants(const Context& ctx, const platform::sql::Db& db,
                                                                    const std::vector<std::uint64_t>& ids);
  static std::string resolve_avatar_field(const Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
                                          const std::string& avatar);

 private:
  TimePoint now() const { return clock_->now(); }
  std::shared_ptr<const adapter::permission::PermissionService> perm_for(const platform::sql::Db& tx) const;
  Result<types::PermissionCaller> perm_caller(const Context& ctx, const platform::sql::Db& db,
                                              const types::Caller& caller) const;

  // The caller (with an organisation), its permission identity and the project of its
  // organisation with that trimmed public id ("public_id is required", "project not found").
  struct CallerProject {
    types::Caller caller;
    types::PermissionCaller pc;
    types::Project project;
  };
  Result<CallerProject> caller_project(const Context& ctx, std::string_view public_id) const;
  // The same with "project:view" required on it, and the project's file row with that file
  // public id ("file not found").
  Result<std::pair<CallerProject, types::ProjectFile>> project_file_in_viewable_project(
      const Context& ctx, std::string_view public_id, std::string_view file_public_id) const;
  Result<std::vector<ProjectMemberItem>> project_members(const Context& ctx, const types::Project& p) const;
  // Sends the restore command to the worker's file lane and waits for its reply, whatever it says.
  Result<messaging::ProjectFileRestoreResult> request_project_file_restore(
      const Context& ctx, std::uint64_t org_id, std::uint64_t worker_id, std::string_view project_public_id,
      std::string_view relative_path, std::string_view branch, std::string_view download_url,
      const types::Caller& caller) const;

  // Common preparation of bind and sync: the default teammate and the validated teammate ids.
  struct Prepared {
    std::uint64_t default_id = 0;
    std::vector<std::uint64_t> assistant_ids;
    std::vector<UserMemberInput> users;
  };
  Result<Prepared> prepare_members(const Context& ctx, const platform::sql::Db& tx, std::uint64_t org_id,
                                   const std::vector<MemberInput>& inputs) const;
  // Loads the teammate and requires "assistant:use" on it for the caller.
  Status check_assistant_use(const Context& ctx, const platform::sql::Db& tx, const types::Caller& caller,
                             std::uint64_t assistant_id) const;
  Status require_member(const Context& ctx, const platform::sql::Db& tx, const types::PermissionCaller& pc,
                        std::uint64_t project_id, std::string_view action, const types::MemberInput& member) const;

  // ---- Plugins ----
  // The worker's deployment when the caller is a worker; nothing for a user.
  Result<std::optional<types::WorkerDeployment>> authorize_project_plugin_action(
      const Context& ctx, const platform::sql::Db& db, const types::Caller& caller, const types::Project& project,
      const types::Plugin* plugin, std::string_view action) const;
  Result<ProjectPluginMutationResult> change_project_plugin(const Context& ctx, const UpdateProjectPluginRequest* req,
                                                            bool add) const;
  void translate_skill_display(const Context& ctx, std::uint64_t org, std::string_view project_public_id,
                               const std::vector<types::Plugin>& kept, std::vector<ProjectPlugin>& out) const;

  Result<std::vector<ProjectActivityItem>> build_project_activity_items(
      const Context& ctx, std::uint64_t org_id, const std::vector<types::ProjectActivity>& entries) const;

  ProjectServiceDeps deps_;
  const platform::Clock* clock_;
};

}  // namespace malvoss::service::project
