// Bench fixture: a migrated database on the shared loopback PostgreSQL whose handle counts the
// statements it runs, so a bench can report the queries one call issues; and the raw libpq side
// of the floors that issue the same statements by hand.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/migrate.hpp"
#include "bench_support.hpp"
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

inline void check(const platform::Status& st, const char* what) { must(st, what); }

struct CountedPostgres {
  platform::sql::Db db;
  std::string url;  // for a bench's own raw connection
};

// A fresh database `name`, migrated, on a handle of up to eight connections logging to `counter`
// (none: no statement log).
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

// The statements `fn` issues on a handle that logs to `counter`.
template <class Fn>
double statements_of(CountingLogger& counter, Fn&& fn) {
  counter.on = true;
  const std::int64_t before = counter.count.load();
  fn();
  counter.on = false;
  return static_cast<double>(counter.count.load() - before);
}

// One raw libpq connection, for a floor.
class RawPg {
 public:
  explicit RawPg(const std::string& url) : c_(PQconnectdb(url.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) {
      std::string why = PQerrorMessage(c_);
      PQfinish(c_);
      throw std::runtime_error(why);
    }
  }
  ~RawPg() { PQfinish(c_); }
  RawPg(const RawPg&) = delete;
  RawPg& operator=(const RawPg&) = delete;
  PGconn* get() const { return c_; }

 private:
  PGconn* c_;
};

// A query's rows; a failed query throws.
struct PgResult {
  explicit PgResult(PGresult* r) : r(r) {
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::string why = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(why);
    }
  }
  ~PgResult() { PQclear(r); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  int rows() const { return PQntuples(r); }
  std::string_view at(int row, const char* col) const {
    const int c = PQfnumber(r, col);
    return PQgetisnull(r, row, c) ? std::string_view() : std::string_view(PQgetvalue(r, row, c));
  }
  std::uint64_t id(int row, const char* col) const {
    auto v = at(row, col);
    return v.empty() ? 0 : std::stoull(std::string(v));
  }
  PGresult* r;
};

// `sql` with its $n parameters as text, unnamed (parsed and planned on every call).
inline PgResult run(PGconn* c, const std::string& sql, const std::vector<std::string>& args) {
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& a : args) values.push_back(a.c_str());
  return PgResult(
      PQexecParams(c, sql.c_str(), static_cast<int>(args.size()), nullptr, values.data(), nullptr, nullptr, 0));
}

// One statement whose rows are not read: the simple protocol (`simple`) or, as the database
// layer sends it, the extended one with an unnamed statement. A failure throws.
inline void exec_statement(PGconn* c, const std::string& text, bool simple) {
  PGresult* r = simple ? PQexec(c, text.c_str()) : PQexecParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  const auto st = PQresultStatus(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c));
}

// One pgbench run (a command line the bench built itself): its whole output and the "tps = "
// figure; `ok` is false when pgbench failed or printed no rate.
struct PgbenchRun {
  std::string output;
  double tps = 0;
  bool ok = false;
};
inline PgbenchRun run_pgbench(const std::string& cmd) {
  PgbenchRun out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen pgbench");
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out.output += buf;
  const int rc = ::pclose(p);
  const auto at = out.output.find("tps = ");
  if (rc != 0 || at == std::string::npos) return out;
  out.tps = std::strtod(out.output.c_str() + at + 6, nullptr);
  out.ok = true;
  return out;
}

}  // namespace malvoss::bench
