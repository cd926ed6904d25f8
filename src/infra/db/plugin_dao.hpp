// The plugin catalogue: plugins (tovrin_plugin), their numbered revisions and packaged content,
// and the plugins switched on in each project. Who may see a plugin is read from the permission
// core's resources (type "plugin", biz_id = the plugin's id) and role bindings.
//
// Every function takes the request Context and a handle (the database or a transaction on it),
// begins no transaction of its own and returns the database's errors unchanged. Reads, counts and
// updates see live rows only unless said otherwise; deletes are soft. A lookup takes the lowest
// id unless it names an order. Functions that reach a plugin by its id alone take `Unscoped`.
// Duplicates are refused by the schema's unique indexes with the database's own error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/scope.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {

// The current revision of one skill.
struct CurrentSkillArtifact {
  std::string code;
  std::int64_t revision = 0;
  platform::json::RawJson definition;
  std::optional<std::uint64_t> source_marketplace_item_id;
  std::optional<std::uint64_t> source_plugin_revision_id;
};

// One plugin of a project as a run receives it.
struct PluginExecutionSnapshot {
  std::string plugin_public_id;
  std::string code;
  std::string kind;
  std::int64_t revision = 0;
  platform::json::RawJson definition;
};

struct PluginListFilter {
  std::string kind{};     // empty: any
  std::string status{};   // empty: any
  std::string keyword{};  // in code, name or description
  std::int64_t offset = 0;  // applied above 0
  std::int64_t limit = 0;   // applied above 0
  // Leaves out plugins whose current revision came from the marketplace.
  bool exclude_marketplace_based = false;
  // 0: no visibility condition.
  std::uint64_t viewer_uin = 0;
  // "owner", "admin", "viewer": the viewer holds that role; "shared": public skills, private
  // skills the viewer holds a role on once any admin or viewer binding exists on them (the
  // viewer's own included), and MCP plugins the viewer owns;
  // anything else: public skills, private skills the viewer holds a role on, MCP plugins the
  // viewer owns.
  std::string relation{};
};

// ---- Plugins ----

// An empty owner scope becomes "organization" (written back). "system" needs org_id 0 and
// "organization" a non-zero org_id; otherwise "invalid plugin owner scope %q for org_id %d" and
// nothing is written.
platform::Status create_plugin(const platform::Context& ctx, const platform::sql::Db& db, types::Plugin& plugin);
// Any scope and status.
platform::Result<std::optional<types::Plugin>> get_plugin_by_id(const platform::Context& ctx,
                                                                const platform::sql::Db& db, Unscoped,
                                                                std::uint64_t id);
// The organisation's plugin, any status.
platform::Result<std::optional<types::Plugin>> get_plugin_by_public_id(const platform::Context& ctx,
                                                                       const platform::sql::Db& db,
                                                                       std::uint64_t org_id,
                                                                       std::string_view public_id);
// The organisation's active plugin of that kind and code.
platform::Result<std::optional<types::Plugin>> get_organization_plugin_by_identity(const platform::Context& ctx,
                                                                                   const platform::sql::Db& db,
                                                                                   std::uint64_t org_id,
                                                                                   std::string_view kind,
                                                                                   std::string_view code);
// The organisation's active plugins of that kind among the codes, by code then id; no statement
// for no codes. One read for the many look-ups of get_organization_plugin_by_identity.
platform::Result<std::vector<types::Plugin>> list_organization_plugins_by_identities(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::string_view kind,
    std::span<const std::string> codes);
// The system plugin of that kind and code, any status.
platform::Result<std::optional<types::Plugin>> get_system_plugin_by_code(const platform::Context& ctx,
                                                                         const platform::sql::Db& db,
                                                                         std::string_view kind,
                                                                         std::string_view code);
// System plugins of the kind and origin by code; the active variant also needs a current revision.
platform::Result<std::vector<types::Plugin>> list_system_plugins_by_origin(const platform::Context& ctx,
                                                                           const platform::sql::Db& db,
                                                                           std::string_view kind,
                                                                           std::string_view origin);
platform::Result<std::vector<types::Plugin>> list_active_system_plugins_by_origin(const platform::Context& ctx,
                                                                                  const platform::sql::Db& db,
                                                                                  std::string_view kind,
                                                                                  std::string_view origin);
// The organisation's plugins under the filter, by kind, code and public id (no total).
platform::Result<std::vector<types::Plugin>> list_plugins(const platform::Context& ctx, const platform::sql::Db& db,
                                                          std::uint64_t org_id, const PluginListFilter& filter);
// The member's role on each of the plugins that has one; no statement for uin 0 or no ids.
platform::Result<std::map<std::uint64_t, std::string>> list_plugin_viewer_roles(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::uint64_t uin,
    std::span<const std::uint64_t> plugin_ids);
// status "archived".
platform::Status archive_plugin(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                std::uint64_t id);
// The newest row of the identity (highest id first), soft-deleted rows included, locked for
// update (on SQLite the transaction's write lock serves); call it inside a transaction.
platform::Result<std::optional<types::Plugin>> lock_plugin_identity(const platform::Context& ctx,
                                                                    const platform::sql::Db& db,
                                                                    std::string_view owner_scope,
                                                                    std::uint64_t org_id, std::string_view kind,
                                                                    std::string_view code);
