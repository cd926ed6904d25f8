/*
 * Keeps a record of what an agent session reports and answers the requests the agent makes of its
 * host. Session updates are stored whole and also folded into message text, tool call states and
 * counts by kind; snapshot() copies the result out. Permission and form requests go to a bridge if
 * one is set, and otherwise are answered from the policy or from the form's schema. One mutex
 * guards the shared state, and it is released before a sink or bridge runs, so these may call back
 * into the client.
 */
#include <boost/json.hpp>

#include <fmt/format.h>

#include <utility>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/bridges.hpp"
#include "agent/runtime/jsonrpc/jsonrpc.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::acp {

namespace bj = boost::json;
using platform::fail;

namespace {

struct MethodData {
  std::string method{};
  static constexpr auto json_record() {
    using T = MethodData;
    return json::record("MethodData", json::field("method", &T::method));
  }
};

// Already encoded JSON, so the quotes belong to the value.
const json::RawJson kYes{R"("yes")"};

json::RawJson raw_of(const bj::value& v) {
  auto text = json::encode(v);
  return text ? json::RawJson{std::move(*text)} : kYes;
}

}  // namespace

// Picks an answer for one form field: the first "const" under oneOf, then under anyOf, then the
// first enum entry, then "yes". Choices without a "const" are skipped, so oneOf
// [{"title":"none"},{"const":"x"}] gives "x", and enum [3,4] gives the number 3. Unparsable schema
// text also gives "yes".
json::RawJson first_schema_value(const json::RawJson& property) {
  auto tree = json::parse(property.text);
  if (!tree || !tree->is_object()) return kYes;
  const auto& obj = tree->as_object();
  for (const char* list : {"oneOf", "anyOf"}) {
    const auto* items = obj.if_contains(list);
    if (items == nullptr || !items->is_array()) continue;
    for (const auto& item : items->as_array()) {
      if (!item.is_object()) continue;
      if (const auto* c = item.as_object().if_contains("const")) return raw_of(*c);
    }
  }
  if (const auto* e = obj.if_contains("enum"); e != nullptr && e->is_array() && !e->as_array().empty()) {
    return raw_of(e->as_array().front());
  }
  return kYes;
}

Client::Client(std::shared_ptr<Stats> stats, platform::Clock& clock) : stats_(std::move(stats)), clock_(clock) {
  last_activity_ = clock_.now();
}

void Client::set_permission_bridge(std::shared_ptr<PermissionBridge> bridge) {
  std::lock_guard lk(mu_);
  permission_bridge_ = std::move(bridge);
}

void Client::set_form_bridge(std::shared_ptr<FormBridge> bridge) {
  std::lock_guard lk(mu_);
  form_bridge_ = std::move(bridge);
}

void Client::set_update_sink(UpdateSink sink) {
  std::lock_guard lk(mu_);
  update_sink_ = std::move(sink);
}

void Client::set_permission_policy(std::string_view policy) {
  std::lock_guard lk(mu_);
  // Normalized once here, because request_permission compares the text exactly: "  Reject " is
  // stored as "reject". Other values, the empty one included, lead to the allow choice.
  permission_policy_ = platform::to_lower(platform::trim_space(policy));
}

void Client::touch() {
  const auto now = clock_.now();
  std::lock_guard lk(mu_);
  last_activity_ = now;
}

platform::TimePoint Client::last_activity() const {
  std::lock_guard lk(mu_);
  return last_activity_;
}

ClientSnapshot Client::snapshot() const {
  std::lock_guard lk(mu_);
  ClientSnapshot s;
  // The whole copy is made under one lock, so the history, text and counts agree with each other.
  // Its cost grows with the number of updates kept.
  s.updates.assign(updates_.begin(), updates_.end());
  s.update_count = updates_.size();
  s.text = text_;
  s.tool_calls.reserve(tool_calls_.size());
  for (const auto& [_, t] : tool_calls_) s.tool_calls.push_back(t);
  s.kinds = kinds_;
  s.elicitations = elicitations_;
  s.permissions = permissions_;
  return s;
}

