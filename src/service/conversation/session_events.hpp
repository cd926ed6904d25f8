// Public session events: the one projection from a worker's run events (live) and from a stored
// message's chunks (replayed) to the event a client sees. Both paths share one mapping, so a
// replay shows the types and payload shapes a live client saw. Projection never fails: an event
// that does not project gives nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "messaging/run_event.hpp"
#include "platform/json/json_record.hpp"
#include "types/work.hpp"

namespace malvoss::service::conversation {

namespace json = platform::json;

// ---- Public payload records ----

// Written as {}.
struct RunStartedPayload {};

struct MessageDeltaPayload {
  std::string message_id;
  std::string role;
  std::string content;
  static constexpr auto json_record() {
    using T = MessageDeltaPayload;
    return json::record("MessageDeltaPayload", json::field("message_id", &T::message_id, json::omitempty),
                        json::field("role", &T::role, json::omitempty), json::field("content", &T::content));
  }
};

struct ToolCallDeltaPayload {
  std::string tool_call_id;
  std::string name;
  json::RawJson arguments;
  static constexpr auto json_record() {
    using T = ToolCallDeltaPayload;
    return json::record("ToolCallDeltaPayload", json::field("tool_call_id", &T::tool_call_id),
                        json::field("name", &T::name), json::field("arguments", &T::arguments, json::omitempty));
  }
};

// `result` is any JSON value, null when none.
struct ToolCallResultPayload {
  std::string tool_call_id;
  std::string name;
  json::RawJson result;
  std::string status;  // "success" or "error"
  static constexpr auto json_record() {
    using T = ToolCallResultPayload;
    return json::record("ToolCallResultPayload", json::field("tool_call_id", &T::tool_call_id),
                        json::field("name", &T::name), json::field("result", &T::result),
                        json::field("status", &T::status));
  }
};

struct RuntimeTodoItemPayload {
  std::string id;
  std::string title;
  std::string status;
  std::string priority;
  static constexpr auto json_record() {
    using T = RuntimeTodoItemPayload;
    return json::record("RuntimeTodoItemPayload", json::field("id", &T::id), json::field("title", &T::title),
                        json::field("status", &T::status), json::field("priority", &T::priority, json::omitempty));
  }
};

struct RunStatusPayload {
  std::string status;
  std::string run_id;
  std::string message;
  static constexpr auto json_record() {
    using T = RunStatusPayload;
    return json::record("RunStatusPayload", json::field("status", &T::status),
                        json::field("run_id", &T::run_id, json::omitempty),
                        json::field("message", &T::message, json::omitempty));
  }
};

struct RunTerminalPayload {
  std::string status;
  messaging::RunResultPayload result;
  std::string error;
  std::vector<messaging::ArtifactPayload> artifacts;
  messaging::UsagePayload usage;  // always written
  std::vector<messaging::RunEventRecord> events;
  std::string started_at;
  std::string completed_at;
  std::optional<messaging::RunMetadataPayload> metadata;
  static constexpr auto json_record() {
    using T = RunTerminalPayload;
    constexpr unsigned o = json::omitempty;
    return json::record("RunTerminalPayload", json::field("status", &T::status), json::field("result", &T::result),
                        json::field("error", &T::error, o), json::field("artifacts", &T::artifacts, o),
                        json::field("usage", &T::usage), json::field("events", &T::events, o),
                        json::field("started_at", &T::started_at, o),
                        json::field("completed_at", &T::completed_at, o), json::field("metadata", &T::metadata, o));
  }
};

// The run's artifact record without original_name, storage_key, source and status.
struct PublicArtifactPayload {
  std::string artifact_id;
  std::string title;
  std::string filename;
  std::string description;
  std::string mime_type;
  std::string artifact_type;
  std::int64_t file_size = 0;
  std::string created_at;
  std::string relative_path;
  std::string previous_relative_path;
  std::string storage_uri;
  std::string sha256;
  std::int64_t version_no = 0;
  static constexpr auto json_record() {
    using T = PublicArtifactPayload;
    constexpr unsigned o = json::omitempty;
    return json::record(
        "ArtifactPayload", json::field("artifact_id", &T::artifact_id, o), json::field("title", &T::title, o),
        json::field("filename", &T::filename, o), json::field("description", &T::description, o),
        json::field("mime_type", &T::mime_type, o), json::field("artifact_type", &T::artifact_type, o),
        json::field("file_size", &T::file_size, o), json::field("created_at", &T::created_at, o),
        json::field("relative_path", &T::relative_path, o),
        json::field("previous_relative_path", &T::previous_relative_path, o),
        json::field("storage_uri", &T::storage_uri, o), json::field("sha256", &T::sha256, o),
        json::field("version_no", &T::version_no, o));
  }
};

// Absent (monostate) or one payload record; written as that record (a list as a JSON array).
using SessionEventPayload =
    std::variant<std::monostate, RunStartedPayload, RunTerminalPayload, RunStatusPayload, MessageDeltaPayload,
                 ToolCallDeltaPayload, ToolCallResultPayload, std::vector<RuntimeTodoItemPayload>,
                 messaging::PlanPublishedPayload, messaging::QuestionRequestPayload,
                 messaging::QuestionAnswerPayload, messaging::ApprovalRequestPayload,
                 messaging::ApprovalDecisionPayload, PublicArtifactPayload, messaging::WorkTitleUpdatedPayload>;

}  // namespace malvoss::service::conversation

