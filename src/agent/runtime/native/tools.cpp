// The tool side of a native execution: which request tools the model sees, their
// specifications, and the invoker that runs each call between its two events.
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "agent/runtime/native/internal.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::native {
namespace {

using platform::fail;

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// What the model reads in place of a tool's output when a call goes wrong. The record lists its
// fields in the order they are encoded, so the text begins with "error":true, then message, detail
// and tool_name.
struct ToolErrorOutput {
  bool error = true;
  std::string message;
  std::string detail;
  std::string tool_name;

  static constexpr auto json_record() {
    using T = ToolErrorOutput;
    return json::record("toolErrorOutput", json::field("error", &T::error), json::field("message", &T::message),
                        json::field("detail", &T::detail), json::field("tool_name", &T::tool_name));
  }
};

constexpr std::string_view kToolErrorMessage = "工作运行异常";
constexpr std::string_view kTodoToolName = "todo";

// The steady clock cannot be set back, so a change of system time during a call never yields a
// negative duration. The cast drops fractions: 1.9 ms counts as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// The event is taken by value, so the run's ids are stamped on this copy and the caller's event
// stays as it was. Having no observer counts as success, while an observer's refusal goes back to
// the caller, and invoke_tool ends the call on it.
Status NodeEmitter::emit(const Context& ctx, NodeEvent event) const {
  if (observer == nullptr) return {};
  event.execution_id = execution_id;
  event.trace_id = trace_id;
  return observer->observe(ctx, event);
}

Status NodeEmitter::emit_tool_call_started(const Context& ctx, const std::string& id, const std::string& name,
                                           const std::string& arguments) const {
  return emit(ctx, new_tool_execution_start_event(id, name, arguments));
}

Status NodeEmitter::emit_tool_call_completed(const Context& ctx, const std::string& id, const std::string& name,
                                             const std::string& output, std::int64_t elapsed) const {
  return emit(ctx, new_tool_execution_end_event(id, name, output, elapsed));
}

Status NodeEmitter::emit_tool_call_failed(const Context& ctx, const std::string& id, const std::string& name,
                                          const std::string& detail, std::int64_t elapsed) const {
  return emit(ctx, new_tool_execution_end_error_event(id, name, detail, elapsed));
}

// Without an emitter the delta is dropped and reported as delivered, so a flow can stream with
// nobody listening.
Status FlowStreamSink::emit_message_delta(const Context& ctx, std::string_view message_id, std::string_view text) {
  if (emitter_ == nullptr) return {};
  return emitter_->emit(ctx, new_message_update_event(std::string(message_id), std::string(text)));
}

Status FlowStreamSink::emit_reasoning_delta(const Context& ctx, std::string_view message_id, std::string_view text) {
  if (emitter_ == nullptr) return {};
  return emitter_->emit(ctx, new_reasoning_update_event(std::string(message_id), std::string(text)));
}

std::string error_output(std::string_view detail, std::string_view tool_name) {
  ToolErrorOutput out{.error = true,
                      .message = std::string(kToolErrorMessage),
                      .detail = std::string(detail),
                      .tool_name = std::string(tool_name)};
  auto text = json::encode(out);
  // The fixed text keeps the promise that callers get a JSON error even when encoding fails; it
  // carries neither detail nor tool name.
  if (!text) return R"({"error":true,"message":"工作运行异常"})";
  return std::move(*text);
}

std::string next_tool_call_id() {
  // One counter per process: two calls in the same nanosecond still get different ids, so
  // their start and end events never mix.
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Relaxed order is enough because only the counter's own value matters and no other data is
  // published through it.
  std::int64_t prev = last.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    // Takes the clock unless it has not moved past the last id: with last at 100 and now at 100,
    // or set back to 50, the result is 101. When another thread wins the exchange, prev is
    // reloaded and next is worked out again.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return fmt::format("tool_{}", next);
}

Result<ToolList> filter_runtime_tools(const ToolList& tools, const std::vector<std::string>& allowed) {
  ToolList out;
  // An empty list means no restriction. Tools keep their given order, the first of a repeated name
  // stays, and a blank name fails the whole selection.
  if (allowed.empty()) {
    std::set<std::string, std::less<>> seen;
    for (const auto& t : tools) {
      if (!t) continue;
      std::string name = trimmed(t->definition().name);
      if (name.empty()) return fail("runtime tool name is required");
      if (seen.insert(std::move(name)).second) out.push_back(t);
    }
    return out;
  }
  std::set<std::string, std::less<>> done;
  // With a list, the result follows the order of the allowed names and not that of the tools. A
  // blank tool name is no error here, since it can never equal a non-blank wanted name.
  for (const auto& entry : allowed) {
    std::string want = trimmed(entry);
    // Names are trimmed before the repeat check, so " read ", "read", "", "write" selects read and
    // write once each.
    if (want.empty() || !done.insert(want).second) continue;
    std::shared_ptr<Tool> found;
    for (const auto& t : tools) {
      if (t && trimmed(t->definition().name) == want) found = t;  // the last of the name
    }
    if (!found) return fail(fmt::format("runtime tool {} not found", want));
    out.push_back(std::move(found));
  }
  return out;
}

// Keys are trimmed names, and a later tool replaces an earlier one of the same key. The selection
// from filter_runtime_tools already has unique trimmed names, so nothing is replaced there. The
// transparent comparator lets invoke_tool look up a string_view without building a string.
std::map<std::string, std::shared_ptr<Tool>, std::less<>> index_tools(const ToolList& tools) {
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> out;
  for (const auto& t : tools) {
    if (!t) continue;
    std::string name = trimmed(t->definition().name);
    if (!name.empty()) out.insert_or_assign(std::move(name), t);
  }
  return out;
}

Result<chatflow::ToolSpec> tool_spec_for(const std::shared_ptr<Tool>& tool) {
  if (!tool) return fail("runtime tool is required");
  const ToolDefinition def = tool->definition();
  if (platform::trim_space(def.name).empty()) return fail("runtime tool name is required");
  chatflow::ToolSpec spec;
  // Set before decoding, so a tool that defines no parameters is still described as taking an
  // object.
  spec.input_schema.type = "object";
  if (!def.parameters.empty()) {
    if (auto st = json::decode_into(def.parameters.text, spec.input_schema); !st)
      return fail(platform::wrap(st.error(), fmt::format("decode tool {} schema", def.name)));
  }
  spec.name = def.name;
  spec.description = def.description;
  return spec;
}

Result<RuntimeTools> build_runtime_tools(const ToolList& tools, const std::vector<std::string>& allowed,
                                         std::shared_ptr<TodoReporter> reporter,
                                         std::shared_ptr<const NodeEmitter> emitter) {
  auto selected = filter_runtime_tools(tools, allowed);
  // One bad selection or one undecodable schema gives up the whole set; no partial list of tools
  // is returned.
  if (!selected) return fail(selected.error());
  RuntimeTools out;
  for (const auto& t : *selected) {
    auto spec = tool_spec_for(t);
    if (!spec) return fail(spec.error());
    out.specs.push_back(std::move(*spec));
  }
  // The binding receives the full tool list beside the allowed names, whereas the invoker's index
  // holds just the selected tools.
  ToolBinding binding{.tools = tools, .allowed_tools = allowed, .todo_reporter = std::move(reporter)};
  out.invoker = std::make_shared<ToolInvoker>(index_tools(*selected), std::move(binding), std::move(emitter));
  return out;
}

// Problems with the tool or its input come back as a successful Result holding error JSON, which
// the model can read. A failed Result means that the observer refused an event.
Result<std::string> ToolInvoker::invoke_tool(const Context& ctx, std::string_view name, std::string_view arguments) {
  const auto it = tools_.find(name);
  // This check and the JSON check return before an id is drawn or an event sent, so a rejected
  // call leaves no start event without its end.
  if (it == tools_.end()) return error_output(fmt::format("tool {} not found", name), name);
  // The tool sees {} for empty arguments, but the start event below still carries the empty text
  // as it was passed.
  const std::string input = arguments.empty() ? std::string("{}") : std::string(arguments);
  if (!json::valid(input)) return error_output("invalid tool arguments JSON", name);

  const auto started = std::chrono::steady_clock::now();
  const std::string call_id = next_tool_call_id();
  const std::string tool_name(name);
  const NodeEmitter* events = name == kTodoToolName ? nullptr : emitter_.get();
  if (events) {
    // Sent before the tool runs, so an observer that refuses it prevents any effect of the tool.
    if (auto st = events->emit_tool_call_started(ctx, call_id, tool_name, std::string(arguments)); !st) {
      return fail(st.error());
    }
  }
  const Context call_ctx = context_with_todo_reporter(ctx, binding_.todo_reporter);
  auto result = it->second->execute(call_ctx, json::RawJson{input});
  // Read before the end event goes out, so the time its observer takes is not counted.
  const std::int64_t elapsed = elapsed_ms(started);
  if (!result) {
    const std::string detail = result.error().message();
    if (events) {
      if (auto st = events->emit_tool_call_failed(ctx, call_id, tool_name, detail, elapsed); !st) return fail(st.error());
    }
    return error_output(detail, name);
  }
  // The flag alone decides, and an error text without it is ignored. The detail falls back to the
  // content: an empty error with content "  no way  " gives "no way".
  if (result->is_error) {
    std::string detail = trimmed(result->error);
    if (detail.empty()) detail = trimmed(result->content);
    if (events) {
      if (auto st = events->emit_tool_call_failed(ctx, call_id, tool_name, detail, elapsed); !st) return fail(st.error());
    }
    return error_output(detail, name);
  }
  if (events) {
    // The tool has already run at this point; a refusal still fails the call, and its output is
    // not returned.
    if (auto st = events->emit_tool_call_completed(ctx, call_id, tool_name, result->content, elapsed); !st) {
      return fail(st.error());
    }
  }
  return std::move(result->content);
}

}  // namespace malvoss::agent::runtime::native
