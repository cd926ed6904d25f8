// The database layer: one connection pool over PostgreSQL (libpq), SQLite or MySQL
// (libmariadb), and one handle type for the pool and for transactions.
//
// Services take a `Db` and do not care whether it is the pool or an open transaction: every
// statement on a transaction's handle runs inside it, and `transaction`/`begin` on such a
// handle open a savepoint. Calls block; run them on the blocking pool. Each statement is
// bound to its Context: cancelling it interrupts the statement (PQcancel, sqlite3_interrupt,
// KILL QUERY) and the call fails with an error that `is()` ErrCanceled or ErrDeadlineExceeded.
//
// Statements use "?" placeholders in every dialect (see statement.hpp) and values only as
// bound parameters. Times are bound as UTC instants: timestamptz on PostgreSQL, text
// "2006-01-02 15:04:05.999999999+00:00" on SQLite, "2006-01-02 15:04:05.999999" on MySQL.
// PostgreSQL text values are sent untyped, so the server reads them as the column's type
// (jsonb, arrays, enums, varchar); integers go as int8, floats as float8, blobs as bytea.
//
// SQLite: WAL, and one writer at a time per pool. A write statement outside a transaction
// takes the pool's write gate for its duration; a transaction takes it at begin (BEGIN
// IMMEDIATE) and holds it to the end, unless opened read-only. So inside a transaction, write
// through the transaction's handle: a write through the pool would wait for the gate that the
// transaction holds (until its Context ends). Other processes are waited for up to
// `busy_timeout`. An in-memory database lives in one connection, so the pool keeps one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/mysql_dsn.hpp"
#include "platform/sql/rows.hpp"
#include "platform/sql/statement_log.hpp"
#include "platform/sql/value.hpp"

namespace malvoss::platform::sql {

struct Options {
  // Connections open at once, in use or idle; 0: no limit. Callers beyond it wait.
  int max_open = 0;
  // Idle connections kept for reuse; 0: none.
  int max_idle = 2;
  // Connections are closed (when next idle) after this much life; 0: never.
  Duration max_lifetime{};
  // Idle connections are closed after this long unused; 0: never.
  Duration max_idle_time{};
  // SQLite: how long a statement waits for a lock held by another process.
  Duration busy_timeout = std::chrono::seconds(5);
  // SQLite: statements run on every new connection once WAL is set ("PRAGMA synchronous=FULL").
  std::vector<std::string> sqlite_pragmas;
  // SQLite: permissions of a database file the open creates (0: SQLite's own, 0644 less the
  // umask). Its -wal and -shm files take the file's permissions.
  unsigned sqlite_create_mode = 0;
  // Rows per INSERT for batch writers built on the handle; 0: all rows in one statement.
  int create_batch_size = 0;
  // Receives one line per statement; null writes nothing.
  std::shared_ptr<StatementLogger> logger;
  // Elapsed times and connection ages; null: system_clock().
  Clock* clock = nullptr;
};

struct ExecResult {
  std::int64_t rows_affected = 0;
  // SQLite and MySQL: the rowid / AUTO_INCREMENT value of the last insert; PostgreSQL: 0 (use
  // RETURNING).
  std::int64_t last_insert_id = 0;
};

struct PoolStats {
  int open = 0;  // in use + idle
  int in_use = 0;
  int idle = 0;
  int waiting = 0;               // callers waiting for a connection now
  std::int64_t wait_count = 0;   // callers that ever had to wait
  std::int64_t max_idle_closed = 0;
  std::int64_t max_idle_time_closed = 0;
  std::int64_t max_lifetime_closed = 0;
};

struct TxOptions {
  // PostgreSQL/MySQL: a READ ONLY transaction. SQLite: a deferred transaction that does not
  // take the write gate.
  bool read_only = false;
};

class Tx;
class Db;
namespace detail {
class Pool;
struct TxScope;
std::string postgres_conninfo(const Db& db);
}  // namespace detail

class Db {
 public:
  // A handle on nothing: every call fails with "sql: database is not open".
  Db() = default;

  Dialect dialect() const noexcept;
  const Options& options() const noexcept;
  int create_batch_size() const noexcept { return options().create_batch_size; }
  bool in_transaction() const noexcept { return tx_ != nullptr; }
  bool is_open() const noexcept { return pool_ != nullptr; }
  // The same pool and the same transaction (or both outside one): copies of one handle.
  bool same(const Db& other) const noexcept { return pool_ == other.pool_ && tx_ == other.tx_; }
  PoolStats stats() const;

  // Runs a statement that returns no rows (or whose rows are dropped). Without arguments the
  // text may hold several statements on PostgreSQL (simple protocol) and SQLite.
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args = {}) const;
  // Runs a text exactly as written: no placeholders and no arguments, so a "?" is an ordinary
  // byte (a jsonb operator in an operator's script). PostgreSQL takes it through the simple
  // protocol; SQLite reads any parameter left in it as NULL.
  Result<ExecResult> exec_raw(const Context& ctx, std::string_view sql) const;
  // Runs a statement and reads all its rows.
  Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) const;
  // Runs a statement and hands each row to `on_row` as it is read, with the same typed reads as
  // `query`'s rows but without holding them: the row is valid only during the call. An error
  // from `on_row` stops the statement and is returned.
  Status query_each(const Context& ctx, std::string_view sql, const Args& args,
                    const std::function<Status(const Row&)>& on_row) const;
  // The first row of a query, or ErrNoRows.
  Result<Row> query_row(const Context& ctx, std::string_view sql, const Args& args = {}) const;

  // A transaction, or a savepoint inside the transaction of this handle. `ctx` bounds waiting
  // for a connection (and SQLite's write gate) and the BEGIN.
  Result<Tx> begin(const Context& ctx, TxOptions options = {}) const;
  // Runs `fn` in a transaction (a savepoint on a transaction handle): commits when it
  // succeeds, rolls back when it fails or throws, and returns its error.
  Status transaction(const Context& ctx, const std::function<Status(const Db&)>& fn, TxOptions options = {}) const;

 private:
  friend class Tx;
  friend Result<Db> open_postgres(const Context&, std::string_view, Options);
  friend Result<Db> open_sqlite(const Context&, std::string_view, Options);
  friend Result<Db> open_mysql(const Context&, const MysqlConfig&, Options);
  friend std::string detail::postgres_conninfo(const Db&);
  Db(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::TxScope> tx)
      : pool_(std::move(pool)), tx_(std::move(tx)) {}

  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<detail::TxScope> tx_;
};

// An open transaction or savepoint. Rolled back when dropped without commit or rollback.
// Ending a transaction ends the savepoints opened inside it; their handles then fail with
// ErrTxDone.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx();

  // The handle whose statements run in this transaction.
  const Db& db() const noexcept { return db_; }
  Status commit();
  Status rollback();

 private:
  friend class Db;
  explicit Tx(Db db) : db_(std::move(db)) {}
  Db db_;
};

// `conninfo`: a libpq URL ("postgres://user:pass@host:port/db?sslmode=disable") or key=value
// string. Opens one connection to check it.
Result<Db> open_postgres(const Context& ctx, std::string_view conninfo, Options options = {});
// `path`: a file, created when missing (its directory must exist), or ":memory:".
Result<Db> open_sqlite(const Context& ctx, std::string_view path, Options options = {});
Result<Db> open_mysql(const Context& ctx, const MysqlConfig& config, Options options = {});

}  // namespace malvoss::platform::sql
