/*
 * Decides permission requests by narrowing in stages: find the resource, resolve the caller's role
 * along its parents, ask the policy, then apply the member rules. Single and batch requests both
 * end in evaluate, and the explaining form adds one derived flag to a single request. Role
 * resolution exists twice, as a walk for one resource and as a level-by-level walk for many. The
 * two must stop at the same points and collect bindings nearest first, because pick gives that
 * order a meaning.
 */
#include "adapter/permission/core.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"

namespace malvoss::adapter::permission {

namespace db = infra::db;
using platform::fail;
using platform::Status;
using platform::wrap;
using types::Resource;
using types::ResourceBinding;

namespace {

int role_strength(std::string_view role) {
  // A role missing from the table has strength 0. That is still above the starting value in pick,
  // so an unknown role can come out as the effective one if nothing stronger is bound.
  const auto& table = types::resource_role_strength();
  auto it = table.find(role);
  return it == table.end() ? 0 : it->second;
}

// A binding together with the resource it sits on. Lists of these run from the resource itself up
// towards the root.
struct Candidate {
  ResourceBinding binding;
  Resource resource;
};

// Strongest role among the candidates, nearest first: strictly greater wins, so on equal
// strength the nearer binding keeps it. The match is the nearest binding.
EffectiveRole pick(const std::vector<Candidate>& candidates) {
  EffectiveRole out;
  if (candidates.empty()) return out;
  // Starts below 0 so that even a role of strength 0 is taken. With strengths 1, 3, 3 from nearest
  // to farthest, the role comes from the second candidate, while the binding and resource below
  // come from the first.
  int best = -1;
  for (const auto& c : candidates) {
    const int s = role_strength(c.binding.role);
    if (s > best) {
      best = s;
      out.role = c.binding.role;
    }
  }
  out.binding = candidates.front().binding;
  out.resource = candidates.front().resource;
  return out;
}

// The target of a member-management action, as the member rules see it.
struct MemberAuthContext {
  // The role bound to the target directly on this resource, without ancestors. Empty when the
  // target has no binding there.
  types::ResourceRole target_role;
  // Empty when the request asks for no role, and an empty value counts as "not owner" in the
  // rules.
  types::ResourceRole new_role;
  bool is_self = false;
  // Describes the target, not the caller: true when the target is an owner and no second owner
  // binding exists on the resource.
  bool is_last_owner = false;
};

// The order of the checks is part of the rule. Leaving is settled before any role is looked at,
// owners are settled next, then admins, and what remains can at most list.
bool member_rules_allow(std::string_view action, std::string_view role, const MemberAuthContext& m) {
  constexpr std::string_view leave = "project:member.leave", remove = "project:member.delete",
                             update = "project:member.update", create = "project:member.create",
                             list = "project:member.list";
  // Independent of the role: one may leave only for oneself, and not as the last owner.
  if (action == leave) return m.is_self && !m.is_last_owner;
  if (role == types::kRoleOwner) {
    if (!m.is_last_owner) return true;
    if (action == remove) return false;
    // Keeps a resource from losing its last owner through a role change. An update without a
    // requested role is refused here as well, while owner to owner passes.
    if (action == update && m.target_role == types::kRoleOwner && m.new_role != types::kRoleOwner) return false;
    return true;
  }
  if (role == types::kRoleAdmin) {
    // An admin's own exit goes through the leave action, not through delete.
    if (m.is_self && action == remove) return false;
    // Stands before the permitted actions so that an admin can neither touch an owner nor hand out
    // ownership, whichever action is asked for.
    if (m.target_role == types::kRoleOwner || m.new_role == types::kRoleOwner) return false;
    if (action == create || action == update || action == remove) return true;
  }
  // Admins get here with actions not granted above. For a plain member, listing is the one action
  // left.
  if ((role == types::kRoleAdmin || role == types::kRoleMember) && action == list) return true;
  return false;
}

// Sets just the reason and the resource. An id of 0 means that no resource was found, and the role
// and matched ids keep their defaults.
PermissionDecision refused(std::string_view reason, std::uint64_t resource_id = 0) {
  PermissionDecision d;
  d.reason = std::string(reason);
  d.resource_id = resource_id;
  return d;
}

class CoreImpl final : public PermissionCore {
 public:
  explicit CoreImpl(platform::sql::Db db) : db_(std::move(db)) {}

