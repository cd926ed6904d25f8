#include "tools/todo/todo.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/agent.hpp"
#include "agent/types.hpp"
#include "platform/text/text.hpp"
#include "tools/json.hpp"

namespace malvoss::tools::todo {
namespace {

using platform::fail;
using platform::Result;
using platform::Status;

// This is guidance for the model. The parsing below enforces the shape of the input and a
// non-empty content, but not the advice on statuses or on keeping a single item in_progress.
constexpr std::string_view kDescription =
    "Create and maintain a structured todo list for the current coding run. Tracks progress, organizes multi-step "
    "work, and surfaces status to the user.\n"
    "\n"
    "When to use:\n"
    "- Use proactively for non-trivial work that benefits from planning.\n"
    "- Use when the task requires 3+ distinct steps or actions, not merely 3 tool calls for one conceptual step.\n"
    "- Use when the user provides multiple tasks, new instructions arrive, or the user explicitly asks for a todo "
    "list.\n"
    "- Before starting work on an item, mark it in_progress. Keep exactly one item in_progress while work remains.\n"
    "- As soon as an item is actually done, including required verification, mark it completed. Do not batch "
    "completions.\n"
    "- If an item becomes blocked, obsolete, or cannot be completed as written, mark it cancelled and add a "
    "concrete follow-up todo when useful.\n"
    "\n"
    "When not to use:\n"
    "- Skip for a single straightforward task, a purely informational answer, casual conversation, or when "
    "tracking adds no organizational value.\n"
    "\n"
    "Rules:\n"
    "- Allowed statuses are only pending, in_progress, completed, and cancelled.\n"
    "- Todo items should be specific, actionable, and ordered by priority.\n"
    "- Preserve user-provided commands verbatim, including flags, arguments, and order.\n"
    "- Omit todos to read the current list. Provide todos to write the list. Use merge=true to update existing "
    "items by id and append new items; merge=false replaces the whole list.\n"
    "- Always returns the full current list. When in doubt, use it.";

Schema todo_schema() {
  Schema s;
  s.type = "object";
  s.properties["todos"] = {"array",
                           "Todo items to write. Omit this field to read the current list. Each item supports id, "
                           "content, status, and optional priority. Status must be pending, in_progress, completed, "
                           "or cancelled.",
                           {},
                           std::make_shared<const Property>(Property{"object", "", {}, nullptr})};
  s.properties["merge"] = {"boolean",
                           "true updates existing items by id and appends new items. false, the default, replaces "
                           "the whole list.",
                           {},
                           nullptr};
  return s;
}

// A missing key and a null both give "". The null test has to come before value_text, which would
// turn null into the text "<nil>". Other types become text, so an id of 7 is stored as "7".
std::string string_value(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  return value_text(*v);
}

// Returns an owned copy, since callers pass in a temporary string that is gone after the call.
std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Content is the one mandatory field and is checked after trimming, so "  " fails like a missing
// one. An empty id, status or priority is let through for the reporter to deal with, and unknown
// keys are ignored.
Result<agent::RuntimeTodoItem> parse_item(const boost::json::value& v) {
  if (!v.is_object()) return fail("item must be an object");
  const auto& o = v.get_object();
  agent::RuntimeTodoItem item;
  item.title = trimmed(string_value(o, "content"));
  if (item.title.empty()) return fail("content is required");
  item.id = trimmed(string_value(o, "id"));
  item.status = trimmed(string_value(o, "status"));
  item.priority = trimmed(string_value(o, "priority"));
  return item;
}

// The items of a `todos` value: none for nullptr or null; an array element by element; anything
// else "todos must be an array".
Result<std::vector<agent::RuntimeTodoItem>> parse_items(const boost::json::value* todos) {
  std::vector<agent::RuntimeTodoItem> out;
  // Absent, null and [] all lead to an empty vector, so a caller that must tell a read from
  // clearing the list has to look at the JSON value itself, as execute() does.
  if (todos == nullptr || todos->is_null()) return out;
  if (!todos->is_array()) return fail("todos must be an array");
  const auto& arr = todos->get_array();
  for (std::size_t i = 0; i < arr.size(); ++i) {
    auto item = parse_item(arr[i]);
    if (!item) return fail(platform::wrap(item.error(), fmt::format("todos[{}]", i)));
    out.push_back(std::move(*item));
  }
  return out;
}

// An input that decoded to no object at all, such as empty text or null, behaves like an object
// without keys. The returned pointer refers into `in` and is valid only as long as that object is.
const boost::json::value* member(const std::optional<boost::json::object>& in, std::string_view key) {
  return in ? in->if_contains(key) : nullptr;
}

// Builds the reply for reads and writes alike.
Result<std::string> answer(const std::vector<agent::RuntimeTodoItem>& items) {
  boost::json::array todos;
  std::int64_t pending = 0, in_progress = 0, completed = 0, cancelled = 0;
  for (const auto& item : items) {
    boost::json::object o{{"id", item.id}, {"content", item.title}, {"status", item.status}};
    // Priority appears only when it is set, unlike id, content and status, which are written even
    // when empty.
    if (!item.priority.empty()) o["priority"] = item.priority;
    todos.push_back(std::move(o));
    if (item.status == "cancelled") {
      ++cancelled;
    } else if (item.status == "completed") {
      ++completed;
    } else if (item.status == "in_progress") {
      ++in_progress;
    } else {
      // Whatever is not one of the three statuses above counts as pending, so the four counts add
      // up to total.
      ++pending;
    }
  }
  boost::json::object summary{{"total", static_cast<std::int64_t>(items.size())},
                              {"pending", pending},
                              {"in_progress", in_progress},
                              {"completed", completed},
                              {"cancelled", cancelled}};
  return json_string(boost::json::object{{"todos", std::move(todos)}, {"summary", std::move(summary)}});
}

}  // namespace


TodoTool::TodoTool() : BaseTool(kName, kDescription, todo_schema()) {}

// Needs no Context, so it can run ahead of the call; a missing reporter is found only by
// execute().
Status TodoTool::validate(std::string_view input) const {
  auto in = decode_input(input);
  if (!in) return fail(in.error());
  if (auto items = parse_items(member(*in, "todos")); !items) return fail(items.error());
  return {};
}

Result<std::string> TodoTool::execute(const platform::Context& ctx, std::string_view input) const {
  auto in = decode_input(input);
  if (!in) return fail(in.error());
  const boost::json::value* todos = member(*in, "todos");
  auto items = parse_items(todos);
  if (!items) return fail(items.error());
  // Looked up after the input checks, so bad input gets its own message even when there is no
  // reporter. Reads need the reporter too, as it holds the list.
  auto reporter = agent::todo_reporter_from(ctx);
  if (!reporter) return fail("todo reporter is required");
  if (todos != nullptr && !todos->is_null()) {
    const boost::json::value* merge = member(*in, "merge");
    // Only the JSON boolean true merges. Another type, such as the string "true", falls back to
    // replacing the list without an error.
    const bool merging = merge != nullptr && merge->is_bool() && merge->get_bool();
    Status st = merging ? reporter->update(ctx, std::move(*items), true) : reporter->snapshot(ctx, std::move(*items));
    if (!st) return fail(st.error());
  }
  // The list is read back instead of echoing the input, so the model sees the normalised statuses
  // and, after a merge, the items it did not send.
  return answer(reporter->list());
}

ToolPtr new_tool() { return std::make_shared<const TodoTool>(); }

Status register_tool(Registry* registry) {
  if (registry == nullptr) return fail("tool registry is nil");
  return registry->register_tool(new_tool());
}

}  // namespace malvoss::tools::todo
