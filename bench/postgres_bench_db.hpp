// Bench fixture: a migrated database on the shared loopback PostgreSQL whose handle counts the
// statements it runs, so a bench can report the queries one call issues.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "infra/db/migrate.hpp"
#include "platform/sql/db.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::bench {

// Counts while `on`; lines keep their placeholders, so counting costs no value formatting.
class CountingLogger : public platform::sql::StatementLogger {
 public:
  explicit CountingLogger(bool counting = true) : on(counting) {}
  bool enabled(platform::sql::LogLevel) const override { return on.load(); }
  bool placeholders_only() const override { return true; }
  void write(const platform::Context&, const platform::sql::StatementLine&) override { count.fetch_add(1); }
  std::atomic<bool> on;
  std::atomic<std::int64_t> count{0};
};

inline void check(const platform::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message());
}

struct CountedPostgres {
  platform::sql::Db db;
  std::string url;  // for a bench's own raw connection
};

// A fresh database `name`, migrated, on a handle of up to eight connections logging to `counter`.
inline CountedPostgres open_counted_postgres(const std::string& name, std::shared_ptr<CountingLogger> counter) {
  auto ctx = platform::Context::background();
  auto pg = testing::PostgresServer::shared();
  if (!pg) throw std::runtime_error(pg.error().message());
  auto url = (*pg)->create_database(name);
  if (!url) throw std::runtime_error(url.error().message());
  platform::sql::Options options;
  options.max_open = 8;
  options.logger = std::move(counter);
  auto h = platform::sql::open_postgres(ctx, *url, options);
  if (!h) throw std::runtime_error(h.error().message());
  check(infra::db::run_migrations(ctx, *h), "migrate");
  return {*h, *url};
}

}  // namespace malvoss::bench
