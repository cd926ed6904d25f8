/*
 * Renders a message as labelled text lines for reading, leaving out the parts that are empty.
 */
#include "chatflow/message.hpp"

namespace malvoss::chatflow {

std::string to_printable(const Message& m) {
  std::string out;
  auto line = [&out](std::string_view head, std::string_view text) {
    // The newline goes before a line, not after it, so the text neither starts nor ends with an
    // added one.
    if (!out.empty()) out += '\n';
    out += head;
    out += text;
  };
  if (!m.role.empty() || !m.content.empty()) {
    out = m.role;
    out += ": ";
    out += m.content;
  }
  if (!m.reasoning_content.empty()) line("reasoning: ", m.reasoning_content);
  for (const auto& tc : m.tool_calls) line("tool_call: ", tc.id + " " + tc.function.name + " " + tc.function.arguments);
  if (!m.tool_call_id.empty()) line("tool_call_id: ", m.tool_call_id);
  return out;
}

}  // namespace malvoss::chatflow
