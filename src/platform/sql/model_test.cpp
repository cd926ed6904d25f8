/*
 * Exercises the model layer end to end through one small table type, running the same cases
 * against a real PostgreSQL server and a SQLite file. The fixture opens a fresh database, migrates
 * the table and records logged statements, so a test can check both the stored rows and the SQL
 * that produced them. A hand-moved clock makes timestamps exact. Two further tests need no
 * database: they compare declared columns with catalogue rows and pin the generated CREATE
 * statements. Those expected strings and the hand-written legacy table follow the declared
 * columns, so a change to the columns has to be carried into them.
 */
#include "platform/sql/model.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <mutex>

#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::platform::sql {

// GoogleTest finds this by argument-dependent lookup when it prints a test parameter, so it has to
// be declared in the enum's own namespace and not in the unnamed one below.
void PrintTo(Dialect d, std::ostream* os);

namespace {

using namespace std::chrono_literals;

// Mixes the kinds of field the mapping must handle: a default that replaces zero, a default that
// does not, an optional, a zoneless time, raw JSON, an encoded list and a secret. Field order here
// is free; column order comes from table().
struct Widget : Model {
  std::string name;
  std::string status;   // default 'active' when empty
  bool enabled = true;  // default true, false storable
  std::int64_t level = 0;  // default 3 when 0
  std::optional<std::uint64_t> owner;
  TimePoint due = kZeroTime;  // "timestamp" without zone
  json::RawJson doc;          // default '{}'
  std::vector<std::string> tags;
  std::string secret_code;

  // The definition is built once, on first use, and handed out by reference. Columns appear in the
  // generated SQL in the order of these calls, after id, created_at, updated_at and deleted_at
  // from standard(). A bare default such as active is quoted for a text column, giving DEFAULT
  // 'active', while '{}' is already written as a literal. stores_zero() on enabled is what lets
  // false be stored although the default is true.
  static const Table<Widget>& table() {
    using T = Widget;
    static const auto t =
        TableBuilder<T>("widgets", "Widget")
            .standard()
            .column("name", &T::name, [](auto& c) { c.type("varchar(64)").not_null(); })
            .column("status", &T::status, [](auto& c) { c.type("varchar(20)").not_null().default_("active").index(); })
            .column("enabled", &T::enabled, [](auto& c) { c.type("boolean").not_null().default_("true").stores_zero(); })
            .column("level", &T::level, [](auto& c) { c.type("integer").default_("3"); })
            .column("owner", &T::owner, [](auto& c) { c.type("bigint"); })
            .column("due", &T::due, [](auto& c) { c.type("timestamp"); })
            .column("doc", &T::doc, [](auto& c) { c.type("jsonb").not_null().default_("'{}'"); })
            .json("tags", &T::tags, [](auto& c) { c.type("jsonb"); })
            .column("secret_code", &T::secret_code, [](auto& c) { c.type("varchar(64)").secret(); })
            .unique_index("ux_widgets_name", {"name"}, "deleted_at IS NULL")
            .check("chk_widgets_level", "level >= 0")
            .build();
    return t;
  }
};

// Records statements at any level. lines keeps just the message texts for prefix searches, full
// keeps whole entries so that level and error can be checked.
struct Capture : StatementLogger {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<StatementLine> full;
  // Accepting any level matters because the not-found test looks for a warning, and others look
  // for ordinary statements.
  bool enabled(LogLevel) const override { return true; }
  void write(const Context&, const StatementLine& line) override {
    std::lock_guard lk(mu);
    lines.push_back(line.message);
    full.push_back(line);
  }
  // Returns the messages that begin with prefix, then forgets the recorded lines whether they
  // matched or not. A test that needs two kinds of statement from the same stretch must therefore
  // not call this twice. full is left alone and has to be cleared separately.
  std::vector<std::string> take(std::string_view prefix) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test
    // that does not scan the rest of the line.
    for (auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    lines.clear();
    return out;
  }
};

// Runs its tests once per dialect. Each test gets its own database, so ids and names from one
// cannot disturb another.
class ModelIntegration : public ::testing::TestWithParam<Dialect> {
 protected:
  // A failed ASSERT here returns at once, and GoogleTest then skips the test body, so the tests
  // may rely on db_ being open and migrated.
  void SetUp() override {
    log_ = std::make_shared<Capture>();
    Options options;
    options.logger = log_;
    // Two rows per statement keeps batches small enough for five rows to need several, which the
    // batch test counts.
    options.create_batch_size = 2;
    // The database keeps reading this clock, so advancing clock_ in a test moves the created_at
    // and updated_at values written afterwards.
    options.clock = &clock_;
    if (GetParam() == Dialect::postgres) {
      auto pg = testing::PostgresServer::shared();
      ASSERT_TRUE(pg) << pg.error().message();
      auto url = (*pg)->create_database("model");
      ASSERT_TRUE(url) << url.error().message();
      auto db = open_postgres(ctx_, *url, options);
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    } else {
      auto dir = testing::TempDir::create("model");
      ASSERT_TRUE(dir) << dir.error().message();
      dir_.emplace(std::move(*dir));
      auto db = open_sqlite(ctx_, (*dir_ / "m.db").string(), options);
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    }
    ASSERT_TRUE(auto_migrate<Widget>(ctx_, db_));
    // Drops the statements of the migration, so that a test's log starts with its own work.
    log_->take("");
  }

