/*
 * Signs users in by e-mail and password or by phone code, and exchanges refresh tokens for user
 * tokens. A login or registration gives a refresh token of the login kind, keyed by user id;
 * choose_uin then turns it into a user token and a refresh token of the membership kind, which
 * refresh_token replaces on each use. Both exchanges end in token_answer, which revokes the
 * presented token and stores its successor in one transaction. Refresh tokens, phone codes and
 * failure counters live in the database, and the request paths that use them also clear expired
 * rows. New users are put into the default organisation after their own row is committed.
 */
#include "adapter/auth.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "adapter/account/errors.hpp"
#include "adapter/department_repo.hpp"
#include "adapter/image_refs.hpp"
#include "adapter/org_repo.hpp"
#include "adapter/phone.hpp"
#include "adapter/user_repo.hpp"
#include "api/auth/identity.hpp"
#include "api/auth/token.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/auth_dao.hpp"
#include "platform/sql/errors.hpp"
#include "platform/text/bcrypt.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/mail.hpp"
#include "platform/text/text.hpp"

namespace malvoss::adapter {

namespace logs = core::logs;
using account::AuthOrgInfo;
using account::AuthTokens;
using account::AuthUserInfo;
using platform::Error;
using platform::fail;
using platform::TimePoint;
using namespace std::chrono_literals;

namespace {

namespace ae = account::accounterror;

// An unknown account or one without a password is checked against this hash, so that a failed
// login costs one bcrypt check either way and its timing does not tell which accounts exist.
const std::string& decoy_password_hash() {
  // Built on first use and then kept; the language makes the initialisation of a local static
  // thread-safe. Hashing on each call would add a second bcrypt run to just those logins that need
  // the decoy, and so bring back the time difference.
  static const std::string hash = platform::crypto::bcrypt_hash("decoy password").value_or(std::string());
  return hash;
}

constexpr auto kUserTokenTTL = 24h;
// Each exchange stores a new token with a full seven days, so a session lasts as long as it is
// refreshed within that time.
constexpr auto kRefreshTokenTTL = std::chrono::hours(24 * 7);
constexpr std::int64_t kPhoneCodeTTLSeconds = 300;
// Shorter than the life of a code: a new one may be requested after 120 seconds although the last
// one is valid for 300.
constexpr std::int64_t kPhoneCodeResendSeconds = 120;
constexpr auto kLoginWindow = 300s;
// Five failures are let through to the comparison; with five counted, the sixth attempt in the
// window is refused.
constexpr std::int64_t kMaxLoginFailures = 5;
// The limits are in bytes, so a character that takes three bytes in UTF-8 counts as three. The
// upper limit also stays below the 72 bytes that bcrypt reads, so no part of an accepted password
// is ignored.
constexpr std::size_t kPasswordMinBytes = 8;
constexpr std::size_t kPasswordMaxBytes = 20;
constexpr std::uint64_t kRootSort = 1000;
// Looked up by this code when a new user is placed. It has to exist already, as nothing here
// creates the organisation.
constexpr std::string_view kDefaultOrgCode = "default_org";
constexpr std::string_view kEdition = "oss";

// Stays inside this file: both callers of assign_default_org log it and answer that a company must
// be created.
inline const Error ErrDefaultOrgMissing = Error::make("默认组织 default_org 不存在");

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Unsalted on purpose of lookup: the same token must give the same hash to be found again. The
// input is 32 random bytes in text form, so it cannot be guessed from a word list.
std::string token_hash(std::string_view token) { return platform::crypto::sha256_hex(token); }

// Hashes "phone:code", so the same code sent to two numbers gives two different hashes. Sending
// and checking must both pass the normalised number, or a correct code would not match.
std::string phone_code_hash(std::string_view phone, std::string_view code) {
  std::string text(phone);
  text += ':';
  text += code;
  return platform::crypto::sha256_hex(text);
}

// The values are given by position and most are strings, so a change in the member order of
// AuthUserInfo would mix them up without a compile error. The avatar is passed as stored;
// auth_session resolves an image reference before it gets here.
AuthUserInfo user_info_of(const types::User& u) {
  return AuthUserInfo{u.id, u.public_id, u.name, u.email, u.phone, u.avatar_url, ""};
}

// A refresh token and the row to store for it.
struct NewRefreshToken {
  // The clear text, which goes to the client; the row beside it carries only the hash.
  std::string token;
  types::AuthRefreshToken row;
};

// The methods are const and keep nothing in the object between calls; what one step leaves for the
// next is in the database.
class AuthAdapter final : public account::AuthProvider {
 public:
  // A blank secret is accepted here and refused only when a user token is to be issued, so logins
  // still work up to choose_uin. Without a clock or random source in the options, the system ones
  // are used.
  AuthAdapter(sql::Db db, std::string_view secret, std::shared_ptr<const infra::sms::SmsSender> sms,
              std::shared_ptr<const account::WorkerProvisioner> provisioner, AuthOptions options)
      : db_(std::move(db)),
        jwt_secret_(trimmed(secret)),
        sms_(std::move(sms)),
        default_phone_code_(std::move(options.default_phone_code)),
        provisioner_(std::move(provisioner)),
        users_(db_),
        orgs_(db_),
        user_orgs_(db_),
        departments_(db_),
        member_depts_(db_),
        clock_(options.clock ? *options.clock : platform::system_clock()),
        random_int_(options.random_int ? std::move(options.random_int) : [](std::uint64_t n) {
          return platform::crypto::random_int(n);
        }) {}

