/*
 * Serves the account user operations on top of the repositories. Calls made for a person start
 * with member_caller and use the organisation it yields as their boundary, while the bulk lookups,
 * and those by user id or uin, resolve no caller. The single-user writes run in db_.transaction,
 * where repositories must be rebound with with_tx or they would work outside it. Rows become
 * UserInfo in user_view, once avatar references are resolved where a method does so; the uin and
 * departments are added afterwards by the methods that know them.
 */
#include "adapter/user.hpp"

#include <algorithm>
#include <set>

#include "adapter/account/errors.hpp"
#include "adapter/department_repo.hpp"
#include "adapter/org.hpp"
#include "adapter/org_access.hpp"
#include "adapter/org_repo.hpp"
#include "adapter/user_repo.hpp"
#include "core/snowflake/snowflake.hpp"
#include "platform/text/text.hpp"

namespace malvoss::adapter {

using platform::fail;
using types::User;

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

class UserService final : public account::UserRepository {
 public:
  explicit UserService(sql::Db db) : db_(db), users_(db), memberships_(db), orgs_(db), departments_(db), links_(db) {}

  // Input checks and the duplicate lookups come before the transaction; inside it the rows are
  // written in the order user, membership, department links, because each needs an id that the
  // previous insert produced.
  Result<account::CreateUserResponse> create_user(const Context& ctx,
                                                  const account::CreateUserInput& in) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    const std::string name = trimmed(in.name);
    if (name.empty()) return fail(account::ErrInvalidArg);
    const std::string phone = trimmed(in.phone);
    const std::string email = trimmed(in.email);
    // An empty phone or e-mail skips its duplicate check, so many users may have none. The phone
    // is tested first: when both values are taken, the caller sees ErrPhoneAlreadyExists.
    if (!phone.empty()) {
      auto taken = users_.get_by_phone(ctx, phone);
      if (!taken) return fail(taken.error());
      if (*taken) return fail(account::ErrPhoneAlreadyExists);
    }
    if (!email.empty()) {
      auto taken = users_.get_by_email(ctx, email);
      if (!taken) return fail(taken.error());
      if (*taken) return fail(account::ErrEmailAlreadyExists);
    }

