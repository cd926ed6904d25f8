// The interval schedule conversion and the project file version chains.
#include <gtest/gtest.h>

#include <mutex>

#include "infra/db/migrate.hpp"
#include "platform/sql/model.hpp"
#include "platform/time/time.hpp"
#include "testing/postgres_server.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
using platform::CivilTime;

// Each row pairs an anchor text with the clock time it must yield. Only hour, minute and second
// are compared, so a date in the text has no effect on the expected values, and 09:30 at -05:00
// stays 09:30 rather than becoming 14:30. Rows with ok false must fail, whatever their zeros say.
TEST(IntervalScheduleTest, ParsesLegacyAnchors) {
  struct Case {
    const char* text;
    int hour, minute, second;
    bool ok;
  } cases[] = {
      {"09:30", 9, 30, 0, true},
      {"09:30:15", 9, 30, 15, true},
      {"2025-03-01T09:30:00+00:00", 9, 30, 0, true},  // the written offset is dropped
      {"2025-03-01T09:30:00-05:00", 9, 30, 0, true},
      {"2025-03-01T21:05:07", 21, 5, 7, true},
      {"2025-03-01 21:05:07", 21, 5, 7, true},
      {"", 0, 0, 0, false},
      {"half past nine", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto got = parse_legacy_automation_anchor(c.text);
    // A wrong outcome ends the test here, because the lines below read either the error or the
    // value and each exists only in its own case.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "invalid anchor");
      continue;
    }
    EXPECT_EQ(got->hour, c.hour) << c.text;
    EXPECT_EQ(got->minute, c.minute) << c.text;
    EXPECT_EQ(got->second, c.second) << c.text;
  }
}

// The next run is the first point of the series anchor, anchor + interval, anchor + 2 intervals
// and so on that lies strictly after now, on the local day of the zone. At 10:15 with an anchor of
// 09:30 and one hour, 45 minutes have passed, less than one interval, so the answer is 10:30.
TEST(IntervalScheduleTest, NextOccurrenceAfterNow) {
  auto shanghai = platform::load_location("Asia/Shanghai");
  ASSERT_TRUE(shanghai);
  // Gives the instant of a wall-clock time on 1 June 2025 in Shanghai. It dereferences the result
  // unchecked, so pass only valid hours and minutes; that is why the midnight case below is
  // written as 23:59 plus 60 s.
  auto local = [&](int h, int m) { return *platform::make_time(2025, 6, 1, h, m, 0, 0, *shanghai); };
  CivilTime anchor;
  anchor.hour = 9;
  anchor.minute = 30;
  struct Case {
    TimePoint now;
    platform::Duration interval;
    TimePoint want;
  } cases[] = {
      {local(10, 15), 1h, local(10, 30)},
      {local(10, 30), 1h, local(11, 30)},  // an exact multiple moves a whole interval on
      {local(8, 0), 1h, local(9, 30)},     // before the anchor: the anchor itself
      {local(23, 59), 300s, local(23, 59) + 60s},
  };
  // The 300 s row crosses midnight: from 09:30 to 23:59 is 52140 s, or 173.8 intervals, so
  // interval 174 is due at 52200 s, which is 00:00 on the next day.
  for (const auto& c : cases) {
    auto got = next_legacy_interval_occurrence(c.now, anchor, *shanghai, c.interval);
    ASSERT_TRUE(got);
    // Comparing formatted text makes a failure print readable times.
    EXPECT_EQ(platform::format_rfc3339_nano(*got), platform::format_rfc3339_nano(c.want));
  }
  // An interval of zero has no next point, so it must come back as an error and not as a time.
  auto bad = next_legacy_interval_occurrence(local(10, 0), anchor, *shanghai, 0s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid interval");
}

// Backslashes count as separators, and empty and "." segments vanish. A ".." removes the segment
// before it, as with drafts in the first row; with nothing before it, it is dropped, so "../x"
// cannot climb above the root. A path made only of such parts becomes empty.
TEST(ProjectFilePathTest, Normalises) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"docs//./drafts/../plan.md", "docs/plan.md"},
               {"a\\b\\c.txt", "a/b/c.txt"},
               {"dir/", "dir"},
               {"../x", "x"},
               {"./", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalize_project_file_path(c.in), c.want) << c.in;
}

