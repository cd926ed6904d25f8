// Flow: a tool-using agent loop over a chat model with a fixed history, run once per user
// input, whole (generate_with_usage) or streamed to a StreamSink (stream_with_usage). Also
// message building and the tool adapter that puts a ToolSpec and a ToolInvoker behind Tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatflow/model.hpp"
#include "platform/base/clock.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::chatflow {

// Token usage of one run, summed over every message it produced.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;  // input + output when no message reported a total
  std::int64_t prompt_tokens = 0;
  std::int64_t cache_hit_tokens = 0;
  std::int64_t cache_miss_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

class UsageAccumulator {
 public:
  void add_message(const Message& m);
  void add_response_meta(const ResponseMeta& meta);
  // None when input, output and total sums are all 0.
  std::optional<Usage> payload() const;

 private:
  Usage sums_{};
};

// The plain form of a history entry.
struct PlainMessage {
  std::string role{};
  std::string content{};
};

// Blank contents dropped; "tool", "system", "assistant" kept (exact case), anything else "user".
std::vector<Message> build_messages(const std::vector<PlainMessage>& messages);
// `messages` itself for a blank input, else a copy with the untrimmed input as a user message.
std::vector<Message> append_user_message(const std::vector<Message>& messages, std::string_view input);

// The receiver of a streamed run: the pieces of one message under one id, in order, on the
// thread running the flow. Results are ignored; implementations must return promptly.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual Status emit_message_delta(const Context& ctx, std::string_view message_id, std::string_view text) = 0;
  virtual Status emit_reasoning_delta(const Context& ctx, std::string_view message_id, std::string_view text) = 0;
};

// Runs a tool for the agent. An error ends the whole run; a failure the model should see is
// returned as result text instead.
class ToolInvoker {
 public:
  virtual ~ToolInvoker() = default;
  virtual Result<std::string> invoke_tool(const Context& ctx, std::string_view name, std::string_view arguments) = 0;
};

// A tool's input as JSON Schema. The records have no member names of their own, so a schema
// document decodes into them with names matched regardless of case; members without a field
// ("additionalProperties", a property's own "properties") are ignored.
struct Property {
  std::string type{};
  std::string description{};
  std::vector<std::string> enum_values{};
  std::shared_ptr<Property> items{};

  static constexpr auto json_record() {
    using T = Property;
    return platform::json::record("Property", platform::json::field("type", &T::type),
                                  platform::json::field("description", &T::description),
                                  platform::json::field("enum", &T::enum_values),
                                  platform::json::field("items", &T::items));
  }
};

struct Schema {
  std::string type{};  // not used by the conversion
  std::vector<std::string> required{};
  std::map<std::string, Property> properties{};

  static constexpr auto json_record() {
    using T = Schema;
    return platform::json::record("Schema", platform::json::field("type", &T::type),
                                  platform::json::field("required", &T::required),
                                  platform::json::field("properties", &T::properties));
  }
};

struct ToolSpec {
  std::string name{};
  std::string description{};
  Schema input_schema{};
};

DataType to_data_type(std::string_view type);
// None for an absent property; an array's element is never required.
std::optional<ParameterInfo> to_parameter_info(const Property* prop, const std::vector<std::string>& required,
                                               std::string_view name);
ToolInfo to_tool_info(const ToolSpec& spec);

// A tool the agent can call.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual Result<ToolInfo> info(const Context& ctx) const = 0;
  virtual Result<std::string> run(const Context& ctx, std::string_view arguments) const = 0;
};

std::shared_ptr<Tool> new_tool(ToolSpec spec, std::shared_ptr<ToolInvoker> invoker);

struct FlowConfig {
  std::shared_ptr<ChatModel> model{};
  std::vector<std::shared_ptr<Tool>> tools{};
  std::string system_prompt{};
  std::vector<Message> messages{};
  std::int64_t max_iterations = 0;  // model turns per run; 0 or less: 50
  // Pause before the first retry of a failed model call, doubling for each further one.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(1);
  platform::Clock* clock = nullptr;  // times the pauses; nullptr: the system clock
};

inline constexpr std::int64_t kDefaultMaxIterations = 50;
inline constexpr int kMaxModelRetries = 5;

// Whether a failed model call is attempted again: its text holds "429" (not inside a longer
// number), "Too Many Requests" or "qpm limit".
bool should_retry_model_error(const Error& err);

class Flow {
 public:
  // Error when `cfg` is null or names no model.
  static Result<Flow> create(const Context& ctx, const FlowConfig* cfg);

  Result<std::pair<Message, std::optional<Usage>>> generate_with_usage(const Context& ctx,
                                                                       std::string_view input) const;
  // `sink` may be null. The returned message's extra map holds "message_id": the id under which
  // the last message's deltas went out.
  Result<std::pair<Message, std::optional<Usage>>> stream_with_usage(const Context& ctx, std::string_view input,
                                                                     StreamSink* sink) const;

 private:
  Flow() = default;
  std::shared_ptr<const FlowConfig> cfg_;
};

}  // namespace malvoss::chatflow
