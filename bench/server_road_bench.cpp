// Claude Code turns through the whole server road beside the same prompts run by Claude Code
// straight at the fake LLM, in the same run. The road: a spawned `malvoss server` on PostgreSQL,
// its own nats-server and moto, with `llm` at the in-process fake; `malvoss worker claude` with a
// bootstrap token; one chat session; each turn is "/v1/AddMessage" followed on "/v1/SessionEvents"
// until "run.completed". The direct side runs `claude --print` at the fake's Anthropic wire, the
// first prompt with --session-id and the rest with --resume, as the worker continues a session.
// Road and direct turns alternate, so load from other work on the machine falls on both alike.
// It runs twice: with the worker's default debounce window, then with a 1 ms one (a restarted
// worker, new sessions), which shows the road's cost without that deliberate wait.
//
// Counters (milliseconds, p50 over the turns unless named _p99):
//   direct_ms / road_ms        the whole turn (direct: spawn to exit; road: post to the stream's
//                              "run.completed"); ratio = road_ms / direct_ms
//   post_ms                    the post's answer (stored, queued in the outbox)
//   dispatch_ms                post to "cmd.run" on the bus (the outbox dispatcher)
//   worker_admit_ms            "cmd.run" to "run.started" on the bus (the worker's debounce window,
//                              which waits for more messages of the session, then its lane)
//   agent_ms                   "run.started" to "run.completed" on the bus (Claude Code and the model
//                              router; compare direct_ms)
//   stream_ms                  bus "run.completed" to the stream's "run.completed" (the relay)
//   projector_ms               bus "run.completed" to the reply stored "completed" (off the turn's path)
//   first_delta_direct_ms / first_delta_road_ms   the first text delta seen by the client
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "floors/peers.hpp"
#include "platform/http/http_client.hpp"
#include "platform/sql/db.hpp"
#include "testing/fake_llm.hpp"
#include "tests/e2e/spawned_server.hpp"

extern char** environ;

namespace {

namespace e2e = malvoss::e2e;
namespace fs = std::filesystem;
namespace http = malvoss::platform::http;
namespace testing = malvoss::testing;
using malvoss::platform::Context;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTurns = 20;
constexpr auto kTurnLimit = 120s;

[[noreturn]] void setup_failed(const std::string& what) { throw std::runtime_error(what); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string prompt(int i) { return "Turn " + std::to_string(i + 1) + ": say something short about the number."; }

// Every message of the run-event and command subjects, stamped as it arrives.
class BusTrace {
 public:
  struct Seen {
    Clock::time_point at;
    std::string what;  // "cmd.run" or the run event's type
  };

  explicit BusTrace(const std::string& url) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url.c_str());
    const bool ok = natsConnection_Connect(&nc_, o) == NATS_OK;
    natsOptions_Destroy(o);
    if (!ok) setup_failed("libnats connect failed");
    natsConnection_Subscribe(&cmd_, nc_, "org.1.worker.1.cmd.run", &BusTrace::on_cmd, this);
    natsConnection_Subscribe(&events_, nc_, "org.1.session.*.run.>", &BusTrace::on_event, this);
    natsConnection_Flush(nc_);
  }
  ~BusTrace() {
    natsSubscription_Destroy(cmd_);
    natsSubscription_Destroy(events_);
    natsConnection_Destroy(nc_);
  }

  std::vector<Seen> since(Clock::time_point t) const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.at >= t) out.push_back(s);
    return out;
  }
  // The first `what` at or after `t`.
  std::optional<Clock::time_point> first(Clock::time_point t, const std::string& what) const {
    for (const auto& s : since(t))
      if (s.what == what) return s.at;
    return std::nullopt;
  }

 private:
  void add(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back({Clock::now(), std::move(what)});
  }
  static void on_cmd(natsConnection*, natsSubscription*, natsMsg* m, void* self) {
    natsMsg_Destroy(m);
    static_cast<BusTrace*>(self)->add("cmd.run");
  }
  static void on_event(natsConnection*, natsSubscription*, natsMsg* m, void* self) {
    const auto at = Clock::now();
    boost::system::error_code ec;
    auto v = boost::json::parse(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)), ec);
    natsMsg_Destroy(m);
    if (ec || !v.is_object()) return;
    const auto* body = v.as_object().if_contains("body");
    const auto* ev = body && body->is_object() ? body->as_object().if_contains("event") : nullptr;
    if (ev == nullptr || !ev->is_string()) return;
    auto* t = static_cast<BusTrace*>(self);
    std::lock_guard lk(t->mu_);
    t->seen_.push_back({at, std::string(ev->as_string())});
  }

  natsConnection* nc_ = nullptr;
  natsSubscription* cmd_ = nullptr;
  natsSubscription* events_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// One `claude --print` run at the fake, timed from spawn to exit; stdout read as it comes.
