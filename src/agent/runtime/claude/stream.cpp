/*
 * Turns each standard-output line of the CLI into node events and builds the JSON lines sent back
 * to it. parse_claude_line_events decodes a line into a StreamEvent and passes it to one handler
 * chosen by its type, which appends events to `out` in block order. What must survive from line to
 * line sits in ClaudeStreamState: tool names recorded at a use and looked up at its result, task
 * creations waiting for a result, and the text sent per message id. Lines must therefore arrive in
 * output order with the same state.
 */
#include "agent/runtime/claude/stream.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/value.hpp>
#include <cmath>
#include <span>
#include <utility>

#include "core/logs/logs.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::claude {

namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

namespace {

// ---- The line records. A listed member of the wrong JSON type fails the whole line. ----

using Object = std::optional<boost::json::object>;  // absent or null: Go's nil map

// A tool result's content, any JSON value. A string stays its literal (a view into the line being
// parsed), so that a long tool output is not decoded and encoded again on its way to the event.
struct Content {
  // Quotes included, so even the JSON string "" has two bytes here, and an empty literal means
  // that the content was not a string. The view must not outlive the line it points into.
  std::string_view literal{};
  boost::json::value tree{};  // any other value; null when absent

  // Parses the literal anew or copies the tree at each call. A literal that does not parse gives
  // null, the same as absent content.
  boost::json::value value() const {
    if (literal.empty()) return tree;
    auto v = json::parse(literal);
    return v ? std::move(*v) : boost::json::value();
  }
};

}  // namespace
}  // namespace malvoss::agent::runtime::claude

namespace malvoss::platform::json {
// Must stand before StreamContent, whose record has a Content field: a specialization has to be
// declared before its first use.
template <>
struct Codec<agent::runtime::claude::Content> {
  using C = agent::runtime::claude::Content;
  static bool empty(const C& v) { return v.literal.empty() && v.tree.is_null(); }
  static void write(Writer& w, const C& v, unsigned) {
    if (!v.literal.empty()) {
      w.string_literal(v.literal);
    } else {
      w.value(v.tree);
    }
  }
  // Peeks before reading, so a string is taken as its raw token and any other kind is built as a
  // tree. Code that reads a Content tests the literal first.
  static void read(Reader& r, C& v) {
    if (r.peek() == Kind::string) {
      v.literal = r.raw();
    } else {
      r.read(v.tree);
    }
  }
  static std::string type_name() { return "interface {}"; }
};
}  // namespace malvoss::platform::json

