// The organisation service of the "oss" edition: organisations with their root department and
// default worker, and the members of the caller's organisation, which only its creator adds and
// changes.
#pragma once

#include <memory>

#include "adapter/account/org.hpp"
#include "adapter/image_refs.hpp"
#include "adapter/org_repo.hpp"
#include "platform/sql/db.hpp"
#include "types/caller.hpp"

namespace malvoss::adapter {

// `provisioner` may be null: organisations are then made without a default worker.
std::shared_ptr<const account::OrgRepository> new_org(platform::sql::Db db,
                                                      std::shared_ptr<const account::WorkerProvisioner> provisioner);

// Passes when the caller's organisation exists and the caller created it, else
// ErrPermissionDenied; read errors come back unchanged.
platform::Status require_default_org_user(const platform::Context& ctx, const OrgRepo& orgs,
                                          const types::Caller& caller);

// The view of an organisation row: a logo reference shows its URL from `logos`.
account::Org org_view(const types::Organization& o, const ImageURLMap& logos = {});

}  // namespace malvoss::adapter
