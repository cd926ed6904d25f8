// The connection pool, the Db handle and transactions.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/sql/db.hpp"
#include "platform/sql/driver.hpp"

namespace malvoss::platform::sql {
namespace detail {

// ---- Cancellation and errors --------------------------------------------------------------

RunningStatement::RunningStatement(const Context& ctx, std::shared_ptr<CancelGuard> guard)
    : guard_(std::move(guard)) {
  {
    // Set before the hook is registered: a cancel that comes at once must find running true, and
    // its fired mark must not be wiped by this reset.
    std::lock_guard lk(guard_->mu);
    guard_->running = true;
    guard_->fired = false;
  }
  // The hook holds the guard by shared_ptr, not this object, so a late call still finds valid
  // memory. It interrupts at most once per statement, and does so under mu, which makes the
  // destructor wait until a started interrupt has returned.
  hook_ = ctx.on_cancel([g = guard_] {
    std::lock_guard lk(g->mu);
    if (g->running && !g->fired) {
      g->fired = true;
      if (g->interrupt) g->interrupt();
    }
  });
}

RunningStatement::~RunningStatement() {
  // Stopped before mu is taken, because the hook locks mu itself. A hook that still gets through
  // afterwards sees running false and does nothing, so it cannot interrupt the connection's next
  // statement.
  hook_.stop();
  std::lock_guard lk(guard_->mu);
  guard_->running = false;
}

bool RunningStatement::fired() const {
  std::lock_guard lk(guard_->mu);
  return guard_->fired;
}

// When the Context has ended, its message becomes the text and both errors become causes, so a
// caller can tell a cancel from a failure of the statement. Otherwise the driver's error passes
// unchanged.
Error statement_error(const Context& ctx, Error driver_error) {
  if (auto e = ctx.err()) return Error::with_causes(e->message(), {*e, std::move(driver_error)});
  return driver_error;
}

Error db_error(std::string text, DbError info) {
  std::vector<Error> causes;
  // Has to be asked before info is moved into the payload below. The shared cause lets callers
  // test for a duplicate key without looking at the dialect's own codes.
  if (info.unique_violation()) causes.push_back(ErrUniqueViolation);
  return Error::with_payload(std::move(text), std::move(info), std::move(causes));
}

// Takes the gate at once when it is free, without looking at the Context; only a caller that has
// to wait can fail, and then with the Context's error. The gate is not recursive: a holder that
// acquires again waits for itself.
Status Gate::acquire(const Context& ctx) {
  auto s = state_;
  std::unique_lock lk(s->mu);
  if (!s->held) {
    s->held = true;
    return {};
  }
  // The hook locks the same mutex, so it is registered and stopped with the lock released. Its own
  // locking matters too: a notify cannot slip in between the ctx.err() check and the wait below
  // and be lost.
  lk.unlock();
  AfterCancel hook = ctx.on_cancel([s] {
    std::lock_guard l(s->mu);
    s->cv.notify_all();
  });
  lk.lock();
  while (s->held) {
    if (auto e = ctx.err()) {
      lk.unlock();
      hook.stop();
      return fail(*e);
    }
    s->cv.wait(lk);
  }
  s->held = true;
  lk.unlock();
  hook.stop();
  return {};
}

void Gate::release() {
  {
    std::lock_guard lk(state_->mu);
    state_->held = false;
  }
  // All waiters wake; the first to lock finds held false and takes the gate, the others go back to
  // sleep.
  state_->cv.notify_all();
}

std::string format_float(double v) {
  // fmt would print "nan" and "inf"; these are PostgreSQL's spellings. For finite values "{}"
  // gives the shortest text that reads back as the same double.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

// ---- Pool ---------------------------------------------------------------------------------

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Entry {
    std::unique_ptr<Conn> conn;
    TimePoint created{};
    TimePoint idle_since{};
  };

  Pool(Dialect dialect, Options options, Connector connector, std::string conninfo = {})
      : dialect_(dialect),
        options_(std::move(options)),
        clock_(options_.clock ? *options_.clock : system_clock()),
        connector_(std::move(connector)),
        conninfo_(std::move(conninfo)) {}

  Dialect dialect() const noexcept { return dialect_; }
  const Options& options() const noexcept { return options_; }
  Clock& clock() const noexcept { return clock_; }
  // PostgreSQL: what the pool connects with (for connections of their own, LISTEN).
  const std::string& conninfo() const noexcept { return conninfo_; }

  Result<Entry> acquire(const Context& ctx);
  void release(Entry entry);
  PoolStats stats();

 private:
  // Removes the idle connections past their lifetime or idle time into `out`.
  void expire_idle(TimePoint now, std::vector<Entry>& out);

  const Dialect dialect_;
  // Must stay declared before clock_, which is initialized from this member after the
  // constructor's parameter has been moved from.
  const Options options_;
  Clock& clock_;
  const Connector connector_;
  const std::string conninfo_;

  // Guards everything below it. Connections are opened and closed without it, so a slow server
  // does not hold up callers that only need an idle connection.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> idle_;  // most recently returned last
  // Counts idle connections, those handed out and those still being connected; this is the number
  // held against max_open.
  int open_ = 0;
  int waiting_ = 0;
  // Holds only the running totals; stats() fills in the current numbers.
  PoolStats counters_;
};

// The caller holds mu_. Survivors are shifted down in place and keep their order: of A, B, C with
// B expired, C moves into B's slot and the tail is erased. open_ drops here although the
// connections in `out` are closed later by the caller.
void Pool::expire_idle(TimePoint now, std::vector<Entry>& out) {
  auto keep = idle_.begin();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    bool old = options_.max_lifetime > Duration::zero() && now - it->created >= options_.max_lifetime;
    bool stale = options_.max_idle_time > Duration::zero() && now - it->idle_since >= options_.max_idle_time;
    if (old || stale) {
      // A connection past both limits is counted once, under its lifetime.
      ++(old ? counters_.max_lifetime_closed : counters_.max_idle_time_closed);
      --open_;
      out.push_back(std::move(*it));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  idle_.erase(keep, idle_.end());
}

// Each turn of the loop tries an idle connection, then a new one if max_open allows, and otherwise
// sleeps until something changes. The Context is checked first, so an ended one fails even when a
// connection is free. Expiry happens here and not on a timer, so idle connections past their
// limits stay open until the next acquire.
Result<Pool::Entry> Pool::acquire(const Context& ctx) {
  std::vector<Entry> expired;  // closed outside the lock, on the way out
  AfterCancel hook;
  bool hooked = false;
  std::unique_lock lk(mu_);
  for (;;) {
    if (auto e = ctx.err()) {
      lk.unlock();
      hook.stop();
      return fail(*e);
    }
    TimePoint now = clock_.now();
    expire_idle(now, expired);
    if (!idle_.empty()) {
      // Taking the most recently returned one lets the surplus at the front grow stale and expire.
      Entry e = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      hook.stop();
      return e;
    }
    if (options_.max_open <= 0 || open_ < options_.max_open) {
      // The slot is claimed before the lock is dropped; otherwise several callers could see the
      // same free slot and connect past max_open.
      ++open_;
      lk.unlock();
      hook.stop();
      expired.clear();
      auto conn = connector_(ctx);
      if (!conn) {
        {
          std::lock_guard relock(mu_);
          // Gives the claimed slot back, and the notify lets a waiter try in its turn.
          --open_;
        }
        cv_.notify_all();
        return fail(conn.error());
      }
      return Entry{std::move(*conn), now, now};
    }
    // Runs once per call, so wait_count counts calls that had to wait and not wakeups. The lock is
    // dropped to register the hook, so the state is checked again from the top before sleeping.
    // shared_from_this requires the Pool to be owned by a shared_ptr.
    if (!hooked) {
      hooked = true;
      ++counters_.wait_count;
      lk.unlock();
      hook = ctx.on_cancel([self = shared_from_this()] {
        std::lock_guard l(self->mu_);
        self->cv_.notify_all();
      });
      lk.lock();
      continue;
    }
    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }
}

void Pool::release(Entry entry) {
  // Declared outside the locked block so that a discarded connection is closed after mu_ is
  // released.
  std::unique_ptr<Conn> closing;
  {
    std::lock_guard lk(mu_);
    TimePoint now = clock_.now();
    // A connection the driver calls unusable, such as one with an interrupted statement, is
    // dropped without counting towards any limit's total.
    bool reuse = entry.conn->reusable();
    if (reuse && options_.max_lifetime > Duration::zero() && now - entry.created >= options_.max_lifetime) {
      reuse = false;
      ++counters_.max_lifetime_closed;
    }
    // With max_idle 2 and two already idle, a third is closed; zero or less keeps none.
    if (reuse && (options_.max_idle <= 0 || static_cast<int>(idle_.size()) >= options_.max_idle)) {
      reuse = false;
      ++counters_.max_idle_closed;
    }
    if (reuse) {
      entry.idle_since = now;
      idle_.push_back(std::move(entry));
    } else {
      --open_;
      closing = std::move(entry.conn);
    }
  }
  // Needed in both cases: a waiter can use the idle connection or the slot that was freed.
  cv_.notify_all();
}

PoolStats Pool::stats() {
  std::lock_guard lk(mu_);
  PoolStats s = counters_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  // Includes connections still being opened: 5 open with 2 idle gives 3.
  s.in_use = open_ - s.idle;
  s.waiting = waiting_;
  return s;
}

// A connection taken from the pool, given back when dropped.
struct Lease {
  // Keeps the pool alive for as long as one of its connections is out.
  std::shared_ptr<Pool> pool;
  Pool::Entry entry;

  Lease() = default;
  Lease(std::shared_ptr<Pool> p, Pool::Entry e) : pool(std::move(p)), entry(std::move(e)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      give_back();
      pool = std::move(other.pool);
      entry = std::move(other.entry);
    }
    return *this;
  }
  ~Lease() { give_back(); }
  // May be called repeatedly: moving the entry out leaves conn null, so a second call, or one on a
  // moved-from Lease, returns nothing to the pool.
  void give_back() {
    if (pool && entry.conn) pool->release(std::move(entry));
    entry.conn.reset();
  }
  Conn& conn() { return *entry.conn; }
};

struct TxRoot {
  std::mutex mu;  // one statement at a time on the connection
  Lease lease;
  bool done = false;
  // Only goes up, so savepoint names (sp1, sp2, ...) are not reused within a transaction.
  int savepoints = 0;
};

struct TxScope {
  std::shared_ptr<TxRoot> root;
  std::shared_ptr<TxScope> parent;
  std::string savepoint;  // empty for the transaction itself
  bool done = false;      // guarded by root->mu

