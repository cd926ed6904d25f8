// The fixed system policy: which actions ("<resource type>:<verb>") each role may take on each
// resource type. Built once, before any request, and read-only afterwards; the permission core,
// the teammate access check and the plugin access check all read this one table.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "types/accounts.hpp"

namespace malvoss::adapter::permission {

using Action = std::string;
using ActionSet = std::set<Action, std::less<>>;
using IdentityActions = std::map<types::ResourceRole, ActionSet, std::less<>>;
using PermissionPolicy = std::map<types::ResourceType, IdentityActions, std::less<>>;

// Decision reasons.
inline constexpr std::string_view kReasonAllowed = "allowed";
inline constexpr std::string_view kReasonNoBinding = "no_binding";
inline constexpr std::string_view kReasonPolicyDenied = "policy_denied";
inline constexpr std::string_view kReasonMemberContextDenied = "member_context_denied";
inline constexpr std::string_view kReasonOrgMismatch = "org_mismatch";
inline constexpr std::string_view kReasonResourceNotFound = "resource_not_found";

// Actions the guards name themselves.
inline constexpr std::string_view kActionProjectView = "project:view";
inline constexpr std::string_view kActionProjectMemberLeave = "project:member.leave";
inline constexpr std::string_view kActionTaskCreate = "task:create";
inline constexpr std::string_view kActionTaskView = "task:view";
inline constexpr std::string_view kActionFileView = "file:view";
inline constexpr std::string_view kActionFileDownload = "file:download";
inline constexpr std::string_view kActionArtifactView = "artifact:view";
inline constexpr std::string_view kActionArtifactDownload = "artifact:download";

// The process-wide table; the first call builds it (thread-safe), so call it once at start-up.
const PermissionPolicy& system_policy();

// Whether `role` may take `action` on `type` under `policy`: the type has an entry, the role an
// entry under it, and the action is in that set. An empty role is never allowed.
bool policy_allows(const PermissionPolicy& policy, std::string_view type, std::string_view role,
                   std::string_view action);
inline bool system_policy_allows(std::string_view type, std::string_view role, std::string_view action) {
  return policy_allows(system_policy(), type, role, action);
}

// True when the verb after the first ':' begins with "member." ("project:member.create", ...).
bool is_member_management_action(std::string_view action);

}  // namespace malvoss::adapter::permission
