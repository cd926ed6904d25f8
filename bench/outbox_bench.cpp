// The run-command outbox on PostgreSQL.
//
// Lease throughput: rows claimed per second by 1, 2 and 4 dispatchers draining one table
// (lease_reliable_tasks), next to a single-statement queue (UPDATE ... WHERE id IN (SELECT ...
// FOR UPDATE SKIP LOCKED) RETURNING *) on a copy of the same table with the same rows and batch.
//
// Posting, with nats-server: 8 posters, each on a session of its own, post messages while a
// dispatcher runs (woken by each commit); commit -> publish latency (p50/p99, from the commit to
// the stream's acknowledgement) and run commands per second, beside raw JetStream publishes of
// the same payloads from 8 threads. PostMessage with 8 posters and 10/100/1,000 history
// messages, beside pgbench replaying the statements of one post per session (captured with
// their values, the captured post's outbox row then removed; each client on its own session;
// each pgbench transaction ends in ROLLBACK so that its inserts can repeat, which the bench's
// server, durability off, makes no cheaper).
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include <libpq-fe.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "core/logs/logs.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/mq/nats_bus.hpp"
#include "platform/sql/model.hpp"
#include "service/conversation/dispatcher.hpp"
#include "service/conversation/poster.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"
#include "postgres_bench_db.hpp"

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

// ---- Posting ---------------------------------------------------------------------------

namespace conv = service::conversation;
using Steady = std::chrono::steady_clock;
constexpr int kPosters = 8;
constexpr std::uint64_t kOrg = 1;

// Captures statements with their values written in while on.
class Capture final : public sql::StatementLogger {
 public:
  bool enabled(sql::LogLevel) const override { return on.load(); }
  void write(const platform::Context&, const sql::StatementLine& line) override {
    std::lock_guard lk(mu);
    lines.push_back(line.message);
  }
  std::atomic<bool> on{false};
  std::mutex mu;
  std::vector<std::string> lines;
};

// Publishes through the bus and notes when each run command (by envelope id) was acknowledged.
class TimingPublisher final : public infra::mq::Publisher {
 public:
  // `paged` false: every publish waits for its acknowledgement before the next is sent.
  explicit TimingPublisher(std::shared_ptr<infra::mq::Publisher> inner, bool paged = true)
      : inner_(std::move(inner)), paged_(paged) {}
  platform::Status publish(const platform::Context& ctx, std::string_view subject, infra::mq::JsonValue v) override {
    auto text = v.encode();
    auto st = inner_->publish(ctx, subject, std::move(v));
    const auto at = Steady::now();
    if (st && text) {
      std::lock_guard lk(mu);
      acked[envelope_id(*text)] = at;
      payloads.emplace_back(std::string(subject), std::move(*text));
    }
    return st;
  }
  platform::Result<std::unique_ptr<infra::mq::PendingPublish>> send_publish(const platform::Context& ctx,
                                                                             std::string_view subject,
                                                                             infra::mq::JsonValue v,
                                                                             std::string_view msg_id) override {
    if (!paged_) return Publisher::send_publish(ctx, subject, v, msg_id);
    auto text = v.encode();
    if (!text) return platform::fail(text.error());
    auto sent = inner_->send_publish(ctx, subject, v, msg_id);
    if (!sent) return platform::fail(sent.error());
    return std::unique_ptr<infra::mq::PendingPublish>(
        std::make_unique<Pending>(*this, std::move(*sent), std::string(subject), std::move(*text)));
  }
  platform::Result<infra::mq::BusMessage> request(const platform::Context& ctx, std::string_view subject,
                                                  infra::mq::JsonValue v) override {
    return inner_->request(ctx, subject, std::move(v));
  }
  // The acknowledgement is noted when the dispatcher has it.
  class Pending final : public infra::mq::PendingPublish {
   public:
    Pending(TimingPublisher& owner, std::unique_ptr<infra::mq::PendingPublish> inner, std::string subject,
            std::string text)
        : owner_(owner), inner_(std::move(inner)), subject_(std::move(subject)), text_(std::move(text)) {}
    platform::Status wait(const platform::Context& ctx) override {
      auto st = inner_->wait(ctx);
      const auto at = Steady::now();
      if (st) {
        std::lock_guard lk(owner_.mu);
        owner_.acked[envelope_id(text_)] = at;
        owner_.payloads.emplace_back(subject_, text_);
      }
      return st;
    }

