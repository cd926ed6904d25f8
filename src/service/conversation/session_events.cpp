/*
 * Maps run events to the public events a client sees, whether they arrive live or are read back
 * from stored chunks. A stored chunk is first rebuilt as a run event by run_event_from_record and
 * then takes the same path as a live one through project_run_event, so the public shape is decided
 * in one place. The functions keep no state between calls. An unknown type, or a payload that is
 * needed but missing or undecodable, ends in nullopt rather than an error.
 */
#include "service/conversation/session_events.hpp"

#include <boost/json/value.hpp>

#include <array>

#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::service::conversation {

namespace msg = messaging;

namespace {

constexpr std::string_view kStatusFailed = "failed";
constexpr std::string_view kStatusCancelled = "cancelled";
constexpr std::string_view kCancelledMessage = "已取消";
// Needed twice: to map the type to the finished event, and later to recover the failure that this
// mapping hides.
constexpr std::string_view kStoredToolCallFailed = "tool_call.failed";

MessageDeltaPayload message_payload(const msg::RunEventPayload& p) {
  return MessageDeltaPayload{p.message_id, p.role, p.content};
}

std::vector<RuntimeTodoItemPayload> todo_payload(const std::vector<msg::RuntimeTodoItem>& todos) {
  std::vector<RuntimeTodoItemPayload> out;
  out.reserve(todos.size());
  for (const auto& t : todos) out.push_back(RuntimeTodoItemPayload{t.id, t.title, t.status, t.priority});
  return out;
}

// An unset value becomes monostate, which the codec counts as empty, so the event is written
// without a payload key.
template <class T>
SessionEventPayload optional_payload(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return *v;
}

// Wraps plain text as a JSON string, since a RawJson must hold valid JSON text.
json::RawJson quoted(std::string_view text) {
  json::RawJson out;
  json::append_quoted(out.text, text);
  return out;
}

// Places a pass-through chunk payload of type T into `slot`; false when it does not decode.
template <class T>
bool place(const types::MessageChunk& chunk, std::optional<T>& slot) {
  auto [value, ok] = decode_chunk_payload<T>(chunk);
  // The slot is left as it was when decoding fails.
  if (!ok) return false;
  slot = std::move(value);
  return true;
}

}  // namespace

// The returned view refers to the messaging constant, not to `stored`, so it does not depend on
// the argument's lifetime. The names project_run_event writes out, "message.result" and
// "tool_call.result", are accepted here as well, so a chunk stored under its public name still
// maps back.
std::optional<std::string_view> normalize_recorded_event_type(std::string_view stored) {
  static constexpr std::array<std::string_view, 18> same = {
      msg::kRunStarted,      msg::kRunCompleted,      msg::kRunFailed,         msg::kRunCancelled,
      msg::kMessageDelta,    msg::kReasoningDelta,    msg::kMessageCompleted,  msg::kToolCallStarted,
      msg::kToolCallFinished, msg::kTodoUpdated,      msg::kTodoSnapshot,      msg::kPlanPublished,
      msg::kQuestionAsked,   msg::kQuestionAnswered,  msg::kApprovalRequested, msg::kApprovalResolved,
      msg::kArtifactDeclared, msg::kWorkTitleUpdated};
  for (auto t : same) {
    if (stored == t) return t;
  }
  if (stored == "message.complete" || stored == "message.result") return msg::kMessageCompleted;
  if (stored == "tool_call.completed" || stored == "tool_call.result" || stored == kStoredToolCallFailed) {
    return msg::kToolCallFinished;
  }
  return std::nullopt;
}