  // Sets just the name; the other fields keep their zero or initial values and so reach the insert
  // as candidates for the declared defaults.
  Widget make(std::string name) {
    Widget w;
    w.name = std::move(name);
    return w;
  }

  Context ctx_ = Context::background();
  // Declared before db_, like dir_ and log_, because members are destroyed in reverse order: the
  // database handle goes first, while the clock it points to and the directory holding its file
  // still exist.
  ManualClock clock_{TimePoint{} + std::chrono::hours(24 * 365 * 55)};
  std::optional<testing::TempDir> dir_;
  std::shared_ptr<Capture> log_;
  Db db_;
};

// Checks which zero values an insert replaces. In the first case level 0 is read back as 3; in the
// second, 7 and false come back unchanged.
TEST_P(ModelIntegration, CreateLeavesZeroFieldsToDeclaredDefaults) {
  struct Case {
    std::string status;
    bool enabled;
    std::int64_t level;
    std::string want_status;
    bool want_enabled;
    std::int64_t want_level;
  } cases[] = {
      {"", true, 0, "active", true, 3},       // zero values take the defaults
      {"paused", false, 7, "paused", false, 7},  // false stays storable under default true
  };
  int n = 0;
  for (const auto& c : cases) {
    // Names must differ, w0 then w1, because live rows share a unique index on name.
    Widget w = make("w" + std::to_string(n++));
    w.status = c.status;
    w.enabled = c.enabled;
    w.level = c.level;
    ASSERT_TRUE(create(ctx_, db_, w));
    ASSERT_NE(w.id, 0u);
    EXPECT_EQ(w.created_at, clock_.now());
    // Reads the row back instead of trusting w, since the defaults are filled in by the database.
    auto got = first<Widget>(ctx_, db_, where("id = ?", {w.id}));
    ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
    EXPECT_EQ((*got)->status, c.want_status);
    EXPECT_EQ((*got)->enabled, c.want_enabled);
    EXPECT_EQ((*got)->level, c.want_level);
    EXPECT_EQ((*got)->doc.text, "{}");
    EXPECT_EQ((*got)->created_at, w.created_at);
  }
}

// Writes a value of each remaining field kind and compares it after a read, and checks that the
// secret stays out of the logged INSERT while still being stored in full.
TEST_P(ModelIntegration, RoundTripsEveryFieldKind) {
  Widget w = make("full");
  w.owner = 42;
  // The fraction uses six digits, the finest a PostgreSQL timestamp can hold, so lost precision
  // would show up in the comparison below.
  w.due = TimePoint{} + std::chrono::seconds(1700000000) + 123456us;
  w.doc.text = R"({"a":[1,2]})";
  w.tags = {"x", "y"};
  w.secret_code = "hunter2";
  ASSERT_TRUE(create(ctx_, db_, w));
  for (const auto& line : log_->take("INSERT")) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  auto got = first<Widget>(ctx_, db_, where("name = ?", {"full"}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->owner, 42u);
  EXPECT_EQ((*got)->due, w.due);
  EXPECT_EQ((*got)->tags, w.tags);
  EXPECT_EQ((*got)->secret_code, "hunter2");
  // jsonb does not preserve spacing, so the text is parsed and encoded again before it is
  // compared.
  auto doc = json::parse((*got)->doc.text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*json::encode(*doc), R"({"a":[1,2]})");
}

TEST_P(ModelIntegration, BatchesWriteIdsAndDefaultsPerRow) {
  std::vector<Widget> ws;
  for (int i = 0; i < 5; ++i) {
    Widget w = make("b" + std::to_string(i));
    // Levels run 0, 9, 0, 9, 0, so neighbouring rows disagree on whether level is written or left
    // to its default.
    w.level = i % 2 ? 9 : 0;  // mixed column sets inside one batch
    ws.push_back(w);
  }
  auto n = create_batch(ctx_, db_, ws);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5);
  // Ids must be written back to the row they belong to; strictly rising values show that none was
  // skipped, repeated or swapped.
  for (std::size_t i = 1; i < ws.size(); ++i) EXPECT_GT(ws[i].id, ws[i - 1].id);
  auto inserts = log_->take("INSERT");
  // Two rows per statement; SQLite also splits where the written columns change.
  EXPECT_EQ(inserts.size(), GetParam() == Dialect::postgres ? 3u : 5u);
  auto all = find<Widget>(ctx_, db_, Query{.order = "id"});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*all)[i].id, ws[i].id);
    // Rows 1 and 3 keep their 9, while rows 0, 2 and 4 show the default 3 even though they shared
    // batches with rows that set the column.
    EXPECT_EQ((*all)[i].level, i % 2 ? 9 : 3);
  }
}

