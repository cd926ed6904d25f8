/*
 * Stores the records behind login: refresh tokens, failure counters and phone codes. Validity is
 * tested in the SQL conditions against a time the caller passes in, and a token or code is
 * consumed by an update whose condition no longer matches once it has run. Failure counting is a
 * single hand-written upsert, so starting, continuing and restarting a window are all decided
 * inside the database. Clean-up goes through one template that deletes rows for good.
 */
#include "infra/db/dao_support.hpp"
#include "infra/db/auth_dao.hpp"

#include <chrono>

#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::TimePoint;
using types::AuthLoginAttempt;
using types::AuthPhoneVerificationCode;
using types::AuthRefreshToken;

namespace {

using detail::done;

// Deletes rows outright, soft-deleted ones included.
template <sql::Record T>
Status purge(const Context& ctx, const sql::Db& db, std::string condition, sql::Args args) {
  // Model queries skip soft-deleted rows unless marked unscoped. Without the flag, rows that were
  // soft-deleted earlier would survive every purge and keep their unique values taken.
  sql::Query q = sql::where(std::move(condition), std::move(args));
  q.unscoped = true;
  return done(sql::remove<T>(ctx, db, q));
}

}  // namespace

// ---- Refresh tokens ----

Status create_auth_refresh_token(const Context& ctx, const sql::Db& db, AuthRefreshToken& token) {
  return sql::create(ctx, db, token);
}

Result<std::optional<AuthRefreshToken>> get_active_auth_refresh_token(const Context& ctx, const sql::Db& db,
                                                                      std::string_view token_hash, TimePoint now) {
  // The comparison is strict, so a token expiring exactly at now is no longer returned. The purge
  // below uses <= and takes over at that same instant.
  return sql::first<AuthRefreshToken>(
      ctx, db, sql::where("token_hash = ? AND revoked_at IS NULL AND expires_at > ?", {token_hash, now}));
}

Result<bool> revoke_auth_refresh_token(const Context& ctx, const sql::Db& db, std::string_view token_hash,
                                       TimePoint revoked_at) {
  // The revoked_at IS NULL test makes this a one-time switch: a second call matches no row, so it
  // neither moves the first revocation time nor counts as a success.
  auto n = sql::update<AuthRefreshToken>(ctx, db, sql::where("token_hash = ? AND revoked_at IS NULL", {token_hash}),
                                         {sql::set("revoked_at", revoked_at)});
  // An error and zero changed rows are different answers. Zero rows means the token was unknown,
  // deleted or already revoked, and comes back as false.
  if (!n) return fail(n.error());
  return *n > 0;
}

Status delete_expired_auth_refresh_tokens(const Context& ctx, const sql::Db& db, TimePoint now) {
  return purge<AuthRefreshToken>(ctx, db, "expires_at <= ? OR revoked_at IS NOT NULL", {now});
}

// ---- Failed-login counters ----

Result<std::optional<AuthLoginAttempt>> get_auth_login_attempt(const Context& ctx, const sql::Db& db,
                                                               std::string_view identifier) {
  return sql::first<AuthLoginAttempt>(ctx, db, sql::where("identifier = ?", {identifier}));
}

