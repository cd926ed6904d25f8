#include "platform/sql/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <libpq-fe.h>

#include "platform/time/time.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::platform::sql {
namespace {

using namespace std::chrono_literals;

}  // namespace

void PrintTo(Dialect d, std::ostream* os) { *os << dialect_name(d); }

namespace {

struct Capture : StatementLogger {
  std::mutex mu;
  std::vector<StatementLine> lines;
  bool enabled(LogLevel) const override { return true; }
  void write(const Context&, const StatementLine& line) override {
    std::lock_guard lk(mu);
    lines.push_back(line);
  }
};

// Runs every case against a fresh PostgreSQL database and a fresh SQLite file.
class DbIntegration : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    const Context ctx = Context::background();
    log_ = std::make_shared<Capture>();
    Options options;
    options.logger = log_;
    if (GetParam() == Dialect::postgres) {
      auto pg = testing::PostgresServer::shared();
      ASSERT_TRUE(pg) << pg.error().message();
      auto url = (*pg)->create_database("sql_db");
      ASSERT_TRUE(url) << url.error().message();
      url_ = *url;
      auto db = open_postgres(ctx, url_, options);
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    } else {
      auto dir = testing::TempDir::create("sql");
      ASSERT_TRUE(dir) << dir.error().message();
      dir_.emplace(std::move(*dir));
      auto db = open_sqlite(ctx, (*dir_ / "test.db").string(), options);
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    }
    const char* ddl =
        GetParam() == Dialect::postgres
            ? "create table items (id bigserial primary key, name varchar(64) not null unique, n bigint, "
              "f double precision, flag boolean, data bytea, at timestamptz, note text, meta jsonb, "
              "path_ids bigint[] not null default '{}', deleted_at timestamptz)"
            : "create table items (id integer primary key autoincrement, name text not null unique, n integer, "
              "f real, flag boolean, data blob, at datetime, note text, meta text, "
              "path_ids text not null default '{}', deleted_at datetime)";
    ASSERT_TRUE(db_.exec(ctx, ddl));
  }

  Result<std::int64_t> count(const Db& db, std::string_view where = "true") {
    auto row = db.query_row(Context::background(), "select count(*) from items where " + std::string(where));
    if (!row) return fail(row.error());
    return row->get<std::int64_t>(0);
  }

  std::optional<testing::TempDir> dir_;
  std::string url_;
  std::shared_ptr<Capture> log_;
  Db db_;
};

