// The process modes as a user runs them: the spawned `malvoss` with a temporary HOME, the real
// OpenCode and the fake LLM provider.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <algorithm>
#include <mutex>

#include "platform/async/async.hpp"
#include "platform/http/http_client.hpp"
#include "platform/httpd/websocket.hpp"
#include "testing/fake_llm.hpp"
#include "testing/tempdir.hpp"
#include "testing/nats_server.hpp"
#include "testing/opencode_server.hpp"
#include "testing/postgres_server.hpp"
#include "testing/process.hpp"
#include "spawned.hpp"

#ifndef MALVOSS_BINARY
#error "MALVOSS_BINARY must name the built malvoss program"
#endif

namespace malvoss::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// One user's machine, with what local mode adds: its agent settings and OpenCode's service file.
class Machine : public e2e::Machine {
 public:
  Machine() { EXPECT_TRUE(testing::OpenCodeServer::binary()); }

  // Local mode's agent settings: OpenCode on a port of its own, so parallel tests never meet
  // another test's OpenCode on the default port.
  std::string local_agent_config() {
    const fs::path p = home() / "agent-local.yaml";
    if (!fs::exists(p)) std::ofstream(p) << "opencode:\n  port: " << free_port() << "\n";
    return p.string();
  }
  fs::path service_file() const { return home() / ".local" / "state" / "malvoss" / "opencode-service.json"; }

  // The OpenCode port the running agent published; 0 without a file.
  int opencode_port() const {
    const std::string text = slurp(service_file());
    const auto at = text.find("\"port\": ");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 8));
  }
};