// Follows one removed row through reads, counts, reuse of its name and an update, to show that
// ordinary queries pass it by and unscoped ones do not.
TEST_P(ModelIntegration, SoftDeleteScopesReadsCountsAndUpdates) {
  std::vector<Widget> ws{make("a"), make("b"), make("c")};
  ASSERT_TRUE(create_batch<Widget>(ctx_, db_, ws));
  auto removed = remove<Widget>(ctx_, db_, where("name = ?", {"a"}));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);

  auto live = count<Widget>(ctx_, db_);
  // unscoped lifts the deleted_at filter, so the removed row is counted again: 3 against 2.
  auto all = count<Widget>(ctx_, db_, Query{.unscoped = true});
  ASSERT_TRUE(live && all);
  EXPECT_EQ(*live, 2);
  EXPECT_EQ(*all, 3);

  // The lowest live id, and the order's ties broken by id.
  auto firstw = first<Widget>(ctx_, db_);
  ASSERT_TRUE(firstw && *firstw);
  EXPECT_EQ((*firstw)->name, "b");
  // The live rows share the status active, so this order alone decides nothing and the lower id,
  // b, must win.
  auto by_status = first<Widget>(ctx_, db_, Query{.order = "status DESC"});
  ASSERT_TRUE(by_status && *by_status);
  EXPECT_EQ((*by_status)->name, "b");

  // A deleted name may be used again: the unique index is partial.
  Widget again = make("a");
  ASSERT_TRUE(create(ctx_, db_, again));

  // Moving the clock makes the update's updated_at differ from the creation time, so the check
  // below cannot pass on the old value.
  clock_.advance(1h);
  // list() lets a single placeholder stand for several values. The matches are b and the newly
  // created a.
  auto changed = update<Widget>(ctx_, db_, where("name IN (?)", {list({"a", "b"})}), {set("level", 5)});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 2);  // the deleted "a" is not touched
  auto b = first<Widget>(ctx_, db_, where("name = ?", {"b"}));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->level, 5);
  EXPECT_EQ((*b)->updated_at, clock_.now());

  log_->take("");
  // take() does not empty full, and the size check below expects exactly the one entry of the next
  // lookup.
  log_->full.clear();
  auto none = first<Widget>(ctx_, db_, where("name = ?", {"zzz"}));
  // Finding nothing is a successful result holding no row, so the two levels are checked
  // separately.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A lookup that finds nothing is logged at warn with the not-found error.
  ASSERT_EQ(log_->full.size(), 1u);
  EXPECT_EQ(log_->full[0].level, LogLevel::warn);
  ASSERT_TRUE(log_->full[0].error);
  EXPECT_TRUE(is(*log_->full[0].error, ErrNoRows));
  EXPECT_FALSE(update<Widget>(ctx_, db_, Query{}, {set("level", 1)}));  // refused without a condition
}

