/*
 * Pins the tokens' exact payload text, the error messages and the order of the checks. Most tests
 * run on a manual clock set to small round seconds, so that expected times can be written as
 * literals. forge signs arbitrary headers and payloads correctly, which lets a case get past the
 * signature and fail at the check it is meant for. The last test exchanges tokens with the jose
 * package in both directions and needs Node and the installed package.
 */
#include "api/auth/token.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "testing/process.hpp"

namespace malvoss::api::auth {
namespace {

using namespace std::chrono_literals;
namespace b64 = platform::base64;

// Four steps up from src/api/auth/token_test.cpp: past the file name, auth, api and src. Moving
// this file to another depth breaks the path to the jose script.
const std::filesystem::path kRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
// Has no outer whitespace, which matters because forge uses it as the key untrimmed while the
// parse functions trim theirs.
constexpr std::string_view kSecret = "s3cret";

// Counts from the clock's epoch, as unix_seconds does, so at_second(1000) yields claims with the
// time 1000.
platform::ManualClock at_second(std::int64_t s) {
  return platform::ManualClock(platform::TimePoint{} + std::chrono::seconds(s));
}

// A token over any header and payload, signed like ours (HS256 unless `mac` says otherwise).
std::string forge(std::string_view header, std::string_view payload, std::string_view secret = kSecret,
                  std::string (*mac)(std::string_view, std::string_view) = platform::crypto::hmac_sha256) {
  // Holds "header.payload" without the second dot, the exact text that verify signs again.
  std::string t = b64::RawUrl.encode(header) + "." + b64::RawUrl.encode(payload);
  return t + "." + b64::RawUrl.encode(mac(secret, t));
}
// Encodes to the very text that issued tokens start with, so tokens forged with it skip the header
// decoding in verify. Changing a byte here would send them down the other path.
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// For well-formed tokens only: neither the dots nor the decoding result is checked before use.
std::string payload_of(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  return *b64::RawUrl.decode(token.substr(a + 1, b - a - 1));
}

TEST(Token, UserTokenShapeAndExpiry) {
  auto clock = at_second(1'000'000);
  auto t = generate_user_token({.uin = 42}, 10s, kSecret, clock);
  ASSERT_TRUE(t) << t.error().message();
  // 1,000,000 plus the ttl of 10 seconds.
  EXPECT_EQ(t->expires_at, 1'000'010);
  // Ties the prebuilt header constant in token.cpp to the JSON it stands for.
  EXPECT_EQ(t->token.substr(0, t->token.find('.')), b64::RawUrl.encode(kHs256));
  // Five claims in field order; `l` only when a login way is given.
  EXPECT_EQ(payload_of(t->token), R"({"c":42,"t":1000000,"e":1000010,"i":"tovrin","a":"user"})");
  auto with_way = generate_user_token({.uin = 42, .login_way = kLoginWayPhoneCode}, 10s, kSecret, clock);
  EXPECT_EQ(payload_of(with_way->token), R"({"c":42,"t":1000000,"e":1000010,"i":"tovrin","a":"user","l":2})");

  // The token is good through second 1,000,010 and expired from 1,000,011, which the two advances
  // probe.
  clock.advance(10s);  // e equals now: still good
  auto c = parse_user_token(t->token, kSecret, clock);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->uin, 42u);
  EXPECT_EQ(c->issuer, "tovrin");
  clock.advance(1s);
  c = parse_user_token(t->token, kSecret, clock);
  ASSERT_FALSE(c);
  // Checks the error's identity, and the next line its text; callers may depend on either.
  EXPECT_TRUE(c.error().is(ErrTokenExpired));
  EXPECT_EQ(c.error().message(), "token is expired");
}

TEST(Token, UserTokenChecks) {
  // The cases place their times around this now: 1001 is one second in the future, 2000 is well
  // ahead and 10 is long past.
  auto clock = at_second(1000);
  struct Case {
    std::string name;
    std::string token;
    std::string secret;
    std::string want;
  };
  // Each token breaks the rule its case is named after, and the wanted text shows which check
  // answered. The "none" and "rsa" tokens carry a valid HMAC and are still refused by method name.
  // "blank secret" pairs an unacceptable method with a blank secret to show that the secret is
  // checked first. "bad payload" is signed correctly, so it fails on decoding an array where a
  // record is expected.
  const std::vector<Case> cases = {
      {"audience worker", forge(kHs256, R"({"c":1,"t":1000,"e":2000,"a":"worker"})"), "s3cret", "invalid user token"},
      {"no uin", forge(kHs256, R"({"t":1000,"e":2000,"a":"user"})"), "s3cret", "invalid user token"},
      {"no expiry", forge(kHs256, R"({"c":1,"t":1000,"a":"user"})"), "s3cret", "token is expired"},
      // Both time checks fail: the later one is reported.
      {"future and expired", forge(kHs256, R"({"c":1,"t":5000,"e":10,"a":"user"})"), "s3cret", "token is expired"},
      {"future", forge(kHs256, R"({"c":1,"t":1001,"e":2000,"a":"user"})"), "s3cret", "token used before issued"},
      {"none", forge(R"({"alg":"none"})", R"({"c":1,"e":2000,"a":"user"})"), "s3cret",
       "unexpected signing method: none"},
      {"rsa", forge(R"({"alg":"RS256","typ":"JWT"})", R"({"c":1,"e":2000,"a":"user"})"), "s3cret",
       "unexpected signing method: RS256"},
      {"other secret", forge(kHs256, R"({"c":1,"e":2000,"a":"user"})", "other"), "s3cret", "signature is invalid"},
      {"two segments", "a.b", "s3cret", "token is malformed: token contains an invalid number of segments"},
      {"blank secret", forge(R"({"alg":"none"})", "{}"), " \t\n", "user token secret is required"},
      {"bad payload", forge(kHs256, "[1]"), "s3cret", "token is malformed: could not JSON decode claim"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = parse_user_token(tc.token, tc.secret, clock);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), tc.want);
  }
  // HS384 and HS512 verify under the same secret; the secret is trimmed on both sides.
  EXPECT_TRUE(parse_user_token(forge(R"({"alg":"HS384"})", R"({"c":1,"e":2000,"a":"user"})", kSecret,
                                     platform::crypto::hmac_sha384),
                               " s3cret\n", clock));
  // Only the digest differs from the case above; both headers also leave out `typ`, which the
  // checker does not require.
  EXPECT_TRUE(parse_user_token(forge(R"({"alg":"HS512"})", R"({"c":1,"e":2000,"a":"user"})", kSecret,
                                     platform::crypto::hmac_sha512),
                               kSecret, clock));
}

