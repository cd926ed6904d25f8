/*
 * Turns an ACP agent's permission requests and elicitation forms into node events, blocks the
 * asking call until a person's answer arrives, and converts that answer into the reply. Both
 * bridges follow one path: the handler makes an id, registers a one-slot channel under it in
 * pending_, emits the event and waits; the matching write method takes the entry out by id and
 * sends into its channel. Registration has to come before the emit, because an answer may arrive
 * as soon as the event is out. The free functions hold the rules for keys, payloads, option
 * choice, question parsing and answer content, and touch no bridge state.
 */
#include "agent/runtime/acp/bridges.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/translator.hpp"
#include "core/logs/logs.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::acp {

namespace bj = boost::json;
namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

namespace {

// Compiled once, on first use. Group 1 holds the digits and group 2 is either "_custom" or empty,
// so "q12_custom" yields "12" and "_custom"; question_slots relies on group 2 to tell a question
// from its free-text companion.
const platform::Regex& question_key_pattern() {
  static const platform::Regex re = platform::Regex::must_compile(R"(^q(\d+)(_custom)?$)");
  return re;
}

// Each bridge takes this once as its nonce. It keeps ids from bridges created at different times
// apart, while seq_ separates the requests within one bridge.
std::int64_t unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const NodeEventMetadata kEngine{{"engine", "opencode"}};

// The member's value when it is a string, trimmed; else "".
std::string string_field(const bj::object& obj, std::string_view member) {
  const auto* v = obj.if_contains(member);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(trim_space(std::string_view(v->as_string())));
}

// Text that doesn't parse, or isn't an object, becomes an empty object, so a malformed question
// schema still gives a question with default header and text and no options.
bj::object schema_object(const json::RawJson& raw) {
  auto tree = json::parse(raw.text);
  if (!tree || !tree->is_object()) return {};
  return std::move(tree->as_object());
}

// An enum element as text: a string as it is, a number in its decimal form, null as "<nil>".
std::string enum_label(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return std::string(v.as_string());
    case bj::kind::int64:
      return std::to_string(v.as_int64());
    case bj::kind::uint64:
      return std::to_string(v.as_uint64());
    case bj::kind::double_: {
      std::string out;
      // A number that can't be written yields "", which schema_options then skips.
      if (!json::append_float(out, v.as_double())) return {};
      return out;
    }
    case bj::kind::bool_:
      return v.as_bool() ? "true" : "false";
    case bj::kind::null:
      return "<nil>";
    default: {
      auto text = json::encode(v);
      return text ? *text : std::string();
    }
  }
}

// Options from oneOf and anyOf are collected together, in that order. The enum list is read only
// when those two gave nothing.
std::vector<QuestionOption> schema_options(const bj::object& schema) {
  std::vector<QuestionOption> out;
  for (const char* list : {"oneOf", "anyOf"}) {
    const auto* items = schema.if_contains(list);
    if (items == nullptr || !items->is_array()) continue;
    for (const auto& item : items->as_array()) {
      if (!item.is_object()) continue;
      const auto& o = item.as_object();
      std::string label = string_field(o, "const");
      // A const that is missing, blank or not a string falls back to the title. The label is also
      // the value accept_elicitation sends back, so an item with neither is dropped.
      if (label.empty()) label = string_field(o, "title");
      if (label.empty()) continue;
      out.push_back(QuestionOption{std::move(label), string_field(o, "description")});
    }
  }
  if (!out.empty()) return out;
  const auto* e = schema.if_contains("enum");
  if (e == nullptr || !e->is_array()) return out;
  for (const auto& v : e->as_array()) {
    std::string label = enum_label(v);
    // "<nil>" is how enum_label renders null, so null elements drop out here: [1,null,"x",""]
    // leaves the options "1" and "x".
    if (label.empty() || label == "<nil>") continue;
    out.push_back(QuestionOption{std::move(label), {}});
  }
  return out;
}

json::RawJson json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return json::RawJson{std::move(out)};
}

}  // namespace

// ---- Permission ----

