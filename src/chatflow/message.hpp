// The LLM framework's chat message and response format, as plain records. The framework that
// produces and reads them lives here too once it lands; callers only carry these values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace malvoss::chatflow {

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

struct ResponseMeta {
  std::string finish_reason{};
  std::map<std::string, std::string> extra{};
};

struct Message {
  std::string role{};
  std::string content{};
  std::string reasoning_content{};
  std::vector<ToolCall> tool_calls{};
  std::optional<ResponseMeta> response_meta{};
};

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
