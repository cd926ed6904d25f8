// Helpers shared by the scanner, the writer and the reader; not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace malvoss::platform::json::detail {

// Deeper documents are refused ("exceeded max depth"). Go allows 10000, but every walk over a
// tree here recurses (so does a tree's destructor), and 1000 levels fit any thread's stack,
// sanitizers included, with room to spare.
inline constexpr std::size_t kMaxDepth = 1000;

inline constexpr char kHex[] = "0123456789abcdef";

// JSON's white space: space, tab, line feed and carriage return.
inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline void skip_space(const unsigned char*& p, const unsigned char* end) {
  while (p < end && is_space(*p)) ++p;
}

// The end of the run of plain string bytes at `p`: the first byte in [p, end) that is '"' or
// '\\', below 0x20 when `kControl`, or from 0x80 when `kHigh`; `end` when there is none. Many
// bytes at a time (in the word tests, carries only ever flag bytes after a real match, and the
// match itself is then found byte by byte).
template <bool kControl, bool kHigh>
inline const unsigned char* plain_run(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the vector unit is there (always on x86-64).
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  auto hits = [&](const unsigned char* at) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash));
    if constexpr (kControl) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(w, below_space), w));
    if constexpr (kHigh) hit = _mm_or_si128(hit, _mm_cmplt_epi8(w, _mm_setzero_si128()));  // w >= 0x80
    return hit;
  };
  // Most strings (member names, ids, short values) end within the first vector: that one is
  // tested alone before long runs (terminal output, file contents) go four vectors per test;
  // the vector that holds the first match is then found by the loop below.
  if (end - p >= 16) {
    const int mask = _mm_movemask_epi8(hits(p));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(hits(p), hits(p + 16)), _mm_or_si128(hits(p + 32), hits(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash));
    if constexpr (kControl) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(w, below_space), w));  // w <= 0x1f
    int mask = _mm_movemask_epi8(hit);
    if constexpr (kHigh) mask |= _mm_movemask_epi8(w);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    std::uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b);
    if constexpr (kControl) hit |= (w - kOnes * 0x20) & ~w;
    if constexpr (kHigh) hit |= w;
    if (hit & kHighs) break;
    p += 8;
  }
  for (; p < end; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') break;
    if (kControl && c < 0x20) break;
    if (kHigh && c >= 0x80) break;
  }
  return p;
}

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

}  // namespace malvoss::platform::json::detail
