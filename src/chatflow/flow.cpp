/*
 * Runs a tool-calling conversation: the model answers, the tools it asks for are run, their
 * results join the history, and this repeats until a reply calls no tool or the turn limit is hit.
 * Flow checks the input and hands run_agent a set of RunHooks that collect the latest message and
 * the token usage; streaming adds hooks that pass text on to a StreamSink. A Flow has to come from
 * Flow::create, since one without a config refuses to run.
 */
#include "chatflow/flow.hpp"

#include <fmt/format.h>

#include "chatflow/client_common.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::chatflow {
namespace logs = core::logs;

// ---- usage ----------------------------------------------------------------------------------

void UsageAccumulator::add_message(const Message& m) {
  if (m.response_meta) add_response_meta(*m.response_meta);
}

// Adds one reply's counts to the running sums. Prompt tokens go into both input_tokens and
// prompt_tokens, so the two stay equal; a reply without usage adds nothing.
void UsageAccumulator::add_response_meta(const ResponseMeta& meta) {
  if (!meta.usage) return;
  sums_.input_tokens += meta.usage->prompt_tokens;
  sums_.prompt_tokens += meta.usage->prompt_tokens;
  sums_.output_tokens += meta.usage->completion_tokens;
  sums_.total_tokens += meta.usage->total_tokens;
  sums_.cache_hit_tokens += meta.usage->cached_tokens;
}

std::optional<Usage> UsageAccumulator::payload() const {
  // All three sums at zero means that no usage was reported, and the caller gets nullopt rather
  // than a row of zeros.
  if (sums_.input_tokens == 0 && sums_.output_tokens == 0 && sums_.total_tokens == 0) return std::nullopt;
  Usage u = sums_;
  // Fills in the total when the replies gave none: 100 in and 20 out become 120. A total that was
  // reported is kept as it is.
  if (u.total_tokens == 0) u.total_tokens = u.input_tokens + u.output_tokens;
  u.cache_miss_tokens = 0;
  return u;
}

// ---- messages -------------------------------------------------------------------------------

std::vector<Message> build_messages(const std::vector<PlainMessage>& messages) {
  std::vector<Message> out;
  for (const auto& m : messages) {
    // Blank messages are dropped, but the others keep their content untrimmed.
    if (platform::trim_space(m.content).empty()) continue;
    Message fm;
    fm.content = m.content;
    // Any role besides these three, an empty one included, is sent as a user message.
    if (m.role == kRoleTool || m.role == kRoleSystem || m.role == kRoleAssistant)
      fm.role = m.role;
    else
      fm.role = kRoleUser;
    out.push_back(std::move(fm));
  }
  return out;
}

std::vector<Message> append_user_message(const std::vector<Message>& messages, std::string_view input) {
  if (platform::trim_space(input).empty()) return messages;
  auto out = messages;
  Message m;
  m.role = kRoleUser;
  m.content = std::string(input);
  out.push_back(std::move(m));
  return out;
}

// ---- tools ----------------------------------------------------------------------------------

DataType to_data_type(std::string_view type) {
  // A type not listed here, the empty one included, is treated as a string.
  if (type == "null") return DataType::null_;
  if (type == "array") return DataType::array;
  if (type == "number") return DataType::number;
  if (type == "object") return DataType::object;
  if (type == "boolean") return DataType::boolean;
  if (type == "integer") return DataType::integer;
  return DataType::string;
}

std::optional<ParameterInfo> to_parameter_info(const Property* prop, const std::vector<std::string>& required,
                                               std::string_view name) {
  if (!prop) return std::nullopt;
  ParameterInfo p;
  p.type = to_data_type(prop->type);
  p.description = prop->description;
  p.enum_values = prop->enum_values;
  p.required = std::find(required.begin(), required.end(), name) != required.end();
  if (prop->items) {
    // Array items go through the same conversion, so arrays of arrays work too. An item has no
    // name to look up, so it gets an empty required list and is never marked required.
    if (auto e = to_parameter_info(prop->items.get(), {}, "")) p.elem = std::make_shared<ParameterInfo>(std::move(*e));
  }
  return p;
}

ToolInfo to_tool_info(const ToolSpec& spec) {
  ToolInfo info;
  info.name = spec.name;
  info.description = spec.description;
  std::map<std::string, ParameterInfo> params;
  for (const auto& [name, prop] : spec.input_schema.properties)
    if (auto p = to_parameter_info(&prop, spec.input_schema.required, name)) params.emplace(name, std::move(*p));
  // A tool without parameters leaves params unset instead of holding an empty map.
  if (!params.empty()) info.params = std::move(params);
  return info;
}

namespace {

// Joins a tool's description to the invoker that runs it. The constructor checks nothing:
// run_agent asks every tool for its info before the first model call, so a missing name fails the
// run at the start, while a missing invoker shows only when the model calls the tool.
class InvokableTool final : public Tool {
 public:
  InvokableTool(ToolSpec spec, std::shared_ptr<ToolInvoker> invoker)
      : spec_(std::move(spec)), invoker_(std::move(invoker)) {}

