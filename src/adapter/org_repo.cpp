/*
 * Turns lookups of organisations and memberships into conditions and hands them to one DAO per
 * table, which runs them. The get_by_ref methods pick a single key from a reference and pass it
 * on, mostly to the narrower lookups. Writes go straight to the DAO, while the paged lists go to
 * free functions that borrow the DAO's database handle. The repositories hold no state but the
 * DAO, so the handle given at construction decides where a call runs.
 */
#include "adapter/org_repo.hpp"

namespace malvoss::adapter {

namespace db = infra::db;
using platform::fail;
using types::Organization;
using types::UserOrg;

namespace {

// A condition written inline as column, operator and value. Each term gets its own where call;
// with no terms it would restrict nothing.
struct Terms {
  std::vector<db::Term> terms;
  void build_condition(db::CondQuery& q) const {
    for (const auto& t : terms) q.where(t);
  }
};

}  // namespace

// The first key that is set decides alone. With id 7 and code "abc", a missing row 7 gives nullopt
// and the code is not tried.
Result<std::optional<Organization>> OrgRepo::get_by_ref(const Context& ctx, const account::OrgRef& ref) const {
  if (ref.id != 0) return get_by_id(ctx, ref.id);
  if (!ref.public_id.empty()) return get_by_public_id(ctx, ref.public_id);
  if (!ref.code.empty()) return get_by_code(ctx, ref.code);
  return std::optional<Organization>();
}

// Each lookup below refuses the empty key itself: an empty condition would match any row.

Result<std::optional<Organization>> OrgRepo::get_by_id(const Context& ctx, std::uint64_t id) const {
  if (id == 0) return std::optional<Organization>();
  return dao_.get_by_cond(ctx, db::BaseCond{.id = id});
}

Result<std::optional<Organization>> OrgRepo::get_by_public_id(const Context& ctx, const std::string& public_id) const {
  if (public_id.empty()) return std::optional<Organization>();
  return dao_.get_by_cond(ctx, Terms{{{"public_id", db::Op::eq, public_id}}});
}

Result<std::optional<Organization>> OrgRepo::get_by_code(const Context& ctx, const std::string& code) const {
  if (code.empty()) return std::optional<Organization>();
  return dao_.get_by_cond(ctx, db::OrgCond{.code = code});
}

Result<std::vector<Organization>> OrgRepo::get_by_ids(const Context& ctx, std::span<const std::uint64_t> ids) const {
  if (ids.empty()) return std::vector<Organization>();
  return dao_.list_by_cond(ctx, db::BaseCond{.ids = {ids.begin(), ids.end()}});
}

Result<std::vector<std::uint64_t>> OrgRepo::list_ids_created_by(const Context& ctx, std::uint64_t uin) const {
  std::vector<std::uint64_t> out;
  if (uin == 0) return out;
  auto rows = dao_.list_by_cond(ctx, Terms{{{"created_by_uin", db::Op::eq, uin}}});
  // The error is wrapped anew because the rows and the returned ids are different Result types.
  if (!rows) return fail(rows.error());
  for (const auto& o : *rows) out.push_back(o.id);
  return out;
}

Status OrgRepo::create(const Context& ctx, Organization& o) const { return dao_.insert(ctx, o); }

Status OrgRepo::update(const Context& ctx, Organization& o) const { return dao_.update(ctx, o); }

Status OrgRepo::remove(const Context& ctx, std::uint64_t id) const { return dao_.remove(ctx, id); }

Result<db::Page<Organization>> OrgRepo::list(const Context& ctx, const types::PageQuery& q) const {
  // Using the DAO's handle keeps the page inside the transaction when called on a with_tx copy.
  return db::list_orgs(ctx, dao_.db(), q);
}

// org_id narrows only the uin lookup: uin 5 with org_id 3 needs row 5 to be in organisation 3,
// while an id or external uin ignores org_id. A caller that needs the organisation to match must
// check it on the result.
Result<std::optional<UserOrg>> UserOrgRepo::get_by_ref(const Context& ctx, const account::UserOrgRef& ref) const {
  if (ref.id != 0) return get_by_id(ctx, ref.id);
  if (ref.external_uin != 0) return dao_.get_by_cond(ctx, db::UserOrgCond{.external_uin = ref.external_uin});
  if (ref.uin != 0) {
    if (ref.org_id != 0) return get_by_uin_and_org_id(ctx, ref.uin, ref.org_id);
    return get_by_uin(ctx, ref.uin);
  }
  return std::optional<UserOrg>();
}

Result<std::optional<UserOrg>> UserOrgRepo::get_by_id(const Context& ctx, std::uint64_t id) const {
  if (id == 0) return std::optional<UserOrg>();
  return dao_.get_by_cond(ctx, db::BaseCond{.id = id});
}

Result<std::optional<UserOrg>> UserOrgRepo::get_by_uin_and_org_id(const Context& ctx, std::uint64_t uin,
                                                                  std::uint64_t org_id) const {
  if (uin == 0) return std::optional<UserOrg>();
  // Here org_id 0 is compared as a value; it doesn't mean "whichever organisation", as it does in
  // get_by_ref.
  return dao_.get_by_cond(ctx, Terms{{{"id", db::Op::eq, uin}, {"org_id", db::Op::eq, org_id}}});
}

Result<std::optional<UserOrg>> UserOrgRepo::get_by_user_id_and_org_id(const Context& ctx, std::uint64_t user_id,
                                                                      std::uint64_t org_id) const {
  return dao_.get_by_cond(ctx, Terms{{{"user_id", db::Op::eq, user_id}, {"org_id", db::Op::eq, org_id}}});
}

Result<std::vector<UserOrg>> UserOrgRepo::list_by_user_id(const Context& ctx, std::uint64_t user_id) const {
  return dao_.list_by_cond(ctx, Terms{{{"user_id", db::Op::eq, user_id}}});
}

Result<std::vector<UserOrg>> UserOrgRepo::get_by_user_ids_and_org_id(const Context& ctx,
                                                                     std::span<const std::uint64_t> user_ids,
                                                                     std::uint64_t org_id) const {
  // Returning early means the IN term is never built from an empty list.
  if (user_ids.empty()) return std::vector<UserOrg>();
  // Rows don't line up with user_ids: for users 4 and 9 with only 9 a member, one row comes back.
  // Match them by user_id, not by position.
  return dao_.list_by_cond(ctx,
                           Terms{{{"user_id", db::Op::in, sql::list_of(user_ids)}, {"org_id", db::Op::eq, org_id}}});
}

Status UserOrgRepo::create(const Context& ctx, UserOrg& m) const { return dao_.insert(ctx, m); }

Status UserOrgRepo::update(const Context& ctx, UserOrg& m) const { return dao_.update(ctx, m); }

Status UserOrgRepo::remove(const Context& ctx, std::uint64_t id) const { return dao_.remove(ctx, id); }

// Can exceed the size of list_by_user_id, though both use the same term: two live memberships and
// one removed list as 2 but count as 3.
Result<std::int64_t> UserOrgRepo::count_by_user_id(const Context& ctx, std::uint64_t user_id) const {
  // Without a BaseCond the count takes deleted rows too.
  return dao_.count_by_cond(ctx, Terms{{{"user_id", db::Op::eq, user_id}}});
}

Result<db::Page<UserOrg>> UserOrgRepo::list(const Context& ctx, const types::PageQuery& q) const {
  return db::list_user_orgs(ctx, dao_.db(), q);
}

}  // namespace malvoss::adapter
