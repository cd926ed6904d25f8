// MySQL / MariaDB through libmariadb: prepared statements, every result column fetched as
// text and decoded by its field type; cancellation by KILL QUERY from a second connection.
#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "platform/sql/driver.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform::sql::detail {
namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr int kQueryInterrupted = 1317;

// mysql_library_init is not thread-safe and mysql_init would otherwise call it implicitly, so the
// once flag keeps two threads from racing on their first connection.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors after which the connection cannot be used again. conn_error and stmt_error turn a match
// into broken_, which makes reusable() return false.
bool connection_lost(unsigned code) { return code == 2006 || code == 2013 || code == 2055; }

// Builds both the structured error and its text, for example "Error 1062 (23000): Duplicate
// entry". Null strings become empty, and the text is formatted before info is moved away.
Error mysql_error_of(unsigned code, const char* sqlstate, const char* message) {
  DbError info;
  info.dialect = Dialect::mysql;
  info.code = static_cast<int>(code);
  info.sqlstate = sqlstate ? sqlstate : "";
  info.message = message ? message : "";
  std::string text = fmt::format("Error {} ({}): {}", code, info.sqlstate, info.message);
  return db_error(std::move(text), std::move(info));
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Opens a connection owned by the returned handle. It serves both ordinary connections and the
// short-lived one that sends KILL QUERY. A timeout of 0 sets no limit here.
Result<MysqlHandle> raw_connect(const MysqlConfig& cfg, unsigned timeout_seconds) {
  library_init();
  MysqlHandle m(mysql_init(nullptr));
  if (!m) return fail("mysql: out of memory");
  if (timeout_seconds > 0) mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout_seconds);
  // Options take effect only if set before mysql_real_connect.
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
  bool unix_socket = cfg.net == "unix";
  // For a unix socket the host is null and the port 0, so the socket path decides where to
  // connect.
  if (!mysql_real_connect(m.get(), unix_socket ? nullptr : cfg.host.c_str(), cfg.user.c_str(),
                          cfg.password.c_str(), cfg.database.empty() ? nullptr : cfg.database.c_str(),
                          unix_socket ? 0 : cfg.port, unix_socket ? cfg.socket.c_str() : nullptr, 0)) {
    // The message lives in the handle, so it is copied into the error before m is destroyed on
    // return.
    return fail(mysql_error_of(mysql_errno(m.get()), mysql_sqlstate(m.get()), mysql_error(m.get())));
  }
  return m;
}

// Turns the text of one non-null value into a typed cell. Numbers that do not parse or do not fit
// fall through to text, so nothing is lost; decimals and dates are text as well, which keeps their
// digits exactly as sent.
Cell decode_cell(const MYSQL_FIELD& f, std::string&& text) {
  Cell c;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      if (std::from_chars(text.data(), text.data() + text.size(), c.i).ec == std::errc()) {
        c.kind = CellKind::integer;
        return c;
      }
      break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      if (std::from_chars(text.data(), text.data() + text.size(), c.d).ec == std::errc()) {
        c.kind = CellKind::real;
        return c;
      }
      break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
      // BLOB and TEXT columns arrive with the same type codes, and the character set is what tells
      // bytes from text.
      if (f.charsetnr == kBinaryCharset) {
        c.kind = CellKind::blob;
        c.s = std::move(text);
        return c;
      }
      break;
    default:
      break;
  }
  c.kind = CellKind::text;
  c.s = std::move(text);
  return c;
}

const char* type_name(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY: return "TINYINT";
    case MYSQL_TYPE_SHORT: return "SMALLINT";
    case MYSQL_TYPE_INT24: return "MEDIUMINT";
    case MYSQL_TYPE_LONG: return "INT";
    case MYSQL_TYPE_LONGLONG: return "BIGINT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_DECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_DATE: return "DATE";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_BLOB: return "BLOB";
    case MYSQL_TYPE_VAR_STRING: return "VARCHAR";
    case MYSQL_TYPE_STRING: return "CHAR";
    default: return "";
  }
}

// One server connection. Statements without arguments go through text_query, the others and all
// queries through run. Both run under a RunningStatement tied to guard_, and both record in
// broken_ whether the connection may be used again.
class MysqlConn final : public Conn {
 public:
  MysqlConn(MysqlHandle m, MysqlConfig cfg) : m_(std::move(m)), guard_(std::make_shared<CancelGuard>()) {
    // Read once while the connection is fresh; the server needs this id to know whose statement to
    // stop.
    unsigned long id = mysql_thread_id(m_.get());
    // The running statement is stopped from a connection of its own.
    guard_->interrupt = [cfg = std::move(cfg), id] {
      // Has its own five-second limit. If this connection fails, the interrupt is given up and the
      // statement runs on.
      auto killer = raw_connect(cfg, 5);
      if (!killer) return;
      // KILL QUERY ends the running statement but leaves its connection open, unlike a plain KILL.
      std::string kill = fmt::format("KILL QUERY {}", id);
      mysql_real_query(killer->get(), kill.data(), kill.size());
    };
  }