  // Call with root->mu held. Ending a scope ends those nested in it: once sp1 is released, a scope
  // for sp2 inside it finds sp1 done on its way up and counts as finished.
  bool finished() const {
    for (const TxScope* s = this; s; s = s->parent.get()) {
      if (s->done) return true;
    }
    return root->done;
  }
};

namespace {

const Error ErrNotOpen = Error::make("sql: database is not open");

// Runs `fn` on the transaction's connection, or on one taken from the pool for the call.
template <class F>
auto with_conn(const std::shared_ptr<Pool>& pool, const std::shared_ptr<TxScope>& tx, const Context& ctx, F&& fn)
    -> decltype(fn(std::declval<Conn&>())) {
  // The lock is held while fn runs, so fn must not start another statement on the same
  // transaction: the mutex is not recursive. The finished() check also protects conn(), since the
  // lease is empty once the transaction has ended.
  if (tx) {
    std::lock_guard lk(tx->root->mu);
    if (tx->finished()) return fail(ErrTxDone);
    return fn(tx->root->lease.conn());
  }
  auto entry = pool->acquire(ctx);
  if (!entry) return fail(entry.error());
  // The connection goes back when fn returns, so two calls outside a transaction may run on
  // different connections and must not rely on session state.
  Lease lease(pool, std::move(*entry));
  return fn(lease.conn());
}

}  // namespace
}  // namespace detail

// ---- Db -----------------------------------------------------------------------------------

namespace {

void trace(const detail::Pool& pool, const Context& ctx, std::string_view sql, const Args& args, TimePoint start,
           std::int64_t rows, const std::optional<Error>& error) {
  if (!pool.options().logger) return;
  trace_statement(*pool.options().logger, ctx, sql, pool.dialect(), args, pool.clock().now() - start, rows, error);
}

const Options& default_options() {
  static const Options o;
  return o;
}

}  // namespace

Dialect Db::dialect() const noexcept { return pool_ ? pool_->dialect() : Dialect::postgres; }

const Options& Db::options() const noexcept { return pool_ ? pool_->options() : default_options(); }

PoolStats Db::stats() const { return pool_ ? pool_->stats() : PoolStats{}; }

Result<ExecResult> Db::exec(const Context& ctx, std::string_view sql, const Args& args) const {
  if (!pool_) return fail(detail::ErrNotOpen);
  TimePoint start = pool_->clock().now();
  // Wrapped in a lambda so that each failure, a bad binding included, still reaches trace() below.
  // The logged time therefore covers binding and waiting for a connection as well.
  auto result = [&]() -> Result<ExecResult> {
    auto bound = detail::bind_statement(sql, pool_->dialect(), args);
    if (!bound) return fail(bound.error());
    if (auto e = ctx.err()) return fail(*e);
    return detail::with_conn(pool_, tx_, ctx, [&](detail::Conn& c) { return c.exec(ctx, *bound); });
  }();
  trace(*pool_, ctx, sql, args, start, result ? result->rows_affected : 0, error_of(result));
  return result;
}

Result<ExecResult> Db::exec_raw(const Context& ctx, std::string_view sql) const {
  if (!pool_) return fail(detail::ErrNotOpen);
  TimePoint start = pool_->clock().now();
  auto result = [&]() -> Result<ExecResult> {
    if (auto e = ctx.err()) return fail(*e);
    // No binding takes place, so the text reaches the driver as written; with no arguments the
    // PostgreSQL driver uses the simple protocol, which accepts several statements.
    const detail::BoundStatement raw{std::string(sql), {}};
    return detail::with_conn(pool_, tx_, ctx, [&](detail::Conn& c) { return c.exec(ctx, raw); });
  }();
  trace(*pool_, ctx, sql, {}, start, result ? result->rows_affected : 0, error_of(result));
  return result;
}

namespace {

Result<Rows> run_query(const std::shared_ptr<detail::Pool>& pool, const std::shared_ptr<detail::TxScope>& tx,
                       const Context& ctx, std::string_view sql, const Args& args) {
  auto bound = detail::bind_statement(sql, pool->dialect(), args);
  if (!bound) return fail(bound.error());
  if (auto e = ctx.err()) return fail(*e);
  return detail::with_conn(pool, tx, ctx, [&](detail::Conn& c) { return c.query(ctx, *bound); });
}

}  // namespace

Result<Rows> Db::query(const Context& ctx, std::string_view sql, const Args& args) const {
  if (!pool_) return fail(detail::ErrNotOpen);
  TimePoint start = pool_->clock().now();
  auto result = run_query(pool_, tx_, ctx, sql, args);
  trace(*pool_, ctx, sql, args, start, result ? static_cast<std::int64_t>(result->size()) : 0, error_of(result));
  return result;
}

Status Db::query_each(const Context& ctx, std::string_view sql, const Args& args,
                       const std::function<Status(const Row&)>& on_row) const {
  if (!pool_) return fail(detail::ErrNotOpen);
  TimePoint start = pool_->clock().now();
  std::int64_t rows = 0;
  auto counted = [&](const Row& row) {
    // Counted before the callback, so the row on which on_row fails is in the logged number.
    ++rows;
    return on_row(row);
  };
  Status result = [&]() -> Status {
    auto bound = detail::bind_statement(sql, pool_->dialect(), args);
    if (!bound) return fail(bound.error());
    if (auto e = ctx.err()) return fail(*e);
    return detail::with_conn(pool_, tx_, ctx, [&](detail::Conn& c) { return c.query_each(ctx, *bound, counted); });
  }();
  trace(*pool_, ctx, sql, args, start, rows, error_of(result));
  return result;
}

Result<Row> Db::query_row(const Context& ctx, std::string_view sql, const Args& args) const {
  if (!pool_) return fail(detail::ErrNotOpen);
  TimePoint start = pool_->clock().now();
  // Reads the whole result and keeps the first row; further rows are ignored without an error. An
  // empty result becomes ErrNoRows and is logged as such.
  auto rows = run_query(pool_, tx_, ctx, sql, args);
  Result<Row> result = !rows           ? Result<Row>(fail(rows.error()))
                       : rows->empty() ? Result<Row>(fail(ErrNoRows))
                                       : Result<Row>((*rows)[0]);
  trace(*pool_, ctx, sql, args, start, result ? 1 : 0, error_of(result));
  return result;
}

Result<Tx> Db::begin(const Context& ctx, TxOptions options) const {
  if (!pool_) return fail(detail::ErrNotOpen);
  if (auto e = ctx.err()) return fail(*e);
  // Inside a transaction this sets a savepoint on the same connection, and the options are not
  // used.
  if (tx_) {
    auto& root = *tx_->root;
    std::lock_guard lk(root.mu);
    if (tx_->finished()) return fail(ErrTxDone);
    auto scope = std::make_shared<detail::TxScope>();
    scope->root = tx_->root;
    scope->parent = tx_;
    scope->savepoint = "sp" + std::to_string(++root.savepoints);
    if (auto st = root.lease.conn().control(ctx, "SAVEPOINT " + scope->savepoint); !st) return fail(st.error());
    return Tx(Db(pool_, std::move(scope)));
  }
  auto entry = pool_->acquire(ctx);
  if (!entry) return fail(entry.error());
  // Leased before BEGIN is sent, so a failure there still returns the connection.
  detail::Lease lease(pool_, std::move(*entry));
  if (auto st = lease.conn().begin(ctx, options); !st) return fail(st.error());
  auto root = std::make_shared<detail::TxRoot>();
  root->lease = std::move(lease);
  auto scope = std::make_shared<detail::TxScope>();
  scope->root = std::move(root);
  return Tx(Db(pool_, std::move(scope)));
}

// fn must work through the Db it is given. Statements on the outer handle would take another
// connection and run outside the transaction, and with max_open 1 they would wait for the one held
// here. An error from fn is returned as it is, whatever the rollback says; if fn throws, the
// destructor of tx rolls back.
Status Db::transaction(const Context& ctx, const std::function<Status(const Db&)>& fn, TxOptions options) const {
  auto tx = begin(ctx, options);
  if (!tx) return fail(tx.error());
  Status st = fn(tx->db());
  if (!st) {
    (void)tx->rollback();
    return st;
  }
  return tx->commit();
}

// ---- Tx -----------------------------------------------------------------------------------

namespace {

enum class End { commit, rollback };

Status end_tx(const std::shared_ptr<detail::TxScope>& scope, End how) {
  if (!scope) return fail(ErrTxDone);
  auto root = scope->root;
  std::unique_lock lk(root->mu);
  if (scope->finished()) return fail(ErrTxDone);
  // Set before anything is sent, so a scope is over even if its commit fails, and a second commit
  // or rollback gets ErrTxDone.
  scope->done = true;
  detail::Conn& conn = root->lease.conn();
  if (!scope->savepoint.empty()) {
    // The caller's Context may already have ended, which is often why the rollback happens, so it
    // must not stop these statements.
    const Context bg = Context::background();
    if (how == End::commit) return conn.control(bg, "RELEASE SAVEPOINT " + scope->savepoint);
    // ROLLBACK TO undoes the work but leaves the savepoint defined; the RELEASE after it removes
    // it.
    if (auto st = conn.control(bg, "ROLLBACK TO SAVEPOINT " + scope->savepoint); !st) return st;
    return conn.control(bg, "RELEASE SAVEPOINT " + scope->savepoint);
  }
  root->done = true;
  Status st = how == End::commit ? conn.commit() : conn.rollback();
  detail::Lease lease = std::move(root->lease);
  // The lease is destroyed before lk would be, so without this the return to the pool would run
  // with root->mu held.
  lk.unlock();
  return st;  // the lease goes back to the pool here
}

}  // namespace

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (db_.tx_) (void)end_tx(db_.tx_, End::rollback);
    db_ = std::move(other.db_);
  }
  return *this;
}

