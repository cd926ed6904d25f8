/*
 * Removes code and link targets from a Markdown text with RE2, then walks what is left by line and
 * code point, keeping a count of visible characters and a count of CJK ones; their quotient is the
 * result. The separator check is public but also serves this walk, which trims a line before
 * asking. Only the compiled patterns outlive a call.
 */
#include "utils/cjk.hpp"

#include <re2/re2.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <string>

#include "platform/text/text.hpp"

namespace malvoss::utils {
namespace {

// Decodes one code point at s[i] and advances i; invalid bytes yield U+FFFD and width 1.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto r = platform::decode_rune(s.substr(i));
  // A zero width still moves on by one byte; otherwise the counting loop would never end.
  i += r.width ? r.width : 1;
  return r.rune;
}

using platform::trim_space;

bool is_cjk_punct(char32_t c) {
  switch (c) {
    case 0x2014: case 0x2026: case 0x3001: case 0x3002: case 0x30FB:
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF0E: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0xFF5E:
      return true;
    default:
      return c >= 0x300A && c <= 0x3011;
  }
}

bool is_han(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &err) == USCRIPT_HAN && U_SUCCESS(err);
}

}  // namespace

bool is_table_sep_line(std::string_view line) {
  if (line.empty()) return false;
  bool dash = false, pipe = false;
  for (char c : line) {
    if (c == '-') {
      dash = true;
    } else if (c == '|') {
      pipe = true;
    } else if (c != ' ' && c != ':') {
      return false;
    }
  }
  return dash && pipe;
}

double cjk_ratio_markdown(std::string_view text) {
  // Every CJK character is outside ASCII: a text without such bytes has none, whatever the
  // Markdown around it.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return 0;
  // Fences go first: the inline pattern would otherwise pair up backticks that belong to a fence.
  static const RE2 fenced("(?s)```.+?```");
  static const RE2 inline_code("`[^`]+`");
  static const RE2 link(R"(\[([^\]]*)\]\([^)]+\))");

  std::string s(text);
  RE2::GlobalReplace(&s, fenced, "");
  RE2::GlobalReplace(&s, inline_code, "");
  RE2::GlobalReplace(&s, link, "\\1");

  std::size_t total = 0, cjk = 0;
  std::string_view rest = s;
  for (;;) {
    std::size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest, so the last line is
    // counted before the loop breaks.
    std::string_view line = rest.substr(0, nl);
    if (!is_table_sep_line(trim_space(line))) {
      for (std::size_t i = 0; i < line.size();) {
        char32_t c = decode_utf8(line, i);
        if (c == '\t' || c == '\r' || c == ' ') continue;
        ++total;
        if (is_han(c) || is_cjk_punct(c)) ++cjk;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // "[中文](u) ok" is reduced to "中文 ok", 2 of 4, so 0.5. A text with nothing visible gives 0
  // instead of 0/0.
  return total == 0 ? 0 : static_cast<double>(cjk) / static_cast<double>(total);
}

}  // namespace malvoss::utils
