// Reading and changing a Skill's visibility and its members' roles.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapter/account/user.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/service.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::fail;

namespace {

constexpr std::string_view kNoUserRepo = "plugin service user repository is not configured";

// The shared error is attached as a cause as well as quoted in the text, so the result keeps its
// identity as an invalid-permission error while the message tells which rule was broken.
Error invalid_permission(std::string_view message) {
  return Error::with_causes(fmt::format("{}: {}", ErrInvalidPluginPermission.message(), message),
                            {ErrInvalidPluginPermission});
}

// An unknown role gives -1, so it sorts after roles of non-negative strength instead of failing
// the view.
int role_strength(std::string_view role) {
  const auto& s = types::resource_role_strength();
  auto it = s.find(role);
  return it == s.end() ? -1 : it->second;
}

struct ValidMember {
  std::string public_id;  // trimmed
  std::string role;
};

struct ValidRequest {
  std::vector<ValidMember> members;
  std::string owner_public_id;
};

// Checks the shape of the request without touching the database: visibility, unique non-blank ids,
// known roles and exactly one owner. Whether the ids exist and the named owner is the real one is
// settled later, inside the update's transaction. Ids are trimmed but roles are compared as sent,
// so " u1 " and "u1" are duplicates while " admin" is an invalid role.
Result<ValidRequest> validate_request(const UpdatePluginPermissionsRequest* req) {
  if (!req) return fail(invalid_permission("request is required"));
  if (req->visibility != kVisibilityPublic && req->visibility != kVisibilityPrivate) {
    return fail(invalid_permission("visibility must be public or private"));
  }
  ValidRequest out;
  std::set<std::string, std::less<>> seen;
  bool have_owner = false;
  for (const auto& m : req->members) {
    std::string id(platform::trim_space(m.user.public_id));
    if (id.empty()) return fail(invalid_permission("member user_public_id is required"));
    if (!seen.insert(id).second) return fail(invalid_permission("duplicate member user_public_id"));
    if (m.role == kRoleOwner) {
      if (have_owner) return fail(invalid_permission("only the current owner may hold the owner role"));
      have_owner = true;
      out.owner_public_id = id;
    } else if (m.role != kRoleAdmin && m.role != kRoleViewer) {
      return fail(invalid_permission("invalid member role"));
    }
    // The id is moved only here, after the `seen` set and `owner_public_id` have taken their
    // copies.
    out.members.push_back({std::move(id), m.role});
  }
  if (!have_owner) return fail(invalid_permission("owner must be present in members"));
  return out;
}

// The settings view of the plugin, read on `handle`.
Result<PluginPermissionSettingsView> build_settings_view(const Context& ctx, const sql::Db& handle,
                                                         const adapter::account::UserRepository* users,
                                                         const types::Plugin& plugin) {
  auto resource = db::get_resource_by_biz_id(ctx, handle, plugin.org_id, types::kResourceTypePlugin, plugin.id);
  if (!resource) return fail(resource.error());
  // A plugin without its resource row has nowhere to hang roles on, so it is reported as not found
  // and not as an empty member list.
  if (!*resource) return fail(ErrPluginNotFound);
  auto bindings = db::list_resource_bindings_by_resource_id(ctx, handle, db::unscoped, (*resource)->id);
  if (!bindings) return fail(bindings.error());
  // These pointers refer into `bindings`, which must stay alive and unchanged until the rows are
  // built.
  std::vector<const types::ResourceBinding*> members;
  std::vector<std::uint64_t> uins;
  for (const auto& b : *bindings) {
    // Bindings that carry no user, such as those of an assistant, are left out of the settings
    // view.
    if (b.uin.value_or(0) == 0) continue;
    members.push_back(&b);
    uins.push_back(*b.uin);
  }
  if (!users) return fail(std::string(kNoUserRepo));
  auto infos = users->get_users_by_uins(ctx, uins);
  if (!infos) return fail(infos.error());
  PluginPermissionSettingsView view;
  view.visibility = plugin.visibility;
  std::vector<std::pair<int, PluginPermissionMemberView>> rows;
  for (const auto* b : members) {
    PluginPermissionMemberView m;
    m.role = b->role;
    // A member whose user record is not returned still gets a row with the role and blank user
    // fields, so the binding stays visible.
    if (auto it = infos->find(*b->uin); it != infos->end()) {
      const auto& u = it->second;
      m.user.public_id = u.public_id;
      m.user.name = u.name;
      m.user.email = u.email;
      m.user.avatar_url = u.avatar_url;
      for (const auto& d : u.departments) m.user.departments.push_back({d.department_id, d.name});
    }
    rows.emplace_back(role_strength(m.role), std::move(m));
  }
  // Strongest role first; the sort is stable, so members of equal strength keep the order in which
  // the bindings were listed.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& r : rows) view.members.push_back(std::move(r.second));
  return view;
}

}  // namespace

// The kind is checked before access, so a plugin that is not a Skill is answered as unsupported
// whatever role the user has. Reading needs the permission-read action, whereas the update below
// demands the owner or admin role itself.
Result<PluginPermissionSettingsView> PluginServiceImpl::get_plugin_permissions(const Context& ctx, std::uint64_t org,
                                                                               std::uint64_t uin,
                                                                               std::string_view plugin_public_id) const {
  auto plugin = db::get_plugin_by_public_id(ctx, db, org, plugin_public_id);
  if (!plugin) return fail(plugin.error());
  if (!*plugin) return fail(ErrPluginNotFound);
  if ((*plugin)->kind != kKindSkill) return fail(ErrPluginPermissionUnsupported);
  if (auto st = PluginAccessManager(db).require_action(ctx, org, uin, &**plugin, kActionPermissionRead); !st) {
    return fail(st.error());
  }
  return build_settings_view(ctx, db, user_repo.get(), **plugin);
}

