// Which provider session (a runtime's own conversation) belongs to a conversation session of
// the system, per runtime, and whether it may still be resumed. Kept in the worker's state
// database beside the run inbox, over a connection of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "worker/agentrun/provider_session.hpp"

namespace malvoss::worker::runtimehost {

// Keys on the internal session id and the provider only: the work directory and the assistant
// are neither stored nor compared (teammates of one conversation share the runtime's session).
// A store without database (default-made) answers "nothing stored" and ignores writes.
class SQLiteSessionStore final : public agentrun::ProviderSessionStore {
 public:
  SQLiteSessionStore() = default;

  platform::Result<std::optional<agentrun::ProviderSessionBinding>> get_provider_session(
      const platform::Context& ctx, const agentrun::ProviderSessionKey& key) override;
  platform::Status mark_provider_session_failed(const platform::Context& ctx, const agentrun::ProviderSessionKey& key,
                                                const std::string& reason) override;
  platform::Status upsert_provider_session(const platform::Context& ctx,
                                           agentrun::ProviderSessionBinding& binding) override;
  platform::Status close();

 private:
  friend platform::Result<std::unique_ptr<SQLiteSessionStore>> new_sqlite_session_store(const std::string&);
  explicit SQLiteSessionStore(platform::sql::Db db) : db_(std::move(db)) {}
  platform::sql::Db db_;
};

// Opens the SQLite file at `path` (trimmed; created 0600 when missing): one connection, WAL,
// synchronous=FULL, a 5 s busy timeout; creates the table when missing. Errors: "session store
// db path is required", "open <path>: …", "migrate provider_sessions: …".
platform::Result<std::unique_ptr<SQLiteSessionStore>> new_sqlite_session_store(const std::string& path);

}  // namespace malvoss::worker::runtimehost
