// The worker's own description of one agent run (RunRequest) and its outcome (RunResult).
// Records declare their JSON in json_record() tables, members in declared order; the model's API
// key and an attachment's fetched bytes have no JSON member.
//
// Ownership: whoever holds a request owns it. The pipeline never changes a request handed to it;
// it works on clone_request's copy, so a request kept for merging or recovery stays as it came.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "messaging/run_command.hpp"
#include "messaging/run_event.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::worker::agentrun::domain {

namespace json = platform::json;

using ExecutionMode = std::string;
using InputType = std::string;
using RunStatus = std::string;

inline constexpr std::string_view kInputTypeMessage = "message";
inline constexpr std::string_view kRunStatusCompleted = "completed";
inline constexpr std::string_view kRunStatusFailed = "failed";
inline constexpr std::string_view kRunStatusCancelled = "cancelled";

// The AI teammate that performs the run.
struct AssistantContext {
  std::uint64_t id = 0;  // database id
  std::string public_id;
  std::string name;
  std::string description;
  std::string role;
  std::string system_prompt;  // the teammate's own instructions
  std::vector<std::string> skills;  // skill codes
  std::vector<std::string> tools;   // tool names

  static constexpr auto json_record() {
    using T = AssistantContext;
    constexpr unsigned o = json::omitempty;
    return json::record("AssistantContext", json::field("id", &T::id, o), json::field("public_id", &T::public_id, o),
                        json::field("name", &T::name, o), json::field("description", &T::description, o),
                        json::field("role", &T::role, o), json::field("system_prompt", &T::system_prompt, o),
                        json::field("skills", &T::skills, o), json::field("tools", &T::tools, o));
  }
};

// The person the run works for.
struct ActorContext {
  std::string user_id;
  std::string display_name;
  std::string channel;      // the channel the request came through
  std::string external_id;  // the user's id in that channel
  std::string account_id;

  static constexpr auto json_record() {
    using T = ActorContext;
    constexpr unsigned o = json::omitempty;
    return json::record("ActorContext", json::field("user_id", &T::user_id),
                        json::field("display_name", &T::display_name, o), json::field("channel", &T::channel, o),
                        json::field("external_id", &T::external_id, o), json::field("account_id", &T::account_id, o));
  }
};

struct InputMessage {
  std::string id{};
  std::string role{};  // "assistant" for an AI teammate's message; anything else is the user's
  std::string content{};
  std::optional<std::uint64_t> sender_user_id{};
  std::string sender_name{};

  static constexpr auto json_record() {
    using T = InputMessage;
    constexpr unsigned o = json::omitempty;
    return json::record("InputMessage", json::field("message_id", &T::id, o), json::field("role", &T::role),
                        json::field("content", &T::content), json::field("sender_user_id", &T::sender_user_id, o),
                        json::field("sender_name", &T::sender_name, o));
  }
};

struct ConversationContext {
  std::string id;  // the conversation's session id (the runtime's session key)
  std::vector<InputMessage> messages;  // earlier messages

  static constexpr auto json_record() {
    using T = ConversationContext;
    constexpr unsigned o = json::omitempty;
    return json::record("ConversationContext", json::field("id", &T::id, o),
                        json::field("messages", &T::messages, o));
  }
};

struct WorkspaceContext {
  std::uint64_t org_id = 0;
  std::string project_id;  // public id
  std::string task_id;
  std::string request_id;  // names the task's turn directory
  std::string repo_dir{};  // filled by preparation
  std::string skill_dir{};  // filled by preparation

  static constexpr auto json_record() {
    using T = WorkspaceContext;
    constexpr unsigned o = json::omitempty;
    return json::record("WorkspaceContext", json::field("org_id", &T::org_id, o),
                        json::field("project_id", &T::project_id, o), json::field("task_id", &T::task_id, o),
                        json::field("request_id", &T::request_id, o), json::field("repo_dir", &T::repo_dir, o),
                        json::field("skill_dir", &T::skill_dir, o));
  }
};

