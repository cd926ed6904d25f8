// Run admission on the worker: what one run command costs in the run inbox (PutIfAbsent, the two
// admission counts, MarkProcessing, MarkCompleted on the WAL state file with synchronous=FULL)
// beside the same five statements prepared once on the SQLite C API on a file of the same
// schema and settings; and how long a submission takes from Submit to its execution beyond the
// debounce window (1 ms window; 1 and 100 sessions at once, info logging off) beside a bare Chan
// hand-off to a waiting thread.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/logs.hpp"
#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "testing/tempdir.hpp"
#include "worker/command/run/inbox/inbox.hpp"
#include "worker/run/coordinator.hpp"

namespace {

using namespace malvoss;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace inbox = worker::command::run::inbox;

const std::string kTopic = "tovrin.worker.1.1.run";

testing::TempDir& scratch() {
  static testing::TempDir dir = [] {
    auto d = testing::TempDir::create("run-admission-bench");
    if (!d) throw std::runtime_error(d.error().message());
    return std::move(*d);
  }();
  return dir;
}

template <class T>
void check(const platform::Result<T>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

std::string command_text() {
  messaging::WorkerCommandEnvelope env;
  env.type = "worker.command";
  env.body.command_type = "agent.run";
  env.body.payload = platform::json::RawJson{std::string(600, 'x').insert(0, "{\"input\":\"").append("\"}")};
  return std::string(*platform::json::encode(env));
}

void BM_InboxAdmission(benchmark::State& state) {
  static int file_no = 0;
  const std::string path = (scratch() / ("inbox-" + std::to_string(++file_no) + ".db")).string();
  auto box = inbox::new_sqlite_run_inbox(path);
  check(box, "open inbox");
  const auto ctx = platform::Context::background();
  messaging::WorkerCommandEnvelope env;
  env.type = "worker.command";
  env.body.command_type = "agent.run";
  env.body.payload = platform::json::RawJson{std::string(600, 'x').insert(0, "{\"input\":\"").append("\"}")};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    env.id = "cmd-" + std::to_string(++seq);
    auto put = (*box)->put_if_absent(ctx, kTopic, seq, env);
    check(put, "put");
    check((*box)->count_by_status(ctx, kTopic, inbox::kStatusPending), "count");
    check((*box)->count_by_status(ctx, kTopic, inbox::kStatusProcessing), "count");
    check((*box)->mark_processing(ctx, put->record->id), "processing");
    check((*box)->mark_completed(ctx, put->record->id), "completed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InboxAdmission)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

void must(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The floor: the same statements on a file made by the inbox (same schema and indexes), each
// prepared once, with the inbox's pragmas.
void BM_FloorAdmission(benchmark::State& state) {
  static int file_no = 0;
  const std::string path = (scratch() / ("floor-" + std::to_string(++file_no) + ".db")).string();
  check(inbox::new_sqlite_run_inbox(path), "create schema");
  sqlite3* db = nullptr;
  must(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  must(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000;", nullptr,
                    nullptr, nullptr),
       db, "pragmas");
  Stmt put, count, mark;
  must(sqlite3_prepare_v2(db,
                          "INSERT OR IGNORE INTO worker_run_inbox (topic, stream_seq, command_id, command, status, "
                          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          -1, &put.s, nullptr),
       db, "prepare");
  must(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM worker_run_inbox WHERE topic = ? AND status = ?", -1, &count.s,
                          nullptr),
       db, "prepare");
  must(sqlite3_prepare_v2(db, "UPDATE worker_run_inbox SET status = ?, error_msg = ?, updated_at = ? WHERE id = ?",
                          -1, &mark.s, nullptr),
       db, "prepare");
  const std::string text = command_text();
  std::int64_t seq = 0;
  auto now = [] { return std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count(); };
  auto count_status = [&](const char* status) {
    sqlite3_bind_text(count.s, 1, kTopic.data(), static_cast<int>(kTopic.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(count.s, 2, status, -1, SQLITE_TRANSIENT);
    must(sqlite3_step(count.s), db, "count");
    benchmark::DoNotOptimize(sqlite3_column_int64(count.s, 0));
    sqlite3_reset(count.s);
  };
  auto set_status = [&](const char* status, sqlite3_int64 id) {
    sqlite3_bind_text(mark.s, 1, status, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(mark.s, 2, "", 0, SQLITE_TRANSIENT);
    sqlite3_bind_int64(mark.s, 3, now());
    sqlite3_bind_int64(mark.s, 4, id);
    must(sqlite3_step(mark.s), db, "update");
    sqlite3_reset(mark.s);
  };
  for (auto _ : state) {
    const std::string id = "cmd-" + std::to_string(++seq);
    const std::int64_t t = now();
    sqlite3_bind_text(put.s, 1, kTopic.data(), static_cast<int>(kTopic.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(put.s, 2, seq);
    sqlite3_bind_text(put.s, 3, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put.s, 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put.s, 5, "pending", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(put.s, 6, t);
    sqlite3_bind_int64(put.s, 7, t);
    must(sqlite3_step(put.s), db, "insert");
    sqlite3_reset(put.s);
    const sqlite3_int64 row = sqlite3_last_insert_rowid(db);
    count_status("pending");
    count_status("processing");
    set_status("processing", row);
    set_status("completed", row);
  }
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorAdmission)->Unit(benchmark::kMicrosecond)->UseRealTime();

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Starts `n` callers that block (not spin) until all are there, so that they take no CPU from
// the threads under measure, then runs `fn(i)` on each at once; returns once all have returned.
template <class Fn>
void burst(int n, Fn fn) {
  std::vector<std::thread> callers;
  callers.reserve(n);
  std::mutex start_mu;
  std::condition_variable start_cv;
  int ready = 0;
  bool go = false;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      {
        std::unique_lock lk(start_mu);
        ++ready;
        start_cv.notify_all();
        start_cv.wait(lk, [&] { return go; });
      }
      fn(i);
    });
  }
  {
    std::unique_lock lk(start_mu);
    start_cv.wait(lk, [&] { return ready == n; });
    go = true;
  }
  start_cv.notify_all();
  for (auto& t : callers) t.join();
}

// Submit to the start of execution, less the 1 ms window: what the coordinator adds.
void BM_SubmitToExecute(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  constexpr auto kWindow = 1ms;
  // The per-run info lines would measure the terminal; a worker writes them to its log file.
  core::logs::set_level(core::logs::Level::Warn);
  std::mutex mu;
  std::vector<double> added;
  std::vector<Clock::time_point> submitted(sessions);
  auto exec = [&](const platform::Context&, const worker::run::RunSubmission& s) -> worker::run::ExecuteReturn {
    const auto now = Clock::now();
    const int i = std::stoi(s.event_context.session_id);
    std::lock_guard lk(mu);
    added.push_back(std::chrono::duration<double, std::micro>(now - submitted[i] - kWindow).count());
    return {};
  };
  auto c = worker::run::new_coordinator(std::max(10, sessions), 0, 0, {}, kWindow, {}, exec);
  check(c, "coordinator");
  std::vector<worker::run::RunSubmission> subs(sessions);
  for (int i = 0; i < sessions; ++i) {
    subs[i].event_context.org_id = 1;
    subs[i].event_context.worker_id = 1;
    subs[i].event_context.session_id = std::to_string(i);
    subs[i].event_context.run_id = "r" + std::to_string(i);
  }
  for (auto _ : state) {
    burst(sessions, [&](int i) {
      submitted[i] = Clock::now();
      (void)(*c)->submit(platform::Context::background(), subs[i]);
    });
  }
  (*c)->close();
  report(state, std::move(added));
}
BENCHMARK(BM_SubmitToExecute)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the design under the same burst: each caller notes its time under one lock and
// waits on its own semaphore; one system-clock timer, armed for the earliest window end, wakes
// the parked thread of every submission whose 1 ms has passed (each parked on its own
// semaphore, as a batch thread is), which reads the clock and wakes its caller. No coordinator
// bookkeeping: what is left is the cost of the callers, one timer and the wake-ups themselves.
void BM_ThreadPerBatchFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr auto kWindow = 1ms;
  struct Parked {
    std::binary_semaphore wake{0}, done{0};
    Clock::time_point due;
    bool stop = false;
    std::thread thread;
  };
  std::mutex mu;
  std::vector<double> added;
  std::vector<std::unique_ptr<Parked>> parked;
  for (int i = 0; i < n; ++i) {
    auto& p = parked.emplace_back(std::make_unique<Parked>());
    p->thread = std::thread([&mu, &added, p = p.get(), kWindow] {
      for (;;) {
        p->wake.acquire();
        if (p->stop) return;
        const auto now = Clock::now();
        {
          std::lock_guard lk(mu);
          added.push_back(std::chrono::duration<double, std::micro>(now - (p->due - kWindow)).count() -
                          std::chrono::duration<double, std::micro>(kWindow).count());
        }
        p->done.release();
      }
    });
  }
  std::mutex q_mu;
  std::vector<Parked*> waiting;
  bool armed = false;
  std::function<void()> fire = [&] {
    std::vector<Parked*> due;
    {
      std::lock_guard lk(q_mu);
      armed = false;
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto it = waiting.begin(); it != waiting.end();) {
        if ((*it)->due <= now) {
          due.push_back(*it);
          it = waiting.erase(it);
        } else {
          next = std::min(next, (*it)->due);
          ++it;
        }
      }
      if (next != Clock::time_point::max()) {
        armed = true;
        platform::system_clock().after(next - now, fire);
      }
    }
    for (auto* p : due) p->wake.release();
  };
  for (auto _ : state) {
    burst(n, [&](int i) {
      Parked* p = parked[i].get();
      {
        std::lock_guard lk(q_mu);
        p->due = Clock::now() + kWindow;
        waiting.push_back(p);
        if (!armed) {
          armed = true;
          platform::system_clock().after(kWindow, fire);
        }
      }
      p->done.acquire();
    });
  }
  for (auto& p : parked) {
    p->stop = true;
    p->wake.release();
    p->thread.join();
  }
  report(state, std::move(added));
}
BENCHMARK(BM_ThreadPerBatchFloor)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A value handed through a Chan to a thread that waits for it.
void BM_ChanHandOff(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  platform::Chan<Clock::time_point> ch(static_cast<std::size_t>(n));
  std::vector<double> us;
  std::mutex mu;
  std::thread receiver([&] {
    for (;;) {
      auto got = ch.recv(platform::Context::background());
      if (!got) return;
      const auto now = Clock::now();
      std::lock_guard lk(mu);
      us.push_back(std::chrono::duration<double, std::micro>(now - *got).count());
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) (void)ch.send(platform::Context::background(), Clock::now());
    // Let the receiver go back to waiting, as the coordinator's threads do between windows.
    std::this_thread::sleep_for(1ms);
  }
  ch.close();
  receiver.join();
  report(state, std::move(us));
}
BENCHMARK(BM_ChanHandOff)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor under the window: the system clock's 1 ms timer itself (its callback's start, less
// the 1 ms), for 1 and 100 timers at once.
void BM_ClockAfter(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> us;
  std::mutex mu;
  for (auto _ : state) {
    std::atomic<int> fired{0};
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      platform::system_clock().after(1ms, [&, start] {
        const auto now = Clock::now();
        {
          std::lock_guard lk(mu);
          us.push_back(std::chrono::duration<double, std::micro>(now - start - 1ms).count());
        }
        fired++;
      });
    }
    while (fired.load() < n) std::this_thread::sleep_for(100us);
  }
  report(state, std::move(us));
}
BENCHMARK(BM_ClockAfter)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
