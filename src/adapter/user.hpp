// The user service of the "oss" edition: the members of the caller's organisation, created,
// listed with their departments, read and updated, and the bulk lookups by id, uin and public
// id that other services use for names and avatars.
#pragma once

#include <memory>

#include "adapter/account/user.hpp"
#include "adapter/image_refs.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::adapter {

std::shared_ptr<const account::UserRepository> new_user(platform::sql::Db db);

// The view of a user row: an avatar reference shows its URL from `avatars` (stored as it is
// without one); uin, role and departments stay empty.
account::UserInfo user_view(const types::User& u, const ImageURLMap& avatars = {});

}  // namespace malvoss::adapter
