// Who may see, use, change, delete and administer an organisation plugin. Access rests on the
// plugin's permission resource (type "plugin", business id = the plugin id) and its role
// bindings; the actions of each role come from the system policy, and every member may view and
// use a public Skill.
//
// `PluginAccessManager` holds only a handle: the service's pool, or the transaction in progress,
// so checks inside a transaction read its rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::plugin {

inline constexpr std::string_view kActionView = "plugin:view";
inline constexpr std::string_view kActionUse = "plugin:use";
inline constexpr std::string_view kActionUpdate = "plugin:update";
inline constexpr std::string_view kActionDelete = "plugin:delete";
inline constexpr std::string_view kActionPermissionRead = "plugin:permission.read";
inline constexpr std::string_view kActionPermissionUpdate = "plugin:permission.update";
inline constexpr std::string_view kActionVisibilityUpdate = "plugin:visibility.update";

class PluginAccessManager {
 public:
  explicit PluginAccessManager(platform::sql::Db db) : db_(std::move(db)) {}

  // The caller's live binding role on the plugin's live resource; empty for uin 0, without a
  // resource or without a binding.
  platform::Result<std::string> direct_role(const platform::Context& ctx, std::uint64_t org, std::uint64_t uin,
                                            const types::Plugin& plugin) const;
  // ErrPluginNotFound unless the plugin is an active plugin of the caller's organisation that the
  // caller holds a role on, or a public non-MCP plugin and the caller a member (uin above 0, the
  // role then empty).
  platform::Result<std::string> resolve_access_role(const platform::Context& ctx, std::uint64_t org,
                                                    std::uint64_t uin, const types::Plugin* plugin) const;
  // The role's policy entry must list the action; an empty role (public Skill) allows only
  // viewing and use. Otherwise ErrPluginForbidden.
  platform::Status require_action(const platform::Context& ctx, std::uint64_t org, std::uint64_t uin,
                                  const types::Plugin* plugin, std::string_view action) const;
  // Owner or admin by direct binding, else ErrPluginForbidden; scope, status and visibility are
  // not looked at.
  platform::Status require_update_permission(const platform::Context& ctx, std::uint64_t org, std::uint64_t uin,
                                             const types::Plugin& plugin) const;
  // Creates the plugin's resource when missing (its uin the owner) and an "owner" binding for a
  // non-zero owner without one; an existing binding keeps its role.
  platform::Status ensure_plugin_resource_owner(const platform::Context& ctx, std::uint64_t org,
                                                std::uint64_t plugin_id, std::uint64_t owner_uin) const;
  // Soft-deletes every live binding of the plugin's resource, then the resource.
  platform::Status soft_delete_plugin_permission_resource(const platform::Context& ctx, std::uint64_t org,
                                                          std::uint64_t plugin_id) const;

 private:
  platform::sql::Db db_;
};

// The plugin check other services make (a project switching a plugin on asks for "plugin:use"):
// `PluginAccessManager::require_action` on the handle given. The composition root wires it into
// the interface of the calling service.
platform::Status require_plugin_action(const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org,
                                       std::uint64_t uin, const types::Plugin& plugin, std::string_view action);

}  // namespace malvoss::service::plugin
