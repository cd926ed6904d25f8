// Node events: the one stream every runtime reports an execution through. Each of the thirteen
// event types has its payload record; the payload of an event is a variant of those records (or
// none), so a consumer sees a payload of the wrong record type as a case of its own. A payload
// may also come as a reference (PayloadRef, possibly null) to its record; payload_as looks
// through a present one.
//
// Producers set only `type`, `payload`, `execution_id` and `trace_id`; `id` stays empty and
// `occurred_at` at the zero time. The constructors below return events with only `type` and
// `payload` set; the emitting runtime or driver fills the two ids.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/types.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::agent {

inline constexpr std::string_view kEventAgentStart = "agent.start";
inline constexpr std::string_view kEventMessageUpdate = "message.update";
inline constexpr std::string_view kEventMessageEnd = "message.end";
inline constexpr std::string_view kEventReasoningUpdate = "reasoning.update";
inline constexpr std::string_view kEventToolExecutionStart = "tool_execution.start";
inline constexpr std::string_view kEventToolExecutionEnd = "tool_execution.end";
inline constexpr std::string_view kEventTodoUpdated = "todo.updated";
inline constexpr std::string_view kEventTodoSnapshot = "todo.snapshot";
inline constexpr std::string_view kEventPlanReady = "plan.ready";
inline constexpr std::string_view kEventQuestionAsked = "question.asked";
inline constexpr std::string_view kEventQuestionAnswered = "question.answered";
inline constexpr std::string_view kEventApprovalRequested = "approval.requested";
inline constexpr std::string_view kEventApprovalResolved = "approval.resolved";

// The agent program started a conversation it can resume later.
struct AgentStartedPayload {
  std::string provider_session_id{};

  static constexpr auto json_record() {
    using T = AgentStartedPayload;
    return json::record("AgentStartedPayload", json::field("provider_session_id", &T::provider_session_id));
  }
};

// Text added to an assistant message since the previous update of the same message.
struct MessageUpdatePayload {
  std::string message_id{};
  std::string role{};
  std::string content{};

  static constexpr auto json_record() {
    using T = MessageUpdatePayload;
    return json::record("MessageUpdatePayload", json::field("message_id", &T::message_id),
                        json::field("role", &T::role), json::field("content", &T::content));
  }
};

// The whole message, with the turn's usage when the program reports it.
struct MessageEndPayload {
  std::string message_id{};
  std::string content{};
  std::optional<Usage> usage{};

  static constexpr auto json_record() {
    using T = MessageEndPayload;
    return json::record("MessageEndPayload", json::field("message_id", &T::message_id),
                        json::field("content", &T::content), json::field("usage", &T::usage, json::omitempty));
  }
};

struct ReasoningUpdatePayload {
  std::string message_id{};
  std::string content{};

  static constexpr auto json_record() {
    using T = ReasoningUpdatePayload;
    return json::record("ReasoningUpdatePayload", json::field("message_id", &T::message_id),
                        json::field("content", &T::content));
  }
};

struct ToolExecutionStartPayload {
  std::string tool_call_id{};
  std::string name{};
  json::RawJson arguments{};

  static constexpr auto json_record() {
    using T = ToolExecutionStartPayload;
    return json::record("ToolExecutionStartPayload", json::field("tool_call_id", &T::tool_call_id),
                        json::field("name", &T::name), json::field("arguments", &T::arguments, json::omitempty));
  }
};

struct ToolExecutionEndPayload {
  std::string tool_call_id{};
  std::string name{};
  bool is_error = false;
  std::string error{};
  json::RawJson result{};
  std::int64_t elapsed_ms = 0;

  static constexpr auto json_record() {
    using T = ToolExecutionEndPayload;
    return json::record("ToolExecutionEndPayload", json::field("tool_call_id", &T::tool_call_id),
                        json::field("name", &T::name), json::field("is_error", &T::is_error),
                        json::field("error", &T::error, json::omitempty),
                        json::field("result", &T::result, json::omitempty),
                        json::field("elapsed_ms", &T::elapsed_ms, json::omitempty));
  }
};

// From a runtime's parser: entries to merge. From the todo tracker: the whole list.
struct TodoUpdatedPayload {
  std::vector<RuntimeTodoItem> items{};

  static constexpr auto json_record() {
    using T = TodoUpdatedPayload;
    return json::record("TodoUpdatedPayload", json::field("items", &T::items));
  }
};

