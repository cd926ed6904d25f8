// One statement at a time from 1 and 8 clients on the shared loopback PostgreSQL: "SELECT 1" and
// a one-row INSERT through the database layer (a pool of 8), beside raw libpq issuing the same
// statement the same way (a connection per client) and pgbench replaying it with -M extended
// and -M prepared, in the same run.
// Outside a transaction (the layer prepares a statement it sees a second time) and inside one
// (statements run unnamed: BEGIN, 20 statements, COMMIT).
#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/sql/db.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"
#include "postgres_bench_db.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;

constexpr int kPerTx = 20;
const char* const kInsert = "INSERT INTO bench_row (v) VALUES ($1)";

struct World {
  std::string url;
  sql::Db db;
};

World& world() {
  static World* w = [] {
    auto ctx = platform::Context::background();
    auto pg = testing::PostgresServer::shared();
    if (!pg) throw std::runtime_error(pg.error().message());
    auto url = (*pg)->create_database("sql_statement_bench");
    if (!url) throw std::runtime_error(url.error().message());
    sql::Options options;
    options.max_open = 8;
    options.max_idle = 8;
    auto db = sql::open_postgres(ctx, *url, options);
    if (!db) throw std::runtime_error(db.error().message());
    if (auto st = db->exec_raw(ctx, "CREATE TABLE bench_row (id bigserial PRIMARY KEY, v bigint NOT NULL)"); !st) {
      throw std::runtime_error(st.error().message());
    }
    return new World{*url, *db};
  }();
  return *w;
}

template <class R>
void check(const R& r) {
  if (!r) throw std::runtime_error(r.error().message());
}

// Arg 0: "SELECT 1"; 1: the INSERT. Range 1: 0 outside a transaction, 1 inside.
void BM_Db(benchmark::State& state) {
  auto& w = world();
  auto ctx = platform::Context::background();
  const bool insert = state.range(0) == 1;
  const bool in_tx = state.range(1) == 1;
  std::int64_t n = 0;
  auto one = [&](const sql::Db& db) {
    if (insert) {
      check(db.exec(ctx, "INSERT INTO bench_row (v) VALUES (?)", {++n}));
    } else {
      check(db.query(ctx, "SELECT 1"));
    }
  };
  for (auto _ : state) {
    if (!in_tx) {
      for (int i = 0; i < kPerTx; ++i) one(w.db);
      continue;
    }
    auto tx = w.db.begin(ctx);
    check(tx);
    for (int i = 0; i < kPerTx; ++i) one(tx->db());
    check(tx->commit());
  }
  state.counters["stmt/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPerTx), benchmark::Counter::kIsRate);
}

PGresult* must(PGresult* r) {
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string why = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(why);
  }
  return r;
}

// The same through raw libpq: PQexecParams, unnamed, as the layer inside a transaction.
void BM_RawLibpq(benchmark::State& state) {
  auto& w = world();
  const bool insert = state.range(0) == 1;
  const bool in_tx = state.range(1) == 1;
  PGconn* c = PQconnectdb(w.url.c_str());
  if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  std::int64_t n = 0;
  const Oid int8 = 20;
  for (auto _ : state) {
    if (in_tx) PQclear(must(PQexec(c, "BEGIN")));
    for (int i = 0; i < kPerTx; ++i) {
      if (insert) {
        const std::string v = std::to_string(++n);
        const char* values[] = {v.c_str()};
        PQclear(must(PQexecParams(c, kInsert, 1, &int8, values, nullptr, nullptr, 0)));
      } else {
        PQclear(must(PQexecParams(c, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0)));
      }
    }
    if (in_tx) PQclear(must(PQexec(c, "COMMIT")));
  }
  PQfinish(c);
  state.counters["stmt/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPerTx), benchmark::Counter::kIsRate);
}

// pgbench for 3 s; range 2: 0 -M extended, 1 -M prepared; range 3: clients.
void BM_Pgbench(benchmark::State& state) {
  auto& w = world();
  const bool insert = state.range(0) == 1;
  const bool in_tx = state.range(1) == 1;
  const char* mode = state.range(2) == 1 ? "prepared" : "extended";
  const std::string clients = std::to_string(state.range(3));
  auto dir = testing::TempDir::create("sql_statement_pgbench");
  if (!dir) throw std::runtime_error(dir.error().message());
  const auto script = (dir->path() / "one.sql").string();
  {
    std::ofstream out(script);
    if (in_tx) out << "BEGIN;\n";
    for (int i = 0; i < kPerTx; ++i) {
      out << (insert ? "\\set v random(1, 1000000000)\nINSERT INTO bench_row (v) VALUES (:v);\n" : "SELECT 1;\n");
    }
    if (in_tx) out << "COMMIT;\n";
  }
  double tps = 0;
  for (auto _ : state) {
    const std::string cmd = "pgbench -n -M " + std::string(mode) + " -c " + clients + " -j " + clients + " -T 3 -f '" + script + "' '" + w.url + "' 2>&1";
    const auto run = bench::run_pgbench(cmd);
    if (!run.ok) {
      state.SkipWithError(("pgbench: " + run.output.substr(0, 2000)).c_str());
      return;
    }
    tps = run.tps;
  }
  state.counters["stmt/s"] = tps * kPerTx;
}

BENCHMARK(BM_Db)->ArgsProduct({{0, 1}, {0, 1}})->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLibpq)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pgbench)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}, {1, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
