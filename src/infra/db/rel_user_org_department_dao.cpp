/*
 * Turns member-link filters into query terms and loads the links of many members with one query,
 * grouped by uin.
 */
#include "infra/db/rel_user_org_department_dao.hpp"

namespace malvoss::infra::db {

using types::MemberDepartment;

void MemberDeptCond::build_condition(CondQuery& q) const {
  if (base) base->build_condition(q);
  if (uin != 0) q.where({"uin", Op::eq, uin});
  if (org_id != 0) q.where({"org_id", Op::eq, org_id});
  if (department_id != 0) q.where({"department_id", Op::eq, department_id});
  // Tested for presence, not for truth, because false is a filter too: it selects the links that
  // are not primary.
  if (is_primary) q.where({"is_primary", Op::eq, *is_primary});
}

Result<std::map<std::uint64_t, std::vector<MemberDepartment>>> list_member_departments_by_uins_and_org_id(
    const Context& ctx, const sql::Db& db, std::span<const std::uint64_t> uins, std::uint64_t org_id) {
  std::map<std::uint64_t, std::vector<MemberDepartment>> out;
  if (uins.empty()) return out;
  sql::Query q = sql::where("uin IN (?) AND org_id = ?", {sql::list_of(uins), org_id});
  q.order = "is_primary DESC, id ASC";
  auto rows = sql::find<MemberDepartment>(ctx, db, q);
  if (!rows) return fail(rows.error());
  // Rows arrive with primary links first across all uins, and appending keeps that order within
  // each uin's vector.
  for (auto& r : *rows) out[r.uin].push_back(std::move(r));
  return out;
}

}  // namespace malvoss::infra::db
