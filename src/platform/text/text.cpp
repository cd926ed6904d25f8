/*
 * Decodes, checks, trims, case-maps, quotes and prints text, and expands shell-style variables.
 * Non-ASCII input passes through decode_rune, which yields a width of at least 1 for non-empty
 * input, so the loops that strip that width from the front always end. Case mapping and character
 * classes come from ICU, while ASCII is mostly settled on the byte first. Numbers and durations
 * are assembled in local buffers, and no function here keeps state between calls.
 */
#include "platform/text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace malvoss::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// utf8.DecodeLastRuneInString.
DecodedRune decode_last_rune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune r = decode_rune(s.substr(start));
  // The decoded sequence must end exactly at the end of `s`. For C3 A9 80, decoding at C3 covers
  // two of three bytes, so the stray 80 is reported as one invalid byte.
  if (start + r.width != end) return {kRuneError, 1};
  return r;
}

// The text as UTF-16 for ICU, decoded the Go way (invalid bytes become U+FFFD).
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  // UTF-16 never needs more units than the input has bytes: four bytes give two units, an invalid
  // byte gives one.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = decode_rune(s);
    s.remove_prefix(r.width);
    if (r.rune >= 0x10000) {
      // U+1F600 leaves v = 0xF600, which splits into D83D and DE00.
      char32_t v = r.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.rune));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Only a high surrogate followed by a low one is joined; a lone surrogate falls through to
    // append_rune, which writes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    append_rune(out, c);
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Takes the shortest round-trip digits from to_chars in scientific form, then lays them out again
// by decimal exponent. `single` must be honoured: 0.1f formatted as a double would show digits
// that a float does not carry.
std::string go_float(double v, bool single) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"
  bool neg = !sci.empty() && sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  bool eneg = es.front() == '-';
  // from_chars does not accept a leading '+', so the exponent's sign is skipped here and applied
  // afterwards.
  std::from_chars(es.data() + 1, es.data() + es.size(), exp);
  if (eneg) exp = -exp;

  std::string out = neg ? "-" : "";
  // 1500000 has digits "15" and exponent 6, giving "1.5e+06"; the exponent is padded to two
  // digits.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
    return out;
  }
  // The integer part needs exp + 1 digits: 1200 ("12", exponent 3) is padded with two zeros, while
  // 12.5 ("125", exponent 1) gets its point after two digits.
  auto int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits).append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len).append(".").append(digits, int_len);
  }
  return out;
}

// Shell special parameters that os.Expand reads as one-character names.
bool is_shell_special(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool is_alnum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct ShellName {
  std::string_view name;
  size_t width;  // bytes consumed after the '$'
};

// os.getShellName; `s` is non-empty and follows a '$'.
ShellName shell_name(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && is_shell_special(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    // Any characters up to the first '}' form the name, not just alphanumerics, so "${a b}" looks
    // up "a b".
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}": bad syntax, dropped
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // unterminated "${": the two characters are dropped
  }
  // Only one character is taken: "$12" names "1" and leaves "2" as text.
  if (is_shell_special(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && is_alnum(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

// The lead byte fixes the length and, through `lo` and `hi`, the range allowed for the second
// byte; later bytes may be 80 to BF. C3 A9 gives r = 3, then (3 << 6) | 0x29 = U+00E9. A failure
// consumes one byte, so decoding resumes at the very next one. A real U+FFFD in the input has
// width 3, which is why callers test the width as well as the rune.
DecodedRune decode_rune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut off by the end of `s` is invalid, and only its first byte is consumed.
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return {kRuneError, 1};
    r = (r << 6) | (c & 0x3F);
  }
  return {r, n};
}

// Each continuation byte carries six bits under an 0x80 marker: U+20AC becomes E2 82 AC.
void append_rune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) noexcept {
  while (!s.empty()) {
    // Plain ASCII 32 and then eight bytes at a time: terminal output and JSON are mostly that.
    while (s.size() >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, s.data(), 32);
      // The mask picks the top bit of every byte, which is set only outside ASCII. memcpy keeps
      // the load valid at any alignment.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      s.remove_prefix(32);
    }
    while (s.size() >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data(), 8);
      if (w & 0x8080808080808080ull) break;
      s.remove_prefix(8);
    }
    if (s.empty()) break;
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune r = decode_rune(s);
    // The lead byte is not ASCII here, so width 1 can only mean an invalid sequence.
    if (r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

size_t rune_count(std::string_view s) noexcept {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : decode_rune(s).width);
    ++n;
  }
  return n;
}

std::string_view valid_utf8_prefix(std::string_view s, size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  // Only the sequence that straddles the cut matters; it starts at most three bytes back.
  size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  // Decodes from `s`, not from the cut prefix, so the whole straddling sequence is visible. For 61
  // C3 A9 cut at 2, start is 1 and 1 + 2 exceeds 2, so only the first byte is kept.
  DecodedRune r = decode_rune(s.substr(start));
  if (r.width > 1 && start + r.width > max_bytes) return s.substr(0, start);
  return s.substr(0, max_bytes);
}

