// Memberships (tovrin_user_org): a user in an organisation. A membership's id is the member's uin.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "infra/db/generic_dao.hpp"
#include "infra/db/page.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

// The address the seed gives the administrator when none is configured. Memberships of that
// account never appear in list_user_orgs; an administrator seeded under a configured address does.
inline constexpr std::string_view kBuiltinAdminEmail = "admin@malvoss.local";

// Each field adds its equality term when set (a number other than 0, a present is_default), after
// the terms of a present BaseCond. `uin` selects the membership row itself (its id).
struct UserOrgCond {
  std::optional<BaseCond> base{};
  std::uint64_t uin = 0;
  std::uint64_t user_id = 0;
  std::uint64_t org_id = 0;
  std::uint64_t external_uin = 0;
  std::optional<bool> is_default{};
  void build_condition(CondQuery& q) const;
};

struct UserOrgEntityDao : GenericDao<types::UserOrg> {
  using GenericDao::GenericDao;
};

// Live memberships, without those of the built-in administrator, by the query's filters:
// "org_id", "user_id", "is_default" (IN all values), "department_id" (a live link of the
// membership to one of the departments); other fields are logged as warnings and ignored.
// Default order "created_at DESC". Without an "org_id" filter it spans every organisation.
Result<Page<types::UserOrg>> list_user_orgs(const Context& ctx, const sql::Db& db, const types::PageQuery& q);

}  // namespace malvoss::infra::db
