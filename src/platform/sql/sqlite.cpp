// SQLite through its C API: WAL, one writer per pool through the write gate, a busy handler
// that gives up when the statement's Context ends, cancellation by sqlite3_interrupt.
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "platform/sql/driver.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform::sql::detail {
namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

bool blank(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r' || *p == ';')) ++p;
  return p == end;
}

std::shared_ptr<const std::vector<Column>> column_names(sqlite3_stmt* s) {
  auto cols = std::make_shared<std::vector<Column>>();
  const int n = sqlite3_column_count(s);
  cols->reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* decl = sqlite3_column_decltype(s, i);
    cols->push_back(Column{sqlite3_column_name(s, i), decl ? decl : ""});
  }
  return cols;
}

// The current row into `cells`, one per column; a text or blob cell reuses its string's storage.
void read_cells(sqlite3_stmt* s, std::vector<Cell>& cells) {
  for (int i = 0; i < static_cast<int>(cells.size()); ++i) {
    Cell& c = cells[static_cast<std::size_t>(i)];
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER:
        c.kind = CellKind::integer;
        c.i = sqlite3_column_int64(s, i);
        break;
      case SQLITE_FLOAT:
        c.kind = CellKind::real;
        c.d = sqlite3_column_double(s, i);
        break;
      case SQLITE_TEXT: {
        c.kind = CellKind::text;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        c.s.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        break;
      }
      case SQLITE_BLOB: {
        c.kind = CellKind::blob;
        const void* p = sqlite3_column_blob(s, i);
        if (p)
          c.s.assign(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        else
          c.s.clear();
        break;
      }
      default:
        c.kind = CellKind::null;
        break;
    }
  }
}

