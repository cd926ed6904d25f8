// What the pool needs from a database connection; one implementation per dialect. Internal to
// the database layer (it is the only place that sees libpq, SQLite or libmariadb).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/listen.hpp"
#include "platform/sql/statement.hpp"

namespace malvoss::platform::sql::detail {

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> exec(const Context& ctx, const BoundStatement& stmt) = 0;
  virtual Result<Rows> query(const Context& ctx, const BoundStatement& stmt) = 0;
  // Each row as it is read; drivers that read results whole hand out `query`'s rows.
  virtual Status query_each(const Context& ctx, const BoundStatement& stmt,
                            const std::function<Status(const Row&)>& on_row) {
    auto rows = query(ctx, stmt);
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) {
      if (auto st = on_row(row); !st) return st;
    }
    return {};
  }
  virtual Status begin(const Context& ctx, const TxOptions& options) = 0;
  // Both end the transaction whatever they report; a connection whose end failed reports
  // !reusable().
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  // SAVEPOINT, RELEASE SAVEPOINT, ROLLBACK TO SAVEPOINT inside a transaction.
  virtual Status control(const Context& ctx, const std::string& sql) = 0;
  // False once the connection broke or may still receive a late interrupt.
  virtual bool reusable() const = 0;
};

using Connector = std::function<Result<std::unique_ptr<Conn>>(const Context&)>;

// Shared by a connection and the on_cancel hooks of its statements: a hook interrupts only
// while a statement runs, so a late hook never reaches the next statement, and the guard
// outlives the connection for hooks that fire while it closes.
struct CancelGuard {
  std::mutex mu;
  bool running = false;
  bool fired = false;
  std::function<void()> interrupt;
};

// Marks a statement as running on `guard` and binds it to `ctx` for its lifetime.
class RunningStatement {
 public:
  RunningStatement(const Context& ctx, std::shared_ptr<CancelGuard> guard);
  ~RunningStatement();
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;
  // Whether the interrupt was sent for this statement.
  bool fired() const;

 private:
  std::shared_ptr<CancelGuard> guard_;
  AfterCancel hook_;
};

// The error of a statement that failed: the Context's own error (ErrCanceled or
// ErrDeadlineExceeded, with the driver's error as a second cause) once the Context is done,
// else the driver's error.
Error statement_error(const Context& ctx, Error driver_error);

// A database-reported error: the text, a DbError payload, ErrUniqueViolation as a cause when
// it is one.
Error db_error(std::string text, DbError info);

// One holder at a time; waiting ends early when the Context does.
class Gate {
 public:
  Status acquire(const Context& ctx);
  void release();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The drivers.
Result<std::unique_ptr<Conn>> connect_postgres(const Context& ctx, const std::string& conninfo);
// `pragmas` run on the new connection once WAL is set.
Result<std::unique_ptr<Conn>> connect_sqlite(const Context& ctx, const std::string& path, Duration busy_timeout,
                                             std::shared_ptr<Gate> writer, const std::vector<std::string>& pragmas = {});
Result<std::unique_ptr<Conn>> connect_mysql(const Context& ctx, const MysqlConfig& config);

// The connection string of an open PostgreSQL pool; empty for other handles.
std::string postgres_conninfo(const Db& db);
// One listening session on a connection of its own: connects, LISTENs on every channel, calls
// `on_listening`, then hands over notifications until the connection fails (its error) or ctx
// ends (ctx's error).
Status listen_postgres_once(const Context& ctx, const std::string& conninfo, const std::vector<std::string>& channels,
                            const std::function<void()>& on_listening,
                            const std::function<void(Notification)>& on_notify);

// Text forms of bound values shared by the drivers.
std::string format_float(double v);

}  // namespace malvoss::platform::sql::detail
