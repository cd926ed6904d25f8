/*
 * Sorts session updates by their variant string and appends the resulting node events to one list
 * that handle returns. handle holds the mutex for the whole update, so the private handlers use
 * the maps freely and must not call the public methods that take the same lock. Tool calls are
 * merged by id into a ToolState, which lets an end event follow its start even when the agent
 * reports only completion. A plan path is recorded when a file-writing tool completes, so
 * set_work_dir has to run before that update arrives.
 */
#include "agent/runtime/acp/translator.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <chrono>

#include "agent/runtime/acp/acp.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::acp {

namespace bj = boost::json;
namespace filepath = platform::filepath;
using platform::trim_space;

namespace {

// Absent input, text that does not parse and JSON other than an object all give nullopt, so
// callers treat them alike as having no fields.
std::optional<bj::object> object_of(const json::RawJson& raw) {
  if (!present(raw)) return std::nullopt;
  auto tree = json::parse(raw.text);
  if (!tree || !tree->is_object()) return std::nullopt;
  return std::move(tree->as_object());
}

// The value of the first key holding a string that is not blank, trimmed.
std::string first_string_field(const bj::object& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const auto* v = obj.if_contains(key);
    // A key of the wrong type is passed over rather than ending the search: with keys path then
    // file, {"path":5,"file":"a"} gives "a".
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view s = trim_space(std::string_view(v->as_string()));
    if (!s.empty()) return std::string(s);
  }
  return {};
}

// Kind "edit" is enough by itself; otherwise the name decides, without regard to case. The name is
// the agent's own, before display_tool_name, which is why both "patch" and "apply_patch" are
// listed.
bool writes_files(const std::string& kind, std::string_view name) {
  if (kind == "edit") return true;
  const std::string n = platform::to_lower(trim_space(name));
  return n == "write" || n == "edit" || n == "patch" || n == "apply_patch";
}

}  // namespace

bool is_filtered_tool(std::string_view name) {
  return name == "question" || name == "todowrite" || name == "artifact_declare";
}

// The returned views point at string literals, so they outlive the argument.
std::optional<std::string_view> display_tool_name_entry(std::string_view name) {
  if (name == "shell") return "bash";
  if (name == "subagent") return "task";
  if (name == "patch") return "apply_patch";
  return std::nullopt;
}

std::string display_tool_name(std::string_view name) {
  if (auto d = display_tool_name_entry(name)) return std::string(*d);
  return std::string(name);
}

std::string tool_name_from_update(std::string_view kind, std::string_view title) {
  // Kind is tested before the title because an execute call may carry its command line as title,
  // such as "npm test", and a ": " inside a command must not be read as a name separator.
  if (kind == "execute") return "shell";
  const std::string_view t = trim_space(title);
  // The title is already trimmed, so text always follows a ": " found here: "mcp: files_read "
  // gives "files_read", while "mcp: " shrinks to "mcp:" and is returned whole. Only a blank title
  // gives an empty name.
  const auto at = t.rfind(": ");
  if (at != std::string_view::npos) return std::string(trim_space(t.substr(at + 2)));
  return std::string(t);
}

std::pair<std::string, std::string> split_reasoning_message_id(std::string_view id) {
  constexpr std::string_view kSep = ":reasoning:";
  // Searching from the end keeps an id that itself contains the separator:
  // "a:reasoning:1:reasoning:2" splits into "a:reasoning:1" and "2".
  const auto at = id.rfind(kSep);
  if (at == std::string_view::npos) return {std::string(id), "0"};
  return {std::string(id.substr(0, at)), std::string(id.substr(at + kSep.size()))};
}

std::string truncate_tool_output(std::string_view output) {
  if (output.size() <= kMaxToolResultBytes) return std::string(output);
  const std::string_view kept = platform::valid_utf8_prefix(output, kMaxToolResultBytes);
  // The limit covers the kept text only; the marker comes on top. The count includes the bytes of
  // a character cut at the limit: 32771 bytes with 32767 kept reports 4.
  return fmt::format("{}\n...[truncated {} bytes]", kept, output.size() - kept.size());
}

