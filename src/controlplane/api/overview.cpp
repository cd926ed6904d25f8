// The overview (every visible node with its connection state and the sessions the overview
// index knows), a node's OpenCode capabilities, and the push devices of an account.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agentd/protocol/methods.hpp"
#include "controlplane/api/api.hpp"
#include "controlplane/api/blocking_call.hpp"
#include "controlplane/authz/authz.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {

namespace {

using detail::blocking;

// Builds the overview by joining two sources: nodes, visibility and aliases from the store, and
// sessions from the in-memory index. Visibility is applied while the node views are built, and
// sessions are attached only to views that exist, so a hidden node's sessions never reach the
// answer. The capability handler checks the node, then relays one agent call with an optional
// directory. The device handlers resolve the user first and pass the account id to the store,
// which ties a device to its owner.
struct OverviewNodeView {
  std::string node_id;
  std::string name;
  bool connected = false;
  std::vector<overview::Session> sessions;

  static constexpr auto json_record() {
    using T = OverviewNodeView;
    return json::record("overviewNodeView", json::field("node_id", &T::node_id), json::field("name", &T::name),
                        json::field("connected", &T::connected), json::field("sessions", &T::sessions));
  }
};

struct OverviewResponse {
  std::vector<OverviewNodeView> nodes;

  static constexpr auto json_record() {
    return json::record("overviewResponse", json::field("nodes", &OverviewResponse::nodes));
  }
};

struct RegisterDeviceRequest {
  // Name and push token are trimmed before use; platform is compared exactly as sent.
  std::string name;
  std::string platform;
  std::string push_token;

  static constexpr auto json_record() {
    using T = RegisterDeviceRequest;
    return json::record("registerDeviceRequest", json::field("name", &T::name),
                        json::field("platform", &T::platform), json::field("push_token", &T::push_token));
  }
};

struct DeviceView {
  std::string id;
  std::string name;
  std::string platform;
  std::string push_token;
  // A device that has not been seen keeps the zero time, which is encoded as 0001-01-01T00:00:00Z
  // and not left out.
  platform::TimePoint last_seen = platform::kZeroTime;
  platform::TimePoint created_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = DeviceView;
    return json::record("deviceView", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("platform", &T::platform), json::field("push_token", &T::push_token),
                        json::field("last_seen", &T::last_seen), json::field("created_at", &T::created_at));
  }
};

// What the overview reads from the store in one pool call.
struct OverviewInputs {
  // Holds the nodes as listed, including ones the caller may not see; they are filtered against
  // visible when the views are built.
  std::vector<store::Node> nodes;
  std::set<std::string> visible;
  // The caller's own aliases by node id. Nodes without an alias may be absent.
  std::map<std::string, std::string> aliases;
};

constexpr std::string_view kStateOffline = "offline";

// Filled by position, so the order must match the fields of DeviceView. The first four are all
// strings, and a swap would still compile.
DeviceView device_view(const store::Device& d) {
  return DeviceView{d.id, d.name, d.platform, d.push_token, d.last_seen, d.created_at};
}

void write_user_required(Response& res) {
  API::write_api_error(res, 403, "user_required", "device registration requires a user account");
}

}  // namespace

Awaitable<void> API::handle_overview(Request& req, Response& res) {
  if (index == nullptr) {
    write_api_error(res, 500, "internal_error", "overview is not configured");
    co_return;
  }
  // The three reads succeed or fail together: the first error ends the lambda and the request
  // answers 500, so a partial overview is never sent. The captured store handle keeps the raw
  // pointer given to visible_node_ids valid during the call.
  auto read = [st = store, ctx = req.context(), p = principal(req)]() -> platform::Result<OverviewInputs> {
    OverviewInputs in;
    auto nodes = st->list_nodes(ctx);
    if (!nodes) return platform::fail(nodes.error());
    auto visible = authz::visible_node_ids(ctx, st.get(), p);
    if (!visible) return platform::fail(visible.error());
    auto aliases = st->list_node_aliases_for(ctx, p.user_id);
    if (!aliases) return platform::fail(aliases.error());
    in.nodes = std::move(*nodes);
    in.visible = std::move(*visible);
    in.aliases = std::move(*aliases);
    return in;
  };
  auto in = co_await blocking(*this, req, std::move(read));
  if (!in) {
    write_api_error(res, 500, "internal_error", "internal error");
    co_return;
  }
  std::map<std::string, OverviewNodeView> views;  // by node id, byte-wise
  for (const auto& n : in->nodes) {
    if (!in->visible.contains(n.id)) continue;
    auto alias = in->aliases.find(n.id);
    // An alias "my box" replaces the stored name "live"; a missing or empty alias leaves the
    // stored name.
    std::string name = alias != in->aliases.end() && !alias->second.empty() ? alias->second : n.name;
    views.emplace(n.id, OverviewNodeView{n.id, std::move(name), node_connected(n), {}});
  }
  // A snapshot for a node without a view is dropped, whether the node is hidden or no longer
  // stored. A visible node without a snapshot keeps its empty session list.
  for (auto& snap : index->snapshot()) {
    auto it = views.find(snap.node_id);
    if (it == views.end()) continue;
    it->second.sessions = std::move(snap.sessions);
  }
  OverviewResponse out;
  out.nodes.reserve(views.size());
  for (auto& [id, view] : views) {
    // The index keeps the last state it heard of, which means little once the node is out of
    // reach. A session last known as "running" is therefore shown as "offline"; its other fields
    // stay. This must happen before the view is moved into the answer.
    if (!view.connected) {
      for (auto& s : view.sessions) s.state = std::string(kStateOffline);
    }
    out.nodes.push_back(std::move(view));
  }
  write_json(res, 200, out);
}

