/*
 * Builds the table of actions that each role may take on each resource type, and answers lookups
 * in it. The table is assembled on the first request for it and then shared by reference. Lookups
 * go from type to role to action, and a miss at any level is a refusal, so leaving an entry out is
 * how a permission is withheld.
 */
#include "adapter/permission/policy.hpp"

namespace malvoss::adapter::permission {

namespace {

// Each set is spelled out in full, because no role inherits from another. An action added for
// admin must be added to owner as well if owners are to have it.
PermissionPolicy build_system_policy() {
  const ActionSet project_owner = {"project:view",          "project:update",        "project:delete",
                                   "project:member.create", "project:member.update", "project:member.delete",
                                   "project:member.list",   "project:member.leave"};
  const ActionSet project_admin = {"project:view",          "project:update",        "project:member.create",
                                   "project:member.update", "project:member.delete", "project:member.list",
                                   "project:member.leave"};
  const ActionSet project_member = {"project:view", "project:member.list", "project:member.leave"};
  // One set serves owner, admin and member alike, as do those for artifacts and tasks, so these
  // types tell only bound from unbound callers.
  const ActionSet file = {"file:view", "file:download"};
  const ActionSet artifact = {"artifact:view", "artifact:download"};
  const ActionSet task = {"task:create", "task:view", "task:update", "task:delete"};
  const ActionSet plugin_owner = {"plugin:view",     "plugin:use",
                                  "plugin:update",   "plugin:delete",
                                  "plugin:permission.read", "plugin:permission.update",
                                  "plugin:visibility.update"};
  const ActionSet plugin_admin = {"plugin:view", "plugin:use", "plugin:update", "plugin:permission.read",
                                  "plugin:permission.update"};
  const ActionSet plugin_viewer = {"plugin:view", "plugin:use"};
  const ActionSet assistant_owner = {"assistant:view",            "assistant:use",
                                     "assistant:update",          "assistant:status.update",
                                     "assistant:delete",          "assistant:permission.read",
                                     "assistant:permission.update", "assistant:visibility.update"};
  const ActionSet assistant_admin = {"assistant:view",          "assistant:use",
                                     "assistant:update",        "assistant:status.update",
                                     "assistant:permission.read", "assistant:permission.update"};
  const ActionSet assistant_member = {"assistant:view", "assistant:use"};

  const std::string owner(types::kRoleOwner), admin(types::kRoleAdmin), member(types::kRoleMember),
      viewer(types::kRoleViewer);
  PermissionPolicy p;
  // There is no viewer entry here, so a viewer of a project is refused even project:view, with
  // policy_denied.
  p[std::string(types::kResourceTypeProject)] = {{owner, project_owner}, {admin, project_admin}, {member, project_member}};
  p[std::string(types::kResourceTypeFile)] = {{owner, file}, {admin, file}, {member, file}};
  p[std::string(types::kResourceTypeArtifact)] = {{owner, artifact}, {admin, artifact}, {member, artifact}};
  p[std::string(types::kResourceTypeTask)] = {{owner, task}, {admin, task}, {member, task}};
  // Plugins use viewer as their lowest role where the other types use member, so a member binding
  // on a plugin grants nothing.
  p[std::string(types::kResourceTypePlugin)] = {{owner, plugin_owner}, {admin, plugin_admin}, {viewer, plugin_viewer}};
  p[std::string(types::kResourceTypeAssistant)] = {
      {owner, assistant_owner}, {admin, assistant_admin}, {member, assistant_member}};
  return p;
}

}  // namespace

const PermissionPolicy& system_policy() {
  // A function-local static is initialised once even when threads race here, and the returned
  // reference stays valid until static objects are destroyed at exit.
  static const PermissionPolicy policy = build_system_policy();
  return policy;
}

// The maps and sets use std::less<>, so the string_view keys are compared directly and no
// temporary strings are made. Find is used instead of operator[], which would need a mutable table
// and insert the missing key.
bool policy_allows(const PermissionPolicy& policy, std::string_view type, std::string_view role,
                   std::string_view action) {
  if (role.empty()) return false;
  auto by_type = policy.find(type);
  if (by_type == policy.end()) return false;
  auto by_role = by_type->second.find(role);
  if (by_role == by_type->second.end()) return false;
  return by_role->second.contains(action);
}

// Listing and leaving count too, since only the prefix is tested: "project:member.leave" gives
// true, "project:view" false, and a string without a colon false.
bool is_member_management_action(std::string_view action) {
  auto colon = action.find(':');
  if (colon == std::string_view::npos) return false;
  return action.substr(colon + 1).starts_with("member.");
}

}  // namespace malvoss::adapter::permission
