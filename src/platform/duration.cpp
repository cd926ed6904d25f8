/*
 * Turns nanosecond counts into Go-style text such as "1h2m3.5s" and parses such text back.
 * Formatting fills a fixed buffer from its end towards its start, so the helpers take a write
 * pointer and return the moved one. Parsing eats number-and-unit pairs from the front of a view
 * and sums them. Both directions work on an unsigned magnitude and deal with the sign apart from
 * it, which lets the most negative 64-bit count through.
 */
#include "platform/duration.hpp"

#include <cstdint>

#include "platform/text.hpp"

namespace malvoss::platform {
namespace {

constexpr uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kSec = 1000 * kMs, kMin = 60 * kSec,
                   kHour = 60 * kMin;
// The magnitude of the most negative int64_t, one more than the largest positive value; parsing
// accepts it only behind a minus sign.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes `v`'s fraction of `prec` digits before `w`, trailing zeros (and a bare point) omitted.
// Returns the new write position and v / 10^prec.
char* put_frac(char* w, uint64_t& v, int prec) {
  // Digits come out lowest first, so `print` stays false through the trailing zeros. For v =
  // 1500000 and prec = 6, five zeros are skipped, then "5" and "." are written and v is left at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* put_int(char* w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its digit.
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

// Every byte of a non-ASCII or control rune is escaped by itself, so U+00B5 becomes \xc2\xb5. The
// loop moves on by the decoded width.
std::string time_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = decode_rune(s.substr(i));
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

std::string go_v(std::chrono::nanoseconds d) { return format_duration(d); }

std::string format_duration(Duration d) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  auto u = static_cast<uint64_t>(d.count());
  bool neg = d.count() < 0;
  // Negating after the cast to unsigned is well defined even for the minimum count, whose
  // magnitude no int64_t can hold.
  if (neg) u = -u;
  if (u < kSec) {
    // Below a second: the largest unit under it, e.g. "1.2ms".
    int prec = 0;
    *--w = 's';
    // Without this return zero would come out as "0ns".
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
    // Leaves whole seconds in `u`. For 3723.5 s: ".5" is written, 3723 % 60 gives 3, then 62 % 60
    // gives 2 minutes and 1 hour remains, so "1h2m3.5s". Smaller units stay even when zero: one
    // hour is "1h0m0s".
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

Result<Duration> parse_duration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return fail("time: invalid duration " + detail::time_quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the one number accepted without a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // This test keeps the multiplication from wrapping; the one after it catches the last digit.
      // 9223372036854775808 passes both, while a final 9 passes here and fails there.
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
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        // `scale` grows with each digit kept, so ".25" ends as f = 25 and scale = 100.
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();  // e.g. ".s"
    // Unit: everything up to the next number.
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !is_digit(s[n])) ++n;
    // Reached by "5", and by "1.2.3", where a second point follows the number directly.
    if (n == 0) return fail("time: missing unit in duration " + detail::time_quote(orig));
    std::string_view u = s.substr(0, n);
    s.remove_prefix(n);
    auto unit = unit_of(u);
    if (!unit) {
      return fail("time: unknown unit " + detail::time_quote(u) + " in duration " + detail::time_quote(orig));
    }
    // Dividing the limit avoids an overflowing product: for hours, `v` may be at most 2562047.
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
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kTwo63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace malvoss::platform