   private:
    TimingPublisher& owner_;
    std::unique_ptr<infra::mq::PendingPublish> inner_;
    std::string subject_;
    std::string text_;
  };
  static std::string envelope_id(const std::string& text) {
    auto v = boost::json::parse(text);
    return std::string(v.at("id").as_string());
  }
  std::mutex mu;
  std::map<std::string, Steady::time_point> acked;
  std::vector<std::pair<std::string, std::string>> payloads;

 private:
  std::shared_ptr<infra::mq::Publisher> inner_;
  bool paged_ = true;
};

template <class T>
void make(const sql::Db& d, T& row, const char* what) {
  check(sql::create(platform::Context::background(), d, row), what);
}

struct PostWorld {
  std::unique_ptr<testing::NatsServer> nats;
  std::shared_ptr<infra::mq::NatsBus> bus;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  sql::Db db;
  std::string url;
  conv::MessagePoster poster;
  conv::MessageRoutingOverride routing;
  std::uint64_t uin = 0;
  std::uint64_t project = 0;
  // Sessions per history size (0: the latency bench's), kPosters each.
  std::map<int, std::vector<types::Session>> sessions;
};

types::SessionMessage user_message(std::int64_t seq, const std::string& text) {
  types::SessionMessage m;
  m.role = "user";
  m.content = text;
  m.status = "pending";
  m.sequence = seq;
  return m;
}