// The caller must hold mu_; nothing is locked here, and session_update calls it with the lock
// taken.
void Client::observe(const SessionNotification& n) {
  const auto& u = n.update;
  const std::string& kind = u.session_update;
  if (kind == "agent_message_chunk") {
    ++kinds_[kind];
    // A chunk that is not text is counted but adds nothing: "he", an image and "llo" give a count
    // of 3 and the text "hello".
    if (u.content.block && u.content.block->is_text()) text_.append(u.content.block->text);
  } else if (kind == "agent_thought_chunk") {
    ++kinds_[kind];
  } else if (kind == "tool_call") {
    ++kinds_[kind];
    // A repeated id replaces the whole earlier state, its raw output included.
    tool_calls_.insert_or_assign(u.tool_call_id, ToolCallState{u.tool_call_id, u.title.value_or(""), u.kind.value_or(""),
                                                               u.status.value_or(""), u.raw_input, {}});
  } else if (kind == "tool_call_update") {
    ++kinds_[kind];
    // An update may come for an id not seen before, and then starts a new entry. For a known id,
    // only the fields the update carries are changed, so a bare status change keeps the title and
    // raw input.
    auto [it, _] = tool_calls_.try_emplace(u.tool_call_id, ToolCallState{.id = u.tool_call_id});
    auto& t = it->second;
    if (u.title) t.title = *u.title;
    if (u.kind) t.kind = *u.kind;
    if (u.status) t.status = *u.status;
    if (present(u.raw_input)) t.raw_input = u.raw_input;
    if (present(u.raw_output)) t.raw_output = u.raw_output;
  } else if (kind == "usage_update" || kind == "available_commands_update" || kind == "current_mode_update" ||
             kind == "config_option_update" || kind == "session_info_update") {
    ++kinds_[kind];
  } else {
    // Unlisted kinds share one key, which keeps kinds_ small whatever names the agent sends.
    ++kinds_["unknown"];
    if (stats_) stats_->unknown_updates.fetch_add(1);
  }
}

void Client::session_update(const SessionNotification& n) {
  const auto now = clock_.now();
  UpdateSink sink;
  {
    std::lock_guard lk(mu_);
    last_activity_ = now;
    updates_.push_back(n);
    observe(n);
    sink = update_sink_;
  }
  // Runs after the update is recorded, so a snapshot taken inside the sink already includes it.
  if (sink) sink(n);
}

Result<RequestPermissionResponse> Client::request_permission(const Context& ctx, const RequestPermissionRequest& req) {
  const auto now = clock_.now();
  std::shared_ptr<PermissionBridge> bridge;
  std::string policy;
  {
    std::lock_guard lk(mu_);
    last_activity_ = now;
    // Recorded before the outcome is known, so cancelled requests appear in the snapshot too.
    permissions_.push_back(req);
    bridge = permission_bridge_;
    policy = permission_policy_;
  }
  if (bridge) return bridge->handle_permission(ctx, req);
  if (auto e = ctx.err()) return fail(*e);
  // The kind decides first, not the position: with allow_always listed before allow_once, the
  // default policy takes allow_once. If no kind matches, the first option with an id is used, and
  // with no such option the outcome is cancelled.
  const std::string_view wanted = policy == "reject" ? "reject_once" : "allow_once";
  for (const auto& o : req.options) {
    if (o.kind == wanted) return RequestPermissionResponse::selected(o.option_id);
  }
  for (const auto& o : req.options) {
    if (!o.option_id.empty()) return RequestPermissionResponse::selected(o.option_id);
  }
  return RequestPermissionResponse::cancelled();
}

Result<CreateElicitationResponse> Client::create_elicitation(const Context& ctx, const CreateElicitationRequest& req) {
  if (auto e = ctx.err()) return fail(*e);
  std::shared_ptr<FormBridge> bridge;
  {
    std::lock_guard lk(mu_);
    bridge = form_bridge_;
  }
  if (bridge) return bridge->handle_form(ctx, req);
  if (!req.is_form()) return CreateElicitationResponse{"decline", {}};
  ElicitationRecord rec;
  rec.message = req.message;
  if (req.requested_schema) rec.properties = req.requested_schema->properties;
  for (const auto& [key, schema] : rec.properties) rec.answered.emplace(key, first_schema_value(schema));
  // Copies the answers before rec is moved into the history below.
  CreateElicitationResponse answer{"accept", rec.answered};
  const auto now = clock_.now();
  {
    std::lock_guard lk(mu_);
    last_activity_ = now;
    elicitations_.push_back(std::move(rec));
  }
  return answer;
}

Error Client::method_not_found(std::string_view method) {
  auto data = json::encode(MethodData{std::string(method)});
  return rpc_error(RpcError{jsonrpc::kMethodNotFound, "Method not found", json::RawJson{data ? *data : std::string()}});
}

}  // namespace malvoss::agent::runtime::acp
