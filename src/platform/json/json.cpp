#include "platform/json/json.hpp"

#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/json_record.hpp"

namespace malvoss::platform::json {
namespace {

// Deeper documents are refused ("exceeded max depth"). Go allows 10000, but every walk over a
// tree here recurses (so does a tree's destructor), and 1000 levels fit any thread's stack,
// sanitizers included, with room to spare.
constexpr std::size_t kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at `p` (lead byte >= 0x80), or 0 where Go's
// DecodeRune reports an error for that byte (bad lead, bad or missing continuation, overlong,
// surrogate, above U+10FFFF).
inline int utf8_len(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const std::ptrdiff_t avail = end - p;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}


constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that leave the fast copy loop of append_quoted: controls, '"', '\\', non-ASCII, and
// '<' '>' '&' in the HTML-safe table.
struct EscapeTables {
  bool plain[256];
  bool html[256];
};
constexpr EscapeTables make_tables() {
  EscapeTables t{};
  for (int c = 0; c < 256; ++c) {
    const bool special = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    t.plain[c] = special;
    t.html[c] = special || c == '<' || c == '>' || c == '&';
  }
  return t;
}
constexpr EscapeTables kEscape = make_tables();

// Go's quoteChar: how a byte is shown in a syntax error.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {  // not printable as a rune U+0080..U+00A0, U+00AD
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        append_rune(s, c);  // the byte read as the rune U+00XX
      }
  }
  s += '\'';
  return s;
}

Error syntax_error(std::string message, std::size_t offset) {
  return Error::with_payload(std::move(message), SyntaxError{offset});
}

// ---- Syntax check ----

class Scanner {
 public:
  Scanner(std::string_view text, bool first_only)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        first_only_(first_only) {}

  Result<std::size_t> run() {
    std::string stack;  // '{' / '[' per open container
  value:
    ws();
    if (p_ == end_) return eof();
    switch (*p_) {
      case '{':
        if (stack.size() >= kMaxDepth) return fail(syntax_error("exceeded max depth", offset()));
        stack.push_back('{');
        ++p_;
        ws();
        if (p_ == end_) return eof();
        if (*p_ == '}') {
          ++p_;
          stack.pop_back();
          goto after;
        }
        goto key;
      case '[':
        if (stack.size() >= kMaxDepth) return fail(syntax_error("exceeded max depth", offset()));
        stack.push_back('[');
        ++p_;
        ws();
        if (p_ == end_) return eof();
        if (*p_ == ']') {
          ++p_;
          stack.pop_back();
          goto after;
        }
        goto value;
      case '"':
        if (auto e = string(); !e) return e;
        goto after;
      case 't':
        if (auto e = literal("true"); !e) return e;
        goto after;
      case 'f':
        if (auto e = literal("false"); !e) return e;
        goto after;
      case 'n':
        if (auto e = literal("null"); !e) return e;
        goto after;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          if (auto e = number(); !e) return e;
          goto after;
        }
        return bad(p_, "looking for beginning of value");
    }

  key:  // at the first non-space byte where a member name must start
    if (*p_ != '"') return bad(p_, "looking for beginning of object key string");
    if (auto e = string(); !e) return e;
    ws();
    if (p_ == end_) return eof();
    if (*p_ != ':') return bad(p_, "after object key");
    ++p_;
    goto value;

  after:
    if (stack.empty()) goto done;
    ws();
    if (p_ == end_) return eof();
    if (stack.back() == '{') {
      if (*p_ == ',') {
        ++p_;
        ws();
        if (p_ == end_) return eof();
        goto key;
      }
      if (*p_ == '}') {
        ++p_;
        stack.pop_back();
        goto after;
      }
      return bad(p_, "after object key:value pair");
    }
    if (*p_ == ',') {
      ++p_;
      goto value;
    }
    if (*p_ == ']') {
      ++p_;
      stack.pop_back();
      goto after;
    }
    return bad(p_, "after array element");

