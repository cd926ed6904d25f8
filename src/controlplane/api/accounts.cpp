// Account endpoints: sign-in methods, login, registration, password change, logout and the
// caller's identity. A login session reaches the client twice: as the HttpOnly cookie and as
// a token in the body for Bearer clients.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "controlplane/api/api.hpp"
#include "controlplane/api/blocking_call.hpp"
#include "controlplane/authn/token.hpp"
#include "platform/http/netaddr.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {

namespace {

using detail::blocking;
using detail::hashing;
using detail::write_hash_busy;

// Body of both login and registration.
struct LoginRequest {
  std::string email;
  std::string password;

  static constexpr auto json_record() {
    using T = LoginRequest;
    return json::record("loginRequest", json::field("email", &T::email), json::field("password", &T::password));
  }
};

struct PasswordRequest {
  std::string current_password;
  std::string new_password;

  static constexpr auto json_record() {
    using T = PasswordRequest;
    return json::record("passwordRequest", json::field("current_password", &T::current_password),
                        json::field("new_password", &T::new_password));
  }
};

// The part of store::User that clients may see; the password hash is left out.
struct AuthUser {
  std::string id;
  std::string email;
  std::string role;
  std::string status;

  static constexpr auto json_record() {
    using T = AuthUser;
    return json::record("authUser", json::field("id", &T::id), json::field("email", &T::email),
                        json::field("role", &T::role), json::field("status", &T::status));
  }
};

// An empty token is omitted from the JSON rather than sent as an empty string.
struct AuthResponse {
  AuthUser user;
  std::string token;

  static constexpr auto json_record() {
    using T = AuthResponse;
    return json::record("authResponse", json::field("user", &T::user),
                        json::field("token", &T::token, json::omitempty));
  }
};

// `initialized` is true once at least one user exists. The mode is the normalized one from
// registration_mode.
struct AuthMethodsResponse {
  bool initialized = false;
  std::string registration_mode;

  static constexpr auto json_record() {
    using T = AuthMethodsResponse;
    return json::record("authMethodsResponse", json::field("initialized", &T::initialized),
                        json::field("registration_mode", &T::registration_mode));
  }
};

// `user` stays empty for an admin caller that is not signed in to an account.
struct MeResponse {
  std::string kind;
  std::string role;
  std::optional<AuthUser> user;

