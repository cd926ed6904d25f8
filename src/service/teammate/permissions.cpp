// The teammate's member settings: its visibility and the member bindings on its resource.
#include <algorithm>
#include <map>
#include <set>

#include "adapter/account/errors.hpp"
#include "adapter/permission/service.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "service/teammate/service_impl.hpp"

namespace malvoss::service::teammate {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::fail;

namespace {

// Roles that may read or change the settings; admins are held back further on visibility during an
// update.
const std::vector<std::string_view> kSettingsRoles = {types::kRoleOwner, types::kRoleAdmin};

// A stored empty visibility counts as public, both in the returned view and when an update is
// compared with what is stored.
std::string shown_visibility(std::string_view v) { return v.empty() ? std::string(kVisibilityPublic) : std::string(v); }

// A resource also carries bindings without a user, where uin is null or zero. Those are not
// listed, counted as owner or touched by an update.
bool member_binding(const types::ResourceBinding& b) { return b.uin && *b.uin > 0; }

// The requested owner's public id (trimmed), after the list checks.
Result<std::string> validate_members(const std::vector<DigitalAssistantPermissionMemberInput>& members) {
  // Checks run in list order, so the first bad entry decides the error. Ids are compared after
  // trimming: "usr_a" and " usr_a " are duplicates. A missing owner can be reported only once the
  // whole list has been read.
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> owner;
  for (const auto& m : members) {
    std::string id(platform::trim_space(m.user.public_id));
    if (id.empty()) return fail(ErrMemberIDRequired);
    if (!seen.insert(id).second) return fail(ErrDuplicateMember);
    if (m.role == types::kRoleAdmin || m.role == types::kRoleMember) continue;
    if (m.role == types::kRoleOwner) {
      if (owner) return fail(ErrSecondOwner);
      owner = id;
      continue;
    }
    return fail(ErrInvalidMemberRole);
  }
  if (!owner) return fail(ErrOwnerMissingInMembers);
  return *owner;
}

// The live resource of the teammate, its row locked until the transaction ends.
Result<std::optional<types::Resource>> lock_resource(const Context& ctx, const sql::Db& tx,
                                                     const types::DigitalAssistant& a) {
  // The row lock makes updates of one teammate run one after the other where the database supports
  // it. It has to be taken on the transaction's handle, since the lock ends with that transaction.
  sql::Query q = sql::where("org_id = ? AND type = ? AND biz_id = ?",
                            {a.org_id, std::string(types::kResourceTypeAssistant), a.id});
  q.order = "id ASC";
  q.for_update = true;
  return sql::first<types::Resource>(ctx, tx, q);
}

// Finds the one user holding the owner role. Several owner bindings of the same uin are accepted
// as one owner; two different uins or none at all are errors, so the caller gets a non-zero uin
// whenever this succeeds.
Result<std::uint64_t> current_owner(const std::vector<types::ResourceBinding>& bindings) {
  std::uint64_t owner = 0;
  for (const auto& b : bindings) {
    if (!member_binding(b) || b.role != types::kRoleOwner) continue;
    if (owner != 0 && owner != *b.uin) return fail(ErrMultipleOwners);
    owner = *b.uin;
  }
  if (owner == 0) return fail(ErrOwnerMissing);
  return owner;
}

}  // namespace

// Reads everything through the given handle: the plain read passes db_, while an update passes its
// transaction so that the view includes changes not yet committed.
Result<DigitalAssistantPermissionSettingsView> AssistantServiceImpl::load_permission_settings(
    const Context& ctx, const sql::Db& handle, const types::DigitalAssistant& a) const {
  auto res = db::get_resource_by_biz_id(ctx, handle, a.org_id, types::kResourceTypeAssistant, a.id);
  if (!res) return fail(res.error());
  if (!*res) return fail(ErrDigitalAssistantNotFound);
  auto bindings = db::list_resource_bindings_by_resource_id(ctx, handle, db::unscoped, (*res)->id);
  if (!bindings) return fail(bindings.error());
  std::vector<std::uint64_t> uins;
  for (const auto& b : *bindings) {
    if (member_binding(b)) uins.push_back(*b.uin);
  }
  auto users = users_->get_users_by_uins(ctx, uins);
  if (!users) return fail(users.error());
  DigitalAssistantPermissionSettingsView out;
  out.visibility = shown_visibility(a.visibility);
  for (const auto& b : *bindings) {  // oldest first
    if (!member_binding(b)) continue;
    auto u = users->find(*b.uin);
    // A binding can outlive its user; such a member is left out instead of failing the whole view.
    if (u == users->end()) continue;
    out.members.push_back({{u->second.public_id, u->second.name, u->second.email, u->second.avatar_url}, b.role});
  }
  const auto& strength = types::resource_role_strength();
  auto rank = [&](const std::string& role) {
    auto it = strength.find(role);
    // A role without a known strength gets -1 and sorts after those with a non-negative one.
    return it == strength.end() ? -1 : it->second;
  };
  // Stability matters: members of equal rank keep the order of their bindings, so two admins
  // appear oldest binding first.
  std::stable_sort(out.members.begin(), out.members.end(),
                   [&](const auto& x, const auto& y) { return rank(x.role) > rank(y.role); });
  return out;
}

Result<DigitalAssistantPermissionSettingsView> AssistantServiceImpl::get_digital_assistant_permissions(
    const Context& ctx, std::string_view public_id) const {
  if (!users_) return fail(ErrUserRepoMissing);
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  auto a = db::get_digital_assistant_by_public_id(ctx, db_, db::unscoped, public_id);
  if (!a) return fail(a.error());
  if (!*a) return fail(ErrDigitalAssistantNotFound);
  // The lookup above is not given the caller's organization, so this check is what keeps callers
  // from elsewhere out. It must come before any settings are loaded.
  auto role = DigitalAssistantAccessManager(db_).require_direct_role(ctx, caller->org_id, caller->uin, &**a,
                                                                     kSettingsRoles);
  if (!role) return fail(role.error());
  return load_permission_settings(ctx, db_, **a);
}

Result<DigitalAssistantPermissionSettingsView> AssistantServiceImpl::update_digital_assistant_permissions(
    const Context& ctx, const UpdateDigitalAssistantPermissionsRequest* req) const {
  if (!users_) return fail(ErrUserRepoMissing);
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (!req || platform::trim_space(req->public_id).empty()) return fail(ErrPublicIDRequired);
  if (req->visibility != kVisibilityPublic && req->visibility != kVisibilityPrivate) return fail(ErrInvalidVisibility);
  // The list is checked before the database is asked for anything, so a malformed request costs no
  // transaction.
  auto requested_owner = validate_members(req->members);
  if (!requested_owner) return fail(requested_owner.error());
  auto found = db::get_digital_assistant_by_public_id(ctx, db_, db::unscoped, platform::trim_space(req->public_id));
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrDigitalAssistantNotFound);
  types::DigitalAssistant a = std::move(**found);

