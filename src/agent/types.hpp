// The plain records of one agent execution: the request the run pipeline fills, the result a
// runtime returns, token usage, the tool records, the interaction records and todo entries.
// Records with JSON names declare them in their json_record() tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agent {

namespace json = platform::json;

class Tool;
class InteractionHandler;

// "plan" asks a runtime that supports it for plan mode; anything else is a normal run.
using ExecutionMode = std::string;
inline constexpr const char* kExecutionModePlan = "plan";

using NodeEventType = std::string;
using NodeEventMetadata = std::map<std::string, std::string>;

struct Message {
  std::string role{};
  std::string content{};

  static constexpr auto json_record() {
    using T = Message;
    return json::record("Message", json::field("role", &T::role), json::field("content", &T::content));
  }
};

struct Attachment {
  std::string mime{};
  std::string name{};
  std::string data{};  // the file's bytes
};

struct ModelConfig {
  std::string provider{};
  std::string model{};
  std::string api_key{};
  std::string base_url{};
  bool vision = false;  // the model accepts images
  std::int64_t max_tokens = 0;
  double temperature = 0;
  std::optional<double> top_p{};
  std::optional<double> frequency_penalty{};
  std::optional<double> presence_penalty{};
  std::int64_t context_limit = 0;  // tokens the model can read
  std::int64_t output_limit = 0;   // tokens it can write
};

struct MCPServerConfig {
  std::string name{};
  std::string transport{};  // blank reads as "stdio"; "sse" is a remote server speaking SSE
  std::string url{};
  std::string command{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::map<std::string, std::string> headers{};  // HTTP headers for a remote server
  std::string bearer_token{};
};

struct ExecutionPolicy {
  std::string permission_mode{};  // each runtime reads its own values
  std::vector<std::string> allowed_tools{};
};

struct FilesystemContext {
  std::string work_dir{};        // where the agent works
  std::string repo_dir{};
  std::string task_dir{};        // the task's own directory for runtime state
  std::string skill_dir{};
  std::string upload_rel_dir{};  // uploads, relative to work_dir
};

// The agent program's own conversation to continue.
struct ProviderSession {
  std::string id{};
  bool resume = false;
};

struct ExecutionRequest {
  std::string execution_id{};  // required
  std::string trace_id{};      // copied into every event
  std::string runtime{};       // requested kind; the resolved kind once a runtime sees it
  std::string session_key{};   // the conversation id
  std::string instance_key{};  // the AI teammate's public id
  ExecutionMode mode{};
  std::string system_prompt{};
  std::string prompt{};
  std::vector<Message> messages{};
  std::vector<Attachment> attachments{};
  ModelConfig model{};
  std::vector<std::shared_ptr<Tool>> tools{};
  std::vector<MCPServerConfig> mcp_servers{};
  std::vector<std::string> extra_env{};  // "NAME=value" entries for agent programs
  ExecutionPolicy policy{};
  FilesystemContext filesystem{};
  ProviderSession provider_session{};
};

struct Usage {
  std::int64_t total_tokens = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_input_tokens = 0;
  std::int64_t cache_output_tokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
  static constexpr auto json_record() {
    using T = Usage;
    return json::record("Usage", json::field("total_tokens", &T::total_tokens),
                        json::field("input_tokens", &T::input_tokens),
                        json::field("output_tokens", &T::output_tokens),
                        json::field("cache_input_tokens", &T::cache_input_tokens),
                        json::field("cache_output_tokens", &T::cache_output_tokens));
  }
};

// A copy of `usage` (zeros when absent) whose total is input + output, whatever it held.
Usage ensure_usage(const std::optional<Usage>& usage);

struct ToolCallRecord {
  std::string call_id{};
  std::string name{};
  json::RawJson result{};
  std::string error{};

