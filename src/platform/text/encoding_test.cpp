/*
 * Holds the base64 and hex codecs to exact tables and to each other. Short rows fix the text of
 * the four flavours in both directions, generated inputs of several hundred bytes run through the
 * block kernels and the scalar loops behind them, and the error rows fix the message a bad input
 * yields. The tests share no state, and which kernels run depends on the CPU and the build target.
 */
#include "platform/text/encoding.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace malvoss::platform {
namespace {

// The rows cover the three remainders of the input length modulo 3, which decide the padding.
// Bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two symbols in which the
// alphabets differ, hence "+/+/" against "-_-_".
TEST(Encoding, Base64FlavoursRoundTrip) {
  struct Row {
    // A std::string rather than a C string, so the row of four zero bytes keeps its length.
    std::string in;
    const char* std_padded;
    const char* std_raw;
    const char* url_padded;
    const char* url_raw;
  } rows[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA", "AAAAAA==", "AAAAAA"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.std_padded);
    EXPECT_EQ(base64::Std.encode(r.in), r.std_padded);
    EXPECT_EQ(base64::RawStd.encode(r.in), r.std_raw);
    EXPECT_EQ(base64::Url.encode(r.in), r.url_padded);
    EXPECT_EQ(base64::RawUrl.encode(r.in), r.url_raw);
    EXPECT_EQ(*base64::Std.decode(r.std_padded), r.in);
    EXPECT_EQ(*base64::RawStd.decode(r.std_raw), r.in);
    EXPECT_EQ(*base64::Url.decode(r.url_padded), r.in);
    EXPECT_EQ(*base64::RawUrl.decode(r.url_raw), r.in);
    EXPECT_EQ(base64::Std.encoded_len(r.in.size()), std::string_view(r.std_padded).size());
    EXPECT_EQ(base64::RawUrl.encoded_len(r.in.size()), std::string_view(r.url_raw).size());
  }
  // Without padding the length is rounded up to whole symbols: (32 * 8 + 5) / 6 = 43.
  EXPECT_EQ(base64::RawUrl.encoded_len(32), 43u);  // opaque tokens
}

// Long inputs go through the wide paths: every byte value, at every length around a block.
TEST(Encoding, Base64LongInputsRoundTrip) {
  std::string all;
  // 7 is odd, so 256 steps in a row visit each byte value once, and the shortest input, 300 bytes,
  // holds them all.
  for (int i = 0; i < 512; ++i) all += static_cast<char>((i * 7) & 0xff);
  for (std::size_t n = 0; n <= 80; ++n) {
    // Moves the start and the length together. The last slice ends at 80 + 380 = 460, inside the
    // 512 bytes, so substr never cuts one short.
    const std::string in = all.substr(n, 300 + n);
    for (const auto* enc : {&base64::Std, &base64::RawStd, &base64::Url, &base64::RawUrl}) {
      const std::string text = enc->encode(in);
      auto out = enc->decode(text);
      ASSERT_TRUE(out) << n << ": " << out.error().message();
      EXPECT_TRUE(*out == in) << n;
      // Into a buffer of exactly the room asked for (the sanitizers catch a store past it).
      auto room = std::make_unique<char[]>(base64::Encoding::decode_room(text.size()));
      auto len = enc->decode_to(text, room.get());
      ASSERT_TRUE(len) << n;
      // Only the first *len bytes are output; the slack behind them may hold whatever a wide store
      // left.
      EXPECT_TRUE(std::string_view(room.get(), *len) == in) << n;
    }
  }
}

// A bad symbol is reported at its own index, a quantum cut short at its first symbol ("AAAAA"
// gives 4), and data after the padding at its first byte. Line breaks count towards the offset: 76
// + 2 + 76 + 2 + 30 = 186. In the row of 70 symbols, a break and 58 more, the break splits the
// quantum that starts at 68, so the general loop must take it before the fast path resumes; 128
// symbols give 96 bytes.
TEST(Encoding, Base64DecodeErrorsAsGo) {
  struct Row {
    const base64::Encoding& enc;
    std::string in;
    int offset;  // -1: decodes to `out`
    // Read only when offset is -1, so the error rows leave it out.
    std::string out = "";
  } rows[] = {
      {base64::Std, "\n", -1, ""},
      {base64::Std, "Zm9v\r\nYmFy\n", -1, "foobar"},
      {base64::Std, "AAA=\n", -1, std::string("\0\0", 2)},
      {base64::Std, "Zm9vYmFyYmF6\nYQ==", -1, "foobarbaza"},
      {base64::Std, "Zm9vYmFy!mF6", 8},
      {base64::Std, std::string(40, 'A') + "!AAA" + std::string(20, 'A'), 40},
      {base64::Std, std::string(14, 'A') + "-" + std::string(33, 'A'), 14},
      {base64::Std, std::string(33, 'A') + "\xff" + std::string(30, 'A'), 33},
      {base64::Url, std::string(20, 'A') + "/" + std::string(27, 'A'), 20},
      {base64::Std, std::string(32, 'A') + "\n" + std::string(16, 'A'), -1, std::string(36, '\0')},
      {base64::Std, "Zm9vYmFyYm\x80=", 10},
      // Wide blocks: a byte whose low seven bits are a symbol, the other flavour's symbol, line
      // breaks inside a quantum and between lines, then a bad byte after them.
      {base64::Std, std::string(50, 'A') + "\xc1" + std::string(13, 'A'), 50},
      {base64::Url, std::string(100, 'A') + "+" + std::string(27, 'A'), 100},
      {base64::Std, std::string(70, 'A') + "\n" + std::string(58, 'A'), -1, std::string(96, '\0')},
      {base64::Std, std::string(76, 'A') + "\r\n" + std::string(76, 'A') + "\r\n" + std::string(30, 'A') + "!AAA", 186},
      {base64::Std, "!!!!", 0},
      {base64::Std, "====", 0},
      {base64::Std, "x===", 1},
      {base64::Std, "=AAA", 0},
      {base64::Std, "A=AA", 1},
      {base64::Std, "AA=A", 2},
      {base64::Std, "AA==A", 4},
      {base64::Std, "AAA=AAAA", 4},
      {base64::Std, "AAAAA", 4},
      {base64::Std, "AAAAAA", 4},
      {base64::Std, "A=", 1},
      {base64::Std, "AA=", 3},
      {base64::Std, "AAAAAA=", 7},
      {base64::Std, "YWJjZA=====", 8},
      {base64::Std, "A!\n", 1},
      {base64::Std, "Zg", 0},
      {base64::Std, "-_8=", 0},
      {base64::RawStd, "Zg==", 2},
      {base64::RawStd, "Z", 0},
      {base64::RawStd, "Zm9vY", 4},
      {base64::RawUrl, "+/8", 0},
      {base64::RawUrl, "Zm9v.", 4},
      {base64::Url, "Zg", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = r.enc.decode(r.in);
    if (r.offset < 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.out);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(),
                "illegal base64 data at input byte " + std::to_string(r.offset));
    }
  }
}

// A bad digit wins over an odd length, as "g" and the row ending in ff show, and the first bad
// digit of a pair is the one named. Byte 01 is not printable, so its message has no quoted form.
TEST(Encoding, Hex) {
  // The explicit length keeps the final zero byte, which would otherwise end the literal.
  EXPECT_EQ(hex::encode(std::string("\x01\xab\xff\x00", 4)), "01abff00");
  EXPECT_EQ(*hex::decode("01ABff00"), std::string("\x01\xab\xff\x00", 4));
  EXPECT_EQ(*hex::decode(""), "");
  struct Row {
    std::string in;
    const char* error;
  } rows[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"0\x01", "encoding/hex: invalid byte: U+0001"},
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = hex::decode(r.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
  }
}

}  // namespace
}  // namespace malvoss::platform
