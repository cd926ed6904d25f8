/*
 * Checks opening the server database from end to end against a temporary SQLite file, looking both
 * at the returned errors and at the log records produced on the way. The fixture replaces the
 * standard output sink of the logging environment with a collector, and the tests search the
 * collected text. Logging is process-wide state, so it must be redirected before init_db runs and
 * put back afterwards.
 */
#include "infra/db/database.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/logs/logs.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::infra::db {
namespace {

namespace logs = core::logs;

// Collects every record of the process's loggers.
struct Records : logs::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu);
    lines.emplace_back(record);
    return {};
  }
  // Both texts must occur in the same record; matches spread over two records do not count.
  bool any(std::string_view a, std::string_view b) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  }
};

class InitDbIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = std::make_shared<Records>();
    logs::Environment env = logs::environment();
    // The lambda holds its own shared pointer, so the collector lives as long as the logging
    // environment refers to it.
    env.stdout_sink = [r = records_] { return r; };
    logs::set_environment(env);
    // Successful statements are logged at debug level and would be missing at a higher one.
    logs::set_level(logs::Level::Debug);
    auto dir = testing::TempDir::create("initdb");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
  }
  // Later tests in the process would otherwise keep writing to this fixture's collector.
  void TearDown() override { logs::set_environment(logs::default_environment()); }

  std::string sqlite_url() const { return "sqlite:///" + (*dir_ / "server.db").string(); }

  std::shared_ptr<Records> records_;
  std::optional<testing::TempDir> dir_;
};

TEST_F(InitDbIntegration, RefusalsAndTheirTexts) {
  const Context ctx = Context::background();
  // Replaces one migration step with a failing one, so the database opens normally and only the
  // migration stage reports an error.
  InitDbOptions failing;
  failing.migration.later.task_assignee_bindings = [](const Context&, const sql::Db&) -> Status {
    return platform::fail("bindings broke");
  };
  // A null options pointer means the defaults. The error is compared only up to the length of the
  // prefix, leaving the wrapped cause free to vary.
  struct Row {
    const char* name;
    std::string url;
    const InitDbOptions* options;
    std::string error_prefix;
  } rows[] = {
      {"no URL", "", nullptr, "database URL is required"},
      {"unsupported scheme", "postgresql+ssl://u:pw@h/db", nullptr,
       "failed to initialize database: unsupported db scheme postgresql+ssl"},
      {"migration fails", sqlite_url(), &failing, "failed to run migrations: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto db = init_db(ctx, config::DatabaseConfig{.url = r.url}, r.options ? *r.options : InitDbOptions{});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message().substr(0, r.error_prefix.size()), r.error_prefix) << db.error().message();
    // The password in the second row's URL must not show up in an error text.
    EXPECT_EQ(db.error().message().find("pw"), std::string::npos);
  }
}

TEST_F(InitDbIntegration, MigratesAndTracesStatementsOnTheNamedLogger) {
  const Context ctx = Context::background();
  auto db = init_db(ctx, config::DatabaseConfig{.url = sqlite_url(), .debug = true});
  ASSERT_TRUE(db) << db.error().message();
  auto users = db->query_row(ctx, "select count(*) from tovrin_user");
  ASSERT_TRUE(users) << users.error().message();
  // Migration statements were traced already, on the statement logger, with their fields.
  EXPECT_TRUE(records_->any(kStatementLoggerName, "\"elapsed\":\""));
  // The background context carries no request id, so the field is present but empty.
  EXPECT_TRUE(records_->any("CREATE TABLE", "\"req_id\":\"\""));
  EXPECT_TRUE(records_->any("Database connection initialized successfully", "INFO"));
  // A lookup that finds nothing is a warn line carrying the not-found error.
  ASSERT_FALSE(db->query_row(ctx, "select id from tovrin_user where id = ?", {std::int64_t{-1}}));
  EXPECT_TRUE(records_->any("WARN", "sql: no rows in result set"));
}

}  // namespace
}  // namespace malvoss::infra::db