TEST_P(DbIntegration, CrudAndTypesRoundTrip) {
  const Context ctx = Context::background();
  const TimePoint at = *parse_rfc3339("2024-05-06T07:08:09.123456Z");
  const std::string bytes("\x00\x01\xff'\\", 5);

  auto id = db_.query_row(ctx,
                          "insert into items (name, n, f, flag, data, at, note, meta, path_ids) "
                          "values (?, ?, ?, ?, ?, ?, ?, ?, ?) returning id",
                          {"naïve 'quoted' ?", INT64_MIN, 0.1, true, Blob{bytes}, at, std::optional<std::string>(),
                           R"({"b": 1, "a": [true]})", "{1,2}"});
  ASSERT_TRUE(id) << id.error().message();
  auto second = db_.exec(ctx, "insert into items (name, n, flag, data) values (?, ?, ?, ?)",
                         {"second", INT64_MAX, false, Blob{}});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->rows_affected, 1);

  auto row = db_.query_row(ctx, "select id, name, n, f, flag, data, at, note, meta, path_ids from items where id = ?",
                           {id->get<std::int64_t>(0).value()});
  ASSERT_TRUE(row) << row.error().message();
  std::int64_t got_id = 0, n = 0;
  std::string name, meta, path_ids;
  double f = 0;
  bool flag = false;
  Blob data;
  TimePoint got_at;
  std::optional<std::string> note = "set";
  ASSERT_TRUE(row->scan(got_id, name, n, f, flag, data, got_at, note, meta, path_ids));
  EXPECT_EQ(name, "naïve 'quoted' ?");
  EXPECT_EQ(n, INT64_MIN);
  EXPECT_DOUBLE_EQ(f, 0.1);
  EXPECT_TRUE(flag);
  EXPECT_EQ(data.data, bytes);
  EXPECT_EQ(format_rfc3339_nano(got_at), "2024-05-06T07:08:09.123456Z");
  EXPECT_EQ(note, std::nullopt);
  EXPECT_NE(meta.find("\"a\""), std::string::npos);
  EXPECT_EQ(path_ids, "{1,2}");
  EXPECT_EQ(row->columns()[1].name, "name");

  auto other = db_.query_row(ctx, "select n, flag, data from items where name = ?", {"second"});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->get<std::int64_t>("n").value(), INT64_MAX);
  EXPECT_FALSE(other->get<bool>("flag").value());
  EXPECT_EQ(other->get<Blob>("data").value().data, "");

  // Lists expand; soft delete and a row lock where the dialect has one.
  auto upd = db_.exec(ctx, "update items set deleted_at = ? where name in (?) and deleted_at is null",
                      {at, list({"second", "nobody"})});
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->rows_affected, 1);
  std::string lock = GetParam() == Dialect::postgres ? " for update" : "";
  auto live = db_.query(ctx, "select name from items where deleted_at is null order by id" + lock);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].get<std::string>(0).value(), "naïve 'quoted' ?");

  auto upsert = db_.exec(ctx,
                         "insert into items (name, n) values (?, ?) on conflict (name) do update set n = excluded.n",
                         {"second", 5});
  ASSERT_TRUE(upsert) << upsert.error().message();
  EXPECT_EQ(db_.query_row(ctx, "select n from items where name = ?", {"second"})->get<int>(0).value(), 5);

  auto del = db_.exec(ctx, "delete from items where id in (?)", {list({})});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->rows_affected, 0);
  auto none = db_.query_row(ctx, "select id from items where name = ?", {"absent"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNoRows));

  auto huge = db_.exec(ctx, "update items set n = ?", {UINT64_MAX});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "sql: uint64 values with high bit set are not supported");

  // Without arguments the text may hold several statements.
  ASSERT_TRUE(db_.exec(ctx, "create table a (x int); insert into a values (1); insert into a values (2);"));
  EXPECT_EQ(db_.query_row(ctx, "select count(*) from a")->get<int>(0).value(), 2);
}

