#include "platform/json/json.hpp"

#include "platform/json/json_internal.hpp"
#include "platform/json/scanner.hpp"
#include "platform/text/copy_small.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/time/zoned_time.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace malvoss::platform::json {
namespace {

using detail::kHex;
using detail::kMaxDepth;
using detail::utf8_len;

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

// ---- Numbers ----

// The shortest digits of an integral `v` below 1e21, followed by zeros up to its magnitude.
template <class F>
char* put_padded_digits(char* dst, F v) {
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  char* d = dst;
  if (*p == '-') *d++ = *p++;
  int digits = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') {
      *d++ = *p;
      ++digits;
    }
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  for (int zeros = exp + 1 - digits; zeros > 0; --zeros) *d++ = '0';
  return d;
}

// Go's float encoder: shortest round-trip digits, 'f' form for 1e-6 <= |x| < 1e21, else 'e'
// with a two-digit negative exponent shortened ("1e-07" -> "1e-7"). In the 'f' form a value from
// 2^53 (2^24 for float) up is written as its shortest digits padded with zeros, not as the exact
// integer: float64(1<<60) is "1152921504606847000".
// Writes at most 32 bytes at `dst`; nullptr for NaN/Inf.
template <class F>
char* put_go_float(char* dst, F v) {
  if (!std::isfinite(v)) return nullptr;
  const F a = std::fabs(v);
  const bool sci = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  constexpr F kExact = std::is_same_v<F, float> ? F(1 << 24) : F(1LL << 53);
  if (!sci && a >= kExact) return put_padded_digits(dst, v);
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

#if defined(__SSE2__)
// Lanes a raw member's string cannot copy as they are: '"', '\\' and, for HTML, '<', '>', '&'
// and 0xE2 (the lead byte of U+2028 and U+2029).
inline unsigned raw_stop_lanes(__m128i x, bool html) {
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if (html) {
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                      _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')),
                                                      _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2))))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// From `p` inside a string of checked JSON (its closing quote lies before `end`), the first
// byte that raw() must look at.
inline const unsigned char* raw_string_stop(const unsigned char* p, const unsigned char* end, bool html) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (unsigned m = raw_stop_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), html)) {
      return p + __builtin_ctz(m);
    }
    p += 16;
  }
#endif
  for (;; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') return p;
    if (html && (c == '<' || c == '>' || c == '&' || c == 0xE2)) return p;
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
        platform::copy_small(dst, p, r);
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
    // Non-ASCII text comes in runs (a CJK or Cyrillic message): stay here until the next ASCII
    // byte instead of going back to the block loop after each character.
    for (;;) {
      // The common case first: a three-byte character led by E1..EC or EE..EF, which any two
      // continuation bytes make valid (E0 and ED bound their second byte, E2 leads U+2028/2029).
      if (end - p >= 4 && (p[0] & 0xF0) == 0xE0 && p[0] != 0xE0 && p[0] != 0xED && p[0] != 0xE2 &&
          (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
        std::memcpy(dst, p, 4);  // dst has the room; only 3 bytes count
        dst += 3;
        p += 3;
        if (p >= stop || *p < 0x80) break;
        continue;
      }
      const int n = utf8_len(p, end);
      if (n == 0) {
        std::memcpy(dst, "\\ufffd", 6);
        dst += 6;
        ++p;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
        std::memcpy(dst, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        dst += 6;
        p += 3;
      } else if (end - p >= 4) {
        std::memcpy(dst, p, 4);  // dst has the room; only n bytes count
        dst += n;
        p += n;
      } else {
        for (int i = 0; i < n; ++i) *dst++ = static_cast<char>(*p++);
      }
      if (p >= stop || *p < 0x80) break;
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

void Writer::plain_key(std::string_view k) {
  char* d = start_value(k.size() + 4);
  *d++ = '"';
  std::memcpy(d, k.data(), k.size());
  d += k.size();
  *d++ = '"';
  *d++ = ':';
  if (indent_) *d++ = ' ';
  len_ = static_cast<std::size_t>(d - out_->data());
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

void Writer::string(const QuotedText& s) {
  const std::string_view q = s.quoted(html_);
  std::memcpy(start_value(q.size()), q.data(), q.size());
  len_ += q.size();
  need_comma_ = true;
}

QuotedText::QuotedText(std::string text) : text_(std::move(text)) {
  append_quoted(plain_, text_, false);
  append_quoted(html_, text_, true);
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

void Writer::time(const ZonedTime& t) {
  thread_local std::string text;
  text.clear();
  append_rfc3339_nano(text, t);
  string(text);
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
namespace {

int lower_hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the writer's form
}

// Copies the bytes [p, stop) of a string literal's inside [begin, end) into `dst` as string()
// would write the text they stand for, and returns the new end of `dst`; nullptr when the
// literal holds an escape string() does not write (\b, \/, \u0041, upper-case hex, ...) or a
// byte that is not UTF-8, so that the caller decodes it instead. `p` may stop up to 5 bytes
// past `stop`; `dst` needs 6 * (stop - p) + 32 bytes of room.
char* transcode(char* dst, const unsigned char*& pos, const unsigned char* stop, const unsigned char* begin,
                const unsigned char* end) {
  const unsigned char* p = pos;
  while (p < stop) {
#if defined(__SSE2__)
    unsigned mask;
    std::size_t r = 16;
    if (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
      mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          x, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))),
                          _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))))));
    } else {
      r = static_cast<std::size_t>(end - p);
      __m128i x;
      if (end - begin >= 16) {
        x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
        platform::copy_small(dst, p, r);
      } else {
        x = load_small(p, r);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
      }
      mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          x, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))),
                          _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))))));
      if (end - begin >= 16) {
        mask >>= (16 - r);
      } else {
        mask &= (1u << r) - 1;
      }
    }
    if (mask == 0) {
      p += r;
      dst += r;
      continue;
    }
    const int k = __builtin_ctz(mask);
    p += k;
    dst += k;
