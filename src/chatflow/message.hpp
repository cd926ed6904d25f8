// The LLM framework's chat message and response format, as plain records: what the chat-model
// clients produce and read, and what callers carry around.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace malvoss::chatflow {

inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleSystem = "system";
inline constexpr const char* kRoleAssistant = "assistant";
inline constexpr const char* kRoleTool = "tool";

struct ToolCallFunction {
  std::string name{};
  std::string arguments{};  // JSON text
};

struct ToolCall {
  std::optional<int> index{};
  std::string id{};
  std::string type{};  // "function"
  ToolCallFunction function{};
};

struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t cached_tokens = 0;  // of the prompt tokens
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct ResponseMeta {
  std::string finish_reason{};
  std::optional<TokenUsage> usage{};
  std::map<std::string, std::string> extra{};
};

struct Message {
  std::string role{};
  std::string content{};
  std::string reasoning_content{};
  std::vector<ToolCall> tool_calls{};
  std::string tool_call_id{};  // of a "tool" message: the call it answers
  std::string tool_name{};     // of a "tool" message
  std::optional<ResponseMeta> response_meta{};
  std::map<std::string, std::string> extra{};
};

// The message as log lines: "<role>: <content>" (unless both are empty), "reasoning: …" when it
// reasoned, one "tool_call: <id> <name> <arguments>" line per call, and "tool_call_id: …" for a
// tool result.
std::string to_printable(const Message& m);

struct JsonSchemaFormat {
  std::string name{};
  std::string description{};
  std::string schema{};  // JSON text of the schema
  bool strict = false;
};

// The OpenAI chat-completions response format: "text", "json_object" or "json_schema".
struct ResponseFormat {
  std::string type{};
  std::optional<JsonSchemaFormat> json_schema{};
};

}  // namespace malvoss::chatflow
