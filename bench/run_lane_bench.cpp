// The run lane from publish to acknowledgement: "agent.run" envelopes of about 8 KiB published to
// JetStream, the run-lane handler (checks, the two inbox counts, the insert on the WAL state file
// with synchronous=FULL, then the ack) with a no-op run service, on an empty inbox and on one
// holding 1,000 finished records; beside a floor of raw libnats publish + manual-ack consume of
// the same bytes with one bare SQLite insert of the same envelope under the same settings.
// Counters: p50_us, p99_us of publish-to-ack; items_per_second is commands/s.
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logs/logs.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/async.hpp"
#include "testing/nats_server.hpp"
#include "testing/tempdir.hpp"
#include "worker/command/dispatcher.hpp"
#include "worker/command/run/handler.hpp"

namespace {

using namespace malvoss;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace lane = worker::command::run;

// Started on first use and shared by the benchmarks in this process; they keep apart through their
// org numbers and consumer names.
testing::NatsServer& server() {
  static testing::NatsServer s = [] {
    auto started = testing::NatsServer::start();
    if (!started) throw std::runtime_error(started.error().message());
    return std::move(*started);
  }();
  return s;
}

testing::TempDir& scratch() {
  static testing::TempDir dir = [] {
    auto d = testing::TempDir::create("run-lane-bench");
    if (!d) throw std::runtime_error(d.error().message());
    return std::move(*d);
  }();
  return dir;
}

// The id becomes the command id and run id and, with a prefix, the session id. Distinct ids
// therefore give commands that share neither a run nor a session: "c-1" runs in session "s-c-1".
messaging::WorkerCommandEnvelope envelope(std::uint64_t org, const std::string& id) {
  messaging::RunCommandPayload p;
  p.task_type = "agent.run";
  p.model.provider = "openai";
  p.model.model = "gpt";
  p.model.api_key = "sk-bench";
  p.input.messages = {{"m1", "user", std::string(8000, 'x'), 0, ""}};
  messaging::RouteContext route;
  route.org_id = org;
  route.worker_id = 1;
  route.session_id = "s-" + id;
  messaging::TraceContext trace;
  trace.run_id = id;
  auto env = messaging::new_run_command(id, route, trace, p, std::nullopt);
  if (!env) throw std::runtime_error(env.error().message());
  return *env;
}

// Sorts the caller's samples in place and reads the percentiles by index: with 2,000 samples p50
// is us[1000] and p99 is us[1980]. An empty vector sets no counters, which also keeps us.size() -
// 1 from wrapping.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(us.size()));
}

class NoopService final : public lane::AgentRunService {
 public:
  // Returns an empty result at once, so the measured time holds the lane's own work and no agent
  // run.
  worker::agentrun::RunReturn run(const platform::Context&, const worker::agentrun::domain::RunRequest*,
                          std::shared_ptr<worker::agentrun::RunEventPublisher>, const worker::agentrun::EventContext&) override {
    return {worker::agentrun::domain::RunResult{}, std::nullopt};
  }
};

// Tells the waiting publisher when the handler acknowledged.
class AckSignal final : public infra::mq::ManualDelivery {
 public:
  // Keeps references to the benchmark's mutex, condition variable and counter, so those locals
  // must outlive every delivery the handler still holds.
  AckSignal(std::unique_ptr<infra::mq::ManualDelivery> inner, std::mutex& mu, std::condition_variable& cv,
            std::uint64_t& acks)
      : inner_(std::move(inner)), mu_(mu), cv_(cv), acks_(acks) {}
  // The inner ack runs first, so its cost falls inside the measured time. The status goes back to
  // the handler unchanged.
  platform::Status ack() override {
    auto st = inner_->ack();
    {
      // The counter changes under the mutex the publisher waits with, so a wake-up cannot be lost.
      // The lock is released before notify_all, so the woken thread does not block on it.
      std::lock_guard lk(mu_);
      ++acks_;
    }
    cv_.notify_all();
    return st;
  }
  // The remaining calls pass straight through; only ack moves the counter.
  platform::Status in_progress() override { return inner_->in_progress(); }
  platform::Result<infra::mq::Metadata> metadata() const override { return inner_->metadata(); }
  platform::Status nak() override { return inner_->nak(); }
  platform::Status nak_with_delay(platform::Duration d) override { return inner_->nak_with_delay(d); }
  platform::Status term() override { return inner_->term(); }

