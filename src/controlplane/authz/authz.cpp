/*
 * Decides from a principal's kind, user id and role which nodes it may use and which it may see.
 * Use follows from the kind alone or, for a user, from a stored membership; the role widens only
 * what an administrator sees. A failed lookup comes back as an error and not as a refusal, so
 * callers have to tell the two apart.
 */
#include "controlplane/authz/authz.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace malvoss::controlplane::authz {

using platform::fail;
using platform::wrap;

platform::Result<bool> node_allowed(const platform::Context& ctx, store::Store* store, const authn::Principal& p,
                                    std::string_view node_id) {
  if (p.kind == "local" || p.kind == "admin_token") return true;
  if (p.kind != "user") return false;
  // The kinds settled above need no store, so only a user principal can fail here.
  if (!store) return fail("节点授权: 未配置存储");
  auto role = store->node_role(ctx, node_id, p.user_id);
  if (!role) return fail(wrap(role.error(), fmt::format("查询节点 {} 的归属", platform::go_quote(node_id))));
  return role->has_value();
}

platform::Result<NodeGrant> node_grant(const platform::Context& ctx, store::Store* store, const authn::Principal& p,
                                       std::string_view node_id) {
  NodeGrant g;
  if (p.kind == "local" || p.kind == "admin_token") {
    g.allowed = true;
    if (!store) return g;
    auto n = store->node_by_id(ctx, node_id);
    if (!n) return fail(wrap(n.error(), fmt::format("查询节点 {}", platform::go_quote(node_id))));
    // A row whose id differs from the requested text is dropped. A missing node still leaves
    // `allowed` true, with `node` empty.
    if (*n && (*n)->id == node_id) g.node = std::move(**n);
    return g;
  }
  if (p.kind != "user") return g;
  if (!store) return fail("节点授权: 未配置存储");
  auto access = store->node_access(ctx, node_id, p.user_id);
  if (!access) return fail(wrap(access.error(), fmt::format("查询节点 {} 的归属", platform::go_quote(node_id))));
  // Without a role the row stays behind, so a caller that is refused receives no node data.
  if (*access && (*access)->role) {
    g.allowed = true;
    g.node = std::move((*access)->node);
  }
  return g;
}

platform::Result<std::set<std::string>> visible_node_ids(const platform::Context& ctx, store::Store* store,
                                                         const authn::Principal& p) {
  if (!store) return fail("节点可见范围: 未配置存储");
  std::set<std::string> ids;
  auto add = [&](const std::vector<store::Node>& nodes) {
    for (const auto& n : nodes) ids.insert(n.id);
  };
  if (p.kind == "user") {
    auto mine = store->list_nodes_for_user(ctx, p.user_id);
    if (!mine) return fail(wrap(mine.error(), "列出账号所属节点"));
    add(*mine);
    // The set merges a node that both lists return. A blank user id gets no unclaimed nodes, even
    // with the admin role.
    if (p.role == "admin" && !platform::trim_space(p.user_id).empty()) {
      auto unclaimed = store->list_unclaimed_nodes(ctx);
      if (!unclaimed) return fail(wrap(unclaimed.error(), "列出未认领节点"));
      add(*unclaimed);
    }
  } else if (p.kind == "local" || p.kind == "admin_token") {
    auto all = store->list_nodes(ctx);
    if (!all) return fail(wrap(all.error(), "列出全部节点"));
    add(*all);
  }
  return ids;
}

}  // namespace malvoss::controlplane::authz
