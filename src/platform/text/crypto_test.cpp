/*
 * Checks the crypto helpers against known digests and against properties that random output must
 * have. Fixed vectors cover the one-shot, multi-part and keyed forms, and the streaming class is
 * compared with the one-shot results. Random values are tested for range, coverage and format,
 * since their exact bytes cannot be predicted. The last test forks a process to show that parent
 * and child do not hand out the same id.
 */
#include "platform/text/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>

#include "platform/text/encoding.hpp"

namespace malvoss::platform::crypto {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  // 56 bytes: with SHA-256's padding byte and 8-byte length this no longer fits one 64-byte block,
  // so a second block is processed.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Row {
    std::string got;
    const char* want;
  } rows[] = {
      {sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {sha256_hex(two_blocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Parts hash as their concatenation, an empty part and one across the block boundary included.
      {sha256_hex_parts({"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmn", "", "omnopnopq"}),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {sha256_hex_parts({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e"},
      {md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      // RFC 2202 and RFC 4231 test cases 1, 2 and 6 (key longer than a block).
      {hex::encode(hmac_sha1(std::string(20, '\x0b'), "Hi There")),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {hex::encode(hmac_sha1("Jefe", "what do ya want for nothing?")),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {hex::encode(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hex::encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {hex::encode(hmac_sha256(std::string(131, '\xaa'),
                               "Test Using Larger Than Block-Size Key - Hash Key First")),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {hex::encode(hmac_sha256("", "")),
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {hex::encode(hmac_sha384("Jefe", "what do ya want for nothing?")),
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {hex::encode(hmac_sha512("Jefe", "what do ya want for nothing?")),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);

  // The raw forms return bytes, half as many as the hex digits compared above.
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(md5("abc").size(), 16u);

  Digest d(Digest::Algorithm::Sha256);
  d.update("abcdbcdecdefdefgefgh");
  // An empty piece must leave the running digest unchanged.
  d.update("");
  d.update("fghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(d.finish(), sha256(two_blocks));
  // finish() released the context, so further use must throw.
  EXPECT_THROW(d.update("x"), std::logic_error);
  Digest m(Digest::Algorithm::Md5);
  m.update("abc");
  EXPECT_EQ(m.finish(), md5("abc"));
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A prefix must not count as equal.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

TEST(Crypto, RandomSource) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // A zero-length request succeeds with an empty string and draws nothing.
  EXPECT_EQ(random_bytes(0)->size(), 0u);

  // Every value of a small range shows up, and none outside it.
  for (std::uint64_t n : {1ull, 2ull, 3ull, 31ull}) {
    std::set<std::uint64_t> seen;
    // With 2000 draws the chance of missing one of 31 values is negligible, so the coverage check
    // below does not fail by luck.
    for (int i = 0; i < 2000; ++i) {
      auto v = random_int(n);
      ASSERT_TRUE(v);
      ASSERT_LT(*v, n);
      seen.insert(*v);
    }
    EXPECT_EQ(seen.size(), n);
  }
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // n - 1 needs all 64 bits here, which takes the branch that avoids a shift by 64.
  EXPECT_LT(*random_int(max), max);
  // n is 2^63 + 1, so the mask still covers 64 bits and nearly half of all draws are rejected: the
  // retry loop really runs.
  EXPECT_LT(*random_int(max / 2 + 2), max / 2 + 2);
  EXPECT_THROW((void)random_int(0), std::invalid_argument);

  std::string u = uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  for (std::size_t i = 0; i < u.size(); ++i) {
    SCOPED_TRACE(u);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-');
    } else {
      EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'));
    }
  }
  // Position 14 opens the third group and holds the high nibble of byte 6, the version.
  EXPECT_EQ(u[14], '4');
  // Position 19 opens the fourth group; the variant bits limit its digit to these four.
  EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos);
  EXPECT_NE(uuid_v4(), u);

  // The hyphen-free form: the same digits with the version and variant at their places.
  const std::string h = uuid_v4_hex();
  ASSERT_EQ(h.size(), 32u) << h;
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  // Without hyphens byte 6 starts at digit 12 and byte 8 at digit 16.
  EXPECT_EQ(h[12], '4') << h;
  EXPECT_NE(std::string_view("89ab").find(h[16]), std::string_view::npos) << h;
  EXPECT_NE(uuid_v4_hex(), h);
}

TEST(Crypto, ForkedChildDoesNotRepeatTheParentsIds) {
  (void)uuid_v4();  // this thread's block is filled and partly used
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Drawn from the child's copy of the parent's block. If the block were not refilled, this
    // would equal the parent's next id.
    const std::string id = uuid_v4();
    [[maybe_unused]] auto n = write(fds[1], id.data(), id.size());
    // _exit ends the child without running exit handlers or the remaining tests, and without
    // flushing stdio buffers copied from the parent.
    _exit(0);
  }
  // Unless the parent closes its own write end, read() would never see end of file if the child
  // died before writing.
  close(fds[1]);
  const std::string mine = uuid_v4();
  std::string child(36, '\0');
  std::size_t got = 0;
  while (got < child.size()) {
    // A pipe read may return fewer bytes than asked for, so reading goes on until 36 have arrived,
    // end of file or an error.
    const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child so that it does not stay behind as a zombie.
  waitpid(pid, &status, 0);
  // A short read means the child sent no full id, and comparing the ids would prove nothing.
  ASSERT_EQ(got, child.size());
  EXPECT_NE(child, mine);
}

}  // namespace
}  // namespace malvoss::platform::crypto
