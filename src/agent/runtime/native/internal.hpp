// The pieces of one native execution, shared by runtime.cpp, tools.cpp and the tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "chatflow/flow.hpp"

namespace malvoss::agent::runtime::native {

// The execution's event source: stamps the execution and trace ids on every event.
struct NodeEmitter {
  NodeObserver* observer = nullptr;
  std::string execution_id;  // untrimmed, as the request has it
  std::string trace_id;

  // Success without an observer; otherwise the observer's answer.
  Status emit(const Context& ctx, NodeEvent event) const;
  // "arguments" is the raw argument text, absent when empty.
  Status emit_tool_call_started(const Context& ctx, const std::string& id, const std::string& name,
                                const std::string& arguments) const;
  // "result" is `output` as one JSON string.
  Status emit_tool_call_completed(const Context& ctx, const std::string& id, const std::string& name,
                                  const std::string& output, std::int64_t elapsed_ms) const;
  Status emit_tool_call_failed(const Context& ctx, const std::string& id, const std::string& name,
                               const std::string& detail, std::int64_t elapsed_ms) const;
};

// Deltas of the streamed flow as "message.update" / "reasoning.update", unbuffered.
class FlowStreamSink final : public chatflow::StreamSink {
 public:
  explicit FlowStreamSink(const NodeEmitter* emitter) : emitter_(emitter) {}
  Status emit_message_delta(const Context& ctx, std::string_view message_id, std::string_view text) override;
  Status emit_reasoning_delta(const Context& ctx, std::string_view message_id, std::string_view text) override;

 private:
  const NodeEmitter* emitter_;
};

using ToolList = std::vector<std::shared_ptr<Tool>>;

struct ToolBinding {
  ToolList tools;
  std::vector<std::string> allowed_tools;
  std::shared_ptr<TodoReporter> todo_reporter;
};

// Serves the model's tool calls. Its map is filled before the flow starts and only read
// afterwards; each call keeps its id and times on its own stack, so calls may run at once.
class ToolInvoker final : public chatflow::ToolInvoker {
 public:
  ToolInvoker(std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools, ToolBinding binding,
              std::shared_ptr<const NodeEmitter> emitter)
      : tools_(std::move(tools)), binding_(std::move(binding)), emitter_(std::move(emitter)) {}
  // Tool failures come back as error_output texts; only a failed event delivery is an error.
  Result<std::string> invoke_tool(const Context& ctx, std::string_view name, std::string_view arguments) override;

 private:
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;
  ToolBinding binding_;
  std::shared_ptr<const NodeEmitter> emitter_;  // may be null: no events
};

struct RuntimeTools {
  std::vector<chatflow::ToolSpec> specs;
  std::shared_ptr<ToolInvoker> invoker;
};

Result<RuntimeTools> build_runtime_tools(const ToolList& tools, const std::vector<std::string>& allowed,
                                         std::shared_ptr<TodoReporter> reporter,
                                         std::shared_ptr<const NodeEmitter> emitter);
// Every tool (first of a name wins) without allowed names; else the allowed names in their order
// (trimmed, blanks and repeats skipped), each the last tool of that exact name. Failures:
// "runtime tool name is required", "runtime tool %s not found".
Result<ToolList> filter_runtime_tools(const ToolList& tools, const std::vector<std::string>& allowed);
// Trimmed name → tool; later tools replace earlier ones, blank names are skipped.
std::map<std::string, std::shared_ptr<Tool>, std::less<>> index_tools(const ToolList& tools);
// The definition's untrimmed name and its parameters decoded into a Schema (names matched
// without regard to case). Failures: "runtime tool is required", "runtime tool name is
// required", "decode tool %s schema: %w".
Result<chatflow::ToolSpec> tool_spec_for(const std::shared_ptr<Tool>& tool);
// {"error":true,"message":"工作运行异常","detail":…,"tool_name":…}.
std::string error_output(std::string_view detail, std::string_view tool_name);
// "tool_<n>": n the clock's Unix nanoseconds, or the previous id's number + 1 when that is
// larger, so ids never repeat within the process.
std::string next_tool_call_id();

// 0 for "", else code points ÷ 4 + 1 (an invalid byte counts one).
std::int64_t estimate_token_count(std::string_view text);
// The first `n` code points, or the text itself when it has no more.
std::string truncate_by_chars(std::string_view text, std::int64_t n);
// Keeps prompt and history within 70% of the model's context limit (estimated tokens).
void apply_input_budget(ExecutionRequest& request);
// Non-blank messages, the newest `max_messages` of them when that is above 0.
std::vector<chatflow::Message> build_history_messages(const std::vector<Message>& messages,
                                                      std::int64_t max_messages);
// The request's system prompt, then a blank line and the skill hint when one is registered.
std::string build_system_prompt(const ExecutionRequest& request);
// "<nil>", "<empty>", or the message's printable form, cut to 2000 bytes + "...(truncated)".
std::string format_llm_result_for_log(const chatflow::Message* message);
chatflow::ChatModelConfig chat_model_config(const ModelConfig& model);

inline constexpr std::int64_t kHistoryWindow = 20;

}  // namespace malvoss::agent::runtime::native