  // Checks the input, creates the user, then places the user in the default organisation. The
  // second step has its own transaction: if it fails, the account stays and the answer asks for a
  // company to be created, with a login token to go on with.
  Result<AuthTokens> register_by_email(const Context& ctx, const account::RegisterByEmailInput& in) const override {
    if (!db_.is_open()) return fail(ae::ErrDatabaseRequired);
    auto email = normalize_login_email(in.email);
    if (!email) return fail(email.error());
    if (in.password != in.confirm_password) return fail(ae::ErrPasswordsDoNotMatch);
    if (auto st = validate_password(in.password); !st) return fail(st.error());
    // Gives the usual answer for a taken address before any time is spent on bcrypt. It does not
    // settle a race between two registrations; the insert does.
    auto existing = users_.get_by_email(ctx, *email);
    if (!existing) return fail(existing.error());
    if (*existing) return fail(ae::ErrEmailAlreadyExists);
    auto hash = platform::crypto::bcrypt_hash(in.password);
    if (!hash) return fail(platform::wrap(hash.error(), "hash password"));

    types::User user;
    user.public_id = "usr_" + core::snowflake::generate_id_base58();
    user.password = std::move(*hash);
    user.name = trimmed(in.name);
    // A blank name becomes the part before the at sign, so an address that starts with ann@ gives
    // "ann". The normalised address is sure to contain one, so `find` succeeds.
    if (user.name.empty()) user.name = email->substr(0, email->find('@'));
    user.email = *email;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) { return users_.with_tx(tx).create(ctx, user); });
    if (!st) {
      // Two registrations can both pass the lookup above. The loser fails on the unique constraint
      // and gets the same answer as if the lookup had found the address.
      if (platform::sql::is_unique_constraint_error(st.error())) return fail(ae::ErrEmailAlreadyExists);
      return fail(st.error());
    }

    if (auto assigned = assign_default_org(ctx, user); !assigned) {
      logs::errorf("RegisterByEmail: assign default org failed: email={} error={}", user.email,
                   assigned.error().message());
      return need_create_company(ctx, user, api::auth::kLoginWayPassword, "");
    }
    return login_answer(ctx, user, api::auth::kLoginWayPassword);
  }

  // Gives no user token yet: the caller gets a login refresh token and the list of organisations,
  // and picks one through choose_uin. An at sign in the account selects the e-mail lookup,
  // anything else is taken as a phone number.
  Result<account::LoginByPasswordOutput> login_by_password(const Context& ctx,
                                                           const account::LoginByPasswordInput& in) const override {
    if (!db_.is_open()) return fail(ae::ErrDatabaseRequired);
    const std::string account = trimmed(in.account);
    if (account.empty()) return fail(ae::ErrAccountRequired);
    if (platform::trim_space(in.password).empty()) return fail(ae::ErrPasswordRequired);

    // The normalised form, which is also the key of the failure counter. Different spellings of
    // one address therefore share one count.
    std::string identifier;
    Result<std::optional<types::User>> user = std::nullopt;
    if (account.find('@') != std::string::npos) {
      auto email = normalize_login_email(account);
      if (!email) return fail(email.error());
      identifier = std::move(*email);
      user = users_.get_by_email(ctx, identifier);
    } else {
      auto phone = normalize_login_phone(account);
      if (!phone) return fail(phone.error());
      identifier = std::move(*phone);
      user = users_.get_by_phone(ctx, identifier);
    }
    if (!user) return fail(user.error());
    const TimePoint now = clock_.now();
    // Comes before bcrypt, so a refused attempt costs no hash and is not counted as another
    // failure. The key need not belong to a user: guesses at unknown accounts are throttled too.
    if (auto st = check_throttle(ctx, identifier, now); !st) return fail(st.error());

    // Checked as sent: a password may begin or end with characters that trimming would drop.
    const bool has_password = *user && !(*user)->password.empty();
    const bool verified = platform::crypto::bcrypt_verify(has_password ? (*user)->password : decoy_password_hash(),
                                                          in.password);
    // The has_password test is needed besides the result: against the decoy hash, the decoy's own
    // password would verify, and there is no usable account behind it.
    if (!has_password || !verified) {
      record_failure(ctx, identifier, now);
      return fail(ae::ErrInvalidAccountOrPassword);
    }
    // A success removes the counter, so failures add up only between two successful logins.
    clear_failures(ctx, identifier);
    const types::User& u = **user;
    auto token = issue_refresh_token(ctx, db_, u.id, types::kRefreshTokenKindLogin, api::auth::kLoginWayPassword);
    if (!token) return fail(token.error());
    auto orgs = org_list(ctx, u.id, u.name);
    if (!orgs) return fail(orgs.error());
    account::LoginByPasswordOutput out;
    out.user_id = u.id;
    out.refresh_token = std::move(*token);
    out.organizations = std::move(*orgs);
    out.user_info = user_info_of(u);
    out.login_way = api::auth::kLoginWayPassword;
    return out;
  }