  Result<ToolInfo> info(const Context&) const override {
    if (spec_.name.empty()) return platform::fail("tool name is required");
    return to_tool_info(spec_);
  }

  Result<std::string> run(const Context& ctx, std::string_view arguments) const override {
    if (!invoker_) return platform::fail("tool invoker is required");
    return invoker_->invoke_tool(ctx, spec_.name, arguments);
  }

 private:
  ToolSpec spec_;
  std::shared_ptr<ToolInvoker> invoker_;
};

// Used when the caller passes no sink, so the streaming hooks can emit without a null check.
class NoopStreamSink final : public StreamSink {
 public:
  Status emit_message_delta(const Context&, std::string_view, std::string_view) override { return {}; }
  Status emit_reasoning_delta(const Context&, std::string_view, std::string_view) override { return {}; }
};

// The text goes back to the model as the tool's result, so a wrong name does not end the run and
// the model can choose again.
std::string unknown_tool_answer(std::string_view name, std::string_view input) {
  logs::warnf("[WARN] unknown tool call: {} with input: {}", name, detail::cut_for_log(input));
  return fmt::format("Tool \"{}\" does not exist. Please use a valid tool and retry.", name);
}

// One event of a run: a model reply or a tool result.
struct Event {
  Message message;
};

// Receives a streamed reply's chunks, or nothing for a whole one, and each finished event.
struct RunHooks {
  // When false, run_agent calls generate and on_chunk is not used. on_event must be set in both
  // modes, because it is called without a check; on_reply_start may stay empty.
  bool streaming = false;
  std::function<void()> on_reply_start{};
  std::function<void(const Message&)> on_chunk{};
  std::function<void(const Event&)> on_event{};
};

}  // namespace

std::shared_ptr<Tool> new_tool(ToolSpec spec, std::shared_ptr<ToolInvoker> invoker) {
  return std::make_shared<InvokableTool>(std::move(spec), std::move(invoker));
}

