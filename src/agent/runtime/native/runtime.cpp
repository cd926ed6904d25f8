/*
 * Carries one execution from request to result. The request is first cut to its token budget, then
 * a chat model, the tools and a flow are built from it, and the flow runs streamed or whole
 * depending on whether there is an observer. The emitter, made at the entry point, is shared by
 * the tool invoker and the stream sink, so their events carry the same ids. A failure at any step
 * ends the run and is returned as an error.
 */
#include <fmt/format.h>

#include "agent/runtime/native/internal.hpp"
#include "agent/runtime/native/native.hpp"
#include "agent/runtime/todo/todo.hpp"
#include "chatflow/model.hpp"
#include "core/logs/logs.hpp"
#include "prompts/prompts.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::native {
namespace {

using platform::fail;

// Counted without the marker, so a cut text is 2014 bytes long.
constexpr std::size_t kLogResultBytes = 2000;

// Absent stays absent and a 0 stays a set 0.
std::optional<float> float32_ptr(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// For a plain number that has no unset state: 0, a negative value and NaN all come out as absent.
std::optional<float> float32_ptr_if(double v) {
  if (v > 0) return static_cast<float>(v);
  return std::nullopt;
}

Usage runtime_usage_payload(const chatflow::Usage& u) {
  Usage out;
  out.input_tokens = u.input_tokens;
  out.output_tokens = u.output_tokens;
  out.total_tokens = u.input_tokens + u.output_tokens;
  return out;
}

// Needs a non-null emitter, though the observer inside it may be null.
Result<ExecutionResult> run_with_state(const Context& ctx, const std::shared_ptr<const NodeEmitter>& emitter,
                                       ExecutionRequest request) {
  // Has to come first, since the prompt and messages read further down are the ones it cuts.
  apply_input_budget(request);

  const chatflow::ChatModelConfig model_cfg = chat_model_config(request.model);
  auto model = chatflow::new_chat_model(ctx, &model_cfg);
  if (!model) return fail(model.error());

  std::string system_prompt = build_system_prompt(request);

  // The tracker is handed the observer itself, not the emitter, so its events do not get the trace
  // id. A null observer is passed on as it is.
  auto tracker = std::make_shared<todo::Tracker>(platform::trim_space(request.execution_id), emitter->observer);
  auto runtime_tools = build_runtime_tools(request.tools, request.policy.allowed_tools, tracker, emitter);
  if (!runtime_tools) return fail(platform::wrap(runtime_tools.error(), "build flow tools"));
  std::vector<std::shared_ptr<chatflow::Tool>> flow_tools;
  flow_tools.reserve(runtime_tools->specs.size());
  // The specs are moved out here; all flow tools share the one invoker, which is told the name of
  // the tool on each call.
  for (auto& spec : runtime_tools->specs) flow_tools.push_back(chatflow::new_tool(std::move(spec), runtime_tools->invoker));

  chatflow::FlowConfig flow_cfg;
  flow_cfg.model = std::move(*model);
  flow_cfg.tools = std::move(flow_tools);
  flow_cfg.system_prompt = std::move(system_prompt);
  flow_cfg.messages = build_history_messages(request.messages, kHistoryWindow);
  auto flow = chatflow::Flow::create(ctx, &flow_cfg);
  if (!flow) return fail(flow.error());

  Result<std::pair<chatflow::Message, std::optional<chatflow::Usage>>> out;
  if (emitter->observer != nullptr) {
    // The sink lives on this stack frame and holds a plain pointer to the emitter, so it must not
    // be used after the stream call returns.
    FlowStreamSink sink(emitter.get());
    out = flow->stream_with_usage(ctx, request.prompt, &sink);
  } else {
    out = flow->generate_with_usage(ctx, request.prompt);
  }
  if (!out) return fail(out.error());

  const chatflow::Message& last = out->first;
  ExecutionResult result;
  result.message = std::string(platform::trim_space(last.content));
  // An answer with no text, such as one with tool calls alone, still gives a non-empty message:
  // its printable form or "<empty>".
  if (result.message.empty()) result.message = format_llm_result_for_log(&last);
  if (out->second) result.usage = runtime_usage_payload(*out->second);
  core::logs::info_contextf(ctx, "Tovrin runtime final LLM result: run_id={} result={}", request.execution_id,
                            format_llm_result_for_log(&last));
  return result;
}

}  // namespace

std::int64_t estimate_token_count(std::string_view text) {
  if (text.empty()) return 0;
  // Whole division, so the estimate steps up at every fourth code point: 3 give 1, 4 give 2, 8
  // give 3.
  return static_cast<std::int64_t>(platform::rune_count(text) / 4) + 1;
}

std::string truncate_by_chars(std::string_view text, std::int64_t n) {
  std::size_t at = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (at >= text.size()) return std::string(text);
    at += platform::decode_rune(text.substr(at)).width;
  }
  return std::string(text.substr(0, at));
}