// The pids of processes whose command line holds `needle`.
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd;
    try {
      cmd = slurp(e.path() / "cmdline");
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while it was read ("No such process")
    }
    for (auto& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The browser API of one control plane, as a browser on this machine reaches it.
class Api {
 public:
  explicit Api(std::string base) : base_(std::move(base)) {}
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") const {
    platform::http::Request req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    if (!body.empty()) req.headers.add("Content-Type", "application/json");
    if (!bearer_.empty()) req.headers.add("Authorization", "Bearer " + bearer_);
    req.timeout = 60s;
    auto r = client_.send(platform::Context::background(), req);
    if (!r) return {0, r.error().message()};
    return {r->status, r->body};
  }
  // Signs in; later calls carry the session token.
  bool login(const std::string& email, const std::string& password) {
    auto r = call("POST", "/api/auth/login", R"({"email":")" + email + R"(","password":")" + password + R"("})");
    if (r.status != 200) return false;
    bearer_ = std::string(boost::json::parse(r.body).as_object().at("token").as_string());
    return true;
  }
  // The connected nodes' ids.
  std::vector<std::string> connected_nodes() const {
    std::vector<std::string> out;
    auto r = call("GET", "/api/nodes");
    if (r.status != 200) return out;
    const auto nodes = boost::json::parse(r.body);
    for (const auto& n : nodes.as_array()) {
      if (n.as_object().at("connected").as_bool()) out.emplace_back(n.as_object().at("id").as_string());
    }
    return out;
  }
  // The first node's id once it reports connected; "" when none does in time.
  std::string connected_node() const {
    std::string id;
    eventually([&] {
      auto r = call("GET", "/api/nodes");
      if (r.status != 200) return false;
      auto v = boost::json::parse(r.body);
      for (const auto& n : v.as_array()) {
        if (n.as_object().at("connected").as_bool()) {
          id = std::string(n.as_object().at("id").as_string());
          return true;
        }
      }
      return false;
    });
    return id;
  }

  // Collects the event stream in the background until destroyed.
  class Events {
   public:
    Events(const Api& api) {
      auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
      cancel_ = cancel;
      thread_ = std::thread([this, ctx = ctx, url = api.base_ + "/api/events"] {
        platform::http::Request req;
        req.url = url;
        platform::http::StreamHandlers h;
        h.on_data = [this](std::string_view chunk) {
          std::lock_guard lock(mu_);
          text_.append(chunk);
          return true;
        };
        (void)platform::http::Client().stream(ctx, req, h);
      });
    }
    ~Events() {
      cancel_();
      thread_.join();
    }
    std::string text() const {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    platform::CancelFunc cancel_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::string text_;
  };

 private:
  std::string base_;
  std::string bearer_;
  platform::http::Client client_;
};

// Every heartbeat timeout here stays above the agent's 10 s heartbeat: a shorter one drops each quiet
// link, and a call made in that gap answers "node is offline".
TEST(ProcessModesIntegration, LocalModeStartsStopsAndRestartsCleanly) {
  Machine m;
  const int port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto first = m.start({"--listen", listen, "--heartbeat-timeout", "15s", "--agent-config", m.local_agent_config()}, "first.log");
  ASSERT_TRUE(first) << first.error().message();
  const std::string open = "malvoss: open http://" + listen + "/ in a browser";
  ASSERT_TRUE(eventually([&] { return slurp(first->log()).find(open) != std::string::npos || !first->running(); }))
      << first->log_tail();
  ASSERT_TRUE(first->running()) << first->log_tail();

  // The first administrator's password lives only in its file.
  const fs::path pw_file = m.config() / "initial-admin-password.txt";
  struct stat st {};
  ASSERT_EQ(::stat(pw_file.c_str(), &st), 0) << first->log_tail();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pw_text = slurp(pw_file);
  const auto at = pw_text.find("password: ");
  ASSERT_NE(at, std::string::npos);
  const std::string password = pw_text.substr(at + 10, pw_text.size() - at - 11);
  EXPECT_EQ(password.size(), 24u);
  EXPECT_NE(pw_text.find("登录名：admin"), std::string::npos) << pw_text;

  // The default workspace root with its guide; the node keeps the credential it was issued.
  EXPECT_TRUE(fs::exists(m.home() / "Malvoss" / "workspace" / "AGENTS.md"));
  const fs::path cred_file = m.config() / "node.credential";
  ASSERT_TRUE(eventually([&] { return fs::exists(cred_file); })) << first->log_tail();
  const std::string credential = slurp(cred_file);
  const std::string token = slurp(m.config() / "enrollment.token");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(eventually([&] { return m.opencode_port() != 0; })) << first->log_tail();

  // The node is connected; the model provider goes to the fake LLM, OpenCode restarts on it,
  // and a prompted session's events and messages come through the browser API.
  Api api("http://" + listen);
  const std::string node = api.connected_node();
  ASSERT_FALSE(node.empty()) << first->log_tail();
  testing::FakeLlm llm;
  llm.script({testing::FakeTurn::say("hello from the fake model")});
  const std::string provider = R"({"id":"fake","name":"Fake","base_url":")" + llm.base_url() +
                               R"(","api_key":"k","models":["fake-model"],"default_model":"fake-model"})";
  auto put = api.call("PUT", "/api/model-provider", provider);
  ASSERT_EQ(put.status, 200) << put.body;
  // A browser's administrator uses a node once it claimed it.
  auto claimed = api.call("POST", "/api/nodes/" + node + "/claim", "{}");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto restart = api.call("POST", "/api/nodes/" + node + "/opencode/restart", "{}");
  ASSERT_EQ(restart.status, 200) << restart.body;
  Api::Events events(api);
  const std::string workspace = (m.home() / "Malvoss" / "workspace").string();
  // The restart ends the node's session with the old service's event stream; it reconnects.
  Api::Reply created;
  ASSERT_TRUE(eventually([&] {
    created = api.call("POST", "/api/sessions", R"({"node_id":")" + node + R"(","directory":")" + workspace + R"("})");
    return created.status == 200;
  })) << created.body;
  const std::string session(boost::json::parse(created.body).as_object().at("id").as_string());
  const std::string sp = "/api/sessions/" + node + "/" + session;
  auto prompted = api.call("POST", sp + "/prompt", R"({"text":"say hello","idempotency_key":"k1"})");
  ASSERT_LT(prompted.status, 300) << prompted.body;
  EXPECT_TRUE(eventually([&] {
    return api.call("GET", sp + "/messages").body.find("hello from the fake model") != std::string::npos;
  })) << api.call("GET", sp + "/messages").body;
  // What OpenCode sent while the node's event stream was being reopened after the restart is
  // gone (the node sends a resync for the gap, on a back-off under load), so later turns prompt
  // again until one turn's events come through.
  bool seen = eventually([&] { return events.text().find(session) != std::string::npos; }, 5s);
  for (int turn = 2; turn <= 12 && !seen; ++turn) {
    (void)api.call("POST", sp + "/prompt",
                   R"({"text":"say hello","idempotency_key":"k)" + std::to_string(turn) + R"("})");
    seen = eventually([&] { return events.text().find(session) != std::string::npos; }, 5s);
  }
  EXPECT_TRUE(seen) << events.text();
  const std::string serve_args = "serve --hostname 127.0.0.1 --port " + std::to_string(m.opencode_port());
  ASSERT_TRUE(eventually([&] { return !processes_with(serve_args).empty(); })) << first->log_tail();

  // SIGTERM: exit 0, OpenCode stopped, the endpoint file withdrawn.
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  const int status = first->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::describe_wait_status(status) << "\n"
                                                              << first->log_tail();
  EXPECT_FALSE(fs::exists(m.service_file()));
  EXPECT_TRUE(processes_with(serve_args).empty()) << "no OpenCode left";
  const std::string log = slurp(first->log());
  EXPECT_EQ(log.find(password), std::string::npos) << "the password never reaches the log";
  EXPECT_EQ(log.find(token), std::string::npos) << "nor the enrollment token";

  // A second start makes no new administrator and keeps the token and the node's credential.
  fs::remove(pw_file);
  auto second = m.start({"--listen", listen, "--heartbeat-timeout", "15s", "--agent-config", m.local_agent_config()}, "second.log");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(eventually([&] { return slurp(second->log()).find(open) != std::string::npos || !second->running(); }))
      << second->log_tail();
  ASSERT_TRUE(eventually([&] { return slurp(second->log()).find("connected to control plane") != std::string::npos; }))
      << second->log_tail();
  EXPECT_FALSE(fs::exists(pw_file));
  EXPECT_EQ(slurp(m.config() / "enrollment.token"), token);
  EXPECT_EQ(slurp(cred_file), credential);
  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  EXPECT_EQ(second->wait(), 0) << second->log_tail();
}

