#include "worker/command/run/inbox/inbox.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "platform/text/text.hpp"

namespace malvoss::worker::command::run::inbox {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::wrap;
namespace sql = platform::sql;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS worker_run_inbox ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "topic TEXT NOT NULL, "
    "stream_seq INTEGER NOT NULL, "
    "command_id TEXT NOT NULL DEFAULT '', "
    "command TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "error_msg TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";

constexpr const char* kCreateNext =
    "CREATE TABLE worker_run_inbox_next ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "topic TEXT NOT NULL, "
    "stream_seq INTEGER NOT NULL, "
    "command_id TEXT NOT NULL DEFAULT '', "
    "command TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "error_msg TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL)";

constexpr const char* kColumns = "id, topic, stream_seq, command_id, command, status, error_msg, created_at, updated_at";

constexpr const char* kIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_inbox_command_id ON worker_run_inbox(command_id) WHERE command_id != ''",
    "CREATE INDEX IF NOT EXISTS idx_inbox_topic_stream_seq ON worker_run_inbox(topic, stream_seq)",
    "CREATE INDEX IF NOT EXISTS idx_inbox_topic_status_created ON worker_run_inbox(topic, status, created_at, id)",
};

Result<Record> scan_record(const sql::Row& row) {
  Record r;
  if (auto st = row.scan(r.id, r.topic, r.stream_seq, r.command_id, r.command, r.status, r.error_msg, r.created_at,
                         r.updated_at);
      !st) {
    return fail(st.error());
  }
  return r;
}

platform::Status ensure_column(const Context& ctx, const sql::Db& db) {
  auto rows = db.query(ctx, "PRAGMA table_info(worker_run_inbox)");
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto name = row.get<std::string>("name");
    if (!name) return fail(name.error());
    if (*name == "command_id") return {};
  }
  auto added = db.exec(ctx, "ALTER TABLE worker_run_inbox ADD COLUMN command_id TEXT NOT NULL DEFAULT ''");
  if (!added) return fail(added.error());
  return {};
}

// Files of the first layout made (topic, stream_seq) unique; one sequence may now carry
// several commands.
Result<bool> has_legacy_topic_seq_unique(const Context& ctx, const sql::Db& db) {
  auto indexes = db.query(ctx, "PRAGMA index_list(worker_run_inbox)");
  if (!indexes) return fail(indexes.error());
  for (const auto& idx : *indexes) {
    auto unique = idx.get<std::int64_t>("unique");
    auto name = idx.get<std::string>("name");
    if (!unique) return fail(unique.error());
    if (!name) return fail(name.error());
    if (*unique == 0) continue;
    // The name comes from the file's own catalogue; quote it as an identifier all the same.
    std::string quoted = "\"";
    for (char c : *name) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    quoted += '"';
    auto cols = db.query(ctx, "PRAGMA index_info(" + quoted + ")");
    if (!cols) return fail(cols.error());
    std::vector<std::string> names;
    for (const auto& col : *cols) {
      auto n = col.get<std::optional<std::string>>("name");
      if (!n) return fail(n.error());
      names.push_back(n->value_or(""));
    }
    if (names == std::vector<std::string>{"topic", "stream_seq"}) return true;
  }
  return false;
}

