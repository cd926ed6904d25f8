#include "platform/text/mail.hpp"

#include <string_view>

namespace malvoss::platform {

namespace {

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// atext runs separated by single dots, neither first nor last.
bool is_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(static_cast<unsigned char>(ch))) {
      return false;
    }
    prev = ch;
  }
  return true;
}

// `s` starts with '"'; the length of the quoted string, or 0 when it is not one.
std::size_t quoted_string_length(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i > 1 ? i + 1 : 0;  // an empty quoted local part is no address
    if (c == '\\') {
      if (++i >= s.size()) return 0;
      const auto q = static_cast<unsigned char>(s[i]);
      if (q < 0x20 && q != '\t') return 0;
      if (q == 0x7f) return 0;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return 0;
  }
  return 0;
}

}  // namespace

bool is_bare_mail_address(std::string_view text) {
  if (text.empty()) return false;
  std::size_t at;
  if (text.front() == '"') {
    const std::size_t n = quoted_string_length(text);
    if (n == 0 || n >= text.size() || text[n] != '@') return false;
    at = n;
  } else {
    at = text.rfind('@');
    if (at == std::string_view::npos || !is_dot_atom(text.substr(0, at))) return false;
  }
  return is_dot_atom(text.substr(at + 1));
}

}  // namespace malvoss::platform
