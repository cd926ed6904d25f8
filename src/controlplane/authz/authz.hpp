// Node visibility and use for a request principal. An administrator account sees the nodes it
// is a member of and every unclaimed node, but uses only the nodes it is a member of (it
// becomes one by claiming); local and enrollment-token principals see and use every node.
// Both make store calls: run them on the blocking pool.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "controlplane/authn/principal.hpp"
#include "controlplane/store/store.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::controlplane::authz {

// Kinds local and admin_token always; kind user when it has a membership in any role; any
// other kind never. A user principal without a store: "节点授权: 未配置存储".
platform::Result<bool> node_allowed(const platform::Context& ctx, store::Store* store, const authn::Principal& p,
                                    std::string_view node_id);

// node_allowed's answer and the node's row from the same store call (one statement for a user).
// `node` is set only when allowed and the node exists.
struct NodeGrant {
  bool allowed = false;
  std::optional<store::Node> node;
};
platform::Result<NodeGrant> node_grant(const platform::Context& ctx, store::Store* store, const authn::Principal& p,
                                       std::string_view node_id);

// The ids of the nodes the principal may see. Without a store: "节点可见范围: 未配置存储".
platform::Result<std::set<std::string>> visible_node_ids(const platform::Context& ctx, store::Store* store,
                                                         const authn::Principal& p);

}  // namespace malvoss::controlplane::authz