namespace malvoss::agent::runtime::claude {
namespace {

struct StreamDelta {
  std::string type{};
  std::string text{};
  static constexpr auto json_record() {
    using T = StreamDelta;
    return json::record("streamDelta", json::field("type", &T::type), json::field("text", &T::text));
  }
};

struct InnerEvent {
  std::string type{};
  // Listed, and so checked: a line with 1.5 here fails to decode and comes out as plain text.
  std::int64_t index = 0;
  std::optional<StreamDelta> delta{};
  static constexpr auto json_record() {
    using T = InnerEvent;
    return json::record("innerEvent", json::field("type", &T::type), json::field("index", &T::index),
                        json::field("delta", &T::delta));
  }
};

// One block of a message, whatever its kind; `type` tells which members count. "text" uses text,
// "thinking" uses thinking, "tool_use" uses id, name and input, and "tool_result" uses
// tool_use_id, content and is_error.
struct StreamContent {
  std::string type{};
  std::string text{};
  std::string thinking{};
  std::string id{};
  std::string name{};
  Object input{};
  std::string tool_use_id{};
  Content content{};
  bool is_error = false;
  static constexpr auto json_record() {
    using T = StreamContent;
    return json::record("streamContent", json::field("type", &T::type), json::field("text", &T::text),
                        json::field("thinking", &T::thinking), json::field("id", &T::id),
                        json::field("name", &T::name), json::field("input", &T::input),
                        json::field("tool_use_id", &T::tool_use_id), json::field("content", &T::content),
                        json::field("is_error", &T::is_error));
  }
};

struct StreamMessage {
  std::string id{};
  std::string role{};
  std::vector<StreamContent> content{};
  static constexpr auto json_record() {
    using T = StreamMessage;
    return json::record("streamMessage", json::field("id", &T::id), json::field("role", &T::role),
                        json::field("content", &T::content));
  }
};

struct StreamUsage {
  std::int64_t input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t output_tokens = 0;
  static constexpr auto json_record() {
    using T = StreamUsage;
    return json::record("streamUsage", json::field("input_tokens", &T::input_tokens),
                        json::field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
                        json::field("cache_read_input_tokens", &T::cache_read_input_tokens),
                        json::field("output_tokens", &T::output_tokens));
  }
};

struct ControlReq {
  std::string subtype{};
  std::string tool_name{};
  std::string name{};
  Object input{};
  std::string tool_use_id{};
  static constexpr auto json_record() {
    using T = ControlReq;
    return json::record("controlReq", json::field("subtype", &T::subtype), json::field("tool_name", &T::tool_name),
                        json::field("name", &T::name), json::field("input", &T::input),
                        json::field("tool_use_id", &T::tool_use_id));
  }
};

// The members of all line types lie side by side, and each handler reads its own. The optional
// ones tell an absent object from one with default values.
struct StreamEvent {
  std::string type{};
  std::string subtype{};
  std::string session_id{};
  std::optional<StreamMessage> message{};
  std::optional<InnerEvent> event{};
  std::string result{};
  bool is_error = false;
  std::optional<StreamUsage> usage{};
  std::string request_id{};
  std::string tool_use_id{};
  std::string name{};
  Object input{};
  std::optional<ControlReq> request{};
  static constexpr auto json_record() {
    using T = StreamEvent;
    return json::record("streamEvent", json::field("type", &T::type), json::field("subtype", &T::subtype),
                        json::field("session_id", &T::session_id), json::field("message", &T::message),
                        json::field("event", &T::event), json::field("result", &T::result),
                        json::field("is_error", &T::is_error), json::field("usage", &T::usage),
                        json::field("request_id", &T::request_id), json::field("tool_use_id", &T::tool_use_id),
                        json::field("name", &T::name), json::field("input", &T::input),
                        json::field("request", &T::request));
  }
};

// ---- Values as raw JSON and as text ----

// Go's encoding of a decoded value: objects with sorted keys, HTML characters escaped.
json::RawJson raw_of(const boost::json::value& v) {
  std::string out;
  json::Writer w(out, {.sort_keys = true});
  w.value(v);
  if (!w.finish()) return {};
  return json::RawJson{std::move(out)};
}

// A tool's input: a nil map is the JSON null.
json::RawJson raw_of(const Object& input) {
  if (!input) return json::RawJson{"null"};
  std::string out;
  json::Writer w(out, {.sort_keys = true});
  w.value(*input);
  if (!w.finish()) return {};
  return json::RawJson{std::move(out)};
}

// The content of a tool result as raw JSON: none for no content.
json::RawJson raw_content(const Content& c) {
  // The string goes from its literal straight to the writer, without the decoding in
  // Content::value(). The output is a copy, so the event does not depend on the line's buffer.
  if (!c.literal.empty()) {
    std::string out;
    json::Writer w(out);
    w.string_literal(c.literal);
    if (!w.finish()) return {};
    return json::RawJson{std::move(out)};
  }
  if (c.tree.is_null()) return {};
  return raw_of(c.tree);
}

std::string compact(const boost::json::value& v) {
  auto s = json::encode(v, {.escape_html = false});
  return s ? std::move(*s) : std::string();
}

// A number as plain text: whole numbers without a decimal point.
std::string number_text(const boost::json::value& v) {
  // `v` must hold a number. The integer kinds come first, which also keeps all digits of a 64-bit
  // integer.
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  const double d = v.get_double();
  // 7.0 gives "7" and 1.5 gives "1.5"; from 1e21 on, fmt's own shortest form avoids a long row of
  // digits.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
  return fmt::format("{}", d);
}

// anyString: nothing for null, a string trimmed, numbers and booleans in plain text, lists and
// objects as compact JSON.
std::string any_string(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(trim_space(std::string_view(v->get_string())));
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_number()) return number_text(*v);
  return std::string(trim_space(compact(*v)));
}

const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

// The first non-empty text among the members named.
using Keys = std::span<const std::string_view>;

// The order of `keys` is the order of preference. A null or blank member counts as missing and the
// next key is tried, so {"title":" ","subject":"A"} gives "A"; the number 0 gives "0" and is
// taken.
std::string first_text(const boost::json::object& o, Keys keys) {
  for (const auto k : keys) {
    auto s = any_string(member(o, k));
    if (!s.empty()) return s;
  }
  return {};
}

// A tool result's content decoded: a non-empty string is read as JSON (none when it is not);
// other values as they are; null and "" give none.
std::optional<boost::json::value> decoded_json_value(const boost::json::value& content) {
  if (content.is_null()) return std::nullopt;
  if (content.is_string()) {
    const auto s = trim_space(std::string_view(content.get_string()));
    if (s.empty()) return std::nullopt;
    // A result may carry its JSON inside a string, as in "{\"id\":8}", so the text is parsed a
    // second time. Plain words such as "Task created" do not parse and yield nothing.
    auto v = json::parse(s);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  return content;
}

// The text of an error result: a string as it is, the texts of content blocks one per line,
// anything else as compact JSON.
std::string error_text(const boost::json::value& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return std::string(std::string_view(content.get_string()));
  if (content.is_array()) {
    std::string out;
    // Stays true for an empty list, which thus gives an empty text and not "[]".
    bool all_text = true;
    for (const auto& b : content.get_array()) {
      const auto* t = b.is_object() ? b.get_object().if_contains("text") : nullptr;
      // One block without a string "text" discards what was gathered, and the whole list is
      // printed as JSON, so no block is lost from the message.
      if (t == nullptr || !t->is_string()) {
        all_text = false;
        break;
      }
      if (!out.empty()) out += '\n';
      out += std::string_view(t->get_string());
    }
    if (all_text) return out;
  }
  return compact(content);
}

// ---- Tool and todo events ----

bool is_task_list_tool(std::string_view name) {
  return name == "TodoWrite" || name == "TaskCreate" || name == "TaskUpdate" || name == "TaskList";
}

// Each table lists its keys in order of preference for first_text. They are constants at namespace
// scope because a Keys span borrows the array.
constexpr std::array<std::string_view, 1> kIDKeys{"id"};
constexpr std::array<std::string_view, 2> kListIDKeys{"id", "task_id"};
constexpr std::array<std::string_view, 3> kTaskIDKeys{"id", "task_id", "taskId"};
constexpr std::array<std::string_view, 3> kTodoTitleKeys{"content", "title", "description"};
constexpr std::array<std::string_view, 4> kTitleKeys{"title", "subject", "description", "content"};
constexpr std::array<std::string_view, 1> kStatusKeys{"status"};
constexpr std::array<std::string_view, 1> kPriorityKeys{"priority"};

RuntimeTodoItem read_item(const boost::json::object& o, Keys id_keys, Keys title_keys) {
  RuntimeTodoItem item;
  item.id = first_text(o, id_keys);
  item.title = first_text(o, title_keys);
  item.status = first_text(o, kStatusKeys);
  item.priority = first_text(o, kPriorityKeys);
  return item;
}

// Elements of a list; n counts every element from 1, skipped ones included.
std::vector<RuntimeTodoItem> read_items(const boost::json::value& list, Keys id_keys, std::string_view id_prefix,
                                        Keys title_keys) {
  std::vector<RuntimeTodoItem> out;
  if (!list.is_array()) return out;
  std::size_t n = 0;
  for (const auto& e : list.get_array()) {
    ++n;
    if (!e.is_object()) continue;
    auto item = read_item(e.get_object(), id_keys, title_keys);
    if (item.id.empty()) item.id = fmt::format("{}{}", id_prefix, n);
    if (item.title.empty()) continue;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<RuntimeTodoItem> todo_items_from_claude_todos(const boost::json::value* todos) {
  if (todos == nullptr) return {};
  return read_items(*todos, kIDKeys, "todo_", kTodoTitleKeys);
}

RuntimeTodoItem todo_item_from_claude_task_create(const boost::json::object& input) {
  auto item = read_item(input, kIDKeys, kTitleKeys);
  // A new task without a status starts as pending. The update below sets no such default, since an
  // update that names no status must not seem to reset it.
  if (item.status.empty()) item.status = "pending";
  return item;
}

RuntimeTodoItem todo_item_from_claude_task_update(const boost::json::object& input) {
  return read_item(input, kTaskIDKeys, kTitleKeys);
}

// Reads one task, from the result's "task" object or from the result itself. Gives none when there
// is no JSON object or neither id nor title.
std::optional<RuntimeTodoItem> claude_task_item_from_result(const boost::json::value& content) {
  auto decoded = decoded_json_value(content);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const boost::json::object* o = &decoded->get_object();
  if (const auto* task = o->if_contains("task"); task && task->is_object()) o = &task->get_object();
  auto item = read_item(*o, kTaskIDKeys, kTitleKeys);
  if (item.id.empty() && item.title.empty()) return std::nullopt;
  return item;
}

std::vector<RuntimeTodoItem> claude_task_list_from_result(const boost::json::value& content) {
  auto decoded = decoded_json_value(content);
  if (!decoded) return {};
  const boost::json::value* list = nullptr;
  if (decoded->is_object()) {
    // The first of these keys that holds a list wins, even an empty one:
    // {"tasks":[],"items":[{"title":"A"}]} gives no items.
    for (const auto* key : {"tasks", "todos", "items"}) {
      if (const auto* v = decoded->get_object().if_contains(key); v && v->is_array()) {
        list = v;
        break;
      }
    }
  } else if (decoded->is_array()) {
    list = &*decoded;
  }
  if (list == nullptr) return {};
  return read_items(*list, kListIDKeys, "task_", kTitleKeys);
}

const boost::json::object& object_or_empty(const Object& o) {
  // Static, so that the reference returned for an absent input stays valid after the call.
  static const boost::json::object empty;
  return o ? *o : empty;
}

void claude_todo_events_from_tool_use(ClaudeStreamState& st, const StreamContent& block,
                                      std::vector<NodeEvent>& out) {
  const auto name = trim_space(block.name);
  const auto& input = object_or_empty(block.input);
  if (name == "TodoWrite") {
    auto items = todo_items_from_claude_todos(member(input, "todos"));
    if (!items.empty()) out.push_back(new_todo_snapshot_event(std::move(items)));
  } else if (name == "TaskCreate") {
    auto item = todo_item_from_claude_task_create(input);
    if (item.title.empty()) return;
    if (item.id.empty()) item.id = std::string(trim_space(block.id));
    // A copy is stored before the item is moved into the event, under the id as sent, because a
    // result's tool_use_id is looked up unchanged.
    if (!block.id.empty()) st.pending_task_creates.insert_or_assign(block.id, item);
    out.push_back(new_todo_updated_event({std::move(item)}));
  } else if (name == "TaskUpdate") {
    auto item = todo_item_from_claude_task_update(input);
    if (!item.id.empty() || !item.title.empty()) out.push_back(new_todo_updated_event({std::move(item)}));
  }
}

// TaskList results give a snapshot, and a TaskCreate result is merged with the item stored at its
// use. Results under other names yield nothing here.
void claude_todo_events_from_tool_result(ClaudeStreamState& st, const StreamContent& block, std::string_view name,
                                         std::vector<NodeEvent>& out) {
  if (name == "TaskList") {
    auto items = claude_task_list_from_result(block.content.value());
    if (!items.empty()) out.push_back(new_todo_snapshot_event(std::move(items)));
  } else if (name == "TaskCreate") {
    auto item = claude_task_item_from_result(block.content.value());
    if (auto it = st.pending_task_creates.find(block.tool_use_id); it != st.pending_task_creates.end()) {
      // A result that is not JSON, such as "Task created", still leads to an event, built from the
      // stored item alone.
      if (!item) item.emplace();
      const auto& pending = it->second;
      // The result's members win and the stored ones fill its gaps: a stored t1/Ship/pending/high
      // and a result with id 7 give 7/Ship/pending/high.
      if (item->id.empty()) item->id = pending.id;
      if (item->title.empty()) item->title = pending.title;
      if (item->status.empty()) item->status = pending.status;
      if (item->priority.empty()) item->priority = pending.priority;
      // Comes after the last use of `pending`, which refers into this entry. A second result for
      // the same id is then read on its own.
      st.pending_task_creates.erase(it);
    }
    if (item && (!item->id.empty() || !item->title.empty())) out.push_back(new_todo_updated_event({std::move(*item)}));
  }
}

void tool_use_events(ClaudeStreamState& st, const StreamContent& block, std::vector<NodeEvent>& out) {
  // Recorded for the task tools too, before they branch off: a result block carries the id but not
  // the name, which parse_user_event needs to pick the kind of event.
  if (!block.id.empty() && !block.name.empty()) st.tool_names.insert_or_assign(block.id, block.name);
  if (is_task_list_tool(trim_space(block.name))) {
    claude_todo_events_from_tool_use(st, block, out);
    return;
  }
  NodeEvent ev;
  ev.type = std::string(kEventToolExecutionStart);
  ev.payload = ToolExecutionStartPayload{block.id, block.name, raw_of(block.input)};
  out.push_back(std::move(ev));
}

NodeEvent claude_tool_call_completed_event(const StreamContent& block, const std::string& name) {
  ToolExecutionEndPayload p;
  p.tool_call_id = block.tool_use_id;
  p.name = name;
  p.is_error = block.is_error;
  if (block.is_error) {
    p.error = error_text(block.content.value());
  } else {
    p.result = raw_content(block.content);
  }
  NodeEvent ev;
  ev.type = std::string(kEventToolExecutionEnd);
  ev.payload = std::move(p);
  return ev;
}

void parse_user_event(const StreamEvent& line, ClaudeStreamState& st, std::vector<NodeEvent>& out) {
  if (!line.message) return;
  for (const auto& block : line.message->content) {
    if (block.type != "tool_result") continue;
    std::string recorded;
    // An id that was never recorded leaves the name empty; it is then no task tool, and the end
    // event goes out without a name.
    if (auto it = st.tool_names.find(block.tool_use_id); it != st.tool_names.end()) recorded = it->second;
    const auto name = trim_space(recorded);
    if (!is_task_list_tool(name)) out.push_back(claude_tool_call_completed_event(block, recorded));
    claude_todo_events_from_tool_result(st, block, name, out);
  }
}

// ---- Text messages ----

void clear_current(ClaudeStreamState& st) { st.current_text_message_id.clear(); }

const std::string& current_or_start_claude_text_message(ClaudeStreamState& st) {
  if (st.current_text_message_id.empty()) {
    if (!st.message_ids) st.message_ids.emplace();
    st.current_text_message_id = st.message_ids->start_new();
    // Outlives clear_current, so that a whole block arriving after the message was closed, and the
    // result line, can still find the id.
    st.last_text_message_id = st.current_text_message_id;
  }
  return st.current_text_message_id;
}

// The id a whole text block belongs to and the part of it not sent yet.
std::pair<std::string, std::string> claude_assistant_text_delta(ClaudeStreamState& st, const std::string& text) {
  // Three steps pick the id: the open message, else the last one if its sent text and the block
  // begin alike, else a new message. After the delta "Hel" and a stop, the block "Hello" thus
  // joins the closed message and returns "lo".
  std::string id = st.current_text_message_id;
  if (id.empty() && !st.last_text_message_id.empty()) {
    auto it = st.emitted_text_by_message.find(st.last_text_message_id);
    // Empty sent text is ruled out, since any block would start with it and be joined to the wrong
    // message.
    if (it != st.emitted_text_by_message.end() && !it->second.empty() &&
        (text.starts_with(it->second) || it->second.starts_with(text))) {
      id = st.last_text_message_id;
    }
  }
  if (id.empty()) id = current_or_start_claude_text_message(st);
  auto& sent = st.emitted_text_by_message[id];
  // A new message has an empty `sent`, so this branch also returns a first block whole.
  if (text.starts_with(sent)) {
    std::string part = text.substr(sent.size());
    sent = text;
    return {std::move(id), std::move(part)};
  }
  if (sent.starts_with(text)) return {std::move(id), std::string()};
  // The texts differ: with "Hel" sent, the block "Bye" is returned in full under the same id.
  sent = text;
  return {std::move(id), text};
}

NodeEvent message_update(std::string id, std::string content) {
  NodeEvent ev;
  ev.type = std::string(kEventMessageUpdate);
  ev.payload = MessageUpdatePayload{std::move(id), "assistant", std::move(content)};
  return ev;
}

void parse_stream_event(const StreamEvent& line, ClaudeStreamState& st, std::vector<NodeEvent>& out) {
  const auto& e = line.event;
  if (e && e->type == "content_block_delta" && e->delta && e->delta->type == "text_delta") {
    // Returns before a message is started, and without closing an open one.
    if (e->delta->text.empty()) return;
    std::string id = current_or_start_claude_text_message(st);
    // Without this sum, the whole block that follows in an assistant line would be sent a second
    // time.
    st.emitted_text_by_message[id] += e->delta->text;
    out.push_back(message_update(std::move(id), e->delta->text));
    return;
  }
  // Reached by any other inner event, such as a block stop, and by a line without "event"; the
  // next delta then gets a new id.
  clear_current(st);
}

void parse_assistant_event(const StreamEvent& line, ClaudeStreamState& st, std::vector<NodeEvent>& out) {
  if (!line.message) return;
  for (const auto& block : line.message->content) {
    if (block.type == "text") {
      if (block.text.empty()) continue;
      st.last_assistant_text = block.text;
      auto [id, part] = claude_assistant_text_delta(st, block.text);
      if (!part.empty()) out.push_back(message_update(std::move(id), std::move(part)));
    } else if (block.type == "thinking") {
      if (block.thinking.empty()) continue;
      // Taken before clear_current empties the id. Thinking that comes while a text is open is
      // reported under that text's id, otherwise under the id of the line's message.
      auto id = first_non_empty_string({st.current_text_message_id, line.message->id});
      clear_current(st);
      out.push_back(new_reasoning_update_event(std::move(id), block.thinking));
    } else if (block.type == "tool_use") {
      clear_current(st);
      tool_use_events(st, block, out);
    } else {
      clear_current(st);
    }
  }
}

void parse_result(const StreamEvent& line, ClaudeStreamState& st, std::vector<NodeEvent>& out) {
  st.result = line.result;
  st.is_error = line.is_error;
  std::optional<Usage> usage;
  if (line.usage) {
    // Cache reads count as cache input and cache creation as cache output: input 7, creation 2,
    // read 3 and output 4 become 7/4/3/2 in the order of these members.
    usage = Usage{.input_tokens = line.usage->input_tokens,
                  .output_tokens = line.usage->output_tokens,
                  .cache_input_tokens = line.usage->cache_read_input_tokens,
                  .cache_output_tokens = line.usage->cache_creation_input_tokens};
  }
  // An absent usage is passed on as well; the state then holds zero counts, which tells a run with
  // a result line from one without.
  st.usage = ensure_usage(usage);
  // Also done for an error result. The check matters because calling an empty std::function
  // throws.
  if (st.close_stdin) st.close_stdin();
  if (!line.is_error && !line.result.empty()) {
    // Under the id of the text it closes, so that the run sees one id for the message's updates
    // and its end (the driver maps both alike).
    out.push_back(new_message_end_event(st.last_text_message_id, line.result, st.usage));
  }
}

void parse_system(const StreamEvent& line, ClaudeStreamState& st, std::vector<NodeEvent>& out) {
  if (line.subtype != "init") return;
  const auto id = trim_space(line.session_id);
  if (id.empty()) return;
  st.session_id = std::string(id);
  out.push_back(new_agent_start_event(st.session_id));
}

// The first of "command", "file_path", "path", "content", "url" present, as text, cut to 120
// bytes and "...".
std::string summarize_input(const Object& input) {
  if (!input) return {};
  for (const auto* key : {"command", "file_path", "path", "content", "url"}) {
    const auto* v = input->if_contains(key);
    if (v == nullptr) continue;
    std::string text = v->is_string() ? std::string(std::string_view(v->get_string())) : compact(*v);
    if (text.size() > 120) {
      text.resize(120);
      text += "...";
    }
    return text;
  }
  return {};
}

// The members may stand at the top level, in "request" or in both; the top level comes first.
// Without a tool use id or a tool name there is no event.
void parse_control_request(const StreamEvent& line, std::vector<NodeEvent>& out) {
  std::string tool_use_id = line.tool_use_id;
  std::string tool_name = line.name;
  const Object* input = &line.input;
  if (line.request) {
    if (tool_use_id.empty()) tool_use_id = line.request->tool_use_id;
    if (tool_name.empty()) tool_name = first_non_empty_string({line.request->tool_name, line.request->name});
    // An empty object counts as missing, so "input":{} beside a request input of {"path":7} gives
    // the latter.
    if (!*input || (*input)->empty()) input = &line.request->input;
  }
  if (tool_use_id.empty() || tool_name.empty()) return;
  // The answer must name a request, so the tool use id serves when the line has no request id.
  auto request_id = first_non_empty_string({line.request_id, tool_use_id});
  auto description = tool_name + ": " + summarize_input(*input);
  out.push_back(new_approval_requested_event(std::move(request_id), tool_name, tool_use_id, std::move(description),
                                             raw_of(*input), {{"engine", "claude"}}));
}

}  // namespace

std::string first_non_empty_string(std::initializer_list<std::string_view> values) {
  for (const auto v : values) {
    const auto t = trim_space(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::vector<NodeEvent> parse_claude_line_events(std::string_view raw_line, ClaudeStreamState& st) {
  if (logs::enabled(logs::Level::Debug)) logs::debugf("Parse Claude line: {}", raw_line);
  const auto line = trim_space(raw_line);
  std::vector<NodeEvent> out;
  if (line.empty()) return out;
  StreamEvent ev;
  if (!json::decode_into(line, ev)) {
    // Text outside the protocol is passed on trimmed and leaves the open message alone; a delta
    // after it continues under the same id.
    out.push_back(message_update("", std::string(line)));
    return out;
  }
  const std::string_view type = ev.type;
  // These two types open and close text messages themselves, block by block. Any other type ends
  // the open message first, unknown types included, so the text after it gets a new id.
  if (type == "assistant") {
    parse_assistant_event(ev, st, out);
  } else if (type == "stream_event") {
    parse_stream_event(ev, st, out);
  } else {
    clear_current(st);
    if (type == "user") {
      parse_user_event(ev, st, out);
    } else if (type == "result") {
      parse_result(ev, st, out);
    } else if (type == "system") {
      parse_system(ev, st, out);
    } else if (type == "control_request") {
      parse_control_request(ev, out);
    }
  }
  return out;
}

std::string build_stream_user_message(std::string_view prompt) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("user");
  w.key("message");
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  w.string(prompt);
  w.end_object();
  w.end_object();
  (void)w.finish();
  return out;
}

Status ClaudeApprovalResponder::write_decision(const std::string& request_id, const std::string& action) {
  if (!stdin_w_) return fail("claude stdin writer is nil");
  std::string line;
  {
    json::Writer w(line);
    w.begin_object();
    w.key("type");
    w.string("control_response");
    w.key("response");
    w.begin_object();
    w.key("subtype");
    // Stands in refusals as well; the decision itself is in "behavior".
    w.string("success");
    w.key("request_id");
    w.string(request_id);
    w.key("response");
    w.begin_object();
    w.key("behavior");
    if (action == "deny") {
      w.string("deny");
      w.key("message");
      w.string("Permission denied by user");
    } else {
      w.string("allow");
      w.key("updatedInput");
      w.begin_object();
      w.end_object();
    }
    w.end_object();
    w.end_object();
    w.end_object();
    if (auto s = w.finish(); !s) return s;
  }
  // Added before the write, so that the line and its end go out together in one call.
  line.push_back('\n');
  return stdin_w_->write(line);
}

}  // namespace malvoss::agent::runtime::claude
