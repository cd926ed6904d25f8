// Posting through the server API: "/v1/AddMessage" over HTTP from 8 keep-alive clients (user
// tokens, the session guard, the real session service, the outbox dispatcher running on
// nats-server), beside pgbench with 8 clients replaying the statements one such request issues
// (captured with their values, in one transaction that ends in ROLLBACK so that its inserts can
// repeat) on the same PostgreSQL cluster, in the same run. Each client posts to sessions of its
// own, 25 messages to each before it moves to the next; the posts are forgotten after each
// round, so no round pays for a longer history than the replay does. The same posts made by
// calling the service in process show what is the service's share. Then "/v1/GetSessionMessages"
// of a page of 20 replies of 2,000 stored chunks each, from one keep-alive client.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include <libpq-fe.h>

#include "api/apitest/assembly.hpp"
#include "api/apitest/session.hpp"
#include "api/auth/identity.hpp"
#include "api/handler/session.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "platform/sql/model.hpp"
#include "platform/sql/statement_log.hpp"
#include "service/conversation/session_service.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/tempdir.hpp"
#include "postgres_bench_db.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
using Steady = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kSessionsPerClient = 4;
constexpr int kPostsPerSession = 25;
constexpr int kPostsPerRound = kSessionsPerClient * kPostsPerSession;  // per client

template <class R>
void check(const R& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message());
}

// Statements of requests (a caller in the context) with their values written in, while on; the
// dispatcher's own are left out, and so is the caller middleware's one membership read, which
// runs before the caller is known.
// While `timing`, it sums the time to each statement (as written) from the one before it on
// the same thread instead, for a mean beside pgbench's own per statement.
class Capture final : public sql::StatementLogger {
 public:
  bool enabled(sql::LogLevel) const override { return on.load() || timing.load(); }
  bool placeholders_only() const override { return timing.load(); }
  void write(const platform::Context& ctx, const sql::StatementLine& line) override {
    if (!api::auth::from_context(ctx).caller) return;
    std::lock_guard lk(mu);
    if (timing) {
      // From the end of the thread's previous statement: the statement and the service's work
      // before it (the handle's clock may be a fake one).
      thread_local Steady::time_point last{};
      const auto now = Steady::now();
      if (now - last < std::chrono::milliseconds(50)) {
        auto& [n, total] = times[line.message];
        ++n;
        total += std::chrono::duration<double, std::milli>(now - last).count();
      }
      last = now;
      return;
    }
    lines.push_back(line.message);
  }
  std::atomic<bool> on{false};
  std::atomic<bool> timing{false};
  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, std::pair<std::int64_t, double>> times;
};

struct World {
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::unique_ptr<api::apitest::Assembly> a;
  std::unique_ptr<api::apitest::SessionFixture> s;
  api::apitest::Member alice;
  std::string url;  // the database, for pgbench
  std::vector<std::vector<std::string>> sessions;  // per client
  std::string chunky;  // the session of 20 chunk-heavy replies
};