void apply_input_budget(ExecutionRequest& request) {
  if (request.model.context_limit <= 0) return;
  // The fraction is dropped: 143 gives 100. A limit of 1 gives 0, and the request is then left as
  // it is.
  const auto budget = static_cast<std::int64_t>(static_cast<double>(request.model.context_limit) * 0.7);
  if (budget <= 0) return;
  const std::int64_t prompt_cost = estimate_token_count(request.prompt);
  if (prompt_cost > budget) {
    // The prompt goes before the history: once it has to be cut, no message is kept. With a budget
    // of 7 it keeps 28 code points.
    request.prompt = truncate_by_chars(request.prompt, 4 * budget);
    request.messages.clear();
    return;
  }
  const std::int64_t remaining = budget - prompt_cost;
  if (remaining == 0) {
    request.messages.clear();
    return;
  }
  std::vector<Message> kept;  // newest first
  std::int64_t total = 0;
  // Goes from newest to oldest, so the oldest messages are the ones lost. Kept messages are moved
  // out, which is fine because the list is replaced at the end.
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    const std::int64_t cost = estimate_token_count(it->content);
    if (total + cost <= remaining) {
      kept.push_back(std::move(*it));
      total += cost;
      continue;
    }
    // A total of 0 means that nothing but empty messages was kept so far, so this is the newest
    // one with content and is shortened instead of dropped.
    if (total == 0) {
      Message cut{it->role, truncate_by_chars(it->content, 4 * remaining)};
      kept.push_back(std::move(cut));
    }
    // Stops at the first message that does not fit, even if an older one would, so the history has
    // no gaps.
    break;
  }
  // Reversed again, back to oldest first.
  request.messages.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

std::vector<chatflow::Message> build_history_messages(const std::vector<Message>& messages,
                                                      std::int64_t max_messages) {
  std::vector<chatflow::PlainMessage> plain;
  for (const auto& m : messages) {
    if (platform::trim_space(m.content).empty()) continue;
    plain.push_back({m.role, m.content});
  }
  // Blank messages are gone by now, so they take no place in the window. The check for above 0
  // also keeps the cast from turning a negative limit into a huge one.
  if (max_messages > 0 && plain.size() > static_cast<std::size_t>(max_messages))
    plain.erase(plain.begin(), plain.end() - max_messages);
  return chatflow::build_messages(plain);
}

std::string build_system_prompt(const ExecutionRequest& request) {
  const std::string hint(platform::trim_space(prompts::get(prompts::kAgentNativeSkillUsageHint)));
  if (hint.empty()) return request.system_prompt;
  return request.system_prompt + "\n\n" + hint;
}

std::string format_llm_result_for_log(const chatflow::Message* message) {
  if (message == nullptr) return "<nil>";
  std::string text(platform::trim_space(chatflow::to_printable(*message)));
  if (text.empty()) return "<empty>";
  if (text.size() > kLogResultBytes) {
    text.resize(kLogResultBytes);
    text += "...(truncated)";
  }
  return text;
}

chatflow::ChatModelConfig chat_model_config(const ModelConfig& model) {
  chatflow::ChatModelConfig cfg;
  cfg.provider = model.provider;
  cfg.api_key = model.api_key;
  cfg.model = model.model;
  cfg.base_url = model.base_url;
  cfg.max_tokens = model.max_tokens;
  cfg.top_p = float32_ptr(model.top_p);
  cfg.frequency_penalty = float32_ptr(model.frequency_penalty);
  cfg.presence_penalty = float32_ptr(model.presence_penalty);
  // Unlike the optional settings above, a temperature of 0 is left out.
  cfg.temperature = float32_ptr_if(model.temperature);
  return cfg;
}

Result<ExecutionResult> Runner::execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) {
  if (platform::trim_space(request.execution_id).empty()) return fail("execution id is required");
  // Copies the ids before the request is moved away on the next line. The id is checked trimmed
  // but stamped on events untrimmed.
  auto emitter = std::make_shared<const NodeEmitter>(NodeEmitter{observer, request.execution_id, request.trace_id});
  return run_with_state(ctx, emitter, std::move(request));
}

Result<ExecutionResult> Runtime::execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) {
  if (!executor_) return fail("native runtime is not initialized");
  return executor_->execute(ctx, std::move(request), observer);
}

Result<std::shared_ptr<Runtime>> new_runtime() { return std::make_shared<Runtime>(std::make_shared<Runner>()); }

// Refuses a null engine at construction, so the caller learns of it before the first execution.
Result<std::shared_ptr<Runtime>> new_with_executor(std::shared_ptr<Executor> executor) {
  if (!executor) return fail("native executor is required");
  return std::make_shared<Runtime>(std::move(executor));
}

}  // namespace malvoss::agent::runtime::native
