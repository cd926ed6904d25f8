// The browser API: the JSON interface of the control plane under "/api/", used by the embedded
// web UI and mobile clients. `API` holds what the handlers share; `register_routes` mounts the
// route table; the shared functions below read requests, call node agents and write answers.
//
// Handlers run behind the authentication middleware, which has already put the caller's
// principal into the request context. Every failure is answered as {"code","message"}.
// Store calls block: handlers run them on `pool`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/authn/attempt_limiter.hpp"
#include "controlplane/authn/password.hpp"
#include "controlplane/authn/principal.hpp"
#include "controlplane/event/event.hpp"
#include "controlplane/node/node.hpp"
#include "controlplane/overview/overview.hpp"
#include "controlplane/store/store.hpp"
#include "infra/mq/bus.hpp"
#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/httpd/router.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::agentd::protocol {
template <class Params, class ResultRecord>
struct Method;
}  // namespace malvoss::agentd::protocol

namespace malvoss::controlplane::api {

using platform::Awaitable;
using platform::Duration;
using platform::Status;
using platform::httpd::Request;
using platform::httpd::Response;
namespace json = platform::json;

// Request bodies are read up to this many bytes before decoding.
inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;

struct AuthConfig {
  Duration session_ttl{};
  std::string registration_mode;  // "open" or "closed"
};

struct ClaimConfig {
  Duration ttl{};
  int code_length = 0;
};

// The body of every error answer.
struct ErrorResponse {
  std::string code;
  std::string message;

  static constexpr auto json_record() {
    using T = ErrorResponse;
    return json::record("errorResponse", json::field("code", &T::code), json::field("message", &T::message));
  }
};

// A node as the browser API shows it. The two lists are [] when nothing is stored, never null.
struct NodeView {
  std::string id;
  std::string name;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::vector<std::string> capabilities;
  std::vector<std::string> workspace_roots;
  bool claimed = false;
  bool connected = false;
  platform::TimePoint last_seen = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = NodeView;
    return json::record("nodeView", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("os", &T::os), json::field("arch", &T::arch),
                        json::field("agent_version", &T::agent_version),
                        json::field("capabilities", &T::capabilities),
                        json::field("workspace_roots", &T::workspace_roots), json::field("claimed", &T::claimed),
                        json::field("connected", &T::connected), json::field("last_seen", &T::last_seen));
  }
  bool operator==(const NodeView&) const = default;
};

class API {
 public:
  // What `create` takes. Pointers may be null where noted; the rest must be set.
  struct Options {
    std::shared_ptr<store::Store> store;
    node::Registry* registry = nullptr;  // null: no local connections to close
    event::Hub* hub = nullptr;
    overview::Index* index = nullptr;
    node::Router* router = nullptr;
    infra::mq::CoreSubscriber* core_sub = nullptr;
    infra::mq::CorePublisher* core = nullptr;  // null: no claim or node-close notices
    AuthConfig auth_cfg;
    ClaimConfig claim_cfg;
    Duration request_timeout{};    // <= 0: 30 s
    Duration heartbeat_timeout{};  // <= 0: 35 s

    // Where store calls and hashing run.
    platform::BlockingPool* pool = nullptr;
    // Where node calls wait (each up to request_timeout), apart from store calls so that slow
    // nodes never hold up sign-ins and listings; null: `pool`.
    platform::BlockingPool* agent_pool = nullptr;
    // "Now" of the handlers and limiters; null: the store's clock.
    platform::Clock* clock = nullptr;
    // Password hashing under the memory budget; null: the process's hasher.
    authn::PasswordHasher* hasher = nullptr;
    // Where hashing and password checks run, apart from the store calls every request needs;
    // null: `pool`. At most `hash_queue` of them wait or run at once; beyond that a sign-in is
    // answered 429 with Retry-After at once. <= 0: 32.
    platform::BlockingPool* hash_pool = nullptr;
    int hash_queue = 0;
    // Verified against when a login names no account, so a miss costs what a hit costs.
    std::string dummy_hash;
    // The stream's ping interval; <= 0: 15 s. Its refresh interval is `events_refresh`.
    Duration events_ping{};
    Duration events_refresh{};  // <= 0: 30 s
    // Requests run on single-threaded I/O shards (the control-plane server's layout): the
    // event streams of a shard are then written by one task on its thread, instead of each
    // stream waking for every event.
    bool io_shards = false;
  };

