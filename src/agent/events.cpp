/*
 * Builds node events by pairing each event type string with its payload record, and names a
 * payload's type for messages. The constructors move their arguments into a record and pass it to
 * one helper, which fills a fresh NodeEvent. Nothing is validated on the way, and no state is
 * shared between calls.
 */
#include "agent/events.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace malvoss::agent {

namespace {

// Does not check that the type fits the payload, so each constructor must pass the matching pair;
// a mismatch would compile and make payload_as return nullptr for consumers that go by the type.
NodeEvent make(std::string_view type, NodeEventPayload payload) {
  NodeEvent ev;
  ev.type = std::string(type);
  ev.payload = std::move(payload);
  return ev;
}

}  // namespace

NodeEvent new_agent_start_event(std::string provider_session_id) {
  return make(kEventAgentStart, AgentStartedPayload{std::move(provider_session_id)});
}

NodeEvent new_message_update_event(std::string message_id, std::string content) {
  // Records are filled by position, and all three fields here are strings: swapping two, or
  // reordering the struct, still compiles but mixes up id, role and text.
  return make(kEventMessageUpdate, MessageUpdatePayload{std::move(message_id), "assistant", std::move(content)});
}

NodeEvent new_message_end_event(std::string message_id, std::string content, std::optional<Usage> usage) {
  // The usage passes through as given; its total is not recomputed here, as Executor::execute does
  // for the final result.
  return make(kEventMessageEnd, MessageEndPayload{std::move(message_id), std::move(content), std::move(usage)});
}

NodeEvent new_reasoning_update_event(std::string message_id, std::string content) {
  return make(kEventReasoningUpdate, ReasoningUpdatePayload{std::move(message_id), std::move(content)});
}

NodeEvent new_tool_execution_start_event(std::string tool_call_id, std::string name, std::string arguments_json) {
  // The argument text is wrapped without being parsed, so the caller answers for it being valid
  // JSON.
  return make(kEventToolExecutionStart,
              ToolExecutionStartPayload{std::move(tool_call_id), std::move(name),
                                        json::RawJson{std::move(arguments_json)}});
}

NodeEvent new_tool_execution_end_event_raw(std::string tool_call_id, std::string name, json::RawJson result,
                                           std::int64_t elapsed_ms) {
  // Fields left unset keep their defaults, so a successful end has is_error false and an empty
  // error.
  ToolExecutionEndPayload p;
  p.tool_call_id = std::move(tool_call_id);
  p.name = std::move(name);
  p.result = std::move(result);
  p.elapsed_ms = elapsed_ms;
  return make(kEventToolExecutionEnd, std::move(p));
}

NodeEvent new_tool_execution_end_error_event(std::string tool_call_id, std::string name, std::string error,
                                             std::int64_t elapsed_ms) {
  ToolExecutionEndPayload p;
  p.tool_call_id = std::move(tool_call_id);
  p.name = std::move(name);
  // Failure shares its event type with success, so consumers must read this flag to tell them
  // apart; the result stays empty and the message travels in error.
  p.is_error = true;
  p.error = std::move(error);
  p.elapsed_ms = elapsed_ms;
  return make(kEventToolExecutionEnd, std::move(p));
}

NodeEvent new_todo_updated_event(std::vector<RuntimeTodoItem> items) {
  return make(kEventTodoUpdated, TodoUpdatedPayload{std::move(items)});
}

NodeEvent new_todo_snapshot_event(std::vector<RuntimeTodoItem> items) {
  return make(kEventTodoSnapshot, TodoSnapshotPayload{std::move(items)});
}

NodeEvent new_plan_ready_event(std::string path, std::string display_path, std::string provider_session_id) {
  // Three strings in a row again: the order must stay path, display path, session id, as the
  // record declares them.
  return make(kEventPlanReady,
              PlanReadyPayload{std::move(path), std::move(display_path), std::move(provider_session_id)});
}

NodeEvent new_approval_requested_event(std::string request_id, std::string tool_name, std::string tool_call_id,
                                       std::string description, json::RawJson arguments,
                                       NodeEventMetadata metadata) {
  return make(kEventApprovalRequested,
              ApprovalRequestedPayload{std::move(request_id), std::move(tool_name), std::move(tool_call_id),
                                       std::move(description), std::move(arguments), std::move(metadata)});
}

std::string payload_type_name(const NodeEventPayload& payload) {
  // Visits the alternative the variant holds and picks the branch at compile time, so a new record
  // type needs only a Codec with type_name.
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return "<nil>";
        } else if constexpr (requires { typename P::element_type; }) {
          // Only shared_ptr alternatives have element_type. It is const P for a PayloadRef, so the
          // const is stripped to reach the record's own Codec. The pointer is never dereferenced,
          // which is why a null reference still gets its name.
          return "*agent." + json::Codec<std::remove_const_t<typename P::element_type>>::type_name();
        } else {
          return "agent." + json::Codec<P>::type_name();
        }
      },
      payload);
}

}  // namespace malvoss::agent