  Result<ExecResult> exec(const Context& ctx, const BoundStatement& stmt) override {
    // The text protocol also accepts statements that MySQL cannot prepare, and saves a round trip.
    if (stmt.args.empty()) return text_query(ctx, stmt.text);
    ExecResult out;
    auto st = run(ctx, stmt, nullptr, &out);
    if (!st) return fail(st.error());
    return out;
  }

  Result<Rows> query(const Context& ctx, const BoundStatement& stmt) override {
    Rows rows;
    auto st = run(ctx, stmt, &rows, nullptr);
    if (!st) return fail(st.error());
    return rows;
  }

  Status begin(const Context& ctx, const TxOptions& options) override {
    auto r = text_query(ctx, options.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
    if (!r) return fail(r.error());
    // Set only after the server has accepted the start, so a failed begin does not leave the
    // connection marked as inside a transaction.
    in_tx_ = true;
    return {};
  }

  Status commit() override { return end("COMMIT"); }
  Status rollback() override { return end("ROLLBACK"); }

  // Does not look at the statement, so in_tx_ stays as it was whatever sql does.
  Status control(const Context& ctx, const std::string& sql) override {
    auto r = text_query(ctx, sql);
    if (!r) return fail(r.error());
    return {};
  }

  // A connection still inside a transaction is refused too, since its next user would inherit that
  // transaction.
  bool reusable() const override { return !broken_ && !in_tx_; }

 private:
  Status end(const char* sql) {
    // Uses a background context so that a caller's cancelled context cannot stop the COMMIT or
    // ROLLBACK itself.
    auto r = text_query(Context::background(), sql);
    in_tx_ = false;
    if (!r) {
      // After a failure the state of the transaction is unknown, so the connection is retired even
      // though in_tx_ is already false.
      broken_ = true;
      return fail(r.error());
    }
    return {};
  }

  // Must run before any other call on m_, which would overwrite the error it reads.
  Error conn_error(const Context& ctx) {
    unsigned code = mysql_errno(m_.get());
    if (connection_lost(code)) broken_ = true;
    return statement_error(ctx, mysql_error_of(code, mysql_sqlstate(m_.get()), mysql_error(m_.get())));
  }

  // Counterpart of conn_error for prepared statements, which keep their error on the statement
  // handle.
  Error stmt_error(const Context& ctx, MYSQL_STMT* s) {
    unsigned code = mysql_stmt_errno(s);
    if (connection_lost(code)) broken_ = true;
    return statement_error(ctx, mysql_error_of(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
  }

  Result<ExecResult> text_query(const Context& ctx, const std::string& sql) {
    int rc = 0;
    bool fired = false;
    {
      RunningStatement running(ctx, guard_);
      rc = mysql_real_query(m_.get(), sql.data(), sql.size());
      // Read while running is still alive; the block then ends it before results or errors are
      // handled.
      fired = running.fired();
    }
    if (fired) broken_ = true;  // a late KILL QUERY must not reach the next statement
    if (rc != 0) return fail(conn_error(ctx));
    ExecResult out;
    // A result set left unread would make the next command fail as out of sync, so it is fetched
    // and dropped.
    if (MYSQL_RES* res = mysql_store_result(m_.get())) mysql_free_result(res);
    out.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(m_.get()));
    out.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_.get()));
    // The library reports a missing count as the largest unsigned value, which the cast turns into
    // -1.
    if (out.rows_affected < 0) out.rows_affected = 0;
    return out;
  }

