/*
 * Reads and writes plugins, their numbered revisions with content, and the bindings that switch a
 * plugin on for a project. A plugin points at its current revision by number, not by row id, so
 * queries that need the definition join on plugin id and that number together. Queries built with
 * sql::where see live rows unless they set unscoped, while the handwritten SQL has to state
 * deleted_at IS NULL for each table it joins. The Unscoped parameter is a different thing:
 * functions that take it select by id with no organisation check. Query errors are passed on to
 * the caller.
 */
#include "infra/db/plugin_dao.hpp"

#include <fmt/format.h>

#include "infra/db/dao_support.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using detail::Where;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::Plugin;
using types::PluginRevision;
using types::PluginRevisionContent;
using types::ProjectPluginBinding;

namespace {

constexpr std::string_view kOrganization = types::kOwnerScopeOrganization;
constexpr std::string_view kSystem = types::kOwnerScopeSystem;
constexpr std::string_view kActive = "active";
// Status of a revision, whereas kActive is the status of a plugin.
constexpr std::string_view kPublished = "published";
constexpr std::string_view kSkill = "skill";
constexpr std::string_view kMcp = "mcp";

using detail::done;

// Used on optional filters, so that a value of blanks counts as not set.
std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// The viewer's live role binding on the plugin's live resource (the plugin table unaliased),
// narrowed by `role_condition` over "b"; arguments: uin, then the condition's.
std::string viewer_binding(std::string_view role_condition) {
  // The parentheses around the inserted condition matter: add_visibility passes one with a
  // top-level OR, which would otherwise escape the checks on uin, type and organisation. EXISTS
  // also keeps a plugin from appearing once per matching binding.
  return fmt::format(
      "EXISTS (SELECT 1 FROM tovrin_resource r JOIN tovrin_resource_binding b ON b.resource_id = r.id"
      " AND b.deleted_at IS NULL WHERE r.type = ? AND r.biz_id = tovrin_plugin.id AND r.org_id = tovrin_plugin.org_id"
      " AND r.deleted_at IS NULL AND b.uin = ? AND ({}))",
      role_condition);
}

// The visibility condition of list_plugins and its arguments.
void add_visibility(Where& w, std::uint64_t uin, std::string_view relation) {
  // An exact role needs a live binding of that role for the viewer, whatever the plugin's kind.
  // Public skills get no exception here, so one without such a binding is left out.
  if (relation == "owner" || relation == "admin" || relation == "viewer") {
    w.add(viewer_binding("b.resource_role = ?"), {types::kResourceTypePlugin, uin, relation});
    return;
  }
  // Other values, the empty one included, use the general rule: public skills, private skills on
  // which the viewer has a role, and MCP plugins the viewer owns. Plugins of further kinds do not
  // match it. With "shared" just the private skill branch gets narrower; the other two stay as
  // they are.
  const bool shared = relation == "shared";
  // A private skill counts under "shared" only once an admin or viewer binding exists on it.
  const std::string seen = shared ? " AND EXISTS (SELECT 1 FROM tovrin_resource_binding b2 WHERE b2.resource_id = r.id"
                                    " AND b2.deleted_at IS NULL AND b2.resource_role IN (?))"
                                  : "";
  // Placeholders are positional, so this order must follow the text below: kind and visibility of
  // the public branch, then type and uin from viewer_binding, then kind, visibility and roles of
  // the private branch.
  sql::Args args = {kSkill, "public", types::kResourceTypePlugin, uin, kSkill, "private",
                    sql::list({"owner", "admin", "viewer"})};
  // Belongs between the private branch's roles and the MCP pair, because the extra EXISTS sits at
  // that point of the SQL. Appending it last would shift the values of the MCP branch.
  if (shared) args.push_back(sql::list({"admin", "viewer"}));
  args.insert(args.end(), {kMcp, "owner"});
  w.add("(tovrin_plugin.kind = ? AND tovrin_plugin.visibility = ?) OR " +
            viewer_binding("(tovrin_plugin.kind = ? AND tovrin_plugin.visibility = ? AND b.resource_role IN (?)" +
                           seen + ") OR (tovrin_plugin.kind = ? AND b.resource_role = ?)"),
        std::move(args));
}

// Expects the plugin table under the alias p and adds the revision as r. Being an inner join, it
// drops a plugin whose current_revision matches no live revision. The revision's status is not
// looked at.
constexpr const char* kCurrentRevisionJoin =
    " JOIN tovrin_plugin_revision r ON r.plugin_id = p.id AND r.revision = p.current_revision AND r.deleted_at IS NULL";

}  // namespace