platform::Status migrate(const Context& ctx, const sql::Db& db) {
  if (auto r = db.exec(ctx, kCreateTable); !r) return fail(r.error());
  if (auto st = ensure_column(ctx, db); !st) return st;
  auto legacy = has_legacy_topic_seq_unique(ctx, db);
  if (!legacy) return fail(legacy.error());
  if (*legacy) {
    auto st = db.transaction(ctx, [](const sql::Db& tx) -> platform::Status {
      const Context bg = Context::background();
      const std::string copy = fmt::format("INSERT INTO worker_run_inbox_next ({0}) SELECT {0} FROM worker_run_inbox",
                                           kColumns);
      for (const std::string& stmt : {std::string(kCreateNext), copy, std::string("DROP TABLE worker_run_inbox"),
                                     std::string("ALTER TABLE worker_run_inbox_next RENAME TO worker_run_inbox")}) {
        if (auto r = tx.exec(bg, stmt); !r) return fail(r.error());
      }
      return {};
    });
    if (!st) return st;
  }
  for (const char* stmt : kIndexes) {
    if (auto r = db.exec(ctx, stmt); !r) return fail(r.error());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SQLiteRunInbox>> new_sqlite_run_inbox(const std::string& path, platform::Clock& clock) {
  sql::Options options;
  options.max_open = 1;
  options.max_idle = 1;
  options.busy_timeout = std::chrono::milliseconds(5000);
  // A command is acknowledged on the bus only after its row is committed: every commit must
  // survive a power loss.
  options.sqlite_pragmas = {"PRAGMA synchronous=FULL", "PRAGMA secure_delete=ON"};
  options.sqlite_create_mode = 0600;  // stored commands carry provider keys
  const Context bg = Context::background();
  auto db = sql::open_sqlite(bg, path, options);
  if (!db) return fail(wrap(db.error(), fmt::format("open inbox db {}", path)));
  if (auto st = migrate(bg, *db); !st) return fail(wrap(st.error(), "migrate inbox"));
  return std::unique_ptr<SQLiteRunInbox>(new SQLiteRunInbox(std::move(*db), clock));
}

std::int64_t SQLiteRunInbox::now_unix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

platform::Status SQLiteRunInbox::close() {
  // Waits for calls in progress; later calls fail as on a closed database.
  std::unique_lock lk(mu_);
  db_ = sql::Db();
  return {};
}

Result<PutResult> SQLiteRunInbox::put_if_absent(const Context& ctx, const std::string& topic, std::uint64_t stream_seq,
                                                const messaging::WorkerCommandEnvelope& command) {
  std::shared_lock lk(mu_);
  if (command.id.empty()) return fail("command_id is required");
  auto text = platform::json::encode(command);
  if (!text) return fail(wrap(text.error(), "marshal command"));
  const std::int64_t now = now_unix();
  auto res = db_.exec(ctx,
                      "INSERT OR IGNORE INTO worker_run_inbox (topic, stream_seq, command_id, command, status, "
                      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {topic, stream_seq, command.id, *text, kStatusPending, now, now});
  if (!res) return fail(wrap(res.error(), "insert inbox"));
  if (res->rows_affected == 1) {
    Record r;
    r.id = static_cast<std::uint64_t>(res->last_insert_id);
    r.topic = topic;
    r.stream_seq = stream_seq;
    r.command_id = command.id;
    r.command = std::move(*text);
    r.status = kStatusPending;
    r.created_at = now;
    r.updated_at = now;
    return PutResult{true, std::move(r)};
  }
  auto existing = get_by_command_id(ctx, command.id);
  if (!existing) return fail(existing.error());
  if (!*existing) {
    return fail(fmt::format("insert ignored but command_id {} was not found", platform::go_quote(command.id)));
  }
  return PutResult{false, std::move(**existing)};
}

Result<std::optional<Record>> SQLiteRunInbox::get_by_command_id(const Context& ctx, const std::string& id) {
  if (id.empty()) return std::optional<Record>{};
  auto rows = db_.query(ctx, fmt::format("SELECT {} FROM worker_run_inbox WHERE command_id = ? LIMIT 1", kColumns),
                        {id});
  if (!rows) return fail(wrap(rows.error(), "get inbox by command_id"));
  if (rows->empty()) return std::optional<Record>{};
  auto r = scan_record((*rows)[0]);
  if (!r) return fail(wrap(r.error(), "get inbox by command_id"));
  return std::optional<Record>(std::move(*r));
}

platform::Status SQLiteRunInbox::set_status(const Context& ctx, std::uint64_t id, const char* status,
                                            const std::string& error_text) {
  const bool terminal = std::string_view(status) == kStatusCompleted || std::string_view(status) == kStatusFailed;
  if (!terminal) {
    auto res = db_.exec(ctx, "UPDATE worker_run_inbox SET status = ?, error_msg = ?, updated_at = ? WHERE id = ?",
                        {status, error_text, now_unix(), id});
    if (!res) return fail(res.error());
    return {};
  }
  // The provider key is needed only while the command may still run; the finished record
  // serves de-duplication and status only. secure_delete zeroes the replaced bytes in the page,
  // and the checkpoint empties the WAL that still holds the page as it was first written.
  auto res = db_.exec(ctx,
                      "UPDATE worker_run_inbox SET status = ?, error_msg = ?, updated_at = ?, command = CASE "
                      "WHEN json_valid(command) AND json_type(command, '$.body.payload.model.api_key') IS NOT NULL "
                      "THEN json_replace(command, '$.body.payload.model.api_key', '') ELSE command END WHERE id = ?",
                      {status, error_text, now_unix(), id});
  if (!res) return fail(res.error());
  (void)db_.query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

platform::Status SQLiteRunInbox::mark_processing(const Context& ctx, std::uint64_t id) {
  std::shared_lock lk(mu_);
  return set_status(ctx, id, kStatusProcessing, "");
}

platform::Status SQLiteRunInbox::mark_completed(const Context& ctx, std::uint64_t id) {
  std::shared_lock lk(mu_);
  return set_status(ctx, id, kStatusCompleted, "");
}

platform::Status SQLiteRunInbox::mark_failed(const Context& ctx, std::uint64_t id, const std::string& error_text) {
  std::shared_lock lk(mu_);
  return set_status(ctx, id, kStatusFailed, error_text);
}

Result<std::vector<Record>> SQLiteRunInbox::get_non_terminal(const Context& ctx, const std::string& topic) {
  std::shared_lock lk(mu_);
  auto rows = db_.query(ctx,
                        fmt::format("SELECT {} FROM worker_run_inbox WHERE topic = ? AND status NOT IN (?, ?) "
                                    "ORDER BY created_at ASC, id ASC",
                                    kColumns),
                        {topic, kStatusCompleted, kStatusFailed});
  if (!rows) return fail(wrap(rows.error(), "query inbox"));
  std::vector<Record> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = scan_record(row);
    if (!r) return fail(wrap(r.error(), "scan inbox"));
    out.push_back(std::move(*r));
  }
  return out;
}

platform::Status SQLiteRunInbox::reset_processing(const Context& ctx, const std::string& topic) {
  std::shared_lock lk(mu_);
  auto res = db_.exec(ctx, "UPDATE worker_run_inbox SET status = ?, updated_at = ? WHERE topic = ? AND status = ?",
                      {kStatusPending, now_unix(), topic, kStatusProcessing});
  if (!res) return fail(res.error());
  return {};
}

Result<std::int64_t> SQLiteRunInbox::delete_terminal_before(const Context& ctx, const std::string& topic,
                                                            platform::TimePoint before) {
  std::shared_lock lk(mu_);
  const std::int64_t cutoff = std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count();
  auto res = db_.exec(ctx, "DELETE FROM worker_run_inbox WHERE topic = ? AND status IN (?, ?) AND updated_at < ?",
                      {topic, kStatusCompleted, kStatusFailed, cutoff});
  if (!res) return fail(res.error());
  return res->rows_affected;
}

Result<std::int64_t> SQLiteRunInbox::count_by_status(const Context& ctx, const std::string& topic,
                                                     const Status& status) {
  std::shared_lock lk(mu_);
  auto row = db_.query_row(ctx, "SELECT COUNT(*) FROM worker_run_inbox WHERE topic = ? AND status = ?",
                           {topic, status});
  if (!row) return fail(wrap(row.error(), fmt::format("count inbox by status {}", platform::go_quote(status))));
  auto n = row->get<std::int64_t>(0);
  if (!n) return fail(wrap(n.error(), fmt::format("count inbox by status {}", platform::go_quote(status))));
  return *n;
}

}  // namespace malvoss::worker::command::run::inbox
