// What the Claude Code CLI can put on its standard output: every line through one run's parse
// state. Each event must encode, and the raw JSON it carries (tool input, tool output) must be
// one valid JSON value.
#include <cstdlib>
#include <string>

#include "agent/events.hpp"
#include "agent/runtime/claude/stream.hpp"
#include "fuzz/fuzz_input.hpp"
#include "platform/json/json_record.hpp"

using namespace malvoss;

namespace {

void check_raw(const platform::json::RawJson& raw) {
  if (!raw.empty() && !platform::json::valid(raw.text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  agent::runtime::claude::ClaudeStreamState state;
  int closed = 0;
  state.close_stdin = [&closed] { ++closed; };
  while (!in.empty()) {
    const auto nl = in.find('\n');
    const auto line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    for (const auto& ev : agent::runtime::claude::parse_claude_line_events(line, state)) {
      if (ev.type.empty() || !platform::json::encode(ev)) std::abort();
      if (const auto* p = agent::payload_as<agent::ToolExecutionStartPayload>(ev)) check_raw(p->arguments);
      if (const auto* p = agent::payload_as<agent::ToolExecutionEndPayload>(ev)) check_raw(p->result);
      if (const auto* p = agent::payload_as<agent::ApprovalRequestedPayload>(ev)) check_raw(p->arguments);
    }
  }
  if (closed > 0 && !state.usage) std::abort();
  return 0;
}
