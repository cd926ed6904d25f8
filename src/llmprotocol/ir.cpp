/*
 * Joins the text parts of a message and skips the other parts.
 */
#include "llmprotocol/ir.hpp"

namespace malvoss::llmprotocol {

std::string get_text_content(const IRMessage& m) {
  std::string out;
  for (const auto& p : m.parts) {
    if (p.type == kPartText) out += p.text;
  }
  return out;
}

}  // namespace malvoss::llmprotocol
