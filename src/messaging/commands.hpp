// Worker commands: the envelopes the server sends to a worker's command lanes, their payload
// records, the five builders and the payload decoder the worker applies on receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/envelope.hpp"
#include "messaging/run_command.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::messaging {

// Command types, with the lane each travels on.
inline constexpr std::string_view kCommandAgentRun = "agent.run";                         // cmd.run
inline constexpr std::string_view kCommandRunCancel = "run.cancel";                       // cmd.control
inline constexpr std::string_view kCommandApprovalResolve = "approval.resolve";           // cmd.interaction
inline constexpr std::string_view kCommandQuestionAnswer = "question.answer";             // cmd.interaction
inline constexpr std::string_view kCommandProjectFileRestore = "project.file.restore";    // cmd.file

struct WorkerCommandBody {
  std::string command_type;
  json::RawJson payload;  // the payload record as embedded JSON
  std::string reply_to;   // the builders leave it empty

  static constexpr auto json_record() {
    using T = WorkerCommandBody;
    return json::record("WorkerCommandBody", json::field("command_type", &T::command_type),
                        json::field("payload", &T::payload, json::omitempty),
                        json::field("reply_to", &T::reply_to, json::omitempty));
  }
};

using WorkerCommandEnvelope = Envelope<WorkerCommandBody>;

struct CancelRunCommandPayload {
  std::string run_id;
  std::string reason;

  static constexpr auto json_record() {
    using T = CancelRunCommandPayload;
    return json::record("CancelRunCommandPayload", json::field("run_id", &T::run_id),
                        json::field("reason", &T::reason, json::omitempty));
  }
};

struct ApprovalResolveCommandPayload {
  std::string action;
  std::string reason{};

  static constexpr auto json_record() {
    using T = ApprovalResolveCommandPayload;
    return json::record("ApprovalResolveCommandPayload", json::field("action", &T::action),
                        json::field("reason", &T::reason, json::omitempty));
  }
};

struct QuestionAnswerCommandPayload {
  // One list of chosen or typed answers per question, in question order.
  std::vector<std::vector<std::string>> answers;

  static constexpr auto json_record() {
    using T = QuestionAnswerCommandPayload;
    return json::record("QuestionAnswerCommandPayload", json::field("answers", &T::answers));
  }
};

struct ProjectFileRestoreCommandPayload {
  std::string project_public_id;
  std::string relative_path;
  std::string branch;
  std::string download_url;  // where the worker fetches the stored file version
  std::string author_name;   // git author of the restore commit
  std::string author_email;
  // RFC 3339 in UTC: the server has given up waiting for the reply by then, so a worker that
  // gets the command later does not restore. Empty: no limit.
  std::string not_after{};

  static constexpr auto json_record() {
    using T = ProjectFileRestoreCommandPayload;
    return json::record("ProjectFileRestoreCommandPayload",
                        json::field("project_public_id", &T::project_public_id),
                        json::field("relative_path", &T::relative_path),
                        json::field("branch", &T::branch, json::omitempty),
                        json::field("download_url", &T::download_url),
                        json::field("author_name", &T::author_name, json::omitempty),
                        json::field("author_email", &T::author_email, json::omitempty),
                        json::field("not_after", &T::not_after, json::omitempty));
  }
};

// The worker's reply to a restore request.
struct ProjectFileRestoreResult {
  bool success = false;
  std::string relative_path;
  std::string commit_sha;
  std::string error;

  static constexpr auto json_record() {
    using T = ProjectFileRestoreResult;
    return json::record("ProjectFileRestoreResult", json::field("success", &T::success),
                        json::field("relative_path", &T::relative_path, json::omitempty),
                        json::field("commit_sha", &T::commit_sha, json::omitempty),
                        json::field("error", &T::error, json::omitempty));
  }
};

// The `metadata` of an "agent.run" envelope.
struct RunCommandMetadata {
  std::string session_id;
  std::string message_type;
  std::int64_t sequence = 0;  // the message's sequence in its session

  static constexpr auto json_record() {
    using T = RunCommandMetadata;
    return json::record("RunCommandMetadata", json::field("session_id", &T::session_id, json::omitempty),
                        json::field("message_type", &T::message_type, json::omitempty),
                        json::field("sequence", &T::sequence, json::omitempty));
  }
};

// Builders. Each stamps `created_at` with the clock's now in UTC and fails only when the payload
// does not encode (a raw member, such as a plugin definition, that is not valid JSON): a command
// without its payload is never sent.

// The whole trace is the caller's.
platform::Result<WorkerCommandEnvelope> new_run_command(std::string id, RouteContext route, TraceContext trace,
                                                        const RunCommandPayload& payload,
                                                        const std::optional<RunCommandMetadata>& metadata,
                                                        const platform::Clock& clock = platform::system_clock());
// The trace holds only `run_id`.
platform::Result<WorkerCommandEnvelope> new_cancel_run_command(std::string id, RouteContext route,
                                                               const CancelRunCommandPayload& payload,
                                                               std::string run_id,
                                                               const platform::Clock& clock = platform::system_clock());
// The trace holds only `request_id`, the approval request.
platform::Result<WorkerCommandEnvelope> new_approval_resolve_command(
    std::string id, RouteContext route, const ApprovalResolveCommandPayload& payload, std::string request_id,
    const platform::Clock& clock = platform::system_clock());
// The trace holds only `request_id`, the question request.
platform::Result<WorkerCommandEnvelope> new_question_answer_command(
    std::string id, RouteContext route, const QuestionAnswerCommandPayload& payload, std::string request_id,
    const platform::Clock& clock = platform::system_clock());
// The trace stays empty.
platform::Result<WorkerCommandEnvelope> new_project_file_restore_command(
    std::string id, RouteContext route, const ProjectFileRestoreCommandPayload& payload,
    const platform::Clock& clock = platform::system_clock());

inline const platform::Error ErrCommandPayloadEmpty = platform::Error::make("command payload is empty");

// Decodes a command's payload into a fresh T. Members T lacks are ignored, missing ones stay
// zero. A missing body or payload fails with ErrCommandPayloadEmpty; bad JSON or a wrong kind
// of value with "decode command payload: <cause>".
template <class T>
platform::Result<T> decode_command_payload(const WorkerCommandBody* body) {
  if (body == nullptr || body->payload.empty()) return platform::fail(ErrCommandPayloadEmpty);
  auto v = json::decode<T>(body->payload.text);
  if (!v) return platform::fail(platform::wrap(v.error(), "decode command payload"));
  return v;
}

}  // namespace malvoss::messaging