// Records the message of each statement the handle logs, so that a test can check what was sent to
// the database and not only the resulting rows. Both write and count take the mutex before
// touching lines.
struct Statements : sql::StatementLogger {
  std::mutex mu;
  std::vector<std::string> lines;
  // Accepts all levels, so no statement is filtered out before it reaches write.
  bool enabled(sql::LogLevel) const override { return true; }
  void write(const Context&, const sql::StatementLine& line) override {
    std::lock_guard lk(mu);
    lines.push_back(line.message);
  }
  // Counts the recorded messages that start with the prefix, then empties the record, so a second
  // call sees only later statements. An empty prefix matches every line, which makes count("") a
  // plain reset.
  int count(std::string_view prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix);
    lines.clear();
    return n;
  }
};

class BackfillIntegration : public ::testing::Test {
 protected:
  // Opens a database on the shared server and migrates it before the test body adds rows. The
  // logger goes into the options before opening, since the handle is created from them. A failed
  // assertion here keeps GoogleTest from running the body.
  void SetUp() override {
    auto pg = testing::PostgresServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    auto url = (*pg)->create_database("backfill");
    ASSERT_TRUE(url) << url.error().message();
    statements_ = std::make_shared<Statements>();
    sql::Options o;
    o.logger = statements_;
    auto db = sql::open_postgres(ctx_, *url, o);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    MigrationOptions options;
    auto st = run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Flattens the first column of a query into one string, rows joined by "|" and SQL nulls shown
  // as NULL. A failed query returns its error text, so the comparison in the test shows the cause.
  std::string value(std::string_view q) {
    auto rows = db_.query(ctx_, q);
    if (!rows) return "error: " + rows.error().message();
    std::string out;
    for (const auto& r : *rows) {
      if (!out.empty()) out += "|";
      auto v = r.get<std::optional<std::string>>(0);
      out += v ? v->value_or("NULL") : "error";
    }
    return out;
  }

  Context ctx_ = Context::background();
  std::shared_ptr<Statements> statements_;
  sql::Db db_;
};

// Covers the conversion as a unit: one bad row must undo the work on good rows, and a later run
// over valid rows must convert them all. The time is passed in, which keeps the expected
// timestamps fixed.
TEST_F(BackfillIntegration, IntervalConversionStopsOnAnInvalidRowAndKeepsNothing) {
  // 2025-06-01 10:15 in Asia/Shanghai.
  const TimePoint now = platform::from_unix_seconds(1748744100);
  // The assertion inside the lambda only leaves the lambda; the test itself carries on after a
  // failed insert.
  auto insert = [&](int id, std::string mode, std::string spec, bool enabled = true) {
    auto r = db_.exec(ctx_,
                      "INSERT INTO tovrin_automation (id, public_id, org_id, owner_id, name, enabled, schedule_mode, "
                      "schedule_spec, assistant_id) VALUES (?, ?, 1, 1, 'n', ?, ?, ?, 1)",
                      {id, "auto_" + std::to_string(id), enabled, mode, spec});
    ASSERT_TRUE(r) << r.error().message();
  };
  const std::string hourly =
      R"({"spec":{"version":1,"mode":"interval","anchor_at":"09:30","interval_seconds":3600,"timezone":"Asia/Shanghai"}})";
  insert(2, "interval", hourly, false);                                                 // disabled
  insert(3, "calendar", R"({"spec":{"version":1,"mode":"calendar"}})");                  // not interval
  insert(4, "interval", R"({"spec":{"version":2,"mode":"interval","origin_at":"x"}})");  // current

  // The messages also fix the order of the checks. The cron row has no anchor either, yet the mode
  // is reported; the Mars/Base row lacks an anchor too, yet the zone is reported; so the anchor
  // comes last. 299 is one below the accepted minimum of 300.
  struct Case {
    std::string spec;
    std::string err;
  } cases[] = {
      {R"({"spec":{"mode":"interval","anchor_at":"09:30","interval_seconds":299}})",
       "automation 5 has invalid interval_seconds=299"},
      {R"({"spec":{"mode":"cron","interval_seconds":3600}})",
       R"(automation 5 has invalid schedule mode "cron" for interval migration)"},
      {R"({"spec":{"mode":"interval","interval_seconds":3600,"timezone":"Mars/Base"}})",
       R"(automation 5 has invalid timezone "Mars/Base": unknown time zone Mars/Base)"},
      {R"({"spec":{"mode":"interval","interval_seconds":3600},"form_config":{"mode":"interval"}})",
       R"(automation 5 has invalid anchor_at "": invalid anchor)"},
  };
  for (const auto& c : cases) {
    insert(5, "interval", c.spec);
    auto st = backfill_automation_interval_schedule_v2_at(ctx_, db_, now);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().message(), c.err);
    // The one match is row 4, which was inserted as version 2. Row 2 is valid and still
    // unconverted, so nothing of the failed run was kept.
    EXPECT_EQ(value("SELECT count(*) FROM tovrin_automation WHERE schedule_spec->'spec'->>'version' = '2'"), "1");
    // Frees id 5 for the next case and leaves rows 2 to 4 in place.
    ASSERT_TRUE(db_.exec(ctx_, "DELETE FROM tovrin_automation WHERE id > 4"));
  }