std::string tool_content_text(const std::vector<ToolCallContent>& content) {
  std::string out;
  for (const auto& c : content) {
    if (c.type == "content" && c.content && c.content->is_text()) out.append(c.content->text);
  }
  return out;
}

bool is_child_session(const SessionNotification& n) { return n.meta.contains("opencode/child-session"); }

std::string normalize_todo_status(std::string_view status) {
  // Unlisted words, the empty string among them, fall through to "pending".
  const std::string s = platform::to_lower(trim_space(status));
  if (s == "done" || s == "complete" || s == "completed" || s == "success") return "completed";
  if (s == "active" || s == "started" || s == "running" || s == "in-progress" || s == "in_progress") {
    return "in_progress";
  }
  if (s == "deleted" || s == "canceled" || s == "cancelled" || s == "declined") return "cancelled";
  return "pending";
}

std::vector<RuntimeTodoItem> parse_todos(const json::RawJson& raw_input) {
  std::vector<RuntimeTodoItem> items;
  auto obj = object_of(raw_input);
  if (!obj) return items;
  const auto* todos = obj->if_contains("todos");
  if (todos == nullptr || !todos->is_array()) return items;
  std::size_t i = 0;
  for (const auto& e : todos->as_array()) {
    const std::size_t at = i++;
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    std::string title = first_string_field(o, {"content", "title", "text"});
    if (title.empty()) continue;
    items.push_back(RuntimeTodoItem{fmt::format("todo_{}", at), std::move(title),
                                    normalize_todo_status(first_string_field(o, {"status"})),
                                    first_string_field(o, {"priority"})});
  }
  return items;
}

std::string raw_input_path(const json::RawJson& raw_input) {
  auto obj = object_of(raw_input);
  if (!obj) return {};
  return first_string_field(*obj, {"path", "filePath", "file_path", "file"});
}

// Unlike object_of, this accepts any JSON value. Text that fails to parse or encode gives the same
// empty string as absent input.
std::string marshal_arguments(const json::RawJson& raw_input) {
  if (!present(raw_input)) return {};
  auto tree = json::parse(raw_input.text);
  if (!tree) return {};
  json::EncodeOptions opts;
  opts.sort_keys = true;  // a decoded map is written with sorted keys
  auto text = json::encode(*tree, opts);
  return text ? std::move(*text) : std::string();
}

// The text is encoded as a JSON string even if it looks like JSON itself, so a tool that prints
// {"a":1} yields a quoted string, not an object.
json::RawJson marshal_result(std::string_view text) {
  auto out = json::encode(bj::value(bj::string_view(text.data(), text.size())));
  return out ? json::RawJson{std::move(*out)} : json::RawJson{};
}

// ---- Translator ----

Translator::Translator(std::shared_ptr<Stats> stats, platform::Clock* clock)
    : stats_(std::move(stats)), clock_(clock ? *clock : platform::system_clock()) {}

void Translator::set_work_dir(std::string dir) {
  std::lock_guard lk(mu_);
  work_dir_ = std::move(dir);
}

std::optional<Translator::Plan> Translator::plan_artifact() const {
  std::lock_guard lk(mu_);
  // An empty path marks that no plan was recorded; record_plan sets both strings together under
  // the lock.
  if (plan_path_.empty()) return std::nullopt;
  return Plan{plan_path_, plan_display_};
}

std::string Translator::final_text() const {
  std::lock_guard lk(mu_);
  if (last_text_message_id_.empty()) return {};
  auto it = last_message_text_.find(last_text_message_id_);
  return it == last_message_text_.end() ? std::string() : it->second;
}

// Returns void so that handlers can write "return count_dropped();" as an early exit.
void Translator::count_dropped() {
  if (stats_) stats_->dropped_events.fetch_add(1);
}
void Translator::count_unknown() {
  if (stats_) stats_->unknown_updates.fetch_add(1);
}

