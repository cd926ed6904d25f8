// The Claude Code CLI's stream-JSON lines: what its standard-output lines mean as node events,
// and the two kinds of line written to its standard input (the user message and the answer to a
// permission request).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/cli/driver.hpp"

namespace malvoss::agent::runtime::claude {

// What one run's parser remembers. Written by the standard-output reader only.
struct ClaudeStreamState {
  // For the run's result: the latest result line, the latest init line's session id, the
  // latest non-empty text block of an assistant line.
  std::string result{};
  bool is_error = false;
  std::string session_id{};
  std::optional<Usage> usage{};
  std::string last_assistant_text{};

  // Tool use id → tool name as sent; "TaskCreate" uses waiting for their results.
  std::unordered_map<std::string, std::string> tool_names{};
  std::unordered_map<std::string, RuntimeTodoItem> pending_task_creates{};

  // Text messages arrive twice (as deltas, then whole in an assistant line); these make both one
  // message, sent once.
  std::optional<cli::MessageIDMapper> message_ids{};
  std::string current_text_message_id{};  // empty between messages
  std::string last_text_message_id{};
  std::unordered_map<std::string, std::string> emitted_text_by_message{};

  // Closes the CLI's standard input; set in approval mode, called on the result line.
  std::function<void()> close_stdin{};
};

// The events of one standard-output line, possibly none. A line that does not decode (not JSON,
// or a listed member of the wrong JSON type) is plain text: one "message.update" without id.
std::vector<NodeEvent> parse_claude_line_events(std::string_view line, ClaudeStreamState& state);

// {"type":"user","message":{"role":"user","content":<prompt>}}, without line end.
std::string build_stream_user_message(std::string_view prompt);

// The first string whose trimmed form is not empty, trimmed; "" when there is none.
std::string first_non_empty_string(std::initializer_list<std::string_view> values);

// Where answers to the CLI go: its standard input.
class StdinWriter {
 public:
  virtual ~StdinWriter() = default;
  // Writes all of `data` in one write.
  virtual Status write(std::string_view data) = 0;
};

// Answers permission requests: "deny" (exactly) refuses with "Permission denied by user"; any
// other action allows the call with its input unchanged.
class ClaudeApprovalResponder final : public ApprovalResponder {
 public:
  explicit ClaudeApprovalResponder(std::shared_ptr<StdinWriter> stdin_w) : stdin_w_(std::move(stdin_w)) {}
  // "claude stdin writer is nil" without a writer; else the write's error.
  Status write_decision(const std::string& request_id, const std::string& action) override;

 private:
  std::shared_ptr<StdinWriter> stdin_w_;
};

}  // namespace malvoss::agent::runtime::claude
