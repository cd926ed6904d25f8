// Skill chips: the element a client embeds in a chat message when the user invokes a skill,
//   <skill-chip data-code="pdf">PDF</skill-chip>
// found with one regular expression (not an HTML parser): any letter case, other attributes on
// either side of a double-quoted data-code, a code of an ASCII letter then letters, digits, "_"
// or "-", and a label without "<". Anything else stays ordinary text. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace malvoss::skill {

// The invoked codes in order of first appearance, each once regardless of letter case (as
// written the first time); empty without chips.
std::vector<std::string> parse_tokens_only(std::string_view text);

bool has_invoked_skills(std::string_view text);

// Every chip replaced by its label (character references decoded, trimmed), or by its code
// when the label is blank.
std::string display_text(std::string_view text);

// Every chip replaced by its code.
std::string plain_text(std::string_view text);

}  // namespace malvoss::skill
