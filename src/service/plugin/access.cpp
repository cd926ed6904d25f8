/*
 * Decides what a caller may do with a plugin by finding its permission resource, then the caller's
 * binding on it, then judging the role found. The checks build on each other: the raw role lookup
 * feeds the visibility rules, and those feed the policy check, with lookup errors passed up at
 * each step. An empty role is a valid answer that callers must tell apart from an error. The
 * methods that create and remove these rows open no transaction, so the handle given at
 * construction decides whether their writes stand or fall together.
 */
#include "service/plugin/access.hpp"

#include "adapter/permission/policy.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "service/plugin/contract.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
using platform::fail;

Result<std::string> PluginAccessManager::direct_role(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                     const types::Plugin& plugin) const {
  if (uin == 0) return std::string();
  auto resource = db::get_resource_by_biz_id(ctx, db_, org, types::kResourceTypePlugin, plugin.id);
  if (!resource) return fail(resource.error());
  if (!*resource) return std::string();
  // The organisation was already matched when the resource was found, so this lookup goes by the
  // resource's own id, not the plugin's.
  auto binding = db::get_resource_binding_by_uin(ctx, db_, db::unscoped, (*resource)->id, uin);
  if (!binding) return fail(binding.error());
  if (!*binding) return std::string();
  return (*binding)->role;
}

Result<std::string> PluginAccessManager::resolve_access_role(const Context& ctx, std::uint64_t org,
                                                             std::uint64_t uin, const types::Plugin* plugin) const {
  // The null test must stay first because the operands after it dereference the plugin.
  if (!plugin || plugin->owner_scope != types::kOwnerScopeOrganization || plugin->org_id != org ||
      plugin->status != kStatusActive) {
    return fail(ErrPluginNotFound);
  }
  auto role = direct_role(ctx, org, uin, *plugin);
  if (!role) return fail(role.error());
  if (!role->empty()) return *role;
  // Reached only without a binding. For a public skill, uin 42 gets an empty role, while uin 0
  // falls through to not found.
  if (plugin->kind != kKindMCP && plugin->visibility == kVisibilityPublic && uin > 0) return std::string();
  // The caller may not learn that the plugin exists.
  return fail(ErrPluginNotFound);
}

Status PluginAccessManager::require_action(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                           const types::Plugin* plugin, std::string_view action) const {
  auto role = resolve_access_role(ctx, org, uin, plugin);
  if (!role) return fail(role.error());
  // A bound role is judged by the policy alone; the view and use fallback is for an empty role and
  // never rescues a role that lacks the action.
  if (!role->empty()) {
    if (adapter::permission::system_policy_allows(types::kResourceTypePlugin, *role, action)) return {};
  } else if (action == kActionView || action == kActionUse) {
    return {};
  }
  return fail(ErrPluginForbidden);
}

Status PluginAccessManager::require_update_permission(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                      const types::Plugin& plugin) const {
  auto role = direct_role(ctx, org, uin, plugin);
  if (!role) return fail(role.error());
  if (*role == kRoleOwner || *role == kRoleAdmin) return {};
  return fail(ErrPluginForbidden);
}

Status PluginAccessManager::ensure_plugin_resource_owner(const Context& ctx, std::uint64_t org,
                                                         std::uint64_t plugin_id, std::uint64_t owner_uin) const {
  auto found = db::get_resource_by_biz_id(ctx, db_, org, types::kResourceTypePlugin, plugin_id);
  if (!found) return fail(found.error());
  types::Resource resource;
  if (*found) {
    resource = **found;
  } else {
    // The binding below uses resource.id, so create_resource has to fill it in on this path.
    resource.org_id = org;
    resource.uin = owner_uin;
    resource.type = std::string(types::kResourceTypePlugin);
    resource.biz_id = plugin_id;
    if (auto st = db::create_resource(ctx, db_, resource); !st) return st;
  }
  // direct_role gives uin 0 no role, so a binding for it would never be read.
  if (owner_uin == 0) return {};
  auto binding = db::get_resource_binding_by_uin(ctx, db_, db::unscoped, resource.id, owner_uin);
  if (!binding) return fail(binding.error());
  if (*binding) return {};
  types::ResourceBinding b;
  b.org_id = org;
  b.uin = owner_uin;
  b.resource_id = resource.id;
  b.role = std::string(kRoleOwner);
  return db::create_resource_binding(ctx, db_, b);
}

Status PluginAccessManager::soft_delete_plugin_permission_resource(const Context& ctx, std::uint64_t org,
                                                                   std::uint64_t plugin_id) const {
  auto resource = db::get_resource_by_biz_id(ctx, db_, org, types::kResourceTypePlugin, plugin_id);
  if (!resource) return fail(resource.error());
  if (!*resource) return {};
  auto bindings = db::list_resource_bindings_by_resource_id(ctx, db_, db::unscoped, (*resource)->id);
  if (!bindings) return fail(bindings.error());
  // Bindings go before the resource they refer to. The first failure stops the loop, and earlier
  // deletions are undone only if the handle is a transaction.
  for (const auto& b : *bindings) {
    if (auto st = db::delete_resource_binding(ctx, db_, db::unscoped, b.id); !st) return st;
  }
  return db::delete_resource(ctx, db_, db::unscoped, (*resource)->id);
}

Status require_plugin_action(const Context& ctx, const platform::sql::Db& db, std::uint64_t org, std::uint64_t uin,
                             const types::Plugin& plugin, std::string_view action) {
  return PluginAccessManager(db).require_action(ctx, org, uin, &plugin, action);
}

}  // namespace malvoss::service::plugin
