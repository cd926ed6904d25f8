// Organisations and memberships over the server database. A membership's id is the member's
// uin. A single read that finds nothing gives nullopt; reads skip deleted rows; deletes are soft.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter/account/org.hpp"
#include "infra/db/organization_dao.hpp"
#include "infra/db/user_org_dao.hpp"

namespace malvoss::adapter {

namespace sql = platform::sql;
using platform::Context;
using platform::Result;
using platform::Status;

class OrgRepo {
 public:
  explicit OrgRepo(sql::Db db) : dao_(std::move(db)) {}
  OrgRepo with_tx(const sql::Db& tx) const { return OrgRepo(tx); }

  // By id when not 0, else public id, else code; all empty: nullopt.
  Result<std::optional<types::Organization>> get_by_ref(const Context& ctx, const account::OrgRef& ref) const;
  Result<std::optional<types::Organization>> get_by_id(const Context& ctx, std::uint64_t id) const;
  Result<std::optional<types::Organization>> get_by_public_id(const Context& ctx, const std::string& public_id) const;
  Result<std::optional<types::Organization>> get_by_code(const Context& ctx, const std::string& code) const;
  // No ids reads nothing.
  Result<std::vector<types::Organization>> get_by_ids(const Context& ctx, std::span<const std::uint64_t> ids) const;
  // The ids of the live organisations whose creator is the member.
  Result<std::vector<std::uint64_t>> list_ids_created_by(const Context& ctx, std::uint64_t uin) const;
  Status create(const Context& ctx, types::Organization& o) const;
  Status update(const Context& ctx, types::Organization& o) const;
  Status remove(const Context& ctx, std::uint64_t id) const;
  // Newest first, with the total.
  Result<infra::db::Page<types::Organization>> list(const Context& ctx, const types::PageQuery& q) const;

 private:
  infra::db::OrgEntityDao dao_;
};

class UserOrgRepo {
 public:
  explicit UserOrgRepo(sql::Db db) : dao_(std::move(db)) {}
  UserOrgRepo with_tx(const sql::Db& tx) const { return UserOrgRepo(tx); }

  // By id, else external uin, else uin (within org_id when it is not 0); all 0: nullopt.
  Result<std::optional<types::UserOrg>> get_by_ref(const Context& ctx, const account::UserOrgRef& ref) const;
  Result<std::optional<types::UserOrg>> get_by_id(const Context& ctx, std::uint64_t id) const;
  // A uin is a membership id.
  Result<std::optional<types::UserOrg>> get_by_uin(const Context& ctx, std::uint64_t uin) const {
    return get_by_id(ctx, uin);
  }
  Result<std::optional<types::UserOrg>> get_by_uin_and_org_id(const Context& ctx, std::uint64_t uin,
                                                              std::uint64_t org_id) const;
  Result<std::optional<types::UserOrg>> get_by_user_id_and_org_id(const Context& ctx, std::uint64_t user_id,
                                                                  std::uint64_t org_id) const;
  Result<std::vector<types::UserOrg>> list_by_user_id(const Context& ctx, std::uint64_t user_id) const;
  // No users reads nothing.
  Result<std::vector<types::UserOrg>> get_by_user_ids_and_org_id(const Context& ctx,
                                                                 std::span<const std::uint64_t> user_ids,
                                                                 std::uint64_t org_id) const;
  Status create(const Context& ctx, types::UserOrg& m) const;
  Status update(const Context& ctx, types::UserOrg& m) const;
  Status remove(const Context& ctx, std::uint64_t id) const;
  // Every membership row of the user, deleted ones included.
  Result<std::int64_t> count_by_user_id(const Context& ctx, std::uint64_t user_id) const;
  // Newest first, with the total; never the built-in administrator's.
  Result<infra::db::Page<types::UserOrg>> list(const Context& ctx, const types::PageQuery& q) const;

 private:
  infra::db::UserOrgEntityDao dao_;
};

}  // namespace malvoss::adapter