Tx::~Tx() {
  if (!db_.tx_) return;
  bool open = false;
  {
    // The lock ends with this block because end_tx takes the same mutex.
    std::lock_guard lk(db_.tx_->root->mu);
    open = !db_.tx_->finished();
  }
  if (open) (void)end_tx(db_.tx_, End::rollback);
}

Status Tx::commit() { return end_tx(db_.tx_, End::commit); }

Status Tx::rollback() { return end_tx(db_.tx_, End::rollback); }

namespace detail {
std::string postgres_conninfo(const Db& db) {
  if (!db.pool_ || db.pool_->dialect() != Dialect::postgres) return {};
  return db.pool_->conninfo();
}
}  // namespace detail

// ---- Opening ------------------------------------------------------------------------------

Result<Db> open_postgres(const Context& ctx, std::string_view conninfo, Options options) {
  // The connector outlives this call and connects again later, so it needs its own copy and not
  // the view.
  std::string info(conninfo);
  auto pool = std::make_shared<detail::Pool>(
      Dialect::postgres, std::move(options), [info](const Context& c) { return detail::connect_postgres(c, info); },
      info);
  // Opens one connection now, so that a wrong address or password fails here and not at the first
  // statement.
  auto entry = pool->acquire(ctx);
  if (!entry) return fail(entry.error());
  pool->release(std::move(*entry));
  return Db(std::move(pool), nullptr);
}