// A streamed read gives each row as `query` does, a NULL after a text in the same column
// included (one row is refilled in place); an error from the reader stops the statement, which
// then runs again from its first row.
TEST_P(DbIntegration, StreamedRowsMatchQueryRowsAndStopOnTheReadersError) {
  const Context ctx = Context::background();
  const std::string long_note(100, 'x');
  for (const auto& [name, n, note] : std::vector<std::tuple<std::string, std::optional<std::int64_t>,
                                                           std::optional<std::string>>>{
           {"a", 1, long_note}, {"b", std::nullopt, std::nullopt}, {"c", 3, "short"}}) {
    ASSERT_TRUE(db_.exec(ctx, "insert into items (name, n, note) values (?, ?, ?)", {name, n, note}));
  }
  using Read = std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::string>>;
  const std::vector<Read> want{{"a", 1, long_note}, {"b", std::nullopt, std::nullopt}, {"c", 3, "short"}};
  const std::string text = "select name, n, note from items where id > ? order by id";
  auto read = [](const Row& row, std::vector<Read>& into) -> Status {
    Read r;
    if (auto st = row.scan(std::get<0>(r), std::get<1>(r), std::get<2>(r)); !st) return st;
    into.push_back(std::move(r));
    return {};
  };
  std::vector<Read> streamed, whole;
  ASSERT_TRUE(db_.query_each(ctx, text, {0}, [&](const Row& row) { return read(row, streamed); }));
  auto rows = db_.query(ctx, text, {0});
  ASSERT_TRUE(rows) << rows.error().message();
  for (const auto& row : *rows) ASSERT_TRUE(read(row, whole));
  EXPECT_EQ(streamed, want);
  EXPECT_EQ(whole, want);

  // The columns are known to the reader: names and the Scan error texts.
  std::vector<std::string> errors;
  ASSERT_TRUE(db_.query_each(ctx, text, {0}, [&](const Row& row) -> Status {
    EXPECT_EQ(row.columns()[2].name, "note");
    if (auto n = row.get<std::int64_t>(1); !n) errors.push_back(n.error().message());
    return {};
  }));
  EXPECT_EQ(errors, std::vector<std::string>{
                        R"(sql: Scan error on column index 1, name "n": converting NULL to int64 is unsupported)"});

  int calls = 0;
  auto stopped = db_.query_each(ctx, text, {0}, [&](const Row&) -> Status {
    return ++calls == 2 ? Status(fail("enough")) : Status();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 2);
  streamed.clear();
  ASSERT_TRUE(db_.query_each(ctx, text, {0}, [&](const Row& row) { return read(row, streamed); }));
  EXPECT_EQ(streamed, want);
  ASSERT_TRUE(db_.exec(ctx, "insert into items (name) values (?)", {"d"}));
  EXPECT_EQ(count(db_).value_or(0), 4);

  auto bad = db_.query_each(ctx, "select nothing from items", {}, [](const Row&) -> Status { return {}; });
  EXPECT_FALSE(bad);
}

TEST_P(DbIntegration, TransactionsAndSavepoints) {
  const Context ctx = Context::background();
  // commit
  ASSERT_TRUE(db_.transaction(ctx, [&](const Db& tx) -> Status {
    EXPECT_TRUE(tx.in_transaction());
    if (auto r = tx.exec(ctx, "insert into items (name) values (?)", {"committed"}); !r) return fail(r.error());
    return {};
  }));
  // a failing function rolls back and its error comes back unchanged
  const Error boom = Error::make("boom");
  Status failed = db_.transaction(ctx, [&](const Db& tx) -> Status {
    if (auto r = tx.exec(ctx, "insert into items (name) values (?)", {"rolled back"}); !r) return fail(r.error());
    return fail(boom);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().same(boom));
  EXPECT_EQ(count(db_).value(), 1);

  // a failed savepoint keeps the outer work, even after a statement error inside it
  auto tx = db_.begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->db().exec(ctx, "insert into items (name) values (?)", {"outer"}));
  Status inner = tx->db().transaction(ctx, [&](const Db& sp) -> Status {
    EXPECT_TRUE(sp.exec(ctx, "insert into items (name) values (?)", {"inner"}));
    auto dup = sp.exec(ctx, "insert into items (name) values (?)", {"outer"});
    if (!dup) return fail(dup.error());
    return {};
  });
  ASSERT_FALSE(inner);
  EXPECT_TRUE(is_unique_violation(inner.error()));
  auto kept = tx->db().transaction(ctx, [&](const Db& sp) -> Status {
    if (auto r = sp.exec(ctx, "insert into items (name) values (?)", {"inner kept"}); !r) return fail(r.error());
    return {};
  });
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(count(tx->db()).value(), 3);
  Db stale = tx->db();
  ASSERT_TRUE(tx->commit());
  auto after = stale.exec(ctx, "insert into items (name) values (?)", {"late"});
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), ErrTxDone));
  EXPECT_TRUE(is(tx->rollback().error(), ErrTxDone));
  EXPECT_EQ(count(db_, "name in ('outer', 'inner kept', 'committed')").value(), 3);
  EXPECT_EQ(count(db_).value(), 3);

  // a transaction dropped without an end is rolled back and its connection reused
  {
    auto dropped = db_.begin(ctx);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->db().exec(ctx, "insert into items (name) values (?)", {"dropped"}));
  }
  EXPECT_EQ(count(db_).value(), 3);
  EXPECT_EQ(db_.stats().in_use, 0);
}

TEST_P(DbIntegration, UniqueViolationIsTyped) {
  const Context ctx = Context::background();
  ASSERT_TRUE(db_.exec(ctx, "insert into items (name) values (?)", {"one"}));
  auto dup = db_.exec(ctx, "insert into items (name) values (?)", {"one"});
  ASSERT_FALSE(dup);
  const Error& err = dup.error();
  EXPECT_TRUE(is_unique_violation(err));
  EXPECT_TRUE(is_unique_constraint_error(err));
  EXPECT_TRUE(is_unique_constraint_error(wrap(err, "create user")));
  const DbError* info = err.as<DbError>();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->unique_violation());
  if (GetParam() == Dialect::postgres) {
    EXPECT_EQ(err.message(), "ERROR: duplicate key value violates unique constraint \"items_name_key\" (SQLSTATE 23505)");
    EXPECT_EQ(info->constraint, "items_name_key");
  } else {
    EXPECT_EQ(err.message(), "UNIQUE constraint failed: items.name");
  }

  auto missing = db_.exec(ctx, "insert into nowhere (name) values (?)", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is_unique_violation(missing.error()));
  EXPECT_FALSE(is_unique_constraint_error(missing.error()));
  EXPECT_FALSE(is_unique_constraint_error(std::nullopt));
  EXPECT_FALSE(is_unique_constraint_error(ErrNoRows));
}

