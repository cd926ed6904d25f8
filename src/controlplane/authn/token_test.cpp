/*
 * Pins the shape of tokens and short codes, the digest for a known input, and the exact text of
 * the length error.
 */
#include "controlplane/authn/token.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/text/crypto.hpp"

namespace malvoss::controlplane::authn {
namespace {

TEST(Token, NewTokenAndHash) {
  auto t = new_token();
  ASSERT_TRUE(t);
  // 32 bytes are 256 bits: 42 characters of 6 bits and one for the last 4, so 43 without padding.
  EXPECT_EQ(t->raw.size(), 43u);
  EXPECT_EQ(t->raw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(t->hash, hash_token(t->raw));
  EXPECT_EQ(t->hash.size(), 64u);
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A trailing space must change the digest, since nothing is trimmed before hashing.
  EXPECT_NE(hash_token("abc "), hash_token("abc"));
  auto u = new_token();
  ASSERT_TRUE(u);
  EXPECT_NE(u->raw, t->raw);
}

TEST(Token, ShortCodes) {
  // 3 and 13 lie just outside the range; 0 and -1 must fail with the same message.
  for (int bad : {3, 13, 0, -1}) {
    auto c = new_short_code(bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "短码长度 " + std::to_string(bad) + " 超出 4..12");
  }
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = new_short_code(12);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 12u);
    for (char ch : *c) {
      ASSERT_NE(kShortCodeAlphabet.find(ch), std::string_view::npos) << ch;
      seen.insert(ch);
    }
  }
  // 2400 draws over 31 characters reach every one of them.
  EXPECT_EQ(seen.size(), kShortCodeAlphabet.size());
  auto four = new_short_code(4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->size(), 4u);
}

}  // namespace
}  // namespace malvoss::controlplane::authn