  done:
    if (first_only_) return offset();
    const std::size_t end_of_value = offset();
    ws();
    if (p_ != end_) return bad(p_, "after top-level value");
    return end_of_value;
  }

 private:
  using R = Result<std::size_t>;

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  R eof() const {
    if (!first_only_) return fail(syntax_error("unexpected end of JSON input", offset()));
    for (const unsigned char* q = begin_; q < end_; ++q)
      if (*q != ' ' && *q != '\n' && *q != '\r' && *q != '\t')
        return fail(syntax_error("unexpected EOF", offset()));
    return fail(ErrNoValue);
  }
  R bad(const unsigned char* at, std::string_view context) const {
    if (at == end_) return eof();
    return fail(syntax_error("invalid character " + quote_char(*at) + " " + std::string(context),
                             static_cast<std::size_t>(at - begin_)));
  }
  // Inside a number or literal, the end of input reads as a space would (Go's scanner).
  R bad_in_token(const unsigned char* at, std::string_view context) const {
    if (at == end_ && !first_only_)
      return fail(syntax_error("invalid character ' ' " + std::string(context), offset()));
    return bad(at, context);
  }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool hex(unsigned char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  R string() {
    ++p_;
    for (;;) {
      while (p_ < end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) return eof();
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return 0;
      }
      if (c < 0x20) return bad(p_, "in string literal");
      ++p_;  // backslash
      if (p_ == end_) return eof();
      switch (*p_) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return eof();
            if (!hex(*p_)) return bad(p_, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return bad(p_, "in string escape code");
      }
    }
  }

  R number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return bad_in_token(p_, "in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return bad_in_token(p_, "after decimal point in numeric literal");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return bad_in_token(p_, "in exponent of numeric literal");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    return 0;
  }

  R literal(std::string_view word) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_ || *p_ != static_cast<unsigned char>(word[i])) {
        return bad_in_token(p_, "in literal " + std::string(word) + " (expecting " +
                                    quote_char(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    return 0;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  bool first_only_;
};

// ---- Numbers ----

// Go's float encoder: shortest round-trip digits, 'f' form for 1e-6 <= |x| < 1e21, else 'e'
// with a two-digit negative exponent shortened ("1e-07" -> "1e-7").
// Writes at most 32 bytes at `dst`; nullptr for NaN/Inf.
template <class F>
char* put_go_float(char* dst, F v) {
  if (!std::isfinite(v)) return nullptr;
  const F a = std::fabs(v);
  const bool sci = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  auto r = std::to_chars(dst, dst + 32, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  char* e = r.ptr;
  if (sci && e - dst >= 4 && e[-4] == 'e' && e[-3] == '-' && e[-2] == '0') {
    e[-2] = e[-1];
    --e;
  }
  return e;
}

std::string unsupported(double v) {
  return std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
}

// Parses a JSON number literal as Go's ParseFloat does: overflow is an error, underflow gives 0.
template <class F>
bool parse_go_float(std::string_view lit, F& out) {
  F v{};
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
  }
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: decide between overflow and underflow by the decimal magnitude.
  std::size_t i = 0;
  const bool neg = !lit.empty() && lit[0] == '-';
  if (neg) ++i;
  long mag = 0;
  bool seen = false;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0') seen = true;
    if (seen) ++mag;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (seen) break;
      if (lit[i] != '0') {
        seen = true;
        break;
      }
      --mag;
    }
    while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') ++i;
  }
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    const bool neg_exp = lit[i + 1] == '-';
    long e = 0;
    if (std::from_chars(lit.data() + i + 1 + (lit[i + 1] == '+'), lit.data() + lit.size(), e).ec !=
        std::errc()) {
      e = neg_exp ? -1'000'000 : 1'000'000;  // an exponent too long for a long
    }
    mag += e;
  }
  if (mag > 0) return false;
  out = neg ? -F{0} : F{0};
  return true;
}

// ---- Base64 (standard, padded) ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes (n + 2) / 3 * 4 bytes at `dst`.
char* put_base64(char* dst, const std::uint8_t* d, std::size_t n) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    *dst++ = kB64[v >> 18];
    *dst++ = kB64[(v >> 12) & 63];
    *dst++ = kB64[(v >> 6) & 63];
    *dst++ = kB64[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = d[i] << 16;
    *dst++ = kB64[v >> 18];
    *dst++ = kB64[(v >> 12) & 63];
    *dst++ = '=';
    *dst++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    *dst++ = kB64[v >> 18];
    *dst++ = kB64[(v >> 12) & 63];
    *dst++ = kB64[(v >> 6) & 63];
    *dst++ = '=';
  }
  return dst;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Go's StdEncoding.DecodeString: line breaks ignored, padding required.