 private:
  std::unique_ptr<infra::mq::ManualDelivery> inner_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::uint64_t& acks_;
};

// Handler path; range(0) finished records stored first. Each run uses its own org (its own
// subjects and consumer) and inbox file.
void BM_RunLaneHandler(benchmark::State& state) {
  core::logs::set_level(core::logs::Level::Warn);
  static std::uint64_t org = 100;
  ++org;
  const std::string path = (scratch().path() / ("lane-" + std::to_string(org) + ".db")).string();
  {
    // This block fills the inbox and closes it before the handler opens the same file. Each record
    // is marked completed, so it adds to the table's size without leaving pending work.
    auto db = lane::inbox::new_sqlite_run_inbox(path);
    if (!db) throw std::runtime_error(db.error().message());
    const auto subject = *messaging::worker_command_subject(org, 1, messaging::kLaneRun);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      // Stream sequences start at 1 and differ per record, as do the ids old-0, old-1 and so on,
      // so no insert is taken for a duplicate.
      auto put = (*db)->put_if_absent(platform::Context::background(), subject, static_cast<std::uint64_t>(i + 1),
                                      envelope(org, "old-" + std::to_string(i)));
      if (!put) throw std::runtime_error(put.error().message());
      (void)(*db)->mark_completed(platform::Context::background(), put->record->id);
    }
    (void)(*db)->close();
  }
  auto bus = infra::mq::new_nats(server().url());
  if (!bus) throw std::runtime_error(bus.error().message());
  platform::IoRuntime io(2);
  lane::Config cfg;
  cfg.org_id = org;
  cfg.worker_id = 1;
  cfg.debounce_window = 1ms;
  cfg.inbox_db_path = path;
  auto handler = lane::Handler::create(bus->get(), std::make_shared<NoopService>(), cfg, io);
  if (!handler) throw std::runtime_error(handler.error().message());
  // A plain pointer into the owner held by handler. It is valid until the reset at the end, so the
  // listener thread must be joined before that.
  lane::Handler* h = handler->get();

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t acks = 0;
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  // The subscription gets its own thread because the call holds it until the context is cancelled.
  // The lambda takes its own copy of ctx.
  std::thread listener([&, ctx = ctx] {
    (void)(*bus)->subscribe_manual_durable(
        ctx, h->run_subject(), messaging::worker_lane_consumer(org, 1, messaging::kLaneRun),
        [&, ctx](const infra::mq::BusMessage& msg) {
          auto env = worker::command::parse_command(msg.data);
          if (!env) return;
          (void)h->handle_run_command(ctx, std::move(*env),
                                      std::make_shared<AckSignal>(infra::mq::new_manual_delivery(msg), mu, cv, acks));
        });
  });
  std::this_thread::sleep_for(200ms);  // the consumer is in place

  std::vector<double> us;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Built before the clock starts, so creating the 8,000-character message is not measured.
    auto env = envelope(org, "c-" + std::to_string(++n));
    const auto t0 = SteadyClock::now();
    if (!(*bus)->publish(platform::Context::background(), h->run_subject(), env)) throw std::runtime_error("publish");
    std::unique_lock lk(mu);
    // One command is in flight at a time, so after the n-th publish the counter must reach n. If
    // the ack for n = 3 lands before this wait, the predicate is already true and the wait returns
    // at once.
    cv.wait(lk, [&] { return acks >= n; });
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  report(state, us);
  // Shutdown order matters: stop taking commands, let accepted ones finish, cancel the
  // subscription, then join its thread, which uses h. The explicit reset destroys the handler
  // before mu, cv and acks, which are declared later and would otherwise go first.
  h->stop_admission();
  (void)h->drain(30s);
  cancel();
  listener.join();
  handler->reset();
}