  // The anchor may come from the form; the zone from the column; 300 s is enough.
  insert(9, "interval",
         R"({"form_config":{"mode":"interval","interval":{"anchor_at":"09:30"}},"spec":{"mode":"interval","interval_seconds":300}})");
  auto st = backfill_automation_interval_schedule_v2_at(ctx_, db_, now);
  ASSERT_TRUE(st) << st.error().message();
  // In both converted rows origin_at is one interval before the next occurrence. Row 2 would run
  // next at 02:30Z, so its origin is 01:30Z, but being disabled it gets no next_run_at. For row 9
  // now lies exactly on a 300 s mark, so the run moves on to 02:20 with origin 02:15. The coalesce
  // calls matter because joining a null with || would make the whole line null.
  EXPECT_EQ(value("SELECT id || ' ' || coalesce(schedule_spec->'spec'->>'origin_at', '-') || ' ' || "
                  "coalesce(next_run_at::text, 'NULL') FROM tovrin_automation ORDER BY id"),
            "2 2025-06-01T01:30:00Z NULL|3 - NULL|4 x NULL|9 2025-06-01T02:15:00Z 2025-06-01 02:20:00");
}

TEST_F(BackfillIntegration, ProjectFileChainsSurviveRenames) {
  // Files inserted as a current release writes them (chains set), plus rows of an older one.
  struct Row {
    std::uint64_t id;
    const char* public_id;
    const char* type;
    const char* path;
    // An empty initial id together with version 0 marks a row that has no chain yet.
    const char* initial;
    int version;
    const char* created;
    bool deleted;
  } rows[] = {
      {1, "file_a", "user_upload", "a.md", "file_a", 1, "2025-01-01", false},
      {2, "file_a2", "user_upload", "b.md", "file_a", 2, "2025-01-02", false},  // renamed a.md -> b.md
      {3, "file_old", "user_upload", "b.md", "", 0, "2025-01-03", false},       // older release, no chain
      {4, "file_p", "plan", "b.md", "", 0, "2025-01-01", false},                // another type, own chain
      {5, "file_c", "artifact", "c.md", "", 0, "2025-01-01", true},             // deleted, still numbered
      {6, "file_c2", "artifact", "c.md", "", 0, "2025-01-02", false},
  };
  for (const auto& r : rows) {
    auto st = db_.exec(ctx_,
                       "INSERT INTO tovrin_project_file (id, file_public_id, org_id, project_id, resource_type, "
                       "relative_path, initial_file_public_id, version_no, created_at, deleted_at) "
                       "VALUES (?, ?, 1, 7, ?, ?, ?, ?, ?::timestamptz, CASE WHEN ? THEN now() END)",
                       {r.id, r.public_id, r.type, r.path, r.initial, r.version, r.created, r.deleted});
    ASSERT_TRUE(st) << st.error().message();
  }
  // Row 3 has no chain but shares type and path with row 2, so it joins file_a as version 3,
  // although that chain began under a.md. Row 4 has the same path under another type and starts
  // its own chain. Row 5 is deleted but keeps version 1, so row 6 becomes version 2.
  ASSERT_TRUE(backfill_project_file_versions(ctx_, db_));
  EXPECT_EQ(value("SELECT id || ' ' || relative_path || ' ' || initial_file_public_id || ' v' || version_no "
                  "FROM tovrin_project_file ORDER BY id"),
            "1 a.md file_a v1|2 b.md file_a v2|3 b.md file_a v3|4 b.md file_p v1|5 c.md file_c v1|6 c.md file_c v2");
  // Drops the statements logged so far, leaving only those of the second run to be counted.
  statements_->count("");
  ASSERT_TRUE(backfill_project_file_versions(ctx_, db_));
  // A repeat over numbered rows must change nothing, so the backfill can run again without
  // rewriting versions.
  EXPECT_EQ(statements_->count("UPDATE"), 0);
}

}  // namespace
}  // namespace malvoss::infra::db