struct DirectRun {
  double total_ms = 0;
  double first_delta_ms = 0;
  bool ok = false;
  std::string output;  // stdout and stderr, for a failure's message
};

DirectRun run_claude(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
  DirectRun out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return out;
  }
  std::string got;
  char buf[65536];
  bool result = false;
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (out.first_delta_ms == 0 && got.find("\"text_delta\"") != std::string::npos) out.first_delta_ms = ms(Clock::now() - start);
    if (!result && got.find("\"type\":\"result\"") != std::string::npos) result = true;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.total_ms = ms(Clock::now() - start);
  out.output = got.substr(got.size() > 3000 ? got.size() - 3000 : 0);
  out.ok = result && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           got.find("\"is_error\":false") != std::string::npos;
  return out;
}

// The server, the worker and the fake, started once for the whole program.
struct Road {
  testing::FakeLlm llm{testing::FakeLlmOptions{.strict = true}};
  e2e::SpawnedServer server{"server_road_bench"};
  std::optional<e2e::SpawnedWorker> worker_;
  std::unique_ptr<BusTrace> bus;
  std::optional<malvoss::platform::sql::Db> db;
  std::string jwt, session;
  testing::TempDir direct_dir = testing::TempDir::create("road-direct").value();
  std::string direct_session;

  Road() {
    if (!server.error().empty()) setup_failed(server.error());
    llm.on_chat([](const testing::RecordedRequest&) {
      return testing::FakeTurn::say_in_pieces("Here is a short answer about that number, in a few pieces.", 6);
    });
    if (!server.start(e2e::SpawnedServer::llm_section(llm.base_url()))) setup_failed("server: " + server.last_error());
    auto opened = malvoss::platform::sql::open_postgres(Context::background(), server.db_url(), {});
    if (!opened) setup_failed("database: " + opened.error().message());
    db.emplace(*opened);
    // No scheduler section here: the seeded deployment is marked ready as a scheduler would.
    if (!db->exec(Context::background(), "UPDATE tovrin_worker_deployment SET status = 'ready'"))
      setup_failed("mark the deployment ready");
    bus = std::make_unique<BusTrace>(server.nats().url());
    start_worker("");
    jwt = server.login();
    if (jwt.empty()) setup_failed("login failed");
    std::error_code ec;
    fs::create_directories(direct_dir.path() / "home", ec);
    fs::create_directories(direct_dir.path() / "ws", ec);
  }
  ~Road() {
    if (worker_) (void)worker_->stop();
    (void)server.stop();
  }

  // A fresh `malvoss worker claude` with `config` appended to its home configuration.
  void start_worker(const std::string& config) {
    if (worker_) (void)worker_->stop();
    worker_.emplace();
    worker_->config_extra = config;
    if (!worker_->start("claude", server, server.nats().url())) setup_failed("worker: " + worker_->last_error());
  }
  // A new chat session on the road and a new Claude Code session on the direct side.
  void new_sessions(int n) {
    auto made = server.post("/v1/CreateSession", R"({"type":"chat"})", jwt);
    session = made.data_string("session_id");
    if (session.empty()) setup_failed("CreateSession: " + made.body);
    direct_session = fmt::format("6f1c2a3e-9d84-4b1f-a2c7-5e0b8d3f4a{:02d}", n);
  }
  e2e::SpawnedWorker& worker() { return *worker_; }
  const e2e::SpawnedWorker& worker() const { return *worker_; }