Status decode_base64(std::string_view s, Bytes& out) {
  out.clear();
  out.reserve(s.size() / 4 * 3);
  auto corrupt = [](std::size_t at) {
    return fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::uint32_t acc = 0;
  int have = 0;         // sextets in the current quantum
  std::size_t qstart = 0;
  int pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (pad > 0) {
      if (c == '=' && have + pad < 4) {
        ++pad;
        continue;
      }
      return corrupt(i);
    }
    if (c == '=') {
      if (have < 2) return corrupt(i);
      pad = 1;
      continue;
    }
    const int v = b64_value(c);
    if (v < 0) return corrupt(i);
    if (have == 0) qstart = i;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (pad > 0) {
    if (have + pad != 4) return corrupt(s.size());
    if (have == 2) {
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else {
      out.push_back(static_cast<std::uint8_t>(acc >> 10));
      out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return {};
  }
  if (have != 0) return corrupt(qstart);
  return {};
}

// ---- Time (RFC 3339, nanoseconds, UTC) ----

}  // namespace

// ---- Writer ----

namespace {

#if defined(__SSE2__)
// Lanes of `x` that cannot be copied as they are: a signed "less than 0x20" catches both
// controls and every non-ASCII byte, then '"', '\\' and, for HTML, '<', '>', '&'.
inline unsigned special_lanes(__m128i x, bool html) {
  __m128i hit = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  if (html) {
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                      _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Copies n < 16 bytes without a library call.
inline void copy_small(void* dst, const unsigned char* s, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

#if defined(__SSE2__)
// The n < 16 bytes at `s` in the low lanes of a zeroed vector, built in registers (going
// through a stack buffer stalls on store forwarding).
inline __m128i load_small(const unsigned char* s, std::size_t n) {
  std::uint64_t lo = 0, hi = 0;
  if (n >= 8) {
    std::memcpy(&lo, s, 8);
    if (n > 8) {
      std::memcpy(&hi, s + n - 8, 8);
      hi >>= (16 - n) * 8;
    }
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    lo = a | ((std::uint64_t{b} >> ((8 - n) * 8)) << 32);
  } else if (n > 0) {
    lo = s[0] | (std::uint64_t{s[n / 2]} << (8 * (n / 2))) | (std::uint64_t{s[n - 1]} << (8 * (n - 1)));
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
#endif

// Escapes bytes [p, stop) of the string [begin, end) into `dst` and returns the new end of
// `dst`; `p` is left where it stopped (a multi-byte character may carry it up to 3 bytes past
// `stop`, a 16-byte block up to 15). `dst` needs 6 * (stop - p) + 32 bytes of room.
char* escape(char* dst, const unsigned char*& pos, const unsigned char* stop,
             const unsigned char* begin, const unsigned char* end, bool html) {
  const unsigned char* p = pos;
#if !defined(__SSE2__)
  const bool* table = html ? kEscape.html : kEscape.plain;
#endif
  while (p < stop) {
#if defined(__SSE2__)
    // Copy up to 16 bytes while looking at them; only the plain prefix counts.
    if (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
      const unsigned mask = special_lanes(x, html);
      if (mask == 0) {
        p += 16;
        dst += 16;
        continue;
      }
      const int k = __builtin_ctz(mask);
      p += k;
      dst += k;
    } else {
      const auto r = static_cast<std::size_t>(end - p);
      unsigned mask;
      if (end - begin >= 16) {
        // The tail of a long string: the last 16 bytes, of which the first were done already.
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
        mask = special_lanes(x, html) >> (16 - r);
        copy_small(dst, p, r);
      } else {
        // A short string, zero-padded to a block (the padding is masked off).
        const __m128i x = load_small(p, r);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
        mask = special_lanes(x, html) & ((1u << r) - 1);
      }
      const std::size_t k = mask == 0 ? r : static_cast<std::size_t>(__builtin_ctz(mask));
      p += k;
      dst += k;
      if (p == end) break;
    }
#else
    if (!table[*p]) {
      *dst++ = static_cast<char>(*p++);
      continue;
    }
#endif
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      *dst++ = '\\';
      switch (c) {
        case '"': *dst++ = '"'; break;
        case '\\': *dst++ = '\\'; break;
        case '\n': *dst++ = 'n'; break;
        case '\r': *dst++ = 'r'; break;
        case '\t': *dst++ = 't'; break;
        default:
          *dst++ = 'u';
          *dst++ = '0';
          *dst++ = '0';
          *dst++ = kHex[c >> 4];
          *dst++ = kHex[c & 0xF];
      }
      continue;
    }
    const int n = utf8_len(p, end);
    if (n == 0) {
      std::memcpy(dst, "\\ufffd", 6);
      dst += 6;
      ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
      std::memcpy(dst, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      dst += 6;
      p += 3;
    } else {
      for (int i = 0; i < n; ++i) *dst++ = static_cast<char>(*p++);
    }
  }
  pos = p;
  return dst;
}

// Output room is requested per chunk of input so that a huge string never asks for 6x its size.
constexpr std::size_t kChunk = 4096;

}  // namespace

void append_quoted(std::string& out, std::string_view s, bool escape_html) {
  Writer w(out, {.escape_html = escape_html});
  w.string(s);
}

bool append_float(std::string& out, double v) {
  char buf[32];
  char* e = put_go_float(buf, v);
  if (e == nullptr) return false;
  out.append(buf, e);
  return true;
}

Status Writer::finish() {
  out_->resize(len_);
  finished_ = true;
  if (err_) return platform::fail(*err_);
  return {};
}

// The spare room is handed out uninitialised, and a move copies only the text, not the room.
void Writer::grow(std::size_t n) {
  if (out_->capacity() >= len_ + n) {
    out_->resize_and_overwrite(out_->capacity(), [](char*, std::size_t size) { return size; });
  } else {
    const std::size_t want = std::max({len_ + n, out_->capacity() * 2, std::size_t{256}});
    std::string bigger;
    bigger.resize_and_overwrite(want, [&](char* p, std::size_t size) {
      std::memcpy(p, out_->data(), len_);
      return size;
    });
    out_->swap(bigger);
  }
  finished_ = false;
}

void Writer::put(const char* s, std::size_t n) {
  std::memcpy(room(n), s, n);
  len_ += n;
}

inline void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) put(',');
  if (indent_ && depth_ > 0) newline(depth_);
}

// Room for a value of up to n bytes, after its separator (and indentation) is written.
inline char* Writer::start_value(std::size_t n) {
  if (indent_) {
    before_value();
    return room(n);
  }
  char* d = room(n + 1);
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    *d++ = ',';
    ++len_;
  }
  return d;
}

void Writer::open(char c) {
  *start_value(1) = c;
  ++len_;
  ++depth_;
  need_comma_ = false;
}

void Writer::close(char c) {
  --depth_;
  if (indent_ && need_comma_) newline(depth_);
  put(c);
  need_comma_ = true;
}

void Writer::newline(int depth) {
  const std::size_t n = 1 + static_cast<std::size_t>(depth) * 2;
  char* d = room(n);
  d[0] = '\n';
  std::memset(d + 1, ' ', n - 1);
  len_ += n;
}

// Writes the quoted string at `d` (room for 6 * size + 34 bytes) when it is at most one chunk,
// else appends it chunk by chunk. Returns the end of the text, which len_ does not count yet.
inline char* Writer::quote(char* d, std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* p = begin;
  if (s.size() <= kChunk) {
    *d++ = '"';
    d = escape(d, p, end, begin, end, html_);
    *d++ = '"';
    return d;
  }
  *d++ = '"';
  len_ = static_cast<std::size_t>(d - out_->data());
  while (p < end) {
    const std::size_t chunk = std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p));
    char* w = room(chunk * 6 + 32);
    len_ += static_cast<std::size_t>(escape(w, p, p + chunk, begin, end, html_) - w);
  }
  d = room(1);
  *d++ = '"';
  return d;
}

inline std::size_t quoted_room(std::string_view s) {
  return std::min<std::size_t>(s.size(), kChunk) * 6 + 34;
}

void Writer::key(std::string_view k) {
  char* d = start_value(quoted_room(k) + 2);
  char* e = quote(d, k);
  *e++ = ':';
  if (indent_) *e++ = ' ';
  len_ = static_cast<std::size_t>(e - out_->data());
  after_key_ = true;
}

void Writer::null() {
  std::memcpy(start_value(4), "null", 4);
  len_ += 4;
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  std::memcpy(start_value(5), b ? "true" : "false", b ? 4 : 5);
  len_ += b ? 4 : 5;
  need_comma_ = true;
}

void Writer::integer(std::int64_t v) {
  char* d = start_value(24);
  len_ += static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - d);
  need_comma_ = true;
}

void Writer::uinteger(std::uint64_t v) {
  char* d = start_value(24);
  len_ += static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - d);
  need_comma_ = true;
}

