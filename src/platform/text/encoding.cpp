#include "platform/text/encoding.hpp"

#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstdio>
#include <cstring>
#include <optional>

namespace malvoss::platform {

namespace base64 {

namespace {

Error corrupt(std::size_t offset) {
  return Error::make("illegal base64 data at input byte " + std::to_string(offset));
}

bool is_newline(char c) { return c == '\n' || c == '\r'; }

#if defined(__x86_64__) && defined(__GNUC__)
// The SIMD kernels decode whole blocks of plain symbols and stop before the first block that holds
// anything else (or would run past the end); each returns the symbols consumed, a multiple of its
// block and so of a quantum. Past the output they store up to 16 bytes (decode_room's slack).

// The standard alphabet's shuffle tables, for the 16-byte kernel and each half of the 32-byte one.
alignas(16) constexpr std::int8_t kStdLutLo[16] = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                   0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
alignas(16) constexpr std::int8_t kStdLutHi[16] = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                   0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
alignas(16) constexpr std::int8_t kStdLutRoll[16] = {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0};
alignas(16) constexpr std::int8_t kStdPack[16] = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1};
inline __m128i std_table(const std::int8_t (&t)[16]) { return _mm_load_si128(reinterpret_cast<const __m128i*>(t)); }

// Sixteen symbols of the standard alphabet at a time into twelve bytes, with SSSE3 byte
// shuffles: the high and low nibble of each symbol index two small tables whose AND is zero
// exactly for the 64 symbols, and a third table gives the offset from symbol to value.
__attribute__((target("ssse3"))) std::size_t decode_std_ssse3(const char* src, std::size_t len, char* dst) {
  const __m128i lut_lo = std_table(kStdLutLo);
  const __m128i lut_hi = std_table(kStdLutHi);
  const __m128i lut_roll = std_table(kStdLutRoll);
  const __m128i mask_2f = _mm_set1_epi8(0x2f);
  const __m128i pack = std_table(kStdPack);
  std::size_t si = 0;
  while (si + 16 <= len) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + si));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), mask_2f);
    const __m128i lo_nibbles = _mm_and_si128(in, mask_2f);
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0) break;
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(in, mask_2f), hi_nibbles));
    in = _mm_add_epi8(in, roll);  // six-bit values
    // Pairs into 12-bit, pairs of those into 24-bit lanes, then the three bytes of each lane.
    const __m128i ab_cd = _mm_maddubs_epi16(in, _mm_set1_epi32(0x01400140));
    const __m128i abcd = _mm_madd_epi16(ab_cd, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(abcd, pack));
    dst += 12;
    si += 16;
  }
  return si;
}

// The same with AVX2, 32 symbols into 24 bytes: the shuffles work within each 16-byte half, so
// the two halves' twelve bytes are moved together at the end.
__attribute__((target("avx2"))) std::size_t decode_std_avx2(const char* src, std::size_t len, char* dst) {
  const __m256i lut_lo = _mm256_broadcastsi128_si256(std_table(kStdLutLo));
  const __m256i lut_hi = _mm256_broadcastsi128_si256(std_table(kStdLutHi));
  const __m256i lut_roll = _mm256_broadcastsi128_si256(std_table(kStdLutRoll));
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_broadcastsi128_si256(std_table(kStdPack));
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t si = 0;
  while (si + 32 <= len) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + si));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(in, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, mask_2f), hi_nibbles));
    in = _mm256_add_epi8(in, roll);
    const __m256i ab_cd = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
    const __m256i abcd = _mm256_madd_epi16(ab_cd, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(abcd, pack), halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
    dst += 24;
    si += 32;
  }
  return si;
}

