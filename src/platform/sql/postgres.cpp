// PostgreSQL through libpq: text results, parameters untyped except numbers, bools, bytea and
// timestamps; cancellation by PQcancel from the Context's hook.
//
// A statement with parameters that runs a second time on a connection is prepared there and
// later run by name, which spares the server its parse and plan. The cache is keyed by the text
// and the parameter types, so a statement reads its values exactly as it would unprepared.
// Inside a transaction named statements run only until the transaction sends anything but plain
// reads and writes (DDL, SET, a script): from then on to its end statements run unnamed, so they
// see what the transaction changed in the schema.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sql/driver.hpp"
#include "platform/sql/listen.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform::sql::detail {
namespace {

// Type OIDs of the pg_type catalogue that this driver encodes or decodes.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kJson = 114,
              kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114,
              kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950, kJsonb = 3802, kInt4Array = 1007,
              kTextArray = 1009, kInt8Array = 1016;

std::string type_name(Oid oid) {
  switch (oid) {
    case kBool: return "bool";
    case kBytea: return "bytea";
    case kInt8: return "int8";
    case kInt2: return "int2";
    case kInt4: return "int4";
    case kText: return "text";
    case kOid: return "oid";
    case kJson: return "json";
    case kFloat4: return "float4";
    case kFloat8: return "float8";
    case kBpchar: return "bpchar";
    case kVarchar: return "varchar";
    case kDate: return "date";
    case kTimestamp: return "timestamp";
    case kTimestamptz: return "timestamptz";
    case kNumeric: return "numeric";
    case kUuid: return "uuid";
    case kJsonb: return "jsonb";
    case kInt4Array: return "_int4";
    case kTextArray: return "_text";
    case kInt8Array: return "_int8";
    default: return std::to_string(oid);
  }
}

bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) return false;
  }
  if (text.size() == word.size()) return true;
  const char next = text[word.size()];
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
           next == '_');
}

enum class StatementKind {
  plain,   // a read, a write or transaction control: the schema and the settings stay
  other,   // SET, LOCK, LISTEN and the like: this session's state may change
  schema,  // DDL, or a text that may hold several statements (the simple protocol runs scripts)
};

StatementKind statement_kind(std::string_view text, bool script) {
  if (script && text.find(';') != std::string_view::npos) return StatementKind::schema;
  const auto b = text.find_first_not_of(" \t\r\n(");
  if (b == std::string_view::npos) return StatementKind::plain;
  text.remove_prefix(b);
  for (std::string_view w : {"select", "insert", "update", "delete", "with", "values", "savepoint", "release",
                             "rollback", "commit", "begin", "end"}) {
    if (starts_with_word(text, w)) return StatementKind::plain;
  }
  for (std::string_view w : {"create", "alter", "drop", "comment", "do", "call"}) {
    if (starts_with_word(text, w)) return StatementKind::schema;
  }
  return StatementKind::other;
}

// Counts the schema changes this process sent or met; a connection that has not seen the latest
// drops what it prepared before its next transaction.
std::atomic<std::uint64_t>& schema_epoch() {
  static std::atomic<std::uint64_t> epoch{0};
  return epoch;
}

// libpq messages end in a newline and may continue on indented lines: make one line.
std::string one_line(const char* msg) {
  std::string out;
  bool gap = false;
  for (const char* p = msg ? msg : ""; *p; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += *p;
  }
  return out;
}

Error conn_error(PGconn* c) {
  std::string text = one_line(PQerrorMessage(c));
  return Error::make(text.empty() ? "postgres: connection failed" : text);
}

