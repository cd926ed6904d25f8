// Accounts and login sessions.
#include <fmt/format.h>

#include "controlplane/store/store.hpp"
#include "controlplane/store/internal.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::store {

namespace sql = platform::sql;
using detail::blank;
using detail::find_one;
using platform::fail;
using platform::go_quote;
using platform::wrap;

namespace {


}  // namespace

// Keeps users and their login sessions in the database, with each method making its own call
// through db() and wrapping failures with the action that failed. Lookups have three outcomes: an
// error when the query fails, an empty optional when nothing matches, and the record otherwise.
// Sessions are looked up by the hash of their token, and expired ones are filtered out by the
// query, not deleted by it. Changing a password leaves the user's sessions in place; ending them
// takes a separate call to one of the delete methods.
Result<std::int64_t> Store::count_users(const Context& ctx) {
  auto n = sql::count<User>(ctx, db());
  if (!n) return fail(wrap(n.error(), "count users"));
  return n;
}

// Works on its own copy of the user and returns it, so the caller must use the result to see the
// normalized email and the generated id.
Result<User> Store::create_user(const Context& ctx, User user) {
  // Normalized before the empty check, the lookup and the insert, so all three see the same form
  // that user_by_email searches for.
  user.email = normalize_email(user.email);
  if (user.email.empty()) return fail("user email is required");
  const sql::Db handle = db();
  auto existing = find_one<User>(ctx, handle, sql::where("email = ?", {user.email}));
  if (!existing) return fail(wrap(existing.error(), fmt::format("lookup user {}", go_quote(user.email))));
  // The outer result tells whether the query worked and the inner optional whether a user was
  // found, so a failed lookup is not mistaken for a free address.
  if (*existing) return fail(fmt::format("create user {}: email already registered", go_quote(user.email)));
  // An id supplied by the caller is kept; only a blank one is replaced.
  if (blank(user.id)) user.id = platform::crypto::uuid_v4();
  if (auto st = sql::create(ctx, handle, user); !st) {
    return fail(wrap(st.error(), fmt::format("create user {}", go_quote(user.email))));
  }
  return user;
}

Result<std::optional<User>> Store::user_by_email(const Context& ctx, std::string_view email) {
  // Stored addresses were normalized by create_user, so the argument must go through the same
  // function or a different spelling would miss.
  auto u = find_one<User>(ctx, db(), sql::where("email = ?", {normalize_email(email)}));
  if (!u) return fail(wrap(u.error(), "lookup user by email"));
  return u;
}

Result<std::optional<User>> Store::user_by_id(const Context& ctx, std::string_view id) {
  auto u = find_one<User>(ctx, db(), sql::where("id = ?", {id}));
  if (!u) return fail(wrap(u.error(), fmt::format("lookup user {}", go_quote(id))));
  return u;
}

Result<std::optional<User>> Store::first_admin_user(const Context& ctx) {
  sql::Query q = sql::where("role = ? AND status = ?", {"admin", "active"});
  // The oldest active admin wins, and the id breaks ties: of two created at the same instant with
  // ids "a" and "b", "a" is returned each time.
  q.order = "created_at ASC, id ASC";
  auto u = find_one<User>(ctx, db(), q);
  if (!u) return fail(wrap(u.error(), "lookup first admin"));
  return u;
}

// Stores the hash exactly as given, so hashing must be done by the caller.
Status Store::update_user_password(const Context& ctx, std::string_view user_id, std::string_view password_hash) {
  if (blank(user_id) || blank(password_hash)) return fail("user id and password hash are required");
  auto n = sql::update<User>(ctx, db(), sql::where("id = ?", {user_id}),
                             {sql::set("password_hash", password_hash), sql::set("updated_at", now())});
  if (!n) return fail(wrap(n.error(), fmt::format("update password for user {}", go_quote(user_id))));
  // An update that matches no row is not a database error, so the count is what reveals an unknown
  // user.
  if (*n == 0) return fail(ErrUserNotFound);
  return {};
}

Result<UserSession> Store::create_session(const Context& ctx, std::string_view user_id, std::string_view token_hash,
                                          std::string_view user_agent, platform::Duration lifetime) {
  if (blank(user_id)) return fail("session user id is required");
  if (blank(token_hash)) return fail("session token hash is required");
  // One clock reading serves all three times, so created_at and last_seen_at are equal and the
  // expiry is measured from the same instant.
  const TimePoint now = this->now();
  UserSession s;
  s.id = platform::crypto::uuid_v4();
  s.user_id = std::string(user_id);
  s.token_hash = std::string(token_hash);
  s.user_agent = std::string(user_agent);
  // The cast drops any fraction finer than a microsecond, so 1,500 nanoseconds would add 1
  // microsecond. The lifetime is not checked: zero gives an expiry equal to now, and the lookups
  // below never return such a session.
  s.expires_at = now + std::chrono::duration_cast<std::chrono::microseconds>(lifetime);
  s.last_seen_at = now;
  s.created_at = now;
  if (auto st = sql::create(ctx, db(), s); !st) {
    return fail(wrap(st.error(), fmt::format("create session for user {}", go_quote(user_id))));
  }
  return s;
}