// The status is taken as stored and is not compared with the chunk's type.
std::optional<std::pair<msg::RunCompletedPayload, std::optional<msg::RunEventError>>> decode_recorded_terminal(
    const types::MessageChunk& chunk) {
  auto [rec, ok] = decode_chunk_payload<RecordedTerminalPayload>(chunk);
  if (!ok) return std::nullopt;
  std::pair<msg::RunCompletedPayload, std::optional<msg::RunEventError>> out;
  msg::RunCompletedPayload& c = out.first;
  c.status = std::move(rec.status);
  // The message inside `result` wins; the top-level one is used only when that is empty.
  c.result.message = rec.result.message.empty() ? std::move(rec.message) : std::move(rec.result.message);
  c.artifacts = std::move(rec.artifacts);
  c.usage = rec.usage;
  c.events = std::move(rec.events);
  c.started_at = std::move(rec.started_at);
  c.completed_at = std::move(rec.completed_at);
  c.metadata = std::move(rec.metadata);
  // Only the text of the error is recorded, so the first field of RunEventError stays empty. No
  // text means no error at all.
  if (!rec.error.empty()) out.second = msg::RunEventError{"", std::move(rec.error)};
  return out;
}

// Each type fills just the part of the envelope that project_run_event reads for it. Apart from
// the run's start, every type needs a payload that decodes. The trace is not filled in, so a
// rebuilt event has no run id of its own.
std::optional<msg::RunEventEnvelope> run_event_from_record(std::string_view session_public_id,
                                                           const types::MessageChunk& chunk) {
  auto type = normalize_recorded_event_type(chunk.type);
  if (!type) return std::nullopt;
  msg::RunEventEnvelope ev;
  ev.type = std::string(msg::kMessageTypeRunEvent);
  // Projection turns this back into milliseconds for the public timestamp, and also uses it as the
  // creation time of an artifact that has none.
  ev.created_at = platform::from_unix_millis(chunk.timestamp);
  ev.route.session_id = std::string(session_public_id);
  ev.route.assistant_public_id = chunk.assistant_id;
  ev.body.seq = chunk.seq;
  ev.body.event = std::string(*type);
  msg::RunEventPayload& p = ev.body.payload;

  const std::string_view t = *type;
  // Returns before any decoding, so a start chunk with an empty payload is still accepted.
  if (t == msg::kRunStarted) return ev;
  if (t == msg::kRunCompleted || t == msg::kRunFailed || t == msg::kRunCancelled) {
    auto term = decode_recorded_terminal(chunk);
    if (!term) return std::nullopt;
    // Always set for a stored terminal chunk, so a replayed failure or cancellation is shown as a
    // full terminal record and not as a status payload.
    ev.body.run_completed = std::move(term->first);
    ev.body.error = std::move(term->second);
    return ev;
  }
  if (t == msg::kMessageDelta || t == msg::kReasoningDelta || t == msg::kMessageCompleted) {
    auto [m, ok] = decode_chunk_payload<RecordedMessagePayload>(chunk);
    if (!ok) return std::nullopt;
    p.message_id = std::move(m.message_id);
    p.role = std::move(m.role);
    p.content = std::move(m.content);
    // Kept on the run event only; message_payload does not pass usage on to the client.
    p.usage = m.usage;
    return ev;
  }
  if (t == msg::kTodoUpdated || t == msg::kTodoSnapshot) {
    // A bare list such as [...] is tried first, then the object form {"items": [...]}. Each
    // attempt decodes into a fresh value, so a failed first one leaves nothing behind in the
    // second.
    auto [list, ok] = decode_chunk_payload<std::vector<msg::RuntimeTodoItem>>(chunk);
    if (ok) {
      p.todos = std::move(list);
      return ev;
    }
    auto [wrapped, wrapped_ok] = decode_chunk_payload<RecordedTodoItems>(chunk);
    if (!wrapped_ok) return std::nullopt;
    p.todos = std::move(wrapped.items);
    return ev;
  }
  if (t == msg::kToolCallStarted) return place(chunk, p.tool_call) ? std::optional(std::move(ev)) : std::nullopt;
  if (t == msg::kToolCallFinished) {
    if (!place(chunk, p.tool_result)) return std::nullopt;
    // Has to test the stored type, because `t` already reads as the finished event for failures
    // and successes alike. The slot is known to be filled, as place has just succeeded.
    if (chunk.type == kStoredToolCallFailed) p.tool_result->is_error = true;
    return ev;
  }
  // Starts as false, so a type added to the list in normalize_recorded_event_type without a branch
  // here is dropped instead of being sent without its payload.
  bool ok = false;
  if (t == msg::kPlanPublished) {
    ok = place(chunk, p.plan_published);
  } else if (t == msg::kQuestionAsked) {
    ok = place(chunk, p.question_request);
  } else if (t == msg::kQuestionAnswered) {
    ok = place(chunk, p.question_answer);
  } else if (t == msg::kApprovalRequested) {
    ok = place(chunk, p.approval_request);
  } else if (t == msg::kApprovalResolved) {
    ok = place(chunk, p.approval_decision);
  } else if (t == msg::kArtifactDeclared) {
    ok = place(chunk, p.artifact);
  } else if (t == msg::kWorkTitleUpdated) {
    ok = place(chunk, p.work_title);
  }
  if (!ok) return std::nullopt;
  return ev;
}