// Follows a row through save as an insert, as a full update, as a refused write on a deleted row,
// and as an insert under a chosen id.
TEST_P(ModelIntegration, SaveWritesEveryColumnOrRestoresTheId) {
  Widget w = make("s");
  auto inserted = save(ctx_, db_, w);  // id 0 inserts
  ASSERT_TRUE(inserted) << inserted.error().message();
  ASSERT_NE(w.id, 0u);
  const TimePoint created = w.created_at;

  clock_.advance(1h);
  w.enabled = false;
  // This is where save differs from create: an insert would turn level 0 into 3, but the row must
  // read back 0.
  w.level = 0;  // zero values are written by a save
  auto saved = save(ctx_, db_, w);
  ASSERT_TRUE(saved) << saved.error().message();
  auto got = first<Widget>(ctx_, db_, where("id = ?", {w.id}));
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->enabled);
  EXPECT_EQ((*got)->level, 0);
  // created_at must survive the full write although the clock has moved on an hour; updated_at
  // must follow it.
  EXPECT_EQ((*got)->created_at, created);
  EXPECT_EQ((*got)->updated_at, clock_.now());

  // A soft-deleted row never comes back through a save: the save fails and changes nothing.
  ASSERT_TRUE(remove<Widget>(ctx_, db_, where("id = ?", {w.id})));
  clock_.advance(1h);
  w.status = "restored";
  auto revived = save(ctx_, db_, w);
  ASSERT_FALSE(revived);
  EXPECT_TRUE(is(revived.error(), ErrRecordDeleted));
  // The row is deleted, so the scoped form of first would not see it; unscoped is needed to prove
  // it was left unchanged.
  got = first<Widget>(ctx_, db_, Query{.where = "id = ?", .args = {w.id}, .unscoped = true});
  ASSERT_TRUE(got && *got);
  EXPECT_NE((*got)->status, "restored");
  EXPECT_TRUE((*got)->deleted_at);
  auto live = count<Widget>(ctx_, db_);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, 0);

  // A new id is inserted as given.
  Widget other = make("o");
  // 100 above the one id in use, so the save cannot hit an existing row and has to insert.
  other.id = w.id + 100;
  ASSERT_TRUE(save(ctx_, db_, other));
  got = first<Widget>(ctx_, db_, where("id = ?", {other.id}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "o");
}

