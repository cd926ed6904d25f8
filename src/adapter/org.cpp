/*
 * Runs the organisation and membership operations for the caller found in the context. Most of
 * them resolve that caller, check its rights, and then read or write through repositories sharing
 * one database handle. Work that touches several tables runs in one transaction, where each
 * repository is rebound with `with_tx`; an error returned from the transaction body undoes
 * everything written in it. Rows leave as views built by `org_view` and `member_view`. Throughout,
 * a uin is the id of a membership, not of a user, so one user has a different uin in each
 * organisation.
 */
#include "adapter/org.hpp"

#include <algorithm>
#include <set>

#include "adapter/account/errors.hpp"
#include "adapter/department_repo.hpp"
#include "adapter/org_access.hpp"
#include "adapter/phone.hpp"
#include "adapter/user_repo.hpp"
#include "core/snowflake/snowflake.hpp"
#include "platform/sql/errors.hpp"
#include "platform/text/text.hpp"

namespace malvoss::adapter {

using platform::Error;
using platform::fail;
using types::Organization;
using types::UserOrg;

namespace {

// The sort a department also gets when created with sort 0. The root therefore ties with later
// top-level departments that take the default, and its lower id keeps it first.
constexpr std::uint64_t kRootSort = 1000;

// Handed to `normalize_mobile_phone` as the errors to report for an empty and for a malformed
// number.
inline const Error ErrPhoneEmpty = Error::make("手机号不能为空");
inline const Error ErrPhoneFormat = Error::make("手机号格式不正确");

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Organisation operations need a member; member operations also its organisation. Either
// missing is ErrLoginRequired.
Result<types::Caller> org_member_caller(const Context& ctx) {
  auto caller = member_caller(ctx);
  if (!caller) return caller;
  if (caller->org_id == 0) return fail(account::ErrLoginRequired);
  return caller;
}

// Zeros and repeats dropped, first occurrences in order.
std::vector<std::uint64_t> distinct_ids(const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint64_t> out;
  std::set<std::uint64_t> seen;
  for (std::uint64_t id : ids) {
    // {0, 5, 3, 5} gives {5, 3}. The order has to survive, because `links_for` makes the first
    // department the primary one.
    if (id != 0 && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Builds the rows without writing them. `uin` is the membership id. Both callers pass ids already
// free of zeros and repeats, which this does not check.
std::vector<types::MemberDepartment> links_for(std::uint64_t uin, std::uint64_t org_id,
                                               const std::vector<std::uint64_t>& dept_ids) {
  std::vector<types::MemberDepartment> links;
  for (std::uint64_t id : dept_ids) {
    auto& l = links.emplace_back();
    l.uin = uin;
    l.org_id = org_id;
    l.department_id = id;
    // The link has already been appended, so the size is 1 just for the first: {7, 4} makes 7
    // primary.
    l.is_primary = links.size() == 1;
  }
  return links;
}

class OrgService final : public account::OrgRepository {
 public:
  // `db` is copied into each member and not moved, as every repository needs a handle of its own.
  OrgService(sql::Db db, std::shared_ptr<const account::WorkerProvisioner> provisioner)
      : db_(db),
        users_(db),
        orgs_(db),
        memberships_(db),
        departments_(db),
        links_(db),
        provisioner_(std::move(provisioner)) {}

  // Needs a name and a code that are not blank; a blank type becomes "company" and a blank status
  // "active". The organisation, its root department and, when there is a provisioner, its default
  // worker are written in one transaction, so an organisation never exists without its root
  // department.
  Result<account::Org> create_org(const Context& ctx, const account::CreateOrgInput& in) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    Organization org;
    org.name = trimmed(in.name);
    org.code = trimmed(in.code);
    if (org.name.empty() || org.code.empty()) return fail(account::ErrInvalidArg);
    org.public_id = "org_" + core::snowflake::generate_id_base58();
    org.type = trimmed(in.type);
    if (org.type.empty()) org.type = "company";
    org.status = trimmed(in.status);
    if (org.status.empty()) org.status = "active";
    org.description = trimmed(in.description);
    org.logo = trimmed(in.logo);
    org.address = trimmed(in.address);
    org.website = trimmed(in.website);
    // No membership is created here, so this field is what ties the caller to the new
    // organisation: `visible_org_ids` shows it to its creator, and `require_default_org_user`
    // compares against it.
    org.created_by_uin = caller->uin;

    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      const OrgRepo orgs = orgs_.with_tx(tx);
      // A code already in use is reported as ErrInvalidArg, the same as a blank one.
      auto same = orgs.get_by_code(ctx, org.code);
      if (!same) return fail(same.error());
      if (*same) return fail(account::ErrInvalidArg);
      if (auto s = orgs.create(ctx, org); !s) return s;
      types::Department root;
      root.name = org.name;
      root.sort = kRootSort;
      // The id exists only after the insert above, so the root department and the worker have to
      // follow it.
      root.org_id = org.id;
      if (auto s = departments_.with_tx(tx).create(ctx, root); !s) return s;
      if (provisioner_) {
        // Through the transaction, so the worker's rows commit or roll back with the organisation.
        auto worker = provisioner_->ensure_default_worker_for_org(ctx, tx, org.id, caller->uin);
        if (!worker) return fail(platform::wrap(worker.error(), "ensure default worker deployment"));
      }
      return {};
    });
    if (!st) return fail(st.error());
    return org_view(org);
  }

  // Takes one of two routes. A user id or an organisation id selects linking an existing user, and
  // that route then refuses if the other one is blank; with neither, a member is made from name,
  // phone and departments.
  Result<account::OrgMember> create_org_member(const Context& ctx,
                                               const account::CreateOrgMemberInput& in) const override {
    auto caller = org_member_caller(ctx);
    if (!caller) return fail(caller.error());
    // Runs before the input is looked at, so anyone but the organisation's creator gets
    // ErrPermissionDenied whatever they send.
    if (auto st = require_default_org_user(ctx, orgs_, *caller); !st) return fail(st.error());
    if (!platform::trim_space(in.user_id).empty() || !platform::trim_space(in.org_id).empty()) {
      return add_existing_user(ctx, *caller, in);
    }
    return add_new_member(ctx, *caller, in);
  }

  Status delete_org(const Context& ctx, const std::string& public_id) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    if (platform::trim_space(public_id).empty()) return fail(account::ErrOrgIDRequired);
    return db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      const OrgRepo orgs = orgs_.with_tx(tx);
      // Looked up through the transaction, so the ownership check and the removal belong to the
      // same unit of work.
      auto org = own_org(ctx, orgs, public_id, *caller);
      if (!org) return fail(org.error());
      // Memberships, departments and everything else that names it stay.
      return orgs.remove(ctx, org->id);
    });
  }

  Result<account::Org> get_org(const Context& ctx, const std::string& public_id,
                               const std::string& code) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    // Begins as a successful empty result so that either branch can assign to it. The public id
    // wins when both are given.
    Result<std::optional<Organization>> org = std::optional<Organization>();
    if (!public_id.empty()) {
      org = orgs_.get_by_public_id(ctx, public_id);
    } else if (!code.empty()) {
      org = orgs_.get_by_code(ctx, code);
    } else {
      return fail(account::ErrInvalidArg);
    }
    if (!org) return fail(org.error());
    if (!*org) return fail(account::ErrOrgNotFound);
    // Another tenant's organisation is not shown: only one the caller's user belongs to or the
    // caller created.
    auto visible = visible_org_ids(ctx, *caller);
    if (!visible) return fail(visible.error());
    // Answers exactly as for an unknown organisation, so the caller cannot learn that this one
    // exists.
    if (!visible->contains((*org)->id)) return fail(account::ErrOrgNotFound);
    // A logo that cannot be resolved does not fail the request: with an empty map the view shows
    // it as stored.
    auto logos = resolve_single_org_logo_map(ctx, db_, caller->org_id, (*org)->logo);
    return org_view(**org, logos.value_or(ImageURLMap{}));
  }

  Result<account::OrgMember> get_org_member(const Context& ctx, std::uint64_t id, std::uint64_t uin) const override {
    auto caller = org_member_caller(ctx);
    if (!caller) return fail(caller.error());
    Result<std::optional<UserOrg>> m = std::optional<UserOrg>();
    // A lookup by id is not limited to an organisation, which is why the result is compared with
    // the caller's below; the lookup by uin carries the organisation itself. The id wins when both
    // are given.
    if (id != 0) {
      m = memberships_.get_by_id(ctx, id);
    } else if (uin != 0) {
      m = memberships_.get_by_uin_and_org_id(ctx, uin, caller->org_id);
    } else {
      return fail("id或uin不能为空");
    }
    if (!m) return fail(m.error());
    if (!*m) return fail("组织成员不存在");
    if ((*m)->org_id != caller->org_id) return fail(account::ErrPermissionDenied);
    return member_view(ctx, **m);
  }

  // Judges by its arguments alone and does not look at the caller in the context. Organisation 0
  // and an organisation that does not exist are simply false; only a failed read is an error.
  Result<bool> is_org_creator(const Context& ctx, std::uint64_t org_id, std::uint64_t uin) const override {
    if (org_id == 0) return false;
    auto org = orgs_.get_by_id(ctx, org_id);
    if (!org) return fail(org.error());
    return *org && (*org)->created_by_uin == uin;
  }

  Result<account::OrgMemberList> list_org_members(const Context& ctx,
                                                  const account::ListOrgMembersInput& in) const override {
    auto caller = org_member_caller(ctx);
    if (!caller) return fail(caller.error());
    types::PageQuery q;
    // Copies just the paging part of the input. `fill` runs before anything uses it, and the
    // offset and limit returned at the end are the ones after `fill`, which may differ from those
    // asked for.
    static_cast<types::Pagination&>(q) = in;
    q.fill();
    if (in.org_id && *in.org_id != 0 && *in.org_id != caller->org_id) return fail(account::ErrPermissionDenied);
    // Always the caller's organisation: a different one was refused above, and 0 or none means
    // this one.
    q.add_exact_filter("org_id", {std::to_string(caller->org_id)});
    if (in.user_id && !platform::trim_space(*in.user_id).empty()) {
      auto user = users_.get_by_public_id(ctx, *in.user_id);
      if (!user) return fail(user.error());
      if (*user) q.add_exact_filter("user_id", {std::to_string((*user)->id)});
    }
    if (in.department_id && *in.department_id != 0) {
      // Widens the filter to the whole subtree: for A in a tree A > B > C, the ids of all three
      // are passed on. The organisation id keeps the search inside the caller's own tree.
      auto ids = departments_.list_descendant_ids(ctx, *in.department_id, caller->org_id);
      if (!ids) return fail(ids.error());
      std::vector<std::string> values;
      for (std::uint64_t id : *ids) values.push_back(std::to_string(id));
      q.add_exact_filter("department_id", std::move(values));
    }
    auto page = memberships_.list(ctx, q);
    if (!page) return fail(page.error());
    account::OrgMemberList out;
    out.total = page->total;
    out.offset = q.offset;
    out.limit = q.limit;
    out.items.reserve(page->rows.size());
    // Each view does its own reads for the user, the organisation, the links and the departments,
    // so the cost of a page grows with its limit.
    for (const auto& m : page->rows) out.items.push_back(member_view(ctx, m));
    return out;
  }

  Result<account::OrgList> list_orgs(const Context& ctx, const account::ListOrgsInput& in) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    types::PageQuery q;
    static_cast<types::Pagination&>(q) = in;
    q.fill();
    if (in.keyword && !in.keyword->empty()) q.add_filter("keyword", {*in.keyword});
    if (in.status && !in.status->empty()) q.add_filter("status", {*in.status});
    // Only the organisations the caller's user belongs to or the caller created.
    auto visible = visible_org_ids(ctx, *caller);
    if (!visible) return fail(visible.error());
    std::vector<std::string> ids;
    for (std::uint64_t id : *visible) ids.push_back(std::to_string(id));
    // The restriction is part of the query, so the total and the pages count visible organisations
    // only. Dropping rows afterwards would leave short pages and a wrong total.
    q.add_exact_filter("id", std::move(ids));

    auto page = orgs_.list(ctx, q);
    if (!page) return fail(page.error());
    const ImageURLMap logos = resolve_org_logo_urls(ctx, db_, caller->org_id, page->rows);
    account::OrgList out;
    out.total = page->total;
    out.offset = q.offset;
    out.limit = q.limit;
    out.items.reserve(page->rows.size());
    for (const auto& o : page->rows) out.items.push_back(org_view(o, logos));
    return out;
  }

  // A field left unset keeps its value, and one set to blank is cleared, except the name, which
  // may not be blank. Only the organisation the caller is currently in can be changed.
  Result<account::Org> update_org(const Context& ctx, const std::string& public_id,
                                  const account::UpdateOrgInput& in) const override {
    auto caller = member_caller(ctx);
    if (!caller) return fail(caller.error());
    if (platform::trim_space(public_id).empty()) return fail(account::ErrOrgIDRequired);
    Organization saved;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      const OrgRepo orgs = orgs_.with_tx(tx);
      auto org = own_org(ctx, orgs, public_id, *caller);
      if (!org) return fail(org.error());
      if (in.name) {
        org->name = trimmed(*in.name);
        if (org->name.empty()) return fail("组织名称不可为空");
      }
      if (in.type) org->type = trimmed(*in.type);
      if (in.status) org->status = trimmed(*in.status);
      if (in.description) org->description = trimmed(*in.description);
      if (in.logo) org->logo = trimmed(*in.logo);
      if (in.address) org->address = trimmed(*in.address);
      if (in.website) org->website = trimmed(*in.website);
      if (auto s = orgs.update(ctx, *org); !s) return s;
      // Moved out as the last step of the body, so the view below is built from the row just
      // written and only once the transaction has succeeded.
      saved = std::move(*org);
      return {};
    });
    if (!st) return fail(st.error());
    return org_view(saved);
  }

  // Changes up to three things together: the membership, the name of its user and its department
  // links. A refusal at any step undoes the earlier ones. Only the creator of the organisation may
  // do this.
  Result<account::OrgMember> update_org_member(const Context& ctx, std::uint64_t id,
                                               const account::UpdateOrgMemberInput& in) const override {
    auto caller = org_member_caller(ctx);
    if (!caller) return fail(caller.error());
    if (auto st = require_default_org_user(ctx, orgs_, *caller); !st) return fail(st.error());
    if (id == 0) return fail("id不能为空");
    UserOrg saved;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      const UserOrgRepo memberships = memberships_.with_tx(tx);
      auto m = memberships.get_by_id(ctx, id);
      if (!m) return fail(m.error());
      if (!*m) return fail("组织成员不存在");
      // The id comes from the request and may belong to any organisation, so this has to be tested
      // before anything is changed.
      if ((*m)->org_id != caller->org_id) return fail(account::ErrPermissionDenied);
      UserOrg& member = **m;
      if (in.org_id && !platform::trim_space(*in.org_id).empty()) {
        auto org = orgs_.with_tx(tx).get_by_public_id(ctx, *in.org_id);
        if (!org) return fail(org.error());
        if (!*org) return fail(account::ErrOrgNotFound);
        // Both the membership and the named organisation must be the caller's, so the assignment
        // below can only confirm the current value; a member is never moved to another
        // organisation this way.
        if ((*org)->id != caller->org_id) return fail(account::ErrPermissionDenied);
        member.org_id = (*org)->id;
      }
      if (in.is_default) member.is_default = *in.is_default;
      // A blank name is ignored, not refused. The name belongs to the user, so the change shows in
      // every organisation that user is a member of.
      if (in.name && !platform::trim_space(*in.name).empty()) {
        const UserRepo users = users_.with_tx(tx);
        auto user = users.get_by_id(ctx, member.user_id);
        if (!user) return fail(user.error());
        if (!*user) return fail("用户不存在");
        (*user)->name = trimmed(*in.name);
        if (auto s = users.update(ctx, **user); !s) return s;
      }
      // No list leaves the links alone; an empty list is refused by `replace_departments`, so a
      // member cannot lose its departments here.
      if (in.department_ids) {
        if (auto s = replace_departments(ctx, tx, member, *caller, *in.department_ids); !s) return s;
      }
      if (auto s = memberships.update(ctx, member); !s) return s;
      saved = std::move(member);
      return {};
    });
    if (!st) return fail(st.error());
    // Read after the transaction through the ordinary repositories, so the view shows the new name
    // and links.
    return member_view(ctx, saved);
  }

 private:
  // The organisation of that exact public id (ErrOrgNotFound), which must be the caller's
  // (ErrPermissionDenied).
  static Result<Organization> own_org(const Context& ctx, const OrgRepo& orgs, const std::string& public_id,
                                      const types::Caller& caller) {
    // The repository is a parameter because both callers pass the one bound to their transaction.
    // A member of `this` would read outside it.
    auto org = orgs.get_by_public_id(ctx, public_id);
    if (!org) return fail(org.error());
    if (!*org) return fail(account::ErrOrgNotFound);
    if ((*org)->id != caller.org_id) return fail(account::ErrPermissionDenied);
    return std::move(**org);
  }

  // The organisations in which the caller's user has a live membership, and those the caller
  // created.
  Result<std::set<std::uint64_t>> visible_org_ids(const Context& ctx, const types::Caller& caller) const {
    std::set<std::uint64_t> out;
    // The uin leads to one membership, that to its user, and the user to all memberships. If user
    // 5 has membership 11 in organisation 1 and 12 in organisation 2, uin 11 yields {1, 2}.
    // Without a live membership only the created organisations remain.
    auto own = memberships_.get_by_uin(ctx, caller.uin);
    if (!own) return fail(own.error());
    if (*own) {
      auto all = memberships_.list_by_user_id(ctx, (*own)->user_id);
      if (!all) return fail(all.error());
      for (const auto& m : *all) out.insert(m.org_id);
    }
    // Matched by this uin alone, not by the user's other uins. The set absorbs an organisation
    // that is both joined and created.
    auto created = orgs_.list_ids_created_by(ctx, caller.uin);
    if (!created) return fail(created.error());
    out.insert(created->begin(), created->end());
    return out;
  }

  // Reached when at least one of the two ids is set, so each is checked separately here. The
  // organisation must be the caller's own.
  Result<account::OrgMember> add_existing_user(const Context& ctx, const types::Caller& caller,
                                               const account::CreateOrgMemberInput& in) const {
    if (platform::trim_space(in.user_id).empty()) return fail("用户ID不能为空");
    if (platform::trim_space(in.org_id).empty()) return fail("org_id is required");
    auto user = users_.get_by_public_id(ctx, in.user_id);
    if (!user) return fail(user.error());
    if (!*user) return fail("用户不存在");
    auto org = orgs_.get_by_public_id(ctx, in.org_id);
    if (!org) return fail(org.error());
    if (!*org) return fail(account::ErrOrgNotFound);
    if ((*org)->id != caller.org_id) return fail(account::ErrPermissionDenied);
    UserOrg m;
    m.user_id = (*user)->id;
    m.org_id = (*org)->id;
    m.is_default = in.is_default;
    // A single insert, so no transaction is needed. There is no lookup for an existing membership
    // first; the unique constraint finds the duplicate and is turned into a readable message.
    if (auto st = memberships_.create(ctx, m); !st) {
      if (sql::is_unique_constraint_error(st.error())) return fail("组织成员已存在");
      return fail(st.error());
    }
    return member_view(ctx, m);
  }

  // Finds the user by phone or creates one, then adds the membership and its department links. All
  // of it shares one transaction, so a refused link leaves no stray user or membership behind.
  Result<account::OrgMember> add_new_member(const Context& ctx, const types::Caller& caller,
                                            const account::CreateOrgMemberInput& in) const {
    const std::string name = trimmed(in.name);
    if (name.empty()) return fail(account::ErrInvalidArg);
    auto phone = normalize_mobile_phone(in.phone, ErrPhoneEmpty, ErrPhoneFormat);
    if (!phone) return fail(phone.error());
    // Must be free of repeats, because the row count is compared with its size below.
    const std::vector<std::uint64_t> dept_ids = distinct_ids(in.department_ids);
    if (dept_ids.empty()) return fail("部门ID列表不能为空");

    UserOrg m;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto depts = departments_.with_tx(tx).get_by_ids(ctx, dept_ids);
      if (!depts) return fail(depts.error());
      // `get_by_ids` also returns departments of other organisations, so each one is compared with
      // the caller's. The ids are distinct, so fewer rows than ids, say 2 for 3, means that one
      // does not exist.
      for (const auto& d : *depts) {
        if (d.org_id != caller.org_id) return fail("部门不属于该组织");
      }
      if (depts->size() < dept_ids.size()) return fail("部门不存在");

      const UserRepo users = users_.with_tx(tx);
      const UserOrgRepo memberships = memberships_.with_tx(tx);
      auto found = users.get_by_phone(ctx, *phone);
      if (!found) return fail(found.error());
      types::User user;
      // A phone already known from another organisation reuses that user, who keeps the stored
      // name and not the one given here. Only a membership in this organisation is a refusal.
      if (*found) {
        auto existing = memberships.get_by_user_id_and_org_id(ctx, (*found)->id, caller.org_id);
        if (!existing) return fail(existing.error());
        if (*existing) return fail("手机号已存在于该组织");
        user = std::move(**found);
      } else {
        user.public_id = "usr_" + core::snowflake::generate_id_base58();
        user.name = name;
        user.phone = *phone;
        // The lookup above found nobody, but another request may insert the same phone in between;
        // the constraint catches that.
        if (auto s = users.create(ctx, user); !s) {
          if (sql::is_unique_constraint_error(s.error())) return fail("手机号已存在");
          return s;
        }
      }
      // Counted before the insert: 0 means this is the user's first membership, which becomes the
      // default. Afterwards the count would include the new row and the test would never hold.
      // `in.is_default` plays no part on this route.
      auto count = memberships.count_by_user_id(ctx, user.id);
      if (!count) return fail(count.error());
      m.user_id = user.id;
      m.org_id = caller.org_id;
      m.is_default = *count == 0;
      if (auto s = memberships.create(ctx, m); !s) {
        if (sql::is_unique_constraint_error(s.error())) return fail("组织成员已存在");
        return s;
      }
      const MemberDeptRepo links = links_.with_tx(tx);
      // Uses the id that the insert above gave the membership. One live link to a requested
      // department refuses the whole request.
      auto existing = links.list_by_uin_and_org_id(ctx, m.id, caller.org_id);
      if (!existing) return fail(existing.error());
      for (const auto& l : *existing) {
        if (std::find(dept_ids.begin(), dept_ids.end(), l.department_id) != dept_ids.end()) {
          return fail("组织成员部门关联已存在");
        }
      }
      auto fresh = links_for(m.id, caller.org_id, dept_ids);
      return links.batch_create(ctx, fresh);
    });
    if (!st) return fail(st.error());
    return member_view(ctx, m);
  }

  // Replaces every link of the member: zeros skipped, a repeat refused, each department the
  // caller organisation's, the first primary.
  Status replace_departments(const Context& ctx, const sql::Db& tx, const UserOrg& member, const types::Caller& caller,
                             const std::vector<std::uint64_t>& requested) const {
    if (requested.empty()) return fail("部门ID列表不可为空");
    const MemberDeptRepo links = links_.with_tx(tx);
    // The old links go before the new ids have been checked, so `tx` must be an open transaction:
    // a refusal further down has to bring them back.
    if (auto s = links.delete_by_uin_and_org_id(ctx, member.id, member.org_id); !s) return s;
    std::vector<std::uint64_t> nonzero;
    for (std::uint64_t id : requested) {
      if (id != 0) nonzero.push_back(id);
    }
    auto depts = departments_.with_tx(tx).get_by_ids(ctx, nonzero);
    if (!depts) return fail(depts.error());
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id : nonzero) {
      // Unlike `distinct_ids`, a repeat is an error: {4, 0, 7, 4} drops the 0, accepts 4 and 7,
      // then fails on the second 4. Checking in the requested order keeps the first id first, and
      // so primary.
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) return fail("部门ID重复");
      auto d = std::find_if(depts->begin(), depts->end(), [&](const auto& x) { return x.id == id; });
      if (d == depts->end()) return fail("部门不存在");
      if (d->org_id != caller.org_id) return fail("部门不属于该组织");
      ids.push_back(id);
    }
    // Reached when the list held nothing but zeros.
    if (ids.empty()) return fail("部门ID列表不可为空");
    auto fresh = links_for(member.id, member.org_id, ids);
    return links.batch_create(ctx, fresh);
  }

  // The member view from the membership, its user, its organisation and its links; a failed
  // read leaves that part empty.
  account::OrgMember member_view(const Context& ctx, const UserOrg& m) const {
    account::OrgMember v;
    // The same number under two names, since a membership's id is its uin.
    v.id = m.id;
    v.uin = m.id;
    v.is_default = m.is_default;
    v.created_at = m.created_at;
    v.updated_at = m.updated_at;
    if (auto user = users_.get_by_id(ctx, m.user_id); user && *user) {
      v.user_id = (*user)->public_id;
      v.user_name = (*user)->name;
      v.user_login = (*user)->name;
      v.user_phone = (*user)->phone;
      v.avatar_url = (*user)->avatar_url;
    }
    if (auto org = orgs_.get_by_id(ctx, m.org_id); org && *org) {
      v.org_id = (*org)->public_id;
      v.org_name = (*org)->name;
    }
    auto links = links_.list_by_uin_and_org_id(ctx, m.id, m.org_id);
    if (!links || links->empty()) return v;
    std::vector<std::uint64_t> ids;
    for (const auto& l : *links) ids.push_back(l.department_id);
    auto depts = departments_.get_by_ids(ctx, ids);
    for (const auto& l : *links) {
      std::string name;
      // A link outlives the deletion of its department, and the reads see live departments only.
      // Such a link is still listed with its id and an empty name, as are all links when the
      // department read fails.
      if (depts) {
        auto d = std::find_if(depts->begin(), depts->end(), [&](const auto& x) { return x.id == l.department_id; });
        if (d != depts->end()) name = d->name;
      }
      v.departments.push_back({l.department_id, std::move(name), l.is_primary});
    }
    return v;
  }

  // Kept beside the repositories to open transactions and to resolve logos.
  sql::Db db_;
  UserRepo users_;
  OrgRepo orgs_;
  UserOrgRepo memberships_;
  DepartmentRepo departments_;
  MemberDeptRepo links_;
  // May be null; `create_org` then makes no worker.
  std::shared_ptr<const account::WorkerProvisioner> provisioner_;
};

}  // namespace

