/*
 * Turns text into booleans and 64-bit integers, or into an error that quotes the whole input.
 * Unsigned and signed parsing share one digit loop, parse_uint_as; the signed entry point strips
 * the sign first and then holds the magnitude against the int64 limits. Underscores are skipped
 * while digits accumulate, and their placement is checked only after the loop.
 */
#include "platform/text/strconv.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/text/text.hpp"

namespace malvoss::platform {

namespace {

// `text` goes through go_quote, so control characters and invalid bytes appear escaped in the
// message.
Error num_error(std::string_view fn, std::string_view text, std::string_view why) {
  return Error::make(fmt::format("strconv.{}: parsing {}: {}", fn, go_quote(text), why));
}

// Sets bit 0x20, which maps 'X' to 'x' but also '_' to 0x7F, so underscores must be tested on the
// raw character.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the '_' in `s` only separate digits (or follow a base prefix).
bool underscore_ok(std::string_view s) {
  // Class of the previous character: '^' start, '0' digit or base prefix, '_' underscore, '!'
  // anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes while "_1" fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (('0' <= s[i] && s[i] <= '9') || (hex && 'a' <= lower(s[i]) && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// `text` is the full input, kept for messages and underscore_ok; `s` has no sign, so a '-' or '+'
// still in it is a syntax error.
Result<std::uint64_t> parse_uint_as(std::string_view fn, std::string_view text, std::string_view s, int base) {
  if (s.empty()) return fail(num_error(fn, text, "invalid syntax"));
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // With fewer than three characters, a bare "0x" falls through to octal, where 'x' is
      // rejected as a digit.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return fail(num_error(fn, text, fmt::format("invalid base {}", base)));
  }
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ('a' <= lower(c) && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(num_error(fn, text, "invalid syntax"));
    }
    if (d >= static_cast<unsigned>(base)) return fail(num_error(fn, text, "invalid syntax"));
    // Tested before multiplying, because unsigned overflow wraps silently. In base 10 with n =
    // 1844674407370955161, a next digit of 5 fits and 6 does not.
    if (n > (max - d) / static_cast<unsigned>(base)) return fail(num_error(fn, text, "value out of range"));
    n = n * static_cast<unsigned>(base) + d;
  }
  if (underscores && !underscore_ok(text)) return fail(num_error(fn, text, "invalid syntax"));
  return n;
}

}  // namespace

Result<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(num_error("ParseBool", s, "invalid syntax"));
}

Result<std::uint64_t> parse_uint(std::string_view s, int base) { return parse_uint_as("ParseUint", s, s, base); }

Result<std::int64_t> parse_int(std::string_view s, int base) {
  if (s.empty()) return fail(num_error("ParseInt", s, "invalid syntax"));
  std::string_view digits = s;
  const bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') digits.remove_prefix(1);
  auto u = parse_uint_as("ParseInt", s, digits, base);
  if (!u) return fail(u.error());
  // 2^63, the magnitude of the int64 minimum: accepted after '-', one too many without it.
  constexpr auto cutoff = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (!neg && *u >= cutoff) return fail(num_error("ParseInt", s, "value out of range"));
  if (neg && *u > cutoff) return fail(num_error("ParseInt", s, "value out of range"));
  // Negating 2^63 as an int64 would overflow, so the minimum is returned directly.
  if (neg) return *u == cutoff ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*u);
  return static_cast<std::int64_t>(*u);
}

}  // namespace malvoss::platform
