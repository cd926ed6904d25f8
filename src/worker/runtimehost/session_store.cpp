/*
 * Persists, in one SQLite table, which provider session belongs to an internal session and
 * provider, with a status and last error. new_sqlite_session_store opens the database, creates the
 * table and hands the connection to the store; the other methods each run a single statement on
 * it. The caller's context is ignored throughout, so cancelling a run does not interrupt a read or
 * write. Without an open database, reads find nothing and writes report success.
 */
#include "worker/runtimehost/session_store.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/text/text.hpp"

namespace malvoss::worker::runtimehost {

using agentrun::ProviderSessionBinding;
using agentrun::ProviderSessionKey;
using platform::Context;
using platform::fail;
using platform::Result;
namespace sql = platform::sql;

namespace {

// The primary key pair is what the upsert's ON CONFLICT clause names, so the two must change
// together. It also limits a lookup to one row.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS provider_session_bindings ("
    "internal_session_id TEXT NOT NULL, "
    "provider TEXT NOT NULL, "
    "provider_session_id TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'active', "
    "last_error TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (internal_session_id, provider))";

// Only tests for whitespace; values that pass are stored untrimmed.
bool blank(const std::string& s) { return platform::trim_space(s).empty(); }

}  // namespace

Result<std::unique_ptr<SQLiteSessionStore>> new_sqlite_session_store(const std::string& raw_path) {
  const std::string path(platform::trim_space(raw_path));
  if (path.empty()) return fail("session store db path is required");
  sql::Options options;
  // A single connection makes this store's statements run one after another.
  options.max_open = 1;
  options.max_idle = 1;
  // Another connection to the same file may hold the lock, so a statement waits up to 5 seconds
  // before failing as busy.
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.sqlite_pragmas = {"PRAGMA synchronous=FULL"};
  options.sqlite_create_mode = 0600;  // the file also holds the run inbox's commands
  // The store's statements run without deadline: the caller's context is not passed on.
  const Context bg = Context::background();
  auto db = sql::open_sqlite(bg, path, options);
  if (!db) return fail(platform::wrap(db.error(), fmt::format("open {}", path)));
  if (auto r = db->exec(bg, kCreateTable); !r) return fail(platform::wrap(r.error(), "migrate provider_sessions"));
  // The constructor is private and reached through friendship, which std::make_unique would not
  // have.
  return std::unique_ptr<SQLiteSessionStore>(new SQLiteSessionStore(std::move(*db)));
}

Result<std::optional<ProviderSessionBinding>> SQLiteSessionStore::get_provider_session(const Context&,
                                                                                        const ProviderSessionKey& key) {
  if (!db_.is_open()) return std::optional<ProviderSessionBinding>{};
  auto rows = db_.query(Context::background(),
                        "SELECT internal_session_id, provider, provider_session_id, status, last_error "
                        "FROM provider_session_bindings WHERE internal_session_id = ? AND provider = ?",
                        {key.internal_session_id, key.provider});
  if (!rows) return fail(rows.error());
  // A missing binding is a successful empty result, distinct from a failed query.
  if (rows->empty()) return std::optional<ProviderSessionBinding>{};
  ProviderSessionBinding b;
  // Targets are filled by position, so their order must follow the SELECT's column list.
  if (auto st = (*rows)[0].scan(b.internal_session_id, b.provider, b.provider_session_id, b.status, b.last_error);
      !st) {
    return fail(st.error());
  }
  return std::optional<ProviderSessionBinding>(std::move(b));
}

platform::Status SQLiteSessionStore::upsert_provider_session(const Context&, ProviderSessionBinding& binding) {
  if (!db_.is_open()) return {};
  // A binding lacking any of its three ids is skipped as success, leaving the table and the
  // caller's object unchanged.
  if (blank(binding.internal_session_id) || blank(binding.provider) || blank(binding.provider_session_id)) return {};
  // Written into the caller's binding, which therefore shows the status that was stored.
  if (binding.status.empty()) binding.status = agentrun::kProviderSessionActive;
  // A conflict overwrites status and error too, so storing a new session over a failed one with an
  // empty status makes it active again.
  auto r = db_.exec(Context::background(),
                    "INSERT INTO provider_session_bindings "
                    "(internal_session_id, provider, provider_session_id, status, last_error) VALUES (?, ?, ?, ?, ?) "
                    "ON CONFLICT(internal_session_id, provider) DO UPDATE SET "
                    "provider_session_id = excluded.provider_session_id, status = excluded.status, "
                    "last_error = excluded.last_error",
                    {binding.internal_session_id, binding.provider, binding.provider_session_id, binding.status,
                     binding.last_error});
  if (!r) return fail(r.error());
  return {};
}

platform::Status SQLiteSessionStore::mark_provider_session_failed(const Context&, const ProviderSessionKey& key,
                                                                  const std::string& reason) {
  if (!db_.is_open()) return {};
  // Updates only: with no row for the key nothing is inserted and the call still succeeds. The
  // provider session id is kept.
  auto r = db_.exec(Context::background(),
                    "UPDATE provider_session_bindings SET status = ?, last_error = ? "
                    "WHERE internal_session_id = ? AND provider = ?",
                    {agentrun::kProviderSessionFailed, reason, key.internal_session_id, key.provider});
  if (!r) return fail(r.error());
  return {};
}

// Swaps in an empty handle, after which the is_open checks make later calls behave as for a store
// without database. Calling it again is harmless.
platform::Status SQLiteSessionStore::close() {
  db_ = sql::Db();
  return {};
}

}  // namespace malvoss::worker::runtimehost