class SqliteConn final : public Conn {
 public:
  SqliteConn(sqlite3* db, Duration busy_timeout, std::shared_ptr<Gate> writer)
      : db_(db),
        guard_(std::make_shared<CancelGuard>()),
        cancelled_(std::make_shared<std::atomic<bool>>(false)),
        writer_(std::move(writer)),
        busy_timeout_(busy_timeout) {
    guard_->interrupt = [db, flag = cancelled_] {
      flag->store(true);
      sqlite3_interrupt(db);
    };
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &SqliteConn::on_busy, this);
  }

  ~SqliteConn() override {
    if (holds_writer_) writer_->release();
    cache_.clear();  // statements are finalized before their connection closes
    sqlite3_close_v2(db_);
  }

  Result<ExecResult> exec(const Context& ctx, const BoundStatement& stmt) override {
    ExecResult out;
    if (auto st = run(ctx, stmt, true, nullptr, &out); !st) return fail(st.error());
    return out;
  }

  Result<Rows> query(const Context& ctx, const BoundStatement& stmt) override {
    std::shared_ptr<const std::vector<Column>> cols;
    std::vector<Row> rows;
    auto on_row = [&](sqlite3_stmt* s) {
      if (!cols) cols = column_names(s);
      std::vector<Cell> cells(static_cast<std::size_t>(sqlite3_column_count(s)));
      read_cells(s, cells);
      rows.emplace_back(cols, std::move(cells));
      return true;
    };
    std::shared_ptr<const std::vector<Column>> names;
    if (auto st = run(ctx, stmt, false, on_row, nullptr, &names); !st) return fail(st.error());
    if (!cols) cols = std::move(names);
    return Rows(std::move(cols), std::move(rows));
  }

  // One Row refilled in place for every row: no cells or strings are allocated once the first
  // rows have sized them.
  Status query_each(const Context& ctx, const BoundStatement& stmt,
                    const std::function<Status(const Row&)>& on_row) override {
    Row row;
    std::vector<Cell>& cells = RowAccess::cells(row);
    bool named = false;
    Status stopped;
    auto each = [&](sqlite3_stmt* s) {
      if (!named) {
        RowAccess::set_columns(row, column_names(s));
        cells.resize(static_cast<std::size_t>(sqlite3_column_count(s)));
        named = true;
      }
      read_cells(s, cells);
      stopped = on_row(row);
      return stopped.has_value();
    };
    if (auto st = run(ctx, stmt, false, each, nullptr); !st) return st;
    return stopped;
  }

  Status begin(const Context& ctx, const TxOptions& options) override {
    if (!options.read_only) {
      if (auto st = writer_->acquire(ctx); !st) return st;
      holds_writer_ = true;
    }
    in_tx_ = true;
    if (auto st = simple(ctx, options.read_only ? "BEGIN" : "BEGIN IMMEDIATE"); !st) {
      end_tx();
      return st;
    }
    return {};
  }

  Status commit() override {
    Status st = simple(Context::background(), "COMMIT");
    if (!st && !sqlite3_get_autocommit(db_)) (void)simple(Context::background(), "ROLLBACK");
    end_tx();
    return st;
  }

  Status rollback() override {
    Status st;
    if (!sqlite3_get_autocommit(db_)) st = simple(Context::background(), "ROLLBACK");
    end_tx();
    return st;
  }

  Status control(const Context& ctx, const std::string& sql) override { return simple(ctx, sql); }

  bool reusable() const override { return sqlite3_get_autocommit(db_) != 0; }

 private:
  void end_tx() {
    in_tx_ = false;
    if (holds_writer_) {
      holds_writer_ = false;
      writer_->release();
    }
  }

  Status simple(const Context& ctx, const std::string& sql) {
    BoundStatement stmt{sql, {}};
    return run(ctx, stmt, true, nullptr, nullptr);
  }

  static int on_busy(void* self_ptr, int count) {
    auto* self = static_cast<SqliteConn*>(self_ptr);
    if (self->cancelled_->load()) return 0;
    auto now = std::chrono::steady_clock::now();
    if (count == 0) self->busy_since_ = now;
    auto left = self->busy_timeout_ - (now - self->busy_since_);
    if (left <= Duration::zero()) return 0;
    Duration step = std::min<Duration>(std::chrono::milliseconds(count < 10 ? count + 1 : 10), left);
    std::this_thread::sleep_for(step);
    return 1;
  }

  Error last_error() const {
    DbError info;
    info.dialect = Dialect::sqlite;
    info.code = sqlite3_extended_errcode(db_);
    info.message = sqlite3_errmsg(db_);
    std::string text = info.message;
    return db_error(std::move(text), std::move(info));
  }

  Status bind(sqlite3_stmt* s, const std::vector<const Value*>& args) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const Value& v = *args[k];
      const int i = static_cast<int>(k) + 1;
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::null:
          rc = sqlite3_bind_null(s, i);
          break;
        case Value::Kind::boolean:
        case Value::Kind::int64:
          rc = sqlite3_bind_int64(s, i, v.as_int64());
          break;
        case Value::Kind::uint64:
          return fail("sql: uint64 values with high bit set are not supported");
        case Value::Kind::float64:
          rc = sqlite3_bind_double(s, i, v.as_double());
          break;
        case Value::Kind::text:
          rc = sqlite3_bind_text64(s, i, v.as_string().data(), v.as_string().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case Value::Kind::blob:
          rc = v.as_string().empty()
                   ? sqlite3_bind_zeroblob(s, i, 0)
                   : sqlite3_bind_blob64(s, i, v.as_string().data(), v.as_string().size(), SQLITE_TRANSIENT);
          break;
        case Value::Kind::time: {
          std::string t = format_time(v.as_time(), "2006-01-02 15:04:05.999999999-07:00");
          rc = sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case Value::Kind::list:
          return fail("sql: a list value must be bound to its own placeholder");
      }
      if (rc != SQLITE_OK) return fail(last_error());
    }
    return {};
  }

  // Runs the statements of `stmt.text` one after another (only the first unless `all`);
  // arguments need the text to hold a single statement. A text that is one statement stays
  // prepared on the connection for its next run (SQLite re-prepares it itself after a schema
  // change); the least recently used is finalized when kMaxCached are held.
  Status run(const Context& ctx, const BoundStatement& stmt, bool all, const std::function<bool(sqlite3_stmt*)>& on_row,
             ExecResult* result, std::shared_ptr<const std::vector<Column>>* names = nullptr) {
    if (auto it = cache_.find(stmt.text); it != cache_.end()) {
      it->second.used = ++tick_;
      if (auto st = bind(it->second.stmt.get(), stmt.args); !st) {
        sqlite3_clear_bindings(it->second.stmt.get());
        return st;
      }
      return step(ctx, it->second.stmt.get(), on_row, result, names);
    }
    const char* p = stmt.text.data();
    const char* end = p + stmt.text.size();
    bool first = true;
    while (p < end) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK) {
        return fail(statement_error(ctx, last_error()));
      }
      Stmt s(raw);
      const bool whole = first && p == stmt.text.data();
      p = tail;
      if (!s) continue;  // only a comment or white space
      if (!first && (!all || !stmt.args.empty())) {
        return fail("sql: the statement text holds more than one statement");
      }
      const bool alone = blank(p, end);
      if (first && (!all || !stmt.args.empty()) && !alone) {
        // Refuse before anything runs.
        sqlite3_stmt* next = nullptr;
        const char* rest = nullptr;
        sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &next, &rest);
        Stmt n(next);
        if (n) return fail("sql: the statement text holds more than one statement");
      }
      if (first) {
        if (auto st = bind(s.get(), stmt.args); !st) return st;
      }
      first = false;
      if (whole && alone && stmt.text.size() <= kMaxCachedText) {
        // The text is this one statement: keep it.
        if (cache_.size() >= kMaxCached) evict_oldest();
        auto& entry = cache_[stmt.text];
        entry.stmt = std::move(s);
        entry.used = ++tick_;
        return step(ctx, entry.stmt.get(), on_row, result, names);
      }
      if (auto st = step(ctx, s.get(), on_row, result, names); !st) return st;
    }
    return {};
  }

  void evict_oldest() {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest != cache_.end()) cache_.erase(oldest);
  }

  // Steps one bound statement to its end; it is reset and its bindings cleared whatever
  // happens, so a kept statement holds no read snapshot and no values between runs.
  Status step(const Context& ctx, sqlite3_stmt* s, const std::function<bool(sqlite3_stmt*)>& on_row,
              ExecResult* result, std::shared_ptr<const std::vector<Column>>* names) {
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{s};
    {
      struct Hold {
        Gate* gate = nullptr;
        ~Hold() {
          if (gate) gate->release();
        }
      } hold;
      if (!in_tx_ && !setting_up_ && !sqlite3_stmt_readonly(s)) {
        if (auto st = writer_->acquire(ctx); !st) return st;
        hold.gate = writer_.get();
      }
      sqlite3_int64 before = sqlite3_total_changes64(db_);
      int rc = SQLITE_OK;
      bool skipped = false;
      {
        cancelled_->store(false);
        RunningStatement running(ctx, guard_);
        // An interrupt sent before the first step is dropped by SQLite: check for it here.
        skipped = running.fired();
        if (!skipped) {
          while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            if (on_row && !on_row(s)) return {};  // the reader stopped; it holds the reason
          }
        }
      }
      if (skipped) return fail(statement_error(ctx, Error::make("interrupted")));
      if (rc != SQLITE_DONE) return fail(statement_error(ctx, last_error()));
      if (names && !*names) {
        auto cols = std::make_shared<std::vector<Column>>();
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const char* decl = sqlite3_column_decltype(s, i);
          cols->push_back(Column{sqlite3_column_name(s, i), decl ? decl : ""});
        }
        *names = std::move(cols);
      }
      if (result) {
        result->rows_affected = sqlite3_total_changes64(db_) != before ? sqlite3_changes64(db_) : 0;
        result->last_insert_id = sqlite3_last_insert_rowid(db_);
      }
    }
    return {};
  }

  static constexpr std::size_t kMaxCached = 64;
  // Longer texts (batches) are rarely repeated and costly to hold.
  static constexpr std::size_t kMaxCachedText = 16 * 1024;
  struct Cached {
    Stmt stmt;
    std::uint64_t used = 0;
  };
  std::unordered_map<std::string, Cached> cache_;
  std::uint64_t tick_ = 0;

  sqlite3* db_;
  std::shared_ptr<CancelGuard> guard_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<Gate> writer_;
  Duration busy_timeout_;
  std::chrono::steady_clock::time_point busy_since_{};
  bool in_tx_ = false;
  bool holds_writer_ = false;

 public:
  // While a new connection runs its set-up (the WAL switch, the configured pragmas) it does not
  // take the write gate: a transaction of the pool may hold the gate while the pool opens
  // another connection for a read, and waiting for it there would never end. The switch to WAL
  // writes only on the pool's first connection (the file keeps the mode), which open_sqlite
  // makes before anyone can hold the gate; SQLite's own locks and the busy handler still apply.
  bool setting_up_ = true;
};

}  // namespace

Result<std::unique_ptr<Conn>> connect_sqlite(const Context& ctx, const std::string& path, Duration busy_timeout,
                                             std::shared_ptr<Gate> writer, const std::vector<std::string>& pragmas) {
  if (auto e = ctx.err()) return fail(*e);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(fmt::format("sqlite: open {}: {}", path, msg));
  }
  auto conn = std::make_unique<SqliteConn>(db, busy_timeout, std::move(writer));
  if (path != ":memory:") {
    auto mode = conn->query(ctx, BoundStatement{"PRAGMA journal_mode=WAL", {}});
    if (!mode) return fail(wrap(mode.error(), fmt::format("sqlite: open {}", path)));
    std::string got;
    if (!mode->empty()) (void)(*mode)[0].read(0, got);
    if (got != "wal") return fail(fmt::format("sqlite: open {}: cannot use WAL (journal mode {})", path, got));
  }
  for (const auto& pragma : pragmas) {
    if (auto st = conn->control(ctx, pragma); !st) return fail(wrap(st.error(), fmt::format("sqlite: open {}", path)));
  }
  conn->setting_up_ = false;
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace malvoss::platform::sql::detail