namespace malvoss::platform::json {

template <>
struct Codec<service::conversation::SessionEventPayload> {
  static bool empty(const service::conversation::SessionEventPayload& v) { return v.index() == 0; }
  static void write(Writer& w, const service::conversation::SessionEventPayload& v, unsigned) {
    std::visit(
        [&w](const auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          if constexpr (std::is_same_v<P, std::monostate>) {
            w.null();
          } else if constexpr (std::is_same_v<P, service::conversation::RunStartedPayload>) {
            w.begin_object();
            w.end_object();
          } else if constexpr (std::is_same_v<P, std::vector<service::conversation::RuntimeTodoItemPayload>>) {
            // Never null: an event without todos carries [].
            w.begin_array();
            for (const auto& item : p) Codec<service::conversation::RuntimeTodoItemPayload>::write(w, item, 0);
            w.end_array();
          } else {
            Codec<P>::write(w, p, 0);
          }
        },
        v);
  }
  static std::string type_name() { return "interface {}"; }
};

}  // namespace malvoss::platform::json

namespace malvoss::service::conversation {

// The public event. Written as one SSE data line live, and as a chunk of a message view.
struct SessionEvent {
  std::string type;
  std::string session_id;
  std::string assistant_id;
  SessionEventPayload payload;
  std::int64_t sequence = 0;
  std::int64_t timestamp = 0;  // Unix milliseconds
  static constexpr auto json_record() {
    using T = SessionEvent;
    return json::record("SessionEvent", json::field("type", &T::type), json::field("session_id", &T::session_id),
                        json::field("assistant_id", &T::assistant_id, json::omitempty),
                        json::field("payload", &T::payload, json::omitempty),
                        json::field("sequence", &T::sequence), json::field("timestamp", &T::timestamp));
  }
};

// ---- Stored chunk payload shapes ----

// A message chunk; a "message" key is accepted and ignored.
struct RecordedMessagePayload {
  std::string message_id;
  std::string role;
  std::string content;
  std::optional<messaging::UsagePayload> usage;
  static constexpr auto json_record() {
    using T = RecordedMessagePayload;
    return json::record("RecordedMessagePayload", json::field("message_id", &T::message_id),
                        json::field("role", &T::role), json::field("content", &T::content),
                        json::field("usage", &T::usage));
  }
};

// A todo chunk stored as an object rather than a bare list.
struct RecordedTodoItems {
  std::vector<messaging::RuntimeTodoItem> items;
  static constexpr auto json_record() {
    using T = RecordedTodoItems;
    return json::record("RecordedTodoItems", json::field("items", &T::items));
  }
};

// A terminal chunk.
struct RecordedTerminalPayload {
  std::string status;
  std::string message;
  std::string error;
  std::vector<messaging::ArtifactPayload> artifacts;
  std::optional<messaging::UsagePayload> usage;
  std::vector<messaging::RunEventRecord> events;
  std::string started_at;
  std::string completed_at;
  std::optional<messaging::RunMetadataPayload> metadata;
  messaging::RunResultPayload result;
  static constexpr auto json_record() {
    using T = RecordedTerminalPayload;
    return json::record("RecordedTerminalPayload", json::field("status", &T::status),
                        json::field("message", &T::message), json::field("error", &T::error),
                        json::field("artifacts", &T::artifacts), json::field("usage", &T::usage),
                        json::field("events", &T::events), json::field("started_at", &T::started_at),
                        json::field("completed_at", &T::completed_at), json::field("metadata", &T::metadata),
                        json::field("result", &T::result));
  }
};

// The chunk's payload decoded into a fresh `T` (unknown keys ignored); the flag is true only for
// a non-empty payload that decoded.
template <class T>
std::pair<T, bool> decode_chunk_payload(const types::MessageChunk& chunk) {
  std::pair<T, bool> out{T{}, false};
  if (chunk.payload.empty()) return out;
  out.second = static_cast<bool>(json::decode_into(chunk.payload.text, out.first));
  return out;
}

// ---- Projection ----

// The run-event type a stored type stands for (older names included); exact match only.
std::optional<std::string_view> normalize_recorded_event_type(std::string_view stored);

// A terminal chunk as the run's completion record and its error (a non-empty `error`).
std::optional<std::pair<messaging::RunCompletedPayload, std::optional<messaging::RunEventError>>>
decode_recorded_terminal(const types::MessageChunk& chunk);

// The run event a stored chunk stands for; nullopt when its type is unknown or its payload
// does not decode.
std::optional<messaging::RunEventEnvelope> run_event_from_record(std::string_view session_public_id,
                                                                 const types::MessageChunk& chunk);

RunTerminalPayload terminal_payload_from_messaging(const messaging::RunCompletedPayload& completed,
                                                   const messaging::RunEventError* error);

// "run.failed"/"run.cancelled": the terminal record when the run sent one, else a status payload.
SessionEventPayload terminal_or_status_payload(std::string_view status, std::string_view fallback_message,
                                               const messaging::RunEventEnvelope& event);

ToolCallResultPayload tool_call_result_payload(const messaging::ToolCallResultPayload& result);

PublicArtifactPayload public_stream_artifact_payload(platform::TimePoint event_time,
                                                     const messaging::ArtifactPayload& artifact);

std::optional<SessionEvent> project_run_event(const messaging::RunEventEnvelope& event);
std::optional<SessionEvent> project_run_event_record(std::string_view session_public_id,
                                                     const types::MessageChunk& chunk);

}  // namespace malvoss::service::conversation