  Result<std::vector<PermissionDecision>> batch_can(const Context& ctx, const PermissionCaller& caller,
                                                    std::span<const Action> actions, std::span<const ResourceRef> refs,
                                                    const std::optional<MemberInput>& member) const override {
    if (actions.size() != refs.size()) return fail("actions and refs must have the same length");
    // Sized up front because the groups fill it by position, out of input order.
    std::vector<PermissionDecision> out(actions.size());
    if (actions.empty()) return out;
    // Groups in first-seen order, each with its positions in input order.
    std::map<std::pair<std::string_view, std::uint64_t>, std::size_t> index;
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      // References A, B, A give groups {0, 2} and {1}, so A is evaluated once for both of its
      // actions. The key views the type string inside refs, which outlives the map.
      auto [it, fresh] = index.try_emplace({refs[i].type, refs[i].biz_id}, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    std::vector<std::string_view> group_actions;
    for (const auto& positions : groups) {
      group_actions.clear();
      for (auto i : positions) group_actions.push_back(actions[i]);
      // The references in a group are equal by type and biz id, so the first one can speak for the
      // rest.
      auto decisions = evaluate(ctx, caller, group_actions, refs[positions.front()], member);
      if (!decisions) return fail(decisions.error());
      // Relies on evaluate returning one decision per action in the order given: decision j
      // belongs to input position positions[j].
      for (std::size_t j = 0; j < positions.size(); ++j) out[positions[j]] = std::move((*decisions)[j]);
    }
    return out;
  }

  Result<PermissionDecision> can(const Context& ctx, const PermissionCaller& caller, std::string_view action,
                                 const ResourceRef& ref, const std::optional<MemberInput>& member) const override {
    if (caller.org_id == 0) return refused(kReasonOrgMismatch);
    const std::string_view one[] = {action};
    auto decisions = evaluate(ctx, caller, one, ref, member);
    if (!decisions) return fail(decisions.error());
    // front() is valid because one action went in, and evaluate returns exactly one decision per
    // action when it succeeds.
    return std::move(decisions->front());
  }

  Result<PermissionExplainDecision> explain(const Context& ctx, const PermissionCaller& caller,
                                            std::string_view action, const ResourceRef& ref,
                                            const std::optional<MemberInput>& member) const override {
    auto d = can(ctx, caller, action, ref, member);
    if (!d) return fail(d.error());
    PermissionExplainDecision out;
    // Assigns the base part of the result, leaving the inherited flag to be worked out from it.
    static_cast<PermissionDecision&>(out) = std::move(*d);
    // Compares where the nearest binding sits, not where the role came from. With a member binding
    // on resource 5 and an owner binding on its parent 2, the role is owner but the match is 5, so
    // this is false.
    out.inherited = out.allowed && out.matched_resource_id != 0 && out.matched_resource_id != out.resource_id;
    return out;
  }

  Result<EffectiveRole> resolve_effective_role(const Context& ctx, const PermissionCaller& caller,
                                               const Resource& resource) const override {
    std::vector<Candidate> candidates;
    auto own = direct_binding(ctx, caller, resource.id);
    if (!own) return fail(own.error());
    // The resource's own binding goes in first, since pick treats the front as the nearest.
    if (*own) candidates.push_back({std::move(**own), resource});
    // Ids already visited. If 5 has parent 2 and 2 has parent 5, the walk ends when it meets 5
    // again instead of looping.
    std::set<std::uint64_t> seen{resource.id};
    std::optional<std::uint64_t> parent = resource.parent_resource_id;
    while (parent && *parent != 0 && seen.insert(*parent).second) {
      auto up = db::get_resource_by_id(ctx, db_, db::unscoped, *parent);
      if (!up) return fail(up.error());
      // A parent that cannot be found ends the walk without an error, and the bindings collected
      // so far still count.
      if (!*up) break;
      auto b = direct_binding(ctx, caller, (*up)->id);
      if (!b) return fail(b.error());
      // Must be read before the next line, which may move the resource away.
      parent = (*up)->parent_resource_id;
      if (*b) candidates.push_back({std::move(**b), std::move(**up)});
    }
    return pick(candidates);
  }

  Result<std::map<std::uint64_t, EffectiveRole>> resolve_effective_roles(
      const Context& ctx, const PermissionCaller& caller, std::span<const Resource> resources) const override {
    std::map<std::uint64_t, EffectiveRole> out;
    if (resources.empty()) return out;
    // Without an identity nothing can be bound: every role is empty.
    if (caller.uin == 0 && caller.assistant_id == 0) {
      // An entry is still made for each id, so callers can look up any resource they passed.
      for (const auto& r : resources) out.try_emplace(r.id);
      return out;
    }
    // The walk of one requested resource. The candidates stay in the order of the levels, which is
    // what pick expects.
    struct Chain {
      std::vector<Candidate> candidates;
      std::vector<std::uint64_t> seen;  // a chain is a few levels deep
      // The parent to move to, set while the bindings of a level are handled and read again once
      // the parents are loaded.
      std::optional<std::uint64_t> next;
    };
    std::map<std::uint64_t, Chain> chains;
    std::map<std::uint64_t, Resource> level;  // the resources of this level, by id
    for (const auto& r : resources) {
      // A resource passed twice starts one chain and is queried once.
      if (chains.try_emplace(r.id).second) level.emplace(r.id, r);
    }
    // Each level: one binding query for its resources, then one query for the next parents.
    // Chain ids point into the level by the id each chain reached.
    std::map<std::uint64_t, std::uint64_t> at;  // chain id -> resource id on this level
    for (auto& [id, chain] : chains) at[id] = id;
    // If 5 and 6 share parent 2, the first round handles {5, 6} and the second just {2}, with both
    // chains pointing at it. One binding row for 2 then serves both results.
    while (!at.empty()) {
      std::vector<std::uint64_t> ids;
      ids.reserve(level.size());
      for (const auto& [id, r] : level) ids.push_back(id);
      auto bindings = bindings_of(ctx, caller, ids);
      if (!bindings) return fail(bindings.error());
      std::set<std::uint64_t> wanted;
      for (auto it = at.begin(); it != at.end();) {
        Chain& chain = chains[it->first];
        // at() finds its entry because a chain stays in the map only while the resource it points
        // to is on this level.
        const Resource& r = level.at(it->second);
        chain.seen.push_back(r.id);
        if (auto b = bindings->find(r.id); b != bindings->end()) chain.candidates.push_back({b->second, r});
        chain.next = r.parent_resource_id;
        // The same stops as in the single walk: no parent, a parent of 0, or one already seen on
        // this chain.
        if (chain.next && *chain.next != 0 && std::ranges::find(chain.seen, *chain.next) == chain.seen.end()) {
          wanted.insert(*chain.next);
          ++it;
        } else {
          it = at.erase(it);
        }
      }
      // Nothing left to load means that no chain goes on, so the query for parents is skipped.
      if (wanted.empty()) break;
      const std::vector<std::uint64_t> parent_ids(wanted.begin(), wanted.end());
      auto parents = db::get_resources_by_ids(ctx, db_, db::unscoped, parent_ids);
      if (!parents) return fail(parents.error());
      // The old level can be dropped here because the candidates hold copies of their resources.
      level.clear();
      for (auto& p : *parents) level.emplace(p.id, std::move(p));
      for (auto it = at.begin(); it != at.end();) {
        // Safe to dereference: chains without a next parent were erased in the loop above.
        const std::uint64_t parent = *chains[it->first].next;
        if (level.contains(parent)) {
          it->second = parent;
          ++it;
        } else {
          it = at.erase(it);  // a missing or deleted parent ends the walk
        }
      }
    }
    // Covers chains that ended early too. One that met no binding yields an empty role.
    for (const auto& [id, chain] : chains) out.emplace(id, pick(chain.candidates));
    return out;
  }

 private:
  // The caller's own binding on the resource: by uin when it has one, else by assistant id.
  Result<std::optional<ResourceBinding>> direct_binding(const Context& ctx, const PermissionCaller& caller,
                                                        std::uint64_t resource_id) const {
    // A caller with a uin is judged by it alone. If nothing is bound to the uin, the assistant id
    // is not tried.
    if (caller.uin != 0) return db::get_resource_binding_by_uin(ctx, db_, db::unscoped, resource_id, caller.uin);
    if (caller.assistant_id != 0)
      return db::get_resource_binding_by_assistant_id(ctx, db_, db::unscoped, resource_id, caller.assistant_id);
    return std::optional<ResourceBinding>();
  }

  // direct_binding for many resources in one query: the lowest binding id per resource.
  Result<std::map<std::uint64_t, ResourceBinding>> bindings_of(const Context& ctx, const PermissionCaller& caller,
                                                               std::span<const std::uint64_t> ids) const {
    // Must choose the identity the same way as direct_binding. The caller has already returned
    // when both ids are 0, so the id used here is set.
    auto rows = caller.uin != 0 ? db::list_resource_bindings_by_uin(ctx, db_, db::unscoped, ids, caller.uin)
                                : db::list_resource_bindings_by_assistant_id(ctx, db_, db::unscoped, ids,
                                                                             caller.assistant_id);
    if (!rows) return fail(rows.error());
    std::map<std::uint64_t, ResourceBinding> out;
    // The first row for a resource wins and later ones are ignored, so the choice of binding
    // depends on the order of the rows.
    for (auto& b : *rows) out.try_emplace(b.resource_id, std::move(b));
    return out;
  }

  Result<MemberAuthContext> member_context(const Context& ctx, const PermissionCaller& caller,
                                           const std::optional<MemberInput>& member,
                                           std::uint64_t resource_id) const {
    MemberAuthContext m;
    // Without member details the defaults apply: leaving is refused because is_self is false,
    // while an owner is not held back by the last-owner rule.
    if (!member) return m;
    const auto& in = *member;
    // The presence of an assistant id decides how the target is identified. One that is present
    // but 0 matches nobody and is not looked up below.
    m.is_self = in.target_assistant_id ? caller.assistant_id != 0 && caller.assistant_id == *in.target_assistant_id
                                       : caller.uin == in.target_uin;
    m.new_role = in.requested_role;
    // Starts as a success without a binding, so a target with no usable id goes on with an empty
    // role instead of an error.
    Result<std::optional<ResourceBinding>> target = std::optional<ResourceBinding>();
    if (!in.target_assistant_id) {
      if (in.target_uin != 0) target = db::get_resource_binding_by_uin(ctx, db_, db::unscoped, resource_id, in.target_uin);
    } else if (*in.target_assistant_id != 0) {
      target = db::get_resource_binding_by_assistant_id(ctx, db_, db::unscoped, resource_id, *in.target_assistant_id);
    }
    if (!target) return fail(target.error());
    if (*target) m.target_role = (*target)->role;
    // Owners are counted only when the target is one, which spares the query in the other cases.
    if (m.target_role == types::kRoleOwner) {
      auto owners = db::count_resource_bindings_by_role(ctx, db_, db::unscoped, resource_id, types::kRoleOwner);
      if (!owners) return fail(owners.error());
      // One owner binding makes the target the last owner, two do not.
      m.is_last_owner = *owners < 2;
    }
    return m;
  }

  // Every action on one reference: one resource lookup and one role resolution for all.
  Result<std::vector<PermissionDecision>> evaluate(const Context& ctx, const PermissionCaller& caller,
                                                   std::span<const std::string_view> actions, const ResourceRef& ref,
                                                   const std::optional<MemberInput>& member) const {
    std::vector<PermissionDecision> out;
    if (actions.empty()) return out;
    auto resource = db::get_resource_by_biz_id(ctx, db_, caller.org_id, ref.type, ref.biz_id);
    if (!resource) return fail(wrap(resource.error(), "load resource"));
    // A missing resource is an answer, not an error, and it is repeated so that the number of
    // decisions still matches the number of actions.
    if (!*resource) {
      out.assign(actions.size(), refused(kReasonResourceNotFound));
      return out;
    }
    const Resource& r = **resource;
    // Compares the organisation on the row itself, before any role is looked up.
    if (r.org_id != caller.org_id) {
      out.assign(actions.size(), refused(kReasonOrgMismatch, r.id));
      return out;
    }
    auto effective = resolve_effective_role(ctx, caller, r);
    if (!effective) return fail(wrap(effective.error(), "resolve effective role"));
    out.reserve(actions.size());
    // Each pass adds exactly one decision or ends the whole call with an error. batch_can matches
    // results by position, so a path that skipped its push would shift the later answers.
    for (auto action : actions) {
      if (effective->role.empty()) {
        out.push_back(refused(kReasonNoBinding, r.id));
        continue;
      }
      if (!policy_allows(system_policy(), r.type, effective->role, action)) {
        out.push_back(refused(kReasonPolicyDenied, r.id));
        continue;
      }
      // Comes after the policy, so these rules can take a permission away but cannot grant one.
      // The member is read again for each such action, not once per reference.
      if (is_member_management_action(action)) {
        auto m = member_context(ctx, caller, member, r.id);
        if (!m) return fail(wrap(m.error(), "build member auth context"));
        if (!member_rules_allow(action, effective->role, *m)) {
          out.push_back(refused(kReasonMemberContextDenied, r.id));
          continue;
        }
      }
      PermissionDecision d;
      d.allowed = true;
      d.reason = std::string(kReasonAllowed);
      d.role = effective->role;
      d.resource_id = r.id;
      // The matched ids name the nearest binding, while the role above is the strongest one and
      // may come from a different ancestor.
      d.matched_binding_id = effective->binding ? effective->binding->id : 0;
      d.matched_resource_id = effective->resource ? effective->resource->id : 0;
      out.push_back(std::move(d));
    }
    return out;
  }

  platform::sql::Db db_;
};

}  // namespace

std::shared_ptr<const PermissionCore> new_permission_core(const platform::sql::Db& db) {
  return std::make_shared<CoreImpl>(db);
}

}  // namespace malvoss::adapter::permission
