/*
 * Pins down how statements are bound, logged and read back. The binding tests compare rewritten
 * text, flat arguments and refusals; the rendering tests check the literals and masks that go into
 * a log message, and a capturing logger shows which lines trace_statement writes. The last two
 * tests cover the way back, from database time texts and raw cells to C++ values. Most tests are
 * tables whose failure output names the offending row.
 */
#include "platform/sql/statement.hpp"

#include <gtest/gtest.h>

#include "platform/sql/rows.hpp"
#include "platform/sql/statement_log.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform::sql {
namespace {

TEST(SqlStatement, PlaceholdersSkipLiteralsAndComments) {
  struct Case {
    Dialect dialect;
    std::string sql;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {Dialect::postgres, "select a from t where a = ? and b = ?", {1, 2}, "select a from t where a = $1 and b = $2"},
      {Dialect::sqlite, "select a from t where a = ? and b = ?", {1, 2}, "select a from t where a = ? and b = ?"},
      {Dialect::postgres, "select '?', 'it''s ?', ? from t", {1}, "select '?', 'it''s ?', $1 from t"},
      {Dialect::postgres, R"(select E'\'?', ?)", {1}, R"(select E'\'?', $1)"},
      {Dialect::postgres, "select $$ ? $$, $a$ ? $a$, ?", {1}, "select $$ ? $$, $a$ ? $a$, $1"},
      {Dialect::postgres, "select a$b, ? from t", {1}, "select a$b, $1 from t"},
      {Dialect::postgres, R"(select "a?" from t where x = ?)", {1}, R"(select "a?" from t where x = $1)"},
      {Dialect::postgres, "-- ?\nselect ? /* ? /* ? */ ? */", {1}, "-- ?\nselect $1 /* ? /* ? */ ? */"},
      {Dialect::postgres, "select meta ?? 'k', meta ??| array['a'] from t where id = ?", {1},
       "select meta ? 'k', meta ?| array['a'] from t where id = $1"},
      {Dialect::mysql, R"(select 'a\'?', "b\"?", `c?`, ?)", {1}, R"(select 'a\'?', "b\"?", `c?`, ?)"},
      {Dialect::sqlite, "select `c?`, ? # not a comment here", {1}, "select `c?`, ? # not a comment here"},
      {Dialect::postgres, "select * from t where id in (?) and x = ?", {list({1, 2, 3}), 4},
       "select * from t where id in ($1, $2, $3) and x = $4"},
      {Dialect::sqlite, "select * from t where id in (?)", {list({})}, "select * from t where id in (NULL)"},
  };
  for (const auto& c : cases) {
    auto bound = detail::bind_statement(c.sql, c.dialect, c.args);
    // The assertion has to come before the text is read, because a failed result has no bound
    // statement to look into.
    ASSERT_TRUE(bound) << c.sql << ": " << bound.error().message();
    EXPECT_EQ(bound->text, c.want) << c.sql;
  }

  const Args args{7, list({1, 2})};  // the bound statement points into these
  auto bound = detail::bind_statement("select ? in (?)", Dialect::postgres, args);
  ASSERT_TRUE(bound);
  // The list is flattened in place: 7, 1 and 2 make three arguments for two placeholders, so index
  // 2 is the second list item.
  ASSERT_EQ(bound->args.size(), 3u);
  EXPECT_EQ(bound->args[0]->as_int64(), 7);
  EXPECT_EQ(bound->args[2]->as_int64(), 2);
}

TEST(SqlStatement, ArgumentCountMustMatch) {
  auto few = detail::bind_statement("select ? + ?", Dialect::postgres, Args{1});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "sql: expected 2 arguments, got 1");
  // The only "?" is inside a string literal, so the statement expects no argument and the one
  // given is surplus.
  auto many = detail::bind_statement("select '?'", Dialect::sqlite, Args{1});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "sql: expected 0 arguments, got 1");
  // A list may hold plain values only; the inner list has no placeholder form of its own, so
  // binding fails even though the outer count is right.
  auto nested = detail::bind_statement("select ?", Dialect::sqlite, Args{list({list({1})})});
  ASSERT_FALSE(nested);
  auto operator_elsewhere = detail::bind_statement("select data ?? 'k' from t", Dialect::sqlite, {});
  ASSERT_FALSE(operator_elsewhere);
}

