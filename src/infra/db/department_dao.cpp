/*
 * Turns department filters into SQL in three ways: equality terms for the generic accessor, a
 * paged list driven by named filters, and a subtree lookup on the stored ancestor chain. The list
 * and the subtree lookup state the deleted_at test themselves. The subtree lookup differs by
 * dialect only in how it searches the JSON chain.
 */
#include "infra/db/department_dao.hpp"

#include <fmt/format.h>

#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"

namespace malvoss::infra::db {

using types::Department;

void DepartmentCond::build_condition(CondQuery& q) const {
  if (base) base->build_condition(q);
  if (!name.empty()) q.where({"name", Op::eq, name});
  if (org_id != 0) q.where({"org_id", Op::eq, org_id});
  if (parent_id != 0) q.where({"parent_id", Op::eq, parent_id});
}

Result<Page<Department>> list_department(const Context& ctx, const sql::Db& db, const types::PageQuery& q) {
  detail::PageList list(db.dialect(), Department::table().def());
  list.where(list.col("deleted_at") + " IS NULL");
  for (const auto& f : q.filters) {
    // Null when the filter has no value; name and keyword matching then add no condition.
    const std::string* first = detail::first_value(f);
    if (f.field == "id" || f.field == "org_id" || f.field == "parent_id") {
      list.in(f.field, f.value);
    } else if (f.field == "name") {
      if (f.exact_match) {
        list.in("name", f.value);
      } else if (first) {
        list.like("name", *first);
      }
    } else if (f.field == "keyword") {
      if (first) list.like("name", *first);
    } else {
      // An unknown field leaves the result wider instead of failing the request.
      warn_context(ctx, "[department][ListDepartment] invalid filter field: " + f.field);
    }
  }
  // The id settles ties between equal sort values, so rows keep one order across pages.
  return list.run<Department>(ctx, db, q, list.col("sort") + " ASC," + list.col("id") + " ASC");
}

Result<std::vector<std::uint64_t>> list_department_and_descendant_ids(const Context& ctx, const sql::Db& db,
                                                                      std::uint64_t department_id,
                                                                      std::uint64_t org_id) {
  // Every department stores its ancestor chain, so the subtree is one statement.
  std::string in_chain;
  sql::Value chain_arg;
  switch (db.dialect()) {
    case sql::Dialect::postgres:
      // Containment tests for an element: a chain [1,5,9] contains [5], so department 5 finds it
      // at any depth.
      in_chain = "parent_ids @> CAST(? AS jsonb)";
      chain_arg = fmt::format("[{}]", department_id);
      break;
    case sql::Dialect::sqlite:
      in_chain = "EXISTS (SELECT 1 FROM json_each(tovrin_department.parent_ids) AS a WHERE a.value = ?)";
      // Bound as a number, because json_each yields the chain's elements as numbers.
      chain_arg = department_id;
      break;
    case sql::Dialect::mysql:
      return fail("list department descendants: not supported on mysql");
  }
  // The parentheses around the OR keep the organisation and deleted_at tests in force for
  // descendants as well. The arguments follow the marks: organisation, department, chain.
  auto rows = db.query(ctx,
                       "SELECT id FROM tovrin_department WHERE org_id = ? AND deleted_at IS NULL AND (id = ? OR " +
                           in_chain + ")",
                       {org_id, department_id, chain_arg});
  if (!rows) return fail(rows.error());
  std::vector<std::uint64_t> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<std::uint64_t>(0);
    if (!id) return fail(id.error());
    out.push_back(*id);
  }
  return out;
}

}  // namespace malvoss::infra::db
