// Project members: role bindings on the project's permission resource, bound on create and
// synced on update, every change put to the permission service's member rules first.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "adapter/account/user.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/text.hpp"
#include "service/deployment/resolution.hpp"
#include "service/project/service_impl.hpp"
#include "service/teammate/access.hpp"

namespace malvoss::service::project {

namespace db = infra::db;
using platform::fail;

namespace {

// Action names handed to require_member, which passes them on to the permission service for the
// matching kind of change.
constexpr std::string_view kMemberCreate = "project:member.create";
constexpr std::string_view kMemberUpdate = "project:member.update";
constexpr std::string_view kMemberDelete = "project:member.delete";

// Describes a teammate as the target of a member check. Only the assistant side is set, and
// removals pass an empty role because none is being requested.
types::MemberInput assistant_member(std::uint64_t id, std::string_view role) {
  types::MemberInput m;
  m.target_assistant_id = id;
  m.requested_role = std::string(role);
  return m;
}

types::MemberInput user_member(std::uint64_t uin, std::string_view role) {
  types::MemberInput m;
  m.target_uin = uin;
  m.requested_role = std::string(role);
  return m;
}

bool contains(const std::vector<std::uint64_t>& v, std::uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A project's permission resource together with its bindings, as read at one moment. Later writes
// do not update it, so it has to be loaded again to see them.
struct ResourceState {
  types::Resource resource;
  std::vector<types::ResourceBinding> bindings;  // oldest first
};

Result<ResourceState> load_resource_state(const Context& ctx, const platform::sql::Db& tx, std::uint64_t org_id,
                                          std::uint64_t project_id) {
  auto r = db::get_resource_by_biz_id(ctx, tx, org_id, types::kResourceTypeProject, project_id);
  if (!r) return fail(platform::wrap(r.error(), "get project resource"));
  // Each project is expected to have a resource, so a missing one is an error and not an empty
  // member list. Treating it as empty would make a sync try to add members to nothing.
  if (!*r) return fail(fmt::format("project resource not found for project {}", project_id));
  auto bs = db::list_resource_bindings_by_resource_id(ctx, tx, db::unscoped, (*r)->id);
  if (!bs) return fail(platform::wrap(bs.error(), "list resource bindings"));
  return ResourceState{std::move(**r), std::move(*bs)};
}

}  // namespace

// Drops zeros, sorts ascending and removes repeats: {5, 0, 3, 5} becomes {3, 5}. The sort has to
// come before std::unique, which only removes neighbouring duplicates.
std::vector<std::uint64_t> unique_uint_slice(std::vector<std::uint64_t> in) {
  std::erase(in, 0);
  std::sort(in.begin(), in.end());
  in.erase(std::unique(in.begin(), in.end()), in.end());
  return in;
}

// Normalises a role before comparing it: " Admin " gives "admin", and a blank role gives the
// member role. Anything else outside the three known roles fails, and the message quotes the role
// as it was sent.
Result<std::string> resolve_resource_role(std::string_view role) {
  const std::string r = platform::to_lower(platform::trim_space(role));
  if (r.empty()) return std::string(types::kRoleMember);
  if (r == types::kRoleAdmin || r == types::kRoleOwner || r == types::kRoleMember) return r;
  return fail(fmt::format("invalid member role: {}", role));
}

// Splits mixed inputs into users with a resolved role and assistants by public id. Input order and
// duplicates are kept for later steps to handle. The first bad type or user role fails the whole
// list, so no partial result is returned.
Result<ParsedMembers> parse_member_inputs(const std::vector<MemberInput>& inputs) {
  ParsedMembers out;
  for (const auto& in : inputs) {
    if (in.type == types::kMemberTypeUser) {
      auto role = resolve_resource_role(in.role);
      if (!role) return fail(role.error());
      out.users.push_back(UserMemberInput{in.id, std::move(*role)});
    } else if (in.type == types::kMemberTypeAssistant) {
      // A role given for an assistant is not read here; assistants are bound with the member role
      // further on.
      out.assistant_public_ids.push_back(in.id);
    } else {
      return fail(fmt::format("invalid member type: {}", in.type));
    }
  }
  return out;
}

// Checks the extra teammates in order and stops at the first problem. With default 1, {7, 9, 7}
// fails at the second 7, and {7, 1} fails because the default is bound on its own and must not be
// listed.
Status validate_assistant_ids(const std::vector<std::uint64_t>& ids, std::uint64_t default_id) {
  std::set<std::uint64_t> seen;
  for (std::uint64_t id : ids) {
    if (id == 0) return fail(ErrInvalidAssistantID);
    if (id == default_id) return fail(fmt::format("default assistant {} cannot be specified as extra", id));
    if (!seen.insert(id).second) {
      // The text carries the id for the reader, while the cause keeps the original error so that
      // callers can still recognise it.
      return fail(platform::Error::with_causes(fmt::format("{}: {}", ErrDuplicateAssistant.message(), id),
                                               {ErrDuplicateAssistant}));
    }
  }
  return {};
}

// Turns raw member inputs into checked ids, shared by create and update, and writes nothing
// itself. The default assistant is looked up first, so an organisation without one fails before
// the inputs are examined. Users stay as public ids here, because create and update treat unknown
// users differently.
Result<ProjectServiceImpl::Prepared> ProjectServiceImpl::prepare_members(const Context& ctx,
                                                                         const platform::sql::Db& tx,
                                                                         std::uint64_t org_id,
                                                                         const std::vector<MemberInput>& inputs) const {
  Prepared out;
  auto def = db::get_default_assistant_id_by_org(ctx, tx, org_id);
  if (!def) return fail(platform::wrap(def.error(), "get default assistant"));
  if (*def == 0) return fail(deployment::ErrNoDefaultAssistantInOrg);
  out.default_id = *def;
  auto parsed = parse_member_inputs(inputs);
  if (!parsed) return fail(parsed.error());
  auto ids = deployment::resolve_assistant_ids_by_public_id(ctx, tx, org_id, parsed->assistant_public_ids);
  if (!ids) return fail(platform::wrap(ids.error(), "resolve assistant public ids"));
  // Runs on resolved ids, not on public ids, because the default assistant is known here only by
  // its numeric id.
  if (auto st = validate_assistant_ids(*ids, out.default_id); !st) return fail(st.error());
  out.assistant_ids = std::move(*ids);
  out.users = std::move(parsed->users);
  return out;
}

// Confirms that the assistant exists and that the caller may use it. The row is loaded without an
// organisation scope; the caller's organisation and uin come into play in the access manager's
// require call.
Status ProjectServiceImpl::check_assistant_use(const Context& ctx, const platform::sql::Db& tx,
                                               const types::Caller& caller, std::uint64_t assistant_id) const {
  auto a = db::get_digital_assistant_by_id(ctx, tx, db::unscoped, assistant_id);
  if (!a) return fail(platform::wrap(a.error(), fmt::format("get digital assistant {}", assistant_id)));
  if (!*a) return fail(fmt::format("digital assistant {} not found", assistant_id));
  auto role = teammate::DigitalAssistantAccessManager(tx).require(ctx, caller.org_id, caller.uin, &**a,
                                                                  teammate::kActionAssistantUse);
  if (!role) return fail(platform::wrap(role.error(), fmt::format("use digital assistant {}", assistant_id)));
  return {};
}

Status ProjectServiceImpl::require_member(const Context& ctx, const platform::sql::Db& tx,
                                          const types::PermissionCaller& pc, std::uint64_t project_id,
                                          std::string_view action, const types::MemberInput& member) const {
  // The permission service is obtained for this transaction, so the rules are checked through the
  // same tx as the surrounding member writes.
  return perm_for(tx)->require_project_member(ctx, pc, project_id, action, member);
}

// Binds the first members of a new project. It does not load existing bindings, so it suits a
// resource that has only its owner bound. Each member is checked and written in turn, so a failure
// can leave earlier bindings written; the caller must roll the transaction back on error.
Result<MemberChange> ProjectServiceImpl::bind_project_members(const Context& ctx, const platform::sql::Db& tx,
                                                              std::uint64_t project_id, std::uint64_t resource_id,
                                                              const types::Caller& caller,
                                                              const std::vector<MemberInput>& inputs) const {
  auto prep = prepare_members(ctx, tx, caller.org_id, inputs);
  if (!prep) return fail(prep.error());
  auto pc = perm_caller(ctx, tx, caller);
  if (!pc) return fail(pc.error());

  // Teammates: the default first, each checked and then bound.
  std::vector<std::uint64_t> order{prep->default_id};
  order.insert(order.end(), prep->assistant_ids.begin(), prep->assistant_ids.end());
  std::set<std::uint64_t> handled;
  for (std::uint64_t id : order) {
    // Zero, the default and repeats were already refused for the extra teammates, so this keeps
    // the rule of one binding per teammate even if the list is built differently later.
    if (id == 0 || !handled.insert(id).second) continue;
    // Only extra teammates need the caller's right to use them. The default comes with the
    // project, but it still has to pass the member rule below.
    if (id != prep->default_id) {
      if (auto st = check_assistant_use(ctx, tx, caller, id); !st) return fail(st.error());
    }
    if (auto st = require_member(ctx, tx, *pc, project_id, kMemberCreate, assistant_member(id, types::kRoleMember));
        !st) {
      return fail(st.error());
    }
    types::ResourceBinding b;
    b.org_id = caller.org_id;
    b.assistant_id = id;
    b.resource_id = resource_id;
    b.role = std::string(types::kRoleMember);
    if (auto st = db::create_resource_binding(ctx, tx, b); !st) {
      return fail(platform::wrap(st.error(), fmt::format("bind project assistant member {}", id)));
    }
  }

  // Users: unknown ones, the caller (already owner) and repeats are skipped.
  std::vector<std::string> public_ids;
  for (const auto& u : prep->users) public_ids.push_back(u.public_id);
  std::map<std::string, std::uint64_t> uins;
  // With no users listed there is nothing to look up, and the empty map is enough for the loop
  // that follows.
  if (!public_ids.empty()) {
    auto m = deps_.user_repo->get_uin_map_by_public_ids(ctx, caller.org_id, public_ids);
    if (!m) return fail(platform::wrap(m.error(), "get user uins"));
    uins = std::move(*m);
  }
  std::vector<std::uint64_t> added_users;
  std::set<std::uint64_t> seen_users;
  for (const auto& u : prep->users) {
    auto it = uins.find(u.public_id);
    const std::uint64_t uin = it == uins.end() ? 0 : it->second;
    // For caller 7 and inputs resolving to 7, 9, 9 and one unknown, only 9 is bound. The first
    // entry for a repeated user decides the role.
    if (uin == 0 || uin == caller.uin || !seen_users.insert(uin).second) continue;
    if (auto st = require_member(ctx, tx, *pc, project_id, kMemberCreate, user_member(uin, u.role)); !st) {
      return fail(st.error());
    }
    types::ResourceBinding b;
    b.org_id = caller.org_id;
    b.uin = uin;
    b.resource_id = resource_id;
    b.role = u.role;
    if (auto st = db::create_resource_binding(ctx, tx, b); !st) {
      return fail(platform::wrap(st.error(), fmt::format("bind project user member {}", uin)));
    }
    added_users.push_back(uin);
  }

  MemberChange out;
  // Built from the extra teammates only, so the default is bound but not reported. Sorting by
  // numeric id makes the reported order independent of the request.
  auto ai = public_ids_for_assistants(ctx, tx, unique_uint_slice(prep->assistant_ids));
  if (!ai) return fail(ai.error());
  auto users = public_ids_for_users(ctx, unique_uint_slice(added_users));
  if (!users) return fail(users.error());
  out.payload.added_ai_teammate_ids = std::move(*ai);
  out.payload.added_member_ids = std::move(*users);
  // False when only the default teammate was bound, so the caller can tell that there is no
  // participant change to record.
  out.changed = !out.payload.added_ai_teammate_ids.empty() || !out.payload.added_member_ids.empty();
  return out;
}

// Makes the project's members match the given list. Teammates are compared, checked and written
// first, then users in the same way. Each half finishes its own checks before writing, but a
// refused user comes after the teammate writes, so the caller's transaction must be rolled back on
// error. Bindings that already match are left as they are.
Result<MemberChange> ProjectServiceImpl::sync_project_members(const Context& ctx, const platform::sql::Db& tx,
                                                              std::uint64_t project_id, std::uint64_t org_id,
                                                              const types::Caller& caller,
                                                              const std::vector<MemberInput>& inputs) const {
  auto prep = prepare_members(ctx, tx, org_id, inputs);
  if (!prep) return fail(prep.error());
  auto pc = perm_caller(ctx, tx, caller);
  if (!pc) return fail(pc.error());

  // ---- Teammates: every check before the first write; the default's binding is never touched.
  std::vector<std::uint64_t> added_ai, removed_ai;
  {
    auto state = load_resource_state(ctx, tx, org_id, project_id);
    if (!state) return fail(state.error());
    std::vector<std::uint64_t> current;
    std::map<std::uint64_t, std::uint64_t> binding_of;  // teammate -> binding id
    for (const auto& b : state->bindings) {
      // Leaves out user bindings and the default teammate. Since the default never enters current,
      // it cannot be picked for removal below.
      if (!b.assistant_id || *b.assistant_id == 0 || *b.assistant_id == prep->default_id) continue;
      // Bindings come oldest first and emplace keeps the first one, so a teammate is listed once
      // and tied to its oldest binding.
      if (binding_of.emplace(*b.assistant_id, b.id).second) current.push_back(*b.assistant_id);
    }
    const auto& requested = prep->assistant_ids;
    // Works out the difference: with current {4, 5} and requested {5, 6}, 4 is marked for removal,
    // 6 for adding, and 5 needs neither a check nor a write.
    for (std::uint64_t id : current) {
      if (contains(requested, id)) continue;
      if (auto st = require_member(ctx, tx, *pc, project_id, kMemberDelete, assistant_member(id, "")); !st) {
        return fail(st.error());
      }
      removed_ai.push_back(id);
    }
    for (std::uint64_t id : requested) {
      if (contains(current, id)) continue;
      // Asked only for teammates being added. One that is already bound stays even if the caller
      // may not use it.
      if (auto st = check_assistant_use(ctx, tx, caller, id); !st) return fail(st.error());
      if (auto st = require_member(ctx, tx, *pc, project_id, kMemberCreate, assistant_member(id, types::kRoleMember));
          !st) {
        return fail(st.error());
      }
      added_ai.push_back(id);
    }
    for (std::uint64_t id : removed_ai) {
      if (auto st = db::delete_resource_binding(ctx, tx, db::unscoped, binding_of[id]); !st) {
        return fail(platform::wrap(st.error(), fmt::format("delete resource binding for assistant {}", id)));
      }
    }
    for (std::uint64_t id : added_ai) {
      types::ResourceBinding b;
      b.org_id = org_id;
      b.assistant_id = id;
      b.resource_id = state->resource.id;
      b.role = std::string(types::kRoleMember);
      if (auto st = db::create_resource_binding(ctx, tx, b); !st) {
        return fail(platform::wrap(st.error(), fmt::format("create resource binding for assistant {}", id)));
      }
    }
  }

  // ---- Users.
  std::vector<std::uint64_t> added_users, removed_users;
  {
    // Read again because the teammate writes above have changed the bindings since the first load.
    auto state = load_resource_state(ctx, tx, org_id, project_id);
    if (!state) return fail(state.error());
    // Keyed by uin, so the loops below visit users in ascending order and the resulting lists come
    // out sorted.
    std::map<std::uint64_t, types::ResourceBinding> current;
    for (const auto& b : state->bindings) {
      if (b.uin && *b.uin) current.emplace(*b.uin, b);
    }
    std::vector<std::string> public_ids;
    for (const auto& u : prep->users) public_ids.push_back(u.public_id);
    std::map<std::string, std::uint64_t> uins;
    if (!public_ids.empty()) {
      auto m = deps_.user_repo->get_uin_map_by_public_ids(ctx, org_id, public_ids);
      if (!m) return fail(platform::wrap(m.error(), "get user uins"));
      uins = std::move(*m);
    }
    // The target state: uin to wanted role. When a user is listed twice the last entry wins,
    // unlike on create, where the first does.
    std::map<std::uint64_t, std::string> requested;
    for (const auto& u : prep->users) {
      auto it = uins.find(u.public_id);
      const std::uint64_t uin = it == uins.end() ? 0 : it->second;
      // An unknown user stops the update, whereas create skips it. Dropping it silently here would
      // leave the result short of the requested list.
      if (uin == 0) return fail(fmt::format("user not found for member public_id {}", platform::go_quote(u.public_id)));
      if (uin == caller.uin) {
        // The caller's own entry never changes the caller's role.
        if (auto c = current.find(uin); c != current.end()) requested[uin] = c->second.role;
        continue;
      }
      requested[uin] = u.role;
    }
    // Owners stay unless listed with another role.
    for (const auto& [uin, b] : current) {
      // This has to run before the removals are worked out, because anyone missing from requested
      // is removed. It covers owners only: a caller with another role who is left off the list is
      // handled like any other missing member.
      if (b.role == types::kRoleOwner && !requested.contains(uin)) requested[uin] = std::string(types::kRoleOwner);
    }
    std::vector<std::uint64_t> role_changes;
    // Say 1 is owner and caller, 2 is admin, 3 is member, and the list holds 2 and 4 as members.
    // Then requested is {1: owner, 2: member, 4: member}, so 3 is removed, 2 changes role and 4 is
    // added.
    for (const auto& [uin, b] : current) {
      if (requested.contains(uin)) continue;
      if (auto st = require_member(ctx, tx, *pc, project_id, kMemberDelete, user_member(uin, "")); !st) {
        return fail(st.error());
      }
      removed_users.push_back(uin);
    }
    for (const auto& [uin, role] : requested) {
      auto c = current.find(uin);
      if (c != current.end()) {
        // An unchanged role skips the permission check as well, so members the caller could not
        // edit may still be listed as they are.
        if (c->second.role == role) continue;
        if (auto st = require_member(ctx, tx, *pc, project_id, kMemberUpdate, user_member(uin, role)); !st) {
          return fail(st.error());
        }
        role_changes.push_back(uin);
      } else {
        if (auto st = require_member(ctx, tx, *pc, project_id, kMemberCreate, user_member(uin, role)); !st) {
          return fail(st.error());
        }
        added_users.push_back(uin);
      }
    }
    for (std::uint64_t uin : removed_users) {
      // Removed and changed uins were both taken from current, so the index lookup finds an
      // existing binding and never inserts an empty one.
      if (auto st = db::delete_resource_binding(ctx, tx, db::unscoped, current[uin].id); !st) {
        return fail(platform::wrap(st.error(), fmt::format("delete resource binding for user {}", uin)));
      }
    }
    for (std::uint64_t uin : role_changes) {
      if (auto st = db::update_resource_binding_role(ctx, tx, db::unscoped, current[uin].id, requested[uin]); !st) {
        return fail(platform::wrap(st.error(), fmt::format("update resource binding role for user {}", uin)));
      }
    }
    for (std::uint64_t uin : added_users) {
      types::ResourceBinding b;
      b.org_id = org_id;
      b.uin = uin;
      b.resource_id = state->resource.id;
      b.role = requested[uin];
      if (auto st = db::create_resource_binding(ctx, tx, b); !st) {
        return fail(platform::wrap(st.error(), fmt::format("create resource binding for user {}", uin)));
      }
    }
  }

  MemberChange out;
  // Users are reported in ascending uin order. Teammates keep the order in which they were found:
  // additions as requested, removals by age of binding.
  auto add_m = public_ids_for_users(ctx, added_users);
  if (!add_m) return fail(add_m.error());
  auto rem_m = public_ids_for_users(ctx, removed_users);
  if (!rem_m) return fail(rem_m.error());
  auto add_a = public_ids_for_assistants(ctx, tx, added_ai);
  if (!add_a) return fail(add_a.error());
  auto rem_a = public_ids_for_assistants(ctx, tx, removed_ai);
  if (!rem_a) return fail(rem_a.error());
  out.payload.added_member_ids = std::move(*add_m);
  out.payload.removed_member_ids = std::move(*rem_m);
  out.payload.added_ai_teammate_ids = std::move(*add_a);
  out.payload.removed_ai_teammate_ids = std::move(*rem_a);
  const auto& p = out.payload;
  // Role changes are saved but not put in the payload, so an update that only alters roles returns
  // changed as false.
  out.changed = !p.added_member_ids.empty() || !p.removed_member_ids.empty() || !p.added_ai_teammate_ids.empty() ||
                !p.removed_ai_teammate_ids.empty();
  return out;
}

}  // namespace malvoss::service::project
