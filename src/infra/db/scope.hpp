// Tenant scope of the data-access functions.
//
// Most functions take the organisation id and put it into their condition. The few that reach a
// row by its own id alone (a project, a resource, a membership uin) take `Unscoped` as their
// third argument instead, so that every call site says, in its own text, that the caller has
// already tied the id to the caller's organisation or has no need to:
//
//   auto project = db::get_project_by_id(ctx, handle, db::unscoped, id);
#pragma once

namespace malvoss::infra::db {

struct Unscoped {
  explicit constexpr Unscoped() = default;
};
// The caller vouches for the row's organisation (or the row belongs to none).
inline constexpr Unscoped unscoped{};

}  // namespace malvoss::infra::db