Error result_error(PGconn* c, const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!code) {
    std::string text = one_line(PQresultErrorMessage(r));
    return text.empty() ? conn_error(c) : Error::make(text);
  }
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  DbError info;
  info.dialect = Dialect::postgres;
  info.sqlstate = code;
  info.message = primary ? primary : "";
  info.constraint = constraint ? constraint : "";
  // Only the primary message: DETAIL can quote the row's values.
  std::string text = fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", info.message, code);
  return db_error(std::move(text), std::move(info));
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Cell decode_cell(Oid oid, const char* v, int len) {
  Cell c;
  std::string_view s(v, static_cast<std::size_t>(len));
  switch (oid) {
    case kBool:
      c.kind = CellKind::text;
      c.s = s == "t" ? "true" : "false";
      return c;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      if (std::from_chars(s.data(), s.data() + s.size(), c.i).ec == std::errc()) {
        c.kind = CellKind::integer;
        return c;
      }
      break;
    case kFloat4:
    case kFloat8:
      if (std::from_chars(s.data(), s.data() + s.size(), c.d).ec == std::errc()) {
        c.kind = CellKind::real;
        return c;
      }
      break;
    case kBytea:
      if (s.starts_with("\\x") && s.size() % 2 == 0) {
        c.kind = CellKind::blob;
        c.s.reserve(s.size() / 2 - 1);
        for (std::size_t i = 2; i < s.size(); i += 2) {
          int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
          if (hi < 0 || lo < 0) break;
          c.s.push_back(static_cast<char>(hi * 16 + lo));
        }
        return c;
      }
      break;
    default:
      break;
  }
  c.kind = CellKind::text;
  c.s = std::string(s);
  return c;
}

