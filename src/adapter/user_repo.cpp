/*
 * Turns user lookups and writes into calls on the DAO. Reads by the user's own columns go through
 * get_by_cond or list_by_cond, while those that need memberships use the infra::db query functions
 * on the DAO's handle. The organisation limits only the calls that take an org_id, so callers of
 * the others do that check themselves.
 */
#include "adapter/user_repo.hpp"

namespace malvoss::adapter {

namespace db = infra::db;
using types::User;

// The first key that is set decides alone: with id 7 and an e-mail, a missing user 7 gives nullopt
// and the e-mail is not tried.
Result<std::optional<User>> UserRepo::get_by_ref(const Context& ctx, const account::UserRef& ref) const {
  if (ref.id != 0) return get_by_id(ctx, ref.id);
  if (!ref.public_id.empty()) return get_by_public_id(ctx, ref.public_id);
  if (!ref.email.empty()) return get_by_email(ctx, ref.email);
  if (!ref.phone.empty()) return get_by_phone(ctx, ref.phone);
  return std::optional<User>();
}

// Each lookup below refuses the empty key itself: an empty condition would match any row.

Result<std::optional<User>> UserRepo::get_by_id(const Context& ctx, std::uint64_t id) const {
  if (id == 0) return std::optional<User>();
  return dao_.get_by_cond(ctx, db::BaseCond{.id = id});
}

Result<std::optional<User>> UserRepo::get_by_email(const Context& ctx, const std::string& email) const {
  if (email.empty()) return std::optional<User>();
  return dao_.get_by_cond(ctx, db::UserCond{.email = email});
}

Result<std::optional<User>> UserRepo::get_by_phone(const Context& ctx, const std::string& phone) const {
  // Users without a phone are stored with an empty one, so this value names nobody in particular.
  if (phone.empty()) return std::optional<User>();
  return dao_.get_by_cond(ctx, db::UserCond{.phone = phone});
}

Result<std::optional<User>> UserRepo::get_by_public_id(const Context& ctx, const std::string& public_id) const {
  if (public_id.empty()) return std::optional<User>();
  return dao_.get_by_cond(ctx, db::UserCond{.public_id = public_id});
}

Result<std::vector<User>> UserRepo::get_by_ids(const Context& ctx, std::span<const std::uint64_t> ids) const {
  if (ids.empty()) return std::vector<User>();
  return dao_.list_by_cond(ctx, db::BaseCond{.ids = {ids.begin(), ids.end()}});
}

Result<std::vector<User>> UserRepo::get_by_public_ids(const Context& ctx,
                                                      std::span<const std::string> public_ids) const {
  if (public_ids.empty()) return std::vector<User>();
  db::BaseCond cond;
  // UserCond is given a single public id above, so a list goes through a filter on the column by
  // name.
  cond.filters.push_back(db::Filter{"public_id", {public_ids.begin(), public_ids.end()}, true});
  return dao_.list_by_cond(ctx, cond);
}

// u is taken by reference because the insert fills in its id, which create_user reads straight
// afterwards.
Status UserRepo::create(const Context& ctx, User& u) const { return dao_.insert(ctx, u); }

Status UserRepo::update(const Context& ctx, User& u) const { return dao_.update(ctx, u); }

Status UserRepo::remove(const Context& ctx, std::uint64_t id) const { return dao_.remove(ctx, id); }

Result<std::optional<User>> UserRepo::get_by_uin(const Context& ctx, std::uint64_t uin) const {
  // Passes unscoped instead of an organisation, so the uin is not tied to the caller's own.
  return db::get_user_by_uin(ctx, dao_.db(), db::unscoped, uin);
}

Result<std::map<std::uint64_t, User>> UserRepo::get_by_uins(const Context& ctx,
                                                            std::span<const std::uint64_t> uins) const {
  return db::get_users_by_uins(ctx, dao_.db(), db::unscoped, uins);
}

Result<std::map<std::string, std::uint64_t>> UserRepo::get_public_id_uin_map(
    const Context& ctx, std::uint64_t org_id, std::span<const std::string> public_ids) const {
  return db::get_public_id_uin_map_by_public_ids(ctx, dao_.db(), org_id, public_ids);
}

Result<db::Page<User>> UserRepo::list_by_org(const Context& ctx, std::uint64_t org_id,
                                             const types::PageQuery& q) const {
  return db::list_user(ctx, dao_.db(), org_id, q);
}

}  // namespace malvoss::adapter