  static std::unique_ptr<API> create(Options options);
  explicit API(Options options);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Mounts the 59 routes on `router`.
  void register_routes(platform::httpd::Router& router);

  // ---- fields (set by the constructor; read-only afterwards except the limiters) ----
  std::shared_ptr<store::Store> store;
  node::Registry* registry;
  event::Hub* hub;
  overview::Index* index;
  node::Router* router;
  infra::mq::CoreSubscriber* core_sub;
  infra::mq::CorePublisher* core;
  AuthConfig auth_cfg;
  ClaimConfig claim_cfg;
  authn::AttemptLimiter claim_attempts{10, std::chrono::seconds(60)};
  authn::AttemptLimiter login_attempts{10, std::chrono::seconds(60)};
  // Logins per source address whatever account they name: e-mails that match nothing are
  // throttled too.
  authn::AttemptLimiter login_source_attempts{30, std::chrono::seconds(60)};
  authn::AttemptLimiter register_attempts{10, std::chrono::seconds(60)};
  std::function<platform::Result<std::string>(int)> new_claim_code;
  Duration request_timeout;
  Duration heartbeat_timeout;
  Duration events_refresh;
  // Beside them: the runtime every handler shares.
  Duration events_ping;
  platform::BlockingPool* pool;
  platform::BlockingPool* agent_pool;
  platform::Clock* clock;
  authn::PasswordHasher* hasher;
  std::string dummy_hash;
  platform::BlockingPool* hash_pool;
  int hash_queue;
  std::atomic<int> hashes_queued{0};  // waiting or running on hash_pool
  // The event streams' per-shard writers (events.cpp); null without `io_shards`.
  struct EventWriters;
  std::shared_ptr<EventWriters> event_writers;
  static std::shared_ptr<EventWriters> new_event_writers();

  // ---- shared functions (frame.cpp) ----

  // The node's raw JSON result of `method`, bounded by request_timeout, or by `bound` when that
  // is shorter (one deadline, not one inside another). Without params the call carries none.
  Awaitable<platform::Result<json::RawJson>> call_agent(platform::Context ctx, std::string node_id,
                                                       std::string method, std::optional<json::RawJson> params = {},
                                                       Duration bound = Duration::zero());
  template <class P>
  Awaitable<platform::Result<json::RawJson>> call_agent_with(platform::Context ctx, std::string node_id,
                                                            std::string method, const P& params,
                                                            Duration bound = Duration::zero()) {
    std::string text;
    if (auto st = json::encode_to(text, params); !st) {
      co_return platform::fail(platform::wrap(st.error(), "encode " + method + " params"));
    }
    std::optional<json::RawJson> raw = json::RawJson{std::move(text)};
    co_return co_await call_agent(std::move(ctx), std::move(node_id), std::move(method), std::move(raw), bound);
  }
  // The same for a node method of agentd/protocol/methods.hpp, which fixes its params record.
  template <class P, class R>
  Awaitable<platform::Result<json::RawJson>> call_method(platform::Context ctx, std::string node_id,
                                                        const agentd::protocol::Method<P, R>& method, const P& params,
                                                        Duration bound = Duration::zero()) {
    return call_agent_with(std::move(ctx), std::move(node_id), std::string(method.name), params, bound);
  }