void Writer::number(double v) {
  char* d = start_value(32);
  if (char* e = put_go_float(d, v)) {
    len_ += static_cast<std::size_t>(e - d);
  } else {
    fail(Error::make(unsupported(v)));
    std::memcpy(d, "null", 4);
    len_ += 4;
  }
  need_comma_ = true;
}

void Writer::number32(float v) {
  char* d = start_value(32);
  if (char* e = put_go_float(d, v)) {
    len_ += static_cast<std::size_t>(e - d);
  } else {
    fail(Error::make(unsupported(v)));
    std::memcpy(d, "null", 4);
    len_ += 4;
  }
  need_comma_ = true;
}

void Writer::string(std::string_view s) {
  char* e = quote(start_value(quoted_room(s)), s);
  len_ = static_cast<std::size_t>(e - out_->data());
  need_comma_ = true;
}

void Writer::bytes(const std::uint8_t* data, std::size_t n) {
  before_value();
  char* d = room((n + 2) / 3 * 4 + 2);
  *d = '"';
  char* e = put_base64(d + 1, data, n);
  *e++ = '"';
  len_ += static_cast<std::size_t>(e - d);
  need_comma_ = true;
}

void Writer::time(TimePoint t) {
  thread_local std::string text;
  text.clear();
  append_rfc3339_nano(text, t);
  before_value();
  char* d = room(text.size() + 2);
  *d = '"';
  std::memcpy(d + 1, text.data(), text.size());
  d[text.size() + 1] = '"';
  len_ += text.size() + 2;
  need_comma_ = true;
}

