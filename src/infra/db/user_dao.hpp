// Users (tovrin_user): the accessor with its condition, the page-query list and the lookups by
// membership (uin) and by public id.
//
// Users are global; a uin is the id of a membership (tovrin_user_org) and so belongs to one
// organisation. The lookups by uin take `Unscoped`: they resolve a uin of any organisation, and
// the caller must already know the uin is one of its own organisation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/db/generic_dao.hpp"
#include "infra/db/page.hpp"
#include "infra/db/scope.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

// Each field adds its equality term when not empty, after the terms of a present BaseCond.
struct UserCond {
  std::optional<BaseCond> base{};
  std::string email{};
  std::string phone{};
  std::string public_id{};
  void build_condition(CondQuery& q) const;
};

struct UserEntityDao : GenericDao<types::User> {
  using GenericDao::GenericDao;
};

// Live users with a live membership in the organisation (which must not be 0), by the query's
// filters: "name", "email" (LIKE the first value), "keyword" (name, e-mail or phone contain it,
// or the phone contains its digits), "department_id" (a live link of the membership to that
// department); other fields are logged as warnings and ignored. Default order
// "u.created_at DESC"; order entries name user columns, optionally as "u.<column>".
Result<Page<types::User>> list_user(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                    const types::PageQuery& q);
// The same over every live user of every organisation; the "department_id" filter, which needs
// an organisation, is refused.
Result<Page<types::User>> list_user(const Context& ctx, const sql::Db& db, Unscoped, const types::PageQuery& q);

// The live user of the live membership `uin`; nullopt when either is missing or deleted.
Result<std::optional<types::User>> get_user_by_uin(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t uin);
// The same for many uins in one statement: uin -> user (each its own copy). Uins without a live
// membership and user are absent; no uins reads nothing.
Result<std::map<std::uint64_t, types::User>> get_users_by_uins(const Context& ctx, const sql::Db& db, Unscoped,
                                                               std::span<const std::uint64_t> uins);
// Public id -> uin of the live members of the organisation with those public ids; others are
// absent; no ids reads nothing.
Result<std::map<std::string, std::uint64_t>> get_public_id_uin_map_by_public_ids(
    const Context& ctx, const sql::Db& db, std::uint64_t org_id, std::span<const std::string> public_ids);

// The phone digits of a search keyword: its Unicode decimal digits in order, unchanged (digits of
// other scripts are not converted); a leading "86" is dropped when more than 11 bytes remain.
std::string phone_search_digits(std::string_view keyword);

}  // namespace malvoss::infra::db