// ---- Plugins ----

Status create_plugin(const Context& ctx, const sql::Db& db, Plugin& plugin) {
  // The default is written into the caller's record before the check, so an empty scope counts as
  // organisation. With org_id 5 it passes, with org_id 0 it fails, and "system" passes with org_id
  // 0 alone.
  if (plugin.owner_scope.empty()) plugin.owner_scope = std::string(kOrganization);
  const bool ok = (plugin.owner_scope == kSystem && plugin.org_id == 0) ||
                  (plugin.owner_scope == kOrganization && plugin.org_id != 0);
  if (!ok) {
    return fail(fmt::format("invalid plugin owner scope {} for org_id {}", platform::go_quote(plugin.owner_scope),
                            plugin.org_id));
  }
  return sql::create(ctx, db, plugin);
}

Result<std::optional<Plugin>> get_plugin_by_id(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return sql::first<Plugin>(ctx, db, sql::where("id = ?", {id}));
}

// Finds organisation plugins only; a system plugin's public id gives an empty result, as does one
// from another organisation.
Result<std::optional<Plugin>> get_plugin_by_public_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                      std::string_view public_id) {
  return sql::first<Plugin>(
      ctx, db, sql::where("owner_scope = ? AND org_id = ? AND public_id = ?", {kOrganization, org_id, public_id}));
}

// Considers active plugins only, so an archived one with the same kind and code gives an empty
// result. lock_plugin_identity looks at rows of any status.
Result<std::optional<Plugin>> get_organization_plugin_by_identity(const Context& ctx, const sql::Db& db,
                                                                  std::uint64_t org_id, std::string_view kind,
                                                                  std::string_view code) {
  return sql::first<Plugin>(ctx, db,
                            sql::where("owner_scope = ? AND org_id = ? AND kind = ? AND code = ? AND status = ?",
                                       {kOrganization, org_id, kind, code, kActive}));
}

Result<std::vector<Plugin>> list_organization_plugins_by_identities(const Context& ctx, const sql::Db& db,
                                                                   std::uint64_t org_id, std::string_view kind,
                                                                   std::span<const std::string> codes) {
  // Without codes nothing can match, so the query and its empty IN list are skipped.
  if (codes.empty()) return std::vector<Plugin>();
  sql::Query q = sql::where("owner_scope = ? AND org_id = ? AND kind = ? AND status = ? AND code IN (?)",
                            {kOrganization, org_id, kind, kActive, sql::list_of(codes)});
  // The id settles the order of plugins that share a code, which keeps the result the same from
  // call to call.
  q.order = "code ASC, id ASC";
  return sql::find<Plugin>(ctx, db, q);
}

// System plugins are stored under org_id 0. Status is not checked, so an archived plugin is
// returned as well.
Result<std::optional<Plugin>> get_system_plugin_by_code(const Context& ctx, const sql::Db& db, std::string_view kind,
                                                        std::string_view code) {
  return sql::first<Plugin>(
      ctx, db, sql::where("owner_scope = ? AND org_id = ? AND kind = ? AND code = ?", {kSystem, 0, kind, code}));
}

Result<std::vector<Plugin>> list_system_plugins_by_origin(const Context& ctx, const sql::Db& db,
                                                          std::string_view kind, std::string_view origin) {
  sql::Query q =
      sql::where("owner_scope = ? AND org_id = ? AND kind = ? AND origin = ?", {kSystem, 0, kind, origin});
  q.order = "code ASC, id ASC";
  return sql::find<Plugin>(ctx, db, q);
}