  // Sends first and stores afterwards, so a code that could not be sent leaves no row behind and
  // does not start the resend wait.
  Result<account::SendPhoneLoginCodeOutput> send_phone_login_code(
      const Context& ctx, const account::SendPhoneLoginCodeInput& in) const override {
    if (!db_.is_open()) return fail(ae::ErrDatabaseRequired);
    auto phone = normalize_login_phone(in.phone);
    if (!phone) return fail(phone.error());
    // The log lines below use this masked form, and none of them carries the code.
    const std::string masked = infra::sms::mask_phone(*phone);
    const TimePoint now = clock_.now();
    housekeeping(ctx, now);

    auto active = infra::db::get_active_auth_phone_verification_code(ctx, db_, *phone, now);
    if (!active) return fail(active.error());
    // The comparison is strict: with a code created at second 0, a request at second 119 is
    // refused and one at second 120 goes through.
    if (*active && (*active)->created_at > now - std::chrono::seconds(kPhoneCodeResendSeconds)) {
      logs::warnf("SendPhoneLoginCode rejected by resend limit: phone={} resend_after_seconds={}", masked,
                  kPhoneCodeResendSeconds);
      return fail(ae::ErrPhoneCodeSendTooOften);
    }

    // True only when there is a sender and it reports itself enabled; otherwise the configured
    // default code is used, if there is one.
    const bool sms_enabled = sms_ && sms_->enabled();
    std::string code;
    if (sms_enabled) {
      auto n = random_int_(1'000'000);
      if (!n) return fail(platform::wrap(n.error(), "generate phone verification code"));
      // Padded to six digits, so a drawn 42 is sent as "000042". The hash is made from this text,
      // so the zeros count when the code is checked.
      code = fmt::format("{:06d}", *n);
    } else if (default_phone_code_.empty()) {
      // Nothing would be delivered and nothing is configured: storing a code here would let
      // someone log in with a code no one was ever given.
      logs::errorf("SendPhoneLoginCode send failed: phone={} sms_enabled={} error={}", masked, sms_enabled,
                   "no SMS provider and no default code configured");
      return fail(ae::ErrSMSDeliveryFailed);
    } else {
      code = default_phone_code_;
    }

    logs::infof("SendPhoneLoginCode started: phone={} sms_enabled={} expires_in_seconds={} resend_after_seconds={}",
                masked, sms_enabled, kPhoneCodeTTLSeconds, kPhoneCodeResendSeconds);
    // Tests for a sender, not for sms_enabled: one that is present but not enabled is still
    // called, with the default code, and its failure also ends the request.
    if (sms_) {
      if (auto st = sms_->send_verification_code(ctx, *phone, code); !st) {
        logs::errorf("SendPhoneLoginCode send failed: phone={} sms_enabled={} error={}", masked, sms_enabled,
                     st.error().message());
        return fail(ae::ErrSMSDeliveryFailed);
      }
    }

    types::AuthPhoneVerificationCode row;
    row.phone = *phone;
    row.code_hash = phone_code_hash(*phone, code);
    // Counted from the time read at the start, so the time spent on sending is part of the 300
    // seconds.
    row.expires_at = now + std::chrono::seconds(kPhoneCodeTTLSeconds);
    if (auto st = infra::db::create_auth_phone_verification_code(ctx, db_, row); !st) {
      logs::errorf("SendPhoneLoginCode store failed: phone={} error={}", masked, st.error().message());
      return fail(st.error());
    }
    logs::infof("SendPhoneLoginCode completed: phone={} sms_enabled={}", masked, sms_enabled);
    return account::SendPhoneLoginCodeOutput{*phone, kPhoneCodeTTLSeconds, kPhoneCodeResendSeconds};
  }

