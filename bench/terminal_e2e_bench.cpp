// Keystroke echo through the whole way a browser terminal takes, beside OpenCode's own PTY socket
// driven directly, in one run:
//
//   agent:    the browser terminal socket of the real control plane → "pty.write" to the real node
//             agent (its runtime as `malvoss agent` builds it: supervisor, handler, session
//             runner, transport) → OpenCode's persistent terminal → its output back the same way.
//   opencode: OpenCode's persistent-terminal WebSocket itself, with the input frames the agent
//             sends (the floor).
//
// Each terminal runs `cat` (the terminal echoes what is typed); a client per terminal types one
// letter, waits for its echo, and types the next, for a while. 1, 10 and 50 terminals at once;
// p50/p99 of one keystroke's echo in µs, and at the end how many terminals are still alive (the
// 50-terminal run through the agent types for MALVOSS_TERMINAL_ALIVE_SECONDS, default 120).
// Both clients are plain blocking sockets: the floor's client costs what ours costs.
//
//   terminal_e2e_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentd/config/config.hpp"
#include "agentd/opencode/client.hpp"
#include "cmd/malvoss/agent_run/runtime.hpp"
#include "controlplane/bootstrap/bootstrap.hpp"
#include "controlplane/server.hpp"
#include "floors/peers.hpp"
#include "infra/mq/local/bus.hpp"
#include "platform/http/http_client.hpp"
#include "platform/json/json.hpp"
#include "platform/text/encoding.hpp"
#include "testing/opencode_server.hpp"
#include "testing/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using malvoss::platform::Context;
using Clock = std::chrono::steady_clock;