// The command's records of the same shape serve the request unchanged.
using MemberBrief = messaging::MemberBrief;
using ProjectContext = messaging::ProjectContext;
using RuntimeOptions = messaging::RuntimeOptions;  // kind (empty: the default), work_dir
using DisabledPlugin = messaging::DisabledPlugin;
using PluginSnapshot = messaging::PluginSnapshot;

struct Attachment {
  std::string id;
  std::string name;  // file name
  std::string mime_type;
  std::string url;              // where the file can be fetched
  std::string attachment_role;  // what the file is for, free text
  // The image's bytes once fetched for inline delivery; shared, read-only, never serialised.
  std::shared_ptr<const std::string> data;

  bool has_data() const noexcept { return data && !data->empty(); }

  static constexpr auto json_record() {
    using T = Attachment;
    constexpr unsigned o = json::omitempty;
    return json::record("Attachment", json::field("id", &T::id, o), json::field("name", &T::name, o),
                        json::field("mime_type", &T::mime_type, o), json::field("url", &T::url, o),
                        json::field("attachment_role", &T::attachment_role, o));
  }
};

struct InputContext {
  InputType type;  // empty: "message" once the run starts
  std::string scene;
  std::string output_format;
  std::vector<InputMessage> messages;  // the messages this run answers
  std::vector<Attachment> attachments;

  static constexpr auto json_record() {
    using T = InputContext;
    constexpr unsigned o = json::omitempty;
    return json::record("InputContext", json::field("type", &T::type), json::field("scene", &T::scene, o),
                        json::field("output_format", &T::output_format, o),
                        json::field("messages", &T::messages, o), json::field("attachments", &T::attachments, o));
  }
};

struct ModelOptions {
  std::uint64_t model_id = 0;
  std::string provider;
  std::string model;
  std::string api_key;  // a secret: never serialised
  std::string base_url;
  bool base_url_has_v1 = false;  // the base URL already ends in the version segment
  double temperature = 0;
  std::int64_t max_tokens = 0;
  bool vision = false;  // the model reads images
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::int64_t context_limit = 0;  // tokens
  std::int64_t output_limit = 0;

  static constexpr auto json_record() {
    using T = ModelOptions;
    constexpr unsigned o = json::omitempty;
    return json::record("ModelOptions", json::field("model_id", &T::model_id, o),
                        json::field("provider", &T::provider, o), json::field("model", &T::model, o),
                        json::field("base_url", &T::base_url, o),
                        json::field("base_url_has_v1", &T::base_url_has_v1, o),
                        json::field("temperature", &T::temperature, o), json::field("max_tokens", &T::max_tokens, o),
                        json::field("vision", &T::vision, o), json::field("top_p", &T::top_p, o),
                        json::field("frequency_penalty", &T::frequency_penalty, o),
                        json::field("presence_penalty", &T::presence_penalty, o),
                        json::field("context_limit", &T::context_limit, o),
                        json::field("output_limit", &T::output_limit, o));
  }
};

struct CapabilityContext {
  std::vector<std::string> allowed_tools;

  static constexpr auto json_record() {
    using T = CapabilityContext;
    return json::record("CapabilityContext", json::field("allowed_tools", &T::allowed_tools, json::omitempty));
  }
};

struct PolicyContext {
  bool require_approval = false;
  std::string permission_mode;
  std::vector<DisabledPlugin> disabled_plugins;  // plugins switched off for this run

  static constexpr auto json_record() {
    using T = PolicyContext;
    constexpr unsigned o = json::omitempty;
    return json::record("PolicyContext", json::field("require_approval", &T::require_approval, o),
                        json::field("permission_mode", &T::permission_mode, o),
                        json::field("disabled_plugins", &T::disabled_plugins, o));
  }
};

// Database keys of the conversation's objects on the server.
struct BusinessKeys {
  std::uint64_t project_pk_id = 0;
  std::uint64_t session_pk_id = 0;
  std::uint64_t message_pk_id = 0;
  std::uint64_t assistant_id = 0;
  std::string assistant_public_id;
  std::string worker_public_id;
  std::uint64_t uin_pk = 0;  // the requesting user's membership id