std::vector<NodeEvent> Translator::handle(const SessionNotification& n) {
  std::lock_guard lk(mu_);
  std::vector<NodeEvent> out;
  const std::string& kind = n.update.session_update;
  if (kind == "agent_message_chunk") {
    message_chunk(n, out);
  } else if (kind == "agent_thought_chunk") {
    reasoning_chunk(n, out);
  } else if (kind == "tool_call") {
    // The announcement yields no event; it only stores the name, kind and input that the start
    // event will use.
    observe_tool_call(n.update);
  } else if (kind == "tool_call_update") {
    tool_call_update(n.update, out);
  } else if (kind == "user_message_chunk" || kind == "plan" || kind == "plan_update" || kind == "plan_removed" ||
             kind == "available_commands_update" || kind == "current_mode_update" ||
             kind == "config_option_update" || kind == "session_info_update" || kind == "usage_update") {
    // Nothing to show.
  } else {
    // Variants that are ignored on purpose are named in the branch above, so this counter rises
    // only for those not listed there. A new variant with nothing to show belongs in that list.
    count_unknown();
  }
  return out;
}

void Translator::message_chunk(const SessionNotification& n, std::vector<NodeEvent>& out) {
  const auto& block = n.update.content.block;
  if (is_child_session(n) || !block || !block->is_text()) return count_dropped();
  std::string id = n.update.message_id.value_or("");
  if (id.empty()) id = current_message_id_;
  if (id.empty()) return count_dropped();
  current_message_id_ = id;
  last_text_message_id_ = id;
  // Message chunks are taken as pure deltas and appended, while the event carries just the new
  // piece. The id is moved into the event last because the map lookup still needs it.
  last_message_text_[id].append(block->text);
  out.push_back(new_message_update_event(std::move(id), block->text));
}

void Translator::reasoning_chunk(const SessionNotification& n, std::vector<NodeEvent>& out) {
  const auto& block = n.update.content.block;
  if (is_child_session(n) || !block || !block->is_text()) return count_dropped();
  std::string raw = n.update.message_id.value_or("");
  // Reasoning reads the current message id but never changes it, so a thought with its own id does
  // not redirect later text that comes without one.
  if (raw.empty()) raw = current_message_id_;
  if (raw.empty()) return count_dropped();
  auto [message_id, part] = split_reasoning_message_id(raw);
  // Each part keeps its own text, so "m2" (part 0) and "m2:reasoning:2" are compared separately.
  const std::string key = message_id + "|" + part;
  const std::string& text = block->text;
  std::string_view delta = text;
  auto it = reasoning_text_.find(key);
  if (it != reasoning_text_.end()) {
    if (it->second == text) return count_dropped();
    // A chunk that extends the previous one is cut to its new tail: "ab" then "abcd" sends "cd". A
    // chunk that does not, such as "xy" next, is sent whole.
    if (text.starts_with(it->second)) delta.remove_prefix(it->second.size());
  }
  std::string d(delta);
  // The full chunk is stored, not the delta, since the next chunk is compared with the text as
  // received.
  reasoning_text_.insert_or_assign(key, text);
  if (!d.empty()) out.push_back(new_reasoning_update_event(std::move(message_id), std::move(d)));
}

void Translator::observe_tool_call(const SessionUpdate& u) {
  if (u.tool_call_id.empty()) return;
  auto& st = tools_[u.tool_call_id];
  const std::string kind = u.kind.value_or("");
  // The name and kind are overwritten even when empty here, whereas the input is replaced only
  // when present.
  st.name = tool_name_from_update(kind, u.title.value_or(""));
  st.kind = kind;
  if (present(u.raw_input)) st.raw_input = u.raw_input;
  if (is_filtered_tool(st.name)) st.filtered = true;
}

NodeEvent Translator::start_event(const std::string& id, ToolState& st) {
  st.started = true;
  // Durations count from the start event, not from the announcement. Callers check started first;
  // a second call would reset the time and shorten the reported duration.
  st.started_at = clock_.now();
  return new_tool_execution_start_event(id, display_tool_name(st.name), marshal_arguments(st.raw_input));
}