PostWorld& post_world() {
  static std::unique_ptr<PostWorld> w;
  if (w) return *w;
  auto pw = std::make_unique<PostWorld>();
  auto ctx = platform::Context::background();
  // Each post writes two info lines; the bench measures the post, not the terminal.
  core::logs::set_level(core::logs::Level::Warn);
  auto started = testing::NatsServer::start();
  if (!started) throw std::runtime_error(started.error().message());
  pw->nats = std::make_unique<testing::NatsServer>(std::move(*started));
  auto bus = infra::mq::new_nats(pw->nats->url());
  if (!bus) throw std::runtime_error(bus.error().message());
  pw->bus = std::move(*bus);
  auto pg = testing::PostgresServer::shared();
  if (!pg) throw std::runtime_error(pg.error().message());
  auto url = (*pg)->create_database("outbox_post_bench");
  if (!url) throw std::runtime_error(url.error().message());
  pw->url = *url;
  sql::Options options;
  options.max_open = 2 * kPosters + 4;
  options.max_idle = 2 * kPosters + 4;
  options.logger = pw->capture;
  auto h = sql::open_postgres(ctx, *url, options);
  if (!h) throw std::runtime_error(h.error().message());
  check(infra::db::run_migrations(ctx, *h), "migrate");
  pw->db = *h;
  const auto& d = pw->db;

  types::User u;
  u.public_id = "usr_alice";
  u.name = "alice";
  u.email = "alice@example.com";
  make(d, u, "user");
  types::UserOrg m;
  m.user_id = u.id;
  m.org_id = kOrg;
  make(d, m, "membership");
  pw->uin = m.id;
  types::DigitalAssistant a;
  a.public_id = "assistant_nova";
  a.org_id = kOrg;
  a.name = "nova";
  a.status = "active";
  a.system_prompt = "You are a careful engineer who answers with tables.";
  make(d, a, "assistant");
  types::WorkerDeployment wd;
  wd.public_id = "wrk_nova";
  wd.org_id = kOrg;
  wd.digital_assistant_id = a.id;
  wd.worker_id = 7;
  wd.deployment_name = wd.public_id;
  wd.status = "ready";
  make(d, wd, "deployment");
  pw->routing = {a.id, 7};
  types::Project p;
  p.public_id = "prj_apollo";
  p.org_id = kOrg;
  p.owner_id = pw->uin;
  p.name = "apollo";
  make(d, p, "project");
  pw->project = p.id;
  types::Resource r;
  r.org_id = kOrg;
  r.uin = pw->uin;
  r.type = std::string(types::kResourceTypeProject);
  r.biz_id = p.id;
  make(d, r, "resource");
  types::ResourceBinding b;
  b.org_id = kOrg;
  b.resource_id = r.id;
  b.uin = pw->uin;
  b.role = "owner";
  make(d, b, "binding");
  types::LLMModel model;
  model.org_id = kOrg;
  model.code = "gpt";
  model.name = "GPT";
  model.provider = "openai";
  model.model_name = "gpt-4o";
  model.base_url = "https://api.example.com/v1";
  model.api_key_encrypted = "sk-bench";
  model.is_default = true;
  make(d, model, "model");

  for (int history : {0, 10, 100, 1000}) {
    for (int k = 0; k < kPosters; ++k) {
      types::Session s;
      s.public_id = "sess_" + std::to_string(history) + "_" + std::to_string(k);
      s.type = "project";
      s.uin = pw->uin;
      s.org_id = kOrg;
      s.project_id = p.id;
      make(d, s, "session");
      // The latency rows carry 10 history messages too.
      const int n = history == 0 ? 10 : history;
      check(d.exec(ctx,
                   "INSERT INTO tovrin_session_message (created_at, updated_at, session_id, role, content,"
                   " message_type, status, sequence, sender_uin, sender_name, assistant_id)"
                   " SELECT now(), now(), ?, CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END,"
                   " 'message ' || i || ': ' || repeat('x', 200), 'text', 'completed', i,"
                   " CASE WHEN i % 2 = 0 THEN ? END, CASE WHEN i % 2 = 0 THEN 'alice' ELSE '' END, 0"
                   " FROM generate_series(1, ?) AS i",
                   {s.id, pw->uin, n}),
            "history");
      pw->sessions[history].push_back(s);
    }
  }
  pw->poster.db = d;
  pw->poster.dispatch_enabled = true;
  w = std::move(pw);
  return *w;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Runs `fn(k)` on kPosters threads from one start.
template <class Fn>
void on_posters(Fn fn) {
  std::barrier start(kPosters);
  std::vector<std::thread> threads;
  for (int k = 0; k < kPosters; ++k) {
    threads.emplace_back([&, k] {
      start.arrive_and_wait();
      fn(k);
    });
  }
  for (auto& t : threads) t.join();
}

// Soft-deletes what the posts of a round left, so every round sees the same history.
void forget_posts(const PostWorld& w, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  check(w.db.exec(platform::Context::background(), "UPDATE tovrin_session_message SET deleted_at = now() WHERE id IN (?)",
                  {sql::list_of(ids)}),
        "forget posts");
}

// Posts per poster per round. A round ends with its slowest poster, so short rounds measure
// that poster's stalls on a shared machine; pgbench's clients never wait for one another.
// Each round adds up to this many messages to its sessions' history before they are forgotten.
constexpr int kPostsPerPoster = 25;

void BM_CommitToPublish(benchmark::State& state) {
  auto& w = post_world();
  auto ctx = platform::Context::background();
  auto timing = std::make_shared<TimingPublisher>(w.bus, state.range(0) != 0);
  conv::ReliableTaskDispatcher dispatcher(w.db, timing);
  // The commit's moment, noted on the posting thread right after it.
  thread_local Steady::time_point committed;
  auto poster = w.poster;
  poster.on_queued = [&dispatcher] {
    committed = Steady::now();
    dispatcher.wake();
  };
  auto [run_ctx, cancel] = platform::with_cancel(ctx);
  std::thread loop([&, c = run_ctx] { dispatcher.run(c); });
  std::mutex mu;
  std::map<std::string, Steady::time_point> commits;
  std::int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> ids;
    std::vector<std::string> sent;
    on_posters([&](int k) {
      const auto& s = w.sessions.at(0)[static_cast<std::size_t>(k)];
      for (int i = 0; i < kPostsPerPoster; ++i) {
        auto m = poster.post_message(ctx, s, "default", [](std::int64_t seq) { return user_message(seq, "go"); },
                                     &w.routing);
        if (!m) throw std::runtime_error(m.error().message());
        std::lock_guard lk(mu);
        ids.push_back(m->id);
        auto id = conv::run_command_id(s.id, m->sequence);
        commits[id] = committed;
        sent.push_back(std::move(id));
      }
    });
    // Until the stream acknowledged every one of the round's run commands.
    for (;;) {
      {
        std::lock_guard lk(timing->mu);
        if (std::all_of(sent.begin(), sent.end(), [&](const std::string& id) { return timing->acked.count(id) > 0; }))
          break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    total += static_cast<std::int64_t>(sent.size());
    state.PauseTiming();
    forget_posts(w, ids);
    state.ResumeTiming();
  }
  cancel();
  loop.join();
  std::vector<double> ms;
  {
    std::lock_guard lk(timing->mu);
    for (const auto& [id, at] : commits) {
      auto it = timing->acked.find(id);
      if (it != timing->acked.end()) ms.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// The payloads the posting rows published, each one from 8 threads over raw libnats with the
// stream's acknowledgement awaited, as bus_bench's raw side does.
void BM_JsPublishRaw(benchmark::State& state) {
  auto& w = post_world();
  std::vector<std::pair<std::string, std::string>> payloads;
  {
    // One round of posts gives the payloads (the same bytes the dispatcher published).
    auto timing = std::make_shared<TimingPublisher>(w.bus);
    conv::ReliableTaskDispatcher dispatcher(w.db, timing);
    auto ctx = platform::Context::background();
    for (const auto& s : w.sessions.at(0)) {
      auto m = w.poster.post_message(ctx, s, "default", [](std::int64_t seq) { return user_message(seq, "go"); },
                                     &w.routing);
      if (!m) throw std::runtime_error(m.error().message());
      forget_posts(w, {m->id});
    }
    while (dispatcher.scan(ctx)) {
    }
    payloads = timing->payloads;
  }
  if (payloads.empty()) throw std::runtime_error("no payloads");
  std::vector<natsConnection*> conns(kPosters);
  std::vector<jsCtx*> js(kPosters);
  for (int k = 0; k < kPosters; ++k) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, w.nats->url().c_str());
    natsOptions_SetSendAsap(o, true);
    if (natsConnection_Connect(&conns[k], o) != NATS_OK) throw std::runtime_error("nats connect");
    natsOptions_Destroy(o);
    natsConnection_JetStream(&js[k], conns[k], nullptr);
  }
  std::mutex mu;
  std::vector<double> ms;
  std::int64_t total = 0;
  for (auto _ : state) {
    on_posters([&](int k) {
      std::vector<double> mine;
      for (int i = 0; i < kPostsPerPoster; ++i) {
        const auto& [subject, text] = payloads[static_cast<std::size_t>(k * kPostsPerPoster + i) % payloads.size()];
        const auto t0 = Steady::now();
        jsPubAck* ack = nullptr;
        jsErrCode jerr{};
        if (js_Publish(&ack, js[k], subject.c_str(), text.data(), static_cast<int>(text.size()), nullptr, &jerr) !=
            NATS_OK) {
          throw std::runtime_error("js publish");
        }
        jsPubAck_Destroy(ack);
        mine.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      }
      std::lock_guard lk(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
    total += kPosters * kPostsPerPoster;
  }
  for (int k = 0; k < kPosters; ++k) {
    jsCtx_Destroy(js[k]);
    natsConnection_Destroy(conns[k]);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["publishes/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_PostMessage(benchmark::State& state) {
  auto& w = post_world();
  auto ctx = platform::Context::background();
  const auto& sessions = w.sessions.at(static_cast<int>(state.range(0)));
  std::mutex mu;
  std::int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> ids;
    on_posters([&](int k) {
      for (int i = 0; i < kPostsPerPoster; ++i) {
        auto m = w.poster.post_message(ctx, sessions[static_cast<std::size_t>(k)], "default",
                                       [](std::int64_t seq) { return user_message(seq, "go"); }, &w.routing);
        if (!m) throw std::runtime_error(m.error().message());
        std::lock_guard lk(mu);
        ids.push_back(m->id);
      }
    });
    total += kPosters * kPostsPerPoster;
    state.PauseTiming();
    forget_posts(w, ids);
    state.ResumeTiming();
  }
  state.counters["posts/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// One post's statements on session `s`, values written in, the outbox payload (masked in the
// log) restored from the stored row; the post is then forgotten.
std::vector<std::string> captured_post(PostWorld& w, const types::Session& s) {
  auto ctx = platform::Context::background();
  {
    std::lock_guard lk(w.capture->mu);
    w.capture->lines.clear();
  }
  w.capture->on = true;
  auto m = w.poster.post_message(ctx, s, "default", [](std::int64_t seq) { return user_message(seq, "go"); },
                                 &w.routing);
  w.capture->on = false;
  if (!m) throw std::runtime_error(m.error().message());
  auto row = infra::db::get_reliable_task_by_source(ctx, w.db, "session_message", std::to_string(m->id));
  if (!row || !*row) throw std::runtime_error("no outbox row");
  forget_posts(w, {m->id});
  // The replay inserts the same outbox row again: the captured one must not hold its keys.
  check(w.db.exec(ctx, "DELETE FROM tovrin_reliable_task WHERE id = ?", {(*row)->id}), "drop captured row");
  std::string literal = "'";
  for (char c : (*row)->payload.text) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  literal += "'";
  std::vector<std::string> out;
  std::lock_guard lk(w.capture->mu);
  for (auto line : w.capture->lines) {
    if (line.find("tovrin_reliable_task") != std::string::npos) {
      if (auto at = line.find("'***'"); at != std::string::npos) line.replace(at, 5, literal);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// pgbench, 8 clients for 5 s, each client replaying the post on its own session.
void BM_PgbenchPostStatements(benchmark::State& state) {
  auto& w = post_world();
  const auto& sessions = w.sessions.at(static_cast<int>(state.range(0)));
  auto dir = testing::TempDir::create("outbox_pgbench");
  if (!dir) throw std::runtime_error(dir.error().message());
  const auto script = (dir->path() / "post.sql").string();
  {
    std::ofstream out(script);
    for (int k = 0; k < kPosters; ++k) {
      out << (k == 0 ? "\\if" : "\\elif") << " :client_id = " << k << "\n";
      out << "BEGIN;\n";
      for (const auto& line : captured_post(w, sessions[static_cast<std::size_t>(k)])) {
        std::string one = line;
        std::replace(one.begin(), one.end(), '\n', ' ');
        out << one << ";\n";
      }
      out << "ROLLBACK;\n";
    }
    out << "\\endif\n";
  }
  double tps = 0;
  for (auto _ : state) {
    const std::string cmd = "pgbench -n -M simple -c 8 -j 8 -T 5 -f '" + script + "' '" + w.url + "' 2>&1";
    const auto run = bench::run_pgbench(cmd);
    if (!run.ok) {
      state.SkipWithError(("pgbench: " + run.output.substr(0, 2000)).c_str());
      return;
    }
    tps = run.tps;
  }
  state.counters["posts/s"] = tps;
}

// The same replay from 8 threads of this process, in rounds like BM_PostMessage's (25 posts per
// client, a round ending with its slowest client), each statement sent as PostMessage sends it
// (extended protocol, unnamed) on a raw libpq connection per client, each post ending in
// ROLLBACK: what is left between this row and BM_PostMessage is the commit and the service.
void BM_RawReplayPostStatements(benchmark::State& state) {
  auto& w = post_world();
  const auto& sessions = w.sessions.at(static_cast<int>(state.range(0)));
  std::vector<std::vector<std::string>> posts;
  std::vector<std::unique_ptr<PGconn, decltype(&PQfinish)>> conns;
  for (int k = 0; k < kPosters; ++k) {
    posts.push_back(captured_post(w, sessions[static_cast<std::size_t>(k)]));
    conns.emplace_back(PQconnectdb(w.url.c_str()), PQfinish);
    if (PQstatus(conns.back().get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conns.back().get()));
  }
  const auto run = bench::exec_statement;
  std::int64_t total = 0;
  for (auto _ : state) {
    on_posters([&](int k) {
      PGconn* c = conns[static_cast<std::size_t>(k)].get();
      for (int i = 0; i < kPostsPerPoster; ++i) {
        run(c, "BEGIN", true);
        for (const auto& line : posts[static_cast<std::size_t>(k)]) run(c, line, false);
        run(c, "ROLLBACK", true);
      }
    });
    total += kPosters * kPostsPerPoster;
  }
  state.counters["posts/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OutboxLease)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipLockedLease)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
// Arg 1: the dispatcher sends a leased page at once; 0: one publish and acknowledgement at a time.
BENCHMARK(BM_CommitToPublish)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsPublishRaw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostMessage)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReplayPostStatements)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgbenchPostStatements)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