// Narrower than list_system_plugins_by_origin: the plugin must be active and must have been given
// a current revision, a number above 0.
Result<std::vector<Plugin>> list_active_system_plugins_by_origin(const Context& ctx, const sql::Db& db,
                                                                 std::string_view kind, std::string_view origin) {
  sql::Query q = sql::where(
      "owner_scope = ? AND org_id = ? AND kind = ? AND origin = ? AND status = ? AND current_revision > 0",
      {kSystem, 0, kind, origin, kActive});
  q.order = "code ASC, id ASC";
  return sql::find<Plugin>(ctx, db, q);
}

Result<std::vector<Plugin>> list_plugins(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                         const PluginListFilter& filter) {
  // The table has to stay unaliased here, because the visibility and marketplace subqueries refer
  // to it as tovrin_plugin.
  Where w;
  w.add("owner_scope = ? AND org_id = ?", {kOrganization, org_id});
  if (auto kind = trimmed(filter.kind); !kind.empty()) w.add("kind = ?", {kind});
  // With viewer_uin 0 no visibility condition is added and relation is ignored, so private plugins
  // of the organisation are listed too.
  if (filter.viewer_uin != 0) add_visibility(w, filter.viewer_uin, platform::trim_space(filter.relation));
  if (auto status = trimmed(filter.status); !status.empty()) w.add("status = ?", {status});
  if (auto keyword = trimmed(filter.keyword); !keyword.empty()) {
    // One pattern serves three columns; a match in code, name or description is enough.
    const std::string p = detail::contains(keyword);
    w.add("code LIKE ? OR name LIKE ? OR description LIKE ?", {p, p, p});
  }
  if (filter.exclude_marketplace_based) {
    // Judges the current revision alone, and only when both source columns are set. A plugin with
    // one of them, or with no live current revision, stays in the list.
    w.add(
        "NOT EXISTS (SELECT 1 FROM tovrin_plugin_revision pr WHERE pr.plugin_id = tovrin_plugin.id"
        " AND pr.revision = tovrin_plugin.current_revision AND pr.deleted_at IS NULL"
        " AND pr.source_marketplace_item_id IS NOT NULL AND pr.source_plugin_revision_id IS NOT NULL)");
  }
  sql::Query q = w.query();
  // Ending on public_id keeps the order of plugins with equal kind and code steady, which paging
  // by limit and offset relies on.
  q.order = "kind ASC, code ASC, public_id ASC";
  // A negative limit or offset from the caller is treated as 0.
  q.limit = std::max<std::int64_t>(filter.limit, 0);
  q.offset = std::max<std::int64_t>(filter.offset, 0);
  return sql::find<Plugin>(ctx, db, q);
}

Result<std::map<std::uint64_t, std::string>> list_plugin_viewer_roles(const Context& ctx, const sql::Db& db,
                                                                      std::uint64_t org_id, std::uint64_t uin,
                                                                      std::span<const std::uint64_t> plugin_ids) {
  // Plugins on which the user has no live binding are missing from the map, so a caller must
  // handle an absent key. A uin of 0 stands for no user and gives an empty map without a query.
  std::map<std::uint64_t, std::string> out;
  if (uin == 0 || plugin_ids.empty()) return out;
  auto rows = db.query(ctx,
                       "SELECT r.biz_id, b.resource_role FROM tovrin_resource r"
                       " JOIN tovrin_resource_binding b ON b.resource_id = r.id AND b.deleted_at IS NULL"
                       " WHERE r.org_id = ? AND r.type = ? AND r.biz_id IN (?) AND r.deleted_at IS NULL AND b.uin = ?",
                       {org_id, types::kResourceTypePlugin, sql::list_of(plugin_ids), uin});
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    std::uint64_t id = 0;
    std::string role;
    if (auto st = row.scan(id, role); !st) return fail(st.error());
    out[id] = std::move(role);
  }
  return out;
}

