/*
 * Parses duration text such as "1h30m" into a signed nanosecond count and supplies the quoting
 * used in the error texts. The parser sums unsigned magnitudes, one number and unit at a time, and
 * applies the sign only at the end. It checks for overflow before or after each arithmetic step,
 * depending on which can wrap. Formatting is handed on to go_v.
 */
#include "platform/time/duration.hpp"

#include <cstdint>

#include "platform/text/text.hpp"

namespace malvoss::platform {
namespace {

constexpr uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kSec = 1000 * kMs, kMin = 60 * kSec,
                   kHour = 60 * kMin;
// The magnitude of the smallest int64, one more than the largest. The parser lets sums reach it
// because a negative duration may be exactly that long.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The match must be exact, so " s" in "2 s" is an unknown unit. Microseconds have three spellings:
// plain "us", the micro sign and the Greek letter mu.
std::optional<uint64_t> unit_of(std::string_view u) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace detail {

std::string time_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = decode_rune(s.substr(i));
    // The escape covers the bytes of the source text, not the rune number: U+00B5 is stored as two
    // bytes and comes out as \xc2\xb5.
    if (r.rune >= 0x80 || r.rune < ' ') {
      for (size_t j = 0; j < r.width; ++j) {
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
    } else {
      if (r.rune == '"' || r.rune == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace detail

// Go's Duration.String lives with the other %v forms in text.
std::string format_duration(Duration d) { return go_v(d); }

// Each pass of the main loop takes an integer part, an optional fraction and a unit off the front
// of s, while orig keeps the full text for errors.
Result<Duration> parse_duration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return fail("time: invalid duration " + detail::time_quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too. Any other number without a unit is
  // an error.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Keeps the multiplication from wrapping: v is at most 922337203685477580 here, so the next
      // value still fits in 64 unsigned bits and can be compared with the limit.
      if (v > kTwo63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past the 63-bit range only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && is_digit(s[k]); ++k) {
        // Keeps consuming digits without using them, so that the unit is still found right after
        // the fraction.
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows in step with f, so f / scale is the fraction: ".5s" gives f = 5 and scale = 10,
        // hence 5 * (1e9 / 10) = 500000000 ns.
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();  // e.g. ".s"
    // Unit: everything up to the next number.
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !is_digit(s[n])) ++n;
    if (n == 0) return fail("time: missing unit in duration " + detail::time_quote(orig));
    std::string_view u = s.substr(0, n);
    s.remove_prefix(n);
    auto unit = unit_of(u);
    if (!unit) {
      return fail("time: unknown unit " + detail::time_quote(u) + " in duration " + detail::time_quote(orig));
    }
    // Divides instead of multiplying first, so the product cannot wrap. "3000000h" stops here,
    // since only 2562047 whole hours fit.
    if (v > kTwo63 / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // A double is exact enough here: at most 3.6e12 ns come from a fraction of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  // Handled before the positive limit, because a magnitude of 2^63 is valid only with a minus
  // sign. Negating the unsigned value gives the two's complement pattern of the result, the
  // minimum included.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kTwo63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace malvoss::platform
