/*
 * Checks bcrypt hashing against itself and against a second implementation. The unit tests cover
 * round trips, fresh salts and refused input; the integration test sends hashes both ways through
 * a Node script, so it needs the npm package installed.
 */
#include "platform/text/bcrypt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "testing/process.hpp"

namespace malvoss::platform::crypto {
namespace {

TEST(Bcrypt, HashesAndVerifies) {
  auto h = bcrypt_hash("Secret12");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->starts_with("$2b$10$")) << *h;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(bcrypt_verify(*h, "Secret12"));
  EXPECT_FALSE(bcrypt_verify(*h, "Secret13"));
  EXPECT_FALSE(bcrypt_verify(*h, "Secret12 "));  // checked as sent: no trimming
  auto again = bcrypt_hash("Secret12");
  ASSERT_TRUE(again);
  EXPECT_NE(*h, *again);  // fresh salt
}

TEST(Bcrypt, RefusesWhatIsNoBcryptHash) {
  // Cost 4 is the lowest accepted and keeps the test quick; cost 3 below must fail.
  auto h = bcrypt_hash("Secret12", 4);
  ASSERT_TRUE(h);
  std::string y = *h;
  y[2] = 'y';
  const struct {
    const char* name;
    std::string hash;
  } cases[] = {
      {"empty", ""},
      {"yescrypt", "$y$j9T$abc$def"},
      {"other bcrypt variant", y},
      {"cut short", h->substr(0, 59)},
  };
  for (const auto& c : cases) EXPECT_FALSE(bcrypt_verify(c.hash, "Secret12")) << c.name;
  EXPECT_FALSE(bcrypt_hash("Secret12", 3));
  // The explicit lengths keep the bytes after the NUL, which a plain literal would drop. Read as a
  // C string, "Secret12\0x" would end after "Secret12" and match the hash, so verification must
  // refuse it beforehand.
  EXPECT_FALSE(bcrypt_hash(std::string("Sec\0ret12", 9)));
  EXPECT_FALSE(bcrypt_verify(*h, std::string("Secret12\0x", 10)));
}

// Four steps up from this source file: text, platform, src, then the root.
const std::filesystem::path kRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

// npm bcryptjs, an independent implementation.
std::string peer(std::vector<std::string> args) {
  EXPECT_TRUE(std::filesystem::exists(kRoot / "testing/node_modules/bcryptjs"))
      << "npm package bcryptjs missing: run scripts/setup.sh";
  auto out = malvoss::testing::node_output(kRoot / "testing/bcrypt_peer.mjs", std::move(args));
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

TEST(BcryptIntegration, AgreesWithBcryptjs) {
  const std::string password = "pässwörd-1A";  // multi-byte UTF-8
  auto ours = bcrypt_hash(password);
  ASSERT_TRUE(ours);
  EXPECT_EQ(peer({"verify", *ours, password}), "true");
  EXPECT_EQ(peer({"verify", *ours, "pässwörd-1B"}), "false");
  for (const std::string minor : {"a", "b"}) {
    SCOPED_TRACE(minor);
    const std::string theirs = peer({"hash", minor, password});
    ASSERT_TRUE(theirs.starts_with("$2" + minor + "$10$")) << theirs;
    EXPECT_TRUE(bcrypt_verify(theirs, password));
    EXPECT_FALSE(bcrypt_verify(theirs, "pässwörd-1B"));
  }
}

}  // namespace
}  // namespace malvoss::platform::crypto