namespace {

// "429" standing alone: not part of a longer number such as a port in the endpoint's address
// ("127.0.0.1:34291"), which would retry a plain failure five times.
bool holds_status_429(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Every occurrence is looked at, since a rejected one may come before a real one: in ":34291
  // status 429" the first has digits on both sides and the second stands alone. The start and end
  // of the text count as no digit.
  for (auto at = text.find("429"); at != std::string_view::npos; at = text.find("429", at + 1)) {
    const bool before = at > 0 && digit(text[at - 1]);
    const bool after = at + 3 < text.size() && digit(text[at + 3]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

// The decision rests on the message text, where status_error puts the code as "status 429". The
// two phrases are matched with their exact case.
bool should_retry_model_error(const Error& err) {
  auto text = err.message();
  return holds_status_429(text) || text.find("Too Many Requests") != std::string::npos ||
         text.find("qpm limit") != std::string::npos;
}

namespace {

// The agent loop: instruction first, the model with the tools' descriptions, the calls of a
// reply run in order, until a reply calls no tool or the turn limit is reached.
Status run_agent(const Context& ctx, const FlowConfig& cfg, std::vector<Message> history, const RunHooks& hooks) {
  // history is this function's own copy, so putting the instruction in front leaves the configured
  // messages unchanged.
  if (!cfg.system_prompt.empty()) {
    Message sys;
    sys.role = kRoleSystem;
    sys.content = cfg.system_prompt;
    history.insert(history.begin(), std::move(sys));
  }
  std::vector<ToolInfo> infos;
  // The pointers are borrowed from cfg.tools, which must outlive the run.
  std::map<std::string, const Tool*, std::less<>> by_name;
  for (const auto& t : cfg.tools) {
    if (!t) continue;
    auto info = t->info(ctx);
    if (!info) return std::unexpected(info.error());
    by_name.emplace(info->name, t.get());
    infos.push_back(std::move(*info));
  }
  platform::Clock& clock = cfg.clock ? *cfg.clock : platform::system_clock();
  const std::int64_t max_turns = cfg.max_iterations > 0 ? cfg.max_iterations : kDefaultMaxIterations;

  for (std::int64_t turn = 0; turn < max_turns; ++turn) {
    std::optional<Message> reply;
    // The pause starts over on each turn and doubles after each retry: from 1 s the waits are 1, 2
    // and 4 s.
    auto pause = cfg.retry_pause;
    for (int attempt = 0;; ++attempt) {
      if (hooks.on_reply_start) hooks.on_reply_start();
      Result<Message> r = hooks.streaming ? cfg.model->stream(ctx, history, infos, hooks.on_chunk)
                                          : cfg.model->generate(ctx, history, infos);
      if (r) {
        reply = std::move(*r);
        break;
      }
      // A cancelled context ends the run even when the error could be retried.
      if (ctx.err() || !should_retry_model_error(r.error())) return std::unexpected(r.error());
      // attempt counts from 0, so the first call is followed by up to kMaxModelRetries retries,
      // one call more than that in all.
      if (attempt >= kMaxModelRetries)
        return std::unexpected(platform::wrap(r.error(), fmt::format("model call failed after {} retries", attempt)));
      if (auto st = platform::sleep_for(ctx, clock, pause); !st) return st;
      pause *= 2;
    }
    if (reply->role.empty()) reply->role = kRoleAssistant;
    // Reported before the check for tool calls, so the final reply reaches the hooks too.
    hooks.on_event(Event{*reply});
    if (reply->tool_calls.empty()) return {};
    // The assistant message has to come before its tool results, which refer to its calls by id.
    history.push_back(*reply);
    for (const auto& call : reply->tool_calls) {
      std::string result;
      auto it = by_name.find(call.function.name);
      if (it == by_name.end()) {
        result = unknown_tool_answer(call.function.name, call.function.arguments);
      } else {
        auto r = it->second->run(ctx, call.function.arguments);
        // A tool that fails ends the whole run, unlike an unknown name, which is answered in the
        // conversation.
        if (!r) return std::unexpected(r.error());
        result = std::move(*r);
      }
      Message tool_msg;
      tool_msg.role = kRoleTool;
      tool_msg.content = std::move(result);
      tool_msg.tool_call_id = call.id;
      tool_msg.tool_name = call.function.name;
      hooks.on_event(Event{tool_msg});
      history.push_back(std::move(tool_msg));
    }
  }
  // Reached when the last allowed turn still called tools. Those have been run and reported by
  // then, but no model call follows to use their results.
  return platform::fail(fmt::format("agent stopped: the limit of {} model turns was reached", max_turns));
}

}  // namespace

// ---- flow -----------------------------------------------------------------------------------

Result<Flow> Flow::create(const Context&, const FlowConfig* cfg) {
  if (!cfg) return platform::fail("flow config is required");
  if (!cfg->model) return platform::fail("tool-calling model is required");
  Flow f;
  // The flow keeps its own copy of the config, so later changes to the caller's struct do not
  // reach it; copies of the flow share this one.
  f.cfg_ = std::make_shared<const FlowConfig>(*cfg);
  return f;
}

Result<std::pair<Message, std::optional<Usage>>> Flow::generate_with_usage(const Context& ctx,
                                                                           std::string_view input) const {
  if (!cfg_) return platform::fail("flow is not initialized");
  if (platform::trim_space(input).empty()) return platform::fail("user input is required");
  std::optional<Message> latest;
  UsageAccumulator acc;
  RunHooks hooks;
  // Tool results overwrite latest for a while, but a run succeeds only on a reply without tool
  // calls, so that reply is the last event. Tool messages carry no response_meta and add no usage.
  hooks.on_event = [&](const Event& ev) {
    latest = ev.message;
    acc.add_message(ev.message);
    logs::debugf("received message chunk: content_len={} reasoning_len={} tool_calls={}", latest->content.size(),
                 latest->reasoning_content.size(), latest->tool_calls.size());
  };
  auto st = run_agent(ctx, *cfg_, append_user_message(cfg_->messages, input), hooks);
  if (!st) return std::unexpected(st.error());
  if (!latest) return platform::fail("agent returned no message");
  return std::pair{std::move(*latest), acc.payload()};
}

Result<std::pair<Message, std::optional<Usage>>> Flow::stream_with_usage(const Context& ctx, std::string_view input,
                                                                         StreamSink* sink) const {
  if (!cfg_) return platform::fail("flow is not initialized");
  if (platform::trim_space(input).empty()) return platform::fail("user input is required");
  NoopStreamSink noop;
  StreamSink& out = sink ? *sink : noop;
  std::string current_id;  // the id whose deltas are going out
  std::optional<Message> latest;
  UsageAccumulator acc;
  RunHooks hooks;
  hooks.streaming = true;
  // Every model reply gets its own id before its first chunk (a retried call starts anew).
  hooks.on_reply_start = [&] { current_id = platform::crypto::uuid_v4(); };
  // Sink errors are ignored, so a failing sink does not stop the run. Chunks with only tool calls
  // or closing usage have no text and send nothing.
  hooks.on_chunk = [&](const Message& chunk) {
    if (!chunk.content.empty()) (void)out.emit_message_delta(ctx, current_id, chunk.content);
    if (!chunk.reasoning_content.empty()) (void)out.emit_reasoning_delta(ctx, current_id, chunk.reasoning_content);
  };
  hooks.on_event = [&](const Event& ev) {
    // Tool results are skipped, so latest and the log line below deal with model replies only.
    if (ev.message.role == kRoleTool) return;
    latest = ev.message;
    acc.add_message(ev.message);
    // Whole answers stay out of the log: the head of each is enough to follow a run.
    logs::infof("agent msg:msgID={}, content={}, reasoning={}", current_id, detail::cut_for_log(latest->content),
                detail::cut_for_log(latest->reasoning_content));
  };
  auto st = run_agent(ctx, *cfg_, append_user_message(cfg_->messages, input), hooks);
  if (!st) return std::unexpected(st.error());
  if (!latest) return platform::fail("agent stream returned no messages");
  // current_id still belongs to the last reply, so the returned message carries the same id as the
  // deltas sent for it.
  latest->extra = {{"message_id", current_id}};
  return std::pair{std::move(*latest), acc.payload()};
}

}  // namespace malvoss::chatflow