// Sixty-four symbols of any alphabet into 48 bytes (AVX-512 VBMI): one two-register byte permute
// looks each symbol up in the first half of the flavour's own table (its top bit set for anything
// outside the alphabet); bytes from 0x80 up, which the permute reads by their low seven bits, are
// caught by their own top bit. The multiply-adds pack the values as above, and one more permute
// gathers the 48 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12's own _mm512_undefined_epi32
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_vbmi(const std::uint8_t* table,
                                                                                const char* src, std::size_t len,
                                                                                char* dst) {
  static constexpr auto kPack = [] {
    std::array<std::uint8_t, 64> a{};
    for (std::size_t j = 0; j < 48; ++j) a[j] = static_cast<std::uint8_t>(4 * (j / 3) + 2 - j % 3);
    return a;
  }();
  const __m512i lut_lo = _mm512_loadu_si512(table);
  const __m512i lut_hi = _mm512_loadu_si512(table + 64);
  const __m512i pack = _mm512_loadu_si512(kPack.data());
  std::size_t si = 0;
  while (si + 64 <= len) {
    const __m512i in = _mm512_loadu_si512(src + si);
    const __m512i v = _mm512_permutex2var_epi8(lut_lo, in, lut_hi);
    if (_mm512_movepi8_mask(_mm512_or_si512(v, in)) != 0) break;
    const __m512i ab_cd = _mm512_maddubs_epi16(v, _mm512_set1_epi32(0x01400140));
    const __m512i abcd = _mm512_madd_epi16(ab_cd, _mm512_set1_epi32(0x00011000));
    _mm512_storeu_si512(dst, _mm512_permutexvar_epi8(pack, abcd));
    dst += 48;
    si += 64;
  }
  return si;
}
#pragma GCC diagnostic pop

struct Cpu {
  bool ssse3, avx2, vbmi;
};
const Cpu& cpu() {
  static const Cpu c{__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0,
                     __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("avx512bw") != 0};
  return c;
}
#endif

}  // namespace

std::string Encoding::encode(std::string_view src) const {
  std::string out;
  out.resize(encoded_len(src.size()));
  char* d = out.data();
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  const std::size_t n = src.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, d += 4) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8 | s[i + 2];
    d[0] = encode_[v >> 18 & 0x3f];
    d[1] = encode_[v >> 12 & 0x3f];
    d[2] = encode_[v >> 6 & 0x3f];
    d[3] = encode_[v & 0x3f];
  }
  const std::size_t rest = n - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{s[i]} << 16;
  if (rest == 2) v |= std::uint32_t{s[i + 1]} << 8;
  *d++ = encode_[v >> 18 & 0x3f];
  *d++ = encode_[v >> 12 & 0x3f];
  if (rest == 2) {
    *d++ = encode_[v >> 6 & 0x3f];
    if (padded_) *d++ = '=';
  } else if (padded_) {
    *d++ = '=';
    *d++ = '=';
  }
  return out;
}

Result<std::string> Encoding::decode(std::string_view src) const {
  std::string out;
  out.resize(decode_room(src.size()));
  auto n = decode_to(src, out.data());
  if (!n) return fail(n.error());
  out.resize(*n);
  return out;
}

std::size_t Encoding::decode_prefix(std::string_view src, char* out) const {
  const std::size_t len = src.size();
  std::size_t si = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (len >= 16) {
    const Cpu& c = cpu();
    if (c.vbmi && len >= 64) si = decode_vbmi(decode_.data(), src.data(), len, out);
    if (encode_[62] == '+' && encode_[63] == '/') {
      if (c.avx2 && len - si >= 32) si += decode_std_avx2(src.data() + si, len - si, out + si / 4 * 3);
      if (c.ssse3 && len - si >= 16) si += decode_std_ssse3(src.data() + si, len - si, out + si / 4 * 3);
    }
  }
#endif
  // What the kernels left, quantum by quantum: four table look-ups OR-ed per quantum, three bytes
  // out (stored as four, the fourth overwritten next).
  std::size_t di = si / 4 * 3;
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  const auto& q = quantum_;
  auto put = [&](std::uint32_t v) {
    const std::uint32_t be = __builtin_bswap32(v << 8);
    std::memcpy(out + di, &be, 4);
    di += 3;
  };
  while (std::endian::native == std::endian::little && si + 8 <= len) {
    std::uint64_t w;
    std::memcpy(&w, s + si, 8);
    const std::uint32_t a = q[0][w & 0xff] | q[1][w >> 8 & 0xff] | q[2][w >> 16 & 0xff] | q[3][w >> 24 & 0xff];
    const std::uint32_t b = q[0][w >> 32 & 0xff] | q[1][w >> 40 & 0xff] | q[2][w >> 48 & 0xff] | q[3][w >> 56];
    if ((a | b) & kBadSymbol) break;
    put(a);
    put(b);
    si += 8;
  }
  while (si + 4 <= len) {
    const std::uint32_t a = q[0][s[si]] | q[1][s[si + 1]] | q[2][s[si + 2]] | q[3][s[si + 3]];
    if (a & kBadSymbol) break;
    put(a);
    si += 4;
  }
  return si;
}