// A null `error` is allowed and leaves the error text empty, which keeps it out of the JSON.
RunTerminalPayload terminal_payload_from_messaging(const msg::RunCompletedPayload& completed,
                                                   const msg::RunEventError* error) {
  RunTerminalPayload out;
  out.status = completed.status;
  out.result = completed.result;
  if (error) out.error = error->message;
  out.artifacts = completed.artifacts;
  out.events = completed.events;
  out.started_at = completed.started_at;
  out.completed_at = completed.completed_at;
  out.metadata = completed.metadata;
  if (completed.usage) {
    out.usage.input_tokens = completed.usage->input_tokens;
    out.usage.output_tokens = completed.usage->output_tokens;
    out.usage.cache_input_tokens = completed.usage->cache_input_tokens;
    out.usage.cache_output_tokens = completed.usage->cache_output_tokens;
    // The total is worked out again and the reported one ignored: 10 input and 5 output tokens
    // give 15, whatever the cache counts are.
    out.usage.total_tokens = out.usage.input_tokens + out.usage.output_tokens;
  }
  return out;
}

SessionEventPayload terminal_or_status_payload(std::string_view status, std::string_view fallback_message,
                                               const msg::RunEventEnvelope& event) {
  const msg::RunEventBody& b = event.body;
  // The run's own record takes precedence, and `status` and `fallback_message` are then not used.
  if (b.run_completed) return terminal_payload_from_messaging(*b.run_completed, b.error ? &*b.error : nullptr);
  RunStatusPayload s;
  s.status = std::string(status);
  s.run_id = event.trace.run_id;
  // An error that is present but has an empty message goes on to the fallback; the content is read
  // only when there is no error.
  s.message = b.error ? b.error->message : b.payload.content;
  if (s.message.empty()) s.message = std::string(fallback_message);
  return s;
}

// Makes any tool output valid JSON for the client. The text {"b":1,"a":2} becomes {"a":2,"b":1},
// and the plain text done, which does not parse, becomes the string "done".
ToolCallResultPayload tool_call_result_payload(const msg::ToolCallResultPayload& r) {
  ToolCallResultPayload out;
  out.tool_call_id = r.tool_call_id;
  out.name = r.name;
  out.status = "success";
  if (!r.result.empty()) {
    // Decoded into a free value and written again (sorted keys), or shown as text.
    if (auto tree = json::parse(r.result.text)) {
      // A JSON null leaves the result empty, just like no result, so the error text can still take
      // its place below.
      if (!tree->is_null()) {
        json::EncodeOptions opts;
        opts.sort_keys = true;
        if (auto text = json::encode(*tree, opts)) out.result.text = std::move(*text);
      }
    } else {
      out.result = quoted(r.result.text);
    }
  }
  if (r.is_error) {
    out.status = "error";
    // A failed call that did return output keeps it; the error text is shown only when there is
    // nothing else.
    if (out.result.empty()) out.result = quoted(r.error);
  }
  return out;
}

PublicArtifactPayload public_stream_artifact_payload(platform::TimePoint event_time,
                                                     const msg::ArtifactPayload& a) {
  PublicArtifactPayload out;
  out.artifact_id = a.artifact_id;
  out.title = a.title;
  out.filename = a.filename;
  out.description = a.description;
  out.mime_type = a.mime_type;
  out.artifact_type = a.artifact_type;
  out.file_size = a.file_size;
  // Trimming serves only to detect a blank value. A date that is present is passed on exactly as
  // the run sent it.
  out.created_at =
      platform::trim_space(a.created_at).empty() ? platform::format_rfc3339_nano(event_time) : a.created_at;
  out.relative_path = a.relative_path;
  out.previous_relative_path = a.previous_relative_path;
  out.storage_uri = a.storage_uri;
  out.sha256 = a.sha256;
  out.version_no = a.version_no;
  return out;
}