Rows to_rows(const PGresult* r) {
  const int nf = PQnfields(r);
  const int nt = PQntuples(r);
  auto cols = std::make_shared<std::vector<Column>>();
  std::vector<Oid> oids;
  for (int f = 0; f < nf; ++f) {
    oids.push_back(PQftype(r, f));
    cols->push_back(Column{PQfname(r, f), type_name(oids.back())});
  }
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(nt));
  for (int t = 0; t < nt; ++t) {
    std::vector<Cell> cells(static_cast<std::size_t>(nf));
    for (int f = 0; f < nf; ++f) {
      if (!PQgetisnull(r, t, f)) cells[f] = decode_cell(oids[f], PQgetvalue(r, t, f), PQgetlength(r, t, f));
    }
    rows.emplace_back(cols, std::move(cells));
  }
  return Rows(std::move(cols), std::move(rows));
}

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* pg) : pg_(pg), guard_(std::make_shared<CancelGuard>()) {
    std::shared_ptr<PGcancel> cancel(PQgetCancel(pg), [](PGcancel* c) {
      if (c) PQfreeCancel(c);
    });
    guard_->interrupt = [cancel] {
      char buf[256];
      if (cancel) PQcancel(cancel.get(), buf, sizeof buf);
    };
  }
  ~PgConn() override { PQfinish(pg_); }

  Result<ExecResult> exec(const Context& ctx, const BoundStatement& stmt) override {
    auto res = run(ctx, stmt.text, stmt.args, stmt.args.empty());
    if (!res) return fail(res.error());
    ExecResult out;
    const char* n = PQcmdTuples(res->get());
    if (n && *n) std::from_chars(n, n + std::strlen(n), out.rows_affected);
    return out;
  }

  Result<Rows> query(const Context& ctx, const BoundStatement& stmt) override {
    auto res = run(ctx, stmt.text, stmt.args, false);
    if (!res) return fail(res.error());
    return to_rows(res->get());
  }

  Status begin(const Context& ctx, const TxOptions& options) override {
    return control(ctx, options.read_only ? "BEGIN READ ONLY" : "BEGIN");
  }

  Status commit() override {
    auto res = run(Context::background(), "COMMIT", {}, true);
    if (!res) return fail(res.error());
    // A transaction that failed earlier ends in ROLLBACK however it is told to end.
    if (std::strcmp(PQcmdStatus(res->get()), "ROLLBACK") == 0) {
      return fail("commit unexpectedly resulted in rollback");
    }
    return {};
  }

  Status rollback() override {
    auto res = run(Context::background(), "ROLLBACK", {}, true);
    if (!res) return fail(res.error());
    return {};
  }

  Status control(const Context& ctx, const std::string& sql) override {
    auto res = run(ctx, sql, {}, true);
    if (!res) return fail(res.error());
    return {};
  }

  bool reusable() const override {
    return !interrupted_ && PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
  }

 private:
  Result<PgResult> run(const Context& ctx, const std::string& text, const std::vector<const Value*>& args,
                       bool simple) {
    const std::size_t n = args.size();
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    std::vector<Oid> types(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = *args[i];
      switch (v.kind()) {
        case Value::Kind::null:
          continue;
        case Value::Kind::boolean:
          texts[i] = v.as_bool() ? "true" : "false";
          types[i] = kBool;
          break;
        case Value::Kind::int64:
          texts[i] = std::to_string(v.as_int64());
          types[i] = kInt8;
          break;
        case Value::Kind::uint64:
          return fail("sql: uint64 values with high bit set are not supported");
        case Value::Kind::float64:
          texts[i] = format_float(v.as_double());
          types[i] = kFloat8;
          break;
        case Value::Kind::text:
          if (v.as_string().find('\0') != std::string::npos) {
            return fail("sql: a text value holds a NUL byte; bind it as a Blob");
          }
          texts[i] = v.as_string();
          break;
        case Value::Kind::blob:
          values[i] = v.as_string().data();
          lengths[i] = static_cast<int>(v.as_string().size());
          formats[i] = 1;
          types[i] = kBytea;
          continue;
        case Value::Kind::time:
          texts[i] = format_rfc3339_nano(v.as_time());
          types[i] = kTimestamptz;
          break;
        case Value::Kind::list:
          return fail("sql: a list value must be bound to its own placeholder");
      }
      values[i] = texts[i].c_str();
    }

    const auto kind = statement_kind(text, simple);
    if (PQtransactionStatus(pg_) == PQTRANS_IDLE) {
      tx_unnamed_ = false;
      tx_schema_ = false;
      if (const auto now = schema_epoch().load(); epoch_ != now) {
        // The schema changed since these statements were prepared: in a transaction a stale
        // one could not be retried.
        if (prepared_count_ > 0) PgResult dropped(PQexec(pg_, "DEALLOCATE ALL"));
        cache_.clear();
        epoch_ = now;
      }
    } else {
      if (kind != StatementKind::plain || epoch_ != schema_epoch().load()) tx_unnamed_ = true;
      if (kind == StatementKind::schema) tx_schema_ = true;
    }
    // Every connection learns of a schema change once it may have committed.
    const bool schema_changed = PQtransactionStatus(pg_) == PQTRANS_IDLE
                                    ? kind == StatementKind::schema
                                    : tx_schema_ && (starts_with_word(text, "commit") || starts_with_word(text, "end"));
    struct Announce {
      bool on;
      ~Announce() {
        if (on) ++schema_epoch();
      }
    } announce{schema_changed};

    PgResult res;
    bool fired = false;
    {
      RunningStatement running(ctx, guard_);
      if (running.fired()) {
        // Cancelled before the statement was sent; the server would have ignored the request.
        interrupted_ = true;
        return fail(statement_error(ctx, Error::make("canceled before start")));
      }
      if (simple) {
        res.reset(PQexec(pg_, text.c_str()));
      } else {
        res = execute(text, types, values, lengths, formats);
      }
      fired = running.fired();
    }
    // A cancel request is handled by the server at some later moment; it must not reach the
    // connection's next statement, so the connection is not reused.
    if (fired) interrupted_ = true;
    if (!res) return fail(statement_error(ctx, conn_error(pg_)));
    switch (PQresultStatus(res.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        return res;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        interrupted_ = true;
        return fail("sql: COPY is not supported");
      default:
        return fail(statement_error(ctx, result_error(pg_, res.get())));
    }
  }

  // A statement seen on this connection; `name` is set once it is prepared.
  struct Cached {
    std::string name;
    std::uint64_t last_use = 0;
  };

  static bool failed(const PGresult* r) {
    const auto st = PQresultStatus(r);
    return st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY;
  }

  static bool has_state(const PGresult* r, const char* code) {
    const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return s && std::strcmp(s, code) == 0;
  }

  PgResult exec_unnamed(const std::string& text, const std::vector<Oid>& types, const std::vector<const char*>& values,
                        const std::vector<int>& lengths, const std::vector<int>& formats) {
    return PgResult(PQexecParams(pg_, text.c_str(), static_cast<int>(values.size()), types.data(), values.data(),
                                 lengths.data(), formats.data(), 0));
  }

  // Runs a statement with parameters, prepared when it was seen before on this connection.
  // Inside a transaction that may have changed the schema statements run unnamed: a prepared
  // run that fails there cannot be retried, since the failure ends the transaction.
  PgResult execute(const std::string& text, const std::vector<Oid>& types, const std::vector<const char*>& values,
                   const std::vector<int>& lengths, const std::vector<int>& formats) {
    const bool in_tx = PQtransactionStatus(pg_) != PQTRANS_IDLE;
    if (in_tx && tx_unnamed_) return exec_unnamed(text, types, values, lengths, formats);
    std::string key = text;
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(Oid));
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      // Seen once: one-off texts (long IN lists, batches) never pay for a prepare.
      if (!make_room()) return exec_unnamed(text, types, values, lengths, formats);
      cache_.emplace(std::move(key), Cached{{}, ++tick_});
      return exec_unnamed(text, types, values, lengths, formats);
    }
    it->second.last_use = ++tick_;
    if (it->second.name.empty()) {
      std::string name = fmt::format("malvoss_{}", ++prepared_count_);
      PgResult prep(PQprepare(pg_, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data()));
      if (!prep || failed(prep.get())) {
        cache_.erase(it);
        return prep;
      }
      it->second.name = std::move(name);
    }
    PgResult res(PQexecPrepared(pg_, it->second.name.c_str(), static_cast<int>(values.size()), values.data(),
                                lengths.data(), formats.data(), 0));
    // A schema change that alters the statement's result columns ("cached plan must not change
    // result type", 0A000), or a DEALLOCATE/DISCARD sent through the handle (26000): drop what
    // is cached and run it once unnamed. Outside a transaction the failed run changed nothing;
    // inside one (a schema change committed by another connection since the prepare) the
    // transaction has failed, and the next run of the text prepares it afresh.
    if (res && failed(res.get()) && (has_state(res.get(), "0A000") || has_state(res.get(), "26000"))) {
      if (has_state(res.get(), "26000")) {
        cache_.clear();  // fresh names from here on, so nothing stale is ever reused
        if (!in_tx) return exec_unnamed(text, types, values, lengths, formats);
        return res;
      }
      // Every connection's other statements on the table may be stale too; each drops what
      // it prepared before its next transaction (this one's is done: an aborted transaction
      // refuses DEALLOCATE).
      ++schema_epoch();
      if (in_tx) return res;
      deallocate(it->second.name);
      cache_.erase(it);
      return exec_unnamed(text, types, values, lengths, formats);
    }
    return res;
  }

  // Evicts the least recently used statement when the cache is full; false when the server
  // refused to let go of it (the connection is then not cached into further).
  bool make_room() {
    if (cache_.size() < kMaxCached) return true;
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    if (!oldest->second.name.empty() && !deallocate(oldest->second.name)) return false;
    cache_.erase(oldest);
    return true;
  }

  bool deallocate(const std::string& name) {
    PgResult r(PQexec(pg_, ("DEALLOCATE " + name).c_str()));
    return r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  }

  // Statements remembered per connection, prepared or seen once.
  static constexpr std::size_t kMaxCached = 256;

  PGconn* pg_;
  std::shared_ptr<CancelGuard> guard_;
  bool interrupted_ = false;
  std::unordered_map<std::string, Cached> cache_;
  std::uint64_t tick_ = 0;
  std::uint64_t prepared_count_ = 0;
  // The open transaction sent something other than reads and writes, or the schema changed
  // after it began: its statements run unnamed to its end.
  bool tx_unnamed_ = false;
  bool tx_schema_ = false;  // it sent DDL
  std::uint64_t epoch_ = schema_epoch().load();
};

}  // namespace