  DigitalAssistantPermissionSettingsView out;
  auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // The caller's role is read through the transaction's handle, and the role found here decides
    // below whether visibility may change.
    auto role = DigitalAssistantAccessManager(tx).require_direct_role(ctx, caller->org_id, caller->uin, &a,
                                                                      kSettingsRoles);
    if (!role) return fail(role.error());
    auto res = lock_resource(ctx, tx, a);
    if (!res) return fail(res.error());
    if (!*res) return fail(ErrDigitalAssistantNotFound);
    // Bindings must be read after the lock is held. Read earlier, they could miss a member added
    // by an update that was just finishing, and the comparison below would then insert that member
    // a second time.
    auto bindings = db::list_resource_bindings_by_resource_id(ctx, tx, db::unscoped, (*res)->id);
    if (!bindings) return fail(bindings.error());
    auto owner_uin = current_owner(*bindings);
    if (!owner_uin) return fail(owner_uin.error());
    auto owner = users_->get_user_by_uin(ctx, *owner_uin);
    if (!owner) {
      if (!owner.error().is(adapter::account::ErrUserNotFound)) return fail(owner.error());
      return fail(ErrOwnerNotCurrent);
    }
    // Ownership cannot be handed over here: the owner named in the request must be the user who
    // holds the role now.
    if (owner->public_id != *requested_owner) return fail(ErrOwnerNotCurrent);
    const std::string stored_visibility = shown_visibility(a.visibility);
    // An admin may edit members but must send the visibility back unchanged. With an empty stored
    // value, "public" counts as unchanged.
    if (*role == types::kRoleAdmin && req->visibility != stored_visibility) return fail(ErrPermissionDenied);

    std::vector<std::string> ids;
    for (const auto& m : req->members) ids.push_back(m.user.public_id);
    auto uins = users_->get_uin_map_by_public_ids(ctx, caller->org_id, ids);
    if (!uins) return fail(uins.error());
    std::map<std::uint64_t, std::string> wanted;
    for (const auto& m : req->members) {
      auto it = uins->find(m.user.public_id);
      // An id that is absent from the map and one mapped to zero are both refused, before any
      // write has been made.
      if (it == uins->end() || it->second == 0) return fail(ErrMemberNotInOrg);
      if (m.role == types::kRoleOwner && it->second != *owner_uin) return fail(ErrOwnerNotCurrent);
      wanted[it->second] = m.role;
    }

    // From here the two maps, both keyed by uin, are compared. With current {1: owner, 2: admin,
    // 3: member} and wanted {1: owner, 3: admin, 4: member}, user 2 is deleted, 3 is updated, 4 is
    // created and 1 is left alone.
    std::map<std::uint64_t, types::ResourceBinding> current;
    for (const auto& b : *bindings) {
      if (member_binding(b)) current.emplace(*b.uin, b);
    }
    for (const auto& [uin, b] : current) {
      if (wanted.contains(uin)) continue;
      if (auto s = db::delete_resource_binding(ctx, tx, db::unscoped, b.id); !s) return s;
    }
    for (const auto& [uin, role_name] : wanted) {
      auto it = current.find(uin);
      if (it != current.end()) {
        // An unchanged role causes no write, so the row keeps its id and its updated_at.
        if (it->second.role == role_name) continue;
        if (auto s = db::update_resource_binding_role(ctx, tx, db::unscoped, it->second.id, role_name); !s) return s;
        continue;
      }
      types::ResourceBinding b;
      b.org_id = a.org_id;
      b.uin = uin;
      b.resource_id = (*res)->id;
      b.role = role_name;
      if (auto s = db::create_resource_binding(ctx, tx, b); !s) return s;
    }
    if (req->visibility != stored_visibility) {
      auto n = sql::update<types::DigitalAssistant>(ctx, tx, sql::where("id = ?", {a.id}),
                                                    {sql::set("visibility", req->visibility)}, sql::UpdateOptions{false});
      if (!n) return fail(n.error());
      // The local copy has to follow the stored row, because the view below takes its visibility
      // from it.
      a.visibility = req->visibility;
    }
    auto settings = load_permission_settings(ctx, tx, a);
    if (!settings) return fail(settings.error());
    out = std::move(*settings);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace malvoss::service::teammate
