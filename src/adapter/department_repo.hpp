// Department queries and member-department links over the server database, shared by the
// department, user and organisation services and the login flows. Reads see live rows only;
// deletes are soft. Each repository is a cheap handle: `with_tx` gives the same queries inside
// a transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter/account/department.hpp"
#include "infra/db/department_dao.hpp"
#include "infra/db/rel_user_org_department_dao.hpp"

namespace malvoss::adapter {

namespace sql = platform::sql;
using platform::Context;
using platform::Result;
using platform::Status;

class DepartmentRepo {
 public:
  explicit DepartmentRepo(sql::Db db) : dao_(std::move(db)) {}
  DepartmentRepo with_tx(const sql::Db& tx) const { return DepartmentRepo(tx); }

  Result<std::optional<types::Department>> get_by_id(const Context& ctx, std::uint64_t id) const;
  // By id when not 0, else by name within org_id (0: any organisation) when the name is set.
  Result<std::optional<types::Department>> get_by_ref(const Context& ctx, const account::DepartmentRef& ref) const;
  Result<std::optional<types::Department>> get_by_name(const Context& ctx, std::uint64_t org_id,
                                                       const std::string& name) const;
  // Of any organisation; no ids reads nothing.
  Result<std::vector<types::Department>> get_by_ids(const Context& ctx, std::span<const std::uint64_t> ids) const;
  Status create(const Context& ctx, types::Department& d) const;
  // One insert; none does nothing.
  Status batch_create(const Context& ctx, std::vector<types::Department>& ds) const;
  Status update(const Context& ctx, types::Department& d) const;
  Status remove(const Context& ctx, std::uint64_t id) const;
  Result<infra::db::Page<types::Department>> list(const Context& ctx, const types::PageQuery& q) const;
  // Ordered by sort, then id.
  Result<std::vector<types::Department>> list_children(const Context& ctx, std::uint64_t parent_id) const;
  // The departments of its organisation under the same parent, itself left out, by sort then
  // id; none when it does not exist.
  Result<std::vector<types::Department>> list_siblings(const Context& ctx, std::uint64_t id) const;
  // The department and every department of the organisation whose chain holds it.
  Result<std::vector<std::uint64_t>> list_descendant_ids(const Context& ctx, std::uint64_t id,
                                                         std::uint64_t org_id) const;
  // The organisation's first top-level department by sort, then id.
  Result<std::optional<types::Department>> get_default_root(const Context& ctx, std::uint64_t org_id) const;

 private:
  infra::db::DepartmentEntityDao dao_;
};

class MemberDeptRepo {
 public:
  explicit MemberDeptRepo(sql::Db db) : dao_(std::move(db)) {}
  MemberDeptRepo with_tx(const sql::Db& tx) const { return MemberDeptRepo(tx); }

  Status create(const Context& ctx, types::MemberDepartment& link) const;
  // One insert; none does nothing.
  Status batch_create(const Context& ctx, std::vector<types::MemberDepartment>& links) const;
  Status remove(const Context& ctx, std::uint64_t id) const;
  // Soft-deletes every live link of the member in the organisation.
  Status delete_by_uin_and_org_id(const Context& ctx, std::uint64_t uin, std::uint64_t org_id) const;
  Result<std::vector<types::MemberDepartment>> list_by_uin(const Context& ctx, std::uint64_t uin) const;
  Result<std::vector<types::MemberDepartment>> list_by_uin_and_org_id(const Context& ctx, std::uint64_t uin,
                                                                      std::uint64_t org_id) const;
  // uin -> links, the primary one first, then by id; no uins reads nothing.
  Result<std::map<std::uint64_t, std::vector<types::MemberDepartment>>> list_by_uins_and_org_id(
      const Context& ctx, std::span<const std::uint64_t> uins, std::uint64_t org_id) const;

 private:
  infra::db::MemberDepartmentEntityDao dao_;
};

}  // namespace malvoss::adapter
