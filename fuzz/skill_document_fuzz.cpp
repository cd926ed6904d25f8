// Skill documents ("SKILL.md" of uploads, packages and imports) and the skill chips of chat
// messages. A normalised document must parse and normalise to itself.
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"
#include "skill/catalog/document.hpp"
#include "skill/chip.hpp"

using namespace malvoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  (void)skill::catalog::parse_document(in);
  if (auto norm = skill::catalog::normalize_document(in)) {
    auto again = skill::catalog::normalize_document(*norm);
    if (!again || *again != *norm || !skill::catalog::parse_document(*norm)) std::abort();
  }
  (void)skill::parse_tokens_only(in);
  (void)skill::display_text(in);
  (void)skill::plain_text(in);
  return 0;
}
