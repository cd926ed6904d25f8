// Member-department links (tovrin_rel_user_org_department): which departments a member (uin) of
// an organisation belongs to, one of them primary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "infra/db/generic_dao.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {

// Each field adds its equality term when set (a number other than 0, a present is_primary),
// after the terms of a present BaseCond.
struct MemberDeptCond {
  std::optional<BaseCond> base{};
  std::uint64_t uin = 0;
  std::uint64_t org_id = 0;
  std::uint64_t department_id = 0;
  std::optional<bool> is_primary{};
  void build_condition(CondQuery& q) const;
};

struct MemberDepartmentEntityDao : GenericDao<types::MemberDepartment> {
  using GenericDao::GenericDao;
};

// The live links of these members in the organisation, per uin: the primary one first, the rest
// by id. Uins without links are absent; no uins reads nothing.
Result<std::map<std::uint64_t, std::vector<types::MemberDepartment>>> list_member_departments_by_uins_and_org_id(
    const Context& ctx, const sql::Db& db, std::span<const std::uint64_t> uins, std::uint64_t org_id);

}  // namespace malvoss::infra::db
