// The decoded run command as the run lane carries it, and the mapping from it to the run
// pipeline's request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/commands.hpp"
#include "platform/base/clock.hpp"
#include "worker/agentrun/domain/request.hpp"

namespace malvoss::worker::command::run {

struct RunTask {
  std::string id;  // envelope id: the command id and the inbox's de-duplication key
  platform::TimePoint created_at = platform::kZeroTime;
  messaging::TraceContext trace;
  messaging::RouteContext route;
  std::vector<std::uint64_t> delivery_seqs;

  std::string task_type;
  std::string execution_mode;
  messaging::ActorContext actor;
  messaging::ExecutionTarget execution;
  messaging::WorkspaceOptions workspace;
  messaging::ProjectContext project;
  messaging::TaskInput input;
  messaging::ModelOptions model;
  messaging::RuntimeOptions runtime;
  messaging::TaskPolicy policy;
  std::vector<messaging::PluginSnapshot> plugins;
  std::uint64_t project_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;
  std::uint64_t assistant_id = 0;
  std::uint64_t uin = 0;

  platform::TimePoint not_after = platform::kZeroTime;  // zero: no deadline
  std::string client_ip;
};

// The task of an envelope and its decoded payload; `not_after` is left for the caller.
RunTask task_from_command(const messaging::WorkerCommandEnvelope& env, const messaging::RunCommandPayload& payload);

// A new request sharing no list with the task. Never fails.
agentrun::domain::RunRequest request_from_worker_task(const RunTask& task);

// The request's attachments (no data downloaded), one info record per attachment.
std::vector<agentrun::domain::Attachment> attachments_from_task(const std::vector<messaging::Attachment>& in);

}  // namespace malvoss::worker::command::run