void must(natsStatus s, const char* what) {
  if (s != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s));
}

// Floor: the same bytes through raw libnats publish and a manual-ack consumer, one prepared
// SQLite insert on a WAL file with synchronous=FULL in between.
void BM_RunLaneFloor(benchmark::State& state) {
  // Each call gets its own org, database file and durable name: the first uses org 901 and
  // "floor1", clear of the handler's orgs, which count up from 101.
  static int no = 0;
  ++no;
  const std::uint64_t org = 900 + static_cast<std::uint64_t>(no);
  const std::string subject = *messaging::worker_command_subject(org, 1, messaging::kLaneRun);
  const std::string path = (scratch().path() / ("floor-" + std::to_string(no) + ".db")).string();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT, stream_seq INTEGER, command_id "
               "TEXT, command TEXT, status TEXT, created_at INTEGER, updated_at INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  // Prepared once and reused, so parsing the SQL is not part of the samples. With no explicit
  // transaction each insert commits by itself and pays for its own WAL sync.
  sqlite3_prepare_v2(db, "INSERT INTO t (topic, stream_seq, command_id, command, status, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, 'pending', 0, 0)", -1, &ins, nullptr);

  // The stream exists: made by the bus on connect.
  auto bus = infra::mq::new_nats(server().url());
  if (!bus) throw std::runtime_error(bus.error().message());
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  must(natsConnection_ConnectTo(&nc, server().url().c_str()), "connect");
  must(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Config.AckPolicy = js_AckExplicit;
  so.ManualAck = true;
  // The options hold only a pointer to these characters, so the string has to live past the
  // subscribe call.
  const std::string durable = "floor" + std::to_string(no);
  so.Config.Durable = durable.c_str();
  natsSubscription* sub = nullptr;
  jsErrCode jerr{};
  // Subscribed before the first publish, so the consumer already exists when the first sample
  // starts.
  must(js_SubscribeSync(&sub, js, subject.c_str(), nullptr, &so, &jerr), "subscribe");

  std::vector<double> us;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Encoded before the clock starts, so the floor times the bytes' journey and not the JSON
    // work.
    const std::string text = *platform::json::encode(envelope(org, "f-" + std::to_string(++n)));
    const auto t0 = SteadyClock::now();
    // Passing no ack pointer only discards the details; the call still waits for the server's
    // acknowledgement.
    must(js_Publish(nullptr, js, subject.c_str(), text.data(), static_cast<int>(text.size()), nullptr, &jerr),
         "publish");
    natsMsg* msg = nullptr;
    must(natsSubscription_NextMsg(&msg, sub, 10000), "next");
    jsMsgMetaData* meta = nullptr;
    must(natsMsg_GetMetaData(&meta, msg), "metadata");
    // SQLITE_STATIC makes SQLite keep the pointers without copying. The subject and the message
    // data must therefore stay alive through sqlite3_step, which is why the message is destroyed
    // only after the insert.
    sqlite3_bind_text(ins, 1, subject.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(meta->Sequence.Stream));
    sqlite3_bind_text(ins, 3, "id", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, natsMsg_GetData(msg), natsMsg_GetDataLength(msg), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("insert");
    // A stepped statement must be reset before the next iteration can bind new values to it.
    sqlite3_reset(ins);
    // Acknowledged only after the insert has committed, the same order as in the handler. This
    // call sends the ack without waiting for a reply.
    must(natsMsg_Ack(msg, nullptr), "ack");
    jsMsgMetaData_Destroy(meta);
    natsMsg_Destroy(msg);
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  report(state, us);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  // The statement goes before its database: sqlite3_close refuses to close a connection that still
  // has one open.
  sqlite3_finalize(ins);
  sqlite3_close(db);
}

}  // namespace

// A fixed 2,000 iterations gives both sides equally many samples and leaves 19 of them above the
// p99 index.
BENCHMARK(BM_RunLaneFloor)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunLaneHandler)->Arg(0)->Arg(1000)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
