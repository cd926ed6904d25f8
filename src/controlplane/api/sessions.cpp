// Session and permission endpoints: each checks its inputs, forwards one node method and relays
// the node's result bytes unchanged. The control plane keeps no session data of its own.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "agentd/protocol/methods.hpp"
#include "controlplane/api/api.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {
namespace {

namespace json = platform::json;
namespace proto = agentd::protocol;

// Browser bodies.
struct CreateSessionRequest {
  // The node to create the session on. The route has no node in its path, so this value is what
  // allow_node and the lookup work with.
  std::string node_id;
  // Must be non-empty and absolute; sent to the node as received.
  std::string directory;
  static constexpr auto json_record() {
    using T = CreateSessionRequest;
    return json::record("createSessionRequest", json::field("node_id", &T::node_id),
                        json::field("directory", &T::directory));
  }
};
struct RenameRequest {
  // Trimmed before it is checked and sent, unlike the prompt text.
  std::string title;
  static constexpr auto json_record() {
    return json::record("sessionRenameRequest", json::field("title", &RenameRequest::title));
  }
};
struct PromptRequest {
  std::string text;
  // Required, but not interpreted here: it is passed on to the node.
  std::string idempotency_key;
  // Optional; when empty it is left out of the node's parameters.
  std::string model;
  static constexpr auto json_record() {
    using T = PromptRequest;
    return json::record("promptRequest", json::field("text", &T::text),
                        json::field("idempotency_key", &T::idempotency_key), json::field("model", &T::model));
  }
};
struct PermissionReplyRequest {
  // Exactly "once", "always" or "reject".
  std::string decision;
  // Optional free text, forwarded without a check or a trim.
  std::string message;
  static constexpr auto json_record() {
    using T = PermissionReplyRequest;
    return json::record("permissionReplyRequest", json::field("decision", &T::decision),
                        json::field("message", &T::message));
  }
};

// A query value that must be a decimal integer of at least `min`: the inner nullopt when it is
// absent or empty, the outer nullopt when it is not such a number.
std::optional<std::optional<std::int64_t>> query_int(const Request& req, std::string_view key,
                                                     std::int64_t min) {
  // With `min` 1: no value gives an engaged outer optional holding nothing, "5" gives 5, and "0",
  // "-3" and "ten" all give an empty outer one. Callers test the outer level for the 400 answer
  // and then use value_or on the inner.
  const auto raw = req.query_value(key);
  // The explicit type matters: a bare std::nullopt here would empty the outer optional and turn an
  // absent parameter into a 400.
  if (raw.empty()) return std::optional<std::int64_t>{};
  auto v = platform::parse_int(raw, 10);
  // The parse result is tested first because `*v` is valid only when parsing succeeded.
  if (!v || *v < min) return std::nullopt;
  return std::optional<std::int64_t>{*v};
}

// Returns an owned string because it goes straight into the parameter structs.
std::string path_session(const Request& req) { return std::string(req.path_value("sessionID")); }
// Returns a view into the request, so use it only while the request lives; forward makes its own
// copy.
std::string_view path_node(const Request& req) { return req.path_value("nodeID"); }

bool is_abs(std::string_view dir) { return platform::filepath::is_abs(dir); }

// Calls the node with `params` and relays its result bytes, or answers its error.
template <class Params, class Result>
Awaitable<void> forward(API& api, Request& req, Response& res, std::string_view node_view,
                        const proto::Method<Params, Result>& method, const Params& params) {
  // `params` is only a reference. That holds because each caller awaits forward at once, which
  // keeps the parameters alive in the caller's suspended frame.
  auto ctx = req.context();
  std::string node_id(node_view);
  auto result = co_await api.call_method(ctx, std::move(node_id), method, params);
  // The HTTP status is chosen in write_agent_error: a fault reported by the agent becomes 502, a
  // timeout 504 and an offline node 409.
  if (!result) {
    API::write_agent_error(res, result.error());
    co_return;
  }
  // The text is not parsed again, so even a bare `null` from the node is a 200 answer.
  API::write_raw_json(res, 200, result->text);
}

}  // namespace