Result<std::size_t> Encoding::decode_to(std::string_view src, char* out) const {
  const std::size_t len = src.size();
  // Plain symbols the fast way; anything else (padding, line breaks, the tail, a bad symbol) goes
  // through the general loop below, which also reports the error.
  std::size_t si = decode_prefix(src, out);
  std::size_t di = si / 4 * 3;
  while (si < len) {
    // One quantum of up to four symbols, as Go's decodeQuantum reads it.
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    std::optional<std::size_t> trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == len) {
        if (j == 0) return di;
        if (j == 1 || padded_) return fail(corrupt(si - static_cast<std::size_t>(j)));
        dlen = j;
        break;
      }
      char in = src[si++];
      std::uint8_t v = decode_[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (is_newline(in)) {
        --j;
        continue;
      }
      if (!padded_ || in != '=') return fail(corrupt(si - 1));
      // Padding: only after two or three symbols, and "==" after two.
      if (j < 2) return fail(corrupt(si - 1));
      if (j == 2) {
        while (si < len && is_newline(src[si])) ++si;
        if (si == len) return fail(corrupt(len));
        if (src[si] != '=') return fail(corrupt(si - 1));
        ++si;
      }
      while (si < len && is_newline(src[si])) ++si;
      if (si < len) trailing = si;
      dlen = j;
      break;
    }
    std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                        std::uint32_t{dbuf[2]} << 6 | dbuf[3];
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    for (int k = 0; k < dlen - 1; ++k) out[di++] = bytes[k];
    if (trailing) return fail(corrupt(*trailing));
    if (dlen == 4 && si < len) {
      // A whole quantum (line breaks skipped): plain symbols may follow again, as in wrapped text.
      const std::size_t k = decode_prefix(src.substr(si), out + di);
      si += k;
      di += k / 4 * 3;
    }
  }
  return di;
}

}  // namespace base64

namespace hex {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of the byte read as a code point: "U+0067 'g'", the quoted form only if printable.
Error invalid_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(b));
  std::string msg = std::string("encoding/hex: invalid byte: ") + buf;
  const bool printable = (b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad);
  if (printable) {
    msg += " '";
    if (b < 0x80) {
      msg += static_cast<char>(b);
    } else {
      msg += static_cast<char>(0xc0 | (b >> 6));
      msg += static_cast<char>(0x80 | (b & 0x3f));
    }
    msg += "'";
  }
  return Error::make(std::move(msg));
}

}  // namespace

std::string encode(std::string_view src) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(src.size() * 2);
  for (char c : src) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

Result<std::string> decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 2);
  std::size_t j = 1;
  for (; j < src.size(); j += 2) {
    int a = nibble(src[j - 1]);
    int b = nibble(src[j]);
    if (a < 0) return fail(invalid_byte(src[j - 1]));
    if (b < 0) return fail(invalid_byte(src[j]));
    out += static_cast<char>(a << 4 | b);
  }
  if (src.size() % 2 == 1) {
    // An invalid byte is the earlier problem.
    if (nibble(src[j - 1]) < 0) return fail(invalid_byte(src[j - 1]));
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace hex

}  // namespace malvoss::platform
