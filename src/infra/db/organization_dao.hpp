// Organisations (tovrin_organization): the accessor with its condition and the page-query list.
// Organisations are the tenants themselves: nothing here is scoped to one.
#pragma once

#include <string>

#include "infra/db/generic_dao.hpp"
#include "infra/db/page.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

// Each field adds its equality term when not empty, after the terms of a present BaseCond.
struct OrgCond {
  std::optional<BaseCond> base{};
  std::string code{};
  std::string status{};
  std::string name{};
  void build_condition(CondQuery& q) const;
};

struct OrgEntityDao : GenericDao<types::Organization> {
  using GenericDao::GenericDao;
};

// Live organisations by the query's filters: "id", "status" (IN all values), "code" and "name"
// (IN all values with exact match, else LIKE the first), "keyword" (name or code LIKE the first);
// other fields are logged as warnings and ignored. Default order "created_at DESC".
Result<Page<types::Organization>> list_orgs(const Context& ctx, const sql::Db& db, const types::PageQuery& q);

}  // namespace malvoss::infra::db