Awaitable<void> API::handle_list_sessions(Request& req, Response& res) {
  const auto node_id = req.query_value("node");
  if (node_id.empty()) {
    write_api_error(res, 400, "invalid_request", "node is required");
    co_return;
  }
  // On refusal allow_node has already written the response, so the handler only returns; writing
  // again would answer twice.
  if (!co_await allow_node(req, res, node_id)) co_return;
  // The directory is optional here and, unlike in create and diff, not checked for being absolute:
  // " /w" reaches the node with its space.
  const proto::SessionListParams params{req.query_value("directory")};
  co_await forward(*this, req, res, node_id, proto::kSessionList, params);
}

// Checks run from cheap to costly: the body's own fields, access to the node, the stored node
// record, and last the call to the node.
Awaitable<void> API::handle_create_session(Request& req, Response& res) {
  CreateSessionRequest body;
  // Every decoding failure gets the same message, whatever `s` holds.
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  if (body.node_id.empty()) {
    write_api_error(res, 400, "invalid_request", "node_id is required");
    co_return;
  }
  if (body.directory.empty()) {
    write_api_error(res, 400, "invalid_request", "directory is required");
    co_return;
  }
  if (!is_abs(body.directory)) {
    write_api_error(res, 400, "invalid_request", "directory must be absolute");
    co_return;
  }
  // Comes before the lookup, so a caller without access gets 404 and never reaches the 409 that
  // tells about the node's capabilities.
  if (!co_await allow_node(req, res, body.node_id)) co_return;
  auto ctx = req.context();
  // Holds its own copies of the context and the node id, so the job does not refer to this
  // coroutine's locals.
  auto lookup = [this, ctx, node_id = body.node_id] { return find_node(ctx, node_id); };
  auto found = co_await pool->run(ctx, std::move(lookup));
  // Two levels again: an empty `found` means the lookup itself failed (500), while an empty
  // `*found` means it worked but there is no such node (404).
  if (!found) {
    write_api_error(res, 500, "internal_error", "internal error");
    co_return;
  }
  if (!*found) {
    write_api_error(res, 404, "not_found", "node not found");
    co_return;
  }
  const auto& caps = (*found)->capabilities;
  // An empty list counts as unknown rather than as "supports nothing", so the call goes ahead. A
  // node listing only "session.list" is refused with 409 before it is called.
  if (!caps.empty() && std::find(caps.begin(), caps.end(), proto::kSessionCreate.name) == caps.end()) {
    write_api_error(res, 409, "capability_unavailable", "node agent does not support session.create");
    co_return;
  }
  const proto::SessionCreateParams params{body.directory};
  co_await forward(*this, req, res, body.node_id, proto::kSessionCreate, params);
}

Awaitable<void> API::handle_rename_session(Request& req, Response& res) {
  RenameRequest body;
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  // Trimming comes before the check, so " \t " is refused as missing and "  New name \n" is sent
  // as "New name".
  const std::string title(platform::trim_space(body.title));
  if (title.empty()) {
    write_api_error(res, 400, "invalid_request", "title is required");
    co_return;
  }
  const proto::SessionRenameParams params{path_session(req), title};
  co_await forward(*this, req, res, path_node(req), proto::kSessionRename, params);
}

Awaitable<void> API::handle_delete_session(Request& req, Response& res) {
  const proto::SessionDeleteParams params{path_session(req)};
  co_await forward(*this, req, res, path_node(req), proto::kSessionDelete, params);
}

Awaitable<void> API::handle_session_messages(Request& req, Response& res) {
  // The minimum of 1 keeps 0 free to mean "not given" further down.
  auto limit = query_int(req, "limit", 1);
  if (!limit) {
    write_api_error(res, 400, "invalid_request", "limit must be a positive integer");
    co_return;
  }
  // An absent limit becomes 0, which is left out of the encoded parameters; an explicit `limit=0`
  // was already refused above. The cursor is passed on unchecked.
  const proto::SessionMessagesParams params{path_session(req), limit->value_or(0), req.query_value("cursor")};
  co_await forward(*this, req, res, path_node(req), proto::kSessionMessages, params);
}