TEST_P(DbIntegration, StatementLogMasksSecretsAndCarriesRequestId) {
  const Context ctx = with_value(Context::background(), kRequestIdKey, std::string("req-42"));
  log_->lines.clear();
  ASSERT_TRUE(db_.exec(ctx, "insert into items (name, note) values (?, ?)", {"alice", secret("s3cret")}));
  ASSERT_FALSE(db_.query_row(ctx, "select id from items where name = ?", {"bob"}));
  ASSERT_EQ(log_->lines.size(), 2u);
  const auto& ins = log_->lines[0];
  EXPECT_EQ(ins.message, "insert into items (name, note) values ('alice', '***')");
  EXPECT_EQ(ins.level, LogLevel::debug);
  EXPECT_EQ(ins.req_id, "req-42");
  EXPECT_EQ(ins.rows, 1);
  EXPECT_TRUE(ins.elapsed.ends_with("ms"));
  const auto& miss = log_->lines[1];
  EXPECT_EQ(miss.message, "select id from items where name = 'bob'");
  EXPECT_EQ(miss.level, LogLevel::warn);
  ASSERT_TRUE(miss.error);
  EXPECT_TRUE(is(*miss.error, ErrNoRows));
}

TEST_P(DbIntegration, CancelledStatementReturnsPromptly) {
  const Context bg = Context::background();
  std::string slow = GetParam() == Dialect::postgres
                         ? "select pg_sleep(10)"
                         : "with recursive c(x) as (select 1 union all select x + 1 from c where x < 1000000000) "
                           "select count(*) from c";
  auto [ctx, cancel] = with_cancel(bg);
  std::atomic<bool> started{false};
  Result<Rows> result = fail("not run");
  auto begin = std::chrono::steady_clock::now();
  std::thread runner([&, ctx = ctx] {
    started = true;
    result = db_.query(ctx, slow);
  });
  // Cancel once the statement is running: PostgreSQL shows it in pg_stat_activity. SQLite
  // cannot be watched from outside; a cancel that lands before its first step fails the same
  // way, and the deadline below lands mid-statement.
  if (GetParam() == Dialect::postgres) {
    for (int i = 0; i < 2000; ++i) {
      auto n = db_.query_row(bg, "select count(*) from pg_stat_activity where state = 'active' and query = ?", {slow});
      if (n && n->get<int>(0).value_or(0) == 1) break;
      std::this_thread::sleep_for(5ms);
    }
  } else {
    while (!started) std::this_thread::yield();
  }
  cancel();
  runner.join();
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrCanceled)) << result.error().message();
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_LT(took, 5s);
  // the pool still serves
  auto after = db_.query_row(bg, "select 1");
  ASSERT_TRUE(after) << after.error().message();

  auto [dctx, dcancel] = with_timeout(bg, 100ms);
  auto late = db_.query(dctx, slow);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded)) << late.error().message();
}

