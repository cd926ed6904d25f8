// The update translator: one invocation's session/update notifications into node events
// (message and reasoning deltas, tool starts and ends, todo lists), with the state those events
// need: each message's text, the reasoning seen per part, each tool call's progress and the plan
// file the agent wrote. Also the small helpers the permission bridge shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events.hpp"
#include "agent/runtime/acp/protocol.hpp"
#include "platform/base/clock.hpp"

namespace malvoss::agent::runtime::acp {

struct Stats;

// The largest tool output, in bytes, placed in an event.
inline constexpr std::size_t kMaxToolResultBytes = 32768;

// "question", "todowrite" and "artifact_declare" produce no tool events.
bool is_filtered_tool(std::string_view name);
// "shell" → "bash", "subagent" → "task", "patch" → "apply_patch"; nullopt for other names.
std::optional<std::string_view> display_tool_name_entry(std::string_view name);
// The display name, or the name itself.
std::string display_tool_name(std::string_view name);
// Kind "execute" gives "shell"; else the trimmed title, or the trimmed text after its last ": ".
std::string tool_name_from_update(std::string_view kind, std::string_view title);
// (message id, part): split at the last ":reasoning:"; part "0" without it.
std::pair<std::string, std::string> split_reasoning_message_id(std::string_view id);
// At most kMaxToolResultBytes, cut to a valid UTF-8 prefix, plus "\n...[truncated N bytes]".
std::string truncate_tool_output(std::string_view output);
// The texts of the list's "content" entries whose block is text, concatenated.
std::string tool_content_text(const std::vector<ToolCallContent>& content);
// `_meta` holds "opencode/child-session".
bool is_child_session(const SessionNotification& n);
// The items of a todowrite input ({"todos": [...]}); other shapes give none.
std::vector<RuntimeTodoItem> parse_todos(const json::RawJson& raw_input);
std::string normalize_todo_status(std::string_view status);
// The first of "path", "filePath", "file_path", "file" that is a non-blank string, trimmed.
std::string raw_input_path(const json::RawJson& raw_input);
// The raw input as JSON text; empty when there is none.
std::string marshal_arguments(const json::RawJson& raw_input);
// The text as a JSON string.
json::RawJson marshal_result(std::string_view text);

class Translator {
 public:
  // `stats` may be null; `clock` times tool durations (nullptr: the system clock).
  explicit Translator(std::shared_ptr<Stats> stats, platform::Clock* clock = nullptr);

  void set_work_dir(std::string dir);
  std::vector<NodeEvent> handle(const SessionNotification& n);

  struct Plan {
    std::string path;
    std::string display;
  };
  std::optional<Plan> plan_artifact() const;
  // The text of the message that received text last; "" when none did.
  std::string final_text() const;

 private:
  struct ToolState {
    std::string name;
    std::string kind;
    bool started = false;
    bool ended = false;
    bool filtered = false;
    platform::TimePoint started_at{};
    json::RawJson raw_input{};
    std::string todo_hash;
  };

  void message_chunk(const SessionNotification& n, std::vector<NodeEvent>& out);
  void reasoning_chunk(const SessionNotification& n, std::vector<NodeEvent>& out);
  void observe_tool_call(const SessionUpdate& u);
  void tool_call_update(const SessionUpdate& u, std::vector<NodeEvent>& out);
  void todo_input(ToolState& st, const SessionUpdate& u, std::vector<NodeEvent>& out);
  void record_plan(const ToolState& st);
  NodeEvent start_event(const std::string& id, ToolState& st);
  std::int64_t elapsed_ms(const ToolState& st) const;
  void count_dropped();
  void count_unknown();

  mutable std::mutex mu_;
  std::shared_ptr<Stats> stats_;
  platform::Clock& clock_;
  std::string current_message_id_;
  std::map<std::string, std::string> last_message_text_;
  std::string last_text_message_id_;
  std::map<std::string, std::string> reasoning_text_;
  std::map<std::string, ToolState> tools_;
  std::string work_dir_;
  std::string plan_path_;
  std::string plan_display_;
};

}  // namespace malvoss::agent::runtime::acp