  // Logs in by phone and registers an unknown number on the way. The failure counter is keyed by
  // the normalised number, so it is shared with password logins that use the same phone.
  Result<AuthTokens> login_by_phone_code(const Context& ctx, const account::LoginByPhoneCodeInput& in) const override {
    if (!db_.is_open()) return fail(ae::ErrDatabaseRequired);
    auto phone = normalize_login_phone(in.phone);
    if (!phone) return fail(phone.error());
    const std::string code = trimmed(in.code);
    if (code.empty()) return fail(ae::ErrPhoneCodeRequired);
    const TimePoint now = clock_.now();
    if (auto st = check_throttle(ctx, *phone, now); !st) return fail(st.error());  // runs housekeeping

    auto active = infra::db::get_active_auth_phone_verification_code(ctx, db_, *phone, now);
    if (!active) return fail(active.error());
    // A missing code and a wrong one get the same answer and both count as failures. The hashes
    // are compared in constant time, so the duration does not show how much of them agrees.
    if (!*active || !platform::crypto::constant_time_equal((*active)->code_hash, phone_code_hash(*phone, code))) {
      record_failure(ctx, *phone, now);
      return fail(ae::ErrInvalidPhoneCode);
    }

    types::User user;
    bool created = false;
    bool lost = false;
    // Using up the code and finding or creating the user commit together. If the user cannot be
    // created, the mark on the code is rolled back and the code can be tried again.
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto won = infra::db::mark_auth_phone_verification_code_used(ctx, tx, (*active)->id, now);
      if (!won) return fail(won.error());
      // The check above ran outside this transaction, so two logins may both get this far with one
      // code; only the one that marks it goes on.
      if (!*won) {
        // Remembered outside the transaction because the failure is recorded after it ends: a
        // counter written inside would be rolled back with the rest.
        lost = true;
        return fail(ae::ErrInvalidPhoneCode);
      }
      const UserRepo users = users_.with_tx(tx);
      auto found = users.get_by_phone(ctx, *phone);
      if (!found) return fail(found.error());
      if (*found) {
        user = std::move(**found);
        return {};
      }
      user.public_id = "usr_" + core::snowflake::generate_id_base58();
      // A phone user starts with the number as the name, since the login request carries no other.
      user.name = *phone;
      user.phone = *phone;
      if (auto c = users.create(ctx, user); !c) return c;
      created = true;
      return {};
    });
    if (!st) {
      // Another login used the code first: to this caller it is a wrong code.
      if (lost) record_failure(ctx, *phone, now);
      return fail(st.error());
    }
    clear_failures(ctx, *phone);

    // Only a user created just now is placed in the default organisation. An existing user without
    // memberships is left alone and gets an empty list.
    if (created) {
      if (auto assigned = assign_default_org(ctx, user); !assigned) {
        logs::errorf("LoginByPhoneCode: assign default org failed: phone={} error={}", infra::sms::mask_phone(*phone),
                     assigned.error().message());
        return need_create_company(ctx, user, api::auth::kLoginWayPhoneCode, kEdition);
      }
    }
    auto out = login_answer(ctx, user, api::auth::kLoginWayPhoneCode);
    if (out) out->edition = kEdition;
    return out;
  }

  // Takes either kind of refresh token: a login token for the first choice, or a membership token
  // to move to another membership of the same user.
  Result<AuthTokens> choose_uin(const Context& ctx, const account::ChooseUinInput& in) const override {
    if (!db_.is_open()) return fail(ae::ErrDatabaseRequired);
    const std::string presented = trimmed(in.refresh_token);
    if (presented.empty()) return fail(ae::ErrRefreshTokenRequired);
    if (in.uin == 0) return fail(ae::ErrUserOrgNotFound);
    auto stored = lookup_refresh_token(ctx, presented);
    if (!stored) return fail(stored.error());
    if (stored->uin == 0) return fail(ae::ErrRefreshTokenInvalid);

    Result<std::optional<types::User>> user = std::nullopt;
    // The kind decides what the row's `uin` means: a user id in a login token, a membership id in
    // a membership token. Mixing up the two lookups could load a different person.
    if (stored->kind == types::kRefreshTokenKindLogin) {
      user = users_.get_by_id(ctx, stored->uin);
    } else if (stored->kind == types::kRefreshTokenKindMembership) {
      user = users_.get_by_uin(ctx, stored->uin);
    } else {
      return fail(ae::ErrRefreshTokenInvalid);
    }
    if (!user) return fail(user.error());
    if (!*user) return fail(ae::ErrUserNotFound);

    auto membership = user_orgs_.get_by_uin(ctx, in.uin);
    if (!membership) return fail(membership.error());
    if (!*membership) return fail(ae::ErrUserOrgNotFound);
    // The uin comes from the request, so it must be checked against the token's owner; without
    // this test a user could enter an organisation through someone else's membership.
    if ((*membership)->user_id != (*user)->id) return fail(ae::ErrUserOrgNotAllowed);
    auto org = orgs_.get_by_id(ctx, (*membership)->org_id);
    if (!org) return fail(org.error());
    if (!*org) return fail(ae::ErrOrgNotFound);

    // The login way is taken from the request here, while refresh_token carries on the stored one.
    // The hash tells token_answer which token to revoke, and `true` asks for the default worker.
    return token_answer(ctx, **user, **membership, **org, in.login_way, stored->token_hash, true);
  }

  // Accepts only membership tokens, since a login token does not say which organisation was
  // chosen. Membership, user and organisation are read again each time, so the refresh fails once
  // one of them is no longer found.
  Result<AuthTokens> refresh_token(const Context& ctx, const account::RefreshTokenInput& in) const override {
    if (!db_.is_open()) return fail(ae::ErrDatabaseRequired);
    const std::string presented = trimmed(in.refresh_token);
    if (presented.empty()) return fail(ae::ErrRefreshTokenRequired);
    auto stored = lookup_refresh_token(ctx, presented);
    if (!stored) return fail(stored.error());
    if (stored->kind != types::kRefreshTokenKindMembership || stored->uin == 0) {
      return fail(ae::ErrRefreshTokenInvalid);
    }
    auto membership = user_orgs_.get_by_uin(ctx, stored->uin);
    if (!membership) return fail(membership.error());
    if (!*membership) return fail(ae::ErrUserOrgNotFound);
    auto user = users_.get_by_id(ctx, (*membership)->user_id);
    if (!user) return fail(user.error());
    if (!*user) return fail(ae::ErrUserNotFound);
    auto org = orgs_.get_by_id(ctx, (*membership)->org_id);
    if (!org) return fail(org.error());
    if (!*org) return fail(ae::ErrOrgNotFound);
    return token_answer(ctx, **user, **membership, **org, static_cast<int>(stored->login_way), stored->token_hash,
                        false);
  }

  Result<account::AuthSessionOutput> auth_session(const Context& ctx) const override {
    if (!db_.is_open()) return fail(ae::ErrDatabaseRequired);
    const auto caller = api::auth::from_context(ctx).caller;
    // All three are needed: a caller may be present without being authenticated, and a uin of 0
    // names no membership.
    if (!caller || caller->state != types::kAuthStateSucc || caller->uin == 0) {
      return fail(ae::ErrLoginRequired);
    }
    auto membership = user_orgs_.get_by_uin_and_org_id(ctx, caller->uin, caller->org_id);
    if (!membership) return fail(membership.error());
    if (!*membership) {
      // When the uin and organisation do not match a membership together, the uin alone decides,
      // and the session shows that membership's own organisation.
      membership = user_orgs_.get_by_uin(ctx, caller->uin);
      if (!membership) return fail(membership.error());
      if (!*membership) return fail(ae::ErrUserOrgNotFound);
    }
    auto user = users_.get_by_id(ctx, (*membership)->user_id);
    if (!user) return fail(user.error());
    if (!*user) return fail(ae::ErrUserNotFound);
    auto org = orgs_.get_by_id(ctx, (*membership)->org_id);
    if (!org) return fail(org.error());
    if (!*org) return fail(ae::ErrOrgNotFound);
    types::User u = std::move(**user);
    if (is_image_reference(u.avatar_url)) {
      // Best effort: if the reference cannot be resolved, the session is still answered, with the
      // avatar as stored.
      if (auto urls = resolve_single_avatar_map(ctx, db_, (*membership)->org_id, u.avatar_url); urls) {
        u.avatar_url = display_image(u.avatar_url, *urls);
      }
    }
    return session_view(ctx, u, **membership, **org);
  }

  Result<AuthTokens> create_organization(const Context&, const account::CreateOrganizationInput&) const override {
    return fail(ae::ErrNotImplementedEdition);
  }
  Result<AuthTokens> switch_organization(const Context&, const account::SwitchOrganizationInput&) const override {
    return fail(ae::ErrNotImplementedEdition);
  }

 private:
  // ---- Housekeeping and the throttle ----

  void housekeeping(const Context& ctx, TimePoint now) const {
    // A failed cleanup is logged and the request goes on. Expired rows left behind do not prolong
    // a lockout, because check_throttle compares the window's end itself.
    if (auto st = infra::db::delete_expired_auth_refresh_tokens(ctx, db_, now); !st) {
      logs::warnf("cleanup expired auth refresh tokens failed: {}", st.error().message());
    }
    if (auto st = infra::db::delete_expired_auth_login_attempts(ctx, db_, now); !st) {
      logs::warnf("cleanup expired auth login attempts failed: {}", st.error().message());
    }
    if (auto st = infra::db::delete_expired_auth_phone_verification_codes(ctx, db_, now); !st) {
      logs::warnf("cleanup expired auth phone verification codes failed: {}", st.error().message());
    }
  }

  Status check_throttle(const Context& ctx, const std::string& identifier, TimePoint now) const {
    housekeeping(ctx, now);
    auto row = infra::db::get_auth_login_attempt(ctx, db_, identifier);
    if (!row) return fail(row.error());
    // Both conditions must hold. Five failures with the window's end still ahead refuse the
    // attempt; once `now` reaches the end, the same row no longer blocks.
    if (*row && (*row)->window_expires_at > now && (*row)->failure_count >= kMaxLoginFailures) {
      return fail(ae::ErrLoginAttemptsExceeded);
    }
    return {};
  }

  // One statement counts the failure, so simultaneous failures are all counted.
  void record_failure(const Context& ctx, const std::string& identifier, TimePoint now) const {
    // A failure that cannot be saved is only logged, so the caller still gets the answer about the
    // wrong password or code.
    if (auto r = infra::db::record_auth_login_failure(ctx, db_, identifier, now, now + kLoginWindow); !r) {
      logs::warnf("recordLoginFailure: save login attempt failed: {}", r.error().message());
    }
  }

  void clear_failures(const Context& ctx, const std::string& identifier) const {
    if (auto st = infra::db::delete_auth_login_attempt(ctx, db_, identifier); !st) {
      logs::warnf("clearLoginFailures: clear login attempt counter failed: {}", st.error().message());
    }
  }

  // ---- Refresh tokens ----

  Result<NewRefreshToken> new_refresh_token(std::uint64_t key, std::string_view kind, int login_way,
                                            TimePoint now) const {
    // 32 random bytes become 43 characters of unpadded, URL-safe base64.
    auto bytes = platform::crypto::random_bytes(32);
    if (!bytes) return fail(platform::wrap(bytes.error(), "generate random token"));
    NewRefreshToken t;
    t.token = platform::base64::RawUrl.encode(*bytes);
    t.row.token_hash = token_hash(t.token);
    // The column holds a user id for the login kind and a membership id for the membership kind,
    // so readers must look at `kind` before they use it.
    t.row.uin = key;
    t.row.kind = std::string(kind);
    t.row.login_way = login_way;
    t.row.expires_at = now + kRefreshTokenTTL;
    return t;
  }

  // Writes through the handle it is given: token_answer passes its transaction, so that the new
  // row commits together with the revocation.
  Status store_refresh_token(const Context& ctx, const sql::Db& db, types::AuthRefreshToken& row) const {
    if (auto st = infra::db::create_auth_refresh_token(ctx, db, row); !st) {
      return fail(platform::wrap(st.error(), "store refresh token"));
    }
    return {};
  }

  // The clear token; only its hash is stored.
  Result<std::string> issue_refresh_token(const Context& ctx, const sql::Db& db, std::uint64_t key,
                                          std::string_view kind, int login_way) const {
    const TimePoint now = clock_.now();
    auto t = new_refresh_token(key, kind, login_way, now);
    if (!t) return fail(t.error());
    housekeeping(ctx, now);
    if (auto st = store_refresh_token(ctx, db, t->row); !st) return fail(st.error());
    return std::move(t->token);
  }

  // Only reads: the token is not used up until token_answer revokes it, so a request that fails in
  // between leaves it valid. The returned row holds the hash needed for that step.
  Result<types::AuthRefreshToken> lookup_refresh_token(const Context& ctx, const std::string& presented) const {
    const TimePoint now = clock_.now();
    housekeeping(ctx, now);
    auto row = infra::db::get_active_auth_refresh_token(ctx, db_, token_hash(presented), now);
    if (!row) return fail(row.error());
    if (!*row) return fail(ae::ErrRefreshTokenInvalid);
    return std::move(**row);
  }

  // ---- Answers ----

  Result<std::vector<AuthOrgInfo>> org_list(const Context& ctx, std::uint64_t user_id,
                                            const std::string& user_name) const {
    std::vector<AuthOrgInfo> out;
    auto memberships = user_orgs_.list_by_user_id(ctx, user_id);
    if (!memberships) return fail(memberships.error());
    if (memberships->empty()) return out;
    std::vector<std::uint64_t> ids;
    std::set<std::uint64_t> seen;
    for (const auto& m : *memberships) {
      // Each organisation is asked for once, even if several memberships point to it.
      if (seen.insert(m.org_id).second) ids.push_back(m.org_id);
    }
    auto orgs = orgs_.get_by_ids(ctx, ids);
    if (!orgs) return fail(orgs.error());
    // Holds pointers into `orgs`, which must stay alive and unchanged until the loop below is
    // done.
    std::map<std::uint64_t, const types::Organization*> by_id;
    for (const auto& o : *orgs) by_id[o.id] = &o;
    for (const auto& m : *memberships) {
      auto it = by_id.find(m.org_id);
      // A membership whose organisation was not returned is left out instead of failing the whole
      // list. The others keep the order of the memberships.
      if (it == by_id.end()) continue;
      AuthOrgInfo info = org_info_of(ctx, *it->second, m);
      info.uin_name = user_name;
      out.push_back(std::move(info));
    }
    return out;
  }

  AuthOrgInfo org_info_of(const Context& ctx, const types::Organization& o, const types::UserOrg& m) const {
    AuthOrgInfo info;
    info.id = o.id;
    info.public_id = o.public_id;
    info.code = o.code;
    info.name = o.name;
    info.logo = o.logo;
    if (is_image_reference(o.logo)) {
      // When the logo cannot be resolved, the stored reference set above stays in place.
      if (auto urls = resolve_single_org_logo_map(ctx, db_, m.org_id, o.logo); urls) {
        info.logo = display_image(o.logo, *urls);
      }
    }
    info.is_default = m.is_default;
    info.created_by_uin = o.created_by_uin;
    // The uin given to clients is the membership's id, the value that choose_uin expects back.
    info.uin = m.id;
    return info;
  }

  // Leaves the user token and uin unset, because no organisation is chosen yet; the client
  // continues with the refresh token.
  Result<AuthTokens> login_answer(const Context& ctx, const types::User& user, int login_way) const {
    auto token = issue_refresh_token(ctx, db_, user.id, types::kRefreshTokenKindLogin, login_way);
    if (!token) return fail(token.error());
    auto orgs = org_list(ctx, user.id, user.name);
    if (!orgs) return fail(orgs.error());
    AuthTokens out;
    out.login_status = std::string(account::kLoginStatusSuccess);
    out.refresh_token = std::move(*token);
    out.user_info = user_info_of(user);
    out.organizations = std::move(*orgs);
    return out;
  }

  // Like login_answer, with a login token to continue with, but with another status and no list of
  // organisations.
  Result<AuthTokens> need_create_company(const Context& ctx, const types::User& user, int login_way,
                                         std::string_view edition) const {
    auto token = issue_refresh_token(ctx, db_, user.id, types::kRefreshTokenKindLogin, login_way);
    if (!token) return fail(token.error());
    AuthTokens out;
    out.login_status = std::string(account::kLoginStatusNeedCreateCompany);
    out.refresh_token = std::move(*token);
    out.user_info = user_info_of(user);
    out.edition = std::string(edition);
    return out;
  }

  // The user token comes first, so a server without the secret leaves the presented token
  // usable; the revocation and the new token then commit together, so no failure after the
  // revocation loses the session. A revocation this call did not win is a used token.
  Result<AuthTokens> token_answer(const Context& ctx, const types::User& user, const types::UserOrg& membership,
                                  const types::Organization& org, int login_way, const std::string& presented_hash,
                                  bool ensure_worker) const {
    if (jwt_secret_.empty()) return fail(ae::ErrJWTSecretRequired);
    auto jwt = api::auth::generate_user_token({.uin = membership.id, .login_way = login_way}, kUserTokenTTL,
                                              jwt_secret_, clock_);
    if (!jwt) {
      // The token module has its own error for a missing secret. It is translated because callers
      // compare account errors by identity.
      if (platform::is(jwt.error(), api::auth::ErrUserTokenSecretRequired)) return fail(ae::ErrJWTSecretRequired);
      return fail(jwt.error());
    }
    const TimePoint now = clock_.now();
    // Made before the transaction, so a failure of the random source also leaves the presented
    // token usable.
    auto refresh = new_refresh_token(membership.id, types::kRefreshTokenKindMembership, login_way, now);
    if (!refresh) return fail(refresh.error());
    // Runs before the transaction opens because it works through db_; on SQLite a second
    // connection would wait for the transaction's write lock.
    housekeeping(ctx, now);
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      // Two requests with the same token may both pass the lookup. One revokes it; the other gets
      // false here, stores nothing and is told that the token is invalid.
      auto won = infra::db::revoke_auth_refresh_token(ctx, tx, presented_hash, now);
      if (!won) return fail(won.error());
      if (!*won) return fail(ae::ErrRefreshTokenInvalid);
      return store_refresh_token(ctx, tx, refresh->row);
    });
    if (!st) return fail(st.error());

    // Runs after the commit, on db_: a worker that cannot be set up is logged and does not undo
    // the choice of organisation. Without a provisioner the step is skipped.
    if (ensure_worker && provisioner_) {
      if (auto w = provisioner_->ensure_default_worker_for_org(ctx, db_, org.id, membership.id); !w) {
        logs::warnf("ChooseUin: ensure default worker for org {}: {}", org.id, w.error().message());
      }
    }

    auto view = session_view(ctx, user, membership, org);
    if (!view) return fail(view.error());
    AuthTokens out;
    out.login_status = std::string(account::kLoginStatusSuccess);
    out.jwt_token = std::move(jwt->token);
    out.refresh_token = std::move(refresh->token);
    // The end of the user token, not of the refresh token, which lasts longer.
    out.expired_at = jwt->expires_at;
    out.uin = membership.id;
    out.user_info = std::move(view->user_info);
    out.org = std::move(view->org);
    out.organizations = std::move(view->organizations);
    return out;
  }

  Result<account::AuthSessionOutput> session_view(const Context& ctx, const types::User& user,
                                                  const types::UserOrg& membership,
                                                  const types::Organization& org) const {
    // Shared by auth_session and token_answer, so both describe the user and the organisations in
    // the same way.
    auto orgs = org_list(ctx, user.id, user.name);
    if (!orgs) return fail(orgs.error());
    account::AuthSessionOutput out;
    out.organizations = std::move(*orgs);
    out.org = org_info_of(ctx, org, membership);
    out.user_info = user_info_of(user);
    out.user_info.uin_name = user.name;
    return out;
  }

  // ---- New users ----

  Status assign_default_org(const Context& ctx, const types::User& user) const {
    // Membership, root department and the link between them are written in one transaction, so a
    // failure leaves no member without a department.
    return db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto org = orgs_.with_tx(tx).get_by_code(ctx, std::string(kDefaultOrgCode));
      if (!org) return fail(platform::wrap(org.error(), "query default org"));
      if (!*org) return fail(ErrDefaultOrgMissing);
      const UserOrgRepo memberships = user_orgs_.with_tx(tx);
      auto existing = memberships.get_by_user_id_and_org_id(ctx, user.id, (*org)->id);
      if (!existing) return fail(existing.error());
      // An existing membership counts as success and its departments are left as they are, so a
      // repeated call adds nothing.
      if (*existing) return {};
      types::UserOrg m;
      m.user_id = user.id;
      m.org_id = (*org)->id;
      m.is_default = true;
      // Must come before the department link, which takes its uin from m.id.
      if (auto st = memberships.create(ctx, m); !st) return st;
      const DepartmentRepo departments = departments_.with_tx(tx);
      auto root = departments.get_default_root(ctx, (*org)->id);
      if (!root) return fail(root.error());
      types::Department dept;
      if (*root) {
        dept = std::move(**root);
      } else {
        // The organisation has no root department yet, so one is made under the organisation's
        // name; parent 0 puts it at the top.
        dept.name = (*org)->name;
        dept.parent_id = 0;
        dept.sort = kRootSort;
        dept.org_id = (*org)->id;
        if (auto st = departments.create(ctx, dept); !st) return st;
      }
      types::MemberDepartment link;
      link.uin = m.id;
      link.org_id = (*org)->id;
      link.department_id = dept.id;
      link.is_primary = true;
      return member_depts_.with_tx(tx).create(ctx, link);
    });
  }

  // Must stay ahead of the repositories: members are initialised in the order of declaration, and
  // the repositories are built from db_ after the constructor's own parameter has been moved from.
  sql::Db db_;
  std::string jwt_secret_;
  std::shared_ptr<const infra::sms::SmsSender> sms_;
  std::string default_phone_code_;
  std::shared_ptr<const account::WorkerProvisioner> provisioner_;
  UserRepo users_;
  OrgRepo orgs_;
  UserOrgRepo user_orgs_;
  DepartmentRepo departments_;
  MemberDeptRepo member_depts_;
  // A reference, so a clock passed in the options must outlive the adapter.
  const platform::Clock& clock_;
  std::function<Result<std::uint64_t>(std::uint64_t)> random_int_;
};

}  // namespace

