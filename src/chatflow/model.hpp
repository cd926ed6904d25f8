// Chat models: one interface over our three clients (OpenAI-compatible chat completions, the
// Anthropic messages API and Google's Gemini API), each with tool calling, whole or streamed,
// and the factory that picks the client by provider name.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chatflow/guard.hpp"
#include "chatflow/message.hpp"
#include "platform/http/http_client.hpp"

namespace malvoss::chatflow {

struct ChatModelConfig {
  std::string provider{};  // blanks around it ignored; empty means "openai"
  std::string api_key{};   // never logged
  std::string model{};
  std::string base_url{};  // endpoint root; empty: the client's default
  std::int64_t max_tokens = 0;  // 0 or less: 4096
  std::optional<float> top_p{};
  std::optional<float> frequency_penalty{};  // OpenAI-compatible only
  std::optional<float> presence_penalty{};   // OpenAI-compatible only
  std::optional<float> temperature{};
  std::optional<ResponseFormat> response_format{};  // OpenAI-compatible only
  std::string reasoning_effort{};                   // OpenAI-compatible only
};

inline constexpr std::int64_t kDefaultMaxTokens = 4096;
inline constexpr const char* kOpenAIDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr const char* kAnthropicDefaultBaseURL = "https://api.anthropic.com/v1";
inline constexpr const char* kAnthropicVersion = "2023-06-01";
// Gemini's root: the client adds "/v1beta/models/<model>:<action>".
inline constexpr const char* kGeminiDefaultBaseURL = "https://generativelanguage.googleapis.com";

enum class DataType { null_, array, number, object, boolean, integer, string };

struct ParameterInfo {
  DataType type = DataType::string;
  std::string description{};
  std::vector<std::string> enum_values{};
  bool required = false;
  std::shared_ptr<ParameterInfo> elem{};  // element of an array
};

struct ToolInfo {
  std::string name{};
  std::string description{};
  std::optional<std::map<std::string, ParameterInfo>> params{};
};

// The JSON Schema of a tool's parameters as the clients send it: an object schema with
// "properties" (each with "type", "description", "enum", "items") and "required".
boost::json::object to_json_schema(const ToolInfo& info);

// Receives each chunk of a streamed reply as it arrives, on the calling thread.
using ChunkFn = std::function<void(const Message& chunk)>;

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // One reply, whole.
  virtual Result<Message> generate(const Context& ctx, const std::vector<Message>& messages,
                                   const std::vector<ToolInfo>& tools) const = 0;
  // One reply, its chunks to `on_chunk` as they arrive; returns the reply joined from them.
  // Tool-call pieces are joined per index, so several calls may stream at once.
  virtual Result<Message> stream(const Context& ctx, const std::vector<Message>& messages,
                                 const std::vector<ToolInfo>& tools, const ChunkFn& on_chunk) const = 0;
};

// Chunks joined into one message: texts appended, tool calls per index, the last finish reason
// and usage.
Message concat_chunks(const std::vector<Message>& chunks);

// `cfg` may be null. Checks key, model and provider in that order. "anthropic" gets the
// Anthropic client, "gemini" the Gemini one, "openai", "ark", "qwen", "custom", "deepseek" and
// "openrouter" the OpenAI-compatible one. Sends through `client` when given (a guarded client
// for addresses a tenant chose), else through new_chat_http_client().
Result<std::shared_ptr<ChatModel>> new_chat_model(const Context& ctx, const ChatModelConfig* cfg);
Result<std::shared_ptr<ChatModel>> new_chat_model(const Context& ctx, const ChatModelConfig* cfg,
                                                  platform::http::Client client);

// The client builders; `client` is the HTTP client they send with (no overall time limit).
Result<std::shared_ptr<ChatModel>> new_openai_compatible_chat_model(const Context& ctx, const ChatModelConfig& cfg,
                                                                    platform::http::Client client);
Result<std::shared_ptr<ChatModel>> new_claude_chat_model(const Context& ctx, const ChatModelConfig& cfg,
                                                         platform::http::Client client);
Result<std::shared_ptr<ChatModel>> new_gemini_chat_model(const Context& ctx, const ChatModelConfig& cfg,
                                                         platform::http::Client client);

// The HTTP client of the chat models: no overall time limit (streams last as long as they
// last); with `guard`, every address it connects to is checked (platform/http/outbound_guard).
platform::http::Client new_chat_http_client(std::shared_ptr<const platform::http::OutboundGuard> guard = nullptr);

}  // namespace malvoss::chatflow
