/*
 * Checks the request's caller in three stages, each function building on the one before, so that
 * the first failed stage decides the error: a uin, then an organisation, then a match with the
 * target organisation.
 */
#include "adapter/org_access.hpp"

#include "adapter/account/errors.hpp"
#include "api/auth/identity.hpp"

namespace malvoss::adapter {

using platform::fail;

platform::Result<types::Caller> member_caller(const platform::Context& ctx) {
  auto caller = api::auth::from_context(ctx).caller;
  if (!caller || caller->uin == 0) return fail(account::ErrLoginRequired);
  return *caller;
}

platform::Result<types::Caller> account_organization_caller(const platform::Context& ctx) {
  auto caller = member_caller(ctx);
  if (!caller) return caller;
  if (caller->org_id == 0) return fail(account::ErrOrgIDRequired);
  return caller;
}

platform::Result<types::Caller> require_account_org_access(const platform::Context& ctx, std::uint64_t org_id) {
  auto caller = account_organization_caller(ctx);
  if (!caller) return caller;
  // Zero is refused before the comparison, so a missing id isn't reported as a denied one.
  if (org_id == 0) return fail(account::ErrOrgIDRequired);
  if (org_id != caller->org_id) return fail(account::ErrPermissionDenied);
  return caller;
}

}  // namespace malvoss::adapter