Result<std::optional<Plugin>> lock_plugin_identity(const Context& ctx, const sql::Db& db, std::string_view owner_scope,
                                                   std::uint64_t org_id, std::string_view kind,
                                                   std::string_view code) {
  // Matches rows of any status. Together with unscoped below, this lets a caller see an archived
  // or deleted plugin that already has this identity before creating another.
  sql::Query q = sql::where("owner_scope = ? AND org_id = ? AND kind = ? AND code = ?", {owner_scope, org_id, kind, code});
  q.unscoped = true;
  // The row lock lasts until the transaction ends, so db has to be a transaction for it to cover
  // later steps. When no row matches, nothing is locked; create_plugin_if_absent deals with a
  // concurrent insert.
  q.for_update = true;
  // Several rows can share an identity once deleted ones are included; the newest is taken.
  q.order = "id DESC";
  return sql::first<Plugin>(ctx, db, q);
}

Result<bool> create_plugin_if_absent(const Context& ctx, const sql::Db& db, Plugin& plugin) {
  // Same default and scope check as in create_plugin; a change to the rule has to be made in both
  // places.
  if (plugin.owner_scope.empty()) plugin.owner_scope = std::string(kOrganization);
  const bool ok = (plugin.owner_scope == kSystem && plugin.org_id == 0) ||
                  (plugin.owner_scope == kOrganization && plugin.org_id != 0);
  if (!ok) {
    return fail(fmt::format("invalid plugin owner scope {} for org_id {}", platform::go_quote(plugin.owner_scope),
                            plugin.org_id));
  }
  // A conflicting row makes the insert do nothing instead of failing, and the row count of 0 then
  // becomes false. In that case the caller has to look up the existing row rather than use the id
  // in this record.
  auto n = sql::create(ctx, db, plugin, sql::OnConflict{});
  if (!n) return fail(n.error());
  return *n > 0;
}

// Also sets the status back to active, so refreshing an archived plugin revives it. A soft-deleted
// one is not matched and needs restore_plugin first. Visibility and current revision are left
// alone.
Status refresh_plugin(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id, std::string_view name,
                      std::string_view description, std::string_view origin, std::uint64_t updated_by) {
  return done(sql::update<Plugin>(ctx, db, sql::where("id = ?", {id}),
                                  {sql::set("name", name), sql::set("description", description),
                                   sql::set("status", kActive), sql::set("origin", origin),
                                   sql::set("updated_by", updated_by)}));
}

Status set_plugin_visibility(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id,
                             std::string_view visibility) {
  return done(sql::update<Plugin>(ctx, db, sql::where("id = ?", {id}), {sql::set("visibility", visibility)}));
}

// Changes the status and not deleted_at: the plugin is still found by id or public id but
// disappears from the lookups that ask for active plugins.
Status archive_plugin(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return done(sql::update<Plugin>(ctx, db, sql::where("id = ?", {id}), {sql::set("status", "archived")}));
}

Status restore_plugin(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id, std::uint64_t updated_by) {
  sql::Query q = sql::where("id = ?", {id});
  // The row to restore is soft-deleted, and an ordinary update would not match it.
  q.unscoped = true;
  // The empty value writes NULL to deleted_at, which makes the row live again. Status is set as
  // well, so a plugin archived before its deletion comes back active.
  return done(sql::update<Plugin>(
      ctx, db, q,
      {sql::set("deleted_at", sql::Value()), sql::set("status", kActive), sql::set("updated_by", updated_by)}));
}

// Takes the number within the plugin, not the revision's row id, and does not check that such a
// revision exists. With a wrong number the plugin vanishes from the snapshot and artifact lists,
// which join on it.
Status set_plugin_current_revision(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id,
                                   std::uint64_t revision, std::uint64_t updated_by) {
  return done(sql::update<Plugin>(ctx, db, sql::where("id = ?", {id}),
                                  {sql::set("current_revision", revision), sql::set("updated_by", updated_by)}));
}

