// The fixture of the data-access tests: a fresh database per test on PostgreSQL (the shared
// cluster) or SQLite (a temp file), on a manual clock, with the tables of the given records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::platform::sql {
// Names the dialect in test listings.
inline void PrintTo(Dialect d, std::ostream* os) { *os << dialect_name(d); }
}  // namespace malvoss::platform::sql

namespace malvoss::infra::db::test {

namespace sql = platform::sql;

inline std::string dialect_param_name(const ::testing::TestParamInfo<sql::Dialect>& info) {
  return sql::dialect_name(info.param);
}

class DaoTest : public ::testing::TestWithParam<sql::Dialect> {
 protected:
  // Opens the database; `migrate` then creates the tables of the records used.
  void open_db(std::string_view hint) {
    sql::Options options;
    options.clock = &clock_;
    options.max_open = 8;
    options.logger = statement_logger_;
    if (GetParam() == sql::Dialect::postgres) {
      auto pg = testing::PostgresServer::shared();
      ASSERT_TRUE(pg) << pg.error().message();
      auto url = (*pg)->create_database(hint);
      ASSERT_TRUE(url) << url.error().message();
      url_ = *url;
      auto db = sql::open_postgres(ctx_, *url, options);
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    } else {
      auto dir = testing::TempDir::create(std::string(hint));
      ASSERT_TRUE(dir) << dir.error().message();
      dir_.emplace(std::move(*dir));
      auto db = sql::open_sqlite(ctx_, (dir_->path() / "dao.db").string(), options);
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    }
  }

  template <sql::Record... T>
  void migrate() {
    (([&] {
       auto st = sql::auto_migrate<T>(ctx_, db_);
       ASSERT_TRUE(st) << st.error().message();
     })(),
     ...);
  }

  bool pg() const { return GetParam() == sql::Dialect::postgres; }

  // Set before open_db to see every statement of the handle.
  std::shared_ptr<sql::StatementLogger> statement_logger_;

  platform::Context ctx_ = platform::Context::background();
  // Some time in 2025, whole seconds.
  platform::ManualClock clock_{platform::TimePoint{} + std::chrono::seconds(1'750'000'000)};
  std::optional<testing::TempDir> dir_;
  sql::Db db_;
  std::string url_;  // PostgreSQL: the database's URL, for a second pool on it (another instance)
};

}  // namespace malvoss::infra::db::test
