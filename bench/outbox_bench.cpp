// Outbox lease throughput: rows claimed per second by 1, 2 and 4 dispatchers draining one
// PostgreSQL table (lease_reliable_tasks: read candidates, then one guarded update per row),
// next to a single-statement queue (UPDATE ... WHERE id IN (SELECT ... FOR UPDATE SKIP LOCKED)
// RETURNING *) on a copy of the same table with the same rows and batch size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infra/db/run_dispatch_dao.hpp"
#include "platform/sql/model.hpp"
#include "testing/postgres_server.hpp"

namespace {

using namespace malvoss;
using namespace std::chrono_literals;
namespace sql = platform::sql;

constexpr int kRows = 2000;
constexpr int kBatch = 50;
const platform::TimePoint kNow = platform::TimePoint{} + std::chrono::seconds(1'750'000'000);

struct Fixture {
  std::unique_ptr<testing::PostgresServer> server;
  sql::Db db;
};

template <class T>
void check(const platform::Result<T>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

// A function-local static, destroyed at exit: the pool closes first, then the server stops, so
// no postmaster outlives the bench.
Fixture& fixture() {
  static Fixture f = [] {
    auto ctx = platform::Context::background();
    auto server = testing::PostgresServer::start();
    if (!server) throw std::runtime_error(server.error().message());
    auto url = (*server)->create_database("outbox_bench");
    if (!url) throw std::runtime_error(url.error().message());
    sql::Options options;
    options.max_open = 8;
    options.max_idle = 8;
    auto db = sql::open_postgres(ctx, *url, options);
    if (!db) throw std::runtime_error(db.error().message());
    check(sql::auto_migrate<types::ReliableTask>(ctx, *db), "migrate");
    // Same columns and indexes as the outbox.
    check(db->exec(ctx, "CREATE TABLE skip_locked_queue (LIKE tovrin_reliable_task INCLUDING ALL)"),
          "create queue");
    return Fixture{std::move(*server), std::move(*db)};
  }();
  return f;
}

// Empties the table and fills it with kRows due, pending rows.
void refill(const sql::Db& db, const std::string& table) {
  auto ctx = platform::Context::background();
  check(db.exec(ctx, "TRUNCATE " + table), "truncate");
  check(db.exec(ctx,
                "INSERT INTO " + table +
                    " (created_at, updated_at, task_id, kind, destination, content_type, payload, source_type,"
                    " source_id, partition_key, status, attempt_count, next_attempt_at, deadline_at)"
                    " SELECT ?, ?, 'msg_' || i, 'worker.run', 'org.1.worker.1.cmd.run', 'application/json',"
                    " jsonb_build_object('id', i), 'session_message', i::text, '', 'pending', 0, ?, ?"
                    " FROM generate_series(1, ?) AS i",
                {kNow, kNow, kNow - 1s, kNow + 1h, kRows})
            ,
        "fill");
  check(db.exec(ctx, "ANALYZE " + table), "analyze");
}

// Runs `lease` on `dispatchers` threads from one start until each finds nothing left; returns
// the rows claimed in total.
template <class Lease>
std::int64_t drain(int dispatchers, Lease lease) {
  std::barrier start(dispatchers);
  std::atomic<std::int64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < dispatchers; ++k) {
    threads.emplace_back([&, k] {
      const std::string owner = "dispatcher-" + std::to_string(k);
      start.arrive_and_wait();
      for (;;) {
        auto n = lease(owner);
        if (!n) {
          failed = true;
          return;
        }
        if (*n == 0) return;
        total += *n;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) throw std::runtime_error("lease failed");
  return total;
}

template <class Lease>
void run(benchmark::State& state, const std::string& table, Lease lease) {
  auto& f = fixture();
  const int dispatchers = static_cast<int>(state.range(0));
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    refill(f.db, table);
    state.ResumeTiming();
    const auto claimed = drain(dispatchers, lease);
    if (claimed != kRows) {
      state.SkipWithError(("claimed " + std::to_string(claimed) + " of " + std::to_string(kRows)).c_str());
      return;
    }
    rows += claimed;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_OutboxLease(benchmark::State& state) {
  auto& db = fixture().db;
  run(state, "tovrin_reliable_task", [&](const std::string& owner) -> platform::Result<std::size_t> {
    auto leased = infra::db::lease_reliable_tasks(platform::Context::background(), db, kNow, owner, 30s, kBatch);
    if (!leased) return platform::fail(leased.error());
    return leased->size();
  });
}

void BM_SkipLockedLease(benchmark::State& state) {
  auto& db = fixture().db;
  run(state, "skip_locked_queue", [&](const std::string& owner) -> platform::Result<std::size_t> {
    auto rows = db.query(platform::Context::background(),
                         "UPDATE skip_locked_queue SET lease_owner = ?, lease_until = ?, updated_at = ?"
                         " WHERE id IN (SELECT id FROM skip_locked_queue WHERE status = ? AND next_attempt_at <= ?"
                         " AND deadline_at > ? AND (lease_until IS NULL OR lease_until < ?) AND deleted_at IS NULL"
                         " ORDER BY next_attempt_at, id LIMIT ? FOR UPDATE SKIP LOCKED) RETURNING *",
                         {owner, kNow + 30s, kNow, "pending", kNow, kNow, kNow, kBatch});
    if (!rows) return platform::fail(rows.error());
    return rows->size();
  });
}

BENCHMARK(BM_OutboxLease)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipLockedLease)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