  // Reads at most kMaxRequestBody bytes and decodes the first JSON value into `dst` (unknown
  // keys ignored). Errors read "decode request body: …"; past the limit the connection closes
  // after the answer.
  template <class T>
  static Awaitable<Status> decode_request(Request& req, Response& res, T& dst) {
    auto body = co_await read_request_body(req, res);
    if (!body) co_return platform::fail(body.error());
    json::DecodeOptions opts;
    opts.first_value_only = true;
    if (auto st = json::decode_into(*body, dst, opts); !st) {
      co_return platform::fail(platform::wrap(st.error(), "decode request body"));
    }
    co_return Status{};
  }
  // The body for decode_request: at most its first kMaxRequestBody bytes (the connection then
  // closes after the answer), or "decode request body: …" when it cannot be read.
  static Awaitable<platform::Result<std::string>> read_request_body(Request& req, Response& res);

  template <class T>
  static void write_json(Response& res, int status, const T& value) {
    platform::httpd::write_json(res, status, value);
  }
  static void write_raw_json(Response& res, int status, std::string_view raw);
  static void write_api_error(Response& res, int status, std::string_view code, std::string_view message);
  // The answer for a failed node call: 409 node_offline, 504 agent_timeout, 502 agent_error or
  // 500 internal_error.
  static void write_agent_error(Response& res, const platform::Error& err);
  // The request's principal, or 401 "unauthorized" and nullopt.
  static std::optional<authn::Principal> require_user(Request& req, Response& res);
  // The request's principal, or an empty one.
  static authn::Principal principal(Request& req);

  // ---- node guard and node views (guard.cpp) ----

  // `h` behind allow_node for the path's "id" (else "nodeID").
  platform::httpd::Handler node_route(platform::httpd::Handler h);
  // True when the principal may use the node; otherwise 404 or 500 is written.
  Awaitable<bool> allow_node(Request& req, Response& res, std::string node_id);
  bool node_connected(const store::Node& n) const;
  NodeView node_view_from_record(const store::Node& n) const;
  // These read the store directly (find_node not for the guard's node): call them on the pool.
  platform::Result<std::vector<NodeView>> list_nodes(const platform::Context& ctx);
  platform::Result<std::vector<NodeView>> list_visible_nodes(const platform::Context& ctx,
                                                             const authn::Principal& p);
  platform::Result<std::optional<NodeView>> find_node(const platform::Context& ctx, std::string_view node_id);
  platform::Result<std::optional<NodeView>> find_node_view_for(const platform::Context& ctx,
                                                               std::string_view user_id, std::string_view node_id);
  Status apply_node_aliases(const platform::Context& ctx, std::string_view user_id, std::vector<NodeView>& views);
  // The node as the guard read it for this request (no store call), when it is `node_id`.
  std::optional<NodeView> guarded_node(const platform::Context& ctx, std::string_view node_id) const;
  // find_node for a handler: the guard's row, else a store read on the pool.
  Awaitable<platform::Result<std::optional<NodeView>>> lookup_node(Request& req, std::string node_id);
  // True when the node exists and is connected; otherwise 400, 404, 409 or 500 is written.
  Awaitable<bool> require_node(Request& req, Response& res, std::string node_id);

  // ---- accounts.cpp ----
  Awaitable<void> handle_auth_methods(Request& req, Response& res);
  Awaitable<void> handle_login(Request& req, Response& res);
  Awaitable<void> handle_register(Request& req, Response& res);
  Awaitable<void> handle_change_password(Request& req, Response& res);
  Awaitable<void> handle_logout(Request& req, Response& res);
  Awaitable<void> handle_me(Request& req, Response& res);

  // ---- nodes.cpp ----
  Awaitable<void> handle_list_nodes(Request& req, Response& res);
  Awaitable<void> handle_claim_node(Request& req, Response& res);
  Awaitable<void> handle_get_node(Request& req, Response& res);
  Awaitable<void> handle_rename_node(Request& req, Response& res);
  Awaitable<void> handle_delete_node(Request& req, Response& res);
  Awaitable<void> handle_node_health(Request& req, Response& res);
  Awaitable<void> handle_open_code_lifecycle(Request& req, Response& res, std::string method);

