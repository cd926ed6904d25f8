/*
 * Checks the password hasher from three sides: its own round trip, the stored texts it must
 * refuse, and a peer run through Node that hashes and verifies with the same format. Texts are
 * built with phc or derived directly, then go through parse_phc and verify, so a refusal can be
 * tied to one altered field. The last test swaps the real derivation for a counting stub to
 * measure how many hashes run at once under a memory budget. The peer test needs the npm package
 * installed under testing/ and fails with a hint when it is absent.
 */
#include "controlplane/authn/password.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/text/encoding.hpp"
#include "testing/process.hpp"

namespace malvoss::controlplane::authn {
namespace {

// Each parent_path strips one step: the file name, authn, controlplane, then src. Moving this file
// to another depth breaks the paths built from the root.
const std::filesystem::path kRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

// A well-formed text of small cost with the given fields replaced.
std::string phc(std::string head = "argon2id", std::string version = "v=19", std::string params = "m=8,t=1,p=1",
                std::string salt = platform::base64::RawStd.encode("saltsalt"),
                std::string key = platform::base64::RawStd.encode(std::string(16, 'k'))) {
  // The default key is sixteen 'k' bytes, derived from no password. It equals what the counting
  // stub below returns for a 16-byte key.
  return head + "$" + version + "$" + params + "$" + salt + "$" + key;
}

TEST(Password, HashAndVerify) {
  PasswordHasher hasher;
  const auto ctx = platform::Context::background();
  auto a = hasher.hash(ctx, "correct horse");
  auto b = hasher.hash(ctx, "correct horse");
  ASSERT_TRUE(a && b);
  // Equal passwords must give different texts, which holds only if each hash draws its own salt.
  EXPECT_NE(*a, *b);
  // The prefix checked below takes 30 characters. The other 66 fit a 16-byte salt (22 in unpadded
  // base64), a "$" and a 32-byte key (43).
  EXPECT_EQ(a->size(), 96u);
  EXPECT_EQ(a->rfind("argon2id$v=19$m=65536,t=3,p=2$", 0), 0u);
  EXPECT_TRUE(hasher.verify(ctx, *a, "correct horse"));
  EXPECT_TRUE(hasher.verify(ctx, *b, "correct horse"));
  // A trailing space counts: the password is not trimmed before the derivation.
  EXPECT_FALSE(hasher.verify(ctx, *a, "correct horse "));
  EXPECT_FALSE(hasher.verify(ctx, *a, ""));
}

TEST(Password, RefusedTextsNeverVerify) {
  // The right password for every text: only the format refuses them.
  auto good = argon2id_derive("pw", "saltsalt", {8, 1, 1}, 16);
  ASSERT_TRUE(good);
  const std::string key = platform::base64::RawStd.encode(*good);
  const std::string salt = platform::base64::RawStd.encode("saltsalt");
  const std::string ok = phc("argon2id", "v=19", "m=8,t=1,p=1", salt, key);
  PasswordHasher hasher;
  // The unaltered text must verify first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(hasher.verify(platform::Context::background(), ok, "pw"));
  // Each case changes one thing in the accepted text. 4294967304 is 2^32 + 8, so a parser that
  // wrapped at 32 bits would read the valid m=8. 1048577 KiB is one above 1 GiB.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"leading $", "$" + ok},
      {"argon2i", phc("argon2i", "v=19", "m=8,t=1,p=1", salt, key)},
      {"version 16", phc("argon2id", "v=16", "m=8,t=1,p=1", salt, key)},
      {"t before m", phc("argon2id", "v=19", "t=1,m=8,p=1", salt, key)},
      {"memory 4", phc("argon2id", "v=19", "m=4,t=1,p=1", salt, key)},
      {"memory above 1 GiB", phc("argon2id", "v=19", "m=1048577,t=1,p=1", salt, key)},
      {"17 passes", phc("argon2id", "v=19", "m=8,t=17,p=1", salt, key)},
      {"17 lanes", phc("argon2id", "v=19", "m=8,t=1,p=17", salt, key)},
      {"signed", phc("argon2id", "v=19", "m=+8,t=1,p=1", salt, key)},
      {"beyond 32 bits", phc("argon2id", "v=19", "m=4294967304,t=1,p=1", salt, key)},
      {"four params", phc("argon2id", "v=19", "m=8,t=1,p=1,x=1", salt, key)},
      {"7-byte salt", phc("argon2id", "v=19", "m=8,t=1,p=1", platform::base64::RawStd.encode("saltsal"), key)},
      {"padded salt", phc("argon2id", "v=19", "m=8,t=1,p=1", platform::base64::Std.encode("saltsalt"), key)},
      {"15-byte key", phc("argon2id", "v=19", "m=8,t=1,p=1", salt, platform::base64::RawStd.encode(good->substr(1)))},
      {"url alphabet", phc("argon2id", "v=19", "m=8,t=1,p=1", salt, std::string(22, '-'))},
      {"six fields", ok + "$x"},
      {"empty", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both layers are checked: the parser gives no value, and verify turns that into a plain false
    // even for the right password.
    EXPECT_FALSE(parse_phc(tc.text).has_value());
    EXPECT_FALSE(hasher.verify(platform::Context::background(), tc.text, "pw"));
  }
}

// Runs the npm peer and returns its standard output.
std::string run_peer(std::vector<std::string> args) {
  EXPECT_TRUE(std::filesystem::exists(kRoot / "testing/node_modules/@node-rs/argon2"))
      << "npm package @node-rs/argon2 missing: run scripts/setup.sh (npm ci in testing/)";
  // getenv may return null, and building a std::string from null is undefined, so an unset PATH
  // becomes "".
  auto out = malvoss::testing::node_output(
      kRoot / "src/controlplane/authn/argon2_peer.js", std::move(args),
      std::vector<std::string>{"NODE_PATH=" + (kRoot / "testing/node_modules").string(),
                               "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")});
  EXPECT_TRUE(out) << out.error().message();
  // A function that returns a value cannot use ASSERT, so after a failed run the caller goes on
  // with "".
  return out.value_or("");
}

TEST(PasswordIntegration, AgreesWithAnIndependentImplementation) {
  PasswordHasher hasher;
  const auto ctx = platform::Context::background();
  // The peer writes the usual leading "$"; our texts have none.
  const std::string theirs = run_peer({"hash", "s3cret pw"});
  // The peer's cost (m=8,t=1,p=1) differs from the hasher's own (m=65536,t=3,p=2), so verify must
  // take the cost from the text.
  ASSERT_EQ(theirs.rfind("$argon2id$v=19$m=8,t=1,p=1$", 0), 0u) << theirs;
  EXPECT_TRUE(hasher.verify(ctx, theirs.substr(1), "s3cret pw"));
  EXPECT_FALSE(hasher.verify(ctx, theirs.substr(1), "s3cret pw!"));

  auto ours = hasher.hash(ctx, "s3cret pw");
  ASSERT_TRUE(ours);
  EXPECT_EQ(run_peer({"verify", "$" + *ours, "s3cret pw"}), "true");
  EXPECT_EQ(run_peer({"verify", "$" + *ours, "other"}), "false");
}

TEST(Password, BudgetBoundsConcurrentHashes) {
  std::atomic<int> running{0}, peak{0};
  DeriveFn counting = [&](std::string_view, std::string_view, Argon2Params, std::size_t n) {
    const int now = ++running;
    // Raises peak to now without a lock. A failed exchange reloads seen, and the loop ends once
    // another thread has stored a value at least as high.
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holding the slot for a moment gives the other threads time to overlap, so that a missing
    // bound would show in peak.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    return platform::Result<std::string>(std::string(n, 'k'));
  };
  // Room for two of our hashes at once; a text asking for more than the budget takes all of it.
  PasswordHasher hasher(2 * 65536, counting);
  const std::string huge = phc("argon2id", "v=19", "m=1048576,t=1,p=1");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        if (i == 0) {
          hasher.verify(platform::Context::background(), huge, "pw");
        } else {
          // A failed ASSERT here leaves only this thread's lambda; the other threads run on and
          // are still joined.
          ASSERT_TRUE(hasher.hash(platform::Context::background(), "pw"));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(peak.load(), 1);
  // The budget is 131072 KiB and each hash takes 65536, so at most two fit together.
  EXPECT_LE(peak.load(), 2);

  // A cancelled wait neither hashes nor verifies.
  PasswordHasher tight(65536, counting);
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  cancel();
  EXPECT_FALSE(tight.hash(ctx, "pw"));
  // The stub would produce exactly the key in this text, so false can only come from the cancelled
  // context, not from a mismatch.
  EXPECT_FALSE(tight.verify(ctx, phc(), "pw"));
}

}  // namespace
}  // namespace malvoss::controlplane::authn