  static constexpr auto json_record() {
    using T = BusinessKeys;
    constexpr unsigned o = json::omitempty;
    return json::record("BusinessKeys", json::field("project_pk_id", &T::project_pk_id),
                        json::field("session_pk_id", &T::session_pk_id),
                        json::field("message_pk_id", &T::message_pk_id),
                        json::field("assistant_id", &T::assistant_id, o),
                        json::field("assistant_public_id", &T::assistant_public_id, o),
                        json::field("worker_public_id", &T::worker_public_id, o),
                        json::field("uin_pk", &T::uin_pk));
  }
};

struct RunRequest {
  std::string run_id;  // empty: the run service names the run
  std::string trace_id;
  std::string task_id;
  ExecutionMode execution_mode;
  AssistantContext assistant;
  ActorContext actor;
  ConversationContext conversation;
  WorkspaceContext workspace;
  ProjectContext project;
  InputContext input;
  RuntimeOptions runtime;
  ModelOptions model;
  CapabilityContext capability;
  PolicyContext policy;
  std::vector<PluginSnapshot> plugins;
  BusinessKeys business_keys;

  // Whether the policy switches off the plugin of this kind and code: kinds compared trimmed
  // and lower-cased, codes trimmed and without regard to case; a blank code is never off.
  bool is_plugin_disabled(std::string_view kind, std::string_view code) const;

  static constexpr auto json_record() {
    using T = RunRequest;
    constexpr unsigned o = json::omitempty;
    return json::record(
        "RunRequest", json::field("run_id", &T::run_id), json::field("trace_id", &T::trace_id, o),
        json::field("task_id", &T::task_id, o), json::field("execution_mode", &T::execution_mode, o),
        json::field("assistant", &T::assistant), json::field("actor", &T::actor),
        json::field("conversation", &T::conversation, o), json::field("workspace", &T::workspace, o),
        json::field("project", &T::project, o), json::field("input", &T::input),
        json::field("runtime", &T::runtime, o), json::field("model", &T::model, o),
        json::field("capability", &T::capability, o), json::field("policy", &T::policy, o),
        json::field("plugins", &T::plugins, o), json::field("business_keys", &T::business_keys));
  }
};

using Usage = agent::Usage;                    // always written whole
using ToolCallRecord = agent::ToolCallRecord;  // a finished tool call

// The outcome of one run: "completed" (set by the finaliser), "failed" or "cancelled".
struct RunResult {
  std::string run_id;
  std::string trace_id;
  RunStatus status;
  std::string message;  // the final answer; "已取消" for a cancelled run
  std::string error;    // secrets already replaced
  std::optional<Usage> usage;
  std::vector<ToolCallRecord> tool_calls;
  std::vector<messaging::ArtifactPayload> artifacts;
  std::optional<messaging::RunMetadataPayload> metadata;
  platform::TimePoint started_at = platform::kZeroTime;
  platform::TimePoint completed_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = RunResult;
    constexpr unsigned o = json::omitempty;
    return json::record("RunResult", json::field("run_id", &T::run_id), json::field("trace_id", &T::trace_id, o),
                        json::field("status", &T::status), json::field("message", &T::message, o),
                        json::field("error", &T::error, o), json::field("usage", &T::usage, o),
                        json::field("tool_calls", &T::tool_calls, o), json::field("artifacts", &T::artifacts, o),
                        json::field("metadata", &T::metadata, o), json::field("started_at", &T::started_at),
                        json::field("completed_at", &T::completed_at, o));
  }
};

// A copy that shares no list with `request` (only the attachments' fetched bytes, read-only);
// null for null.
std::shared_ptr<RunRequest> clone_request(const RunRequest* request);

// The speaker-tagged transcript of the input messages (the prompt text): blank messages
// skipped, each entry "【…】\n[<ref>] …「<speaker>」发送：「<content>」", entries on their own lines.
std::string build_user_input(const RunRequest* request);

// The block that tells the agent about the attached files ("" without attachments).
std::string build_attachment_text(const std::vector<Attachment>& attachments);

// Whether a MIME type is an image type ("image/" prefix after trimming and lower-casing).
bool is_visual_mime(std::string_view mime);

// The role trimmed and lower-cased.
std::string attachment_role_label(std::string_view role);

}  // namespace malvoss::worker::agentrun::domain