double seconds_from_env(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

constexpr std::string_view kSilent = "no output for 10 s";

// Server frames (unmasked) off a blocking socket: the payloads of binary frames; text frames
// (the socket's control messages) and pings are skipped, a close ends the stream.
class FrameReader {
 public:
  explicit FrameReader(int fd, std::string leftover = {}) : fd_(fd), in_(std::move(leftover)) {}
  // Appends binary payloads to `out` until at least one arrived; false when the socket ended.
  bool next(std::string& out) {
    if (!early_.empty()) {
      out += early_;
      early_.clear();
      return true;
    }
    return read_on(out, false);
  }

  // Reads until OpenCode's "attached" message: it drops input that comes before, and its own
  // client types only after it. Output before it is kept for next(). False when the socket ended.
  bool wait_attached() { return attached_ || read_on(early_, true); }

  // Why the stream ended, and the last text (control) message before.
  std::string ended;
  std::string last_text;
  // Terminal output bytes this socket has had, replay included.
  std::size_t received = 0;
  // Reads on after a silence.
  void resume() { ended.clear(); }

 private:
  bool read_on(std::string& out, bool until_attached) {
    char buf[1 << 16];
    for (;;) {
      bool got = false;
      while (in_.size() >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
        std::uint64_t len = p[1] & 0x7F;
        std::size_t head = 2;
        if (len == 126) {
          if (in_.size() < 4) break;
          len = (std::uint64_t{p[2]} << 8) | p[3];
          head = 4;
        } else if (len == 127) {
          if (in_.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
          head = 10;
        }
        if (in_.size() < head + len) break;
        const unsigned op = p[0] & 0x0F;
        if (op == 8) {
          ended = "close " + std::to_string(len >= 2 ? (static_cast<unsigned char>(in_[head]) << 8 |
                                                         static_cast<unsigned char>(in_[head + 1]))
                                                      : 1005) +
                  (len > 2 ? " " + in_.substr(head + 2, static_cast<std::size_t>(len) - 2) : std::string());
          return false;
        }
        if (op == 1) {
          last_text = in_.substr(head, static_cast<std::size_t>(len));
          if (last_text.find(R"("type":"attached")") != std::string::npos) attached_ = true;
        }
        if (op == 2 || op == 0) {
          out.append(in_, head, static_cast<std::size_t>(len));
          received += static_cast<std::size_t>(len);
          got = true;
        }
        in_.erase(0, head + static_cast<std::size_t>(len));
        if (until_attached && attached_) return true;
      }
      if (got && !until_attached) return true;
      auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (ended.empty()) ended = n < 0 && errno == EAGAIN ? std::string(kSilent) : "dropped without a close frame";
        return false;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string in_;
  std::string early_;
  bool attached_ = false;
};

// A terminal that stops echoing counts as dead instead of holding the run.
void read_timeout(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One terminal's socket and what a keystroke looks like on it.
struct Socket {
  int fd = -1;
  std::unique_ptr<FrameReader> reader;
  std::string (*frame_of)(char) = nullptr;
  // The terminal as the OpenCode that holds it knows it: its id and that OpenCode's port.
  std::string pty_id;
  std::uint16_t opencode_port = 0;
  // Once it stopped echoing: when (s into the typing) and after how many keys.
  double lost_at = -1;
  std::size_t keys = 0;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The browser's keystroke: the byte itself as a binary message.
std::string browser_key(char c) { return bench::masked_frame(2, std::string(1, c)); }
// OpenCode's input frame, as the agent sends it: 1, the size (80x24), the bytes.
std::string opencode_key(char c) {
  const char frame[] = {'\x01', '\x00', '\x50', '\x00', '\x18', c};
  return bench::masked_frame(2, std::string_view(frame, sizeof frame));
}

// Types letters for `secs`, each after the echo of the one before; the echo times (µs) go to
// `out`. False when the terminal went away.
bool type_for(Socket& s, double secs, std::vector<double>& out) {
  const auto until = Clock::now() + std::chrono::duration<double>(secs);
  std::string got;
  for (int i = 0; Clock::now() < until; ++i) {
    const bool newline = i % 64 == 63;  // keeps the terminal's line short
    const char c = newline ? '\n' : static_cast<char>('a' + i % 26);
    got.clear();
    const auto t0 = Clock::now();
    const std::string frame = s.frame_of(c);
    for (std::string_view rest = frame; !rest.empty();) {
      auto n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    while (got.find(newline ? '\n' : c) == std::string::npos) {
      if (!s.reader->next(got)) return false;
    }
    if (!newline) out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++s.keys;
  }
  return true;
}

// OpenCode's process groups, so that a bench killed midway leaves none running.
std::atomic<pid_t> g_children[2] = {0, 0};

// Everything the run needs, made once: OpenCode under the real agent, the control plane, and a
// second OpenCode for the floor (the agent's is its own, as a user's is).
struct Stack {
  malvoss::testing::TempDir dir = *malvoss::testing::TempDir::create("terminal-bench");
  malvoss::infra::mq::local::Bus bus;
  std::shared_ptr<malvoss::controlplane::store::Store> store;
  std::unique_ptr<malvoss::controlplane::Server> server;
  std::thread server_thread;
  std::unique_ptr<malvoss::cmd::agent_run::AgentRuntime> agent;
  std::thread agent_thread;
  std::pair<Context, malvoss::platform::CancelFunc> run = malvoss::platform::with_cancel(Context::background());
  std::uint16_t port = 0;
  std::uint16_t agent_opencode_port = 0;
  std::string node;
  std::optional<malvoss::testing::OpenCodeServer> floor;
  std::unique_ptr<malvoss::agentd::opencode::Client> floor_client;
  malvoss::platform::http::Client http;

  Stack() {
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    fs::create_directories(work());
    // The agent publishes its service file under the state folder: the bench's own.
    ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    if (!malvoss::testing::OpenCodeServer::write_config(home, {})) die("write opencode.json");

    auto st = malvoss::controlplane::store::Store::open((dir.path() / "cp.db").string());
    if (!st) die(st.error().message());
    store = *st;
    // The local principal is the first administrator: with one, its lookups find a row.
    (void)malvoss::controlplane::bootstrap::ensure_admin_with_password(Context::background(), store.get(),
                                                                      "bench-password");
    malvoss::controlplane::config::Config cfg;
    cfg.listen_addr = "127.0.0.1:0";
    cfg.db_path = (dir.path() / "cp.db").string();
    cfg.enrollment_token = "bench-token";
    cfg.local_admin = true;  // the bench's browser is local
    malvoss::controlplane::ServerOptions opts;
    opts.shards = 2;
    auto srv = malvoss::controlplane::Server::create(cfg, store, malvoss::controlplane::Deps::of(bus), opts);
    if (!srv) die(srv.error().message());
    server = std::move(*srv);
    server_thread = std::thread([this] { (void)server->run(run.first); });
    auto [wctx, wcancel] = malvoss::platform::with_timeout(Context::background(), std::chrono::seconds(10));
    auto addr = server->wait_listening(wctx);
    wcancel();
    if (!addr) die(addr.error().message());
    port = static_cast<std::uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));

    auto bin = malvoss::testing::OpenCodeServer::binary();
    if (!bin) die(bin.error().message());
    auto oc_port = malvoss::testing::free_port();
    if (!oc_port) die(oc_port.error().message());
    malvoss::agentd::config::Config a;
    a.control_plane_url = "ws://" + *addr + "/api/agent/connect";
    a.enrollment_token = "bench-token";
    a.node_name = "bench";
    a.credential_file = (dir.path() / "node.credential").string();
    a.workspace_roots = {work().string()};
    a.opencode.binary = bin->string();
    a.opencode.port = *oc_port;
    agent_opencode_port = static_cast<std::uint16_t>(*oc_port);
    for (const auto& [k, v] : malvoss::testing::OpenCodeServer::environment(home, "pw")) a.opencode.env[k] = v;
    a.apply_defaults();
    malvoss::cmd::agent_run::BuildOptions bo;
    // The agent's warnings and errors say why a terminal died.
    bo.deps.log = [](malvoss::cmd::agent_run::LogLevel level, const std::string& l) {
      if (level != malvoss::cmd::agent_run::LogLevel::Info) std::fprintf(stderr, "agent: %s\n", l.c_str());
    };
    auto built = malvoss::cmd::agent_run::AgentRuntime::build(Context::background(), a, std::move(bo));
    if (!built) die(built.error().message());
    agent = std::move(*built);
    agent_thread = std::thread([this] { (void)agent->run(run.first); });
    for (int i = 0; i < 600 && node.empty(); ++i) {
      for (const auto& info : server->registry().list()) {
        if (info.name == "bench") node = info.id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (node.empty()) die("the agent never connected");
    // The local browser is the administrator, whose nodes are the ones it claimed.
    auto claimed = call("POST", "http://127.0.0.1:" + std::to_string(port) + "/api/nodes/" + node + "/claim", "");
    if (claimed.status != 200) die("claim: " + claimed.body);

    auto oc = malvoss::testing::OpenCodeServer::start({});
    if (!oc) die(oc.error().message());
    floor.emplace(std::move(*oc));
    floor_client = std::make_unique<malvoss::agentd::opencode::Client>(
        floor->url(), std::nullopt, malvoss::agentd::opencode::ClientOptions{.password = "pw"});
    for (int i = 0; i < 300 && !floor_client->health(Context::background()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    g_children[0] = floor->pid();
    auto info = call("GET", "http://127.0.0.1:" + std::to_string(*oc_port) + "/api/info", "", true);
    boost::system::error_code ec;
    auto v = bj::parse(info.body, ec);
    if (!ec && v.is_object() && v.as_object().contains("pid")) g_children[1] = static_cast<pid_t>(v.at("pid").to_number<int>());
  }
  ~Stack() {
    run.second();
    if (agent_thread.joinable()) agent_thread.join();
    if (agent) (void)agent->close();
    if (server_thread.joinable()) server_thread.join();
    if (server) (void)server->close();
  }

  fs::path work() const { return dir.path() / "work"; }

  [[noreturn]] static void die(const std::string& why) {
    std::fprintf(stderr, "terminal_e2e_bench: %s\n", why.c_str());
    std::exit(1);
  }

  malvoss::platform::http::Response call(const std::string& method, const std::string& url, std::string body,
                                         bool auth = false) {
    malvoss::platform::http::Request req;
    req.method = method;
    req.url = url;
    if (!body.empty() || method != "GET") {
      req.headers.add("Content-Type", "application/json");
      req.body = std::move(body);
    }
    if (auth) req.basic_auth = malvoss::platform::http::BasicAuth{"opencode", "pw"};
    auto res = http.send(Context::background(), req);
    if (!res) die(method + " " + url + ": " + res.error().message());
    return std::move(*res);
  }
  static std::string str(const std::string& body, std::initializer_list<std::string_view> path) {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    if (ec) die("not JSON: " + body);
    const bj::value* at = &v;
    for (auto key : path) {
      const auto* o = at->if_object();
      at = o ? o->if_contains(key) : nullptr;
      if (!at) die("no " + std::string(key) + " in " + body);
    }
    return std::string(at->as_string());
  }

  static std::unique_ptr<Socket> failed(const std::string& why) {
    std::fprintf(stderr, "terminal_e2e_bench: %s\n", why.c_str());
    return nullptr;
  }

  // Where a terminal that went silent lost its echo, told from what the OpenCode that holds it
  // has of its output beside what its socket got, once the socket has had another 10 s. On the
  // agent's way every key was delivered to OpenCode (the socket ends when a "pty.write" fails).
  std::string who_lost(Socket& s, bool through_agent) {
    malvoss::platform::http::Client client;
    malvoss::platform::http::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(s.opencode_port) + "/api/experimental/persistent-pty/" + s.pty_id;
    req.basic_auth = malvoss::platform::http::BasicAuth{"opencode", "pw"};
    auto res = client.send(Context::background(), req);
    if (!res) return "OpenCode did not answer for its terminal: " + res.error().message();
    if (res->status == 404) return "ended: OpenCode no longer holds its terminal";
    if (res->status != 200) {
      return "OpenCode: it could not say how its terminal stands (" + std::to_string(res->status) + " " +
             res->body.substr(0, 120) + ")";
    }
    boost::system::error_code ec;
    const bj::value v = bj::parse(res->body, ec);
    const bj::value* tail = nullptr;
    if (!ec) {
      if (const auto* d = v.is_object() ? v.as_object().if_contains("data") : nullptr; d && d->is_object()) {
        if (const auto* o = d->as_object().if_contains("output"); o && o->is_object()) tail = o->as_object().if_contains("tail");
      }
    }
    if (!tail || !tail->is_number()) return "OpenCode's terminal record has no output offset: " + res->body;
    const auto held = static_cast<std::size_t>(tail->to_number<double>());
    const std::size_t got = s.reader->received;
    std::string more;
    s.reader->resume();
    const bool late = s.reader->next(more);
    const std::string figures =
        " (OpenCode's terminal holds " + std::to_string(held) + " bytes of output, the socket had " + std::to_string(got) + ")";
    if (late) return "slow: its echo came more than 10 s late" + figures;
    if (held <= got) return "OpenCode: its terminal never echoed the last key" + figures;
    return std::string(through_agent ? "on the way from OpenCode's terminal to the browser (OpenCode's socket, agent, "
                                       "control plane): output was lost"
                                     : "OpenCode's socket: output was lost") +
           figures;
  }

  // A terminal through the control plane and the agent: its browser socket; null when it could
  // not be opened.
  std::unique_ptr<Socket> agent_terminal() {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto sess = call("POST", base + "/api/sessions",
                     R"({"node_id":")" + node + R"(","directory":")" + work().string() + R"("})");
    if (sess.status != 200) return failed("session: " + std::to_string(sess.status) + " " + sess.body);
    const std::string sid = str(sess.body, {"id"});
    auto pty = call("POST", base + "/api/sessions/" + node + "/" + sid + "/pty",
                    R"({"directory":")" + work().string() + R"(","command":"/bin/cat"})");
    if (pty.status != 200) return failed("pty: " + std::to_string(pty.status) + " " + pty.body);
    auto s = std::make_unique<Socket>();
    auto [fd, leftover] = bench::ws_connect(port, "/api/pty/" + node + "/" + sid + "/" + str(pty.body, {"id"}) + "/ws");
    s->fd = fd;
    read_timeout(fd);
    s->reader = std::make_unique<FrameReader>(fd, std::move(leftover));
    s->frame_of = browser_key;
    s->pty_id = str(pty.body, {"id"});
    s->opencode_port = agent_opencode_port;
    return s;
  }

  // A terminal of the floor's OpenCode: its own socket, dialled as the agent dials it (with the
  // service's password); null when it could not be opened.
  std::unique_ptr<Socket> opencode_terminal() {
    auto sess = floor_client->create_session(Context::background(), floor->workspace().string());
    if (!sess) return failed("floor session: " + sess.error().message());
    malvoss::agentd::opencode::CreateTerminalRequest req{"/bin/cat", {}, floor->workspace().string(), "bench", {},
                                                         {80, 24}};
    auto t = floor_client->create_persistent_terminal(Context::background(), sess->id, req);
    if (!t) return failed("floor terminal: " + t.error().message());
    auto url = floor_client->terminal_websocket_url(t->id, "");
    if (!url) return failed(url.error().message());
    const std::string path = url->substr(url->find('/', std::string_view("ws://").size()));
    auto s = std::make_unique<Socket>();
    auto [fd, leftover] = bench::ws_connect(
        static_cast<std::uint16_t>(floor->port()), path,
        "Origin: " + floor->url() + "\r\nAuthorization: Basic " + malvoss::platform::base64::Std.encode("opencode:pw") +
            "\r\n");
    s->fd = fd;
    read_timeout(fd);
    s->reader = std::make_unique<FrameReader>(fd, std::move(leftover));
    s->frame_of = opencode_key;
    if (!s->reader->wait_attached()) return failed("floor terminal never attached: " + s->reader->ended);
    s->pty_id = t->id;
    s->opencode_port = static_cast<std::uint16_t>(floor->port());
    return s;
  }
};

extern "C" void on_kill_signal(int sig) {
  for (auto& p : g_children) {
    if (pid_t pid = p.load(); pid > 0) ::kill(-pid, SIGKILL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

Stack& stack() {
  // For the process (OpenCode and the agent take seconds to start), torn down at exit.
  static std::unique_ptr<Stack> s = [] {
    ::signal(SIGINT, on_kill_signal);
    ::signal(SIGTERM, on_kill_signal);
    return std::make_unique<Stack>();
  }();
  return *s;
}

void run_terminals(benchmark::State& state, bool through_agent) {
  const int n = static_cast<int>(state.range(0));
  const double secs = through_agent && n >= 50 ? seconds_from_env("MALVOSS_TERMINAL_ALIVE_SECONDS", 120)
                                               : seconds_from_env("MALVOSS_TERMINAL_SECONDS", 10);
  auto& st = stack();
  for (auto _ : state) {
    // Opened one after the other: OpenCode 2.1.2 itself drops some of the terminals attached at
    // the same moment on its own socket ("terminal unavailable"), with or without the agent.
    std::vector<std::unique_ptr<Socket>> sockets(static_cast<std::size_t>(n));
    const auto opened = Clock::now();
    for (auto& s : sockets) {
      try {
        s = through_agent ? st.agent_terminal() : st.opencode_terminal();
      } catch (const std::exception& e) {  // a socket refused at its handshake
        Stack::failed(e.what());
      }
    }
    const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
    // The first echo of each: the terminal is up.
    {
      std::vector<std::thread> warmers;
      std::atomic<int> dead{0};
      for (auto& s : sockets) {
        warmers.emplace_back([&] {
          std::vector<double> warm;
          if (!s || !type_for(*s, 0.01, warm)) ++dead;
        });
      }
      for (auto& t : warmers) t.join();
      if (dead > 0) state.counters["died_at_open"] = dead.load();
    }
    std::vector<std::vector<double>> times(static_cast<std::size_t>(n));
    std::vector<std::string> lost(static_cast<std::size_t>(n));
    std::atomic<int> alive{0};
    std::vector<std::thread> typists;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      typists.emplace_back([&, i] {
        auto& s = sockets[static_cast<std::size_t>(i)];
        if (!s) return;
        if (type_for(*s, secs, times[static_cast<std::size_t>(i)])) {
          ++alive;
          return;
        }
        s->lost_at = std::chrono::duration<double>(Clock::now() - t0).count();
        const bool silent = s->reader->ended == kSilent;
        const std::string ended = s->reader->ended;
        lost[static_cast<std::size_t>(i)] = silent ? st.who_lost(*s, through_agent) : "ended: " + ended;
      });
    }
    for (auto& t : typists) t.join();
    // Which side lost each terminal, by the first words of the verdict.
    std::map<std::string, int> by_side;
    for (int i = 0; i < n; ++i) {
      const auto& s = sockets[static_cast<std::size_t>(i)];
      const auto& why = lost[static_cast<std::size_t>(i)];
      if (!s || why.empty()) continue;
      std::fprintf(stderr, "terminal_e2e_bench: %s terminal %d lost after %.1f s and %zu keys: %s (last message: %s)\n",
                   through_agent ? "agent" : "opencode", i, s->lost_at, s->keys, why.c_str(),
                   s->reader->last_text.c_str());
      ++by_side[why.substr(0, why.find(':'))];
    }
    for (const auto& [side, count] : by_side) {
      std::fprintf(stderr, "terminal_e2e_bench: %s: %d terminals lost by \"%s\"\n", through_agent ? "agent" : "opencode",
                   count, side.c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    const auto pc = bench::percentiles(all);
    state.counters["p50_us"] = pc.p50;
    state.counters["p99_us"] = pc.p99;
    state.counters["keys"] = static_cast<double>(all.size());
    state.counters["alive"] = alive.load();
    state.counters["open_ms"] = open_ms;
    // The floor's terminals end with the run, as the agent's do when their browser sockets
    // close: the next run's OpenCode then holds no more terminals than the agent's does.
    if (!through_agent) {
      std::vector<std::thread> closers;
      for (auto& s : sockets) {
        if (!s || s->pty_id.empty()) continue;
        closers.emplace_back([&st, id = s->pty_id] {
          auto [ctx, cancel] = malvoss::platform::with_timeout(Context::background(), std::chrono::seconds(10));
          (void)st.floor_client->close_persistent_terminal(ctx, id);
          cancel();
        });
      }
      for (auto& t : closers) t.join();
    }
  }
}

void BM_OpenCodeSocket(benchmark::State& state) { run_terminals(state, false); }
void BM_ThroughAgent(benchmark::State& state) { run_terminals(state, true); }

}  // namespace

BENCHMARK(BM_OpenCodeSocket)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughAgent)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCodeSocket)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughAgent)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCodeSocket)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughAgent)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