Result<Db> open_sqlite(const Context& ctx, std::string_view path, Options options) {
  // SQLite takes an empty name as a private temporary database, a separate one for each
  // connection.
  if (path.empty()) return fail("sqlite: empty database path");
  if (path == ":memory:") {
    // Every connection to ":memory:" is a database of its own: keep exactly one, forever.
    options.max_open = 1;
    options.max_idle = 1;
    options.max_lifetime = Duration::zero();
    options.max_idle_time = Duration::zero();
  }
  std::string file(path);
  if (options.sqlite_create_mode != 0 && path != ":memory:") {
    // Made here so that SQLite opens a file that already has the permissions (and gives them
    // to its -wal and -shm files); an existing file is left as it is.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(options.sqlite_create_mode));
    // EEXIST is the ordinary case of a database that is already there; other errors, such as a
    // missing directory, end the open.
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return fail(fmt::format("sqlite: open {}: {}", file, std::strerror(errno)));
    }
  }
  // One gate for the whole pool: the connector passes the same one to each connection it makes.
  auto writer = std::make_shared<detail::Gate>();
  // Copied out before options is moved into the pool.
  Duration busy = options.busy_timeout;
  auto pragmas = options.sqlite_pragmas;
  auto pool = std::make_shared<detail::Pool>(Dialect::sqlite, std::move(options),
                                             [file, busy, writer, pragmas](const Context& c) {
                                               return detail::connect_sqlite(c, file, busy, writer, pragmas);
                                             });
  auto entry = pool->acquire(ctx);
  if (!entry) return fail(entry.error());
  pool->release(std::move(*entry));
  return Db(std::move(pool), nullptr);
}

Result<Db> open_mysql(const Context& ctx, const MysqlConfig& config, Options options) {
  auto pool = std::make_shared<detail::Pool>(Dialect::mysql, std::move(options),
                                             [config](const Context& c) { return detail::connect_mysql(c, config); });
  auto entry = pool->acquire(ctx);
  if (!entry) return fail(entry.error());
  pool->release(std::move(*entry));
  return Db(std::move(pool), nullptr);
}

}  // namespace malvoss::platform::sql
