// Departments (tovrin_department): the accessor with its condition, the page-query list and the
// subtree lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infra/db/generic_dao.hpp"
#include "infra/db/page.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

// Each field adds its equality term when set (a number other than 0, a non-empty text), after the
// terms of a present BaseCond. So parent_id 0 selects regardless of parent, not the top level.
struct DepartmentCond {
  std::optional<BaseCond> base{};
  std::string name{};
  std::uint64_t org_id = 0;
  std::uint64_t parent_id = 0;
  void build_condition(CondQuery& q) const;
};

struct DepartmentEntityDao : GenericDao<types::Department> {
  using GenericDao::GenericDao;
};

// Live departments by the query's filters: "id", "org_id", "parent_id" (IN all values), "name"
// (IN all values with exact match, else LIKE the first), "keyword" (name LIKE the first); other
// fields are logged as warnings and ignored. Default order "sort ASC, id ASC". An empty query
// lists every organisation's departments.
Result<Page<types::Department>> list_department(const Context& ctx, const sql::Db& db, const types::PageQuery& q);

// The department itself (when it is a live department of the organisation) and every live
// department of that organisation whose ancestor chain holds it, in no particular order.
// PostgreSQL and SQLite.
Result<std::vector<std::uint64_t>> list_department_and_descendant_ids(const Context& ctx, const sql::Db& db,
                                                                      std::uint64_t department_id,
                                                                      std::uint64_t org_id);

}  // namespace malvoss::infra::db