std::string permission_key(const ToolCallUpdate& call) {
  // Trimming and lower-casing make " Edit " and "edit" share one rule. The resource is then the
  // first non-empty of the input path, command, cmd and title.
  const std::string kind = platform::to_lower(trim_space(call.kind.value_or("")));
  std::string resource = raw_input_path(call.raw_input);
  if (resource.empty() && present(call.raw_input)) {
    auto tree = json::parse(call.raw_input.text);
    if (tree && tree->is_object()) {
      resource = string_field(tree->as_object(), "command");
      if (resource.empty()) resource = string_field(tree->as_object(), "cmd");
    }
  }
  if (resource.empty()) resource = std::string(trim_space(call.title.value_or("")));
  // An empty key means that no rule can apply: handle_permission skips the lookup and
  // write_decision stores nothing.
  if (kind.empty() || resource.empty()) return {};
  std::string key = kind;
  // The NUL marks where the kind ends; with plain joining, "a" + "bc" and "ab" + "c" would give
  // the same key.
  key.push_back('\0');
  key.append(resource);
  return key;
}

namespace {

// Three kinds map to fixed tool names, and another non-empty kind is used as the name itself. Only
// a call without a kind has its name taken from the title. The result may be empty, which
// permission_payload replaces with "tool".
std::string tool_name_for_permission(const ToolCallUpdate& call) {
  const std::string kind = platform::to_lower(trim_space(call.kind.value_or("")));
  if (kind == "edit") return "write";
  if (kind == "read") return "read";
  if (kind == "execute") return "bash";
  if (!kind.empty()) return display_tool_name(call.kind.value_or(""));
  return display_tool_name(tool_name_from_update("", call.title.value_or("")));
}

}  // namespace

ApprovalRequestedPayload permission_payload(const std::string& request_id, const ToolCallUpdate& call) {
  std::string name = tool_name_for_permission(call);
  if (name.empty()) name = "tool";
  std::string description(trim_space(call.title.value_or("")));
  if (description.empty()) description = name;  // before the display mapping
  ApprovalRequestedPayload p;
  p.request_id = request_id;
  p.tool_name = display_tool_name(name);
  p.tool_call_id = call.tool_call_id;
  p.description = std::move(description);
  if (auto args = marshal_arguments(call.raw_input); !args.empty()) p.arguments = json::RawJson{std::move(args)};
  p.metadata = kEngine;
  return p;
}

// Anything unrecognised becomes "deny", so "yes" and "" refuse. Normalising twice changes nothing,
// which lets permission_response accept raw and already normalised actions alike.
std::string normalize_action(std::string_view action) {
  std::string a = platform::to_lower(trim_space(action));
  if (a == "always" || a == "approve") return a;
  return "deny";
}

RequestPermissionResponse permission_response(std::string_view action, const std::vector<PermissionOption>& options) {
  const std::string a = normalize_action(action);
  // "always" also picks the one-time option: the standing rule lives in the bridge's always_ set,
  // not with the agent.
  const std::string_view kind = a == "deny" ? "reject_once" : "allow_once";
  const std::string_view fallback = a == "deny" ? "reject" : "once";
  // The whole list is searched by kind before any id is tried, so a matching kind late in the list
  // still wins over an earlier fallback id.
  for (const auto& o : options) {
    if (o.kind == kind) return RequestPermissionResponse::selected(o.option_id);
  }
  for (const auto& o : options) {
    if (o.option_id == fallback) return RequestPermissionResponse::selected(o.option_id);
  }
  return RequestPermissionResponse::cancelled();
}

PermissionBridge::PermissionBridge(std::string session_id, EmitFn emit)
    : session_id_(std::move(session_id)), emit_(std::move(emit)), nonce_(unix_nanos()) {
  if (!emit_) emit_ = [](NodeEvent) -> Status { return {}; };
}

std::size_t PermissionBridge::pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

Result<RequestPermissionResponse> PermissionBridge::handle_permission(const Context& ctx,
                                                                      const RequestPermissionRequest& req) {
  const std::string key = permission_key(req.tool_call);
  if (!key.empty()) {
    bool always = false;
    {
      std::lock_guard lk(mu_);
      always = always_.contains(key);
    }
    if (always) {
      logs::debugf("acp permission auto-approved by in-execution always rule: session={} key={}", session_id_, key);
      return permission_response("approve", req.options);
    }
  }
  // fetch_add returns the old value, so the first id ends in 1. The atomic counter lets concurrent
  // requests get distinct ids without taking the lock.
  const std::string id = fmt::format("acp-{}-{}", nonce_, seq_.fetch_add(1) + 1);
  platform::Chan<ApprovalDecision> decisions(1);
  {
    std::lock_guard lk(mu_);
    pending_.insert_or_assign(id, Pending{decisions, key});
  }
  // Erases the entry on every way out, including a failed emit. Erasing an id that write_decision
  // has already removed does nothing. It must be declared after id, which it refers to, so that it
  // is destroyed first.
  struct Forget {
    PermissionBridge& b;
    const std::string& id;
    ~Forget() {
      std::lock_guard lk(b.mu_);
      b.pending_.erase(id);
    }
  } forget{*this, id};

  NodeEvent ev;
  ev.type = std::string(kEventApprovalRequested);
  ev.payload = permission_payload(id, req.tool_call);
  if (auto s = emit_(std::move(ev)); !s) return fail(platform::wrap(s.error(), "emit approval request"));
  auto decision = decisions.recv(ctx);
  // An ended wait is a normal "cancelled" reply, not an error; only a failed emit makes the call
  // fail.
  if (!decision) return RequestPermissionResponse::cancelled();
  return permission_response(decision->action, req.options);
}

