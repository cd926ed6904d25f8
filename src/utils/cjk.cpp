#include "utils/cjk.hpp"

#include <re2/re2.h>
#include <unicode/uscript.h>

#include <string>

namespace malvoss::utils {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; invalid or truncated sequences yield U+FFFD and width 1.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
  if (n == 0 || c > 0xF4 || i + n >= s.size()) {
    ++i;
    return kReplacement;
  }
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  bool overlong = (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += n + 1;
  return cp;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims Unicode white space at both ends.
std::string_view trim_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    if (!is_unicode_space(decode_utf8(s, i))) break;
    start = i;
  }
  s.remove_prefix(start);
  // Scan forward remembering where the last non-space code point ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_unicode_space(decode_utf8(s, i))) end = i;
  }
  return s.substr(0, end);
}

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
  if (text.empty()) return 0;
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
  return total == 0 ? 0 : static_cast<double>(cjk) / static_cast<double>(total);
}

}  // namespace malvoss::utils