Result<bool> soft_delete_plugin(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                std::string_view public_id, std::uint64_t updated_by) {
  // Writing deleted_at through an update records updated_by in the same statement. Live rows alone
  // match, so a second call returns false. Revisions and project bindings are not touched;
  // remove_project_plugin_bindings_by_plugin clears the latter.
  auto n = sql::update<Plugin>(
      ctx, db, sql::where("owner_scope = ? AND org_id = ? AND public_id = ?", {kOrganization, org_id, public_id}),
      {sql::set("deleted_at", detail::now_of(db)), sql::set("updated_by", updated_by)});
  if (!n) return fail(n.error());
  return *n > 0;
}

// ---- Revisions and their content ----

Status create_plugin_revision(const Context& ctx, const sql::Db& db, PluginRevision& revision) {
  return sql::create(ctx, db, revision);
}

Result<std::optional<PluginRevision>> get_plugin_revision_by_id(const Context& ctx, const sql::Db& db,
                                                                std::uint64_t id) {
  return sql::first<PluginRevision>(ctx, db, sql::where("id = ?", {id}));
}

Result<std::optional<PluginRevision>> get_plugin_revision_by_number(const Context& ctx, const sql::Db& db,
                                                                    std::uint64_t plugin_id, std::int64_t revision) {
  // Returns the revision whatever its status, published or not.
  return sql::first<PluginRevision>(ctx, db, sql::where("plugin_id = ? AND revision = ?", {plugin_id, revision}));
}

Result<std::optional<PluginRevision>> get_current_plugin_revision(const Context& ctx, const sql::Db& db,
                                                                  const Plugin* plugin) {
  // No plugin, or one that has no current revision yet, is an ordinary empty result and not an
  // error.
  if (!plugin || plugin->current_revision <= 0) return std::optional<PluginRevision>();
  return get_plugin_revision_by_number(ctx, db, plugin->id, plugin->current_revision);
}

Result<std::optional<PluginRevision>> get_latest_plugin_revision(const Context& ctx, const sql::Db& db, Unscoped,
                                                                std::uint64_t plugin_id) {
  // Goes by the highest live number and not by current_revision: with revisions 1 to 3 and
  // current_revision 2, it returns 3.
  sql::Query q = sql::where("plugin_id = ?", {plugin_id});
  q.order = "revision DESC";
  return sql::first<PluginRevision>(ctx, db, q);
}

Result<std::vector<PluginRevision>> list_plugin_revisions(const Context& ctx, const sql::Db& db,
                                                          std::uint64_t org_id, std::string_view plugin_public_id) {
  const sql::Dialect d = db.dialect();
  // Organisation and public id are stored on the plugin, hence the join. The prefix r on the
  // columns is needed because both tables have columns such as id and deleted_at. An unknown
  // plugin gives an empty list.
  auto rows = db.query(ctx,
                       "SELECT " + sql::select_columns(d, PluginRevision::table().def(), "r") +
                           " FROM tovrin_plugin_revision r JOIN tovrin_plugin p ON p.id = r.plugin_id"
                           " WHERE p.owner_scope = ? AND p.org_id = ? AND p.public_id = ? AND p.deleted_at IS NULL"
                           " AND r.deleted_at IS NULL ORDER BY r.revision DESC, r.id ASC",
                       {kOrganization, org_id, plugin_public_id});
  if (!rows) return fail(rows.error());
  std::vector<PluginRevision> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (auto st = sql::read_record((*rows)[i], out[i]); !st) return fail(st.error());
  }
  return out;
}

Result<std::map<std::uint64_t, PluginRevision>> list_current_plugin_revisions_by_plugin_ids(
    const Context& ctx, const sql::Db& db, std::span<const std::uint64_t> plugin_ids) {
  std::map<std::uint64_t, PluginRevision> out;
  if (plugin_ids.empty()) return out;
  // Goes by published status and does not read the plugin's current_revision, so the result can
  // differ from that of get_current_plugin_revision.
  sql::Query q = sql::where("plugin_id IN (?) AND status = ?", {sql::list_of(plugin_ids), kPublished});
  q.order = "plugin_id ASC, revision DESC, id ASC";
  auto rows = sql::find<PluginRevision>(ctx, db, q);
  if (!rows) return fail(rows.error());
  // Rows of a plugin arrive with the highest revision first and try_emplace keeps the first one:
  // for plugin 5 with published revisions 3 and 2, the map holds 3. Without the descending order
  // it could hold either. Plugins with no published revision are absent.
  for (auto& r : *rows) out.try_emplace(r.plugin_id, std::move(r));
  return out;
}