struct TodoSnapshotPayload {
  std::vector<RuntimeTodoItem> items{};

  static constexpr auto json_record() {
    using T = TodoSnapshotPayload;
    return json::record("TodoSnapshotPayload", json::field("items", &T::items));
  }
};

// A plan file written in plan mode.
struct PlanReadyPayload {
  std::string path{};
  std::string display_path{};
  std::string provider_session_id{};

  static constexpr auto json_record() {
    using T = PlanReadyPayload;
    return json::record("PlanReadyPayload", json::field("path", &T::path),
                        json::field("display_path", &T::display_path),
                        json::field("provider_session_id", &T::provider_session_id, json::omitempty));
  }
};

struct QuestionAskedPayload {
  std::string request_id{};
  std::string session_id{};
  std::vector<QuestionItem> questions{};
  std::string tool_call_id{};
  std::string message_id{};
  std::string interaction_type{};  // "plan_confirmation" from the OpenCode runtime
  NodeEventMetadata metadata{};    // "engine": the asking runtime

  static constexpr auto json_record() {
    using T = QuestionAskedPayload;
    return json::record("QuestionAskedPayload", json::field("request_id", &T::request_id),
                        json::field("session_id", &T::session_id), json::field("questions", &T::questions),
                        json::field("tool_call_id", &T::tool_call_id), json::field("message_id", &T::message_id),
                        json::field("interaction_type", &T::interaction_type, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

struct QuestionAnsweredPayload {
  std::string request_id{};
  std::vector<std::vector<std::string>> answers{};

  static constexpr auto json_record() {
    using T = QuestionAnsweredPayload;
    return json::record("QuestionAnsweredPayload", json::field("request_id", &T::request_id),
                        json::field("answers", &T::answers));
  }
};

struct ApprovalRequestedPayload {
  std::string request_id{};
  std::string tool_name{};
  std::string tool_call_id{};
  std::string description{};  // one line for a person
  json::RawJson arguments{};
  NodeEventMetadata metadata{};  // "engine": the asking runtime

  static constexpr auto json_record() {
    using T = ApprovalRequestedPayload;
    return json::record("ApprovalRequestedPayload", json::field("request_id", &T::request_id),
                        json::field("tool_name", &T::tool_name), json::field("tool_call_id", &T::tool_call_id),
                        json::field("description", &T::description),
                        json::field("arguments", &T::arguments, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

struct ApprovalResolvedPayload {
  std::string request_id{};
  std::string action{};
  std::string reason{};

  static constexpr auto json_record() {
    using T = ApprovalResolvedPayload;
    return json::record("ApprovalResolvedPayload", json::field("request_id", &T::request_id),
                        json::field("action", &T::action), json::field("reason", &T::reason, json::omitempty));
  }
};

// A payload handed over by reference; null is a reference to no record.
template <class P>
using PayloadRef = std::shared_ptr<const P>;

// No payload (std::monostate), one of the thirteen records, or a reference to one.
using NodeEventPayload =
    std::variant<std::monostate, AgentStartedPayload, MessageUpdatePayload, MessageEndPayload, ReasoningUpdatePayload,
                 ToolExecutionStartPayload, ToolExecutionEndPayload, TodoUpdatedPayload, TodoSnapshotPayload,
                 PlanReadyPayload, QuestionAskedPayload, QuestionAnsweredPayload, ApprovalRequestedPayload,
                 ApprovalResolvedPayload, PayloadRef<AgentStartedPayload>, PayloadRef<MessageUpdatePayload>,
                 PayloadRef<MessageEndPayload>, PayloadRef<ReasoningUpdatePayload>,
                 PayloadRef<ToolExecutionStartPayload>, PayloadRef<ToolExecutionEndPayload>,
                 PayloadRef<TodoUpdatedPayload>, PayloadRef<TodoSnapshotPayload>, PayloadRef<PlanReadyPayload>,
                 PayloadRef<QuestionAskedPayload>, PayloadRef<QuestionAnsweredPayload>,
                 PayloadRef<ApprovalRequestedPayload>, PayloadRef<ApprovalResolvedPayload>>;

struct NodeEvent {
  std::string id{};  // left empty by the runtimes
  std::string execution_id{};
  std::string trace_id{};
  NodeEventType type{};
  platform::TimePoint occurred_at = platform::kZeroTime;  // left at the zero time by the runtimes
  NodeEventPayload payload{};
  NodeEventMetadata metadata{};

  static constexpr auto json_record() {
    using T = NodeEvent;
    return json::record("NodeEvent", json::field("id", &T::id), json::field("execution_id", &T::execution_id),
                        json::field("trace_id", &T::trace_id), json::field("type", &T::type),
                        json::field("occurred_at", &T::occurred_at),
                        json::field("payload", &T::payload, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

// The payload as record P (held or referenced), or nullptr when the event carries none, another
// record or a null reference.
template <class P>
const P* payload_as(const NodeEvent& ev) noexcept {
  if (const P* v = std::get_if<P>(&ev.payload)) return v;
  if (const auto* r = std::get_if<PayloadRef<P>>(&ev.payload)) return r->get();
  return nullptr;
}

// The payload's type as "%T" prints it: "agent.MessageUpdatePayload", "*agent.MessageUpdatePayload"
// for a reference (null or not), "<nil>" for none.
std::string payload_type_name(const NodeEventPayload& payload);

// ---- Constructors ----

NodeEvent new_agent_start_event(std::string provider_session_id);
// Role "assistant".
NodeEvent new_message_update_event(std::string message_id, std::string content);
NodeEvent new_message_end_event(std::string message_id, std::string content, std::optional<Usage> usage);
NodeEvent new_reasoning_update_event(std::string message_id, std::string content);
// The arguments' bytes are kept as they are.
NodeEvent new_tool_execution_start_event(std::string tool_call_id, std::string name, std::string arguments_json);
NodeEvent new_tool_execution_end_event_raw(std::string tool_call_id, std::string name, json::RawJson result,
                                           std::int64_t elapsed_ms);
NodeEvent new_tool_execution_end_error_event(std::string tool_call_id, std::string name, std::string error,
                                             std::int64_t elapsed_ms);
NodeEvent new_todo_updated_event(std::vector<RuntimeTodoItem> items);
NodeEvent new_todo_snapshot_event(std::vector<RuntimeTodoItem> items);
NodeEvent new_plan_ready_event(std::string path, std::string display_path, std::string provider_session_id);
NodeEvent new_approval_requested_event(std::string request_id, std::string tool_name, std::string tool_call_id,
                                       std::string description, json::RawJson arguments,
                                       NodeEventMetadata metadata);

// ---- Raw JSON of any value ----

// No value (std::monostate, nullptr, an empty optional) gives empty raw JSON; bytes and raw JSON
// are copied unchecked; anything else is encoded with the default writer, empty raw JSON when
// that fails (NaN, invalid raw members).
template <class T>
json::RawJson marshal_raw_json(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::monostate> || std::is_same_v<V, std::nullptr_t> ||
                std::is_same_v<V, std::nullopt_t>) {
    return {};
  } else if constexpr (std::is_same_v<V, json::RawJson>) {
    return value;
  } else if constexpr (std::is_same_v<V, json::Bytes>) {
    return json::RawJson{std::string(value.begin(), value.end())};
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (!value.has_value()) return {};
    return marshal_raw_json(*value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    auto text = json::encode(std::string(std::string_view(value)));
    return text ? json::RawJson{std::move(*text)} : json::RawJson{};
  } else {
    auto text = json::encode(value);
    return text ? json::RawJson{std::move(*text)} : json::RawJson{};
  }
}

// Result = marshal_raw_json(result); is_error false.
template <class T>
NodeEvent new_tool_execution_end_event(std::string tool_call_id, std::string name, const T& result,
                                       std::int64_t elapsed_ms) {
  return new_tool_execution_end_event_raw(std::move(tool_call_id), std::move(name), marshal_raw_json(result),
                                          elapsed_ms);
}

}  // namespace malvoss::agent

namespace malvoss::platform::json {

// The payload member: absent when there is none, else the record it holds.
template <>
struct Codec<agent::NodeEventPayload> {
  static bool empty(const agent::NodeEventPayload& v) { return v.index() == 0; }
  static void write(Writer& w, const agent::NodeEventPayload& v, unsigned) {
    std::visit(
        [&w](const auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          if constexpr (std::is_same_v<P, std::monostate>) {
            w.null();
          } else if constexpr (requires { typename P::element_type; }) {
            if (p) {
              Codec<std::remove_const_t<typename P::element_type>>::write(w, *p, 0);
            } else {
              w.null();
            }
          } else {
            Codec<P>::write(w, p, 0);
          }
        },
        v);
  }
  static std::string type_name() { return "agent.NodeEventPayload"; }
};

}  // namespace malvoss::platform::json
