// The caller rules of the account operations that work inside the caller's organisation.
#pragma once

#include <cstdint>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "types/caller.hpp"

namespace malvoss::adapter {

// The caller of the request Context: none, or one without a uin, is ErrLoginRequired; one
// without an organisation ErrOrgIDRequired.
platform::Result<types::Caller> account_organization_caller(const platform::Context& ctx);

// The caller as above (its error unchanged), allowed to act on `org_id`: 0 is
// ErrOrgIDRequired, another organisation than the caller's ErrPermissionDenied.
platform::Result<types::Caller> require_account_org_access(const platform::Context& ctx, std::uint64_t org_id);

// The caller of the request Context when it has a uin, else ErrLoginRequired.
platform::Result<types::Caller> member_caller(const platform::Context& ctx);

}  // namespace malvoss::adapter