  static constexpr auto json_record() {
    using T = MeResponse;
    return json::record("meResponse", json::field("kind", &T::kind), json::field("role", &T::role),
                        json::field("user", &T::user));
  }
};

// Counted in bytes, not characters: four letters that take two bytes each in UTF-8 already pass.
constexpr std::size_t kMinPasswordBytes = 8;
// 30 days, used when the configured lifetime is zero or negative.
constexpr auto kDefaultSessionTTL = std::chrono::hours(24 * 30);

AuthUser auth_user(const store::User& u) { return AuthUser{u.id, u.email, u.role, u.status}; }

// One answer for an unknown e-mail, a wrong or empty password and an inactive account, so the
// reply does not tell which it was.
void write_invalid_credentials(Response& res) {
  API::write_api_error(res, 401, "invalid_credentials", "invalid_credentials");
}

void write_too_many_attempts(Response& res) {
  res.set_header("Retry-After", "60");
  API::write_api_error(res, 429, "too_many_attempts", "too many attempts, try again later");
}

void write_internal(Response& res) { API::write_api_error(res, 500, "internal_error", "internal error"); }

Duration session_ttl(const API& api) {
  return api.auth_cfg.session_ttl > Duration::zero() ? api.auth_cfg.session_ttl : Duration(kDefaultSessionTTL);
}

// Trims and lower-cases the setting, so " Open " gives "open", and an empty one gives "open" too.
// Other values pass through, and handle_register treats them all as closed.
std::string registration_mode(const API& api) {
  std::string mode = platform::to_lower(platform::trim_space(api.auth_cfg.registration_mode));
  return mode.empty() ? "open" : mode;
}

// The peer's host; forwarding headers are not trusted here.
std::string request_source_ip(const Request& req) {
  auto hp = platform::net::split_host_port(req.remote_address());
  // An address that does not split into host and port is used whole, so the attempt limiters still
  // have a key.
  if (!hp) return std::string(req.remote_address());
  return hp->first;
}

// Joins the normalized e-mail and the peer's host with "|". Spellings that normalize alike share
// one counter, while the same account tried from another host has its own.
std::string login_attempt_key(std::string_view email, const Request& req) {
  return store::normalize_email(email) + "|" + request_source_ip(req);
}

// Valid with a non-blank e-mail and a password of at least 8 bytes; the trimmed e-mail.
std::optional<std::string> validate_new_account(std::string_view email, std::string_view password) {
  // Only the e-mail is trimmed. Spaces in the password count towards its length and are kept.
  std::string trimmed(platform::trim_space(email));
  if (trimmed.empty() || password.size() < kMinPasswordBytes) return std::nullopt;
  return trimmed;
}

// Verified against when a login names no account. A fixed hash of a random password unless
// the server supplied one made at start.
const std::string& fallback_dummy_hash(authn::PasswordHasher& hasher) {
  static std::once_flag once;
  static std::string hash;
  // Made on first use and then kept for the life of the process; callers that arrive meanwhile
  // wait for it. The background context keeps the first request's cancellation from affecting a
  // value that later requests share.
  std::call_once(once, [&hasher] {
    auto token = authn::new_token();
    std::string password = token ? token->raw : std::string("unknown-password-placeholder");
    if (auto h = hasher.hash(platform::Context::background(), password)) hash = std::move(*h);
  });
  return hash;
}

// Stores a new login session for `user` and sets the session cookie; on failure 500 is
// already written.
Awaitable<std::optional<AuthResponse>> issue_session(API& api, Request& req, Response& res, store::User user) {
  // The raw token goes to the client, in the cookie and in the body, while the store receives only
  // its hash.
  auto token = authn::new_token();
  if (!token) {
    write_internal(res);
    co_return std::nullopt;
  }
  Duration ttl = session_ttl(api);
  // The lambda runs apart from the request handler, so it holds its own copies, including the
  // User-Agent as a string.
  auto create = [st = api.store, ctx = req.context(), user_id = user.id, hash = token->hash,
                 agent = std::string(req.header("User-Agent")), ttl]() {
    return st->create_session(ctx, user_id, hash, agent, ttl);
  };
  auto session = co_await blocking(api, req, std::move(create));
  if (!session) {
    write_internal(res);
    co_return std::nullopt;
  }
  // Set only after the session is stored, so a failed store call leaves no cookie for a session
  // that does not exist.
  authn::set_session_cookie(res, req, token->raw, ttl);
  co_return AuthResponse{auth_user(user), token->raw};
}

}  // namespace

// Needs no sign-in, as a client calls it to find out which sign-in forms to offer.
Awaitable<void> API::handle_auth_methods(Request& req, Response& res) {
  res.set_header("Cache-Control", "no-store");
  auto count = [st = store, ctx = req.context()]() { return st->count_users(ctx); };
  auto n = co_await blocking(*this, req, std::move(count));
  if (!n) {
    write_internal(res);
    co_return;
  }
  write_json(res, 200, AuthMethodsResponse{*n > 0, registration_mode(*this)});
}