// Branches that rename the event set `type` themselves, and the others leave it empty for the last
// step to fill. A tool call, tool result, artifact or title without its payload drops the event,
// whereas plans, questions and approvals are still sent without one.
std::optional<SessionEvent> project_run_event(const msg::RunEventEnvelope& event) {
  const msg::RunEventBody& b = event.body;
  const msg::RunEventPayload& p = b.payload;
  SessionEvent out;
  out.session_id = event.route.session_id;
  out.assistant_id = event.route.assistant_public_id;
  out.sequence = b.seq;
  out.timestamp = platform::unix_millis(event.created_at);

  const std::string_view t = b.event;
  if (t == msg::kRunStarted) {
    out.payload = RunStartedPayload{};
  } else if (t == msg::kRunCompleted) {
    // Without a completion record the event still goes out, only with no payload, so the client
    // learns that the run ended.
    if (b.run_completed) out.payload = terminal_payload_from_messaging(*b.run_completed, b.error ? &*b.error : nullptr);
  } else if (t == msg::kRunFailed) {
    // The empty fallback means a failure without any text is written without a message, while a
    // cancellation always has one in its status payload.
    out.payload = terminal_or_status_payload(kStatusFailed, "", event);
  } else if (t == msg::kRunCancelled) {
    out.payload = terminal_or_status_payload(kStatusCancelled, kCancelledMessage, event);
  } else if (t == msg::kMessageDelta || t == msg::kReasoningDelta) {
    // Both deltas have the same payload, so the client can tell reasoning from message text only
    // by the event type.
    out.payload = message_payload(p);
  } else if (t == msg::kMessageCompleted) {
    out.type = "message.result";
    out.payload = message_payload(p);
  } else if (t == msg::kToolCallStarted) {
    if (!p.tool_call) return std::nullopt;
    out.payload = ToolCallDeltaPayload{p.tool_call->tool_call_id, p.tool_call->name, p.tool_call->arguments};
  } else if (t == msg::kToolCallFinished) {
    if (!p.tool_result) return std::nullopt;
    out.type = "tool_call.result";
    out.payload = tool_call_result_payload(*p.tool_result);
  } else if (t == msg::kTodoUpdated || t == msg::kTodoSnapshot) {
    out.payload = todo_payload(p.todos);
  } else if (t == msg::kPlanPublished) {
    out.payload = optional_payload(p.plan_published);
  } else if (t == msg::kQuestionAsked) {
    out.payload = optional_payload(p.question_request);
  } else if (t == msg::kQuestionAnswered) {
    out.payload = optional_payload(p.question_answer);
  } else if (t == msg::kApprovalRequested) {
    out.payload = optional_payload(p.approval_request);
  } else if (t == msg::kApprovalResolved) {
    out.payload = optional_payload(p.approval_decision);
  } else if (t == msg::kArtifactDeclared) {
    if (!p.artifact) return std::nullopt;
    out.payload = public_stream_artifact_payload(event.created_at, *p.artifact);
  } else if (t == msg::kWorkTitleUpdated) {
    if (!p.work_title) return std::nullopt;
    out.payload = *p.work_title;
  } else {
    return std::nullopt;
  }
  // Runs last so that it does not overwrite the renamed types, such as "message.result".
  if (out.type.empty()) out.type = b.event;
  return out;
}

// Joins the two steps for replay. Either one can give nullopt, in which case the chunk has no
// public event.
std::optional<SessionEvent> project_run_event_record(std::string_view session_public_id,
                                                     const types::MessageChunk& chunk) {
  auto ev = run_event_from_record(session_public_id, chunk);
  if (!ev) return std::nullopt;
  return project_run_event(*ev);
}

}  // namespace malvoss::service::conversation
