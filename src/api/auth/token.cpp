/*
 * Signs and checks three-part HMAC tokens, and makes and hashes bootstrap tokens. Both generate
 * functions trim the secret, check their input, fill a fresh claims struct from one clock reading
 * and hand it to sign_hs256. Both parse functions run verify for shape, method, signature and
 * decoding, then the claims' own valid for the times, and compare the kind-specific fields last.
 * That order decides which error a token with several defects reports. User and worker tokens
 * share all the signing code, so only their claims tell them apart.
 */
#include "api/auth/token.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::auth {

namespace {

namespace crypto = platform::crypto;
namespace json = platform::json;
using platform::fail;

// {"alg":"HS256","typ":"JWT"}, unpadded base64url: every token we issue starts with it, so the
// checker reads it without decoding.
constexpr std::string_view kHs256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// `alg` is optional so that a header without one gets its own error instead of reading as an empty
// method name.
struct Header {
  std::optional<std::string> alg;
  std::string typ;
  static constexpr auto json_record() {
    return json::record("Header", json::field("alg", &Header::alg), json::field("typ", &Header::typ));
  }
};

Error malformed(std::string_view what) {
  return Error::with_causes(fmt::format("{}: {}", ErrTokenMalformed.message(), what), {ErrTokenMalformed});
}

// Fractions of a second are dropped on issue and on check alike: 1000.9 s counts as 1000.
std::int64_t unix_seconds(platform::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

using Mac = std::string (*)(std::string_view, std::string_view);

template <class Claims>
Result<std::string> sign_hs256(const Claims& claims, std::string_view secret) {
  auto payload = json::encode(claims);
  if (!payload) return fail(payload.error());
  std::string out;
  // Base64 turns 3 bytes into 4 characters. The 48 spare ones hold the two dots, the 43 characters
  // of a 32-byte MAC and the one the division may round away.
  out.reserve(kHs256Header.size() + payload->size() * 4 / 3 + 48);
  out.append(kHs256Header).push_back('.');
  out += platform::base64::RawUrl.encode(*payload);
  // The MAC covers "header.payload", so it has to be taken before the second dot is appended;
  // verify recomputes it over the same span.
  const std::string mac = crypto::hmac_sha256(secret, out);
  out.push_back('.');
  out += platform::base64::RawUrl.encode(mac);
  return out;
}

// Splits, checks the method and the signature, and decodes the claims. The secret is trimmed
// and non-empty. Time checks are the caller's.
template <class Claims>
Result<Claims> verify(std::string_view token, std::string_view secret) {
  // A missing first dot makes dot2 npos as well, so one test catches too few segments and the
  // third find catches too many. "a.b" gives dot1 = 1 and dot2 = npos.
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return fail(malformed("token contains an invalid number of segments"));
  }
  // The three parts are views into `token`, not copies. For "aa.bb.cc" the dots are at 2 and 5, so
  // the body has 5 - 2 - 1 = 2 characters.
  const std::string_view head = token.substr(0, dot1);
  const std::string_view body = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sig = token.substr(dot2 + 1);

  Mac mac = crypto::hmac_sha256;
  // Another spelling of an HS256 header, say with its members swapped, is still accepted, but by
  // way of decoding.
  if (head != kHs256Header) {
    auto raw = platform::base64::RawUrl.decode(head);
    if (!raw) return fail(malformed("could not base64 decode header"));
    auto h = json::decode<Header>(*raw);
    if (!h) return fail(malformed("could not JSON decode header"));
    if (!h->alg) return fail(malformed("signing method (alg) is unspecified"));
    if (*h->alg == "HS256") {
      mac = crypto::hmac_sha256;
    } else if (*h->alg == "HS384") {
      mac = crypto::hmac_sha384;
    } else if (*h->alg == "HS512") {
      mac = crypto::hmac_sha512;
    } else {
      // Methods outside the HMAC family stop here, before the secret is used. The error is plain
      // text, not one of the ErrToken values.
      return fail(fmt::format("unexpected signing method: {}", *h->alg));
    }
  }
  // Compared as text, so that no other spelling of the same bytes passes.
  const std::string want = platform::base64::RawUrl.encode(mac(secret, token.substr(0, dot2)));
  // This comes before the payload is decoded, so the claims decoder sees only bytes that were
  // signed with the secret.
  if (!crypto::constant_time_equal(want, sig)) return fail(ErrTokenSignatureInvalid);

  auto payload = platform::base64::RawUrl.decode(body);
  if (!payload) return fail(malformed("could not base64 decode claim"));
  auto claims = json::decode<Claims>(*payload);
  if (!claims) return fail(malformed("could not JSON decode claim"));
  return claims;
}

// An empty text means the claim is absent, and then only `required` decides; a claim that is
// present must match either way.
bool text_claim(const std::string& have, std::string_view cmp, bool required) {
  if (have.empty()) return !required;
  return crypto::constant_time_equal(have, cmp);
}

}  // namespace

Status UserClaims::valid(std::int64_t now) const {
  // Both tests run and a later failure overwrites an earlier one, so swapping them would change
  // the reported error. With t = 1000 and e = 1010, the seconds 1000 to 1010 pass, both ends
  // included.
  std::optional<Error> err;
  if (now < issued_at) err = ErrTokenUsedBeforeIssued;
  if (expires_at < now) err = ErrTokenExpired;
  if (err) return fail(*err);
  return {};
}