// Go compacts a raw member into the output (escaping HTML there too when the encoder does)
// and MarshalIndent then re-indents it with everything else; this does both in one pass.
void Writer::raw(std::string_view json) {
  before_value();
  need_comma_ = true;
  if (auto ok = scan(json); !ok) {
    fail(wrap(ok.error(), "json: error calling MarshalJSON for type json.RawMessage"));
    put("null", 4);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const auto* end = p + json.size();
  int depth = depth_;
  bool pending_indent = false;  // '{' or '[' written; indent once we know it is not empty
  while (p < end) {
    const unsigned char c = *p;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++p;
      continue;
    }
    if (pending_indent && c != '}' && c != ']') {
      pending_indent = false;
      newline(++depth);
    }
    switch (c) {
      case '"': {
        const auto* start = p++;
        auto flush = [&] { put(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)); };
        for (;;) {
          const unsigned char d = *p;
          if (d == '"') {
            ++p;
            break;
          }
          if (d == '\\') {
            p += 2;
            continue;
          }
          if (html_ && (d == '<' || d == '>' || d == '&')) {
            flush();
            const char esc[6] = {'\\', 'u', '0', '0', kHex[d >> 4], kHex[d & 0xF]};
            put(esc, 6);
            start = ++p;
            continue;
          }
          if (html_ && d == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
            flush();
            put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            p += 3;
            start = p;
            continue;
          }
          ++p;
        }
        flush();
        continue;
      }
      case '{':
      case '[':
        put(static_cast<char>(c));
        pending_indent = indent_;
        break;
      case ',':
        put(',');
        if (indent_) newline(depth);
        break;
      case ':':
        if (indent_) {
          put(": ", 2);
        } else {
          put(':');
        }
        break;
      case '}':
      case ']':
        if (pending_indent) {
          pending_indent = false;
        } else if (indent_) {
          newline(--depth);
        }
        put(static_cast<char>(c));
        break;
      default:
        put(static_cast<char>(c));
    }
    ++p;
  }
}