INSTANTIATE_TEST_SUITE_P(Dialects, DbIntegration, ::testing::Values(Dialect::postgres, Dialect::sqlite),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

// A database whose defaults are another DateStyle and zone: our sessions still read timestamps.
TEST(PostgresSessionIntegration, DateStyleAndZoneAreSetAtConnect) {
  const Context ctx = Context::background();
  auto pg = testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("datestyle");
  ASSERT_TRUE(url) << url.error().message();
  {
    auto admin = open_postgres(ctx, *url);
    ASSERT_TRUE(admin) << admin.error().message();
    auto name = admin->query_row(ctx, "select current_database()");
    ASSERT_TRUE(name) << name.error().message();
    const std::string db_name = name->get<std::string>(0).value();
    ASSERT_TRUE(admin->exec(ctx, "alter database \"" + db_name + "\" set datestyle = 'German, DMY'"));
    ASSERT_TRUE(admin->exec(ctx, "alter database \"" + db_name + "\" set timezone = 'Asia/Shanghai'"));
  }
  auto db = open_postgres(ctx, *url);
  ASSERT_TRUE(db) << db.error().message();
  auto row = db->query_row(ctx,
                           "select timestamptz '2024-05-06 07:08:09.5+00', timestamp '2024-05-06 07:08:09', "
                           "current_setting('DateStyle'), current_setting('TimeZone')");
  ASSERT_TRUE(row) << row.error().message();
  TimePoint zoned, naive;
  std::string style, zone;
  ASSERT_TRUE(row->scan(zoned, naive, style, zone));
  EXPECT_EQ(format_rfc3339_nano(zoned), "2024-05-06T07:08:09.5Z");
  EXPECT_EQ(format_rfc3339_nano(naive), "2024-05-06T07:08:09Z");
  EXPECT_EQ(style.substr(0, 3), "ISO");
  EXPECT_EQ(zone, "UTC");
}

TEST(PostgresSessionIntegration, RawTextKeepsItsQuestionMarks) {
  const Context ctx = Context::background();
  auto pg = testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("raw_text");
  ASSERT_TRUE(url) << url.error().message();
  auto db = open_postgres(ctx, *url);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->exec(ctx, "create table docs (id serial primary key, meta jsonb)"));
  const std::string text = R"(insert into docs (meta) select '{"a":1}'::jsonb where '{"a":1}'::jsonb ? 'a')";
  auto raw = db->exec_raw(ctx, text);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->rows_affected, 1);
  // The same text as a statement reads the operator as a placeholder.
  EXPECT_FALSE(db->exec(ctx, text));
  auto bad = db->exec_raw(ctx, "insert into nowhere values (1)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("nowhere"), std::string::npos) << bad.error().message();
}

// Statements repeated on one connection run prepared; what callers see stays the same through
// schema changes, other parameter types, a DEALLOCATE sent through the handle, transactions and
// more distinct texts than the connection keeps.
TEST(PostgresSessionIntegration, RepeatedStatementsSurviveWhatInvalidatesThem) {
  const Context ctx = Context::background();
  auto pg = testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("prepared");
  ASSERT_TRUE(url) << url.error().message();
  Options options;
  options.max_open = 1;  // every statement on the same connection
  auto db = open_postgres(ctx, *url, options);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->exec(ctx, "create table t (id bigint primary key, name text)"));
  ASSERT_TRUE(db->exec(ctx, "insert into t values (?, ?)", {1, "one"}));
  const std::string_view select = "select * from t where id = ?";
  auto columns = [&]() -> Result<std::size_t> {
    auto rows = db->query(ctx, select, {1});
    if (!rows) return fail(rows.error());
    return rows->columns().size();
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(columns().value_or(0), 2u);

  // The result type changes under the prepared statement.
  ASSERT_TRUE(db->exec(ctx, "alter table t add column extra text"));
  auto after = columns();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, 3u);

  // The same text with a value of another type is not read as the first one's type.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->query_row(ctx, "select ?", {7}));
  auto text = db->query_row(ctx, "select ?", {"abc"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->get<std::string>(0).value_or(""), "abc");

  // Statements dropped behind the cache's back.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(columns().value_or(0), 3u);
  ASSERT_TRUE(db->exec(ctx, "deallocate all"));
  auto again = columns();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 3u);

  // Inside a transaction a schema change does not break the statement nor the transaction.
  auto tx = db->begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->db().exec(ctx, "alter table t drop column extra"));
  auto in_tx = tx->db().query(ctx, select, {1});
  ASSERT_TRUE(in_tx) << in_tx.error().message();
  EXPECT_EQ(in_tx->columns().size(), 2u);
  ASSERT_TRUE(tx->db().exec(ctx, "update t set name = ? where id = ?", {"uno", 1}));
  ASSERT_TRUE(tx->commit());
  auto name = db->query_row(ctx, "select name from t where id = ?", {1});
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(name->get<std::string>(0).value_or(""), "uno");

  // Many distinct texts: the server keeps a bounded number, and evicted ones still run.
  for (int i = 0; i < 300; ++i) {
    for (int round = 0; round < 2; ++round) {
      auto r = db->query_row(ctx, "select ? + " + std::to_string(i), {1});
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->get<std::int64_t>(0).value_or(-1), 1 + i);
    }
  }
  auto held = db->query_row(ctx, "select count(*) from pg_prepared_statements");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_GT(held->get<std::int64_t>(0).value_or(0), 0);
  EXPECT_LE(held->get<std::int64_t>(0).value_or(1000), 256);
  auto first = db->query_row(ctx, "select ? + 0", {5});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->get<std::int64_t>(0).value_or(-1), 5);
}