TEST(SqlStatement, RenderMasksCredentials) {
  // Six fractional digits go in, and the rendered literal keeps three: .123456 becomes .123, cut
  // rather than rounded up.
  const TimePoint at = *parse_rfc3339("2024-05-06T07:08:09.123456Z");
  struct Case {
    std::string sql;
    Args args;
    std::string want;
  };
  // Each row shows how a placeholder finds its column. With several VALUES groups the column list
  // starts over, so the fourth of six placeholders belongs to the name again and the fifth to the
  // password. Quoted and table-qualified names count as well, as does "not like". In the last
  // credential row the name column is harmless, but the value was bound with secret() and is
  // masked for that reason alone.
  const Case cases[] = {
      {"insert into users (name, password, \"api_key\") values (?, ?, ?), (?, ?, ?)",
       {"bob", "hunter2", "k1", "amy", "pa55", "k2"},
       "insert into users (name, password, \"api_key\") values ('bob', '***', '***'), ('amy', '***', '***')"},
      {"INSERT INTO t (a, token_hash) VALUES (?, lower(?)) ON CONFLICT (a) DO UPDATE SET note = ? RETURNING id",
       {1, "x", "n"},
       "INSERT INTO t (a, token_hash) VALUES (1, lower('x')) ON CONFLICT (a) DO UPDATE SET note = 'n' RETURNING id"},
      {"UPDATE t SET token_hash = ?, name = ? WHERE id = ?", {"abc", "it's", 5},
       "UPDATE t SET token_hash = '***', name = 'it''s' WHERE id = 5"},
      {R"(select * from u where u."password"=? or u.secret not like ? or api_key in (?) or name = ?)",
       {"p", "%s%", list({"a", "b"}), secret("bob")},
       R"(select * from u where u."password"='***' or u.secret not like '***' or api_key in ('***') or name = '***')"},
      {"select ?, ?, ?, ?, ?, ?, ?, ?", {nullptr, true, -42, 1.5, Blob{"\x01"}, at, list({}), std::optional<int>()},
       "select NULL, true, -42, 1.5, '<binary>', '2024-05-06 07:08:09.123', NULL, NULL"},
      {"select '?' where input_tokens = ? and keyword = ?", {10, "k"},
       "select '?' where input_tokens = 10 and keyword = 'k'"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_statement(c.sql, Dialect::postgres, c.args), c.want) << c.sql;

  // Of the 3000 bytes 1024 are kept. With "select ", two quotes and the 15-character size note the
  // result is 1048 bytes, under the bound of 1100.
  std::string long_text(3000, 'a');
  std::string rendered = render_statement("select ?", Dialect::sqlite, Args{long_text});
  EXPECT_LT(rendered.size(), 1100u);
  EXPECT_NE(rendered.find("...(3000 bytes)"), std::string::npos);
}

TEST(SqlStatement, CredentialColumnNames) {
  struct Case {
    const char* name;
    bool want;
  };
  // Words are compared whole, so "tokens" and "keyword" do not match "token" and "key", and upper
  // case makes no difference.
  const Case cases[] = {
      {"password", true},     {"PASSWORD", true},     {"token_hash", true},     {"api_key", true},
      {"client_secret", true}, {"encrypted_value", true}, {"refresh_token", true}, {"key", true},
      {"input_tokens", false}, {"keyword", false},     {"public_id", false},      {"name", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_credential_column(c.name), c.want) << c.name;
}

// Keeps a copy of each line so that tests can inspect it after the call returns. The level test
// relies on LogLevel being declared in rising order of severity, and a test can raise `min`
// between calls.
struct Capture : StatementLogger {
  LogLevel min = LogLevel::debug;
  std::vector<StatementLine> lines;
  bool enabled(LogLevel level) const override { return level >= min; }
  void write(const Context&, const StatementLine& line) override { lines.push_back(line); }
};

TEST(SqlStatement, TraceLinesCarryRequestIdAndLevels) {
  Capture log;
  Context ctx = with_value(Context::background(), kRequestIdKey, std::string("req-7"));
  // 12,700 microseconds are 12.7 ms and must read "12ms": the text is truncated, not rounded.
  trace_statement(log, ctx, "select * from t where id = ?", Dialect::postgres, Args{3},
                  std::chrono::microseconds(12'700), 1, std::nullopt);
  // The background context holds no request id, so req_id stays empty. 900 microseconds truncate
  // to "0ms", and ErrNoRows alone is enough to raise the line to warn.
  trace_statement(log, Context::background(), "select 1", Dialect::postgres, {}, std::chrono::microseconds(900), 0,
                  ErrNoRows);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].level, LogLevel::debug);
  EXPECT_EQ(log.lines[0].message, "select * from t where id = 3");
  EXPECT_EQ(log.lines[0].req_id, "req-7");
  EXPECT_EQ(log.lines[0].elapsed, "12ms");
  EXPECT_EQ(log.lines[0].rows, 1);
  EXPECT_FALSE(log.lines[0].error);
  EXPECT_EQ(log.lines[1].level, LogLevel::warn);
  EXPECT_EQ(log.lines[1].req_id, "");
  EXPECT_EQ(log.lines[1].elapsed, "0ms");
  ASSERT_TRUE(log.lines[1].error);
  EXPECT_TRUE(is(*log.lines[1].error, ErrNoRows));

  log.min = LogLevel::warn;  // debug lines are neither rendered nor written
  trace_statement(log, ctx, "select 2", Dialect::postgres, {}, {}, 0, std::nullopt);
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(SqlStatement, PlaceholdersOnlyLinesCarryNoValue) {
  // Inherits the capture and changes just the one switch, so the message must equal the input
  // text, with neither the name nor the id in it.
  struct Bare : Capture {
    bool placeholders_only() const override { return true; }
  } log;
  trace_statement(log, Context::background(), "update users set display_name = ? where id = ?", Dialect::sqlite,
                  Args{"Ada Lovelace", "u-1"}, std::chrono::milliseconds(250), 1, std::nullopt);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].message, "update users set display_name = ? where id = ?");
  EXPECT_EQ(log.lines[0].duration, std::chrono::milliseconds(250));
}

TEST(SqlStatement, DatabaseTimeTexts) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339, or "" for an error, or "zero"
  };
  // Offsets are subtracted to reach UTC: 09:08:09.5 at +02 is 07:08:09.5, and 02:38:09 at -04:30
  // is 07:08:09. A text without an offset is read as UTC, and a date alone as midnight. The
  // 1677-09-21 row lies one nanosecond above the lowest instant that a signed 64-bit count of
  // nanoseconds from 1970 can hold, so it checks that parsing does not overflow near that edge.
  // Month 13 and a time without seconds are errors.
  const Case cases[] = {
      {"2024-05-06 07:08:09.123456+00", "2024-05-06T07:08:09.123456Z"},
      {"2024-05-06 09:08:09.5+02", "2024-05-06T07:08:09.5Z"},
      {"2024-05-06 02:38:09-04:30", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.123456789Z", "2024-05-06T07:08:09.123456789Z"},
      {"2024-05-06 07:08:09.000000001+00:00", "2024-05-06T07:08:09.000000001Z"},
      {"2024-05-06 07:08:09", "2024-05-06T07:08:09Z"},
      {"2024-05-06", "2024-05-06T00:00:00Z"},
      {"0001-01-01 00:00:00+00", "zero"},
      {"0001-01-01 00:00:00+00:00:00 BC", "zero"},
      {"1677-09-21 00:12:43.145224193+00", "1677-09-21T00:12:43.145224193Z"},
      {"1677-12-31 00:00:00+00", "1677-12-31T00:00:00Z"},
      {"infinity", ""},
      {"2024-13-01", ""},
      {"2024-05-06 07:08", ""},
  };
  for (const auto& c : cases) {
    auto t = parse_db_time(c.text);
    if (std::string_view(c.want).empty()) {
      EXPECT_FALSE(t) << c.text;
    } else if (std::string_view(c.want) == "zero") {
      ASSERT_TRUE(t) << c.text;
      EXPECT_TRUE(is_zero(*t)) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text << ": " << t.error().message();
      EXPECT_EQ(format_rfc3339_nano(*t), c.want) << c.text;
    }
  }
}