void Writer::value(const boost::json::value& v) {
  if (depth_ >= static_cast<int>(kMaxDepth)) {
    fail(Error::make("json: exceeded max depth"));
    null();
    return;
  }
  tree(v);
}

void Writer::tree(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      return;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      return;
    case boost::json::kind::int64:
      integer(v.get_int64());
      return;
    case boost::json::kind::uint64:
      uinteger(v.get_uint64());
      return;
    case boost::json::kind::double_:
      number(v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) value(e);
      end_array();
      return;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      begin_object();
      if (sort_keys_ && obj.size() > 1) {
        sorted_members(obj);
      } else {
        for (const auto& kv : obj) {
          key(std::string_view(kv.key().data(), kv.key().size()));
          value(kv.value());
        }
      }
      end_object();
      return;
    }
  }
}

// Kept out of tree() so that the recursive frame stays small.
[[gnu::noinline]] void Writer::sorted_members(const boost::json::object& obj) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  for (const auto* kv : members) {
    key(std::string_view(kv->key().data(), kv->key().size()));
    value(kv->value());
  }
}

// ---- Reader ----

Status Reader::status() const {
  if (err_) return platform::fail(*err_);
  return {};
}

Kind Reader::peek() {
  ws();
  switch (*p_) {
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      return Kind::number;
  }
}

namespace {
inline bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
// p at an opening quote of checked text; returns past the closing quote.
inline const char* skip_string(const char* p) {
  ++p;
  for (;;) {
    const char c = *p;
    if (c == '"') return p + 1;
    p += c == '\\' ? 2 : 1;
  }
}
}  // namespace

void Reader::skip() {
  ws();
  switch (*p_) {
    case '"':
      p_ = skip_string(p_);
      return;
    case 't':
    case 'n':
      p_ += 4;
      return;
    case 'f':
      p_ += 5;
      return;
    case '{':
    case '[': {
      int depth = 0;
      do {
        const char c = *p_;
        if (c == '"') {
          p_ = skip_string(p_);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++p_;
      } while (depth > 0);
      return;
    }
    default:
      while (p_ < end_ && number_char(*p_)) ++p_;
  }
}

std::string_view Reader::raw() {
  ws();
  const char* start = p_;
  skip();
  return {start, static_cast<std::size_t>(p_ - start)};
}

void Reader::null() {
  ws();
  p_ += 4;
}

bool Reader::boolean() {
  ws();
  if (*p_ == 't') {
    p_ += 4;
    return true;
  }
  p_ += 5;
  return false;
}

std::string_view Reader::number() {
  ws();
  const char* start = p_;
  while (p_ < end_ && number_char(*p_)) ++p_;
  return {start, static_cast<std::size_t>(p_ - start)};
}

namespace {
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline std::uint32_t hex4(const char* p) {
  return static_cast<std::uint32_t>(hex_value(p[0]) << 12 | hex_value(p[1]) << 8 |
                                    hex_value(p[2]) << 4 | hex_value(p[3]));
}

// Unescapes the checked string literal at `p` (opening quote). Returns a view into the text
// when nothing needed changing, else into `buf`. Invalid UTF-8 bytes and unpaired surrogate
// escapes become U+FFFD, as Go's decoder does.
std::string_view read_string(const char*& p, std::string& buf) {
  const char* start = ++p;
  for (;;) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      std::string_view v(start, static_cast<std::size_t>(p - start));
      ++p;
      return v;
    }
    if (c == '\\') break;
    if (c >= 0x80) {
      // Checked text ends with the closing quote, so a sequence never runs off the end
      // unnoticed: utf8_len sees the quote as a bad continuation byte.
      const auto* q = reinterpret_cast<const unsigned char*>(p);
      const int n = utf8_len(q, q + 4);
      if (n == 0) break;
      p += n;
      continue;
    }
    ++p;
  }
  buf.assign(start, static_cast<std::size_t>(p - start));
  for (;;) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return buf;
    }
    if (c == '\\') {
      const char e = p[1];
      p += 2;
      switch (e) {
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          std::uint32_t r = hex4(p);
          p += 4;
          if (r >= 0xD800 && r < 0xE000) {
            if (r < 0xDC00 && p[0] == '\\' && p[1] == 'u') {
              const std::uint32_t lo = hex4(p + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
                append_rune(buf, r);
                break;
              }
            }
            r = 0xFFFD;
          }
          append_rune(buf, r);
          break;
        }
        default:  // '"', '\\', '/'
          buf.push_back(e);
      }
      continue;
    }
    if (c >= 0x80) {
      const auto* q = reinterpret_cast<const unsigned char*>(p);
      const int n = utf8_len(q, q + 4);
      if (n == 0) {
        buf.append(kReplacement);
        ++p;
      } else {
        buf.append(p, static_cast<std::size_t>(n));
        p += n;
      }
      continue;
    }
    const char* run = p;
    while (*p != '"' && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
    buf.append(run, static_cast<std::size_t>(p - run));
  }
}
}  // namespace