// Checks the attempt limits before any store or hash work, verifies the password, and only then
// looks at whether the account exists and is active.
Awaitable<void> API::handle_login(Request& req, Response& res) {
  res.set_header("Cache-Control", "no-store");
  LoginRequest body;
  if (auto st = co_await decode_request(req, res, body); !st) {
    write_api_error(res, 400, "invalid_request", "invalid request");
    co_return;
  }
  std::string email(platform::trim_space(body.email));
  if (email.empty()) {
    write_api_error(res, 400, "invalid_request", "invalid request");
    co_return;
  }
  const std::string key = login_attempt_key(email, req);
  const std::string source = request_source_ip(req);
  // The source is checked first, and || stops there, so a refused source does not touch the
  // counter for the e-mail. Both come before the hashing, so a refused attempt costs none.
  if (!login_source_attempts.allow(source, clock->now()) || !login_attempts.allow(key, clock->now())) {
    write_too_many_attempts(res);
    co_return;
  }
  // Comes after the limiters, so an empty password still counts as an attempt.
  if (body.password.empty()) {
    write_invalid_credentials(res);
    co_return;
  }
  auto lookup = [st = store, ctx = req.context(), email]() { return st->user_by_email(ctx, email); };
  auto user = co_await blocking(*this, req, std::move(lookup));
  if (!user) {
    write_internal(res);
    co_return;
  }
  // An unknown e-mail costs one hash as a known one does.
  auto verify = [h = hasher, ctx = req.context(), encoded = *user ? (*user)->password_hash : dummy_hash,
                 password = body.password]() {
    // The fallback also covers an account whose stored hash is empty and a server without a dummy
    // hash, so verify gets something to work on in those cases too.
    return h->verify(ctx, encoded.empty() ? fallback_dummy_hash(*h) : encoded, password);
  };
  auto ok = co_await hashing(*this, req, std::move(verify));
  // An empty outer result means the hashing slot was not obtained; the result of verify and its
  // yes or no are nested inside and checked next.
  if (!ok) {
    write_hash_busy(res);
    co_return;
  }
  // The status is tested together with the password, after the hash, so an inactive account takes
  // as much work as an active one.
  if (!*user || !*ok || !**ok || (*user)->status != "active") {
    write_invalid_credentials(res);
    co_return;
  }
  auto out = co_await issue_session(*this, req, res, **user);
  if (!out) co_return;
  // Both counters are told of the success only once the session exists; a login that fails at the
  // session step does not report one.
  login_attempts.succeed(key);
  login_source_attempts.succeed(source);
  write_json(res, 200, *out);
}

// Creates an ordinary account and signs it in at once. The mode and the input are checked before
// the limiter, so a closed server or a malformed body uses up no attempt.
Awaitable<void> API::handle_register(Request& req, Response& res) {
  res.set_header("Cache-Control", "no-store");
  LoginRequest body;
  if (auto st = co_await decode_request(req, res, body); !st) {
    write_api_error(res, 400, "invalid_request", "invalid request");
    co_return;
  }
  if (registration_mode(*this) != "open") {
    write_api_error(res, 403, "registration_closed", "registration is closed");
    co_return;
  }
  auto email = validate_new_account(body.email, body.password);
  if (!email) {
    write_api_error(res, 400, "invalid_request", "invalid request");
    co_return;
  }
  if (!register_attempts.allow(request_source_ip(req), clock->now())) {
    write_too_many_attempts(res);
    co_return;
  }
  // Hashing comes before the lookup, so an e-mail that is already registered costs a hash like a
  // new one.
  auto hash_fn = [h = hasher, ctx = req.context(), password = body.password]() { return h->hash(ctx, password); };
  auto hashed = co_await hashing(*this, req, std::move(hash_fn));
  if (!hashed) {
    write_hash_busy(res);
    co_return;
  }
  auto& hash = *hashed;
  if (!hash) {
    write_internal(res);
    co_return;
  }
  auto lookup = [st = store, ctx = req.context(), e = *email]() { return st->user_by_email(ctx, e); };
  auto existing = co_await blocking(*this, req, std::move(lookup));
  if (!existing) {
    write_internal(res);
    co_return;
  }
  if (*existing) {
    write_api_error(res, 409, "email_taken", "email already registered");
    co_return;
  }
  store::User user;
  user.email = *email;
  user.password_hash = *hash;
  // Role and status are fixed here, as the request body has no field for them.
  user.role = "user";
  user.status = "active";
  auto create = [st = store, ctx = req.context(), user]() { return st->create_user(ctx, user); };
  auto created = co_await blocking(*this, req, std::move(create));
  if (!created) {
    write_internal(res);
    co_return;
  }
  // Uses the record returned by the store, because the session needs the id of the stored user.
  auto out = co_await issue_session(*this, req, res, *created);
  if (!out) co_return;
  write_json(res, 200, *out);
}

