// The fixture of the seed tests: a fresh, migrated PostgreSQL database per test and a local
// file store for the template avatars.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "config/server.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/server_migrations.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/base/context.hpp"
#include "platform/sql/db.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cmd::seed::test {

namespace sql = platform::sql;

// Cleared before and after each test, so that neither the caller's shell nor a previous test can
// change what the seed does.
inline constexpr const char* kSeedEnv[] = {"MALVOSS_ADMIN_EMAIL", "MALVOSS_ADMIN_PASSWORD", "MALVOSS_ENV",
                                           "MALVOSS_SKILLS_DIR"};

class SeedDbTest : public ::testing::Test {
 protected:
  // The order matters: the store lies inside the temporary folder, and the migration needs the
  // open pool. Each ASSERT ends the set-up before a failed result is dereferenced.
  void SetUp() override {
    for (const char* name : kSeedEnv) ::unsetenv(name);
    auto dir = malvoss::testing::TempDir::create("seed");
    ASSERT_TRUE(dir) << dir.error().message();
    tmp_.emplace(std::move(*dir));
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (tmp_->path() / "store").string();
    auto st = infra::filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();

    // The server is shared between tests; isolation comes from the new database that each test
    // gets on it.
    auto pg = malvoss::testing::PostgresServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    auto url = (*pg)->create_database("seed");
    ASSERT_TRUE(url) << url.error().message();
    url_ = *url;
    db_ = open();
    auto migrated = infra::db::run_migrations(ctx_, db_, infra::db::server_migration_options(nullptr));
    ASSERT_TRUE(migrated) << migrated.error().message();
  }
  void TearDown() override {
    for (const char* name : kSeedEnv) ::unsetenv(name);
  }

  // Another pool on the same database, as a second server would have.
  sql::Db open() {
    sql::Options options;
    options.max_open = 8;
    auto db = sql::open_postgres(ctx_, url_, options);
    EXPECT_TRUE(db) << db.error().message();
    // After a failure the caller gets a default Db, and the expectation above has already failed
    // the test.
    return db ? *db : sql::Db();
  }

  // Counts rows not marked as deleted, so the table needs a deleted_at column. Returns -1 on
  // failure, which no real count can equal.
  std::int64_t count(std::string_view table) {
    auto row = db_.query_row(ctx_, "SELECT count(*) FROM " + std::string(table) + " WHERE deleted_at IS NULL");
    EXPECT_TRUE(row) << row.error().message();
    if (!row) return -1;
    auto n = row->get<std::int64_t>(0);
    return n ? *n : -1;
  }

  bool table_exists(std::string_view name) {
    // to_regclass gives NULL for an unknown name instead of raising an error, so a missing table
    // is an ordinary false.
    auto row = db_.query_row(ctx_, "SELECT to_regclass(?) IS NOT NULL", {std::string(name)});
    EXPECT_TRUE(row) << row.error().message();
    return row && row->get<bool>(0).value_or(false);
  }

  platform::Context ctx_ = platform::Context::background();
  std::optional<malvoss::testing::TempDir> tmp_;
  // Kept so that open() can connect further pools to this test's database.
  std::string url_;
  sql::Db db_;
};

}  // namespace malvoss::cmd::seed::test
