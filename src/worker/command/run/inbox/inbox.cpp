#include "worker/command/run/inbox/inbox.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/json/json.hpp"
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

bool terminal_status(std::string_view status) { return status == kStatusCompleted || status == kStatusFailed; }

}  // namespace

std::optional<EnvelopeIds> scan_envelope_ids(std::string_view text) {
  namespace json = platform::json;
  if (!json::valid(text)) return std::nullopt;
  json::Reader r(text);
  if (r.peek() != json::Kind::object) return std::nullopt;
  EnvelopeIds out;
  r.begin_object();
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "id") {
      if (r.peek() == json::Kind::string) out.id = std::string(r.string());
      else r.skip();
    } else if (key == "trace") {
      if (r.peek() != json::Kind::object) {
        r.skip();
        continue;
      }
      r.begin_object();
      std::string_view tkey;
      while (r.next_key(tkey)) {
        if (tkey == "run_id" && r.peek() == json::Kind::string) out.run_id = std::string(r.string());
        else r.skip();
      }
    } else {
      r.skip();
    }
  }
  return out;
}

Result<std::vector<RunRef>> RunInbox::find_non_terminal_runs(const Context& ctx, const std::string& topic,
                                                             const std::vector<std::string>& run_ids) {
  if (run_ids.empty()) return std::vector<RunRef>{};
  auto records = get_non_terminal(ctx, topic);
  if (!records) return fail(records.error());
  const std::unordered_set<std::string> wanted(run_ids.begin(), run_ids.end());
  std::unordered_map<std::string, RunRef> latest;
  for (const auto& rec : *records) {
    auto ids = scan_envelope_ids(rec.command);
    if (!ids || ids->run_id.empty() || !wanted.contains(ids->run_id)) continue;
    latest.insert_or_assign(ids->run_id, RunRef{rec.id, rec.stream_seq, std::move(ids->id), ids->run_id,
                                                rec.created_at, rec.updated_at});
  }
  std::vector<RunRef> out;
  out.reserve(latest.size());
  for (auto& [run_id, ref] : latest) out.push_back(std::move(ref));
  return out;
}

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

// A write waiting for the writer. The caller's context and strings outlive it: the caller
// waits in submit() until it is done.
struct SQLiteRunInbox::Write {
  bool insert = false;
  const Context* ctx = nullptr;
  std::int64_t now = 0;
  // insert
  const std::string* topic = nullptr;
  std::uint64_t stream_seq = 0;
  const messaging::WorkerCommandEnvelope* command = nullptr;
  std::string text;
  // mark
  std::uint64_t id = 0;
  const char* status = nullptr;
  const std::string* error_text = nullptr;

  bool terminal() const { return !insert && terminal_status(status); }
  bool done = false;
  std::uint64_t group = 0;
  platform::Status result;
  PutResult put;
};

Result<PutResult> SQLiteRunInbox::put_if_absent(const Context& ctx, const std::string& topic, std::uint64_t stream_seq,
                                                const messaging::WorkerCommandEnvelope& command) {
  std::shared_lock lk(mu_);
  if (command.id.empty()) return fail("command_id is required");
  auto text = platform::json::encode(command);
  if (!text) return fail(wrap(text.error(), "marshal command"));
  auto w = std::make_shared<Write>();
  w->insert = true;
  w->ctx = &ctx;
  w->now = now_unix();
  w->topic = &topic;
  w->stream_seq = stream_seq;
  w->command = &command;
  w->text = std::move(*text);
  if (auto st = submit(w); !st) return fail(st.error());
  return std::move(w->put);
}

Result<std::optional<Record>> SQLiteRunInbox::get_by_command_id(const sql::Db& db, const Context& ctx,
                                                                const std::string& id) {
  if (id.empty()) return std::optional<Record>{};
  auto rows = db.query(ctx, fmt::format("SELECT {} FROM worker_run_inbox WHERE command_id = ? LIMIT 1", kColumns),
                       {id});
  if (!rows) return fail(wrap(rows.error(), "get inbox by command_id"));
  if (rows->empty()) return std::optional<Record>{};
  auto r = scan_record((*rows)[0]);
  if (!r) return fail(wrap(r.error(), "get inbox by command_id"));
  return std::optional<Record>(std::move(*r));
}

