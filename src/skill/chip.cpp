#include "skill/chip.hpp"

#include <unordered_set>

#include "platform/text/html.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"

namespace malvoss::skill {

namespace {

using platform::trim_space;

// Group 1 is the code, group 2 the label. With two data-code attributes in one tag the greedy
// attribute run makes the later one the code.
const platform::Regex kSkillChipRE = platform::Regex::must_compile(
    R"re((?i)<skill-chip\s+[^>]*\bdata-code="([A-Za-z][A-Za-z0-9_-]*)"[^>]*>([^<]*)</skill-chip>)re");

// The code and label of one chip found by the pattern.
std::pair<std::string, std::string> parts_of(std::string_view chip) {
  auto m = kSkillChipRE.find_submatch(chip);
  if (!m) return {};
  return {std::string(trim_space((*m)[1])), std::move((*m)[2])};
}

}  // namespace

std::vector<std::string> parse_tokens_only(std::string_view text) {
  std::vector<std::string> codes;
  std::unordered_set<std::string> seen;
  for (const auto& chip : kSkillChipRE.find_all(text)) {
    std::string code = parts_of(chip).first;
    if (code.empty() || !seen.insert(platform::to_lower(code)).second) continue;
    codes.push_back(std::move(code));
  }
  return codes;
}

bool has_invoked_skills(std::string_view text) { return !parse_tokens_only(text).empty(); }

std::string display_text(std::string_view text) {
  return kSkillChipRE.replace_all_func(text, [](std::string_view chip) {
    auto [code, label] = parts_of(chip);
    std::string shown(trim_space(platform::html_unescape(label)));
    return shown.empty() ? code : shown;
  });
}

std::string plain_text(std::string_view text) {
  return kSkillChipRE.replace_all_func(text,
                                       [](std::string_view chip) { return parts_of(chip).first; });
}

}  // namespace malvoss::skill