TEST(SqlStatement, RowConversionsFollowScanRules) {
  auto cols = std::make_shared<std::vector<Column>>(
      std::vector<Column>{{"n", ""}, {"s", ""}, {"nul", ""}, {"b", ""}, {"big", ""}, {"r", ""}});
  // Cell 2 is never assigned and keeps its default state, which the row reads as NULL; it backs
  // the "nul" column.
  std::vector<detail::Cell> cells(6);
  cells[0] = {CellKind::integer, 300, 0, ""};
  cells[1] = {CellKind::text, 0, 0, "42"};
  cells[3] = {CellKind::text, 0, 0, "t"};
  cells[4] = {CellKind::text, 0, 0, "18446744073709551615"};
  cells[5] = {CellKind::real, 0, 2.5, ""};
  Row row(cols, std::move(cells));

  // Conversions cross kinds where the value allows it: the text "42" reads as an integer, the
  // integer 300 as a string and the text "t" as true. An optional target takes NULL as nullopt and
  // otherwise converts like the plain type.
  EXPECT_EQ(row.get<std::int64_t>("s").value(), 42);
  EXPECT_EQ(row.get<std::string>(0).value(), "300");
  EXPECT_EQ(row.get<std::uint64_t>("big").value(), UINT64_MAX);
  EXPECT_TRUE(row.get<bool>("b").value());
  EXPECT_EQ(row.get<std::optional<std::int64_t>>("nul").value(), std::nullopt);
  EXPECT_EQ(row.get<std::optional<std::int64_t>>(0).value(), 300);

  auto null_int = row.get<std::int64_t>("nul");
  ASSERT_FALSE(null_int);
  EXPECT_EQ(null_int.error().message(),
            "sql: Scan error on column index 2, name \"nul\": converting NULL to int64 is unsupported");
  // 300 does not fit in an int8_t, whose maximum is 127, so the read fails instead of wrapping to
  // 44.
  auto narrow = row.get<std::int8_t>(0);
  ASSERT_FALSE(narrow);
  EXPECT_NE(narrow.error().message().find("value out of range"), std::string::npos);
  EXPECT_FALSE(row.get<std::int64_t>("r"));  // 2.5 is not an integer
  // The same cell was read as uint64_t above, but its value exceeds INT64_MAX and the signed read
  // must fail.
  EXPECT_FALSE(row.get<std::int64_t>("big"));
  EXPECT_FALSE(row.get<int>("missing"));

  // scan fills its targets from the first column on. Three targets on a six-column row succeed,
  // and the NULL third column needs an optional.
  std::int64_t n = 0;
  std::string s;
  std::optional<std::string> nul;
  ASSERT_TRUE(row.scan(n, s, nul));
  EXPECT_EQ(n, 300);
  EXPECT_EQ(s, "42");
  EXPECT_EQ(nul, std::nullopt);
}

}  // namespace
}  // namespace malvoss::platform::sql