Status create_plugin_revision_content(const Context& ctx, const sql::Db& db, PluginRevisionContent& content) {
  return sql::create(ctx, db, content);
}

Result<std::optional<PluginRevisionContent>> get_plugin_revision_content(const Context& ctx, const sql::Db& db,
                                                                         std::uint64_t revision_id) {
  // The key is the revision's row id, not its number within the plugin.
  return sql::first<PluginRevisionContent>(ctx, db, sql::where("plugin_revision_id = ?", {revision_id}));
}

// ---- Project bindings and run inputs ----

Status create_project_plugin_binding(const Context& ctx, const sql::Db& db, ProjectPluginBinding& binding) {
  return sql::create(ctx, db, binding);
}

Result<std::optional<ProjectPluginBinding>> get_latest_project_plugin_binding(const Context& ctx, const sql::Db& db,
                                                                            std::uint64_t project_id,
                                                                            std::uint64_t plugin_id) {
  // Includes removed and disabled bindings, newest first, so a caller can find an earlier binding
  // and pass its id to restore_project_plugin_binding.
  sql::Query q = sql::where("project_id = ? AND plugin_id = ?", {project_id, plugin_id});
  q.unscoped = true;
  q.order = "id DESC";
  return sql::first<ProjectPluginBinding>(ctx, db, q);
}

Status restore_project_plugin_binding(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id,
                                      std::uint64_t updated_by) {
  sql::Query q = sql::where("id = ?", {id});
  q.unscoped = true;
  // Enables the binding along with clearing deleted_at, so one that was disabled before its
  // removal comes back switched on.
  return done(sql::update<ProjectPluginBinding>(
      ctx, db, q,
      {sql::set("deleted_at", sql::Value()), sql::set("enabled", true), sql::set("updated_by", updated_by)}));
}

Result<bool> remove_project_plugin_binding(const Context& ctx, const sql::Db& db, std::uint64_t project_id,
                                           std::uint64_t plugin_id) {
  // Matches disabled bindings as well as enabled ones; false means that no live binding was there
  // to remove.
  auto n = sql::remove<ProjectPluginBinding>(
      ctx, db, sql::where("project_id = ? AND plugin_id = ?", {project_id, plugin_id}));
  if (!n) return fail(n.error());
  return *n > 0;
}

// Covers the plugin's live bindings in all projects at once, enabled or not.
Status remove_project_plugin_bindings_by_plugin(const Context& ctx, const sql::Db& db, std::uint64_t plugin_id) {
  return done(sql::remove<ProjectPluginBinding>(ctx, db, sql::where("plugin_id = ?", {plugin_id})));
}

Result<bool> is_plugin_bound_to_project(const Context& ctx, const sql::Db& db, std::uint64_t project_id,
                                        std::uint64_t plugin_id) {
  // A disabled binding counts as not bound, although it still exists and
  // remove_project_plugin_binding would remove it.
  auto n = sql::count<ProjectPluginBinding>(
      ctx, db, sql::where("project_id = ? AND plugin_id = ? AND enabled = ?", {project_id, plugin_id, true}));
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<std::vector<Plugin>> list_project_plugins(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                 std::uint64_t project_id, std::string_view kind) {
  // The organisation is compared with the plugin's, not the project's. Revisions play no part, so
  // a plugin without a current revision is listed here but missing from
  // list_project_plugin_snapshots.
  std::string q = "SELECT " + sql::select_columns(db.dialect(), Plugin::table().def(), "p") +
                  " FROM tovrin_project_plugin_binding b JOIN tovrin_plugin p ON p.id = b.plugin_id"
                  " WHERE b.project_id = ? AND b.enabled = ? AND b.deleted_at IS NULL AND p.owner_scope = ?"
                  " AND p.org_id = ? AND p.status = ? AND p.deleted_at IS NULL";
  sql::Args args = {project_id, true, kOrganization, org_id, kActive};
  // The condition has to be added before ORDER BY, and its value after the others, to match the
  // last placeholder.
  if (auto k = trimmed(kind); !k.empty()) {
    q += " AND p.kind = ?";
    args.emplace_back(k);
  }
  q += " ORDER BY p.kind ASC, p.code ASC, p.public_id ASC";
  auto rows = db.query(ctx, q, args);
  if (!rows) return fail(rows.error());
  std::vector<Plugin> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (auto st = sql::read_record((*rows)[i], out[i]); !st) return fail(st.error());
  }
  return out;
}

