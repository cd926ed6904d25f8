// The messages of the Agent Client Protocol that the client reads or sends, as JSON records.
// Members the client does not use are left out (unknown members are ignored when reading);
// values it only passes on stay raw JSON. Member presence matters where an update replaces only
// what it carries, so those members are optionals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_record.hpp"

namespace malvoss::agent::runtime::acp {

namespace json = platform::json;

inline constexpr std::int64_t kProtocolVersion = 1;

// A content block of a prompt or a chunk: "text" (text), "image" (data, mimeType, uri) or
// another type, whose members are kept only as far as they are listed here.
struct ContentBlock {
  std::string type{};
  std::string text{};
  std::string data{};       // base64, images
  std::string mime_type{};  // "mimeType"
  std::string uri{};

  bool is_text() const noexcept { return type == "text"; }
  static ContentBlock text_block(std::string text) { return ContentBlock{.type = "text", .text = std::move(text)}; }
};

// One entry of a tool call's content list; only "content" entries carry a block.
struct ToolCallContent {
  std::string type{};
  std::optional<ContentBlock> content{};

  static constexpr auto json_record() {
    using T = ToolCallContent;
    return json::record("ToolCallContent", json::field("type", &T::type),
                        json::field("content", &T::content, json::omitempty));
  }
};

// The "content" member of a session update: one block in chunks, a list in tool calls.
struct UpdateContent {
  std::optional<ContentBlock> block{};
  std::optional<std::vector<ToolCallContent>> list{};
};

// A raw JSON member counts as absent when it is missing or null.
inline bool present(const json::RawJson& v) noexcept { return !v.empty() && v.text != "null"; }

// The `update` of a session/update notification. `session_update` names the variant.
struct SessionUpdate {
  std::string session_update{};  // "sessionUpdate"
  UpdateContent content{};
  std::optional<std::string> message_id{};  // chunks
  std::string tool_call_id{};               // tool_call, tool_call_update
  std::optional<std::string> title{};
  std::optional<std::string> kind{};
  std::optional<std::string> status{};
  json::RawJson raw_input{};   // "rawInput"
  json::RawJson raw_output{};  // "rawOutput"

  static constexpr auto json_record() {
    using T = SessionUpdate;
    return json::record("SessionUpdate", json::field("sessionUpdate", &T::session_update),
                        json::field("content", &T::content, json::omitempty),
                        json::field("messageId", &T::message_id, json::omitempty),
                        json::field("toolCallId", &T::tool_call_id, json::omitempty),
                        json::field("title", &T::title, json::omitempty),
                        json::field("kind", &T::kind, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("rawInput", &T::raw_input, json::omitempty),
                        json::field("rawOutput", &T::raw_output, json::omitempty));
  }
};

// The params of session/update.
struct SessionNotification {
  std::string session_id{};  // "sessionId"
  SessionUpdate update{};
  std::map<std::string, json::RawJson> meta{};  // "_meta"

  static constexpr auto json_record() {
    using T = SessionNotification;
    return json::record("SessionNotification", json::field("sessionId", &T::session_id),
                        json::field("update", &T::update), json::field("_meta", &T::meta, json::omitempty));
  }
};

// The tool call a permission request is about.
struct ToolCallUpdate {
  std::string tool_call_id{};  // "toolCallId"
  std::optional<std::string> title{};
  std::optional<std::string> kind{};
  std::optional<std::string> status{};
  json::RawJson raw_input{};

  static constexpr auto json_record() {
    using T = ToolCallUpdate;
    return json::record("ToolCallUpdate", json::field("toolCallId", &T::tool_call_id),
                        json::field("title", &T::title, json::omitempty), json::field("kind", &T::kind, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("rawInput", &T::raw_input, json::omitempty));
  }
};

struct PermissionOption {
  std::string option_id{};  // "optionId"
  std::string name{};
  std::string kind{};  // allow_once, allow_always, reject_once, reject_always

  static constexpr auto json_record() {
    using T = PermissionOption;
    return json::record("PermissionOption", json::field("optionId", &T::option_id), json::field("name", &T::name),
                        json::field("kind", &T::kind));
  }
};

// session/request_permission
struct RequestPermissionRequest {
  std::string session_id{};
  ToolCallUpdate tool_call{};
  std::vector<PermissionOption> options{};