// The threads of process `pid`.
int threads_of(pid_t pid) {
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
}

// Ctrl-C with a console full of terminals: each browser terminal ends once, the process exits
// within the server's exit time-out (15 s), OpenCode with it. Open terminals hold no thread each.
TEST(ProcessModesIntegration, LocalModeStopsPromptlyWithFiftyTerminals) {
  constexpr int kTerminals = 50;
  constexpr auto kExitTimeout = 15s;
  Machine m;
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  auto proc = m.start({"--listen", listen, "--heartbeat-timeout", "15s", "--agent-config", m.local_agent_config()},
                      "fifty.log");
  ASSERT_TRUE(proc) << proc.error().message();
  Api api("http://" + listen);
  const std::string node = api.connected_node();
  ASSERT_FALSE(node.empty()) << proc->log_tail();
  auto claimed = api.call("POST", "/api/nodes/" + node + "/claim", "{}");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string workspace = (m.home() / "Malvoss" / "workspace").string();
  Api::Reply created;
  ASSERT_TRUE(eventually([&] {
    created = api.call("POST", "/api/sessions", R"({"node_id":")" + node + R"(","directory":")" + workspace + R"("})");
    return created.status == 200;
  })) << created.body;
  const std::string session(boost::json::parse(created.body).as_object().at("id").as_string());
  const std::string serve_args = "serve --hostname 127.0.0.1 --port " + std::to_string(m.opencode_port());
  ASSERT_FALSE(processes_with(serve_args).empty()) << proc->log_tail();
  const int idle_threads = threads_of(proc->pid());

  // Opened and typed into one after the other, as a person opens them.
  platform::IoRuntime io(2);
  std::vector<platform::WebSocketConn> sockets;
  for (int i = 0; i < kTerminals; ++i) {
    auto pty = api.call("POST", "/api/sessions/" + node + "/" + session + "/pty",
                        R"({"directory":")" + workspace + R"(","command":"/bin/cat"})");
    ASSERT_EQ(pty.status, 200) << i << ": " << pty.body;
    const std::string id(boost::json::parse(pty.body).as_object().at("id").as_string());
    auto ws = platform::dial_websocket(io, platform::Context::background(),
                                       "ws://" + listen + "/api/pty/" + node + "/" + session + "/" + id + "/ws");
    ASSERT_TRUE(ws) << i << ": " << ws.error().message();
    const std::string word = "t" + std::to_string(i) + "\n";
    ASSERT_TRUE(ws->write(platform::Context::background(), platform::WebSocketMessageType::Binary, word));
    auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), 30s);
    std::string echo;
    while (echo.find(word.substr(0, word.size() - 1)) == std::string::npos) {
      auto msg = ws->read(ctx);
      ASSERT_TRUE(msg) << i << ": no echo: " << msg.error().message() << "\n" << proc->log_tail();
      if (msg->type == platform::WebSocketMessageType::Binary) echo += msg->data;
    }
    cancel();
    sockets.push_back(std::move(*ws));
  }
  const int open_threads = threads_of(proc->pid());
  EXPECT_LT(open_threads, idle_threads + kTerminals)
      << "threads: " << idle_threads << " idle, " << open_threads << " with " << kTerminals << " terminals";

  // Each socket, read to its end from here on: its exit notices and how it ended.
  struct Ending {
    int exits = 0;
    bool ended = false;
  };
  std::vector<Ending> endings(kTerminals);
  std::vector<std::thread> readers;
  for (int i = 0; i < kTerminals; ++i) {
    readers.emplace_back([&, i] {
      auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), kExitTimeout + 10s);
      for (;;) {
        auto msg = sockets[i].read(ctx);
        if (!msg) break;
        if (msg->type == platform::WebSocketMessageType::Text && msg->data == R"({"type":"exit"})") ++endings[i].exits;
      }
      endings[i].ended = !ctx.done();
      cancel();
    });
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(proc->pid(), SIGTERM), 0);
  const int status = proc->wait();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::describe_wait_status(status) << "\n"
                                                              << proc->log_tail();
  EXPECT_LT(took, kExitTimeout) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (int i = 0; i < kTerminals; ++i) {
    EXPECT_TRUE(endings[i].ended) << "terminal " << i << " still open after the process ended";
    EXPECT_LE(endings[i].exits, 1) << "terminal " << i;
  }
  EXPECT_TRUE(processes_with(serve_args).empty()) << "no OpenCode left";
  const auto noticed = std::count_if(endings.begin(), endings.end(), [](const Ending& e) { return e.exits == 1; });
  std::fprintf(stderr, "fifty terminals: %d threads idle, %d open; SIGTERM to exit %lld ms; %lld exit notices\n",
               idle_threads, open_threads,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
               static_cast<long long>(noticed));
}

