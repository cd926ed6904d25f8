// Run events: the body a worker publishes on a session's run-event lanes, and the payload
// records it carries. Record members marked optional are absent (not written) when unset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messaging/envelope.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::messaging {

// Token counts, used both in RunEventPayload and in RunCompletedPayload. Nothing here computes or
// checks total_tokens, so the producer has to fill it along with the parts.
struct UsagePayload {
  std::int64_t total_tokens = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_input_tokens = 0;
  std::int64_t cache_output_tokens = 0;

  static constexpr auto json_record() {
    using T = UsagePayload;
    // All counts are written, zeros included. Whether usage was reported at all is expressed by
    // the std::optional around this record, not by zero values inside it.
    return json::record("UsagePayload", json::field("total_tokens", &T::total_tokens),
                        json::field("input_tokens", &T::input_tokens),
                        json::field("output_tokens", &T::output_tokens),
                        json::field("cache_input_tokens", &T::cache_input_tokens),
                        json::field("cache_output_tokens", &T::cache_output_tokens));
  }
};

// Announces a tool call. tool_call_id is what ties it to the later ToolCallResultPayload, so both
// must carry the same string.
struct ToolCallPayload {
  std::string tool_call_id;
  std::string name;
  // Raw JSON text, so the arguments keep whatever shape the tool defines. Unlike
  // PluginSnapshot::definition it is omitempty, which lets a call without arguments be encoded.
  json::RawJson arguments;

  static constexpr auto json_record() {
    using T = ToolCallPayload;
    return json::record("ToolCallPayload", json::field("tool_call_id", &T::tool_call_id),
                        json::field("name", &T::name), json::field("arguments", &T::arguments, json::omitempty));
  }
};

// Outcome of one tool call. name can be missing, so match a result to its call by tool_call_id.
struct ToolCallResultPayload {
  std::string tool_call_id;
  std::string name;
  json::RawJson result;
  std::string error;
  // Written even when false, so success is stated outright: a bare result reads
  // {"tool_call_id":"c1","is_error":false}. It is a separate member from error, and setting one
  // does not set the other.
  bool is_error = false;
  // A call that rounds down to 0 ms loses this key and looks the same as one that was not timed.
  std::int64_t elapsed_ms = 0;

  static constexpr auto json_record() {
    using T = ToolCallResultPayload;
    return json::record("ToolCallResultPayload", json::field("tool_call_id", &T::tool_call_id),
                        json::field("name", &T::name, json::omitempty),
                        json::field("result", &T::result, json::omitempty),
                        json::field("error", &T::error, json::omitempty), json::field("is_error", &T::is_error),
                        json::field("elapsed_ms", &T::elapsed_ms, json::omitempty));
  }
};

struct RuntimeTodoItem {
  std::string id;
  std::string title;
  std::string status;
  std::string priority;

  static constexpr auto json_record() {
    using T = RuntimeTodoItem;
    return json::record("RuntimeTodoItem", json::field("id", &T::id), json::field("title", &T::title),
                        json::field("status", &T::status), json::field("priority", &T::priority, json::omitempty));
  }
};

// Describes a file by its metadata and storage location, without its content. It is used for a
// single artifact in RunEventPayload and for the list in RunCompletedPayload, so a key changed
// here changes both.
struct ArtifactPayload {
  std::string artifact_id;
  std::string title;
  std::string filename;
  std::string original_name;
  std::string description;
  std::string mime_type;
  std::string artifact_type;
  // 0 is omitted, so an empty file and a file of unknown size look alike to the reader. version_no
  // has the same limit.
  std::int64_t file_size = 0;
  std::string created_at;
  std::string relative_path;
  std::string previous_relative_path;
  std::string storage_key;
  std::string storage_uri;
  std::string sha256;
  std::string source;
  std::string status;
  std::int64_t version_no = 0;

  static constexpr auto json_record() {
    using T = ArtifactPayload;
    // Short local name for the flag. Each field below passes it, so a default artifact encodes as
    // {} and no key, artifact_id included, can be taken for granted.
    constexpr unsigned o = json::omitempty;
    return json::record(
        "ArtifactPayload", json::field("artifact_id", &T::artifact_id, o), json::field("title", &T::title, o),
        json::field("filename", &T::filename, o), json::field("original_name", &T::original_name, o),
        json::field("description", &T::description, o), json::field("mime_type", &T::mime_type, o),
        json::field("artifact_type", &T::artifact_type, o), json::field("file_size", &T::file_size, o),
        json::field("created_at", &T::created_at, o), json::field("relative_path", &T::relative_path, o),
        json::field("previous_relative_path", &T::previous_relative_path, o),
        json::field("storage_key", &T::storage_key, o), json::field("storage_uri", &T::storage_uri, o),
        json::field("sha256", &T::sha256, o), json::field("source", &T::source, o),
        json::field("status", &T::status, o), json::field("version_no", &T::version_no, o));
  }
};

