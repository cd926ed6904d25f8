// Base64 (RFC 4648) in its four flavours and lower-case hex, with Go's encoding/base64 and
// encoding/hex decoding rules and error texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::platform {

namespace base64 {

class Encoding {
 public:
  constexpr Encoding(const char (&alphabet)[65], bool padded) : padded_(padded) {
    for (std::size_t i = 0; i < 64; ++i) encode_[i] = alphabet[i];
    decode_.fill(0xff);
    for (std::size_t i = 0; i < 64; ++i)
      decode_[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    // The 24 bits each symbol of a quantum contributes, in place; bit 24 marks a byte outside
    // the alphabet, so one OR of four look-ups decodes a quantum and checks it.
    for (std::size_t c = 0; c < 256; ++c) {
      const std::uint32_t v = decode_[c];
      for (std::size_t k = 0; k < 4; ++k) {
        quantum_[k][c] = v == 0xff ? kBadSymbol : v << (18 - 6 * k);
      }
    }
  }

  std::string encode(std::string_view src) const;
  // Length of encode() for n input bytes.
  std::size_t encoded_len(std::size_t n) const noexcept {
    return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
  }
  // Go's decoder: "\r" and "\n" are skipped anywhere; padded flavours require the "="
  // padding and unpadded ones refuse it; unused trailing bits are not checked. Errors read
  // "illegal base64 data at input byte N" (N counts from 0 in the input as given).
  Result<std::string> decode(std::string_view src) const;
  // The same decoding into `dst`, which needs decode_room(src.size()) bytes (the decoder
  // stores a few bytes past the output); returns the length decoded. For callers that own a
  // buffer already, so the output is neither zero-filled first nor copied after.
  static constexpr std::size_t decode_room(std::size_t n) noexcept { return n / 4 * 3 + 16; }
  Result<std::size_t> decode_to(std::string_view src, char* dst) const;
  // Decodes the whole quanta of plain symbols that `src` starts with, up to the first quantum
  // that holds anything else (padding, a line break, any other byte) or is cut short, into
  // `dst` (decode_room(src.size()) bytes); returns the symbols consumed, a multiple of four, of
  // which three quarters is the output. decode_to of the rest then finishes the decoding, so a
  // caller can decode text whose end it has yet to find, and look for the end only past them.
  std::size_t decode_prefix(std::string_view src, char* dst) const;

 private:
  std::array<char, 64> encode_{};
  static constexpr std::uint32_t kBadSymbol = 1u << 24;
  std::array<std::uint8_t, 256> decode_{};
  std::array<std::array<std::uint32_t, 256>, 4> quantum_{};
  bool padded_;
};

inline constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline constexpr Encoding Std{kStdAlphabet, true};      // standard, "=" padding
inline constexpr Encoding RawStd{kStdAlphabet, false};  // standard, no padding (PHC strings)
inline constexpr Encoding Url{kUrlAlphabet, true};      // URL-safe, "=" padding
inline constexpr Encoding RawUrl{kUrlAlphabet, false};  // URL-safe, no padding (tokens)

}  // namespace base64

namespace hex {

// Lower-case hex.
std::string encode(std::string_view src);
// Either case. Errors as Go: "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
Result<std::string> decode(std::string_view src);

}  // namespace hex

}  // namespace malvoss::platform