    User user;
    user.public_id = "usr_" + core::snowflake::generate_id_base58();
    user.name = name;
    user.email = email;
    user.phone = phone;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto depts = departments_.with_tx(tx).get_by_ids(ctx, in.department_ids);
      if (!depts) return fail(depts.error());
      // Checks each requested id before the first insert, since the read leaves out ids that do
      // not exist. With {5, 9}, where 9 belongs to another organisation, 5 passes, 9 fails and no
      // user row is written. The first bad id in the request's order decides which of the two
      // messages is returned.
      for (std::uint64_t id : in.department_ids) {
        auto it = std::find_if(depts->begin(), depts->end(), [&](const auto& d) { return d.id == id; });
        if (it == depts->end()) return fail("部门不存在");
        if (it->org_id != caller->org_id) return fail("部门不属于该组织");
      }
      // Has to precede the membership: the insert fills in user.id, which the next lines copy.
      if (auto s = users_.with_tx(tx).create(ctx, user); !s) return s;
      types::UserOrg membership;
      membership.user_id = user.id;
      membership.org_id = caller->org_id;
      membership.is_default = true;
      if (auto s = memberships_.with_tx(tx).create(ctx, membership); !s) return s;
      std::vector<types::MemberDepartment> links;
      for (std::uint64_t id : in.department_ids) {
        auto& link = links.emplace_back();
        link.uin = membership.id;
        link.org_id = caller->org_id;
        link.department_id = id;
        // The size is read after emplace_back, so only the first link sees 1: ids {5, 7} make 5
        // primary and 7 not. The order of the request therefore chooses the primary department.
        link.is_primary = links.size() == 1;
      }
      return links_.with_tx(tx).batch_create(ctx, links);
    });
    if (!st) return fail(st.error());
    account::CreateUserResponse out;
    out.user_id = user.id;
    out.name = user.name;
    out.email = user.email;
    out.phone = user.phone;
    out.is_new = true;
    return out;
  }

  // Finds the target through colleague, which insists on a live membership in the caller's
  // organisation. The lookup and the removal share one transaction.
  Status delete_user(const Context& ctx, const std::string& public_id) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    // Trimming serves only the blank test; the lookup gets the id as given, with any surrounding
    // spaces.
    if (platform::trim_space(public_id).empty()) return fail(account::ErrInvalidArg);
    return db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto user = colleague(ctx, tx, public_id, caller->org_id);
      if (!user) return fail(user.error());
      // Memberships, links and every row that names the user stay.
      return users_.with_tx(tx).remove(ctx, user->id);
    });
  }

  std::shared_ptr<const account::UserRepository> with_db(const sql::Db& db) const override {
    return std::make_shared<const UserService>(db);
  }

  Result<std::map<std::string, std::uint64_t>> get_uin_map_by_public_ids(
      const Context& ctx, std::uint64_t org_id, const std::vector<std::string>& public_ids) const override {
    return users_.get_public_id_uin_map(ctx, org_id, public_ids);
  }

  // A public id takes precedence and the phone is read only without one; a public id that matches
  // nobody does not fall back to the phone. The result carries no uin, though the membership is
  // read: it serves only as the access check.
  Result<account::UserInfo> get_user(const Context& ctx, const std::string& public_id,
                                     const std::string& phone) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    Result<std::optional<User>> user = std::optional<User>();
    if (!public_id.empty()) {
      user = users_.get_by_public_id(ctx, public_id);
    } else if (!phone.empty()) {
      user = users_.get_by_phone(ctx, phone);
    } else {
      return fail(account::ErrInvalidArg);
    }
    if (!user) return fail(user.error());
    if (!*user) return fail(account::ErrUserNotFound);
    // Only members of the caller's organisation are shown: users are global, and their contacts
    // are not another tenant's to read.
    auto membership = memberships_.get_by_user_id_and_org_id(ctx, (*user)->id, caller->org_id);
    if (!membership) return fail(membership.error());
    // Answers as for an unknown user, so the caller cannot tell that the person exists in another
    // organisation.
    if (!*membership) return fail(account::ErrUserNotFound);
    // An avatar that cannot be resolved must not fail the read: the empty map makes user_view show
    // the stored reference.
    auto avatars = resolve_single_avatar_map(ctx, db_, caller->org_id, (*user)->avatar_url);
    return user_view(**user, avatars.value_or(ImageURLMap{}));
  }

  Result<account::UserInfo> get_user_by_github_id(const Context&, std::int64_t) const override {
    return fail(account::ErrNotImplementedEdition);
  }

  Result<account::UserInfo> get_user_by_id(const Context& ctx, std::uint64_t id) const override {
    auto user = users_.get_by_id(ctx, id);
    if (!user) return fail(user.error());
    if (!*user) return fail(account::ErrUserNotFound);
    auto avatars = resolve_single_avatar_map(ctx, db_, 0, (*user)->avatar_url);
    account::UserInfo out = user_view(**user, avatars.value_or(ImageURLMap{}));
    auto memberships = memberships_.list_by_user_id(ctx, id);
    if (!memberships) return fail(memberships.error());
    // A default membership first, else the oldest.
    const types::UserOrg* pick = nullptr;
    for (const auto& m : *memberships) {
      // With rows 3 (not default), 8 (default) and 5 (default) the pick moves from 3 to 8, because
      // a default beats a non-default, and then to 5, the lower id among equals. The result does
      // not depend on the order of the rows.
      if (!pick || (m.is_default && !pick->is_default) || (m.is_default == pick->is_default && m.id < pick->id)) {
        pick = &m;
      }
    }
    if (pick) out.uin = pick->id;
    return out;
  }

  Result<account::UserInfo> get_user_by_uin(const Context& ctx, std::uint64_t uin) const override {
    auto user = users_.get_by_uin(ctx, uin);
    if (!user) return fail(user.error());
    if (!*user) return fail(account::ErrUserNotFound);
    auto avatars = resolve_single_avatar_map(ctx, db_, 0, (*user)->avatar_url);
    account::UserInfo out = user_view(**user, avatars.value_or(ImageURLMap{}));
    out.uin = uin;
    return out;
  }

  Result<std::vector<account::UserInfo>> get_users_by_ids(const Context& ctx,
                                                          const std::vector<std::uint64_t>& ids) const override {
    if (ids.empty()) return std::vector<account::UserInfo>();
    return views(ctx, users_.get_by_ids(ctx, ids));
  }

  Result<std::vector<account::UserInfo>> get_users_by_public_ids(
      const Context& ctx, const std::vector<std::string>& public_ids) const override {
    if (public_ids.empty()) return std::vector<account::UserInfo>();
    return views(ctx, users_.get_by_public_ids(ctx, public_ids));
  }

  Result<std::map<std::uint64_t, account::UserInfo>> get_users_by_uins(
      const Context& ctx, const std::vector<std::uint64_t>& uins) const override {
    std::map<std::uint64_t, account::UserInfo> out;
    if (uins.empty()) return out;
    auto users = users_.get_by_uins(ctx, uins);
    if (!users) return fail(users.error());
    std::vector<std::string> avatars;
    for (const auto& [uin, u] : *users) avatars.push_back(u.avatar_url);
    const ImageURLMap urls = resolve_image_urls(ctx, db_, 0, avatars);
    for (const auto& [uin, u] : *users) {
      account::UserInfo v = user_view(u, urls);
      // Takes the uin from the map key, because user_view does not set one; a uin that matched
      // nobody has no entry in the result.
      v.uin = uin;
      out.emplace(uin, std::move(v));
    }
    return out;
  }

  // Goes from the caller's uin to the membership, then to its user and organisation, and gives a
  // single entry: other memberships of the same person are not listed.
  Result<account::ListUinOutput> list_uin(const Context& ctx) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    auto membership = memberships_.get_by_uin(ctx, caller->uin);
    if (!membership) return fail(membership.error());
    if (!*membership) return fail(account::ErrUserNotFound);
    auto user = users_.get_by_id(ctx, (*membership)->user_id);
    if (!user) return fail(user.error());
    if (!*user) return fail(account::ErrUserNotFound);
    auto org = orgs_.get_by_id(ctx, (*membership)->org_id);
    if (!org) return fail(org.error());
    account::UinInfo info;
    info.uin = (*membership)->id;
    info.user_id = (*user)->id;
    info.subject_type = "company";
    info.subject_id = (*membership)->org_id;
    info.name = (*user)->name;
    info.uin_status = "normal";
    // A missing organisation row is no error: the company fields stay empty, while subject_id
    // still comes from the membership.
    if (*org) {
      info.company_name = (*org)->name;
      info.company_logo = (*org)->logo;
      info.company_status = (*org)->status;
    }
    account::ListUinOutput out;
    out.uin.push_back(std::move(info));
    return out;
  }

  Result<account::UserList> list_user(const Context& ctx, const account::ListUserInput& in) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    types::PageQuery q;
    // Copies just the paging part of the input; fill then normalises it. As the tests show, limit
    // 0 or 151 becomes 10, offset -3 becomes 0 and list_all gives 150. The keyword and department
    // are added as filters by hand.
    static_cast<types::Pagination&>(q) = in;
    q.fill();
    if (in.keyword && !in.keyword->empty()) q.add_filter("keyword", {*in.keyword});
    // Tests for presence, not for zero, so department 0 is a real filter and matches nobody.
    if (in.department_id) q.add_filter("department_id", {std::to_string(*in.department_id)});
    auto page = users_.list_by_org(ctx, caller->org_id, q);
    if (!page) return fail(page.error());

    const ImageURLMap urls = resolve_avatar_urls(ctx, db_, caller->org_id, page->rows);
    account::UserList out;
    out.total = page->total;
    out.offset = q.offset;
    out.limit = q.limit;
    out.items.reserve(page->rows.size());
    for (const auto& u : page->rows) out.items.push_back(user_view(u, urls));
    fill_memberships(ctx, caller->org_id, page->rows, out.items);
    return out;
  }

  // The row is found from the caller's own uin and not from the input, so a caller can reach only
  // themself here; update_user covers other people.
  Result<account::UserInfo> update_current_user(const Context& ctx,
                                                const account::UpdateCurrentUserInput& in) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    User saved;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      const UserRepo users = users_.with_tx(tx);
      auto user = users.get_by_uin(ctx, caller->uin);
      if (!user) return fail(user.error());
      if (!*user) return fail(account::ErrUserNotFound);
      const std::string name = trimmed(in.name);
      if (!name.empty()) (*user)->name = name;
      // The e-mail is optional in the input: absent keeps the old one and an empty string clears
      // it. Name and avatar have no such distinction, so blank means keep and neither can be
      // cleared here.
      if (in.email) (*user)->email = trimmed(*in.email);
      const std::string avatar = trimmed(in.avatar_url);
      if (!avatar.empty()) (*user)->avatar_url = avatar;
      if (auto s = users.update(ctx, **user); !s) return s;
      saved = std::move(**user);
      return {};
    });
    if (!st) return fail(st.error());
    return user_view(saved);
  }

  // Allows a user to change their own row and the organisation's creator to change a colleague's.
  // The permission checks and the write share one transaction, and the reply is built from the row
  // captured in saved once that has succeeded.
  Result<account::UserInfo> update_user(const Context& ctx, const std::string& public_id,
                                        const account::UpdateUserInput& in) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    if (platform::trim_space(public_id).empty()) return fail(account::ErrInvalidArg);
    User saved;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto user = colleague(ctx, tx, public_id, caller->org_id);
      if (!user) return fail(user.error());
      // The user row is global and code login follows its e-mail: only the organisation's
      // creator may re-address or rename someone else.
      auto own = memberships_.with_tx(tx).get_by_uin(ctx, caller->uin);
      if (!own) return fail(own.error());
      // Compares user ids and not uins, because one user can hold several memberships. A caller
      // whose own membership is no longer found counts as someone else and needs the creator's
      // right.
      if (!*own || (*own)->user_id != user->id) {
        if (auto s = require_default_org_user(ctx, orgs_.with_tx(tx), *caller); !s) return s;
      }
      const std::string name = trimmed(in.name);
      if (!name.empty()) user->name = name;
      if (in.email) user->email = trimmed(*in.email);
      if (auto s = users_.with_tx(tx).update(ctx, *user); !s) return s;
      saved = std::move(*user);
      return {};
    });
    if (!st) return fail(st.error());
    return user_view(saved);
  }

 private:
  // The user with exactly that public id (ErrUserNotFound), who must be a live member of the
  // organisation (ErrPermissionDenied).
  Result<User> colleague(const Context& ctx, const sql::Db& tx, const std::string& public_id,
                         std::uint64_t org_id) const {
    auto user = users_.with_tx(tx).get_by_public_id(ctx, public_id);
    if (!user) return fail(user.error());
    if (!*user) return fail(account::ErrUserNotFound);
    auto membership = memberships_.with_tx(tx).get_by_user_id_and_org_id(ctx, (*user)->id, org_id);
    if (!membership) return fail(membership.error());
    if (!*membership) return fail(account::ErrPermissionDenied);
    return std::move(**user);
  }

  // Accepts the read's Result unopened, which keeps the error handling of both bulk lookups here.
  // The uin and departments stay unset.
  Result<std::vector<account::UserInfo>> views(const Context& ctx, Result<std::vector<User>> users) const {
    if (!users) return fail(users.error());
    const ImageURLMap urls = resolve_avatar_urls(ctx, db_, 0, *users);
    std::vector<account::UserInfo> out;
    out.reserve(users->size());
    for (const auto& u : *users) out.push_back(user_view(u, urls));
    return out;
  }

  // The uin and departments of each item in three batch reads; a failed read leaves that part
  // out.
  void fill_memberships(const Context& ctx, std::uint64_t org_id, const std::vector<User>& users,
                        std::vector<account::UserInfo>& items) const {
    std::vector<std::uint64_t> user_ids;
    for (const auto& u : users) user_ids.push_back(u.id);
    auto memberships = memberships_.get_by_user_ids_and_org_id(ctx, user_ids, org_id);
    if (!memberships) return;
    std::map<std::uint64_t, std::uint64_t> uin_of;
    std::vector<std::uint64_t> uins;
    for (const auto& m : *memberships) {
      uin_of[m.user_id] = m.id;
      uins.push_back(m.id);
    }
    for (auto& item : items) {
      auto it = uin_of.find(item.id);
      // 0 marks a user without a membership in the organisation; the last loop skips those.
      item.uin = it == uin_of.end() ? 0 : it->second;
    }
    auto links = links_.list_by_uins_and_org_id(ctx, uins, org_id);
    if (!links) return;
    // A set, because many members share departments: 150 links to one department ask for one id.
    std::set<std::uint64_t> dept_ids;
    for (const auto& [uin, ls] : *links) {
      for (const auto& l : ls) dept_ids.insert(l.department_id);
    }
    const std::vector<std::uint64_t> ids(dept_ids.begin(), dept_ids.end());
    auto depts = departments_.get_by_ids(ctx, ids);
    std::map<std::uint64_t, std::string> names;
    if (depts) {
      for (const auto& d : *depts) names[d.id] = d.name;
    }
    for (auto& item : items) {
      if (item.uin == 0) continue;
      auto it = links->find(item.uin);
      if (it == links->end()) continue;
      for (const auto& l : it->second) {
        auto n = names.find(l.department_id);
        // A department whose name could not be read keeps its id and primary flag, with an empty
        // name.
        item.departments.push_back({l.department_id, n == names.end() ? std::string() : n->second, l.is_primary});
      }
    }
  }

  sql::Db db_;
  UserRepo users_;
  UserOrgRepo memberships_;
  OrgRepo orgs_;
  DepartmentRepo departments_;
  MemberDeptRepo links_;
};

}  // namespace

account::UserInfo user_view(const User& u, const ImageURLMap& avatars) {
  account::UserInfo v;
  v.id = u.id;
  v.public_id = u.public_id;
  v.name = u.name;
  v.email = u.email;
  v.phone = u.phone;
  v.avatar_url = display_image(u.avatar_url, avatars);
  // A zero time means the row has none, and the field stays unset instead of showing it.
  if (!platform::is_zero(u.created_at)) v.created_at = u.created_at;
  if (!platform::is_zero(u.updated_at)) v.updated_at = u.updated_at;
  return v;
}

// UserService is local to this source, so outside code gets its first one here and sees only the
// interface.
std::shared_ptr<const account::UserRepository> new_user(platform::sql::Db db) {
  return std::make_shared<const UserService>(std::move(db));
}

}  // namespace malvoss::adapter
