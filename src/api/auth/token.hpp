// The server API's bearer tokens: user and worker JWTs (HS256 under the one server secret), the
// workers' bootstrap tokens and the hash a deployment stores of them. Pure functions: no
// database, no logging. Looking up who stands behind a token is adapter/token_parser.hpp.
//
//   auto t = auth::generate_user_token({.uin = 42, .login_way = 1}, std::chrono::hours(24), secret);
//   auto claims = auth::parse_user_token(t->token, secret);   // UserClaims or the checker's error
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::api::auth {

using platform::Error;
using platform::Result;
using platform::Status;

inline const Error ErrUserTokenSecretRequired = Error::make("user token secret is required");
inline const Error ErrInvalidUserToken = Error::make("invalid user token");
inline const Error ErrWorkerTokenSecretRequired = Error::make("worker token secret is required");
inline const Error ErrInvalidWorkerToken = Error::make("invalid worker token");

// The checker's own failures. Malformed texts read "token is malformed: <what>".
inline const Error ErrTokenMalformed = Error::make("token is malformed");
inline const Error ErrTokenSignatureInvalid = Error::make("signature is invalid");
inline const Error ErrTokenExpired = Error::make("token is expired");
inline const Error ErrTokenUsedBeforeIssued = Error::make("token used before issued");
inline const Error ErrTokenNotValidYet = Error::make("token is not valid yet");

inline constexpr std::string_view kTokenIssuer = "tovrin";
inline constexpr std::string_view kUserAudience = "user";
inline constexpr std::string_view kWorkerAudience = "worker";
inline constexpr std::string_view kWorkerKind = "worker";
inline constexpr std::string_view kWorkerScope = "worker:server-api";

// How a user logged in; carried in user and refresh tokens.
inline constexpr int kLoginWayPassword = 1;  // also e-mail registration
inline constexpr int kLoginWayPhoneCode = 2;

// The user token's payload; every member is left out when zero or empty.
struct UserClaims {
  std::uint64_t uin = 0;          // c: the membership row
  std::int64_t issued_at = 0;     // t: Unix seconds
  std::int64_t expires_at = 0;    // e: Unix seconds
  std::string issuer{};           // i
  std::string audience{};         // a
  int login_way = 0;              // l

  // The time checks at `now` (Unix seconds): before `t` is ErrTokenUsedBeforeIssued, `e` before
  // now ErrTokenExpired (a missing `e` is 0, so expired); when both fail the error is the latter.
  Status valid(std::int64_t now) const;

  friend bool operator==(const UserClaims&, const UserClaims&) = default;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = UserClaims;
    return json::record("UserClaims", json::field("c", &T::uin, json::omitempty),
                        json::field("t", &T::issued_at, json::omitempty),
                        json::field("e", &T::expires_at, json::omitempty),
                        json::field("i", &T::issuer, json::omitempty),
                        json::field("a", &T::audience, json::omitempty),
                        json::field("l", &T::login_way, json::omitempty));
  }
};

// The worker token's payload: four own members, then the registered claims at the same level,
// each of those left out when zero or empty (a zero time is an absent one).
struct WorkerClaims {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string kind;
  std::string scope;
  std::string audience;        // aud
  std::int64_t expires_at = 0; // exp
  std::string id;              // jti
  std::int64_t issued_at = 0;  // iat
  std::string issuer;          // iss
  std::int64_t not_before = 0; // nbf
  std::string subject;         // sub

  // The registered time checks at `now` (Unix seconds), in the order exp, iat, nbf; the last
  // failure is the error.
  Status valid(std::int64_t now) const;

  // Per-claim checks; an absent claim passes unless `required`. Texts compare in constant time.
  bool verify_audience(std::string_view cmp, bool required) const;
  bool verify_expires_at(std::int64_t now, bool required) const;  // passes while exp >= now
  bool verify_issued_at(std::int64_t now, bool required) const;   // passes while now >= iat
  bool verify_issuer(std::string_view cmp, bool required) const;
  bool verify_not_before(std::int64_t now, bool required) const;  // passes while now >= nbf

  friend bool operator==(const WorkerClaims&, const WorkerClaims&) = default;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = WorkerClaims;
    return json::record("WorkerClaims", json::field("org_id", &T::org_id), json::field("worker_id", &T::worker_id),
                        json::field("kind", &T::kind), json::field("scope", &T::scope),
                        json::field("aud", &T::audience, json::omitempty),
                        json::field("exp", &T::expires_at, json::omitempty),
                        json::field("jti", &T::id, json::omitempty),
                        json::field("iat", &T::issued_at, json::omitempty),
                        json::field("iss", &T::issuer, json::omitempty),
                        json::field("nbf", &T::not_before, json::omitempty),
                        json::field("sub", &T::subject, json::omitempty));
  }
};

struct IssuedToken {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds
};

// Only `uin` and `login_way` of `claims` are taken. Fails with ErrUserTokenSecretRequired (a
// blank secret, checked first), "token ttl must be positive" or ErrInvalidUserToken (uin 0).
Result<IssuedToken> generate_user_token(const UserClaims& claims, platform::Duration ttl, std::string_view secret,
                                        const platform::Clock& clock = platform::system_clock());
// The checker's error unchanged (malformed, "unexpected signing method: <alg>", bad signature,
// the time checks), else ErrInvalidUserToken unless `a` is "user" and `c` is set.
Result<UserClaims> parse_user_token(std::string_view token, std::string_view secret,
                                    const platform::Clock& clock = platform::system_clock());

// A ttl of zero or less is 24 hours. Fails with ErrWorkerTokenSecretRequired, "org_id is
// required", "worker_id is required", in that order.
Result<IssuedToken> generate_worker_token(std::uint64_t org_id, std::uint64_t worker_id, std::string_view secret,
                                          platform::Duration ttl,
                                          const platform::Clock& clock = platform::system_clock());
// The checker's error unchanged, else ErrInvalidWorkerToken unless kind, aud and scope are the
// worker's and both ids are set.
Result<WorkerClaims> parse_worker_token(std::string_view token, std::string_view secret,
                                        const platform::Clock& clock = platform::system_clock());

// 32 random bytes as 64 lower-case hex characters; the random source's error is its only failure.
// Also the program's generator of random bearer secrets.
Result<std::string> generate_bootstrap_token();
// The stored form: lower-case hex SHA-256 of the trimmed token.
std::string hash_bootstrap_token(std::string_view token);

}  // namespace malvoss::api::auth