Awaitable<void> API::handle_list_session_children(Request& req, Response& res) {
  // The directory is optional and unchecked here; when empty it is omitted from the parameters.
  const proto::SessionChildrenParams params{path_session(req), req.query_value("directory")};
  co_await forward(*this, req, res, path_node(req), proto::kSessionChildren, params);
}

Awaitable<void> API::handle_session_prompt(Request& req, Response& res) {
  PromptRequest body;
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  // The trim serves only this test: "  " is refused, but "  hi  " is forwarded with its spaces.
  if (platform::trim_space(body.text).empty()) {
    write_api_error(res, 400, "invalid_request", "text is required");
    co_return;
  }
  if (body.idempotency_key.empty()) {
    write_api_error(res, 400, "invalid_request", "idempotency_key is required");
    co_return;
  }
  // The text goes as typed; the node chooses the model when the browser names none.
  const proto::SessionPromptParams params{path_session(req), body.text, body.idempotency_key, body.model};
  co_await forward(*this, req, res, path_node(req), proto::kSessionPrompt, params);
}

Awaitable<void> API::handle_session_diff(Request& req, Response& res) {
  const auto directory = req.query_value("directory");
  if (directory.empty()) {
    write_api_error(res, 400, "invalid_request", "directory is required");
    co_return;
  }
  if (!is_abs(directory)) {
    write_api_error(res, 400, "invalid_request", "directory must be absolute");
    co_return;
  }
  // Zero is allowed here, unlike for `limit`. An absent value also becomes 0 below, so the node
  // sees no difference between `context=0` and no context.
  auto context = query_int(req, "context", 0);
  if (!context) {
    write_api_error(res, 400, "invalid_request", "context must be a non-negative integer");
    co_return;
  }
  const std::string node_id(path_node(req));
  // Goes further than the route's guard: a node that is stored but offline is refused here with
  // 409, before any call is tried. The answer is already written when this returns false.
  if (!co_await require_node(req, res, node_id)) co_return;
  const proto::SessionDiffParams params{path_session(req), directory, req.query_value("from"),
                                        req.query_value("to"), context->value_or(0)};
  co_await forward(*this, req, res, node_id, proto::kSessionDiff, params);
}

Awaitable<void> API::handle_session_interrupt(Request& req, Response& res) {
  const std::string node_id(path_node(req));
  // The same early online check as in handle_session_diff; no request body is read.
  if (!co_await require_node(req, res, node_id)) co_return;
  const proto::SessionInterruptParams params{path_session(req)};
  co_await forward(*this, req, res, node_id, proto::kSessionInterrupt, params);
}

Awaitable<void> API::handle_permission_reply(Request& req, Response& res) {
  PermissionReplyRequest body;
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  // Separates a blank decision ("required") from a wrong one. " once" passes this test, since the
  // trim is not kept, and fails the next.
  if (platform::trim_space(body.decision).empty()) {
    write_api_error(res, 400, "invalid_request", "decision is required");
    co_return;
  }
  // The comparison is exact, so "Once" and " once" are refused rather than normalized.
  if (body.decision != "once" && body.decision != "always" && body.decision != "reject") {
    write_api_error(res, 400, "invalid_request", "decision must be once, always or reject");
    co_return;
  }
  const proto::PermissionReplyParams params{path_session(req), std::string(req.path_value("permissionID")),
                                            body.decision, body.message};
  co_await forward(*this, req, res, path_node(req), proto::kPermissionReply, params);
}

Awaitable<void> API::handle_list_permissions(Request& req, Response& res) {
  const proto::PermissionListParams params{path_session(req)};
  co_await forward(*this, req, res, path_node(req), proto::kPermissionList, params);
}

}  // namespace malvoss::controlplane::api