  static constexpr auto json_record() {
    using T = RequestPermissionRequest;
    return json::record("RequestPermissionRequest", json::field("sessionId", &T::session_id),
                        json::field("toolCall", &T::tool_call), json::field("options", &T::options));
  }
};

struct RequestPermissionOutcome {
  std::string outcome{};    // "selected" or "cancelled"
  std::string option_id{};  // with "selected"

  static constexpr auto json_record() {
    using T = RequestPermissionOutcome;
    return json::record("RequestPermissionOutcome", json::field("outcome", &T::outcome),
                        json::field("optionId", &T::option_id, json::omitempty));
  }
};

struct RequestPermissionResponse {
  RequestPermissionOutcome outcome{};

  static RequestPermissionResponse selected(std::string option_id) {
    return {RequestPermissionOutcome{"selected", std::move(option_id)}};
  }
  static RequestPermissionResponse cancelled() { return {RequestPermissionOutcome{"cancelled", {}}}; }

  static constexpr auto json_record() {
    using T = RequestPermissionResponse;
    return json::record("RequestPermissionResponse", json::field("outcome", &T::outcome));
  }
};

// The requested schema of a form: its property schemas stay raw, by property name.
struct ElicitationSchema {
  std::string type{};
  std::map<std::string, json::RawJson> properties{};
  std::vector<std::string> required{};

  static constexpr auto json_record() {
    using T = ElicitationSchema;
    return json::record("ElicitationSchema", json::field("type", &T::type),
                        json::field("properties", &T::properties), json::field("required", &T::required, json::omitempty));
  }
};

// elicitation/create: a form (mode "form", requestedSchema) or a URL (mode "url", url).
struct CreateElicitationRequest {
  std::string mode{};
  std::string message{};
  std::optional<ElicitationSchema> requested_schema{};  // "requestedSchema"
  std::string url{};
  std::string elicitation_id{};  // "elicitationId"
  std::string session_id{};
  std::optional<std::string> tool_call_id{};

  // A request without a form is of the URL kind.
  bool is_form() const noexcept { return mode == "form" || (mode.empty() && requested_schema.has_value()); }

  static constexpr auto json_record() {
    using T = CreateElicitationRequest;
    return json::record("CreateElicitationRequest", json::field("mode", &T::mode),
                        json::field("message", &T::message),
                        json::field("requestedSchema", &T::requested_schema, json::omitempty),
                        json::field("url", &T::url, json::omitempty),
                        json::field("elicitationId", &T::elicitation_id, json::omitempty),
                        json::field("sessionId", &T::session_id, json::omitempty),
                        json::field("toolCallId", &T::tool_call_id, json::omitempty));
  }
};

struct CreateElicitationResponse {
  std::string action{};                            // "accept", "decline", "cancel"
  std::map<std::string, json::RawJson> content{};  // with "accept"

  static constexpr auto json_record() {
    using T = CreateElicitationResponse;
    return json::record("CreateElicitationResponse", json::field("action", &T::action),
                        json::field("content", &T::content, json::omitempty));
  }
};

struct Implementation {
  std::string name{};
  std::string version{};
  std::string title{};

  static constexpr auto json_record() {
    using T = Implementation;
    return json::record("Implementation", json::field("name", &T::name), json::field("version", &T::version),
                        json::field("title", &T::title, json::omitempty));
  }
};

// The agent's answer to initialize.
struct InitializeResponse {
  std::int64_t protocol_version = 0;
  json::RawJson agent_capabilities{};
  std::optional<Implementation> agent_info{};
  json::RawJson auth_methods{};  // stored; no operation acts on them

  static constexpr auto json_record() {
    using T = InitializeResponse;
    return json::record("InitializeResponse", json::field("protocolVersion", &T::protocol_version),
                        json::field("agentCapabilities", &T::agent_capabilities, json::omitempty),
                        json::field("agentInfo", &T::agent_info, json::omitempty),
                        json::field("authMethods", &T::auth_methods, json::omitempty));
  }
};

// One entry of a select option's list: a choice (value, name) or, with `group`, a group of
// choices.
struct SessionConfigSelectOption {
  std::string value{};
  std::string name{};
  std::optional<std::string> description{};
  std::string group{};
  std::vector<SessionConfigSelectOption> options{};

  bool is_group() const noexcept { return !group.empty(); }

