#include "platform/text/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace malvoss::platform {
namespace {

struct Entity {
  std::string_view name;  // without '&', with the ';' when the reference has one
  char32_t first;
  char32_t second;  // 0 for single code point references
};

// Generated at build time from the WHATWG table; sorted by name bytes.
constexpr Entity kEntities[] = {
#include "platform/html_entities.inc"
};

// Legacy names usable without ';' are at most this long.
constexpr std::size_t kLongestWithoutSemicolon = 6;

const Entity* find_entity(std::string_view name) {
  auto it = std::ranges::lower_bound(kEntities, name, {}, &Entity::name);
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

// Windows-1252 meanings of the C1 range 0x80-0x9F, as browsers decode "&#128;" and friends.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// UTF-8 encoding; surrogates and values beyond U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes the reference that starts at s[0] == '&', appending to `out`, and returns how many
// bytes of `s` it consumed. When no reference is recognised, only the '&' is consumed.
std::size_t decode_reference(std::string_view s, std::string& out) {
  if (s.size() <= 1) {
    out.push_back('&');
    return 1;
  }
  std::size_t i = 1;

  if (s[i] == '#') {
    if (s.size() <= 3) {  // at least "&#" and one more byte
      out.push_back('&');
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    // Accumulate in 32 bits with wrap-around; anything out of range ends as U+FFFD below.
    std::uint32_t x = 0;
    while (i < s.size()) {
      char c = s[i++];
      if (hex) {
        if (c >= '0' && c <= '9') {
          x = 16 * x + static_cast<std::uint32_t>(c - '0');
          continue;
        }
        if (c >= 'a' && c <= 'f') {
          x = 16 * x + static_cast<std::uint32_t>(c - 'a' + 10);
          continue;
        }
        if (c >= 'A' && c <= 'F') {
          x = 16 * x + static_cast<std::uint32_t>(c - 'A' + 10);
          continue;
        }
      } else if (c >= '0' && c <= '9') {
        x = 10 * x + static_cast<std::uint32_t>(c - '0');
        continue;
      }
      if (c != ';') --i;
      break;
    }
    if (i <= 3) {  // no digits and no ';' after "&#" or "&#x"
      out.push_back('&');
      return 1;
    }
    const auto signed_x = static_cast<std::int32_t>(x);
    char32_t cp;
    if (signed_x >= 0x80 && signed_x <= 0x9F) {
      cp = kC1Replacements[static_cast<std::size_t>(signed_x - 0x80)];
    } else if (signed_x <= 0 || x > 0x10FFFF) {
      cp = 0xFFFD;
    } else {
      cp = x;
    }
    append_utf8(out, cp);
    return i;
  }

  // Named: the longest run of letters and digits, with a closing ';' when present.
  while (i < s.size()) {
    char c = s[i++];
    if (is_alnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  const std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const Entity* e = find_entity(name)) {
      append_utf8(out, e->first);
      if (e->second != 0) append_utf8(out, e->second);
      return i;
    }
    // Not a known name: the longest legacy name (one usable without ';') that prefixes it.
    for (std::size_t j = std::min(name.size() - 1, kLongestWithoutSemicolon); j > 1; --j) {
      const Entity* e = find_entity(name.substr(0, j));
      if (e != nullptr && e->second == 0) {
        append_utf8(out, e->first);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string html_unescape(std::string_view s) {
  std::size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(s.substr(pos, amp - pos));
    pos = amp + decode_reference(s.substr(amp), out);
    amp = s.find('&', pos);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace malvoss::platform
