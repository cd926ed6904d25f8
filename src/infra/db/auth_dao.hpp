// Login-support records: refresh tokens, failed-login counters and one-time phone codes.
//
// Every function takes the request Context and a handle (the database or a transaction on it),
// runs one statement (the counter upsert and the save may need two) and begins no transaction of
// its own. Tokens and codes arrive hashed; every "now" comes from the caller's clock, while
// updated_at is the handle's clock. A token is active while live, unrevoked and expiring after
// now; a code while live, unused and expiring after now (a row expiring at now is expired).
//
// Consumption is decided in the statement: revoking a token and using a code change only a row
// that is still unrevoked or unused, and they report whether this call was the one that changed
// it, so of two requests racing with one token or code exactly one is told it won.
//
// The purges delete rows outright, soft-deleted ones included. None of these tables belongs to
// an organisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {

// ---- Refresh tokens ----

// Inserts; the id and times are written back. A repeated hash fails with a unique violation.
platform::Status create_auth_refresh_token(const platform::Context& ctx, const platform::sql::Db& db,
                                           types::AuthRefreshToken& token);
// The active token with this hash, lowest id first; nullopt when none.
platform::Result<std::optional<types::AuthRefreshToken>> get_active_auth_refresh_token(
    const platform::Context& ctx, const platform::sql::Db& db, std::string_view token_hash, platform::TimePoint now);
// Sets revoked_at on the live, unrevoked token with this hash. True when this call revoked it;
// false when it was revoked before (its first revocation time stays) or does not exist.
platform::Result<bool> revoke_auth_refresh_token(const platform::Context& ctx, const platform::sql::Db& db,
                                                 std::string_view token_hash, platform::TimePoint revoked_at);
// Deletes every token expired at or before now, or revoked.
platform::Status delete_expired_auth_refresh_tokens(const platform::Context& ctx, const platform::sql::Db& db,
                                                    platform::TimePoint now);

// ---- Failed-login counters ----

// The live counter of the identifier; nullopt when none.
platform::Result<std::optional<types::AuthLoginAttempt>> get_auth_login_attempt(const platform::Context& ctx,
                                                                                const platform::sql::Db& db,
                                                                                std::string_view identifier);
// Counts one failure in the statement itself: a live counter whose window ends after `now`
// gains one and keeps its window; otherwise (no counter, its window over, or a soft-deleted one)
// the counter restarts at 1 with the window ending at `window_expires_at`. Returns the counter as
// stored. Concurrent failures of one identifier are all counted. PostgreSQL and SQLite.
platform::Result<types::AuthLoginAttempt> record_auth_login_failure(const platform::Context& ctx,
                                                                    const platform::sql::Db& db,
                                                                    std::string_view identifier,
                                                                    platform::TimePoint now,
                                                                    platform::TimePoint window_expires_at);
// Whole-record save (id 0 inserts). A counter deleted meanwhile fails with ErrRecordDeleted
// rather than coming back; use record_auth_login_failure to count failures.
platform::Status save_auth_login_attempt(const platform::Context& ctx, const platform::sql::Db& db,
                                         types::AuthLoginAttempt& attempt);
// Deletes the identifier's counter rows, soft-deleted ones included.
platform::Status delete_auth_login_attempt(const platform::Context& ctx, const platform::sql::Db& db,
                                           std::string_view identifier);
// Deletes every counter whose window ended at or before now.
platform::Status delete_expired_auth_login_attempts(const platform::Context& ctx, const platform::sql::Db& db,
                                                    platform::TimePoint now);

// ---- Phone verification codes ----

// Inserts; the id and times are written back.
platform::Status create_auth_phone_verification_code(const platform::Context& ctx, const platform::sql::Db& db,
                                                     types::AuthPhoneVerificationCode& code);
// The newest active code of the phone (by created_at, then lowest id); nullopt when none. Older
// codes still inside their expiry are never returned.
platform::Result<std::optional<types::AuthPhoneVerificationCode>> get_active_auth_phone_verification_code(
    const platform::Context& ctx, const platform::sql::Db& db, std::string_view phone, platform::TimePoint now);
// Sets used_at on the live, unused code with this id. True when this call used it; false when it
// was used before (its first time of use stays) or does not exist.
platform::Result<bool> mark_auth_phone_verification_code_used(const platform::Context& ctx,
                                                              const platform::sql::Db& db, std::uint64_t id,
                                                              platform::TimePoint used_at);
// Deletes every code expired at or before now, or used.
platform::Status delete_expired_auth_phone_verification_codes(const platform::Context& ctx,
                                                              const platform::sql::Db& db, platform::TimePoint now);

}  // namespace malvoss::infra::db