// Passes only the creator of the organisation the caller is in. An organisation that does not
// exist is refused in the same way, while a failed read keeps its own error.
platform::Status require_default_org_user(const platform::Context& ctx, const OrgRepo& orgs,
                                          const types::Caller& caller) {
  auto org = orgs.get_by_id(ctx, caller.org_id);
  if (!org) return fail(org.error());
  if (!*org || (*org)->created_by_uin != caller.uin) return fail(account::ErrPermissionDenied);
  return {};
}

// Leaves out the database id and the creator's uin, so callers know an organisation by its public
// id. A logo reference with no entry in `logos` is shown as stored.
account::Org org_view(const Organization& o, const ImageURLMap& logos) {
  account::Org v;
  v.public_id = o.public_id;
  v.type = o.type;
  v.code = o.code;
  v.name = o.name;
  v.status = o.status;
  v.description = o.description;
  v.logo = display_image(o.logo, logos);
  v.address = o.address;
  v.website = o.website;
  v.created_at = o.created_at;
  v.updated_at = o.updated_at;
  return v;
}

std::shared_ptr<const account::OrgRepository> new_org(platform::sql::Db db,
                                                      std::shared_ptr<const account::WorkerProvisioner> provisioner) {
  return std::make_shared<const OrgService>(std::move(db), std::move(provisioner));
}

}  // namespace malvoss::adapter
