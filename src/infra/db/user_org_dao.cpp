/*
 * Turns membership filters into SQL, either as equality terms added to a query under construction
 * or as one page of joined conditions. The listing fixes its base conditions first, then narrows
 * them by each recognised filter, so a filter can only remove rows and never bring back deleted
 * ones.
 */
#include "infra/db/user_org_dao.hpp"

#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"

namespace malvoss::infra::db {

using types::UserOrg;

void UserOrgCond::build_condition(CondQuery& q) const {
  if (base) base->build_condition(q);
  if (uin != 0) q.where({"id", Op::eq, uin});
  if (user_id != 0) q.where({"user_id", Op::eq, user_id});
  if (org_id != 0) q.where({"org_id", Op::eq, org_id});
  if (external_uin != 0) q.where({"external_uin", Op::eq, external_uin});
  // Tests presence rather than value, so a filter for false still adds its term.
  if (is_default) q.where({"is_default", Op::eq, *is_default});
}

Result<Page<UserOrg>> list_user_orgs(const Context& ctx, const sql::Db& db, const types::PageQuery& q) {
  detail::PageList list(db.dialect(), UserOrg::table().def());
  list.where(list.col("deleted_at") + " IS NULL");
  // When no account has this address the subquery is empty and NOT IN excludes nobody.
  list.where(list.col("user_id") + " NOT IN (SELECT id FROM tovrin_user WHERE email = ?)",
             {std::string(kBuiltinAdminEmail)});
  for (const auto& f : q.filters) {
    if (f.field == "org_id" || f.field == "user_id" || f.field == "is_default") {
      list.in(f.field, f.value);
    } else if (f.field == "department_id") {
      std::vector<sql::Value> ids(f.value.begin(), f.value.end());
      // EXISTS keeps one row per membership, even for a member linked to two of the requested
      // departments; a join would repeat it and upset the paging.
      list.where("EXISTS (SELECT 1 FROM tovrin_rel_user_org_department AS md WHERE md.uin = " + list.col("id") +
                     " AND md.org_id = " + list.col("org_id") +
                     " AND md.department_id IN (?) AND md.deleted_at IS NULL)",
                 {sql::list(std::move(ids))});
    } else {
      warn_context(ctx, "[user_org][ListUserOrgs] invalid filter field: " + f.field);
    }
  }
  return list.run<UserOrg>(ctx, db, q, list.col("created_at") + " DESC");
}

}  // namespace malvoss::infra::db