platform::Status SQLiteRunInbox::set_status(const Context& ctx, std::uint64_t id, const char* status,
                                            const std::string& error_text) {
  auto w = std::make_shared<Write>();
  w->ctx = &ctx;
  w->now = now_unix();
  w->id = id;
  w->status = status;
  w->error_text = &error_text;
  return submit(w);
}

// Group commit: a write joins the queue, and whoever then holds the writer writes the whole
// queue in one transaction; a caller finding its write done by another returns that result.
// A group holding an insert or a terminal mark commits with a full sync. One of only
// "processing" marks commits without one: start-up turns "processing" back to "pending", so
// losing such a mark to a power cut changes nothing, and the next synced commit makes it
// durable with everything before it.
platform::Status SQLiteRunInbox::submit(const std::shared_ptr<Write>& w) {
  {
    std::lock_guard q(queue_mu_);
    queued_.push_back(w);
  }
  std::unique_lock lk(write_mu_);
  if (!w->done) write_group();
  if (w->result && w->terminal() && checkpointed_group_ < w->group) {
    // Finished in a group with an insert (synced by its commit): the key still lies in the WAL.
    if (checkpoint()) checkpointed_group_ = groups_;
  }
  return w->result;
}

// The provider key is needed only while the command may still run. secure_delete zeroed the
// replaced bytes in the page; the checkpoint empties the WAL that still holds the page as it
// was first written. One checkpoint serves every group committed before it. False when it did
// not complete (another connection held the file past the busy timeout).
bool SQLiteRunInbox::checkpoint() {
  auto row = db_.query_row(Context::background(), "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!row) return false;
  auto busy = row->get<std::int64_t>(0);
  return busy && *busy == 0;
}

platform::Status SQLiteRunInbox::ensure_full_sync() {
  if (!relaxed_) return {};
  if (auto r = db_.exec(Context::background(), "PRAGMA synchronous=FULL"); !r) return fail(r.error());
  relaxed_ = false;
  return {};
}

void SQLiteRunInbox::write_group() {
  std::vector<std::shared_ptr<Write>> batch;
  {
    std::lock_guard q(queue_mu_);
    batch.swap(queued_);
  }
  if (batch.empty()) return;
  const std::uint64_t group = ++groups_;
  const Context bg = Context::background();
  auto settle = [&](const platform::Status& st) {
    for (auto& w : batch) {
      if (!st && w->result) w->result = w->insert ? fail(wrap(st.error(), "insert inbox")) : st;
      w->group = group;
      w->done = true;
    }
  };
  bool inserts = false;
  bool terminal = false;
  for (const auto& w : batch) {
    inserts = inserts || w->insert;
    terminal = terminal || w->terminal();
  }
  // Without inserts the commit need not sync: "processing" marks need no durability, and
  // finished marks are made durable by the checkpoint that follows (it syncs the WAL before
  // copying it into the database file).
  if (inserts) {
    if (auto st = ensure_full_sync(); !st) return settle(st);
  } else if (!relaxed_) {
    // Failing to relax only costs the sync.
    relaxed_ = db_.exec(bg, "PRAGMA synchronous=NORMAL").has_value();
  }

  auto tx = db_.begin(bg);
  if (!tx) {
    (void)ensure_full_sync();
    return settle(fail(tx.error()));
  }
  if (batch.size() == 1) {
    batch[0]->result = apply(tx->db(), *batch[0]);
  } else {
    // Each write in a savepoint of its own: one failing leaves the others in the group.
    for (auto& w : batch) {
      w->result = tx->db().transaction(*w->ctx, [&](const sql::Db& sp) { return apply(sp, *w); });
    }
  }
  auto committed = tx->commit();
  (void)ensure_full_sync();
  if (committed && terminal && !inserts) {
    if (!checkpoint()) {
      // The WAL may not have been synced: write the finished marks again, synced. They are
      // idempotent (same status, text, time; the key is already blank).
      auto again = ensure_full_sync();
      if (again) {
        auto redo = db_.begin(bg);
        if (!redo) again = fail(redo.error());
        for (auto& w : batch) {
          if (!again) break;
          if (w->terminal() && w->result) w->result = apply(redo->db(), *w);
        }
        if (again) again = redo->commit();
      }
      if (!again) committed = again;
    } else {
      checkpointed_group_ = group;
    }
  }
  settle(committed);
  if (!committed) return;
  std::lock_guard c(cache_mu_);
  ++cache_epoch_;
  for (const auto& w : batch) {
    if (!w->result) continue;
    if (w->insert) {
      if (w->put.inserted && w->put.record) {
        ids_.insert_or_assign(w->put.record->id,
                              CachedIds{w->stream_seq, w->command->id, w->command->trace.run_id, w->now});
      }
    } else if (w->terminal()) {
      ids_.erase(w->id);
    } else if (auto it = ids_.find(w->id); it != ids_.end()) {
      it->second.updated_at = w->now;
    }
  }
}

platform::Status SQLiteRunInbox::apply(const sql::Db& tx, Write& w) {
  if (w.insert) {
    auto res = tx.exec(*w.ctx,
                       "INSERT OR IGNORE INTO worker_run_inbox (topic, stream_seq, command_id, command, status, "
                       "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {*w.topic, w.stream_seq, w.command->id, w.text, kStatusPending, w.now, w.now});
    if (!res) return fail(wrap(res.error(), "insert inbox"));
    if (res->rows_affected == 1) {
      Record r;
      r.id = static_cast<std::uint64_t>(res->last_insert_id);
      r.topic = *w.topic;
      r.stream_seq = w.stream_seq;
      r.command_id = w.command->id;
      r.command = std::move(w.text);
      r.status = kStatusPending;
      r.created_at = w.now;
      r.updated_at = w.now;
      w.put = PutResult{true, std::move(r)};
      return {};
    }
    auto existing = get_by_command_id(tx, *w.ctx, w.command->id);
    if (!existing) return fail(existing.error());
    if (!*existing) {
      return fail(fmt::format("insert ignored but command_id {} was not found", platform::go_quote(w.command->id)));
    }
    w.put = PutResult{false, std::move(**existing)};
    return {};
  }
  if (!w.terminal()) {
    auto res = tx.exec(*w.ctx, "UPDATE worker_run_inbox SET status = ?, error_msg = ?, updated_at = ? WHERE id = ?",
                       {w.status, *w.error_text, w.now, w.id});
    if (!res) return fail(res.error());
    return {};
  }
  // A finished record serves de-duplication and status only: its provider key is blanked.
  auto res = tx.exec(*w.ctx,
                     "UPDATE worker_run_inbox SET status = ?, error_msg = ?, updated_at = ?, command = CASE "
                     "WHEN json_valid(command) AND json_type(command, '$.body.payload.model.api_key') IS NOT NULL "
                     "THEN json_replace(command, '$.body.payload.model.api_key', '') ELSE command END WHERE id = ?",
                     {w.status, *w.error_text, w.now, w.id});
  if (!res) return fail(res.error());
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
  std::lock_guard w(write_mu_);
  if (auto st = ensure_full_sync(); !st) return st;
  auto res = db_.exec(ctx, "UPDATE worker_run_inbox SET status = ?, updated_at = ? WHERE topic = ? AND status = ?",
                      {kStatusPending, now_unix(), topic, kStatusProcessing});
  // The kept times of the records it touched are stale; read them again when asked.
  std::lock_guard c(cache_mu_);
  ++cache_epoch_;
  ids_.clear();
  if (!res) return fail(res.error());
  return {};
}

Result<std::int64_t> SQLiteRunInbox::delete_terminal_before(const Context& ctx, const std::string& topic,
                                                            platform::TimePoint before) {
  std::shared_lock lk(mu_);
  std::lock_guard w(write_mu_);
  if (auto st = ensure_full_sync(); !st) return fail(st.error());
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

Result<std::vector<RunRef>> SQLiteRunInbox::find_non_terminal_runs(const Context& ctx, const std::string& topic,
                                                                   const std::vector<std::string>& run_ids) {
  std::shared_lock lk(mu_);
  if (run_ids.empty()) return std::vector<RunRef>{};
  // Covered by idx_inbox_topic_status_created: no command is read. Arrival order is applied
  // below, to the records found, rather than sorting them all here.
  auto rows = db_.query(ctx, "SELECT id, created_at FROM worker_run_inbox WHERE topic = ? AND status IN (?, ?)",
                        {topic, kStatusPending, kStatusProcessing});
  if (!rows) return fail(wrap(rows.error(), "query inbox"));
  struct Listed {
    std::uint64_t id = 0;
    std::int64_t created_at = 0;
  };
  std::vector<Listed> listed;
  listed.reserve(rows->size());
  for (const auto& row : *rows) {
    Listed l;
    if (auto st = row.scan(l.id, l.created_at); !st) return fail(wrap(st.error(), "scan inbox"));
    listed.push_back(l);
  }

  std::vector<std::uint64_t> missing;
  std::uint64_t epoch = 0;
  {
    std::lock_guard c(cache_mu_);
    epoch = cache_epoch_;
    for (const auto& l : listed)
      if (!ids_.contains(l.id)) missing.push_back(l.id);
  }
  std::unordered_map<std::uint64_t, CachedIds> read;
  for (std::uint64_t id : missing) {
    // Records stored before this inbox was opened: their envelopes are scanned once.
    auto found = db_.query(ctx, "SELECT stream_seq, command, updated_at FROM worker_run_inbox WHERE id = ?", {id});
    if (!found) return fail(wrap(found.error(), "query inbox"));
    if (found->empty()) continue;
    CachedIds cached;
    std::string command;
    if (auto st = (*found)[0].scan(cached.stream_seq, command, cached.updated_at); !st) {
      return fail(wrap(st.error(), "scan inbox"));
    }
    if (auto ids = scan_envelope_ids(command)) {
      cached.command_id = std::move(ids->id);
      cached.run_id = std::move(ids->run_id);
    }
    read.emplace(id, std::move(cached));
  }

  const std::unordered_set<std::string> wanted(run_ids.begin(), run_ids.end());
  std::unordered_map<std::string, RunRef> latest;
  {
    std::lock_guard c(cache_mu_);
    // A write committed since the misses were read may have changed their times: then they
    // serve this answer only.
    if (cache_epoch_ == epoch) {
      for (auto& [id, cached] : read) ids_.try_emplace(id, std::move(cached));
      read.clear();
    }
    for (const auto& l : listed) {
      const CachedIds* ids = nullptr;
      if (auto it = ids_.find(l.id); it != ids_.end()) ids = &it->second;
      else if (auto r = read.find(l.id); r != read.end()) ids = &r->second;
      if (ids == nullptr || ids->run_id.empty() || !wanted.contains(ids->run_id)) continue;
      auto [at, fresh] = latest.try_emplace(ids->run_id);
      // Of two records with one run id the later in arrival order (created_at, then id) counts.
      if (!fresh && std::pair(at->second.created_at, at->second.id) > std::pair(l.created_at, l.id)) continue;
      at->second = RunRef{l.id, ids->stream_seq, ids->command_id, ids->run_id, l.created_at, ids->updated_at};
    }
    // Entries of records finished or removed elsewhere go once they outnumber the live ones.
    if (ids_.size() > 2 * listed.size() + 64) {
      std::unordered_map<std::uint64_t, CachedIds> live;
      for (const auto& l : listed)
        if (auto it = ids_.find(l.id); it != ids_.end()) live.emplace(l.id, std::move(it->second));
      ids_.swap(live);
    }
  }
  std::vector<RunRef> out;
  out.reserve(latest.size());
  for (auto& [run_id, ref] : latest) out.push_back(std::move(ref));
  return out;
}

}  // namespace malvoss::worker::command::run::inbox