  // ---- claims.cpp ----
  Awaitable<void> handle_create_claim(Request& req, Response& res);
  Awaitable<void> handle_preview_claim(Request& req, Response& res);
  Awaitable<void> handle_claim_code(Request& req, Response& res);

  // ---- files.cpp ----
  Awaitable<void> handle_file_list(Request& req, Response& res);
  Awaitable<void> handle_file_content(Request& req, Response& res);
  Awaitable<void> handle_file_save(Request& req, Response& res);
  Awaitable<void> handle_file_recent(Request& req, Response& res);
  Awaitable<void> handle_file_upload(Request& req, Response& res);

  // ---- overview.cpp ----
  Awaitable<void> handle_node_capabilities(Request& req, Response& res);
  Awaitable<void> handle_overview(Request& req, Response& res);
  Awaitable<void> handle_list_devices(Request& req, Response& res);
  Awaitable<void> handle_register_device(Request& req, Response& res);
  Awaitable<void> handle_delete_device(Request& req, Response& res);

  // ---- sessions.cpp ----
  Awaitable<void> handle_list_sessions(Request& req, Response& res);
  Awaitable<void> handle_create_session(Request& req, Response& res);
  Awaitable<void> handle_rename_session(Request& req, Response& res);
  Awaitable<void> handle_delete_session(Request& req, Response& res);
  Awaitable<void> handle_session_messages(Request& req, Response& res);
  Awaitable<void> handle_list_session_children(Request& req, Response& res);
  Awaitable<void> handle_session_prompt(Request& req, Response& res);
  Awaitable<void> handle_session_diff(Request& req, Response& res);
  Awaitable<void> handle_session_interrupt(Request& req, Response& res);
  Awaitable<void> handle_permission_reply(Request& req, Response& res);
  Awaitable<void> handle_list_permissions(Request& req, Response& res);

  // ---- terminal.cpp ----
  Awaitable<void> handle_pty_create(Request& req, Response& res);
  Awaitable<void> handle_pty_close(Request& req, Response& res);
  Awaitable<void> handle_pty_web_socket(Request& req, Response& res);
  // Terminal socket settings: each browser write, each "pty.write"/"pty.resize", the
  // "pty.close" sent at the end, and the wait for the second task at the end.
  Duration pty_write_timeout = std::chrono::seconds(10);
  Duration pty_input_timeout = std::chrono::seconds(10);
  Duration pty_close_timeout = std::chrono::seconds(5);
  Duration pty_teardown_wait = std::chrono::seconds(1);

  // ---- events.cpp ----
  Awaitable<void> handle_events(Request& req, Response& res);

  // ---- projects.cpp ----
  Awaitable<void> handle_list_projects(Request& req, Response& res);
  Awaitable<void> handle_node_projects(Request& req, Response& res);
  Awaitable<void> handle_create_project(Request& req, Response& res);
  Awaitable<void> handle_set_project_primary_node(Request& req, Response& res);
  Awaitable<void> handle_list_preferences(Request& req, Response& res);
  Awaitable<void> handle_set_preference(Request& req, Response& res);

  // ---- modelprovider.cpp ----
  Awaitable<void> handle_list_model_presets(Request& req, Response& res);
  Awaitable<void> handle_get_model_provider(Request& req, Response& res);
  Awaitable<void> handle_put_model_provider(Request& req, Response& res);
  Awaitable<void> handle_test_model_provider(Request& req, Response& res);
  // The bound of one connectivity probe.
  Duration model_probe_timeout = std::chrono::seconds(20);

  // ---- automations.cpp ----
  Awaitable<void> handle_list_automations(Request& req, Response& res);
  Awaitable<void> handle_create_automation(Request& req, Response& res);
  Awaitable<void> handle_update_automation(Request& req, Response& res);
  Awaitable<void> handle_delete_automation(Request& req, Response& res);
  Awaitable<void> handle_run_automation(Request& req, Response& res);

 private:
  // A 501 for a route whose handler is not built yet.
  static void not_implemented(Response& res);
};

}  // namespace malvoss::controlplane::api