std::string_view Reader::string() {
  ws();
  return read_string(p_, buf_);
}

void Reader::begin_object() {
  ws();
  ++p_;
}

bool Reader::next_key(std::string_view& key) {
  ws();
  if (*p_ == ',') {
    ++p_;
    ws();
  }
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  key = read_string(p_, key_);
  ws();
  ++p_;  // ':'
  return true;
}

void Reader::begin_array() {
  ws();
  ++p_;
}

bool Reader::next_element() {
  ws();
  if (*p_ == ',') {
    ++p_;
    ws();
  }
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  return true;
}

void Reader::type_error(std::string value, TypeName type) {
  if (err_) return;
  std::string msg = "json: cannot unmarshal " + value;
  if (!struct_.empty() || !path_.empty()) {
    msg += " into Go struct field ";
    msg += struct_;
    for (const auto& f : path_) {
      msg += '.';
      msg += f;
    }
    msg += " of type ";
  } else {
    msg += " into Go value of type ";
  }
  msg += type();
  err_ = Error::make(std::move(msg));
}

void Reader::mismatch(TypeName type) {
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  type_error(kNames[static_cast<int>(peek())], type);
  skip();
}

void Reader::bad_number(std::string_view literal, TypeName type) {
  type_error("number " + std::string(literal), type);
}

namespace {
std::string name_string() { return "string"; }
std::string name_bool() { return "bool"; }
std::string name_float64() { return "float64"; }
std::string name_float32() { return "float32"; }
std::string name_bytes() { return "[]uint8"; }
std::string name_uint8() { return "uint8"; }
}  // namespace

void Reader::read(std::string& out) {
  switch (peek()) {
    case Kind::string:
      out.assign(string());
      return;
    case Kind::null:
      null();
      return;
    default:
      mismatch(&name_string);
  }
}

void Reader::read(bool& out) {
  switch (peek()) {
    case Kind::boolean:
      out = boolean();
      return;
    case Kind::null:
      null();
      return;
    default:
      mismatch(&name_bool);
  }
}

void Reader::read(double& out) {
  switch (peek()) {
    case Kind::number: {
      const auto lit = number();
      if (!parse_go_float(lit, out)) bad_number(lit, &name_float64);
      return;
    }
    case Kind::null:
      null();
      return;
    default:
      mismatch(&name_float64);
  }
}

void Reader::read(float& out) {
  switch (peek()) {
    case Kind::number: {
      const auto lit = number();
      if (!parse_go_float(lit, out)) bad_number(lit, &name_float32);
      return;
    }
    case Kind::null:
      null();
      return;
    default:
      mismatch(&name_float32);
  }
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, TypeName type) {
  switch (peek()) {
    case Kind::number: {
      const auto lit = number();
      std::int64_t v = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v < min || v > max) {
        bad_number(lit, type);
        return false;
      }
      out = v;
      return true;
    }
    case Kind::null:
      null();
      return false;
    default:
      mismatch(type);
      return false;
  }
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, TypeName type) {
  switch (peek()) {
    case Kind::number: {
      const auto lit = number();
      std::uint64_t v = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v > max) {
        bad_number(lit, type);
        return false;
      }
      out = v;
      return true;
    }
    case Kind::null:
      null();
      return false;
    default:
      mismatch(type);
      return false;
  }
}

