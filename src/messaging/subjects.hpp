// Every NATS subject a process publishes to or subscribes on is made here, so that publishers,
// consumers and the stream table can never disagree about a name.
//
// Organisation subjects start with "org.<id>."; control-plane subjects start with "cp." and
// have their variable tokens made safe (no '.', '*', '>' or white space can split or widen
// them). All functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::messaging {

// Last token pair of a worker command subject.
using Lane = std::string_view;
// Last token pair of a session run-event subject.
using RunEventLane = std::string_view;

inline constexpr Lane kLaneRun = "cmd.run";                  // "agent.run"
inline constexpr Lane kLaneControl = "cmd.control";          // "run.cancel"
inline constexpr Lane kLaneInteraction = "cmd.interaction";  // "approval.resolve", "question.answer"
inline constexpr Lane kLaneFile = "cmd.file";                // "project.file.restore" (request/reply)

inline constexpr RunEventLane kRunEventLaneStream = "run.stream";  // deltas, tool calls, todos
inline constexpr RunEventLane kRunEventLaneState = "run.state";    // lifecycle and interactions

// Run-event types.
inline constexpr std::string_view kRunStarted = "run.started";
inline constexpr std::string_view kRunFailed = "run.failed";
inline constexpr std::string_view kRunCancelled = "run.cancelled";
inline constexpr std::string_view kRunCompleted = "run.completed";
inline constexpr std::string_view kPlanPublished = "plan.published";
inline constexpr std::string_view kQuestionAsked = "question.asked";
inline constexpr std::string_view kQuestionAnswered = "question.answered";
inline constexpr std::string_view kApprovalRequested = "approval.requested";
inline constexpr std::string_view kApprovalResolved = "approval.resolved";
inline constexpr std::string_view kArtifactDeclared = "artifact.declared";
inline constexpr std::string_view kWorkTitleUpdated = "work.title.updated";
inline constexpr std::string_view kMessageDelta = "message.delta";
inline constexpr std::string_view kReasoningDelta = "reasoning.delta";
inline constexpr std::string_view kMessageCompleted = "message.completed";
inline constexpr std::string_view kToolCallStarted = "tool_call.started";
inline constexpr std::string_view kToolCallFinished = "tool_call.finished";
inline constexpr std::string_view kTodoUpdated = "todo.updated";
inline constexpr std::string_view kTodoSnapshot = "todo.snapshot";

// Wildcard patterns of the consumers that listen across organisations, sessions or nodes.
inline constexpr std::string_view kAllRunStateSubjects = "org.*.session.*.run.state";
inline constexpr std::string_view kAllRunStreamSubjects = "org.*.session.*.run.stream";
inline constexpr std::string_view kAllSkillPackageSubjects = "org.*.skill.package.uploaded";
inline constexpr std::string_view kAllLLMUsageSubjects = "org.*.usage.llm";
inline constexpr std::string_view kAllControlPlaneEventSubjects = "cp.events.node.>";
inline constexpr std::string_view kAllControlPlaneLiveSubjects = "cp.live.>";
inline constexpr std::string_view kAllControlPlaneNodeCloseSubjects = "cp.node.*.close";

// ---- Organisation subjects (ids 0 and empty texts are refused, nothing is sanitised) ----

// "org.<org>.worker.<worker>.<lane>"
platform::Result<std::string> worker_command_subject(std::uint64_t org_id, std::uint64_t worker_id, Lane lane);
// "org.<org>.session.<session>.<lane>"
platform::Result<std::string> run_event_subject(std::uint64_t org_id, std::string_view session_id,
                                                std::string_view lane);
// "org.<org>.worker.<worker>.ops.status" (request/reply, in no stream)
platform::Result<std::string> worker_ops_status_subject(std::uint64_t org_id, std::uint64_t worker_id);
// "org.<org>.project.<project>.notify"
platform::Result<std::string> project_notify_subject(std::uint64_t org_id, std::uint64_t project_id);
// "org.<org>.usage.llm"
platform::Result<std::string> llm_usage_subject(std::uint64_t org_id);
// "org.<org>.skill.package.uploaded"
platform::Result<std::string> skill_package_uploaded_subject(std::uint64_t org_id);

// The organisation of a subject made by skill_package_uploaded_subject. Fails with
// `invalid Skill package subject "<s>"` or `invalid organization in Skill package subject "<s>"`.
platform::Result<std::uint64_t> org_id_from_skill_package_subject(std::string_view subject);

// ---- Control-plane subjects (tokens sanitised; a blank token fails "<field> is required") ----

// "cp.node.<node>.request"
platform::Result<std::string> control_plane_node_request_subject(std::string_view node_id);
// "cp.pty.<node>.<terminal>"
platform::Result<std::string> control_plane_pty_subject(std::string_view node_id, std::string_view pty_id);
// "cp.node.<node>.close"
platform::Result<std::string> control_plane_node_close_subject(std::string_view node_id);
// "cp.events.node.<node>" (kept in CONTROLPLANE_EVENT_STREAM)
platform::Result<std::string> control_plane_event_subject(std::string_view node_id);
// "cp.live.node.<node>" (not kept)
platform::Result<std::string> control_plane_live_subject(std::string_view node_id);
// "cp.pair.<claim>"
platform::Result<std::string> control_plane_pair_subject(std::string_view claim_id);

// One subject token from `value`: '.', '*', '>' and Unicode white space become '_'. A value that
// is blank after trimming fails with "<field> is required".
platform::Result<std::string> sanitize_subject_token(std::string_view field, std::string_view value);

// ---- Consumers and lanes ----

// Durable consumer name of a worker on a command lane: "worker-o<org>-w<worker>-run-consumer"
// and the like; an unknown lane is put into the name unchanged.
std::string worker_lane_consumer(std::uint64_t org_id, std::uint64_t worker_id, Lane lane);

// The lane a run event travels on: lifecycle and interaction events on "run.state", everything
// else (deltas, tool calls, todos, unknown types) on "run.stream".
RunEventLane classify_run_event(std::string_view event_type);

}  // namespace malvoss::messaging