// Transactions run the connection's prepared statements too, and what changes the schema
// reaches them: a script inside the transaction, a column type changed through another pool of
// the process, and one changed by another program, which breaks at most the transaction that
// first meets it.
TEST(PostgresSessionIntegration, PreparedStatementsInTransactionsFollowSchemaChanges) {
  const Context ctx = Context::background();
  auto pg = testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("prepared_tx");
  ASSERT_TRUE(url) << url.error().message();
  Options options;
  options.max_open = 1;
  auto db = open_postgres(ctx, *url, options);
  ASSERT_TRUE(db) << db.error().message();
  auto other = open_postgres(ctx, *url);
  ASSERT_TRUE(other) << other.error().message();
  std::unique_ptr<PGconn, decltype(&PQfinish)> program(PQconnectdb(url->c_str()), PQfinish);
  ASSERT_EQ(PQstatus(program.get()), CONNECTION_OK) << PQerrorMessage(program.get());
  ASSERT_TRUE(db->exec(ctx, "create table tprep (id bigint primary key, n smallint)"));
  ASSERT_TRUE(db->exec(ctx, "insert into tprep values (?, ?)", {1, 5}));
  const std::string_view all = "select * from tprep where id = ?";
  const std::string_view n = "select n from tprep where id = ?";
  // Reads n and all columns in one transaction, a few times over so that they run prepared.
  auto read = [&](std::size_t columns) {
    for (int i = 0; i < 3; ++i) {
      auto tx = db->begin(ctx);
      ASSERT_TRUE(tx) << tx.error().message();
      auto row = tx->db().query_row(ctx, n, {1});
      ASSERT_TRUE(row) << row.error().message();
      EXPECT_EQ(row->get<std::int64_t>(0).value_or(-1), 5);
      auto wide = tx->db().query(ctx, all, {1});
      ASSERT_TRUE(wide) << wide.error().message();
      EXPECT_EQ(wide->columns().size(), columns);
      ASSERT_TRUE(tx->commit());
    }
  };
  read(2);

  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->db().exec_raw(ctx, "select 1; alter table tprep add column extra text"));
    auto rows = tx->db().query(ctx, all, {1});
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->columns().size(), 3u);
    ASSERT_TRUE(tx->commit());
  }
  read(3);

  ASSERT_TRUE(other->exec(ctx, "alter table tprep alter column n type integer"));
  read(3);

  PGresult* altered = PQexec(program.get(), "alter table tprep alter column n type bigint");
  EXPECT_EQ(PQresultStatus(altered), PGRES_COMMAND_OK) << PQerrorMessage(program.get());
  PQclear(altered);
  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx) << tx.error().message();
    (void)tx->db().query(ctx, n, {1});
    (void)tx->rollback();
  }
  read(3);
  auto held = db->query_row(ctx, "select count(*) from pg_prepared_statements where statement like ?",
                            {"%from tprep where%"});
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_LE(held->get<std::int64_t>(0).value_or(99), 2);
}

// ---- Pool behaviour, on SQLite files ------------------------------------------------------

class SqlPool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("pool");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
  }
  std::string path() const { return (*dir_ / "pool.db").string(); }
  std::optional<testing::TempDir> dir_;
};

TEST_F(SqlPool, WaitersRespectMaxOpenAndTheirContext) {
  Options options;
  options.max_open = 1;
  auto db = open_sqlite(Context::background(), path(), options);
  ASSERT_TRUE(db) << db.error().message();
  auto tx = db->begin(Context::background(), {.read_only = true});
  ASSERT_TRUE(tx);
  EXPECT_EQ(db->stats().in_use, 1);

  auto [ctx, cancel] = with_cancel(Context::background());
  Result<Row> waited = fail("not run");
  std::thread waiter([&, ctx = ctx] { waited = db->query_row(ctx, "select 1"); });
  while (db->stats().waiting == 0) std::this_thread::yield();
  cancel();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), ErrCanceled));
  EXPECT_EQ(db->stats().wait_count, 1);

  std::thread second([&] { waited = db->query_row(Context::background(), "select 2"); });
  while (db->stats().waiting == 0) std::this_thread::yield();
  ASSERT_TRUE(tx->commit());
  second.join();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->get<int>(0).value(), 2);
  EXPECT_EQ(db->stats().open, 1);
}