  static constexpr auto json_record() {
    using T = ToolCallRecord;
    return json::record("ToolCallRecord", json::field("call_id", &T::call_id, json::omitempty),
                        json::field("name", &T::name, json::omitempty),
                        json::field("result", &T::result, json::omitempty),
                        json::field("error", &T::error, json::omitempty));
  }
};

struct ExecutionResult {
  std::string message{};        // final assistant text
  std::optional<Usage> usage{};  // always present in a result of Executor::execute
  std::vector<ToolCallRecord> tool_calls{};
  std::string provider_conversation_id{};  // for the next turn's ProviderSession
};

// Given to every coding-CLI runtime's constructor by the worker host.
struct RuntimeAdapterOptions {
  std::shared_ptr<InteractionHandler> interaction_handler{};
  std::vector<MCPServerConfig> mcp_servers{};  // ahead of each request's own
  platform::Duration progress_idle_timeout{0};  // zero or negative: the runtime's default
};

struct ToolDefinition {
  std::string name{};
  std::string description{};
  json::RawJson parameters{};  // JSON Schema of the input

  static constexpr auto json_record() {
    using T = ToolDefinition;
    return json::record("ToolDefinition", json::field("name", &T::name),
                        json::field("description", &T::description, json::omitempty),
                        json::field("parameters", &T::parameters, json::omitempty));
  }
};

struct ToolResult {
  std::string content{};
  std::string error{};
  bool is_error = false;

  static constexpr auto json_record() {
    using T = ToolResult;
    return json::record("ToolResult", json::field("content", &T::content, json::omitempty),
                        json::field("error", &T::error, json::omitempty),
                        json::field("is_error", &T::is_error));
  }
};

struct ApprovalRequest {
  std::string request_id{};
  std::string tool_call_id{};
  std::string tool_name{};
  json::RawJson arguments{};  // the tool's input
  std::string description{};
  std::string runtime{};  // kind of the asking runtime
};

struct ApprovalDecision {
  std::string request_id{};
  std::string action{};  // passed to the responder unchanged ("approve", "always", "deny", ...)
  std::string reason{};
};

// Keys in JSON are the field names themselves.
struct QuestionOption {
  std::string label{};
  std::string description{};

  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
  static constexpr auto json_record() {
    using T = QuestionOption;
    return json::record("QuestionOption", json::field("Label", &T::label),
                        json::field("Description", &T::description));
  }
};

struct QuestionItem {
  std::string question{};
  std::string header{};  // short label
  std::vector<QuestionOption> options{};
  bool multi_select = false;  // several options may be chosen
  bool custom = false;        // a free answer is allowed

  friend bool operator==(const QuestionItem&, const QuestionItem&) = default;
  static constexpr auto json_record() {
    using T = QuestionItem;
    return json::record("QuestionItem", json::field("Question", &T::question), json::field("Header", &T::header),
                        json::field("Options", &T::options), json::field("MultiSelect", &T::multi_select),
                        json::field("Custom", &T::custom));
  }
};

struct QuestionRequest {
  std::string request_id{};
  std::string session_key{};
  std::vector<QuestionItem> questions{};
  std::string tool_call_id{};
  std::string description{};  // short title of the request
  std::string runtime{};
};

struct QuestionAnswer {
  std::string request_id{};
  std::vector<std::vector<std::string>> answers{};  // one list per question, in question order
};

// One entry of a run's todo list. After normalisation the status is one of "pending",
// "in_progress", "completed", "cancelled".
struct RuntimeTodoItem {
  std::string id{};
  std::string title{};
  std::string status{};
  std::string priority{};

  friend bool operator==(const RuntimeTodoItem&, const RuntimeTodoItem&) = default;
  static constexpr auto json_record() {
    using T = RuntimeTodoItem;
    return json::record("RuntimeTodoItem", json::field("id", &T::id), json::field("title", &T::title),
                        json::field("status", &T::status),
                        json::field("priority", &T::priority, json::omitempty));
  }
};

}  // namespace malvoss::agent