Result<std::vector<PluginExecutionSnapshot>> list_project_plugin_snapshots(const Context& ctx, const sql::Db& db,
                                                                           std::uint64_t org_id,
                                                                           std::uint64_t project_id) {
  // Joining the current revision gives each plugin its definition in the same query, and leaves
  // out enabled plugins that have no live current revision.
  auto rows = db.query(ctx,
                       std::string("SELECT p.public_id AS plugin_public_id, p.code, p.kind, r.revision, r.definition"
                                   " FROM tovrin_project_plugin_binding b"
                                   " JOIN tovrin_plugin p ON p.id = b.plugin_id AND p.deleted_at IS NULL") +
                           kCurrentRevisionJoin +
                           " WHERE b.project_id = ? AND b.enabled = ? AND b.deleted_at IS NULL AND p.owner_scope = ?"
                           " AND p.org_id = ? AND p.status = ? ORDER BY p.code ASC, p.public_id ASC",
                       {project_id, true, kOrganization, org_id, kActive});
  if (!rows) return fail(rows.error());
  std::vector<PluginExecutionSnapshot> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto& s = out[i];
    // The column may be NULL, which a plain string could not tell apart from empty text; it ends
    // up as an empty definition.
    std::optional<std::string> definition;
    // Values are read by position, so this list has to keep the order of the SELECT above.
    if (auto st = (*rows)[i].scan(s.plugin_public_id, s.code, s.kind, s.revision, definition); !st) {
      return fail(st.error());
    }
    s.definition.text = definition.value_or("");
  }
  return out;
}

Result<std::vector<CurrentSkillArtifact>> list_current_skill_artifacts(const Context& ctx, const sql::Db& db,
                                                                       std::uint64_t org_id,
                                                                       std::span<const std::string> codes) {
  // As in list_organization_plugins_by_identities, no codes means no query.
  if (codes.empty()) return std::vector<CurrentSkillArtifact>();
  // Codes that belong to no active skill of the organisation, or to one without a live current
  // revision, yield no entry. The result can therefore be shorter than codes and is ordered by
  // code, so match entries by code and not by position.
  auto rows = db.query(ctx,
                       std::string("SELECT p.code, r.revision, r.definition, r.source_marketplace_item_id,"
                                   " r.source_plugin_revision_id FROM tovrin_plugin p") +
                           kCurrentRevisionJoin +
                           " WHERE p.owner_scope = ? AND p.org_id = ? AND p.kind = ? AND p.status = ?"
                           " AND p.deleted_at IS NULL AND p.code IN (?) ORDER BY p.code ASC, p.id ASC",
                       {kOrganization, org_id, kSkill, kActive, sql::list_of(codes)});
  if (!rows) return fail(rows.error());
  std::vector<CurrentSkillArtifact> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto& a = out[i];
    std::optional<std::string> definition;
    // The two source fields are filled straight from the revision; list_plugins tests the same
    // pair to recognise plugins based on the marketplace.
    if (auto st = (*rows)[i].scan(a.code, a.revision, definition, a.source_marketplace_item_id,
                                  a.source_plugin_revision_id);
        !st) {
      return fail(st.error());
    }
    a.definition.text = definition.value_or("");
  }
  return out;
}

}  // namespace malvoss::infra::db