  // Prepares, binds, executes and optionally reads one statement. Pass rows to collect the result
  // set or result for the counts; either may be null.
  Status run(const Context& ctx, const BoundStatement& stmt, Rows* rows, ExecResult* result) {
    StmtHandle s(mysql_stmt_init(m_.get()));
    if (!s) return fail("mysql: out of memory");
    if (mysql_stmt_prepare(s.get(), stmt.text.data(), stmt.text.size()) != 0) return fail(stmt_error(ctx, s.get()));

    const std::size_t n = stmt.args.size();
    std::vector<MYSQL_BIND> params(n);
    // These vectors hold the values that params points to. They get their full size now because
    // growing later would move the elements and leave the bindings dangling, short strings
    // included.
    std::vector<long long> ints(n);
    std::vector<double> reals(n);
    std::vector<std::string> texts(n);
    std::vector<unsigned long> lengths(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = *stmt.args[i];
      MYSQL_BIND& b = params[i];
      switch (v.kind()) {
        case Value::Kind::null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        // Booleans travel as 64-bit integers, so true is sent as 1.
        case Value::Kind::boolean:
        case Value::Kind::int64:
          ints[i] = v.as_int64();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Kind::uint64:
          return fail("sql: uint64 values with high bit set are not supported");
        case Value::Kind::float64:
          reals[i] = v.as_double();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &reals[i];
          break;
        case Value::Kind::text:
        case Value::Kind::blob:
        case Value::Kind::time:
          // Six fractional digits are the most a MySQL DATETIME can store.
          texts[i] = v.kind() == Value::Kind::time ? format_time(v.as_time(), "2006-01-02 15:04:05.999999")
                                                   : v.as_string();
          lengths[i] = texts[i].size();
          b.buffer_type = v.kind() == Value::Kind::blob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          b.buffer = texts[i].data();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        case Value::Kind::list:
          return fail("sql: a list value must be bound to its own placeholder");
      }
    }
    // mysql_stmt_bind_param takes no count and reads as many entries as the statement has
    // placeholders, so too few arguments would make it read past the end of params.
    if (mysql_stmt_param_count(s.get()) != n) {
      return fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(s.get()), n));
    }
    if (n > 0 && mysql_stmt_bind_param(s.get(), params.data())) return fail(stmt_error(ctx, s.get()));

    int rc = 0;
    bool fired = false;
    {
      RunningStatement running(ctx, guard_);
      rc = mysql_stmt_execute(s.get());
      // Buffers the whole result on the client while the statement can still be interrupted; the
      // fetches below then read from memory.
      if (rc == 0) rc = mysql_stmt_store_result(s.get());
      fired = running.fired();
    }
    // As in text_query, a KILL QUERY already sent might arrive late and hit whatever runs next
    // here.
    if (fired) broken_ = true;
    if (rc != 0) return fail(stmt_error(ctx, s.get()));

    if (result) {
      result->rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(s.get()));
      if (result->rows_affected < 0) result->rows_affected = 0;
      result->last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(s.get()));
    }
    if (!rows) return {};

    MYSQL_RES* meta = mysql_stmt_result_metadata(s.get());
    auto cols = std::make_shared<std::vector<Column>>();
    // Statements that produce no result set, such as an INSERT, have no metadata and yield an
    // empty Rows.
    if (!meta) {
      *rows = Rows(std::move(cols), {});
      return {};
    }
    // fields points into this metadata, so the guard must last until the last cell is decoded.
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(meta, mysql_free_result);
    const unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned f = 0; f < nf; ++f) cols->push_back(Column{fields[f].name, type_name(fields[f].type)});

    std::vector<MYSQL_BIND> out(nf);
    std::vector<unsigned long> out_len(nf);
    std::vector<my_bool> out_null(nf), out_err(nf);
    for (unsigned f = 0; f < nf; ++f) {
      // Asking for strings makes the library convert each value to text. No buffer is given, so
      // the fetch just reports the length: for 12345, out_len becomes 5.
      out[f].buffer_type = MYSQL_TYPE_STRING;
      out[f].length = &out_len[f];
      out[f].is_null = &out_null[f];
      out[f].error = &out_err[f];
    }
    if (mysql_stmt_bind_result(s.get(), out.data())) return fail(stmt_error(ctx, s.get()));
    std::vector<Row> list;
    for (;;) {
      int f_rc = mysql_stmt_fetch(s.get());
      if (f_rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. Truncation is expected with empty buffers and goes on to the cell
      // loop.
      if (f_rc == 1) return fail(stmt_error(ctx, s.get()));
      std::vector<Cell> cells(nf);
      for (unsigned f = 0; f < nf; ++f) {
        // A NULL keeps its default-constructed cell and is never decoded.
        if (out_null[f]) continue;
        std::string text(out_len[f], '\0');
        // The length is now known, so the value is fetched again into a buffer of exactly that
        // size. Empty values need no second fetch.
        if (!text.empty()) {
          MYSQL_BIND b{};
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = text.data();
          b.buffer_length = text.size();
          unsigned long got = 0;
          b.length = &got;
          if (mysql_stmt_fetch_column(s.get(), &b, f, 0)) return fail(stmt_error(ctx, s.get()));
        }
        cells[f] = decode_cell(fields[f], std::move(text));
      }
      list.emplace_back(cols, std::move(cells));
    }
    *rows = Rows(std::move(cols), std::move(list));
    return {};
  }

  MysqlHandle m_;
  std::shared_ptr<CancelGuard> guard_;
  bool in_tx_ = false;
  // Never reset: once set, the connection stays unusable for further callers.
  bool broken_ = false;
};

}  // namespace

// Refuses a context that is already done, then picks the shorter of the configured timeout and the
// time left before the deadline.
Result<std::unique_ptr<Conn>> connect_mysql(const Context& ctx, const MysqlConfig& config) {
  if (auto e = ctx.err()) return fail(*e);
  unsigned timeout = 0;
  if (config.connect_timeout > Duration::zero()) {
    // The library counts whole seconds and 0 means no limit here, so 300 ms, which truncates to 0,
    // is raised to 1.
    timeout = static_cast<unsigned>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(config.connect_timeout).count()));
  }
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline - Context::Clock::now()).count();
    // With 3.7 seconds left this gives 3, which beats a configured 10. A deadline just passed
    // gives 1, not a negative number wrapped to a huge one.
    unsigned by_deadline = static_cast<unsigned>(std::max<long long>(1, left));
    if (timeout == 0 || by_deadline < timeout) timeout = by_deadline;
  }
  auto m = raw_connect(config, timeout);
  if (!m) return fail(m.error());
  return std::unique_ptr<Conn>(std::make_unique<MysqlConn>(std::move(*m), config));
}

}  // namespace malvoss::platform::sql::detail