  static constexpr auto json_record() {
    using T = SessionConfigSelectOption;
    return json::record("SessionConfigSelectOption", json::field("value", &T::value, json::omitempty),
                        json::field("name", &T::name), json::field("description", &T::description, json::omitempty),
                        json::field("group", &T::group, json::omitempty),
                        json::field("options", &T::options, json::omitempty));
  }
};

// A session configuration option; only select options ("type" "select") are read.
struct SessionConfigOption {
  std::string id{};
  std::string name{};
  std::string type{};
  json::RawJson current_value{};  // a string for a select option, a boolean for a boolean one
  std::optional<std::string> category{};
  std::optional<std::string> description{};
  std::vector<SessionConfigSelectOption> options{};

  bool is_select() const noexcept { return type == "select"; }
  // The current value of a select option (empty when it is not a string).
  std::string current() const;

  static constexpr auto json_record() {
    using T = SessionConfigOption;
    return json::record("SessionConfigOption", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("type", &T::type), json::field("currentValue", &T::current_value),
                        json::field("category", &T::category, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("options", &T::options));
  }
};

struct EnvVariable {
  std::string name{};
  std::string value{};

  static constexpr auto json_record() {
    using T = EnvVariable;
    return json::record("EnvVariable", json::field("name", &T::name), json::field("value", &T::value));
  }
};

// An MCP server for a session: stdio (command, args, env) or, with `type` "http", a remote one
// (url, headers).
struct McpServer {
  std::string type{};  // "" for stdio
  std::string name{};
  std::string url{};
  std::vector<EnvVariable> headers{};  // name and value, as for env
  std::string command{};
  std::vector<std::string> args{};
  std::vector<EnvVariable> env{};
};

struct Usage {
  std::int64_t total_tokens = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::int64_t> thought_tokens{};
  std::optional<std::int64_t> cached_read_tokens{};
  std::optional<std::int64_t> cached_write_tokens{};

  static constexpr auto json_record() {
    using T = Usage;
    return json::record("Usage", json::field("totalTokens", &T::total_tokens),
                        json::field("inputTokens", &T::input_tokens), json::field("outputTokens", &T::output_tokens),
                        json::field("thoughtTokens", &T::thought_tokens, json::omitempty),
                        json::field("cachedReadTokens", &T::cached_read_tokens, json::omitempty),
                        json::field("cachedWriteTokens", &T::cached_write_tokens, json::omitempty));
  }
};

// The agent's answer to session/prompt, passed on unchanged.
struct PromptResponse {
  std::string stop_reason{};  // "end_turn", "refusal", "cancelled", ...
  std::optional<Usage> usage{};
  std::optional<std::string> user_message_id{};
  json::RawJson meta{};

  static constexpr auto json_record() {
    using T = PromptResponse;
    return json::record("PromptResponse", json::field("stopReason", &T::stop_reason),
                        json::field("usage", &T::usage, json::omitempty),
                        json::field("userMessageId", &T::user_message_id, json::omitempty),
                        json::field("_meta", &T::meta, json::omitempty));
  }
};

}  // namespace malvoss::agent::runtime::acp

namespace malvoss::platform::json {

// Text blocks always carry "text"; image blocks "data" and "mimeType"; other members only when
// set.
template <>
struct Codec<agent::runtime::acp::ContentBlock> {
  using T = agent::runtime::acp::ContentBlock;
  static bool empty(const T&) { return false; }
  static void write(Writer& w, const T& v, unsigned);
  static void read(Reader& r, T& v);
  static std::string type_name() { return "acp.ContentBlock"; }
};

template <>
struct Codec<agent::runtime::acp::UpdateContent> {
  using T = agent::runtime::acp::UpdateContent;
  static bool empty(const T& v) { return !v.block && !v.list; }
  static void write(Writer& w, const T& v, unsigned);
  static void read(Reader& r, T& v);
  static std::string type_name() { return "acp.UpdateContent"; }
};

// stdio servers: name, command, args, env (all required by the protocol); http: type, name,
// url, headers.
template <>
struct Codec<agent::runtime::acp::McpServer> {
  using T = agent::runtime::acp::McpServer;
  static bool empty(const T&) { return false; }
  static void write(Writer& w, const T& v, unsigned);
  static void read(Reader& r, T& v);
  static std::string type_name() { return "acp.McpServer"; }
};

}  // namespace malvoss::platform::json