std::string to_valid_utf8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;  // the previous byte belonged to an invalid run
  while (!s.empty()) {
    DecodedRune r = decode_rune(s);
    if (r.width == 1 && r.rune == kRuneError) {
      // Adjacent invalid bytes share one replacement: "a", FF, FE, "b" with "?" becomes "a?b".
      if (!invalid) out.append(replacement);
      invalid = true;
    } else {
      out.append(s.substr(0, r.width));
      invalid = false;
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool is_print(char32_t r) noexcept {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // Separators are left out of the mask, so a no-break space (U+00A0) is not printable and
  // go_quote escapes it.
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

bool is_space(char32_t r) noexcept {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
bool trim_ascii_space_byte(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// ASCII edges (nearly every header and field) are decided on the byte; only a non-ASCII edge
// is decoded.
std::string_view detail::trim_space_edges(std::string_view s) noexcept {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!trim_ascii_space_byte(c)) break;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune r = decode_rune(s);
    // An invalid byte decodes to U+FFFD, which is not a space, so trimming stops there. The pair
    // C2 85 is trimmed, but a lone 85 is kept.
    if (!is_space(r.rune)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!trim_ascii_space_byte(c)) break;
      s.remove_suffix(1);
      continue;
    }
    DecodedRune r = decode_last_rune(s);
    if (!is_space(r.rune)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  // ICU gets the whole string instead of single runes because the lower case of a final sigma
  // depends on its neighbours.
  std::u16string src = to_utf16(s);
  std::u16string dst(src.size() + 16, u'\0');
  for (;;) {
    // Must be reset on every pass: ICU functions do nothing when entered with a failure code.
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                             reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "",
                             &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second pass fits. A result that fills
      // the buffer without a terminator raises only a warning, which U_FAILURE ignores.
      dst.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(s);  // only on allocation failure inside ICU
    dst.resize(static_cast<size_t>(n));
    return from_utf16(dst);
  }
}

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = decode_rune(s);
    s.remove_prefix(r.width);
    if (r.rune < 0x80) {
      char c = static_cast<char>(r.rune);
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c);
      continue;
    }
    // u_toupper maps one code point to one code point; the encoded length may still change, so the
    // reserve above is only a hint.
    append_rune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.rune))));
  }
  return out;
}

std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = decode_rune(s);
    s.remove_prefix(r.width);
    append_rune(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r.rune), U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

// Walks both strings rune by rune. Byte lengths are not compared first, because equal text can
// differ in size: the Kelvin sign U+212A takes three bytes and folds to "k".
bool equal_fold(std::string_view a, std::string_view b) noexcept {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = decode_rune(a), rb = decode_rune(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    if (ra.rune == rb.rune) continue;
    char32_t x = ra.rune, y = rb.rune;
    if (x < 0x80 && y < 0x80) {
      if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
      if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
      if (x == y) continue;
      return false;
    }
    if (u_foldCase(static_cast<UChar32>(x), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(y), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Equal only if both ran out together; otherwise one is a proper prefix of the other.
  return a.empty() && b.empty();
}

std::string go_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = decode_rune(s);
    // Invalid bytes are escaped one by one, FF as \xff, so they stay distinct from a real U+FFFD,
    // which is printed as it is.
    if (d.width == 1 && d.rune == kRuneError) {
      auto b = static_cast<unsigned char>(s[0]);
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (is_print(r)) {
      append_rune(out, r);
      continue;
    }
    // Each `continue` here moves on to the next rune of the outer loop; only the default case
    // reaches the numeric escapes.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out.append("\\x").push_back(kHex[(r >> 4) & 0xF]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

namespace {

constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kSec = 1000 * kMs;

// Writes `v`'s fraction of `prec` digits before `w`, trailing zeros (and a bare point) omitted.
// Returns the new write position and v / 10^prec.
char* put_frac(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Once a non-zero digit has been seen, later zeros count. With prec 3, 1200 leaves ".2" and v
    // = 1, while 1050 leaves ".05".
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* put_int(char* w, uint64_t v) {
  // The loop below would write nothing for 0, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Go's Duration.String: "1h2m3.5s", "1.2ms", "0s".
std::string go_v(std::chrono::nanoseconds d) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  auto u = static_cast<uint64_t>(d.count());
  bool neg = d.count() < 0;
  // Negating the unsigned copy also works for the int64 minimum, whose magnitude has no signed
  // form.
  if (neg) u = -u;
  if (u < kSec) {
    // Below a second: the largest unit under it, e.g. "1.2ms".
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < kUs) {
      *--w = 'n';
    } else if (u < kMs) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 MICRO SIGN, two bytes
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = put_frac(w, u, prec);
    w = put_int(w, u);
  } else {
    *--w = 's';
    // Leaves whole seconds in `u`. For 3723500000000 ns that is 3723: "3.5s" is written, then "2m"
    // from 62 minutes, then "1h".
    w = put_frac(w, u, 9);
    w = put_int(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = put_int(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        w = put_int(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

std::string go_v(double v) { return go_float(v, false); }
// The float widens to double exactly, and go_float casts it back before choosing digits.
std::string go_v(float v) { return go_float(v, true); }

// Copies the text between variables in slices and appends looked-up values as they are; a '$'
// inside a value is not expanded again.
std::string expand_env(std::string_view s,
                       const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  size_t i = 0;  // start of the text not yet copied
  for (size_t j = 0; j < s.size(); ++j) {
    // A '$' in last position is ordinary text and is copied by the final append.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    ShellName n = shell_name(s.substr(j + 1));
    if (n.name.empty() && n.width > 0) {
      // bad syntax: the characters are eaten
    } else if (n.name.empty()) {
      out.push_back('$');  // no name follows: the dollar stays
    } else if (auto v = lookup(n.name)) {
      out.append(*v);
    }
    // Puts `j` on the last consumed byte, since the loop adds one more. In "a$HOME/b", j goes from
    // 1 to 5 and copying resumes at 6.
    j += n.width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string expand_env_os(std::string_view s) {
  return expand_env(s, [](std::string_view name) -> std::optional<std::string> {
    // A name that cannot be an environment key is simply unset.
    if (name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos) {
      return std::nullopt;
    }
    // The temporary string supplies the terminating NUL that getenv needs and lives until the call
    // returns; the result is copied because the environment owns it.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace malvoss::platform