// Tries to insert a counter of 1, and lets the conflict on identifier turn that into an update of
// the existing row. No read comes first, so concurrent failures cannot both start from the same
// old count.
Result<AuthLoginAttempt> record_auth_login_failure(const Context& ctx, const sql::Db& db, std::string_view identifier,
                                                   TimePoint now, TimePoint window_expires_at) {
  const sql::Dialect d = db.dialect();
  // The statement relies on ON CONFLICT and RETURNING, which MySQL does not accept in this form,
  // so the call is refused before any SQL is sent.
  if (d == sql::Dialect::mysql) return fail("record login failure: not supported on mysql");
  const sql::TableDef& t = AuthLoginAttempt::table().def();
  platform::Clock& clock = db.options().clock ? *db.options().clock : platform::system_clock();
  // Row times come from the handle's clock, cut to microseconds, the finest step a PostgreSQL
  // timestamp holds. The window test uses the caller's now instead.
  const TimePoint stamp = std::chrono::floor<std::chrono::microseconds>(clock.now());
  // Columns carry the table name because inside DO UPDATE a bare name could mean either the stored
  // row or the excluded one, which PostgreSQL rejects as ambiguous.
  auto col = [&](std::string_view name) { return sql::quote_ident(d, t.name) + "." + sql::quote_ident(d, name); };
  // The counter goes on while it is live and its window is open; otherwise it starts again.
  const std::string open = "(" + col("deleted_at") + " IS NULL AND " + col("window_expires_at") + " > ?)";
  // Both CASE expressions read the row as it was before the update, so count and window always
  // take the same branch. With a window ending at 300, a failure at 299 adds one and keeps 300; a
  // failure at 300 restarts at 1 with the new end. A soft-deleted row is brought back by
  // deleted_at = NULL and gets a fresh created_at.
  const std::string q =
      "INSERT INTO " + sql::quote_ident(d, t.name) +
      " (created_at, updated_at, identifier, failure_count, window_expires_at) VALUES (?, ?, ?, 1, ?)"
      " ON CONFLICT (identifier) DO UPDATE SET"
      " failure_count = CASE WHEN " + open + " THEN " + col("failure_count") + " + 1 ELSE 1 END,"
      " window_expires_at = CASE WHEN " + open + " THEN " + col("window_expires_at") +
      " ELSE excluded.window_expires_at END,"
      " created_at = CASE WHEN " + col("deleted_at") + " IS NULL THEN " + col("created_at") +
      " ELSE excluded.created_at END,"
      " updated_at = excluded.updated_at, deleted_at = NULL"
      " RETURNING " + sql::select_columns(d, t);
  // Arguments follow the placeholders in text order: four for the inserted values, then now twice,
  // because the open-window test appears in two CASE expressions. Using that test again means
  // adding another now here.
  auto rows = db.query(ctx, q, {stamp, stamp, identifier, window_expires_at, now, now});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail("record login failure: no row returned");
  AuthLoginAttempt out;
  if (auto st = sql::read_record((*rows)[0], out); !st) return fail(st.error());
  return out;
}

Status save_auth_login_attempt(const Context& ctx, const sql::Db& db, AuthLoginAttempt& attempt) {
  return save_live(ctx, db, attempt);
}

Status delete_auth_login_attempt(const Context& ctx, const sql::Db& db, std::string_view identifier) {
  // The row is removed rather than soft-deleted, so the next failure inserts a new one.
  return purge<AuthLoginAttempt>(ctx, db, "identifier = ?", {identifier});
}

Status delete_expired_auth_login_attempts(const Context& ctx, const sql::Db& db, TimePoint now) {
  return purge<AuthLoginAttempt>(ctx, db, "window_expires_at <= ?", {now});
}

// ---- Phone verification codes ----

Status create_auth_phone_verification_code(const Context& ctx, const sql::Db& db, AuthPhoneVerificationCode& code) {
  return sql::create(ctx, db, code);
}

Result<std::optional<AuthPhoneVerificationCode>> get_active_auth_phone_verification_code(const Context& ctx,
                                                                                        const sql::Db& db,
                                                                                        std::string_view phone,
                                                                                        TimePoint now) {
  sql::Query q = sql::where("phone = ? AND used_at IS NULL AND expires_at > ?", {phone, now});
  // The newest code must come first, since only the first row is taken; a resent code thus
  // replaces an earlier one that has not yet expired.
  q.order = "created_at DESC";
  return sql::first<AuthPhoneVerificationCode>(ctx, db, q);
}

Result<bool> mark_auth_phone_verification_code_used(const Context& ctx, const sql::Db& db, std::uint64_t id,
                                                    TimePoint used_at) {
  // As with tokens, the used_at IS NULL test lets a single call succeed. Expiry is not checked
  // again here, so a caller has to get the code through the active lookup first.
  auto n = sql::update<AuthPhoneVerificationCode>(ctx, db, sql::where("id = ? AND used_at IS NULL", {id}),
                                                  {sql::set("used_at", used_at)});
  if (!n) return fail(n.error());
  return *n > 0;
}

Status delete_expired_auth_phone_verification_codes(const Context& ctx, const sql::Db& db, TimePoint now) {
  // Used codes go at once, even when their expiry is still ahead.
  return purge<AuthPhoneVerificationCode>(ctx, db, "expires_at <= ? OR used_at IS NOT NULL", {now});
}

}  // namespace malvoss::infra::db
