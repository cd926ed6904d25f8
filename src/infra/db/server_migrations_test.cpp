#include "infra/db/server_migrations.hpp"

#include <string>
#include <vector>

#include "infra/db/test_support.hpp"

namespace malvoss::infra::db {
namespace {

using test::DaoTest;

class ServerMigrationsIntegration : public DaoTest {};

// The server's run reaches every step: no hook is left to the "not available" skip, and a second
// start over the migrated database succeeds too.
TEST_P(ServerMigrationsIntegration, EveryStepRunsOnAnEmptyDatabaseAndAgain) {
  open_db("server_migrations");
  std::vector<std::string> lines;
  auto options = server_migration_options(
      [&](sql::LogLevel, const std::string& line) { lines.push_back(line); }, &clock_);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    lines.clear();
    auto st = run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
    for (const auto& line : lines) EXPECT_EQ(line.find("not available in this build"), std::string::npos) << line;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Database migrations completed");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServerMigrationsIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