// Asks for a decision on a tool use. The answer is an ApprovalDecisionPayload with the same
// request_id, which makes that id the one that must be unique among open requests.
struct ApprovalRequestPayload {
  std::string request_id;
  std::string tool_name;
  std::string tool_call_id;
  std::string description;
  json::RawJson arguments;
  // std::map iterates in key order, so the order in which entries were inserted is not kept.
  std::map<std::string, std::string> metadata;

  static constexpr auto json_record() {
    using T = ApprovalRequestPayload;
    // tool_call_id is optional, so a request need not point at a particular ToolCallPayload.
    // tool_name and description are written even when empty.
    return json::record("ApprovalRequestPayload", json::field("request_id", &T::request_id),
                        json::field("tool_name", &T::tool_name),
                        json::field("tool_call_id", &T::tool_call_id, json::omitempty),
                        json::field("description", &T::description),
                        json::field("arguments", &T::arguments, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

// Repeats only the request_id of the request, not the tool or its arguments, so whoever handles it
// needs the request at hand to know what was decided. action is always written, reason only when
// there is one.
struct ApprovalDecisionPayload {
  std::string request_id;
  std::string action;
  std::string reason;

  static constexpr auto json_record() {
    using T = ApprovalDecisionPayload;
    return json::record("ApprovalDecisionPayload", json::field("request_id", &T::request_id),
                        json::field("action", &T::action), json::field("reason", &T::reason, json::omitempty));
  }
};

struct QuestionOption {
  std::string label;
  std::string description;

  static constexpr auto json_record() {
    using T = QuestionOption;
    return json::record("QuestionOption", json::field("label", &T::label),
                        json::field("description", &T::description, json::omitempty));
  }
};

// One question with its choices. options is written even when empty, so a question without choices
// carries an empty array and not a missing key.
struct QuestionItem {
  std::string question;
  std::string header;
  std::vector<QuestionOption> options;
  // This and custom are written when false too, unlike the booleans of MemberBrief, so a reader
  // does not have to assume a default.
  bool multiple = false;
  bool custom = false;

  static constexpr auto json_record() {
    using T = QuestionItem;
    return json::record("QuestionItem", json::field("question", &T::question),
                        json::field("header", &T::header, json::omitempty), json::field("options", &T::options),
                        json::field("multiple", &T::multiple), json::field("custom", &T::custom));
  }
};

// One request can hold several questions, and they share a single request_id. They are answered
// together by one QuestionAnswerPayload.
struct QuestionRequestPayload {
  std::string request_id;
  // Text here, while RunCommandPayload::session_id and message_id are integers. The same
  // difference applies to message_id below.
  std::string session_id;
  std::vector<QuestionItem> questions;
  std::string tool_call_id;
  std::string message_id;
  std::string interaction_type;
  std::map<std::string, std::string> metadata;

  static constexpr auto json_record() {
    using T = QuestionRequestPayload;
    return json::record("QuestionRequestPayload", json::field("request_id", &T::request_id),
                        json::field("session_id", &T::session_id, json::omitempty),
                        json::field("questions", &T::questions),
                        json::field("tool_call_id", &T::tool_call_id, json::omitempty),
                        json::field("message_id", &T::message_id, json::omitempty),
                        json::field("interaction_type", &T::interaction_type, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

// The reply to a QuestionRequestPayload, matched by request_id. Both keys are always present, so a
// reply without answers has an empty array.
struct QuestionAnswerPayload {
  std::string request_id;
  // The outer list runs over the questions and the inner one over the strings given for each. With
  // two questions, [["a","b"],["c"]] gives two answers to the first and one to the second. No
  // question text or index is carried, so position is the only link: keep the order of the
  // request, and use an empty inner list for a skipped question so that later answers do not
  // shift.
  std::vector<std::vector<std::string>> answers;

  static constexpr auto json_record() {
    using T = QuestionAnswerPayload;
    return json::record("QuestionAnswerPayload", json::field("request_id", &T::request_id),
                        json::field("answers", &T::answers));
  }
};

// Announces a plan stored as a file. The storage and file members use the same key names as
// ArtifactPayload, but the two records are independent types.
struct PlanPublishedPayload {
  std::string file_id;
  std::string directive;
  std::int64_t summary_lines = 0;
  std::int64_t total_lines = 0;
  std::string storage_key;
  std::string storage_uri;
  std::string filename;
  std::string original_name;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string sha256;

  static constexpr auto json_record() {
    using T = PlanPublishedPayload;
    constexpr unsigned o = json::omitempty;
    // The first four keys are always written, so line counts of 0 are visible. The keys flagged
    // with o vanish when empty, which means that a reader can rely on file_id but not on
    // storage_key or storage_uri.
    return json::record("PlanPublishedPayload", json::field("file_id", &T::file_id),
                        json::field("directive", &T::directive), json::field("summary_lines", &T::summary_lines),
                        json::field("total_lines", &T::total_lines), json::field("storage_key", &T::storage_key, o),
                        json::field("storage_uri", &T::storage_uri, o), json::field("filename", &T::filename, o),
                        json::field("original_name", &T::original_name, o),
                        json::field("mime_type", &T::mime_type, o), json::field("file_size", &T::file_size, o),
                        json::field("sha256", &T::sha256, o));
  }
};

// Carries ids and titles for the project, task and session in one record. No key is optional, so
// an empty title arrives as "" and the reader has to decide whether that means blank or unchanged.
struct WorkTitleUpdatedPayload {
  std::string project_id;  // public ids
  std::string project_name;
  std::string task_id;
  std::string task_title;
  std::string session_id;
  std::string session_title;

  static constexpr auto json_record() {
    using T = WorkTitleUpdatedPayload;
    return json::record("WorkTitleUpdatedPayload", json::field("project_id", &T::project_id),
                        json::field("project_name", &T::project_name), json::field("task_id", &T::task_id),
                        json::field("task_title", &T::task_title), json::field("session_id", &T::session_id),
                        json::field("session_title", &T::session_title));
  }
};

// One record shared by the different event types, with a slot for each kind of data. Nothing here
// ensures that the filled slot fits RunEventBody::event or that just one is filled, so the
// producer has to keep them in step and a consumer should test a slot before using it.
struct RunEventPayload {
  std::string message_id;
  std::string role;
  std::string content;
  // std::optional stores its value in place and needs a complete type, which is why the payload
  // records are defined above this one.
  std::optional<UsagePayload> usage;
  std::optional<ToolCallPayload> tool_call;
  std::optional<ToolCallResultPayload> tool_result;
  std::vector<RuntimeTodoItem> todos;
  std::optional<ArtifactPayload> artifact;
  std::optional<ApprovalRequestPayload> approval_request;
  std::optional<ApprovalDecisionPayload> approval_decision;
  std::optional<QuestionRequestPayload> question_request;
  std::optional<QuestionAnswerPayload> question_answer;
  std::optional<PlanPublishedPayload> plan_published;
  std::optional<WorkTitleUpdatedPayload> work_title;

  static constexpr auto json_record() {
    using T = RunEventPayload;
    constexpr unsigned o = json::omitempty;
    return json::record(
        "RunEventPayload", json::field("message_id", &T::message_id, o), json::field("role", &T::role, o),
        json::field("content", &T::content, o), json::field("usage", &T::usage, o),
        json::field("tool_call", &T::tool_call, o), json::field("tool_result", &T::tool_result, o),
        json::field("todos", &T::todos, o), json::field("artifact", &T::artifact, o),
        json::field("approval_request", &T::approval_request, o),
        json::field("approval_decision", &T::approval_decision, o),
        json::field("question_request", &T::question_request, o),
        json::field("question_answer", &T::question_answer, o),
        json::field("plan_published", &T::plan_published, o), json::field("work_title", &T::work_title, o));
  }
};

// message is always written, code only when set, so a reader must not depend on code being there.
struct RunEventError {
  std::string code;
  std::string message;

  static constexpr auto json_record() {
    using T = RunEventError;
    return json::record("RunEventError", json::field("code", &T::code, json::omitempty),
                        json::field("message", &T::message));
  }
};

// One compact record of the run, as kept on the stored message.
struct RunEventRecord {
  // Omitted when 0, in contrast to RunEventBody::seq, which is always written. last_seq is
  // likewise left out when 0, so a record may carry seq alone.
  std::int64_t seq = 0;
  std::int64_t last_seq = 0;
  std::string type;
  std::int64_t timestamp = 0;  // Unix milliseconds
  // Kept as raw JSON and not as RunEventPayload, so a record can hold any payload shape and
  // reading one does not require parsing it into the typed form.
  json::RawJson payload;
  std::string assistant_id;

  static constexpr auto json_record() {
    using T = RunEventRecord;
    return json::record("RunEventRecord", json::field("seq", &T::seq, json::omitempty),
                        json::field("last_seq", &T::last_seq, json::omitempty), json::field("type", &T::type),
                        json::field("timestamp", &T::timestamp, json::omitempty),
                        json::field("payload", &T::payload, json::omitempty),
                        json::field("assistant_id", &T::assistant_id, json::omitempty));
  }
};

// Context about how the run was carried out, attached to RunCompletedPayload. Every key is
// omitempty, and a missing resume has to be read as false.
struct RunMetadataPayload {
  std::string runtime;
  std::string work_dir;
  std::string provider_id;
  std::string session_id;
  std::string phase;
  bool resume = false;

  static constexpr auto json_record() {
    using T = RunMetadataPayload;
    constexpr unsigned o = json::omitempty;
    return json::record("RunMetadataPayload", json::field("runtime", &T::runtime, o),
                        json::field("work_dir", &T::work_dir, o), json::field("provider_id", &T::provider_id, o),
                        json::field("session_id", &T::session_id, o), json::field("phase", &T::phase, o),
                        json::field("resume", &T::resume, o));
  }
};

// Holds a single string but is an object on the wire, so more keys can be added later without
// changing the type of "result".
struct RunResultPayload {
  std::string message;

  static constexpr auto json_record() {
    using T = RunResultPayload;
    return json::record("RunResultPayload", json::field("message", &T::message, json::omitempty));
  }
};

// Final summary of a run. It repeats in one place what separate events may have carried, such as
// artifacts and usage, so that a reader can take the outcome from this record alone.
struct RunCompletedPayload {
  std::string status;
  // Held by value and listed without the flag, so a run with no message still yields "result":{}.
  RunResultPayload result;
  std::vector<ArtifactPayload> artifacts;
  std::optional<UsagePayload> usage;
  // These are the compact RunEventRecord entries, not full RunEventBody objects, which also avoids
  // a type that contains itself through run_completed.
  std::vector<RunEventRecord> events;
  std::string started_at;  // RFC 3339
  std::string completed_at;
  std::optional<RunMetadataPayload> metadata;

  static constexpr auto json_record() {
    using T = RunCompletedPayload;
    constexpr unsigned o = json::omitempty;
    return json::record("RunCompletedPayload", json::field("status", &T::status), json::field("result", &T::result),
                        json::field("artifacts", &T::artifacts, o), json::field("usage", &T::usage, o),
                        json::field("events", &T::events, o), json::field("started_at", &T::started_at, o),
                        json::field("completed_at", &T::completed_at, o), json::field("metadata", &T::metadata, o));
  }
};

// Body of a RunEventEnvelope. event names the type, payload carries the ordinary data, and
// run_completed and error are kept beside payload, so a consumer looking for the end of a run or a
// failure has to check this level as well.
struct RunEventBody {
  // Stays 0 until the journal assigns it, and is written in either case. Producers should leave it
  // alone, and a 0 means that no number has been given yet.
  std::int64_t seq = 0;  // set by the journal
  std::string event;     // run-event type (subjects.hpp)
  RunEventPayload payload;
  // This and the two member lists are separate vectors. Nothing here ties their lengths or order
  // together, so do not index one by a position in another without checking its size.
  std::vector<std::string> reply_to_message_ids;
  std::vector<std::string> member_command_ids;
  std::vector<std::string> member_run_ids;
  std::optional<RunCompletedPayload> run_completed;
  std::optional<RunEventError> error;
  // Numeric id, with the string id next to it in assistant_id. Mind the names: in
  // RunCommandPayload assistant_id is the integer and the text form is assistant_public_id.
  std::uint64_t assistant_pk_id = 0;
  std::string assistant_id;

  static constexpr auto json_record() {
    using T = RunEventBody;
    constexpr unsigned o = json::omitempty;
    // seq, event and payload are the fixed part, so an event that reports only an error still
    // includes "payload":{}. The remaining keys appear only when they hold something.
    return json::record("RunEventBody", json::field("seq", &T::seq), json::field("event", &T::event),
                        json::field("payload", &T::payload),
                        json::field("reply_to_message_ids", &T::reply_to_message_ids, o),
                        json::field("member_command_ids", &T::member_command_ids, o),
                        json::field("member_run_ids", &T::member_run_ids, o),
                        json::field("run_completed", &T::run_completed, o), json::field("error", &T::error, o),
                        json::field("assistant_pk_id", &T::assistant_pk_id, o),
                        json::field("assistant_id", &T::assistant_id, o));
  }
};

using RunEventEnvelope = Envelope<RunEventBody>;

}  // namespace malvoss::messaging