TEST_F(SqlPool, SqlitePragmasOnEveryConnectionAndTheModeOfANewFile) {
  Options options;
  options.sqlite_pragmas = {"PRAGMA synchronous=FULL"};
  options.sqlite_create_mode = 0600;
  auto db = open_sqlite(Context::background(), path(), options);
  ASSERT_TRUE(db) << db.error().message();
  const Context ctx = Context::background();
  auto a = db->begin(ctx, {.read_only = true});
  auto b = db->begin(ctx, {.read_only = true});
  ASSERT_TRUE(a && b);
  for (auto* tx : {&*a, &*b}) {
    auto row = tx->db().query_row(ctx, "PRAGMA synchronous");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->get<int>(0).value(), 2);  // FULL
  }
  ASSERT_TRUE(a->commit());
  ASSERT_TRUE(b->commit());
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE t (x INTEGER)"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(SqlPool, IdleAndLifetimeLimitsCloseConnections) {
  ManualClock clock;
  Options options;
  options.clock = &clock;
  options.max_idle = 1;
  options.max_idle_time = std::chrono::minutes(5);
  options.max_lifetime = std::chrono::minutes(30);
  auto db = open_sqlite(Context::background(), path(), options);
  ASSERT_TRUE(db) << db.error().message();
  const Context ctx = Context::background();
  EXPECT_EQ(db->stats().idle, 1);

  // Two connections at once: the second one back is over max_idle.
  auto a = db->begin(ctx, {.read_only = true});
  auto b = db->begin(ctx, {.read_only = true});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(db->stats().open, 2);
  ASSERT_TRUE(a->commit());
  ASSERT_TRUE(b->commit());
  EXPECT_EQ(db->stats().open, 1);
  EXPECT_EQ(db->stats().max_idle_closed, 1);

  clock.advance(std::chrono::minutes(4));
  ASSERT_TRUE(db->exec(ctx, "select 1"));  // resets the idle time
  clock.advance(std::chrono::minutes(4));
  ASSERT_TRUE(db->exec(ctx, "select 1"));
  EXPECT_EQ(db->stats().max_idle_time_closed, 0);
  clock.advance(std::chrono::minutes(6));
  ASSERT_TRUE(db->exec(ctx, "select 1"));
  EXPECT_EQ(db->stats().max_idle_time_closed, 1);

  clock.advance(std::chrono::minutes(31));
  ASSERT_TRUE(db->exec(ctx, "select 1"));  // past both limits: counted once, as lifetime
  EXPECT_EQ(db->stats().max_lifetime_closed, 1);
  EXPECT_EQ(db->stats().max_idle_time_closed, 1);

  // A connection that outlives its lifetime in use is closed when it comes back.
  auto held = db->begin(ctx, {.read_only = true});
  ASSERT_TRUE(held);
  clock.advance(std::chrono::minutes(31));
  ASSERT_TRUE(held->commit());
  EXPECT_EQ(db->stats().max_lifetime_closed, 2);
  EXPECT_EQ(db->stats().open, 0);
}

TEST_F(SqlPool, SqliteWritersAreSerialised) {
  Options options;
  options.busy_timeout = std::chrono::milliseconds(0);  // any lock conflict would fail at once
  auto db = open_sqlite(Context::background(), path(), options);
  ASSERT_TRUE(db) << db.error().message();
  const Context ctx = Context::background();
  ASSERT_TRUE(db->exec(ctx, "create table counter (n integer not null); insert into counter values (0);"));
  std::atomic<int> failures{0};
  auto work = [&] {
    for (int i = 0; i < 25; ++i) {
      Status st = db->transaction(ctx, [&](const Db& tx) -> Status {
        auto n = tx.query_row(ctx, "select n from counter");
        if (!n) return fail(n.error());
        if (auto r = tx.exec(ctx, "update counter set n = ?", {n->get<int>(0).value() + 1}); !r) return fail(r.error());
        return {};
      });
      if (!st) ++failures;
      if (auto r = db->exec(ctx, "update counter set n = n + 1"); !r) ++failures;
    }
  };
  std::thread t1(work), t2(work), t3(work);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db->query_row(ctx, "select n from counter")->get<int>(0).value(), 150);
}