Status PermissionBridge::write_decision(const std::string& request_id, const std::string& action) {
  std::optional<Pending> entry;
  {
    // Finding and removing the entry under one lock lets exactly one writer take it; a second
    // decision for the same id gets ErrUnknownRequestID.
    std::lock_guard lk(mu_);
    auto it = pending_.find(request_id);
    if (it != pending_.end()) {
      entry = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!entry) {
    return fail(Error::with_causes(fmt::format("{}: {}", ErrUnknownRequestID, request_id), {ErrUnknownRequestID}));
  }
  const std::string a = normalize_action(action);
  if (!entry->decisions.try_send(ApprovalDecision{request_id, a, {}})) {
    return fail(fmt::format("approval {} is already resolved", request_id));
  }
  // The rule is stored only after the decision was delivered, so a failed send leaves none.
  // Requests already waiting with the same key aren't released by it, since handle_permission
  // consults always_ only on entry.
  if (a == "always" && !entry->key.empty()) {
    std::lock_guard lk(mu_);
    always_.insert(entry->key);
  }
  return {};
}

// ---- Questions ----

bool is_question_key(std::string_view key) { return question_key_pattern().match(key); }

std::vector<QuestionSlot> question_slots(const CreateElicitationRequest& req) {
  std::vector<QuestionSlot> slots;
  if (!req.requested_schema) return slots;
  const auto& props = req.requested_schema->properties;
  std::vector<std::pair<std::int64_t, std::string>> keys;
  for (const auto& [key, _] : props) {
    auto m = question_key_pattern().find_submatch(key);
    // Companion keys such as "q1_custom" make no slot of their own; they only set the custom flag
    // of their question below.
    if (!m || !(*m)[2].empty()) continue;
    const std::string& digits = (*m)[1];
    std::int64_t index = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Digits too large for int64 make from_chars report an error, and the property is skipped.
    if (ec != std::errc() || p != digits.data() + digits.size()) continue;
    keys.emplace_back(index, key);
  }
  // Sorting by number puts q10 after q2, which textual order would not.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, key] : keys) {
    const bj::object schema = schema_object(props.at(key));
    QuestionItem item;
    item.header = string_field(schema, "title");
    if (item.header.empty()) item.header = fmt::format("q{}", index);
    item.question = string_field(schema, "description");
    if (item.question.empty()) item.question = req.message;
    item.custom = props.contains(fmt::format("q{}_custom", index));
    item.options = schema_options(schema);
    item.multi_select = string_field(schema, "type") == "array";
    slots.push_back(QuestionSlot{std::move(key), std::move(item)});
  }
  return slots;
}

// Answers belong to slots by position. A slot without an answer still gets an entry: "" for a
// single choice, [] for a multiple one.
std::map<std::string, json::RawJson> accept_elicitation(const std::vector<QuestionSlot>& slots,
                                                        const std::vector<std::vector<std::string>>& answers) {
  std::map<std::string, json::RawJson> content;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    std::vector<std::string> selected;
    std::string custom;
    if (i < answers.size()) {
      for (const auto& raw : answers[i]) {
        const std::string_view a = trim_space(raw);
        if (a.empty()) continue;
        const bool is_label = std::any_of(slot.item.options.begin(), slot.item.options.end(),
                                          [&](const QuestionOption& o) { return o.label == a; });
        if (is_label) {
          // Text equal to an option label counts as a choice. Other text is kept only if the
          // question allows custom answers, and the last such text wins.
          selected.emplace_back(a);
        } else if (slot.item.custom) {
          custom = std::string(a);
        }
      }
    }
    if (slot.item.multi_select) {
      std::string list = "[";
      for (std::size_t k = 0; k < selected.size(); ++k) {
        if (k > 0) list.push_back(',');
        json::append_quoted(list, selected[k]);
      }
      list.push_back(']');
      content[slot.key] = json::RawJson{std::move(list)};
    } else {
      // With no label chosen, the custom text fills the main key as well, so "other" alone gives
      // both q1 and q1_custom the value "other".
      content[slot.key] = json_string(!selected.empty() ? selected.front() : custom);
    }
    if (!custom.empty()) content[slot.key + "_custom"] = json_string(custom);
  }
  return content;
}