std::string read_password(const fs::path& file) {
  const std::string text = slurp(file);
  const auto at = text.find("password: ");
  return at == std::string::npos ? std::string() : text.substr(at + 10, text.size() - at - 11);
}

// An agent configuration in `dir` that dials the control plane at `listen`.
fs::path write_agent_config(const fs::path& dir, const std::string& listen, const std::string& name,
                            const std::string& extra = "") {
  fs::create_directories(dir / "ws");
  const fs::path p = dir / "agent.yaml";
  std::ofstream(p) << "control_plane_url: ws://" << listen << "/api/agent/connect\n"
                   << "node_name: " << name << "\n"
                   << "workspace_roots: [" << (dir / "ws").string() << "]\n"
                   << "opencode:\n  port: " << free_port() << "\n"
                   << extra;
  return p;
}

TEST(ProcessModesIntegration, ServeAndAgentsPairRestartAndAttach) {
  Machine m;
  const int port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string token_file = (m.home() / "cp" / "enrollment.token").string();
  auto serve = m.start({"serve", "--listen", listen, "--token-file", token_file, "--heartbeat-timeout", "15s"}, "serve.log");
  ASSERT_TRUE(serve) << serve.error().message();
  ASSERT_TRUE(eventually([&] { return slurp(serve->log()).find("in a browser") != std::string::npos || !serve->running(); }))
      << serve->log_tail();
  ASSERT_TRUE(serve->running()) << serve->log_tail();

  // `serve token` prints the token the running control plane uses.
  auto tok = m.start({"serve", "token", "--token-file", token_file}, "token.log");
  ASSERT_TRUE(tok);
  ASSERT_EQ(tok->wait(), 0) << tok->log_tail();
  EXPECT_EQ(slurp(tok->log()), slurp(token_file) + "\n");

  Api api("http://" + listen);
  ASSERT_TRUE(api.login("admin", read_password(m.config() / "initial-admin-password.txt")));

  // Interactive pairing with the output in a file: the file names the claim file, `agent claim`
  // reprints the code, and claiming it through the browser API binds the node.
  const fs::path adir = m.home() / "agent1";
  const fs::path acfg = write_agent_config(adir, listen, "first");
  auto agent = m.start({"agent", "--config", acfg.string()}, "agent1.log");
  ASSERT_TRUE(agent);
  const std::string claim_file = (adir / "node.claim").string();
  ASSERT_TRUE(eventually([&] { return slurp(agent->log()).find("Pairing information written to " + claim_file) != std::string::npos; }))
      << agent->log_tail();
  auto claim = m.start({"agent", "claim", "--config", acfg.string()}, "claim.log");
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->wait(), 0) << claim->log_tail();
  const std::string reprint = slurp(claim->log());
  const auto code_at = reprint.find("Code: ");
  ASSERT_NE(code_at, std::string::npos) << reprint;
  const std::string code = reprint.substr(code_at + 6, reprint.find('\n', code_at) - code_at - 6);
  auto bound = api.call("POST", "/api/claim/" + code, "{}");
  ASSERT_EQ(bound.status, 200) << bound.body;
  ASSERT_TRUE(eventually([&] { return fs::exists(adir / "node.credential"); })) << agent->log_tail();
  ASSERT_TRUE(eventually([&] { return api.connected_nodes().size() == 1; })) << agent->log_tail();
  const std::string node = api.connected_nodes()[0];

  // A code minted in the browser API pairs a second machine.
  Machine other;
  auto minted = api.call("POST", "/api/node-claims", R"({"node_name":"second"})");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string code2(boost::json::parse(minted.body).as_object().at("code").as_string());
  const fs::path bcfg = write_agent_config(other.home() / "agent2", listen, "second");
  auto agent2 = other.start({"agent", "--config", bcfg.string(), "--code", code2}, "agent2.log");
  ASSERT_TRUE(agent2);
  ASSERT_TRUE(eventually([&] { return api.connected_nodes().size() == 2; })) << agent2->log_tail();

  // kill -9: the OpenCode it started keeps running; a restart attaches to it (the password comes
  // from the service file) and comes back as the same node.
  ASSERT_TRUE(eventually([&] { return m.opencode_port() != 0; }));
  const std::string serve_args = "serve --hostname 127.0.0.1 --port " + std::to_string(m.opencode_port());
  ASSERT_TRUE(eventually([&] { return processes_with(serve_args).size() == 1; })) << agent->log_tail();
  const pid_t opencode = processes_with(serve_args)[0];
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  (void)agent->wait();
  EXPECT_TRUE(alive(opencode));
  auto again = m.start({"agent", "--config", acfg.string()}, "agent1b.log");
  ASSERT_TRUE(again);
  ASSERT_TRUE(eventually([&] { return slurp(again->log()).find("connected to control plane") != std::string::npos; }))
      << again->log_tail();
  EXPECT_EQ(processes_with(serve_args), std::vector<pid_t>{opencode}) << "attached, not a second service";
  EXPECT_TRUE(eventually([&] {
    auto nodes = api.connected_nodes();
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end() && nodes.size() == 2;
  }));
  ASSERT_EQ(::kill(again->pid(), SIGTERM), 0);
  EXPECT_EQ(again->wait(), 0) << again->log_tail();
  ::kill(opencode, SIGTERM);  // attached services are not the agent's to stop
  ASSERT_EQ(::kill(agent2->pid(), SIGTERM), 0);
  EXPECT_EQ(agent2->wait(), 0) << agent2->log_tail();
  ASSERT_EQ(::kill(serve->pid(), SIGTERM), 0);
  EXPECT_EQ(serve->wait(), 0) << serve->log_tail();
}