// As create_plugin, but a row that a unique index already holds (the live identity or the public
// id) makes the insert a no-op: true when this call inserted the row (its id written back).
platform::Result<bool> create_plugin_if_absent(const platform::Context& ctx, const platform::sql::Db& db,
                                               types::Plugin& plugin);
// Sets name, description, origin and updated_by, and status "active"; no other column.
platform::Status refresh_plugin(const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t id,
                                std::string_view name, std::string_view description, std::string_view origin,
                                std::uint64_t updated_by);
platform::Status set_plugin_visibility(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                       std::uint64_t id, std::string_view visibility);
// Deleted or archived: live and "active" again.
platform::Status restore_plugin(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                std::uint64_t id, std::uint64_t updated_by);
platform::Status set_plugin_current_revision(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                             std::uint64_t id, std::uint64_t revision, std::uint64_t updated_by);
// Soft-deletes the organisation's plugin; true when this call deleted it.
platform::Result<bool> soft_delete_plugin(const platform::Context& ctx, const platform::sql::Db& db,
                                          std::uint64_t org_id, std::string_view public_id,
                                          std::uint64_t updated_by);

// ---- Revisions and their content ----

platform::Status create_plugin_revision(const platform::Context& ctx, const platform::sql::Db& db,
                                        types::PluginRevision& revision);
platform::Result<std::optional<types::PluginRevision>> get_plugin_revision_by_id(const platform::Context& ctx,
                                                                                 const platform::sql::Db& db,
                                                                                 std::uint64_t id);
platform::Result<std::optional<types::PluginRevision>> get_plugin_revision_by_number(const platform::Context& ctx,
                                                                                     const platform::sql::Db& db,
                                                                                     std::uint64_t plugin_id,
                                                                                     std::int64_t revision);
// The plugin's current revision; nullopt without a statement when there is no plugin or its
// current revision is 0 or below.
platform::Result<std::optional<types::PluginRevision>> get_current_plugin_revision(
    const platform::Context& ctx, const platform::sql::Db& db, const types::Plugin* plugin);
// The plugin's live revision with the highest number, any status.
platform::Result<std::optional<types::PluginRevision>> get_latest_plugin_revision(const platform::Context& ctx,
                                                                                  const platform::sql::Db& db,
                                                                                  Unscoped, std::uint64_t plugin_id);
// The revisions of the organisation's live plugin, newest first.
platform::Result<std::vector<types::PluginRevision>> list_plugin_revisions(const platform::Context& ctx,
                                                                           const platform::sql::Db& db,
                                                                           std::uint64_t org_id,
                                                                           std::string_view plugin_public_id);
// Each plugin's highest published revision, whatever its current revision is; no statement for
// no ids.
platform::Result<std::map<std::uint64_t, types::PluginRevision>> list_current_plugin_revisions_by_plugin_ids(
    const platform::Context& ctx, const platform::sql::Db& db, std::span<const std::uint64_t> plugin_ids);
platform::Status create_plugin_revision_content(const platform::Context& ctx, const platform::sql::Db& db,
                                                types::PluginRevisionContent& content);
platform::Result<std::optional<types::PluginRevisionContent>> get_plugin_revision_content(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t revision_id);

// ---- Project bindings and run inputs ----

platform::Status create_project_plugin_binding(const platform::Context& ctx, const platform::sql::Db& db,
                                               types::ProjectPluginBinding& binding);
// The newest binding of the project and plugin (highest id), soft-deleted ones included.
platform::Result<std::optional<types::ProjectPluginBinding>> get_latest_project_plugin_binding(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t project_id, std::uint64_t plugin_id);
// Live and enabled again, stamped by updated_by.
platform::Status restore_project_plugin_binding(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                                std::uint64_t id, std::uint64_t updated_by);
// True when a binding was removed.
platform::Result<bool> remove_project_plugin_binding(const platform::Context& ctx, const platform::sql::Db& db,
                                                     std::uint64_t project_id, std::uint64_t plugin_id);
platform::Status remove_project_plugin_bindings_by_plugin(const platform::Context& ctx, const platform::sql::Db& db,
                                                          std::uint64_t plugin_id);
// An enabled binding exists.
platform::Result<bool> is_plugin_bound_to_project(const platform::Context& ctx, const platform::sql::Db& db,
                                                  std::uint64_t project_id, std::uint64_t plugin_id);
// The organisation's active plugins enabled in the project (of `kind` when not empty), by kind,
// code and public id.
platform::Result<std::vector<types::Plugin>> list_project_plugins(const platform::Context& ctx,
                                                                  const platform::sql::Db& db, std::uint64_t org_id,
                                                                  std::uint64_t project_id, std::string_view kind);
// The same plugins with their live current revisions, by code; a plugin without one is left out.
platform::Result<std::vector<PluginExecutionSnapshot>> list_project_plugin_snapshots(const platform::Context& ctx,
                                                                                     const platform::sql::Db& db,
                                                                                     std::uint64_t org_id,
                                                                                     std::uint64_t project_id);
// The organisation's active skills with these codes and their live current revisions, by code;
// no statement for no codes.
platform::Result<std::vector<CurrentSkillArtifact>> list_current_skill_artifacts(const platform::Context& ctx,
                                                                                 const platform::sql::Db& db,
                                                                                 std::uint64_t org_id,
                                                                                 std::span<const std::string> codes);

}  // namespace malvoss::infra::db