FormBridge::FormBridge(std::string session_id, std::shared_ptr<Stats> stats, EmitFn emit)
    : session_id_(std::move(session_id)), stats_(std::move(stats)), emit_(std::move(emit)), nonce_(unix_nanos()) {
  if (!emit_) emit_ = [](NodeEvent) -> Status { return {}; };
}

std::size_t FormBridge::pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

void FormBridge::set_pending_question_tool_call(std::string_view tool_call_id) {
  std::lock_guard lk(mu_);
  pending_question_tool_call_ = std::string(trim_space(tool_call_id));
}

void FormBridge::resolve_question_tool_call(std::string_view tool_call_id) {
  std::lock_guard lk(mu_);
  // An id other than the pending one leaves the marker in place, so the end of an unrelated tool
  // call doesn't affect it.
  if (pending_question_tool_call_ == trim_space(tool_call_id)) pending_question_tool_call_.clear();
}

CreateElicitationResponse FormBridge::decline() {
  if (stats_) stats_->form_declines.fetch_add(1);
  return CreateElicitationResponse{"decline", {}};
}

Result<CreateElicitationResponse> FormBridge::handle_form(const Context& ctx, const CreateElicitationRequest& req) {
  if (!req.is_form()) return decline();
  auto slots = question_slots(req);
  bool question_form = false;
  {
    std::lock_guard lk(mu_);
    // While a question tool call is pending, other property names are tolerated. Otherwise each
    // property must be a question key, so {q1, name} is declined.
    if (!pending_question_tool_call_.empty()) {
      question_form = true;
    } else if (req.requested_schema && !req.requested_schema->properties.empty()) {
      question_form = std::all_of(req.requested_schema->properties.begin(), req.requested_schema->properties.end(),
                                  [](const auto& p) { return is_question_key(p.first); });
    }
  }
  // The slot check still matters after the key check: a form holding only "q1_custom" passes the
  // pattern but has no question to ask.
  if (slots.empty() || !question_form) return decline();

  const std::string id = fmt::format("acp-q-{}-{}", nonce_, seq_.fetch_add(1) + 1);
  platform::Chan<QuestionAnswer> answers(1);
  std::string tool_call;
  {
    std::lock_guard lk(mu_);
    pending_.insert_or_assign(id, answers);
    tool_call = pending_question_tool_call_;
  }
  struct Forget {
    FormBridge& b;
    const std::string& id;
    ~Forget() {
      std::lock_guard lk(b.mu_);
      b.pending_.erase(id);
    }
  } forget{*this, id};

  QuestionAskedPayload p;
  p.request_id = id;
  p.session_id = session_id_;
  // The questions go out in slot order, which is what lets accept_elicitation match answers[i] to
  // slots[i].
  for (const auto& s : slots) p.questions.push_back(s.item);
  p.tool_call_id = std::move(tool_call);
  p.metadata = kEngine;
  NodeEvent ev;
  ev.type = std::string(kEventQuestionAsked);
  ev.payload = std::move(p);
  if (auto s = emit_(std::move(ev)); !s) return fail(platform::wrap(s.error(), "emit question request"));
  auto got = answers.recv(ctx);
  if (!got) return CreateElicitationResponse{"cancel", {}};
  return CreateElicitationResponse{"accept", accept_elicitation(slots, got->answers)};
}

Status FormBridge::write_answer(const std::string& request_id, const std::vector<std::vector<std::string>>& answers) {
  std::optional<platform::Chan<QuestionAnswer>> ch;
  {
    // As with permission decisions, taking the entry out under the lock makes the first answer the
    // only one accepted.
    std::lock_guard lk(mu_);
    auto it = pending_.find(request_id);
    if (it != pending_.end()) {
      ch = it->second;
      pending_.erase(it);
    }
  }
  if (!ch) {
    return fail(Error::with_causes(fmt::format("{}: {}", ErrUnknownRequestID, request_id), {ErrUnknownRequestID}));
  }
  if (!ch->try_send(QuestionAnswer{request_id, answers})) return fail(fmt::format("question {} is already resolved", request_id));
  return {};
}

}  // namespace malvoss::agent::runtime::acp