TEST(Token, IssueErrors) {
  auto clock = at_second(1000);
  struct Case {
    std::string name;
    platform::Result<IssuedToken> got;
    std::string want;
  };
  // Several rows break more than one rule on purpose, so the message reveals which check runs
  // first: the blank secret wins over uin 0 and ttl 0, and the org id over the worker id. The
  // worker rows pass a ttl of 0, which is never the reported problem because it has a default.
  const std::vector<Case> cases = {
      {"user blank secret", generate_user_token({.uin = 0}, 0s, "  ", clock), "user token secret is required"},
      {"user ttl", generate_user_token({.uin = 1}, 0s, kSecret, clock), "token ttl must be positive"},
      {"user uin", generate_user_token({.uin = 0}, 1s, kSecret, clock), "invalid user token"},
      {"worker blank secret", generate_worker_token(0, 0, "\n", 0s, clock), "worker token secret is required"},
      {"worker org first", generate_worker_token(0, 0, kSecret, 0s, clock), "org_id is required"},
      {"worker id", generate_worker_token(3, 0, kSecret, 0s, clock), "worker_id is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(tc.got);
    EXPECT_EQ(tc.got.error().message(), tc.want);
  }
  // The table compares texts only; these two also make sure that the shared error values
  // themselves come back, so callers can match on them.
  EXPECT_TRUE(generate_user_token({.uin = 0}, 0s, "", clock).error().is(ErrUserTokenSecretRequired));
  EXPECT_TRUE(generate_worker_token(0, 0, "", 0s, clock).error().is(ErrWorkerTokenSecretRequired));
}

TEST(Token, WorkerToken) {
  auto clock = at_second(1000);
  auto t = generate_worker_token(7, 3, kSecret, 0s, clock);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->expires_at, 1000 + 24 * 3600);  // ttl 0: a day
  // The payload is compared as a whole, so member order counts too. exp is 1000 + 86400 = 87400,
  // and jti and nbf are missing because nothing sets them.
  EXPECT_EQ(payload_of(t->token), R"({"org_id":7,"worker_id":3,"kind":"worker","scope":"worker:server-api",)"
                                  R"("aud":"worker","exp":87400,"iat":1000,"iss":"tovrin","sub":"worker:7:3"})");
  auto c = parse_worker_token(t->token, kSecret, clock);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->org_id, 7u);
  EXPECT_EQ(c->worker_id, 3u);

  // One secret, two kinds: neither parses as the other (a worker token has no `e`, so the
  // user checker already finds it expired).
  auto u = generate_user_token({.uin = 5}, 1h, kSecret, clock);
  // The user token carries none of the registered time claims, so it passes the time checks and
  // fails only on the worker fields.
  EXPECT_EQ(parse_worker_token(u->token, kSecret, clock).error().message(), "invalid worker token");
  EXPECT_EQ(parse_user_token(t->token, kSecret, clock).error().message(), "token is expired");

  // Left without braces so that a case can append one more claim before closing the object.
  const std::string good = R"("org_id":7,"worker_id":3,"kind":"worker","scope":"worker:server-api","aud":"worker")";
  struct Case {
    std::string name;
    std::string payload;
    std::string want;
  };
  // The first two rows spell the payload out because they alter or drop a member of `good`. The
  // time rows miss the clock's 1000 by a single second, which pins each comparison at its edge.
  const std::vector<Case> cases = {
      {"wrong scope", R"({"org_id":7,"worker_id":3,"kind":"worker","scope":"x","aud":"worker"})", "invalid worker token"},
      {"no worker", R"({"org_id":7,"kind":"worker","scope":"worker:server-api","aud":"worker"})", "invalid worker token"},
      {"expired", "{" + good + R"(,"exp":999})", "token is expired"},
      {"not yet", "{" + good + R"(,"nbf":1001})", "token is not valid yet"},
      {"future iat", "{" + good + R"(,"iat":1001})", "token used before issued"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = parse_worker_token(forge(kHs256, tc.payload), kSecret, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
  }
  // Registered claims are optional: none at all still passes the time checks.
  EXPECT_TRUE(parse_worker_token(forge(kHs256, "{" + good + "}"), kSecret, clock));
}

// Calls the per-claim checks directly, because parsing never passes `required` as true and so
// cannot reach that branch.
TEST(Token, RegisteredClaimChecks) {
  WorkerClaims c;
  // On an empty record each claim is absent, so the answer depends on `required` alone.
  EXPECT_TRUE(c.verify_audience("worker", false));
  EXPECT_FALSE(c.verify_audience("worker", true));
  EXPECT_FALSE(c.verify_expires_at(10, true));
  c.audience = "worker";
  c.issuer = "tovrin";
  c.expires_at = 10;
  c.issued_at = 5;
  c.not_before = 5;
  EXPECT_TRUE(c.verify_audience("worker", true));
  // A mere prefix of the audience must not match.
  EXPECT_FALSE(c.verify_audience("worke", true));
  // An optional claim that is present still has to be right.
  EXPECT_FALSE(c.verify_issuer("other", false));
  // Both edges of each limit are tried: exp 10 holds at 10 and fails at 11, while iat 5 holds at 5
  // and fails at 4.
  EXPECT_TRUE(c.verify_expires_at(10, true));
  EXPECT_FALSE(c.verify_expires_at(11, true));
  EXPECT_TRUE(c.verify_issued_at(5, true));
  EXPECT_FALSE(c.verify_issued_at(4, true));
  EXPECT_FALSE(c.verify_not_before(4, true));
}

TEST(Token, BootstrapTokens) {
  auto a = generate_bootstrap_token();
  auto b = generate_bootstrap_token();
  ASSERT_TRUE(a && b);
  // Two draws of 32 random bytes are equal with negligible probability, so this does not make the
  // test flaky.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string h = hash_bootstrap_token(*a);
  // A token read from a file or pasted with stray line ends must hash to the value stored for the
  // bare one.
  EXPECT_EQ(h, hash_bootstrap_token(*a + "\n"));
  EXPECT_EQ(h, hash_bootstrap_token("  " + *a + "\r\n"));
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The well-known SHA-256 result for "abc" fixes the algorithm; the checks above would also
  // accept another 64-digit hash.
  EXPECT_EQ(hash_bootstrap_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// npm jose, an independent implementation.
std::string jose(std::vector<std::string> args) {
  // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a function
  // that returns a string. After a failure the helper goes on and may return "", which then fails
  // the caller's comparison as well.
  EXPECT_TRUE(std::filesystem::exists(kRoot / "testing/node_modules/jose"))
      << "npm package jose missing: run scripts/setup.sh";
  auto out = malvoss::testing::node_output(kRoot / "testing/jose_peer.mjs", std::move(args));
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

TEST(TokenIntegration, AgreesWithJose) {
  auto clock = at_second(1'000'000);
  // Its times of January 1970 do not trouble jose, because they travel as `t` and `e`, which are
  // not registered claim names.
  auto u = generate_user_token({.uin = 42, .login_way = 1}, 1h, kSecret, clock);
  EXPECT_EQ(jose({"verify", u->token, std::string(kSecret)}),
            R"({"c":42,"t":1000000,"e":1003600,"i":"tovrin","a":"user","l":1})");
  // jose checks exp and iat against the real time: issue this one now.
  auto w = generate_worker_token(7, 3, kSecret, 1h);
  // With the wrong secret the peer must refuse the token, which shows that its success below is a
  // real signature check.
  EXPECT_EQ(jose({"verify", w->token, "other"}), "error: ERR_JWS_SIGNATURE_VERIFICATION_FAILED");
  const std::string wp = jose({"verify", w->token, std::string(kSecret)});
  EXPECT_NE(wp.find(R"("sub":"worker:7:3")"), std::string::npos) << wp;

  // HS384 tokens are never issued here, so this also runs the checker's header decoding on a
  // header it did not write.
  for (const std::string alg : {"HS256", "HS384"}) {
    SCOPED_TRACE(alg);
    const std::string theirs =
        jose({"sign", alg, std::string(kSecret), R"({"c":9,"t":1000000,"e":1000100,"a":"user","i":"tovrin"})"});
    auto c = parse_user_token(theirs, kSecret, clock);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->uin, 9u);
    // One payload byte changed: "c":9 becomes "c":8.
    const auto a = theirs.find('.');
    const auto b = theirs.find('.', a + 1);
    std::string body = *b64::RawUrl.decode(theirs.substr(a + 1, b - a - 1));
    // The first 9 in the payload is the value of `c`, which comes first, so no other claim
    // changes.
    body[body.find('9')] = '8';
    // substr(b) starts at the second dot, so the altered body keeps the original signature.
    const std::string tampered = theirs.substr(0, a + 1) + b64::RawUrl.encode(body) + theirs.substr(b);
    EXPECT_EQ(parse_user_token(tampered, kSecret, clock).error().message(), "signature is invalid");
  }
  // jose only signs here. The expiry of 1,000,100 is long past in real time but ahead of the
  // manual clock, which is passed to the parser.
  const std::string theirs_worker = jose({"sign", "HS256", std::string(kSecret),
                                          R"({"org_id":7,"worker_id":3,"kind":"worker","scope":"worker:server-api",)"
                                          R"("aud":"worker","exp":1000100,"iat":1000000})"});
  EXPECT_TRUE(parse_worker_token(theirs_worker, kSecret, clock));
}

}  // namespace
}  // namespace malvoss::api::auth
