// The node guard and the node views: may the caller use a node, does it exist, is it
// connected. Connected comes from the stored last-seen time, so nodes held by other instances
// of a cluster count too.
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "controlplane/api/api.hpp"
#include "controlplane/authz/authz.hpp"

namespace malvoss::controlplane::api {

// Wraps a handler so that it runs only once allow_node has let the request through. On a refusal
// allow_node has already written the answer, so the wrapper just returns. The returned handler
// captures `this`, so the API object must outlive every route registered with it.
platform::httpd::Handler API::node_route(platform::httpd::Handler h) {
  return [this, h = std::move(h)](Request& req, Response& res) -> Awaitable<void> {
    std::string id(req.path_value("id"));
    // Routes name the node segment either {id} or {nodeID}; {id} wins if it has a value.
    if (id.empty()) id = std::string(req.path_value("nodeID"));
    if (!co_await allow_node(req, res, std::move(id))) co_return;
    co_await h(req, res);
  };
}

namespace {

// The node row the guard read with its check; the handler's lookup of that node takes it.
const platform::ContextKey<store::Node> kGuardedNode{"controlplane.api.guarded_node"};

}  // namespace

// Asks authz for the caller's grant on the pool, then answers 500 if the check itself failed and
// 404 if it refused. True means nothing has been written and the handler may go on; false means
// the response is complete.
Awaitable<bool> API::allow_node(Request& req, Response& res, std::string node_id) {
  auto p = principal(req);
  // The closure runs on a pool thread, so it owns its copies. node_id is moved into it and must
  // not be used below.
  auto fn = [st = store, p, node_id = std::move(node_id), ctx = req.context()]() {
    return authz::node_grant(ctx, st.get(), p, node_id);
  };
  auto ctx = req.context();
  auto grant = co_await pool->run(ctx, std::move(fn));
  if (!grant) {
    write_api_error(res, 500, "internal_error", "internal error");
    co_return false;
  }
  // The same 404 serves a missing node and one the caller may not use, so the answer does not
  // reveal which ids exist.
  if (!grant->allowed) {
    write_api_error(res, 404, "not_found", "node not found");
    co_return false;
  }
  // An allowed caller can come without a row: the enrollment token passes for an unknown id. Later
  // lookups then fall back to the store and report the node as missing.
  if (grant->node) req.set_context(platform::with_value(req.context(), kGuardedNode, std::move(*grant->node)));
  co_return true;
}

// Reuses the row from the guard only if its id is the one asked for, since a handler may ask about
// another node than the one in its path. `connected` is worked out at this call, from the
// last-seen time the guard read.
std::optional<NodeView> API::guarded_node(const platform::Context& ctx, std::string_view node_id) const {
  const store::Node* n = ctx.value(kGuardedNode);
  if (n == nullptr || n->id != node_id) return std::nullopt;
  return node_view_from_record(*n);
}

// Answers from the guarded row without leaving the current thread; otherwise find_node reads the
// store on the pool.
Awaitable<platform::Result<std::optional<NodeView>>> API::lookup_node(Request& req, std::string node_id) {
  if (auto v = guarded_node(req.context(), node_id)) co_return std::optional<NodeView>(std::move(*v));
  auto fn = [this, ctx = req.context(), node_id = std::move(node_id)]() { return find_node(ctx, node_id); };
  auto ctx = req.context();
  co_return co_await pool->run(ctx, std::move(fn));
}

// The limit is inclusive: with a 35 s timeout, a node seen exactly 35 s ago is connected and one
// seen 36 s ago is not. The zero time marks a node that was never seen.
bool API::node_connected(const store::Node& n) const {
  if (n.last_seen == platform::kZeroTime) return false;
  return clock->now() - n.last_seen <= heartbeat_timeout;
}

NodeView API::node_view_from_record(const store::Node& n) const {
  return NodeView{.id = n.id,
                  .name = n.name,
                  .os = n.os,
                  .arch = n.arch,
                  .agent_version = n.agent_version,
                  .capabilities = n.capabilities,
                  .workspace_roots = n.workspace_roots,
                  .claimed = n.claimed_at != platform::kZeroTime,
                  .connected = node_connected(n),
                  .last_seen = n.last_seen};
}

// Returns every stored node in the store's order, with no access check; list_visible_nodes does
// the filtering.
platform::Result<std::vector<NodeView>> API::list_nodes(const platform::Context& ctx) {
  auto nodes = store->list_nodes(ctx);
  if (!nodes) return platform::fail(platform::wrap(nodes.error(), "list nodes"));
  std::vector<NodeView> out;
  out.reserve(nodes->size());
  for (const auto& n : *nodes) out.push_back(node_view_from_record(n));
  return out;
}

// Filters the full list down to the ids authz returns, so the stored order survives. Aliases come
// last and change only the name, which means a renamed node keeps its place.
platform::Result<std::vector<NodeView>> API::list_visible_nodes(const platform::Context& ctx,
                                                                const authn::Principal& p) {
  auto all = list_nodes(ctx);
  if (!all) return all;
  auto ids = authz::visible_node_ids(ctx, store.get(), p);
  if (!ids) return platform::fail(platform::wrap(ids.error(), "authorize nodes"));
  std::vector<NodeView> out;
  for (auto& v : *all) {
    if (ids->contains(v.id)) out.push_back(std::move(v));
  }
  if (auto st = apply_node_aliases(ctx, p.user_id, out); !st) {
    return platform::fail(platform::wrap(st.error(), "apply node aliases"));
  }
  return out;
}

// Has three outcomes: a failed result for a store error, an empty optional for an unknown node,
// and otherwise the view. Callers must test the result before the optional inside it.
platform::Result<std::optional<NodeView>> API::find_node(const platform::Context& ctx, std::string_view node_id) {
  if (auto v = guarded_node(ctx, node_id)) return v;
  auto n = store->node_by_id(ctx, node_id);
  if (!n) return platform::fail(n.error());
  // The id is compared again, so a row whose id is not exactly the one asked for counts as not
  // found.
  if (!*n || (*n)->id != node_id) return std::optional<NodeView>{};
  return std::optional<NodeView>(node_view_from_record(**n));
}

// Like find_node, but shows the user's own alias as the name. An empty alias leaves the stored
// name in place.
platform::Result<std::optional<NodeView>> API::find_node_view_for(const platform::Context& ctx,
                                                                  std::string_view user_id,
                                                                  std::string_view node_id) {
  auto found = find_node(ctx, node_id);
  if (!found || !*found) return found;
  auto alias = store->get_node_alias_for(ctx, user_id, node_id);
  if (!alias) return platform::fail(alias.error());
  if (*alias && !(*alias)->empty()) (*found)->name = **alias;
  return found;
}

// Fetches the user's aliases once and looks each view up by id, rather than querying per node.
Status API::apply_node_aliases(const platform::Context& ctx, std::string_view user_id, std::vector<NodeView>& views) {
  auto aliases = store->list_node_aliases_for(ctx, user_id);
  if (!aliases) return platform::fail(aliases.error());
  for (auto& v : views) {
    auto it = aliases->find(v.id);
    if (it != aliases->end() && !it->second.empty()) v.name = it->second;
  }
  return {};
}

// Checks that the node exists and is connected, not that the caller may use it; that is
// allow_node's part. The order decides the answer: 400 for an empty id, 500 for a failed lookup,
// 404 for an unknown node, 409 for a stale one.
Awaitable<bool> API::require_node(Request& req, Response& res, std::string node_id) {
  if (node_id.empty()) {
    write_api_error(res, 400, "invalid_request", "node is required");
    co_return false;
  }
  auto found = co_await lookup_node(req, node_id);
  if (!found) {
    write_api_error(res, 500, "internal_error", "internal error");
    co_return false;
  }
  if (!*found) {
    write_api_error(res, 404, "not_found", "node not found");
    co_return false;
  }
  if (!(*found)->connected) {
    write_api_error(res, 409, "node_offline", "node is offline");
    co_return false;
  }
  co_return true;
}

}  // namespace malvoss::controlplane::api
