/*
 * Checks the seed scripts on two levels: the single steps (splitting, rendering, listing, reading
 * variables) without a database, and whole runs against a freshly migrated one. The database tests
 * write scripts into a folder, call run_sql_scripts, then read back both the tables and the stored
 * run records. Several start the same folder more than once, since what one run records decides
 * where the next begins; their steps depend on that order.
 */
#include "cmd/malvoss/seed/sql_scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/malvoss/seed/test_support.hpp"
#include "platform/sql/model.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::cmd::seed {
namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;
using malvoss::testing::CapturedLogs;

// Replaces the text of an existing file, which is how a test changes a script that has already
// run. The temporary stream closes at the end of the statement, so the content is readable by the
// next call.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ParseSqlStatements, SplitsAndNumbers) {
  struct Case {
    std::string name;
    std::string text;
    // The number is the one-based line on which the statement starts, not the line of its ';'.
    std::vector<SqlLine> want;
  };
  const Case cases[] = {
      {"comments and blank lines are counted, never kept",
       "-- head\n\n# note\n/* one line */\nSELECT 1;\n  SELECT 2 ;\n",
       {{"SELECT 1", 5}, {"SELECT 2", 6}}},
      {"two statements on one line", "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);\n",
       {{"INSERT INTO t VALUES (1)", 1}, {"INSERT INTO t VALUES (2)", 1}}},
      {"a statement over lines starts on its first", "SELECT\n  1\n  + 2;\n", {{"SELECT 1 + 2", 1}}},
      {"';' and a doubled quote inside a literal", "INSERT INTO t VALUES ('a;b', 'it''s');\n",
       {{"INSERT INTO t VALUES ('a;b', 'it''s')", 1}}},
      {"a double-quoted name with ';'", "SELECT 1 AS \"x;y\";", {{"SELECT 1 AS \"x;y\"", 1}}},
      {"a literal over two lines", "INSERT INTO t VALUES ('one\n     two');\n", {{"INSERT INTO t VALUES ('one two')", 1}}},
      {"the last statement needs no ';'", "SELECT 1;\n\nSELECT\n2", {{"SELECT 1", 1}, {"SELECT 2", 3}}},
      {"the rest of a line begins the next statement", "SELECT 1; SELECT\n2;", {{"SELECT 1", 1}, {"SELECT 2", 1}}},
      {"empty statements vanish", ";;\n ; SELECT 1;;", {{"SELECT 1", 2}}},
      {"a backslash is an ordinary byte", "SELECT 'a\\';\n", {{"SELECT 'a\\'", 1}}},
      {"'--' after code stays in the statement", "SELECT 1 -- one\n;", {{"SELECT 1 -- one", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_sql_statements(std::string_view(c.text));
    // Guards the dereference below. A failed ASSERT leaves the whole test, so the cases after it
    // do not run; the trace names the one that stopped it.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  // One line of 70,010 bytes before its line break: 8 for the opening, 70,000 for the literal's
  // text and 2 for the end. It must come back as an error, not as a shortened statement.
  auto too_long = parse_sql_statements(std::string_view("SELECT '" + std::string(70000, 'x') + "';\n"));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is(platform::ErrTooLong));
}

TEST(RenderSqlTemplate, VariablesAndTrimMarkers) {
  // ADMIN contains a quote so that the first case can show that values go in byte for byte.
  const EnvVars vars = {{"SCHEMA", "app"}, {"ADMIN", "o'hara"}};
  struct Case {
    std::string name;
    std::string text;
    std::string want;   // the rendered text, or the error's text
    bool ok;
  };
  // Trim markers eat blanks, tabs and line breaks on their side, so "a", "app" and "b" close up to
  // "aappb". In "2:9" the 2 is the template line and the 9 counts from zero: "SELECT " takes 0 to
  // 6, the braces 7 and 8, the dot 9.
  const Case cases[] = {
      {"a variable, as it is", "SELECT * FROM {{.SCHEMA}}.t WHERE n = '{{ .ADMIN }}';", "SELECT * FROM app.t WHERE n = 'o'hara';", true},
      {"trim markers", "a  \n {{- .SCHEMA -}} \n\t b", "aappb", true},
      {"a hyphen without a blank is no marker", "x {{.SCHEMA}}- y", "x app- y", true},
      {"plain braces are text", "SELECT '}}' , '{'", "SELECT '}}' , '{'", true},
      {"an unset variable", "line one\nSELECT {{.MISSING}};",
       "render sql template (missing required variable?): template: sql:2:9: executing \"sql\" at <.MISSING>: map has "
       "no entry for key \"MISSING\"",
       false},
      {"another action", "{{if .SCHEMA}}x{{end}}",
       "parse sql template: template: sql:1: unsupported action \"{{if .SCHEMA}}\"; only {{.NAME}} is supported", false},
      {"an unclosed action", "SELECT 1;\n{{.SCHEMA", "parse sql template: template: sql:2: unclosed action", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = render_sql_template(c.text, vars);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The complete message is compared, so a change of wording or position breaks the case.
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// The extension matches in either case, and the order is that of the bytes, not of the alphabet.
TEST(BuildSeedFileList, ExtensionsAndByteOrder) {
  auto dir = malvoss::testing::TempDir::create("seed-files");
  ASSERT_TRUE(dir);
  const fs::path d = dir->path();
  // The last three must be left out: a foreign extension, a name without a dot, and one whose
  // final extension is .bak.
  for (const char* name : {"b.sql", "a.SQL", "C.sqltpl", "notes.txt", "sql", "x.sql.bak", "Z.Sql"}) write(d / name, "");
  // A folder is no script, even when its name ends in .sql.
  fs::create_directories(d / "dir.sql");
  auto got = build_seed_file_list(d.string());
  ASSERT_TRUE(got) << got.error().message();
  // Capitals have lower byte values than small letters, so C (67) and Z (90) come before a (97)
  // and b (98).
  EXPECT_EQ(*got, (std::vector<std::string>{(d / "C.sqltpl").string(), (d / "Z.Sql").string(), (d / "a.SQL").string(),
                                            (d / "b.sql").string()}));
}

// The value holds its own '=', so the entry has to be split at the first one only; the blanks
// inside the value stay.
TEST(LoadEnvVars, TrimsNamesAndValues) {
  ::setenv(" SEED_PADDED ", "  value with = sign  ", 1);
  auto vars = load_env_vars(platform::Context::background());
  EXPECT_EQ(vars.at("SEED_PADDED"), "value with = sign");
  ::unsetenv(" SEED_PADDED ");
}

// Each call of run() stands for one server start on the same folder and database.
class SqlScriptsIntegration : public test::SeedDbTest {
 protected:
  void SetUp() override {
    // Has to come first: it fills tmp_, from which dir_ is built, and opens db_.
    SeedDbTest::SetUp();
    dir_ = tmp_->path() / "deployments" / "dev" / "seed";
    fs::create_directories(dir_);
  }
  platform::Status run() { return run_sql_scripts(ctx_, db_, dir_.string()); }
  std::vector<types::SeedRecord> records() {
    sql::Query q;
    // Ids grow with each insert, so an index into the result is the order in which the runs were
    // recorded.
    q.order = "id ASC";
    auto r = sql::find<types::SeedRecord>(ctx_, db_, q);
    EXPECT_TRUE(r) << r.error().message();
    // A failed query yields an empty list, so the caller's size check fails instead of reading a
    // bad result.
    return r ? *r : std::vector<types::SeedRecord>{};
  }
  // The table needs the columns id and v. Its name is joined into the text because SQL parameters
  // can stand for values, not for identifiers.
  std::vector<std::string> values(std::string_view table) {
    auto r = db_.query(ctx_, "SELECT v FROM " + std::string(table) + " ORDER BY id");
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      // An unreadable value becomes "?", which keeps one entry per row.
      for (const auto& row : *r) out.push_back(row.get<std::string>(0).value_or("?"));
    }
    return out;
  }
  fs::path dir_;
};

// A blank name, a missing folder and a path that is a plain file all count as nothing to do:
// success, and no record.
TEST_F(SqlScriptsIntegration, MissingOrBlankFolder) {
  CapturedLogs logs;
  EXPECT_TRUE(run_sql_scripts(ctx_, db_, "  "));
  EXPECT_TRUE(run_sql_scripts(ctx_, db_, (tmp_->path() / "nowhere").string()));
  EXPECT_TRUE(logs.has("seed: sql dir " + (tmp_->path() / "nowhere").string() + " not found, skip sql seed"));
  write(tmp_->path() / "file", "");
  EXPECT_TRUE(run_sql_scripts(ctx_, db_, (tmp_->path() / "file").string()));
  EXPECT_TRUE(records().empty());
}

TEST_F(SqlScriptsIntegration, FailedStatementResumesAtItsLine) {
  // Statement 3 starts on line 7; the table of the first two statements must not be made twice.
  write(dir_ / "010_items.sql",
        "-- items\n"
        "CREATE TABLE items (id serial PRIMARY KEY, v text);\n"
        "\n"
        "INSERT INTO items (v)\n"
        "  VALUES ('a;1');\n"
        "\n"
        "INSERT INTO missing_table (v) VALUES ('b');\n"
        "INSERT INTO items (v) VALUES ('it''s');\n");
  write(dir_ / "020_later.sql",
        "CREATE TABLE later (id serial PRIMARY KEY, v text);\n"
        "INSERT INTO later (v) SELECT 'jsonb' WHERE '{\"a\":1}'::jsonb ? 'a';\n");
  // Opened before the first run; it also collects the second run's lines, which are checked
  // further down.
  CapturedLogs logs;
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("execute seed file 010_items.sql: line 7: ")) << st.error().message();
  auto recs = records();
  // Only the failing script has a record, since 020_later.sql was never started.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].file_name, "010_items.sql");
  EXPECT_EQ(recs[0].exec_status, "fail");
  EXPECT_EQ(recs[0].fail_line_at, 7);
  // The record keeps the message without the leading file name, which has its own column.
  EXPECT_EQ(recs[0].error_message, st.error().message().substr(std::string("execute seed file 010_items.sql: ").size()));
  EXPECT_GE(recs[0].end_time, recs[0].start_time);
  // The row from before the failure is still there. Because earlier statements are not rolled
  // back, a restart from the top would stop at CREATE TABLE items.
  EXPECT_EQ(values("items"), (std::vector<std::string>{"a;1"}));
  EXPECT_FALSE(table_exists("later"));  // later scripts wait

  // The operator adds the missing table; the next start resumes at line 7.
  ASSERT_TRUE(db_.exec(ctx_, "CREATE TABLE missing_table (id serial PRIMARY KEY, v text)"));
  ASSERT_TRUE(run()) << "second start";
  EXPECT_EQ(values("items"), (std::vector<std::string>{"a;1", "it's"}));
  EXPECT_EQ(values("missing_table"), (std::vector<std::string>{"b"}));
  recs = records();
  // The failed record stays as it was; the resumed run adds a second for the same file, and
  // 020_later.sql the third.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].exec_status, "succ");
  EXPECT_EQ(recs[1].fail_line_at, 0);
  EXPECT_EQ(recs[2].file_name, "020_later.sql");
  EXPECT_EQ(values("later"), (std::vector<std::string>{"jsonb"}));  // "?" is the script's own operator
  EXPECT_TRUE(logs.has("seed: executed file 010_items.sql"));

  // Once succeeded, a script is skipped for good, changed or not.
  write(dir_ / "010_items.sql", "INSERT INTO items (v) VALUES ('again');\n");
  // Without this, lines from the earlier runs could satisfy the check below.
  logs.clear();
  ASSERT_TRUE(run());
  EXPECT_TRUE(logs.has("seed: skip already executed file 010_items.sql"));
  EXPECT_EQ(values("items").size(), 2u);
  EXPECT_EQ(records().size(), 3u);
}

TEST_F(SqlScriptsIntegration, SecondStatementOfALineFailing) {
  // UNIQUE turns a repeated insert into an error, so running the first statement again cannot go
  // unnoticed.
  ASSERT_TRUE(db_.exec(ctx_, "CREATE TABLE pairs (id serial PRIMARY KEY, v text UNIQUE)"));
  write(dir_ / "pairs.sql", "INSERT INTO pairs (v) VALUES ('x'); INSERT INTO nope (v) VALUES ('y');\n");
  ASSERT_FALSE(run());
  EXPECT_EQ(records().at(0).fail_line_at, 1);
  // Both start on line 1, so both run again: the first now meets its own row.
  ASSERT_TRUE(db_.exec(ctx_, "CREATE TABLE nope (id serial PRIMARY KEY, v text)"));
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("line 1: "), std::string::npos) << st.error().message();
  EXPECT_EQ(values("pairs"), (std::vector<std::string>{"x"}));
}

// Rendering comes before any statement runs, so a failure there leaves the database untouched and
// the script can start over.
TEST_F(SqlScriptsIntegration, TemplateWithUnsetVariableRetriedFromTheStart) {
  ::unsetenv("SEED_TEST_OWNER");
  write(dir_ / "owners.sqltpl",
        "CREATE TABLE owners (id serial PRIMARY KEY, v text);\n"
        "INSERT INTO owners (v) VALUES ('{{- .SEED_TEST_OWNER -}}');\n");
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "execute seed file owners.sqltpl: render sql template (missing required variable?): "))
      << st.error().message();
  // Zero means that no statement was reached, hence no line to resume at.
  EXPECT_EQ(records().at(0).fail_line_at, 0);

  ::setenv("SEED_TEST_OWNER", "  ada  ", 1);
  ASSERT_TRUE(run());
  // The padding of "  ada  " is gone because variables are trimmed when loaded; the markers in the
  // template only trim the text around them.
  EXPECT_EQ(values("owners"), (std::vector<std::string>{"ada"}));
  ::unsetenv("SEED_TEST_OWNER");
}

}  // namespace
}  // namespace malvoss::cmd::seed
