// The permission core: may this caller take this action on this resource?
//
// A caller's effective role on a resource is the strongest role bound to it (by uin, else by
// assistant id) on the resource or any ancestor; the system policy (policy.hpp) says what each
// role may do per resource type, and member-management actions pass a second set of rules about
// the member they touch. Outcomes are decisions; errors mean a database read failed.
//
// A core holds only its database handle: one made over an open transaction reads that
// transaction's own rows. Nothing is cached between calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "adapter/permission/policy.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/accounts.hpp"

namespace malvoss::adapter::permission {

using platform::Context;
using platform::Result;
using types::MemberInput;
using types::PermissionCaller;
using types::PermissionDecision;
using types::PermissionExplainDecision;
using types::ResourceRef;

// The role a caller holds on a resource, with the first binding met on the way up (the
// resource's own, else the nearest ancestor's) and the resource it sits on. The matched binding
// is not necessarily the one that gave the role.
struct EffectiveRole {
  types::ResourceRole role;  // empty when none
  std::optional<types::ResourceBinding> binding;
  std::optional<types::Resource> resource;
};

class PermissionCore {
 public:
  virtual ~PermissionCore() = default;

  // Decision i answers actions[i] on refs[i]. Equal references share one resource lookup and
  // one role resolution. Lists of different lengths fail; any failure returns no decisions.
  // An organisation of 0 finds no resource ("resource_not_found").
  virtual Result<std::vector<PermissionDecision>> batch_can(const Context& ctx, const PermissionCaller& caller,
                                                            std::span<const Action> actions,
                                                            std::span<const ResourceRef> refs,
                                                            const std::optional<MemberInput>& member) const = 0;
  // An organisation of 0 is "org_mismatch" without a statement.
  virtual Result<PermissionDecision> can(const Context& ctx, const PermissionCaller& caller, std::string_view action,
                                         const ResourceRef& ref, const std::optional<MemberInput>& member) const = 0;
  // As can, plus whether the matched binding sits on an ancestor.
  virtual Result<PermissionExplainDecision> explain(const Context& ctx, const PermissionCaller& caller,
                                                    std::string_view action, const ResourceRef& ref,
                                                    const std::optional<MemberInput>& member) const = 0;
  // Lookup failures come back unwrapped.
  virtual Result<EffectiveRole> resolve_effective_role(const Context& ctx, const PermissionCaller& caller,
                                                       const types::Resource& resource) const = 0;
  // resolve_effective_role for many resources at once, by resource id, with one binding query
  // and at most one ancestor query per level of the trees instead of one per resource.
  virtual Result<std::map<std::uint64_t, EffectiveRole>> resolve_effective_roles(
      const Context& ctx, const PermissionCaller& caller, std::span<const types::Resource> resources) const = 0;
};

std::shared_ptr<const PermissionCore> new_permission_core(const platform::sql::Db& db);

}  // namespace malvoss::adapter::permission