#else
    const unsigned char b = *p;
    if (b < 0x80 && b != '\\' && b != '<' && b != '>' && b != '&') {
      *dst++ = static_cast<char>(*p++);
      continue;
    }
#endif
    const unsigned char c = *p;
    if (c == '\\') {
      const unsigned char e = p[1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
        dst[0] = '\\';
        dst[1] = static_cast<char>(e);
        dst += 2;
        p += 2;
        continue;
      }
      if (e != 'u' || p[2] != '0' || p[3] != '0') return nullptr;
      const int hi = lower_hex(p[4]), lo = lower_hex(p[5]);
      if (hi < 0 || lo < 0) return nullptr;
      const int v = hi * 16 + lo;
      if (v >= 0x20 || v == '\n' || v == '\r' || v == '\t') return nullptr;
      std::memcpy(dst, p, 6);
      dst += 6;
      p += 6;
      continue;
    }
    if (c < 0x80) {  // '<', '>', '&'
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(dst, esc, 6);
      dst += 6;
      ++p;
      continue;
    }
    const int n = utf8_len(p, end);
    if (n == 0) return nullptr;
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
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

}  // namespace

void Writer::string_literal(std::string_view lit) {
  auto decoded = [&] {
    Reader r(lit);
    string(r.string());
  };
  if (!html_ || lit.size() < 2) return decoded();
  const std::size_t mark = len_;
  const bool comma = need_comma_, key = after_key_;
  const auto* begin = reinterpret_cast<const unsigned char*>(lit.data()) + 1;
  const auto* end = begin + lit.size() - 2;
  const auto* p = begin;
  char* d = start_value(std::min<std::size_t>(lit.size(), kChunk) * 6 + 34);
  *d++ = '"';
  len_ = static_cast<std::size_t>(d - out_->data());
  while (p < end) {
    const std::size_t chunk = std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p));
    char* w = room(chunk * 6 + 32);
    char* e = transcode(w, p, p + chunk, begin, end);
    if (e == nullptr) {
      len_ = mark;
      need_comma_ = comma;
      after_key_ = key;
      return decoded();
    }
    len_ += static_cast<std::size_t>(e - w);
  }
  *room(1) = '"';
  ++len_;
  need_comma_ = true;
}

void Writer::raw(std::string_view json) {
  before_value();
  need_comma_ = true;
  if (auto ok = detail::Scanner(json, false).run(); !ok) {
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
          p = raw_string_stop(p, end, html_);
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

// A tree nests as deep as the parser lets a document nest, counted from where it is written
// (a record member's tree may be as deep as a whole document).
void Writer::value(const boost::json::value& v) {
  tree_base_ = depth_;
  tree(v);
}

void Writer::value(const boost::json::object& obj) {
  tree_base_ = depth_;
  begin_object();
  if (sort_keys_ && obj.size() > 1) {
    sorted_members(obj);
  } else {
    for (const auto& kv : obj) {
      key(std::string_view(kv.key().data(), kv.key().size()));
      tree(kv.value());
    }
  }
  end_object();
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
      if (too_deep()) return;
      begin_array();
      for (const auto& e : v.get_array()) tree(e);
      end_array();
      return;
    case boost::json::kind::object: {
      if (too_deep()) return;
      const auto& obj = v.get_object();
      begin_object();
      if (sort_keys_ && obj.size() > 1) {
        sorted_members(obj);
      } else {
        for (const auto& kv : obj) {
          key(std::string_view(kv.key().data(), kv.key().size()));
          tree(kv.value());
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
    tree(kv->value());
  }
}

bool Writer::too_deep() {
  if (depth_ - tree_base_ < static_cast<int>(kMaxDepth)) return false;
  fail(Error::make("json: exceeded max depth"));
  null();
  return true;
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

}  // namespace malvoss::platform::json