bool WorkerClaims::verify_audience(std::string_view cmp, bool required) const {
  return text_claim(audience, cmp, required);
}
bool WorkerClaims::verify_issuer(std::string_view cmp, bool required) const {
  return text_claim(issuer, cmp, required);
}
bool WorkerClaims::verify_expires_at(std::int64_t now, bool required) const {
  if (expires_at == 0) return !required;
  return expires_at >= now;
}
bool WorkerClaims::verify_issued_at(std::int64_t now, bool required) const {
  if (issued_at == 0) return !required;
  return now >= issued_at;
}
bool WorkerClaims::verify_not_before(std::int64_t now, bool required) const {
  if (not_before == 0) return !required;
  return now >= not_before;
}

Status WorkerClaims::valid(std::int64_t now) const {
  // With exp 999 and nbf 1001 at now = 1000, the nbf failure replaces the exp one.
  std::optional<Error> err;
  if (!verify_expires_at(now, false)) err = ErrTokenExpired;
  if (!verify_issued_at(now, false)) err = ErrTokenUsedBeforeIssued;
  if (!verify_not_before(now, false)) err = ErrTokenNotValidYet;
  if (err) return fail(*err);
  return {};
}

Result<IssuedToken> generate_user_token(const UserClaims& claims, platform::Duration ttl, std::string_view secret,
                                        const platform::Clock& clock) {
  // Trimmed here and in parse_user_token alike, so a secret that was read with a trailing newline
  // signs and verifies the same.
  secret = platform::trim_space(secret);
  if (secret.empty()) return fail(ErrUserTokenSecretRequired);
  if (ttl <= platform::Duration::zero()) return fail("token ttl must be positive");
  if (claims.uin == 0) return fail(ErrInvalidUserToken);
  const auto now = clock.now();
  UserClaims c;
  c.uin = claims.uin;
  c.issued_at = unix_seconds(now);
  c.expires_at = unix_seconds(now + ttl);
  c.issuer = kTokenIssuer;
  c.audience = kUserAudience;
  c.login_way = claims.login_way;
  auto token = sign_hs256(c, secret);
  if (!token) return fail(platform::wrap(token.error(), "generate user token"));
  return IssuedToken{std::move(*token), c.expires_at};
}

Result<UserClaims> parse_user_token(std::string_view token, std::string_view secret, const platform::Clock& clock) {
  secret = platform::trim_space(secret);
  if (secret.empty()) return fail(ErrUserTokenSecretRequired);
  auto claims = verify<UserClaims>(token, secret);
  if (!claims) return claims;
  if (auto st = claims->valid(unix_seconds(clock.now())); !st) return fail(st.error());
  // The audience test matters because worker tokens are signed with the same method and may share
  // the secret.
  if (claims->audience != kUserAudience || claims->uin == 0) return fail(ErrInvalidUserToken);
  return claims;
}

Result<IssuedToken> generate_worker_token(std::uint64_t org_id, std::uint64_t worker_id, std::string_view secret,
                                          platform::Duration ttl, const platform::Clock& clock) {
  secret = platform::trim_space(secret);
  if (secret.empty()) return fail(ErrWorkerTokenSecretRequired);
  if (org_id == 0) return fail("org_id is required");
  if (worker_id == 0) return fail("worker_id is required");
  // Unlike for user tokens, a ttl that is not positive is replaced here, not refused.
  if (ttl <= platform::Duration::zero()) ttl = std::chrono::hours(24);
  const auto now = clock.now();
  WorkerClaims c;
  c.org_id = org_id;
  c.worker_id = worker_id;
  c.kind = kWorkerKind;
  c.scope = kWorkerScope;
  c.audience = kWorkerAudience;
  c.expires_at = unix_seconds(now + ttl);
  c.issued_at = unix_seconds(now);
  c.issuer = kTokenIssuer;
  // Repeats the two ids as text, such as "worker:7:3"; parse_worker_token reads the numeric
  // members instead.
  c.subject = fmt::format("worker:{}:{}", org_id, worker_id);
  auto token = sign_hs256(c, secret);
  if (!token) return fail(platform::wrap(token.error(), "generate worker token"));
  return IssuedToken{std::move(*token), c.expires_at};
}

Result<WorkerClaims> parse_worker_token(std::string_view token, std::string_view secret,
                                        const platform::Clock& clock) {
  secret = platform::trim_space(secret);
  if (secret.empty()) return fail(ErrWorkerTokenSecretRequired);
  auto claims = verify<WorkerClaims>(token, secret);
  if (!claims) return claims;
  if (auto st = claims->valid(unix_seconds(clock.now())); !st) return fail(st.error());
  // A user token under the same secret gets this far, since it has no exp, iat or nbf to fail on;
  // its missing kind, scope and ids stop it here.
  if (claims->kind != kWorkerKind || claims->audience != kWorkerAudience || claims->scope != kWorkerScope ||
      claims->org_id == 0 || claims->worker_id == 0) {
    return fail(ErrInvalidWorkerToken);
  }
  return claims;
}

Result<std::string> generate_bootstrap_token() {
  auto raw = crypto::random_bytes(32);
  if (!raw) return fail(raw.error());
  // Hex holds no whitespace, so the trimming in hash_bootstrap_token cannot cut into a token made
  // here.
  return platform::hex::encode(*raw);
}

std::string hash_bootstrap_token(std::string_view token) {
  // No key goes into the hash, so equal tokens give equal stored values and can be compared
  // directly.
  return crypto::sha256_hex(platform::trim_space(token));
}

}  // namespace malvoss::api::auth
