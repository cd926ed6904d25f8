// Users over the server database. A single read that finds nothing gives nullopt; reads skip
// deleted rows; deletes are soft.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter/account/user.hpp"
#include "infra/db/user_dao.hpp"

namespace malvoss::adapter {

namespace sql = platform::sql;
using platform::Context;
using platform::Result;
using platform::Status;

class UserRepo {
 public:
  explicit UserRepo(sql::Db db) : dao_(std::move(db)) {}
  UserRepo with_tx(const sql::Db& tx) const { return UserRepo(tx); }

  // By id when not 0, else public id, else e-mail, else phone; all empty: nullopt.
  Result<std::optional<types::User>> get_by_ref(const Context& ctx, const account::UserRef& ref) const;
  Result<std::optional<types::User>> get_by_id(const Context& ctx, std::uint64_t id) const;
  Result<std::optional<types::User>> get_by_email(const Context& ctx, const std::string& email) const;
  Result<std::optional<types::User>> get_by_phone(const Context& ctx, const std::string& phone) const;
  Result<std::optional<types::User>> get_by_public_id(const Context& ctx, const std::string& public_id) const;
  // No ids reads nothing.
  Result<std::vector<types::User>> get_by_ids(const Context& ctx, std::span<const std::uint64_t> ids) const;
  Result<std::vector<types::User>> get_by_public_ids(const Context& ctx, std::span<const std::string> public_ids) const;
  Status create(const Context& ctx, types::User& u) const;
  Status update(const Context& ctx, types::User& u) const;
  Status remove(const Context& ctx, std::uint64_t id) const;
  // The user of a live membership.
  Result<std::optional<types::User>> get_by_uin(const Context& ctx, std::uint64_t uin) const;
  Result<std::map<std::uint64_t, types::User>> get_by_uins(const Context& ctx,
                                                           std::span<const std::uint64_t> uins) const;
  // Public id -> uin of the live members of the organisation.
  Result<std::map<std::string, std::uint64_t>> get_public_id_uin_map(const Context& ctx, std::uint64_t org_id,
                                                                     std::span<const std::string> public_ids) const;
  // Users with a live membership in the organisation, newest first, and the total.
  Result<infra::db::Page<types::User>> list_by_org(const Context& ctx, std::uint64_t org_id,
                                                   const types::PageQuery& q) const;

 private:
  infra::db::UserEntityDao dao_;
};

}  // namespace malvoss::adapter
