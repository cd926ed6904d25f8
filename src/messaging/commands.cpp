/*
 * Builds the command envelopes the server sends to workers. The five public builders share one
 * helper, which encodes the payload record to JSON text and fills in id, type, creation time,
 * route and body; a builder then adds the trace part its command needs, if it has one. An encoding
 * error ends the build, so a caller gets either a complete envelope or an error.
 */
#include "messaging/commands.hpp"

#include <utility>

namespace malvoss::messaging {

using platform::Result;

namespace {

// Encodes the payload first and names the command in the error, as in "encode agent.run payload: "
// followed by the cause. The trace and metadata stay empty for the caller to fill.
template <class P>
Result<WorkerCommandEnvelope> command_envelope(std::string id, RouteContext route, std::string_view command_type,
                                               const P& payload, const platform::Clock& clock) {
  auto encoded = json::encode(payload);
  if (!encoded) return platform::fail(platform::wrap(encoded.error(), "encode " + std::string(command_type) + " payload"));
  WorkerCommandEnvelope env;
  env.id = std::move(id);
  env.type = std::string(kMessageTypeWorkerCommand);
  env.created_at = clock.now();
  env.route = std::move(route);
  env.body.command_type = std::string(command_type);
  env.body.payload.text = std::move(*encoded);
  return env;
}

}  // namespace

Result<WorkerCommandEnvelope> new_run_command(std::string id, RouteContext route, TraceContext trace,
                                              const RunCommandPayload& payload,
                                              const std::optional<RunCommandMetadata>& metadata,
                                              const platform::Clock& clock) {
  auto env = command_envelope(std::move(id), std::move(route), kCommandAgentRun, payload, clock);
  // Without an envelope there is nothing to put the trace in; the helper's error passes through
  // unchanged.
  if (!env) return env;
  env->trace = std::move(trace);
  // No metadata leaves the text empty, which drops the metadata key from the JSON. An encoding
  // failure here discards the envelope already built.
  if (metadata) {
    auto encoded = json::encode(*metadata);
    if (!encoded) return platform::fail(platform::wrap(encoded.error(), "encode agent.run metadata"));
    env->metadata.text = std::move(*encoded);
  }
  return env;
}

// The trace takes the separate run_id argument, not payload.run_id, and the two are not compared.
Result<WorkerCommandEnvelope> new_cancel_run_command(std::string id, RouteContext route,
                                                     const CancelRunCommandPayload& payload, std::string run_id,
                                                     const platform::Clock& clock) {
  auto env = command_envelope(std::move(id), std::move(route), kCommandRunCancel, payload, clock);
  if (env) env->trace.run_id = std::move(run_id);
  return env;
}

Result<WorkerCommandEnvelope> new_approval_resolve_command(std::string id, RouteContext route,
                                                           const ApprovalResolveCommandPayload& payload,
                                                           std::string request_id, const platform::Clock& clock) {
  auto env = command_envelope(std::move(id), std::move(route), kCommandApprovalResolve, payload, clock);
  if (env) env->trace.request_id = std::move(request_id);
  return env;
}

Result<WorkerCommandEnvelope> new_question_answer_command(std::string id, RouteContext route,
                                                          const QuestionAnswerCommandPayload& payload,
                                                          std::string request_id, const platform::Clock& clock) {
  auto env = command_envelope(std::move(id), std::move(route), kCommandQuestionAnswer, payload, clock);
  if (env) env->trace.request_id = std::move(request_id);
  return env;
}

Result<WorkerCommandEnvelope> new_project_file_restore_command(std::string id, RouteContext route,
                                                               const ProjectFileRestoreCommandPayload& payload,
                                                               const platform::Clock& clock) {
  return command_envelope(std::move(id), std::move(route), kCommandProjectFileRestore, payload, clock);
}

}  // namespace malvoss::messaging