Result<std::optional<UserSession>> Store::session_by_token_hash(const Context& ctx, std::string_view token_hash) {
  // A blank hash means no session here, not an error as in create_session, so a caller can treat
  // it like an unknown token.
  if (blank(token_hash)) return std::optional<UserSession>();
  // The comparison is strict: a session expiring at 12:00:00 is already gone when the clock reads
  // exactly 12:00:00.
  auto s = find_one<UserSession>(ctx, db(), sql::where("token_hash = ? AND expires_at > ?", {token_hash, now()}));
  if (!s) return fail(wrap(s.error(), "lookup session"));
  return s;
}

// Fetches the session and its owner's role and status in one query, sparing a second lookup. A
// status other than active does not hide the session; it is returned for the caller to judge.
Result<std::optional<SessionAccount>> Store::session_account_by_token_hash(const Context& ctx,
                                                                         std::string_view token_hash) {
  if (blank(token_hash)) return std::optional<SessionAccount>();
  const sql::Db handle = db();
  const sql::Dialect d = handle.dialect();
  // The session columns are qualified with their table because users also has an id. The inner
  // join means that a session whose user row is missing yields no result.
  const std::string text = "SELECT " + sql::select_columns(d, UserSession::table().def(), "user_sessions") +
                           ",users.role AS account_role,users.status AS account_status"
                           " FROM user_sessions JOIN users ON users.id = user_sessions.user_id"
                           " WHERE user_sessions.token_hash = ? AND user_sessions.expires_at > ?";
  auto row = handle.query_row(ctx, text, {token_hash, now()});
  if (!row) {
    // The row is queried directly here, so the no-rows error has to be turned into an empty
    // optional by hand.
    if (platform::is(row.error(), sql::ErrNoRows)) return std::optional<SessionAccount>();
    return fail(wrap(row.error(), "lookup session"));
  }
  SessionAccount out;
  if (auto st = sql::read_record(*row, out.session); !st) return fail(wrap(st.error(), "lookup session"));
  // Read as optional so that a NULL column is not an error; it becomes an empty string below,
  // which matches neither "admin" nor "active".
  auto role = row->get<std::optional<std::string>>("account_role");
  auto status = row->get<std::optional<std::string>>("account_status");
  if (!role) return fail(wrap(role.error(), "lookup session"));
  if (!status) return fail(wrap(status.error(), "lookup session"));
  out.role = role->value_or("");
  out.status = status->value_or("");
  return std::optional<SessionAccount>(std::move(out));
}

// Writes both times as given and computes nothing, so the caller decides how far the expiry moves,
// and an earlier time shortens the session.
Status Store::touch_session(const Context& ctx, std::string_view session_id, TimePoint expires_at,
                            TimePoint last_seen) {
  if (blank(session_id)) return fail("session id is required");
  auto n = sql::update<UserSession>(ctx, db(), sql::where("id = ?", {session_id}),
                                    {sql::set("expires_at", expires_at), sql::set("last_seen_at", last_seen)});
  if (!n) return fail(wrap(n.error(), fmt::format("touch session {}", go_quote(session_id))));
  // The sentinel error is wrapped, so callers should test for it with platform::is and not compare
  // the message.
  if (*n == 0) return fail(wrap(ErrSessionNotFound, fmt::format("touch session {}", go_quote(session_id))));
  return {};
}

Status Store::delete_session(const Context& ctx, std::string_view session_id) {
  if (blank(session_id)) return fail("session id is required");
  // The number of removed rows is not examined, so deleting a session that is already gone
  // succeeds and the call can be repeated.
  if (auto n = sql::remove<UserSession>(ctx, db(), sql::where("id = ?", {session_id})); !n) {
    return fail(wrap(n.error(), fmt::format("delete session {}", go_quote(session_id))));
  }
  return {};
}

// Ends every session of the user, including the one making the request if it belongs to them;
// delete_other_user_sessions can spare one.
Status Store::delete_user_sessions(const Context& ctx, std::string_view user_id) {
  if (blank(user_id)) return fail("session user id is required");
  if (auto n = sql::remove<UserSession>(ctx, db(), sql::where("user_id = ?", {user_id})); !n) {
    return fail(wrap(n.error(), fmt::format("delete sessions for user {}", go_quote(user_id))));
  }
  return {};
}

Status Store::delete_other_user_sessions(const Context& ctx, std::string_view user_id,
                                         std::string_view keep_session_id) {
  if (blank(user_id)) return fail("session user id is required");
  // With sessions s1, s2 and s3 and s2 to keep, s1 and s3 are removed. A blank id to keep drops
  // the exception, so all three go, as with delete_user_sessions.
  sql::Query q = blank(keep_session_id) ? sql::where("user_id = ?", {user_id})
                                        : sql::where("user_id = ? AND id <> ?", {user_id, keep_session_id});
  if (auto n = sql::remove<UserSession>(ctx, db(), q); !n) {
    return fail(wrap(n.error(), fmt::format("delete other sessions for user {}", go_quote(user_id))));
  }
  return {};
}

}  // namespace malvoss::controlplane::store