TEST(ProcessModesIntegration, ClusterServeNeedsBothDatabaseAndNats) {
  auto pg = testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto db = (*pg)->create_database("cpcluster");
  ASSERT_TRUE(db) << db.error().message();
  auto nats = testing::NatsServer::start();
  ASSERT_TRUE(nats) << nats.error().message();
  Machine m;
  const std::string db_url = *db;

  struct Refused {
    std::vector<std::string> args;
  } refused[] = {{{"--nats-url", nats->url()}}, {{"--database-url", db_url}}};
  for (const auto& r : refused) {
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:" + std::to_string(free_port())};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto p = m.start(args, "refused.log");
    ASSERT_TRUE(p);
    EXPECT_EQ(WEXITSTATUS(p->wait()), 1);
    EXPECT_NE(slurp(p->log()).find("Error: database and nats must be configured together: set both for cluster mode, "
                                   "or neither for single-machine mode"),
              std::string::npos)
        << p->log_tail();
    fs::remove(p->log());
  }

  // Two instances share the database and the bus; the first makes the administrator.
  std::vector<testing::ChildProcess> instances;
  for (int i = 0; i < 2; ++i) {
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    auto p = m.start({"serve", "--listen", listen, "--nats-url", nats->url(), "--database-url", db_url},
                     "cluster" + std::to_string(i) + ".log");
    ASSERT_TRUE(p);
    ASSERT_TRUE(eventually([&] { return slurp(p->log()).find("open http://" + listen + "/ in a browser") != std::string::npos || !p->running(); }))
        << p->log_tail();
    ASSERT_TRUE(p->running()) << p->log_tail();
    EXPECT_EQ(Api("http://" + listen).call("GET", "/api/nodes").status, 200);
    instances.push_back(std::move(*p));
  }
  EXPECT_NE(slurp(instances[0].log()).find("created admin"), std::string::npos);
  EXPECT_EQ(slurp(instances[1].log()).find("created admin"), std::string::npos);
  for (auto& p : instances) {
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait(), 0) << p.log_tail();
  }
}

}  // namespace
}  // namespace malvoss::e2e