void Reader::read(Bytes& out) {
  switch (peek()) {
    case Kind::string: {
      const auto s = string();
      if (auto ok = decode_base64(s, out); !ok) fail(ok.error());
      return;
    }
    case Kind::array:  // Go also takes a list of numbers for a byte slice
      out.clear();
      begin_array();
      while (next_element()) {
        std::uint64_t b = 0;
        read_unsigned(b, 255, &name_uint8);
        out.push_back(static_cast<std::uint8_t>(b));
      }
      return;
    case Kind::null:
      null();
      out.clear();
      return;
    default:
      mismatch(&name_bytes);
  }
}

void Reader::read(RawJson& out) { out.text.assign(raw()); }

void Reader::read(TimePoint& out) {
  switch (peek()) {
    case Kind::string: {
      auto t = parse_rfc3339(string());
      if (t) {
        out = *t;
      } else {
        fail(t.error());
      }
      return;
    }
    case Kind::null:
      null();
      return;
    default:
      fail(Error::make("Time.UnmarshalJSON: input is not a JSON string"));
      skip();
  }
}

void Reader::read(boost::json::value& out) { build(out); }

void Reader::build(boost::json::value& out) {
  switch (peek()) {
    case Kind::null:
      null();
      out = nullptr;
      return;
    case Kind::boolean:
      out = boolean();
      return;
    case Kind::string: {
      const auto s = string();
      out = boost::json::string_view(s.data(), s.size());
      return;
    }
    case Kind::number: {
      const auto lit = number();
      const char* b = lit.data();
      const char* e = b + lit.size();
      // "-0" stays a float so that it is written back as -0.
      if (lit.find_first_of(".eE") == std::string_view::npos && lit != "-0") {
        std::int64_t i = 0;
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
          out = i;
          return;
        }
        std::uint64_t u = 0;
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
          out = u;
          return;
        }
      }
      double d = 0;
      if (parse_go_float(lit, d)) {
        out = d;
      } else {
        out = nullptr;
        bad_number(lit, &name_float64);
      }
      return;
    }
    case Kind::array: {
      auto& arr = out.emplace_array();
      begin_array();
      while (next_element()) build(arr.emplace_back(nullptr));
      return;
    }
    case Kind::object: {
      auto& obj = out.emplace_object();
      begin_object();
      std::string_view key;
      while (next_key(key)) {
        auto& slot = obj[boost::json::string_view(key.data(), key.size())];
        build(slot);
      }
      return;
    }
  }
}

// ---- Free functions ----

Result<std::size_t> scan(std::string_view text, const DecodeOptions& opts) {
  return Scanner(text, opts.first_value_only).run();
}

Result<boost::json::value> parse(std::string_view text, const DecodeOptions& opts) {
  auto end = scan(text, opts);
  if (!end) return fail(end.error());
  Reader r(text.substr(0, *end));
  boost::json::value v;
  r.read(v);
  if (auto s = r.status(); !s) return fail(s.error());
  return v;
}

Result<std::string> encode(const boost::json::value& v, const EncodeOptions& opts) {
  std::string out;
  {
    Writer w(out, opts);
    w.value(v);
    if (auto s = w.finish(); !s) return fail(s.error());
  }
  return out;
}

bool is_null(const boost::json::value& v) noexcept { return v.is_null(); }

bool fold_key_equal(std::string_view declared, std::string_view input) noexcept {
  std::size_t i = 0, j = 0;
  while (i < declared.size() && j < input.size()) {
    auto a = static_cast<unsigned char>(declared[i]);
    auto b = static_cast<unsigned char>(input[j]);
    if (a >= 'a' && a <= 'z') a -= 32;
    // The only non-ASCII runes that fold to ASCII letters: KELVIN SIGN and LATIN SMALL LONG S.
    if (b == 0xE2 && input.substr(j, 3) == "\xE2\x84\xAA") {
      b = 'K';
      j += 2;
    } else if (b == 0xC5 && input.substr(j, 2) == "\xC5\xBF") {
      b = 'S';
      j += 1;
    } else if (b >= 'a' && b <= 'z') {
      b -= 32;
    }
    if (a != b) return false;
    ++i;
    ++j;
  }
  return i == declared.size() && j == input.size();
}

}  // namespace malvoss::platform::json