Result<PluginPermissionSettingsView> PluginServiceImpl::update_plugin_permissions(
    const Context& ctx, std::uint64_t org, std::uint64_t uin, std::string_view plugin_public_id,
    const UpdatePluginPermissionsRequest* req) const {
  auto valid = validate_request(req);
  if (!valid) return fail(valid.error());
  auto found = db::get_plugin_by_public_id(ctx, db, org, plugin_public_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrPluginNotFound);
  types::Plugin plugin = **found;
  if (plugin.kind != kKindSkill) return fail(ErrPluginPermissionUnsupported);

  // Filled at the very end of the transaction and returned only when the transaction succeeds.
  PluginPermissionSettingsView out;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    PluginAccessManager access(tx);
    auto role = access.resolve_access_role(ctx, org, uin, &plugin);
    if (!role) return fail(role.error());
    if (*role != kRoleOwner && *role != kRoleAdmin) return fail(ErrPluginForbidden);

    // Held to the commit: concurrent updates of one plugin apply one after the other.
    auto resource = db::lock_resource_by_biz_id(ctx, tx, org, types::kResourceTypePlugin, plugin.id);
    if (!resource) return fail(resource.error());
    if (!*resource) return fail(ErrPluginNotFound);
    // Read after the lock is taken, since the whole difference between old and new members is
    // computed from this list.
    auto bindings = db::list_resource_bindings_by_resource_id(ctx, tx, db::unscoped, (*resource)->id);
    if (!bindings) return fail(bindings.error());
    std::uint64_t owner = 0;
    for (const auto& b : *bindings) {
      if (b.role != kRoleOwner || b.uin.value_or(0) == 0) continue;
      // Several owner bindings of one user are accepted, but two different users are not: uins 7
      // and 7 give owner 7, while 7 and 9 fail the call.
      if (owner != 0 && owner != *b.uin) return fail(invalid_permission("plugin has multiple owners"));
      owner = *b.uin;
    }
    if (owner == 0) return fail(invalid_permission("plugin owner is missing"));
    if (!user_repo) return fail(std::string(kNoUserRepo));
    // User lookups go through the open transaction when the repository can be tied to it;
    // otherwise the configured repository is used as it is.
    auto users = user_repo->with_db(tx);
    if (!users) users = user_repo;
    auto owner_user = users->get_user_by_uin(ctx, owner);
    if (!owner_user) return fail(owner_user.error());
    // This call cannot hand over ownership: the member sent as owner must be the one the bindings
    // already name.
    if (owner_user->public_id != valid->owner_public_id) {
      return fail(invalid_permission("owner must be the current plugin owner"));
    }
    // An admin may change members but not visibility. Sending the present value is accepted,
    // because the request has to carry one.
    if (*role == kRoleAdmin && req->visibility != plugin.visibility) return fail(ErrPluginForbidden);

    std::vector<std::string> ids;
    for (const auto& m : valid->members) ids.push_back(m.public_id);
    auto uin_map = users->get_uin_map_by_public_ids(ctx, org, ids);
    if (!uin_map) return fail(uin_map.error());
    // Keyed by uin, so if two public ids led to the same user, the first role listed would count
    // and the user would be entered in `order` once.
    std::map<std::uint64_t, std::string> desired;
    std::vector<std::uint64_t> order;  // list order, so new bindings are made in it
    for (const auto& m : valid->members) {
      auto it = uin_map->find(m.public_id);
      // One id that does not resolve fails the whole update before anything has been written.
      if (it == uin_map->end() || it->second == 0) {
        return fail(invalid_permission("member is not an active organization member"));
      }
      if (m.role == kRoleOwner && it->second != owner) {
        return fail(invalid_permission("owner must be the current plugin owner"));
      }
      if (desired.emplace(it->second, m.role).second) order.push_back(it->second);
    }
    std::map<std::uint64_t, const types::ResourceBinding*> current;
    for (const auto& b : *bindings) {
      if (b.uin.value_or(0) != 0) current.emplace(*b.uin, &b);
    }
    // Removals first, then role changes and additions.
    for (const auto& [member, b] : current) {
      if (desired.contains(member)) continue;
      if (auto s = db::delete_resource_binding(ctx, tx, db::unscoped, b->id); !s) return s;
    }
    for (std::uint64_t member : order) {
      const std::string& r = desired[member];
      if (auto it = current.find(member); it != current.end()) {
        if (it->second->role == r) continue;
        if (auto s = db::update_resource_binding_role(ctx, tx, db::unscoped, it->second->id, r); !s) return s;
        continue;
      }
      types::ResourceBinding b;
      b.org_id = org;
      b.uin = member;
      b.resource_id = (*resource)->id;
      b.role = r;
      if (auto s = db::create_resource_binding(ctx, tx, b); !s) return s;
    }
    if (req->visibility != plugin.visibility) {
      if (auto s = db::set_plugin_visibility(ctx, tx, db::unscoped, plugin.id, req->visibility); !s) return s;
      // The local copy has to follow the stored value, because the view takes its visibility from
      // this object and does not read the plugin again.
      plugin.visibility = req->visibility;
    }
    // Built on the transaction so that it shows the rows just written; if it cannot be built, the
    // changes fail with it.
    auto view = build_settings_view(ctx, tx, users.get(), plugin);
    if (!view) return fail(view.error());
    out = std::move(*view);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace malvoss::service::plugin