// Inserts the same name three times over an existing row: skipped, turned into an update, and
// rejected.
TEST_P(ModelIntegration, OnConflictSkipsOrUpdates) {
  Widget w = make("k");
  w.level = 1;
  ASSERT_TRUE(create(ctx_, db_, w));

  Widget dup = make("k");
  dup.level = 2;
  // The unique index on name is partial, so the conflict target must repeat its condition; without
  // it the database finds no matching index and refuses the statement.
  OnConflict nothing{.columns = {"name"}, .where = "deleted_at IS NULL"};
  auto n = create(ctx_, db_, dup, nothing);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  // A skipped row has no id to report, so the object must stay at 0 and not pick up a stale one.
  EXPECT_EQ(dup.id, 0u);

  OnConflict upsert{.columns = {"name"}, .where = "deleted_at IS NULL", .do_update = true, .update_columns = {"level"}};
  n = create(ctx_, db_, dup, upsert);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  // An upsert that lands on an existing row gives the object that row's id. Only level was listed
  // for update, and it goes from 1 to 2.
  EXPECT_EQ(dup.id, w.id);
  auto got = first<Widget>(ctx_, db_, where("id = ?", {w.id}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->level, 2);

  // Without a conflict clause the same name must surface as an error that callers can recognise as
  // a uniqueness violation.
  auto plain = create(ctx_, db_, dup);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(is_unique_violation(plain.error()));
}

// The calls inside the callback use tx and not db_, so that the read, its lock and the update
// belong to one transaction.
TEST_P(ModelIntegration, ForUpdateLocksInsideATransaction) {
  Widget w = make("l");
  ASSERT_TRUE(create(ctx_, db_, w));
  auto st = db_.transaction(ctx_, [&](const Db& tx) -> Status {
    auto row = first<Widget>(ctx_, tx, Query{.where = "id = ?", .args = {w.id}, .for_update = true});
    if (!row) return fail(row.error());
    if (!*row) return fail("missing");
    // The addition is done by the database on the stored value, not on a copy read earlier. The
    // insert left level at its default 3, so the final value is 4.
    auto n = update<Widget>(ctx_, tx, where("id = ?", {w.id}), {set_expr("level", "level + ?", {1})});
    if (!n) return fail(n.error());
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  auto selects = log_->take("SELECT");
  ASSERT_FALSE(selects.empty());
  // The locked read is the first SELECT logged. SQLite has no FOR UPDATE syntax, so the clause
  // must appear for PostgreSQL and be absent there.
  EXPECT_EQ(selects[0].find("FOR UPDATE") != std::string::npos, GetParam() == Dialect::postgres) << selects[0];
  auto got = first<Widget>(ctx_, db_, where("id = ?", {w.id}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->level, 4);
}

TEST_P(ModelIntegration, AutoMigrateCompletesALegacyTableOnceAndIsThenQuiet) {
  // SetUp has already created the current table, which must go before the older shape can take its
  // name.
  ASSERT_TRUE(drop_table(ctx_, db_, "widgets"));
  const bool pg = GetParam() == Dialect::postgres;
  // An older shape: no tags/secret_code, a text status without default, a nullable name,
  // level as bigint with another default, no indexes or check.
  std::string legacy = pg ? "CREATE TABLE widgets (id bigserial PRIMARY KEY, created_at timestamptz, updated_at "
                            "timestamptz, deleted_at timestamptz, name text, status varchar(10), enabled boolean "
                            "NOT NULL DEFAULT true, level bigint DEFAULT 1, owner bigint, due timestamp, doc text "
                            "NOT NULL DEFAULT '{}')"
                          : "CREATE TABLE widgets (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, "
                            "updated_at datetime, deleted_at datetime, name text, status text, enabled numeric NOT "
                            "NULL DEFAULT true, level integer DEFAULT 1, owner integer, due datetime, doc text NOT "
                            "NULL DEFAULT '{}')";
  ASSERT_TRUE(db_.exec(ctx_, legacy));
  // A row that exists before the migration shows that data survives it. It names no id, so the
  // table assigns one.
  ASSERT_TRUE(db_.exec(ctx_, "INSERT INTO widgets (name, status, doc) VALUES ('old', 'on', '{\"v\":1}')"));
  log_->take("");

  auto st = auto_migrate<Widget>(ctx_, db_);
  ASSERT_TRUE(st) << st.error().message();
  for (const char* col : {"tags", "secret_code"}) {
    auto has = column_exists(ctx_, db_, "widgets", col);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << col;
  }
  for (const char* idx : {"ux_widgets_name", "idx_widgets_status", "idx_widgets_deleted_at"}) {
    auto has = index_exists(ctx_, db_, "widgets", idx);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << idx;
  }
  if (pg) {
    auto cols = table_columns(ctx_, db_, "widgets");
    ASSERT_TRUE(cols);
    for (const auto& c : *cols) {
      // Looks each catalogue column up in the declaration, so a column the declaration does not
      // know fails the test too.
      const ColumnDef* d = Widget::table().def().column(c.name);
      ASSERT_NE(d, nullptr) << c.name;
      // After the migration no difference in type, nullability or default may remain, for instance
      // level moved from bigint DEFAULT 1 to integer DEFAULT 3.
      EXPECT_FALSE(diff_column(Dialect::postgres, *d, c).any()) << c.name;
    }
    auto chk = constraint_exists(ctx_, db_, "widgets", "chk_widgets_level");
    ASSERT_TRUE(chk);
    EXPECT_TRUE(*chk);
  }
  auto old = first<Widget>(ctx_, db_, where("name = ?", {"old"}));
  ASSERT_TRUE(old && *old) << (old ? "" : old.error().message());
  // PostgreSQL prints jsonb with a space after the colon, which proves that the text column was
  // really converted. SQLite returns the text as it was inserted.
  EXPECT_EQ((*old)->doc.text, pg ? R"({"v": 1})" : R"({"v":1})");

  log_->take("");
  ASSERT_TRUE(auto_migrate<Widget>(ctx_, db_));
  for (const char* verb : {"ALTER", "CREATE", "DROP", "COMMENT"}) {
    auto stmts = log_->take(verb);
    EXPECT_TRUE(stmts.empty()) << stmts.front();
  }
}

// The generator uses the dialect's name as the suffix of the test name, so a failure shows which
// database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, ModelIntegration, ::testing::Values(Dialect::postgres, Dialect::sqlite),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

// Compares declarations with what PostgreSQL's catalogue reports, without a server. Most cases are
// spellings that differ but mean the same, where a false difference would make a migration alter
// the column again and again.
TEST(SchemaTest, DeclaredColumnsAgainstTheCatalogue) {
  // Passes the column through finalize() inside a one-column table, so the comparison gets it in
  // the same finished form as a real declaration.
  auto col = [](std::string type, bool not_null, std::optional<std::string> def) {
    ColumnDef c;
    c.name = "c";
    c.type = std::move(type);
    c.not_null = not_null;
    c.default_sql = std::move(def);
    TableDef t;
    t.columns.push_back(c);
    finalize(t);
    return t.columns[0];
  };
  // Takes arguments in an order convenient for the cases; length, precision and scale are
  // rearranged to suit ColumnInfo.
  auto found = [](std::string dt, std::string udt, std::optional<std::int64_t> len, bool nullable,
                  std::optional<std::string> def, std::optional<std::int64_t> prec = {},
                  std::optional<std::int64_t> scale = {}) {
    return ColumnInfo{"c", std::move(dt), std::move(udt), len, prec, scale, nullable, std::move(def)};
  };
  // want names just the differences expected; flags left out keep their initial value.
  struct Case {
    const char* what;
    ColumnDef declared;
    ColumnInfo catalogue;
    ColumnDiff want;
  } cases[] = {
      {"varchar with quoted default", col("varchar(20)", true, "active"),
       found("character varying", "varchar", 20, false, "'active'::character varying"), {}},
      {"varchar size differs", col("varchar(64)", false, {}), found("character varying", "varchar", 32, true, {}),
       {.type = true}},
      {"int spelled integer", col("int", true, "0"), found("integer", "int4", {}, false, "0"), {}},
      {"bigint array default", col("bigint[]", true, "'{}'"), found("ARRAY", "_int8", {}, false, "'{}'::bigint[]"), {}},
      {"jsonb default", col("jsonb", true, "'[]'"), found("jsonb", "jsonb", {}, false, "'[]'::jsonb"), {}},
      {"decimal precision", col("decimal(4,3)", false, "0.7"), found("numeric", "numeric", {}, true, "0.7", 4, 3), {}},
      {"double default", col("double precision", true, "0.8"), found("double precision", "float8", {}, false, "0.8"),
       {}},
      {"negative number printed quoted", col("integer", false, "-1"), found("integer", "int4", {}, true, "'-1'::integer"),
       {}},
      {"naive timestamp", col("timestamp", false, {}), found("timestamp without time zone", "timestamp", {}, true, {}),
       {}},
      {"zone differs", col("timestamptz", false, {}), found("timestamp without time zone", "timestamp", {}, true, {}),
       {.type = true}},
      {"now nullable", col("text", true, {}), found("text", "text", {}, true, {}), {.nullability = true}},
      {"default changed", col("varchar(16)", true, "'private'"),
       found("character varying", "varchar", 16, false, "'public'::character varying"), {.default_value = true}},
      {"default dropped", col("boolean", false, {}), found("boolean", "bool", {}, true, "false"), {.default_value = true}},
      {"current timestamp", col("timestamptz", true, "CURRENT_TIMESTAMP"),
       found("timestamp with time zone", "timestamptz", {}, false, "CURRENT_TIMESTAMP"), {}},
  };
  for (const auto& c : cases) {
    ColumnDiff got = diff_column(Dialect::postgres, c.declared, c.catalogue);
    // The three flags are checked apart, so a case also fails when an additional difference is
    // reported.
    EXPECT_EQ(got.type, c.want.type) << c.what;
    EXPECT_EQ(got.nullability, c.want.nullability) << c.what;
    EXPECT_EQ(got.default_value, c.want.default_value) << c.what;
  }
}

// Pins the exact text for PostgreSQL, so column order, quoting and default literals cannot change
// unnoticed.
TEST(SchemaTest, CreateStatementsPerDialect) {
  const TableDef& t = Widget::table().def();
  auto pg = create_statements(Dialect::postgres, t);
  ASSERT_TRUE(pg);
  EXPECT_EQ((*pg)[0],
            "CREATE TABLE \"widgets\" (\"id\" bigserial,\"created_at\" timestamptz,\"updated_at\" timestamptz,"
            "\"deleted_at\" timestamptz,\"name\" varchar(64) NOT NULL,\"status\" varchar(20) NOT NULL DEFAULT "
            "'active',\"enabled\" boolean NOT NULL DEFAULT true,\"level\" integer DEFAULT 3,\"owner\" bigint,\"due\" "
            "timestamp,\"doc\" jsonb NOT NULL DEFAULT '{}',\"tags\" jsonb,\"secret_code\" varchar(64),PRIMARY KEY "
            "(\"id\"),CONSTRAINT \"chk_widgets_level\" CHECK (level >= 0))");
  // Indexes follow the table they belong to; the one on deleted_at comes first and the partial
  // unique one last.
  EXPECT_EQ((*pg)[1], "CREATE INDEX IF NOT EXISTS \"idx_widgets_deleted_at\" ON \"widgets\" (\"deleted_at\")");
  EXPECT_EQ(pg->back(),
            "CREATE UNIQUE INDEX IF NOT EXISTS \"ux_widgets_name\" ON \"widgets\" (\"name\") WHERE deleted_at IS NULL");
  auto lite = create_statements(Dialect::sqlite, t);
  ASSERT_TRUE(lite);
  // Eighty characters end inside the type of created_at, enough to pin SQLite's inline primary key
  // without fixing the remaining columns.
  EXPECT_EQ((*lite)[0].substr(0, 80),
            "CREATE TABLE \"widgets\" (\"id\" integer PRIMARY KEY AUTOINCREMENT,\"created_at\" date");
  EXPECT_FALSE(create_statements(Dialect::mysql, t));  // partial unique index
}

}  // namespace
}  // namespace malvoss::platform::sql