// Requires the current password even though the caller is signed in, so holding a session is not
// enough to take over the account.
Awaitable<void> API::handle_change_password(Request& req, Response& res) {
  res.set_header("Cache-Control", "no-store");
  auto p = require_user(req, res);
  if (!p) co_return;
  // A caller can be authenticated without having an account; there is no password to change then.
  if (!detail::has_account(*p)) {
    write_api_error(res, 403, "user_required", "password change requires an account");
    co_return;
  }
  PasswordRequest body;
  if (auto st = co_await decode_request(req, res, body); !st || body.new_password.size() < kMinPasswordBytes) {
    write_api_error(res, 400, "invalid_request", "invalid request");
    co_return;
  }
  auto lookup = [st = store, ctx = req.context(), id = p->user_id]() { return st->user_by_id(ctx, id); };
  auto user = co_await blocking(*this, req, std::move(lookup));
  if (!user) {
    write_internal(res);
    co_return;
  }
  // The account was removed while the caller's sign-in was still accepted.
  if (!*user) {
    write_api_error(res, 401, "unauthorized", "unauthorized");
    co_return;
  }
  auto verify = [h = hasher, ctx = req.context(), encoded = (*user)->password_hash,
                 password = body.current_password]() { return h->verify(ctx, encoded, password); };
  auto ok = co_await hashing(*this, req, std::move(verify));
  if (!ok) {
    write_hash_busy(res);
    co_return;
  }
  if (!*ok || !**ok) {
    write_invalid_credentials(res);
    co_return;
  }
  // One call: hash, store, then end the account's other sessions.
  auto change = [h = hasher, st = store, ctx = req.context(), id = p->user_id, keep = p->session_id,
                 password = body.new_password]() -> Status {
    // The order matters: if hashing or storing fails, the old password and the sessions stay as
    // they were. Sessions end only after the new hash is in place, and `keep` spares the one
    // making this request.
    auto hash = h->hash(ctx, password);
    if (!hash) return platform::fail(hash.error());
    if (auto s = st->update_user_password(ctx, id, *hash); !s) return s;
    return st->delete_other_user_sessions(ctx, id, keep);
  };
  auto changed = co_await hashing(*this, req, std::move(change));
  if (!changed) {
    write_hash_busy(res);
    co_return;
  }
  if (!*changed) {
    write_internal(res);
    co_return;
  }
  res.set_status(204);
}

Awaitable<void> API::handle_logout(Request& req, Response& res) {
  res.set_header("Cache-Control", "no-store");
  auto p = require_user(req, res);
  if (!p) co_return;
  // Only a user signed in through a session has something to delete; for other callers just the
  // cookie is cleared.
  if (p->kind == "user" && !p->session_id.empty()) {
    auto del = [st = store, ctx = req.context(), id = p->session_id]() { return st->delete_session(ctx, id); };
    // A failed delete answers 500 before the cookie is cleared, so the client still has its
    // session and can try again.
    if (auto st = co_await blocking(*this, req, std::move(del)); !st) {
      write_internal(res);
      co_return;
    }
  }
  authn::clear_session_cookie(res);
  res.set_status(204);
}

// Users are read from the store again, so the role and status in the reply are the current ones
// and a removed account gets 401. An admin without an account is answered from the principal
// alone; a caller that is neither gets 401.
Awaitable<void> API::handle_me(Request& req, Response& res) {
  res.set_header("Cache-Control", "no-store");
  auto p = require_user(req, res);
  if (!p) co_return;
  if (p->kind == "user") {
    auto lookup = [st = store, ctx = req.context(), id = p->user_id]() { return st->user_by_id(ctx, id); };
    auto user = co_await blocking(*this, req, std::move(lookup));
    if (!user) {
      write_internal(res);
      co_return;
    }
    if (!*user) {
      write_api_error(res, 401, "unauthorized", "unauthorized");
      co_return;
    }
    write_json(res, 200, MeResponse{"user", (*user)->role, auth_user(**user)});
    co_return;
  }
  if (p->is_admin()) {
    write_json(res, 200, MeResponse{p->kind, "admin", std::nullopt});
    co_return;
  }
  write_api_error(res, 401, "unauthorized", "unauthorized");
}

}  // namespace malvoss::controlplane::api
