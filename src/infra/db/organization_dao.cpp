/*
 * Turns organisation conditions and page-query filters into SQL terms. list_orgs gathers its terms
 * in a PageList, which then counts and reads the page. Filter values reach the statement as bound
 * arguments, while a field name becomes a column only after it has matched one of the fixed names.
 */
#include "infra/db/organization_dao.hpp"

#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"

namespace malvoss::infra::db {

using types::Organization;

void OrgCond::build_condition(CondQuery& q) const {
  if (base) base->build_condition(q);
  if (!code.empty()) q.where({"code", Op::eq, code});
  if (!status.empty()) q.where({"status", Op::eq, status});
  if (!name.empty()) q.where({"name", Op::eq, name});
}

Result<Page<Organization>> list_orgs(const Context& ctx, const sql::Db& db, const types::PageQuery& q) {
  detail::PageList list(db.dialect(), Organization::table().def());
  list.where(list.col("deleted_at") + " IS NULL");
  for (const auto& f : q.filters) {
    const std::string* first = detail::first_value(f);
    if (f.field == "id" || f.field == "status") {
      list.in(f.field, f.value);
    } else if (f.field == "code" || f.field == "name") {
      if (f.exact_match) {
        list.in(f.field, f.value);
      } else if (first) {
        list.like(f.field, *first);
      }
    } else if (f.field == "keyword") {
      if (first) {
        const std::string pattern = "%" + *first + "%";
        // The brackets keep the OR together when the terms are joined with AND. The pattern is
        // bound twice, once per placeholder: "ab" gives "%ab%" for both columns.
        list.where("(" + list.col("name") + " LIKE ? OR " + list.col("code") + " LIKE ?)", {pattern, pattern});
      }
    } else {
      warn_context(ctx, "[org][ListOrgs] invalid filter field: " + f.field);
    }
  }
  return list.run<Organization>(ctx, db, q, list.col("created_at") + " DESC");
}

}  // namespace malvoss::infra::db