namespace {

using PgHandle = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Connects without blocking past the Context. `extra` keys (null-terminated pairs) follow the
// conninfo, so they override what it says.
Result<PgHandle> dial(const Context& ctx, const std::string& conninfo,
                      std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
  if (auto e = ctx.err()) return fail(*e);
  // The conninfo (URL or key=value) is expanded in place of dbname; later keys override it.
  std::vector<const char*> keys{"dbname", "client_encoding"};
  std::vector<const char*> values{conninfo.c_str(), "UTF8"};
  for (const auto& [k, v] : extra) {
    keys.push_back(k);
    values.push_back(v);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgHandle pg(PQconnectStartParams(keys.data(), values.data(), 1), PQfinish);
  if (!pg) return fail("postgres: out of memory");
  if (PQstatus(pg.get()) == CONNECTION_BAD) return fail(conn_error(pg.get()));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(conn_error(pg.get()));
    pollfd pfd{PQsocket(pg.get()), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    // Short slices, so that a Context that ends interrupts a connect to a silent host.
    int r = ::poll(&pfd, 1, 50);
    if (r < 0 && errno != EINTR) return fail(fmt::format("postgres: poll: {}", std::strerror(errno)));
    if (auto e = ctx.err()) return fail(wrap(*e, "postgres: connect"));
    if (r > 0) st = PQconnectPoll(pg.get());
  }
  PQsetNoticeProcessor(pg.get(), [](void*, const char*) {}, nullptr);
  return pg;
}

// A channel name as a quoted identifier: LISTEN takes no parameters.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Counts a Context's end into an eventfd that the listening poll watches.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void ring() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

Result<std::unique_ptr<Conn>> connect_postgres(const Context& ctx, const std::string& conninfo) {
  auto pg = dial(ctx, conninfo);
  if (!pg) return fail(pg.error());
  auto conn = std::make_unique<PgConn>(pg->release());
  // Timestamps are read in ISO text; a database or role set to another DateStyle (German, SQL)
  // or zone would make every timestamp unreadable.
  if (auto st = conn->control(ctx, "SET DateStyle = 'ISO'; SET TimeZone = 'UTC'"); !st) {
    return fail(wrap(st.error(), "postgres: set session defaults"));
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

Status listen_postgres_once(const Context& ctx, const std::string& conninfo, const std::vector<std::string>& channels,
                            const std::function<void()>& on_listening,
                            const std::function<void(Notification)>& on_notify) {
  // Keepalives find a peer that vanished without closing (a cut network) within about a
  // minute; an idle listener would otherwise wait on it for hours.
  auto pg = dial(ctx, conninfo, {{"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"},
                                 {"keepalives_count", "3"}});
  if (!pg) return fail(wrap(pg.error(), "listen: connect"));
  PGconn* c = pg->get();
  std::string text;
  for (const auto& ch : channels) text += "LISTEN " + quote_ident(ch) + ";";
  {
    // LISTEN is quick, but a server that stalls must not hold a cancelled caller.
    auto cancel = std::shared_ptr<PGcancel>(PQgetCancel(c), [](PGcancel* p) {
      if (p) PQfreeCancel(p);
    });
    AfterCancel hook = ctx.on_cancel([cancel] {
      char buf[256];
      if (cancel) PQcancel(cancel.get(), buf, sizeof buf);
    });
    PgResult res(PQexec(c, text.c_str()));
    hook.stop();
    if (auto e = ctx.err()) return fail(*e);
    if (!res) return fail(wrap(conn_error(c), "listen"));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return fail(wrap(result_error(c, res.get()), "listen"));
  }
  if (on_listening) on_listening();

  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) return fail(fmt::format("listen: eventfd: {}", std::strerror(errno)));
  struct Unhook {
    AfterCancel hook;
    ~Unhook() { hook.stop(); }
  } unhook{ctx.on_cancel([wake] { wake->ring(); })};
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    // Drain what libpq already read before waiting on the socket again.
    while (PGnotify* n = PQnotifies(c)) {
      Notification note{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid};
      PQfreemem(n);
      on_notify(std::move(note));
    }
    pollfd fds[2] = {{PQsocket(c), POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("listen: poll: {}", std::strerror(errno)));
    }
    if (auto e = ctx.err()) return fail(*e);
    if (fds[0].revents == 0) continue;
    if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK) return fail(wrap(conn_error(c), "listen"));
  }
}

}  // namespace malvoss::platform::sql::detail
