/*
 * Works out which role a caller has on a teammate and whether that role permits an action.
 * resolve_role tries its sources in order: a binding on the teammate's resource, the owner column,
 * then public visibility, which yields an empty role. require and require_direct_role both start
 * from that answer and add their own test, the system policy or a list of accepted roles. Nothing
 * is cached, so a changed binding counts from the next call.
 */
#include "service/teammate/access.hpp"

#include <algorithm>

#include "adapter/permission/policy.hpp"
#include "adapter/permission/service.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "platform/sql/schema.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::teammate {

namespace db = infra::db;
using platform::Context;
using platform::fail;
using platform::Result;

// Bound by reference rather than copied, so matching by identity works against the permission
// adapter's own value.
const platform::Error& ErrPermissionDenied = adapter::permission::ErrPermissionDenied;

Result<bool> DigitalAssistantAccessManager::resource_tables_available(const Context& ctx) const {
  auto bindings = platform::sql::table_exists(ctx, db_, types::ResourceBinding::table_name());
  if (!bindings) return fail(bindings.error());
  if (!*bindings) return false;
  return platform::sql::table_exists(ctx, db_, types::Resource::table_name());
}

Result<std::string> DigitalAssistantAccessManager::resolve_role(const Context& ctx, std::uint64_t org_id,
                                                                std::uint64_t uin,
                                                                const types::DigitalAssistant* a) const {
  // The null test must come first, since the rest reads through the pointer.
  if (!a || a->org_id != org_id || a->deleted_at) return fail(ErrDigitalAssistantNotFound);
  // uin 0 stands for no user here: it skips the bindings and can match neither the owner column
  // nor the public rule below.
  if (uin > 0) {
    auto tables = resource_tables_available(ctx);
    if (!tables) return fail(tables.error());
    if (*tables) {
      auto res = db::get_resource_by_biz_id(ctx, db_, org_id, types::kResourceTypeAssistant, a->id);
      if (!res) return fail(res.error());
      if (*res) {
        auto binding = db::get_resource_binding_by_uin(ctx, db_, db::unscoped, (*res)->id, uin);
        if (!binding) return fail(binding.error());
        if (*binding) return (*binding)->role;
      }
    }
  }
  // Without the zero test, a teammate with owner_id 0 would make uin 0 its owner.
  if (a->owner_id != 0 && a->owner_id == uin) return std::string(types::kRoleOwner);
  if ((a->visibility == kVisibilityPublic || a->visibility.empty()) && a->status == kAssistantStatusActive && uin > 0) {
    return std::string();
  }
  return fail(ErrDigitalAssistantNotFound);
}

Result<std::string> DigitalAssistantAccessManager::require(const Context& ctx, std::uint64_t org_id, std::uint64_t uin,
                                                           const types::DigitalAssistant* a,
                                                           std::string_view action) const {
  auto role = resolve_role(ctx, org_id, uin, a);
  if (!role) return fail(role.error());
  // Tested before the policy, so even an owner cannot use a draft. a is not null here, because
  // resolve_role has already refused that.
  if (action == kActionAssistantUse && a->status != kAssistantStatusActive) return fail(ErrDigitalAssistantNotActive);
  if (!role->empty()) {
    if (!adapter::permission::system_policy_allows(types::kResourceTypeAssistant, *role, action)) {
      return fail(ErrPermissionDenied);
    }
    return role;
  }
  if (action != kActionAssistantView && action != kActionAssistantUse) return fail(ErrPermissionDenied);
  return role;
}

Result<std::string> DigitalAssistantAccessManager::require_direct_role(
    const Context& ctx, std::uint64_t org_id, std::uint64_t uin, const types::DigitalAssistant* a,
    const std::vector<std::string_view>& allowed) const {
  auto role = resolve_role(ctx, org_id, uin, a);
  if (!role) return fail(role.error());
  // The empty role is refused on its own, so a list that happened to contain "" would still not
  // admit it.
  if (role->empty() || std::find(allowed.begin(), allowed.end(), *role) == allowed.end()) {
    return fail(ErrPermissionDenied);
  }
  return role;
}

}  // namespace malvoss::service::teammate