// A read through the pool while a writing transaction holds the gate opens a new connection;
// its set-up must not wait for that gate.
TEST_F(SqlPool, SqliteReadBesideAnOpenWriteTransaction) {
  Options options;
  options.sqlite_pragmas = {"PRAGMA synchronous=FULL"};
  auto db = open_sqlite(Context::background(), path(), options);
  ASSERT_TRUE(db) << db.error().message();
  const Context ctx = Context::background();
  ASSERT_TRUE(db->exec(ctx, "create table t (x int); insert into t values (1);"));
  EXPECT_EQ(db->stats().open, 1);
  auto [bounded, cancel] = with_timeout(ctx, std::chrono::seconds(30));
  Status st = db->transaction(bounded, [&](const Db& tx) -> Status {
    if (auto r = tx.exec(bounded, "insert into t values (2)"); !r) return fail(r.error());
    auto outside = db->query_row(bounded, "select count(*) from t");  // the committed rows only
    if (!outside) return fail(outside.error());
    EXPECT_EQ(outside->get<int>(0).value(), 1);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(db->stats().open, 2);
  EXPECT_EQ(db->query_row(ctx, "select count(*) from t")->get<int>(0).value(), 2);
}

// A statement kept prepared between runs holds no read snapshot, follows schema changes and
// takes each run's values; more texts than are kept all still run.
TEST_F(SqlPool, SqliteKeptStatementsRunAsFresh) {
  Options one;
  one.max_open = 1;
  auto reader = open_sqlite(Context::background(), path(), one);
  ASSERT_TRUE(reader) << reader.error().message();
  auto writer = open_sqlite(Context::background(), path(), one);
  ASSERT_TRUE(writer) << writer.error().message();
  const Context ctx = Context::background();
  ASSERT_TRUE(writer->exec(ctx, "create table t (x int); insert into t values (1);"));
  const std::string count = "select count(*) from t where x > ?";
  for (const auto& [insert, above, want] : std::vector<std::tuple<int, int, int>>{{0, 0, 1}, {2, 0, 2}, {3, 1, 2}}) {
    if (insert) ASSERT_TRUE(writer->exec(ctx, "insert into t values (?)", {insert}));
    auto got = reader->query_row(ctx, count, {above});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->get<int>(0).value(), want) << insert;
  }
  auto all = reader->query(ctx, "select * from t order by x");
  ASSERT_TRUE(all && all->size() == 3);
  ASSERT_TRUE(writer->exec(ctx, "alter table t add column y text default 'new'"));
  all = reader->query(ctx, "select * from t order by x");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ((*all)[0].size(), 2u);
  EXPECT_EQ((*all)[0].get<std::string>("y").value_or(""), "new");
  // The schema can be dropped under kept statements, and the same text fails, then runs again.
  ASSERT_TRUE(writer->exec(ctx, "drop table t"));
  EXPECT_FALSE(reader->query_row(ctx, count, {0}));
  ASSERT_TRUE(writer->exec(ctx, "create table t (x int); insert into t values (7);"));
  for (int i = 0; i < 100; ++i) {
    auto got = reader->query_row(ctx, "select x + " + std::to_string(i) + " from t");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->get<int>(0).value(), 7 + i);
  }
  auto again = reader->query_row(ctx, count, {6});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->get<int>(0).value(), 1);
}

TEST_F(SqlPool, InMemoryDatabaseKeepsOneConnection) {
  auto db = open_sqlite(Context::background(), ":memory:");
  ASSERT_TRUE(db) << db.error().message();
  const Context ctx = Context::background();
  ASSERT_TRUE(db->exec(ctx, "create table t (x int)"));
  std::thread other([&] { EXPECT_TRUE(db->exec(ctx, "insert into t values (1)")); });
  other.join();
  EXPECT_EQ(db->query_row(ctx, "select count(*) from t")->get<int>(0).value(), 1);
  EXPECT_EQ(db->stats().open, 1);

  Db closed;
  auto r = closed.exec(ctx, "select 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: database is not open");
}

}  // namespace
}  // namespace malvoss::platform::sql
