// Helpers shared by the scanner, the writer and the reader; not part of the public interface.
#pragma once

#include <cstddef>

namespace malvoss::platform::json::detail {

// Deeper documents are refused ("exceeded max depth"). Go allows 10000, but every walk over a
// tree here recurses (so does a tree's destructor), and 1000 levels fit any thread's stack,
// sanitizers included, with room to spare.
inline constexpr std::size_t kMaxDepth = 1000;

inline constexpr char kHex[] = "0123456789abcdef";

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
