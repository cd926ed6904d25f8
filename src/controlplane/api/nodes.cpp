// Node endpoints: the visible node list, claiming an unclaimed node, reading and renaming one
// node, the health and lifecycle of its OpenCode service, and the owner's delete.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "agentd/protocol/methods.hpp"
#include "controlplane/api/api.hpp"
#include "controlplane/api/blocking_call.hpp"
#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {

namespace {

using detail::blocking;
namespace logs = core::logs;

// Serves the node endpoints as coroutines that read the request, run store work through
// blocking(), and turn the outcome into an answer. Node views come back in two layers: a failed
// result becomes 500, an empty optional 404, and a value 200. Health and lifecycle look the node
// up before calling its agent and pass the agent's JSON on as it came. Delete removes the stored
// node first, then closes its connection, then publishes an event, so the later steps run only for
// a node that is really gone.
struct NodeRenameRequest {
  std::string name;

  static constexpr auto json_record() {
    return json::record("nodeRenameRequest", json::field("name", &NodeRenameRequest::name));
  }
};

// Counted in runes after trimming, not in bytes: 64 two-byte characters (128 bytes) pass, 65 are
// refused.
constexpr std::size_t kMaxAliasRunes = 64;
// The publish runs detached from the request's cancellation, so this time-out is what bounds it.
constexpr auto kNoticeTimeout = std::chrono::seconds(5);

void write_internal(Response& res) { API::write_api_error(res, 500, "internal_error", "internal error"); }
void write_node_not_found(Response& res) { API::write_api_error(res, 404, "not_found", "node not found"); }

}  // namespace

namespace detail {

// Closes the link on two routes: the connection registered here, if there is one, then a notice on
// the node's close subject with the node id as payload. A null registry or core skips its route.
// Failures are logged and not returned, so a failed local close does not hold back the notice.
void close_node_connection(API& api, const platform::Context& ctx, const std::string& node_id) {
  if (api.registry != nullptr) {
    if (auto conn = api.registry->connection(node_id)) {
      if (auto st = conn->close(); !st) {
        logs::warnf("api: close node {} connection: {}", platform::go_quote(node_id), st.error().message());
      }
    }
  }
  if (api.core == nullptr) return;
  auto subject = messaging::control_plane_node_close_subject(node_id);
  if (!subject) {
    logs::warnf("api: close subject for node {}: {}", platform::go_quote(node_id), subject.error().message());
    return;
  }
  // The notice goes out even when the browser has already left.
  auto [pub_ctx, cancel] = platform::with_timeout(platform::without_cancel(ctx), kNoticeTimeout);
  if (auto st = api.core->publish_core(pub_ctx, *subject, node_id); !st) {
    logs::warnf("api: publish node close for {}: {}", platform::go_quote(node_id), st.error().message());
  }
  cancel();
}

}  // namespace detail

Awaitable<void> API::handle_list_nodes(Request& req, Response& res) {
  // Context and principal are captured by value, so the work holds no reference to req or to this
  // frame.
  auto fn = [this, ctx = req.context(), p = principal(req)]() { return list_visible_nodes(ctx, p); };
  auto views = co_await blocking(*this, req, std::move(fn));
  if (!views) {
    write_internal(res);
    co_return;
  }
  write_json(res, 200, *views);
}

Awaitable<void> API::handle_claim_node(Request& req, Response& res) {
  auto p = principal(req);
  // The order of the two checks decides the error code: a non-administrator gets "forbidden" with
  // or without an account, while an administrator without one, such as the enrollment token, gets
  // "user_required".
  if (!p.is_admin()) {
    write_api_error(res, 403, "forbidden", "forbidden");
    co_return;
  }
  if (!detail::has_account(p)) {
    write_api_error(res, 403, "user_required", "claim requires an account");
    co_return;
  }
  std::string node_id(req.path_value("id"));
  auto claim = [st = store, ctx = req.context(), node_id, user_id = p.user_id]() {
    return st->claim_node_to_user(ctx, node_id, user_id);
  };
  if (auto st = co_await blocking(*this, req, std::move(claim)); !st) {
    if (st.error().is(store::ErrNodeNotFound)) {
      write_node_not_found(res);
    } else if (st.error().is(store::ErrNodeAlreadyClaimed)) {
      write_api_error(res, 409, "already_claimed", "node already claimed");
    } else {
      write_internal(res);
    }
    co_return;
  }
  // The claim returns no view, so the node is read again as the claiming user sees it.
  auto find = [this, ctx = req.context(), node_id, user_id = p.user_id]() {
    return find_node_view_for(ctx, user_id, node_id);
  };
  auto view = co_await blocking(*this, req, std::move(find));
  // An empty view is a 500 here, not a 404: the claim has just succeeded for this user, so the
  // node should be found.
  if (!view || !*view) {
    write_internal(res);
    co_return;
  }
  write_json(res, 200, **view);
}

// The lookup goes by the caller's user id, so a node can appear in an administrator's list and
// still answer 404 here until it is claimed.
Awaitable<void> API::handle_get_node(Request& req, Response& res) {
  auto find = [this, ctx = req.context(), node_id = std::string(req.path_value("id")),
               user_id = principal(req).user_id]() { return find_node_view_for(ctx, user_id, node_id); };
  auto view = co_await blocking(*this, req, std::move(find));
  if (!view) {
    write_internal(res);
  } else if (!*view) {
    write_node_not_found(res);
  } else {
    write_json(res, 200, **view);
  }
}