  std::vector<std::string> direct_env() const {
    const fs::path home = direct_dir.path() / "home";
    const char* path = std::getenv("PATH");
    // As the worker runs it: as root, bypassing permissions needs the sandbox flag.
    std::vector<std::string> env{"HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "PATH=" + (worker().bin()).string() + ":" + (path ? path : "/usr/bin:/bin"),
            "ANTHROPIC_BASE_URL=" + llm.root_url(),
            "ANTHROPIC_API_KEY=upstream-key",
            "DISABLE_AUTOUPDATER=1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    if (::geteuid() == 0) env.emplace_back("IS_SANDBOX=1");
    return env;
  }

  DirectRun direct(int i) const {
    std::vector<std::string> args{(worker().bin() / "claude").string(),
                                  "--verbose",
                                  "--output-format",
                                  "stream-json",
                                  "--include-partial-messages",
                                  "--dangerously-skip-permissions",
                                  "--permission-mode",
                                  "bypassPermissions",
                                  "--model",
                                  "fake-anthropic",
                                  i == 0 ? "--session-id" : "--resume",
                                  direct_session,
                                  "--print",
                                  prompt(i)};
    return run_claude(args, direct_env(), direct_dir.path() / "ws");
  }

  long completed_replies() const {
    auto row = db->query_row(Context::background(),
                             "SELECT count(*) FROM tovrin_session_message WHERE role = 'assistant' AND status = 'completed'");
    if (!row) return -1;
    auto n = row->get<long>(0);
    return n ? *n : -1;
  }
};

struct RoadTurn {
  bool ok = false;
  std::string error;
  double total_ms = 0, post_ms = 0, dispatch_ms = 0, admit_ms = 0, agent_ms = 0, stream_ms = 0, projector_ms = 0,
         first_delta_ms = 0;
};

RoadTurn road_turn(Road& r, int i) {
  RoadTurn out;
  std::atomic<bool> headers{false};
  std::atomic<bool> done{false};
  Clock::time_point started_at{}, first_delta_at{}, completed_at{};
  std::mutex mu;
  std::string buf;  // the stream as read, kept for a failure's message
  auto [ctx, cancel] = malvoss::platform::with_cancel(Context::background());
  // The stream first, so that no event of the turn is missed.
  auto follow = [&r, &headers, &done, &mu, &buf, &first_delta_at, &completed_at, &started_at, ctx = ctx] {
    http::Request req;
    req.method = "POST";
    req.url = r.server.url() + "/v1/SessionEvents";
    req.body = R"({"session_id":")" + r.session + R"("})";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + r.jwt}};
    http::StreamHandlers h;
    h.on_response = [&headers](const http::Response&) {
      headers = true;
      return true;
    };
    h.on_data = [&](std::string_view chunk) {
      const auto at = Clock::now();
      std::lock_guard lk(mu);
      buf.append(chunk);
      if (started_at == Clock::time_point{} && buf.find("event:run.started") != std::string::npos) started_at = at;
      if (first_delta_at == Clock::time_point{} && buf.find("event:message.delta") != std::string::npos)
        first_delta_at = at;
      if (buf.find("event:run.completed") != std::string::npos) {
        completed_at = at;
        return false;
      }
      return buf.find("event:run.failed") == std::string::npos && buf.find("event:run.cancelled") == std::string::npos;
    };
    http::Client client;
    (void)client.stream(ctx, req, h);
    done = true;
  };
  std::thread follower(follow);
  const auto deadline = Clock::now() + 10s;
  while (!headers && !done && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The stream's subscription is made beside its answer's head: a moment for it to settle.
  std::this_thread::sleep_for(100ms);

  const long replies_before = r.completed_replies();
  const auto t0 = Clock::now();
  boost::json::object add{{"session_id", r.session}, {"role", "user"}, {"content", prompt(i)}};
  auto posted = r.server.post("/v1/AddMessage", boost::json::serialize(add), r.jwt);
  const auto t_post = Clock::now();
  if (posted.status != 200) {
    cancel();
    follower.join();
    out.error = "AddMessage: " + std::to_string(posted.status) + " " + posted.body;
    return out;
  }
  const auto limit = Clock::now() + kTurnLimit;
  while (!done && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  cancel();
  follower.join();
  {
    std::lock_guard lk(mu);
    if (completed_at == Clock::time_point{}) {
      out.error = "no run.completed on the stream; it read:\n" + buf.substr(buf.size() > 4000 ? buf.size() - 4000 : 0);
      return out;
    }
  }
  // The projector: the reply stored "completed".
  while (r.completed_replies() <= replies_before && Clock::now() < limit) std::this_thread::sleep_for(2ms);
  const auto t_projected = Clock::now();

  const auto cmd = r.bus->first(t0, "cmd.run");
  const auto started = r.bus->first(t0, "run.started");
  const auto completed = r.bus->first(t0, "run.completed");
  if (!cmd || !started || !completed) {
    out.error = "bus trace incomplete";
    return out;
  }
  out.ok = true;
  out.total_ms = ms(completed_at - t0);
  out.post_ms = ms(t_post - t0);
  out.dispatch_ms = ms(*cmd - t0);
  out.admit_ms = ms(*started - *cmd);
  out.agent_ms = ms(*completed - *started);
  out.stream_ms = ms(completed_at - *completed);
  out.projector_ms = ms(t_projected - *completed);
  out.first_delta_ms = first_delta_at == Clock::time_point{} ? 0 : ms(first_delta_at - t0);
  return out;
}

Road* road = nullptr;

// state.range(0): the worker's debounce window in ms (0: its default, 1.5 s).
void BM_TwentyTurnsRoadBesideDirect(benchmark::State& state) {
  try {
    if (road == nullptr) road = new Road();
    if (state.range(0) > 0) road->start_worker("run:\n  debounce_ms: " + std::to_string(state.range(0)) + "\n");
    road->new_sessions(static_cast<int>(state.range(0)));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<double> direct, total, post, dispatch, admit, agent, stream, projector, first_direct, first_road;
  for (auto _ : state) {
    for (int i = 0; i < kTurns; ++i) {
      auto d = road->direct(i);
      if (!d.ok) {
        state.SkipWithError(("direct claude run " + std::to_string(i + 1) + " failed:\n" + d.output).c_str());
        return;
      }
      direct.push_back(d.total_ms);
      first_direct.push_back(d.first_delta_ms);
      auto t = road_turn(*road, i);
      if (!t.ok) {
        state.SkipWithError(("road turn " + std::to_string(i + 1) + ": " + t.error + "\n" + road->worker().log()).c_str());
        return;
      }
      total.push_back(t.total_ms);
      post.push_back(t.post_ms);
      dispatch.push_back(t.dispatch_ms);
      admit.push_back(t.admit_ms);
      agent.push_back(t.agent_ms);
      stream.push_back(t.stream_ms);
      projector.push_back(t.projector_ms);
      first_road.push_back(t.first_delta_ms);
      std::fprintf(stderr,
                   "turn %2d direct %7.1f road %7.1f | post %5.1f dispatch %5.1f admit %6.1f agent %7.1f stream %5.1f "
                   "projector %5.1f | first delta direct %7.1f road %7.1f\n",
                   i + 1, d.total_ms, t.total_ms, t.post_ms, t.dispatch_ms, t.admit_ms, t.agent_ms, t.stream_ms,
                   t.projector_ms, d.first_delta_ms, t.first_delta_ms);
    }
  }
  state.counters["direct_ms"] = bench::percentiles(direct).p50;
  state.counters["direct_p99_ms"] = bench::percentiles(direct).p99;
  state.counters["road_ms"] = bench::percentiles(total).p50;
  state.counters["road_p99_ms"] = bench::percentiles(total).p99;
  state.counters["ratio"] = bench::percentiles(total).p50 / bench::percentiles(direct).p50;
  state.counters["post_ms"] = bench::percentiles(post).p50;
  state.counters["dispatch_ms"] = bench::percentiles(dispatch).p50;
  state.counters["worker_admit_ms"] = bench::percentiles(admit).p50;
  state.counters["agent_ms"] = bench::percentiles(agent).p50;
  state.counters["stream_ms"] = bench::percentiles(stream).p50;
  state.counters["projector_ms"] = bench::percentiles(projector).p50;
  state.counters["first_delta_direct_ms"] = bench::percentiles(first_direct).p50;
  state.counters["first_delta_road_ms"] = bench::percentiles(first_road).p50;
}
// The default window first, then a 1 ms window: the road's cost without the wait for more messages.
BENCHMARK(BM_TwentyTurnsRoadBesideDirect)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete road;
  return 0;
}