Awaitable<void> API::handle_node_capabilities(Request& req, Response& res) {
  std::string node_id(req.path_value("id"));
  // require_node has already written the answer when it yields false, so nothing may be written
  // after it.
  if (!co_await require_node(req, res, node_id)) co_return;
  // A directory of blanks counts as none given, while " /srv/app " is sent as "/srv/app".
  std::string directory(platform::trim_space(req.query_value("directory")));
  if (!directory.empty() && !platform::filepath::is_abs(directory)) {
    write_api_error(res, 400, "invalid_request", "directory must be absolute");
    co_return;
  }
  auto ctx = req.context();
  std::string method(agentd::protocol::kCapabilitiesList.name);
  // Stays empty without a directory, so the agent receives no params at all instead of an object
  // with an empty path.
  std::optional<json::RawJson> params;
  if (!directory.empty()) {
    auto encoded = json::encode(agentd::protocol::CapabilitiesListParams{directory});
    if (!encoded) {
      write_api_error(res, 500, "internal_error", "internal error");
      co_return;
    }
    params = json::RawJson{std::move(*encoded)};
  }
  auto result = co_await call_agent(ctx, node_id, method, params);
  if (!result) {
    write_agent_error(res, result.error());
    co_return;
  }
  write_raw_json(res, 200, result->text);
}

Awaitable<void> API::handle_register_device(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  // A request can pass require_user without an account, as the enrollment token does. A device
  // needs an owner, so it is refused before the body is read.
  if (p->user_id.empty()) {
    write_user_required(res);
    co_return;
  }
  RegisterDeviceRequest body;
  if (auto st = co_await decode_request(req, res, body); !st) {
    // The decoder's own message is returned, for example "decode request body: unexpected EOF".
    write_api_error(res, 400, "invalid_request", st.error().message());
    co_return;
  }
  std::string name(platform::trim_space(body.name));
  std::string token(platform::trim_space(body.push_token));
  if (name.empty() || token.empty()) {
    write_api_error(res, 400, "invalid_request", "name and push_token are required");
    co_return;
  }
  // The match is exact, so "Android" and " ios" are both refused.
  if (body.platform != "android" && body.platform != "ios") {
    write_api_error(res, 400, "invalid_request", "platform must be android or ios");
    co_return;
  }
  // The id and the times are not set here; the answer is built from the record the store returns.
  // A push token that is already registered keeps its device id and moves to this account, and
  // that case answers 201 too.
  store::Device device;
  device.name = std::move(name);
  device.platform = body.platform;
  device.push_token = std::move(token);
  auto upsert = [st = store, ctx = req.context(), user_id = p->user_id, device]() {
    return st->upsert_device_for_user(ctx, user_id, device);
  };
  auto stored = co_await blocking(*this, req, std::move(upsert));
  if (!stored) {
    write_api_error(res, 500, "store_error", "failed to store device");
    co_return;
  }
  write_json(res, 201, device_view(*stored));
}

Awaitable<void> API::handle_list_devices(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  auto list = [st = store, ctx = req.context(), admin = p->is_admin(), user_id = p->user_id]() {
    // Administrators get the devices of all accounts, others only those of their own user id.
    return admin ? st->list_devices(ctx) : st->list_devices_for_user(ctx, user_id);
  };
  auto devices = co_await blocking(*this, req, std::move(list));
  if (!devices) {
    write_api_error(res, 500, "store_error", "failed to list devices");
    co_return;
  }
  std::vector<DeviceView> out;
  out.reserve(devices->size());
  for (const auto& d : *devices) out.push_back(device_view(d));
  write_json(res, 200, out);
}

Awaitable<void> API::handle_delete_device(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  const bool admin = p->is_admin();
  // This check must come before the delete: an empty user id is what an administrator passes below
  // to delete without an owner restriction, so a caller with no account must not get that far.
  if (!admin && p->user_id.empty()) {
    write_user_required(res);
    co_return;
  }
  auto del = [st = store, ctx = req.context(), id = std::string(req.path_value("id")),
              user_id = admin ? std::string() : p->user_id]() { return st->delete_device_for_user(ctx, id, user_id); };
  if (auto st = co_await blocking(*this, req, std::move(del)); !st) {
    write_api_error(res, 404, "device_not_found", "device not found");
    co_return;
  }
  res.set_status(204);
}

}  // namespace malvoss::controlplane::api