Awaitable<void> API::handle_rename_node(Request& req, Response& res) {
  NodeRenameRequest body;
  if (auto st = co_await decode_request(req, res, body); !st) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  // Trimming comes before the count, so outer blanks do not use up the limit. A name of blanks
  // becomes empty and is stored that way, which brings the node's stored name back.
  std::string name(platform::trim_space(body.name));
  if (platform::rune_count(name) > kMaxAliasRunes) {
    write_api_error(res, 400, "invalid_request", "name is too long");
    co_return;
  }
  // The write and the read-back share one blocking call, so the view is read after the alias is
  // set. A failed write skips the read and ends as 500.
  auto rename = [this, ctx = req.context(), node_id = std::string(req.path_value("id")),
                 user_id = principal(req).user_id, name]() -> platform::Result<std::optional<NodeView>> {
    if (auto st = store->set_node_alias_for(ctx, user_id, node_id, name); !st) return platform::fail(st.error());
    return find_node_view_for(ctx, user_id, node_id);
  };
  auto view = co_await blocking(*this, req, std::move(rename));
  if (!view) {
    write_internal(res);
  } else if (!*view) {
    write_node_not_found(res);
  } else {
    write_json(res, 200, **view);
  }
}

Awaitable<void> API::handle_node_health(Request& req, Response& res) {
  std::string node_id(req.path_value("id"));
  auto view = co_await lookup_node(req, node_id);
  if (!view) {
    write_internal(res);
    co_return;
  }
  if (!*view) {
    write_node_not_found(res);
    co_return;
  }
  auto ctx = req.context();
  std::string method(agentd::protocol::kOpenCodeStatus.name);
  std::optional<json::RawJson> no_params;
  auto result = co_await call_agent(ctx, node_id, method, no_params);
  if (!result) {
    write_agent_error(res, result.error());
    co_return;
  }
  write_raw_json(res, 200, result->text);
}

// One handler serves the lifecycle methods; the same method string is checked against the
// capabilities and sent to the agent.
Awaitable<void> API::handle_open_code_lifecycle(Request& req, Response& res, std::string method) {
  std::string node_id(req.path_value("id"));
  auto view = co_await lookup_node(req, node_id);
  if (!view) {
    write_internal(res);
    co_return;
  }
  if (!*view) {
    write_node_not_found(res);
    co_return;
  }
  // An agent that advertised nothing is asked anyway.
  const auto& caps = (*view)->capabilities;
  // With {"opencode.status"} advertised, "opencode.start" is not in the list and answers 409
  // before the agent is called.
  if (!caps.empty() && std::find(caps.begin(), caps.end(), method) == caps.end()) {
    write_api_error(res, 409, "capability_unavailable", "node agent does not support " + method);
    co_return;
  }
  auto ctx = req.context();
  std::optional<json::RawJson> no_params;
  auto result = co_await call_agent(ctx, node_id, method, no_params);
  if (!result) {
    write_agent_error(res, result.error());
    co_return;
  }
  write_raw_json(res, 200, result->text);
}

Awaitable<void> API::handle_delete_node(Request& req, Response& res) {
  auto p = principal(req);
  if (!detail::has_account(p)) {
    write_api_error(res, 403, "user_required", "delete requires an account");
    co_return;
  }
  std::string node_id(req.path_value("id"));
  // Ownership is decided inside this store call, so there is no administrator check here: a member
  // who is not the owner gets ErrNodeNotOwner and 403.
  auto del = [st = store, ctx = req.context(), node_id, user_id = p.user_id]() {
    return st->delete_node_for_owner(ctx, node_id, user_id);
  };
  if (auto st = co_await blocking(*this, req, std::move(del)); !st) {
    if (st.error().is(store::ErrNodeNotFound)) {
      write_node_not_found(res);
    } else if (st.error().is(store::ErrNodeNotOwner)) {
      write_api_error(res, 403, "forbidden", "forbidden");
    } else {
      logs::warnf("api: delete node {}: {}", platform::go_quote(node_id), st.error().message());
      write_internal(res);
    }
    co_return;
  }
  // The node is gone whatever happens next; the close runs even if the browser leaves.
  auto close = [this, ctx = platform::without_cancel(req.context()), node_id]() {
    detail::close_node_connection(*this, ctx, node_id);
  };
  // The work carries one detached context and the pool run gets another, so a cancelled request
  // stops neither. Awaiting the run means the link is closed before the 204 goes out.
  platform::Context close_ctx = platform::without_cancel(req.context());
  (void)co_await pool->run(close_ctx, std::move(close));
  // The event names only the node; session, data and owner stay unset. Without a hub the delete
  // still succeeds.
  if (hub != nullptr) {
    event::Event ev;
    ev.node_id = node_id;
    ev.type = "node.member.revoked";
    ev.time = clock->now();
    hub->publish(ev);
  }
  res.set_status(204);
}

}  // namespace malvoss::controlplane::api