// The lower-case form is used for storing, for lookups and as the throttle key, so they agree
// whatever the user typed. Only a bare address passes; one with a display name around it is
// refused.
Result<std::string> normalize_login_email(std::string_view email) {
  std::string e = platform::to_lower(platform::trim_space(email));
  if (e.empty()) return fail(ae::ErrEmailRequired);
  if (e.find('@') == std::string::npos || !platform::is_bare_mail_address(e)) return fail(ae::ErrInvalidEmailFormat);
  return e;
}

Result<std::string> normalize_login_phone(std::string_view phone) {
  return normalize_mobile_phone(phone, ae::ErrPhoneRequired, ae::ErrInvalidPhoneFormat);
}

// The first broken rule decides the error: blank, then length, then forbidden characters in the
// order they occur, then variety. The password is never trimmed, so a space at either end is
// refused like one in the middle.
Status validate_password(std::string_view password) {
  if (platform::trim_space(password).empty()) return fail(ae::ErrPasswordRequired);
  if (password.size() < kPasswordMinBytes) return fail(ae::ErrPasswordTooShort);
  if (password.size() > kPasswordMaxBytes) return fail(ae::ErrPasswordTooLong);
  bool digit = false, upper = false, lower = false, special = false;
  // Walks code points, not bytes, because the test for Chinese characters needs the whole
  // character.
  for (std::string_view rest = password; !rest.empty();) {
    const auto [r, width] = platform::decode_rune(rest);
    rest.remove_prefix(width);
    if (r >= 0x4E00 && r <= 0x9FFF) return fail(ae::ErrPasswordContainsChinese);
    if (r == ' ' || r == '\t' || r == '\n' || r == '\r') return fail(ae::ErrPasswordContainsWhitespace);
    if (r >= '0' && r <= '9') {
      digit = true;
    } else if (r >= 'A' && r <= 'Z') {
      upper = true;
    } else if (r >= 'a' && r <= 'z') {
      lower = true;
    } else {
      // Everything not matched above counts as special: punctuation, but also letters outside
      // ASCII that the Chinese range does not cover.
      special = true;
    }
  }
  // Three of the four kinds are needed: "abcd1234" has two and fails, "Abcd1234" has three and
  // passes.
  if (int(digit) + int(upper) + int(lower) + int(special) < 3) return fail(ae::ErrPasswordStrength);
  return {};
}

// The sender and the provisioner may be null, as both are tested before use. Without a sender,
// phone login depends on the default code in the options.
std::shared_ptr<const account::AuthProvider> new_auth(platform::sql::Db db, std::string_view jwt_secret,
                                                      std::shared_ptr<const infra::sms::SmsSender> sms,
                                                      std::shared_ptr<const account::WorkerProvisioner> provisioner,
                                                      AuthOptions options) {
  return std::make_shared<const AuthAdapter>(std::move(db), jwt_secret, std::move(sms), std::move(provisioner),
                                             std::move(options));
}

}  // namespace malvoss::adapter
