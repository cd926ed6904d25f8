#include "platform/text/encoding.hpp"

#include <cstdio>
#include <optional>

namespace malvoss::platform {

namespace base64 {

namespace {

Error corrupt(std::size_t offset) {
  return Error::make("illegal base64 data at input byte " + std::to_string(offset));
}

bool is_newline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Encoding::encode(std::string_view src) const {
  std::string out;
  out.reserve(encoded_len(src.size()));
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(src[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += encode_[v >> 18 & 0x3f];
    out += encode_[v >> 12 & 0x3f];
    out += encode_[v >> 6 & 0x3f];
    out += encode_[v & 0x3f];
  }
  std::size_t rest = src.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += encode_[v >> 18 & 0x3f];
  out += encode_[v >> 12 & 0x3f];
  if (rest == 2) {
    out += encode_[v >> 6 & 0x3f];
    if (padded_) out += '=';
  } else if (padded_) {
    out += "==";
  }
  return out;
}

Result<std::string> Encoding::decode(std::string_view src) const {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  const std::size_t len = src.size();
  std::size_t si = 0;
  while (si < len) {
    // One quantum of up to four symbols, as Go's decodeQuantum reads it.
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    std::optional<std::size_t> trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == len) {
        if (j == 0) return out;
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
    out.append(bytes, static_cast<std::size_t>(dlen - 1));
    if (trailing) return fail(corrupt(*trailing));
  }
  return out;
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