std::int64_t Translator::elapsed_ms(const ToolState& st) const {
  if (!st.started) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - st.started_at).count();
}

void Translator::tool_call_update(const SessionUpdate& u, std::vector<NodeEvent>& out) {
  if (u.tool_call_id.empty()) return;
  const std::string& id = u.tool_call_id;
  auto& st = tools_[id];
  if (u.kind) st.kind = *u.kind;
  // Without a title the stored name goes through the same function again. It comes out unchanged,
  // as no ": " is left in it, unless the kind is "execute", which gives "shell".
  const std::string title = u.title ? *u.title : st.name;
  if (std::string name = tool_name_from_update(st.kind, title); !name.empty()) st.name = std::move(name);
  if (present(u.raw_input)) st.raw_input = u.raw_input;
  // The flag is set but never cleared, so a call once filtered stays silent even if a later update
  // renames it.
  if (is_filtered_tool(st.name)) st.filtered = true;

  if (st.name == "todowrite") return todo_input(st, u, out);
  if (st.filtered || !u.status) return;
  const std::string& status = *u.status;
  const std::vector<ToolCallContent> none;
  const auto& content = u.content.list ? *u.content.list : none;
  if (status == "in_progress") {
    if (!st.started) out.push_back(start_event(id, st));
  } else if (status == "completed") {
    // The first end wins, whether completed or failed; later ones for the same id yield nothing.
    if (st.ended) return;
    if (!st.started) out.push_back(start_event(id, st));
    st.ended = true;
    const std::string output = truncate_tool_output(tool_content_text(content));
    // Only a completed call can set the plan. The path comes from the merged input, so it may have
    // arrived with an earlier update.
    record_plan(st);
    out.push_back(new_tool_execution_end_event_raw(id, display_tool_name(st.name), marshal_result(output),
                                                   elapsed_ms(st)));
  } else if (status == "failed") {
    if (st.ended) return;
    if (!st.started) out.push_back(start_event(id, st));
    st.ended = true;
    std::string output = tool_content_text(content);
    if (trim_space(output).empty()) output = "tool execution failed";
    out.push_back(new_tool_execution_end_error_event(id, display_tool_name(st.name), std::move(output), elapsed_ms(st)));
  }
}

void Translator::todo_input(ToolState& st, const SessionUpdate& u, std::vector<NodeEvent>& out) {
  const json::RawJson& raw = present(u.raw_input) ? u.raw_input : st.raw_input;
  auto items = parse_todos(raw);
  // A list with no usable items sends nothing and leaves the last sent text in place.
  if (items.empty()) return;
  auto text = json::encode(items);
  if (!text || *text == st.todo_hash) return;
  st.todo_hash = std::move(*text);
  out.push_back(new_todo_updated_event(std::move(items)));
}

void Translator::record_plan(const ToolState& st) {
  if (work_dir_.empty() || !writes_files(st.kind, st.name)) return;
  std::string path = raw_input_path(st.raw_input);
  if (path.empty()) return;
  if (!filepath::is_abs(path)) path = filepath::join(work_dir_, path);
  // Cleaning comes before the comparison so that "." and ".." segments are resolved and the
  // directory check sees the real parent: ".opencode/plans/../x.md" does not count as lying in
  // plans.
  path = filepath::clean(path);
  auto rel = filepath::rel(work_dir_, path);
  if (!rel || *rel == ".." || rel->starts_with("../")) return;
  // The parent must be exactly .opencode/plans, so a file in a subdirectory does not count, and
  // the extension match is case-sensitive. A later matching write replaces the recorded plan.
  if (filepath::dir(*rel) != filepath::join(".opencode", "plans") || filepath::ext(*rel) != ".md") return;
  plan_path_ = std::move(path);
  plan_display_ = std::move(*rel);
}

}  // namespace malvoss::agent::runtime::acp