std::string add_body(const std::string& session, int i) {
  return R"({"session_id":")" + session + R"(","role":"user","content":"step )" + std::to_string(i) + R"("})";
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

testing::WireClient connect(const World& w) {
  auto c = testing::WireClient::connect(w.a->port());
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

// One POST on a kept-alive connection; its latency in ms.
double timed_post(testing::WireClient& c, const World& w, const std::string& path, const std::string& body) {
  const auto t0 = Steady::now();
  auto r = c.request("POST", path,
                     {"Content-Type: application/json", "Authorization: Bearer " + w.alice.token,
                      "Connection: keep-alive"},
                     body);
  const auto t1 = Steady::now();
  if (!r || r->status != 200) throw std::runtime_error(path + ": " + (r ? r->body : r.error().message()));
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void make_chunky(World& w) {
  auto ctx = w.a->ctx();
  auto row = infra::db::get_session_by_public_id(ctx, w.a->db(), infra::db::unscoped, w.chunky);
  if (!row || !*row) throw std::runtime_error("chunky session");
  for (int i = 0; i < 20; ++i) {
    types::SessionMessage m;
    m.session_id = (*row)->id;
    m.role = "assistant";
    m.content = "done";
    m.status = "completed";
    m.sequence = 100 + i;
    m.assistant_id = w.s->default_teammate().id;
    for (int c = 0; c < 2000; ++c) {
      types::MessageChunk ch;
      ch.seq = c + 1;
      ch.timestamp = 1766224800000 + c;
      ch.assistant_id = w.s->default_teammate().public_id;
      if (c % 100 == 99) {
        ch.type = "tool_call.finished";
        ch.payload.text = R"({"tool_call_id":"call_1","name":"bash","result":{"stdout":"ok","exit_code":0}})";
      } else if (c % 100 == 50) {
        ch.type = "todo.updated";
        ch.payload.text = R"([{"id":"1","title":"plan","status":"done"},{"id":"2","title":"build","status":"pending"}])";
      } else {
        ch.type = "message.delta";
        ch.payload.text = R"({"message_id":"m_1","role":"assistant","content":"The quick brown fox jumps. "})";
      }
      m.chunks.push_back(std::move(ch));
    }
    check(sql::create(ctx, w.a->db(), m), "chunky message");
  }
}

World& world() {
  static std::unique_ptr<World> w;
  if (w) return *w;
  auto nw = std::make_unique<World>();
  // Each post writes info lines; the bench measures the post, not the terminal.
  core::logs::set_level(core::logs::Level::Warn);
  api::apitest::Options o;
  o.name = "posting_bench";
  o.pool_threads = 16;
  o.statement_logger = nw->capture;
  o.max_db_connections = 40;
  o.max_db_idle = 40;
  auto a = api::apitest::Assembly::start(o);
  if (!a) throw std::runtime_error(a.error().message());
  nw->a = std::move(*a);
  auto s = api::apitest::SessionFixture::start(*nw->a);
  if (!s) throw std::runtime_error(s.error().message());
  nw->s = std::move(*s);
  const auto& db = nw->a->db();
  api::handler::PermGuards guards(nw->s->perm(), nw->a->pool(), api::handler::perm_caller_via_db(db));
  api::handler::SessionHandler(nw->s->service(), guards, nw->a->pool()).register_routes(nw->a->engine().org());
  check(nw->a->serve(), "serve");
  auto alice = nw->a->sign_up("alice@example.com");
  if (!alice) throw std::runtime_error(alice.error().message());
  nw->alice = *alice;

  nw->url = nw->a->db_url();

  // Task sessions, one first message each (project, task, session).
  auto c = connect(*nw);
  auto first = [&]() {
    auto r = c.request("POST", "/v1/CreateInitialMessage",
                       {"Content-Type: application/json", "Authorization: Bearer " + nw->alice.token},
                       R"({"content":"write the report"})");
    if (!r || r->status != 200) throw std::runtime_error("CreateInitialMessage: " + (r ? r->body : r.error().message()));
    auto v = boost::json::parse(r->body);
    return std::string(v.at("data").at("session_id").as_string());
  };
  nw->sessions.resize(kClients);
  for (auto& mine : nw->sessions)
    for (int k = 0; k < kSessionsPerClient; ++k) mine.push_back(first());
  nw->chunky = first();
  make_chunky(*nw);
  w = std::move(nw);
  return *w;
}

// The posted user messages (the first messages stay) gone from history and their rows done.
void forget_posts(const World& w) {
  auto ctx = w.a->ctx();
  check(w.a->db().exec(ctx,
                       "UPDATE tovrin_session_message SET deleted_at = now() WHERE deleted_at IS NULL AND sequence > 1 "
                       "AND sequence < 100"),
        "forget posts");
}

void BM_AddMessageHttp(benchmark::State& state) {
  auto& w = world();
  std::vector<testing::WireClient> clients;
  for (int k = 0; k < kClients; ++k) clients.push_back(connect(w));
  std::vector<double> ms;
  std::mutex mu;
  std::int64_t total = 0;
  for (auto _ : state) {
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int k = 0; k < kClients; ++k) {
      threads.emplace_back([&, k] {
        std::vector<double> mine;
        start.arrive_and_wait();
        for (int i = 0; i < kPostsPerRound; ++i) {
          const auto& session = w.sessions[static_cast<std::size_t>(k)][static_cast<std::size_t>(i / kPostsPerSession)];
          mine.push_back(timed_post(clients[static_cast<std::size_t>(k)], w, "/v1/AddMessage", add_body(session, i)));
        }
        std::lock_guard lk(mu);
        ms.insert(ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    total += kClients * kPostsPerRound;
    state.PauseTiming();
    forget_posts(w);
    state.ResumeTiming();
  }
  state.counters["posts/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

// The same posts by calling the session service in process (no HTTP, no guard): what of the
// request's time is the service's.
void BM_AddMessageService(benchmark::State& state) {
  auto& w = world();
  const auto ctx = w.a->as(w.alice);
  std::vector<double> ms;
  std::mutex mu;
  std::int64_t total = 0;
  // The statements with their mean latencies, beside pgbench's, when asked for.
  const bool per_statement = std::getenv("POSTING_BENCH_STATEMENTS") != nullptr;
  w.capture->timing = per_statement;
  for (auto _ : state) {
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int k = 0; k < kClients; ++k) {
      threads.emplace_back([&, k] {
        std::vector<double> mine;
        start.arrive_and_wait();
        for (int i = 0; i < kPostsPerRound; ++i) {
          const auto& session = w.sessions[static_cast<std::size_t>(k)][static_cast<std::size_t>(i / kPostsPerSession)];
          service::conversation::AddMessageRequest req;
          req.role = "user";
          req.content = "step " + std::to_string(i);
          const auto t0 = Steady::now();
          auto r = w.s->service()->add_message(ctx, session, std::move(req));
          if (!r) throw std::runtime_error(r.error().message());
          mine.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        }
        std::lock_guard lk(mu);
        ms.insert(ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    total += kClients * kPostsPerRound;
    state.PauseTiming();
    forget_posts(w);
    state.ResumeTiming();
  }
  w.capture->timing = false;
  if (per_statement) {
    std::lock_guard lk(w.capture->mu);
    for (const auto& [text, t] : w.capture->times) {
      std::fprintf(stderr, "%10.3f ms %8lld  %s\n", t.second / static_cast<double>(t.first),
                   static_cast<long long>(t.first), text.c_str());
    }
    w.capture->times.clear();
  }
  state.counters["posts/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

// The statements of one AddMessage on `session` (values written in, the outbox payload restored
// from its row, the transaction's own BEGIN and COMMIT dropped); the post is then forgotten.
std::vector<std::string> captured_post(World& w, const std::string& session) {
  auto ctx = w.a->ctx();
  {
    std::lock_guard lk(w.capture->mu);
    w.capture->lines.clear();
  }
  auto c = connect(w);
  w.capture->on = true;
  auto r = c.request("POST", "/v1/AddMessage",
                     {"Content-Type: application/json", "Authorization: Bearer " + w.alice.token}, add_body(session, 0));
  w.capture->on = false;
  if (!r || r->status != 200) throw std::runtime_error("AddMessage: " + (r ? r->body : r.error().message()));
  const std::string id(boost::json::parse(r->body).at("data").at("id").as_string());
  auto outbox = infra::db::get_reliable_task_by_source(ctx, w.a->db(), "session_message", id);
  if (!outbox || !*outbox) throw std::runtime_error("no outbox row");
  std::string literal = "'";
  for (char ch : (*outbox)->payload.text) {
    if (ch == '\'') literal += '\'';
    literal += ch;
  }
  literal += "'";
  // The replay inserts the same outbox row again.
  check(w.a->db().exec(ctx, "DELETE FROM tovrin_reliable_task WHERE id = ?", {(*outbox)->id}), "drop captured row");
  forget_posts(w);
  std::vector<std::string> out;
  std::lock_guard lk(w.capture->mu);
  for (auto line : w.capture->lines) {
    if (line == "BEGIN" || line == "COMMIT") continue;
    if (line.find("tovrin_reliable_task") != std::string::npos) {
      if (auto at = line.find("'***'"); at != std::string::npos) line.replace(at, 5, literal);
    }
    std::replace(line.begin(), line.end(), '\n', ' ');
    out.push_back(std::move(line));
  }
  return out;
}

void BM_PgbenchAddMessageStatements(benchmark::State& state) {
  auto& w = world();
  auto dir = testing::TempDir::create("posting_pgbench");
  if (!dir) throw std::runtime_error(dir.error().message());
  const auto script = (dir->path() / "post.sql").string();
  std::size_t statements = 0;
  {
    std::ofstream out(script);
    for (int k = 0; k < kClients; ++k) {
      out << (k == 0 ? "\\if" : "\\elif") << " :client_id = " << k << "\n";
      out << "BEGIN;\n";
      auto lines = captured_post(w, w.sessions[static_cast<std::size_t>(k)][0]);
      statements = lines.size();
      for (const auto& line : lines) out << line << ";\n";
      out << "ROLLBACK;\n";
    }
    out << "\\endif\n";
  }
  double tps = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto prefix = (dir->path() / "pgb").string();
    const std::string cmd = "cd '" + dir->path().string() + "' && pgbench -n -r -M simple -c 8 -j 8 -T 5 -l --log-prefix='" +
                            prefix + "' -f '" + script + "' '" + w.url + "' 2>&1";
    const auto run = bench::run_pgbench(cmd);
    if (!run.ok) {
      state.SkipWithError(("pgbench: " + run.output.substr(0, 2000)).c_str());
      return;
    }
    tps = run.tps;
    const std::string& output = run.output;
    // The statements with their mean latencies (-r), when asked for.
    if (std::getenv("POSTING_BENCH_STATEMENTS")) std::fputs(output.c_str(), stderr);
    // Per-transaction logs: client, transaction, latency in µs, ...
    for (const auto& e : std::filesystem::directory_iterator(dir->path())) {
      if (e.path().filename().string().rfind("pgb", 0) != 0) continue;
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long client = 0, tx = 0, us = 0;
        if (fields >> client >> tx >> us) ms.push_back(static_cast<double>(us) / 1000.0);
      }
      std::filesystem::remove(e.path());
    }
  }
  state.counters["posts/s"] = tps;
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["statements"] = static_cast<double>(statements);
}

// The replay from 8 threads of this process, in rounds like BM_AddMessageService's, each
// statement sent as the service sends it (extended protocol, unnamed) on a raw libpq connection
// per client, in one transaction that ends in ROLLBACK: the floor of the same statements once
// the protocol matches.
void BM_RawReplayAddMessageStatements(benchmark::State& state) {
  auto& w = world();
  std::vector<std::vector<std::string>> posts;
  std::vector<std::unique_ptr<PGconn, decltype(&PQfinish)>> conns;
  for (int k = 0; k < kClients; ++k) {
    posts.push_back(captured_post(w, w.sessions[static_cast<std::size_t>(k)][0]));
    conns.emplace_back(PQconnectdb(w.url.c_str()), PQfinish);
    if (PQstatus(conns.back().get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conns.back().get()));
  }
  const auto run = bench::exec_statement;
  std::int64_t total = 0;
  for (auto _ : state) {
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int k = 0; k < kClients; ++k) {
      threads.emplace_back([&, k] {
        PGconn* c = conns[static_cast<std::size_t>(k)].get();
        start.arrive_and_wait();
        for (int i = 0; i < kPostsPerRound; ++i) {
          run(c, "BEGIN", true);
          for (const auto& line : posts[static_cast<std::size_t>(k)]) run(c, line, false);
          run(c, "ROLLBACK", true);
        }
      });
    }
    for (auto& t : threads) t.join();
    total += kClients * kPostsPerRound;
  }
  state.counters["posts/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_GetSessionMessagesChunky(benchmark::State& state) {
  auto& w = world();
  auto c = connect(w);
  const std::string body = R"({"session_id":")" + w.chunky + R"(","page":1,"per_page":20})";
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(timed_post(c, w, "/v1/GetSessionMessages", body));
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

BENCHMARK(BM_AddMessageHttp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddMessageService)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReplayAddMessageStatements)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgbenchAddMessageStatements)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSessionMessagesChunky)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
