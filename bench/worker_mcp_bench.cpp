// tools/call round trips of a no-op tool from one sequential C++ client (keep-alive, one session)
// to the worker's MCP endpoint and to the MCP SDK's own Node server with the same tool, each
// server on one core of its own, in the same run.
//
//   worker_mcp_bench [benchmark flags]
//
// Cores: BENCH_OURS_CPU (1), BENCH_SDK_CPU (2), BENCH_CLIENT_CPU (3), BENCH_FLOOR_CPU (4). Figures:
// p50 and p99 of a round trip (µs) and calls/s, per server; the last lines print ours over the SDK's.
// The floor is a bare blocking-socket server on its own core answering the same bytes as our
// tools/call answer: what one loopback request/response between two pinned cores costs here.
// The client spins on a non-blocking socket while it waits for an answer: on a virtual machine a
// blocked reader's idle core takes tens of µs to wake, a cost of the client's and not of the
// server it measures. Both ways run by default, spinning first; BENCH_CLIENT_WAIT=spin or block
// runs one.
// The program serves our endpoint itself when started as `worker_mcp_bench --serve` (token
// "bench-token-0123456789abcdef", one registered run, GET /health beside it; it prints
// "listening <port> <run token>").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/fs/files.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"
#include "tools/tool.hpp"
#include "worker/mcp/mcp.hpp"
#include "worker/router/router.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;

const fs::path kTesting = fs::path(__FILE__).parent_path().parent_path() / "testing";
constexpr const char* kToken = "bench-token-0123456789abcdef";

class NoopTool final : public tools::BaseTool {
 public:
  NoopTool() : BaseTool("noop", "Does nothing", tools::Schema{.type = "object", .required = {}, .properties = {}}) {}
  platform::Result<std::string> execute(const platform::Context&, std::string_view) const override {
    return std::string("ok");
  }
  std::string_view type_name() const override { return "*bench.NoopTool"; }
};

// The floor: one connection at a time, blocking reads of a whole request (head and its
// Content-Length), one write of a fixed answer.
int serve_floor() {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nMcp-Session-Id: 0123456789abcdef0123456789abcdef\r\nContent-Type: application/json\r\n"
      "Content-Length: 75\r\nDate: Sun, 20 Dec 2026 05:14:50 GMT\r\n\r\n"
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})";
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("floor");
    return 1;
  }
  std::printf("listening %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    char tmp[16384];
    for (bool open = true; open;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos || [&] {
               auto at = buf.find("Content-Length: ");
               std::size_t want = head_end + 4 + (at < head_end ? std::stoul(buf.substr(at + 16)) : 0);
               if (buf.size() < want) return true;
               buf.erase(0, want);
               return false;
             }()) {
        auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      if (open && ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
        open = false;
    }
    ::close(fd);
  }
}

int serve() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto runs = std::make_shared<worker::mcp::RunToolContexts>();
  auto run = runs->add({.run_id = "bench"});
  // The worker's own tools beside the no-op one, so the served endpoint can be tried by hand too
  // (their stores under MALVOSS_WORKSPACE_ROOT).
  auto list = worker::mcp::new_tools();
  list.push_back(std::make_shared<NoopTool>());
  auto server = worker::mcp::new_server_with_tools(list, runs, {.pool_threads = 1});
  server->set_auth_token(kToken);
  platform::IoRuntime rt{1};
  platform::httpd::Router router;
  router.handle("GET /health", worker::router::worker_health);
  auto v1 = router.group("/v1");
  worker::mcp::register_routes(v1, server);
  platform::httpd::Server http(rt, router.handler());
  if (auto st = http.listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  http.start();
  std::printf("listening %u %s\n", http.port(), run.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  http.close();
  return 0;
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

struct Peer {
  std::string name;
  std::string path;
  std::uint16_t port = 0;
  std::vector<std::string> headers;
};

// Starts `argv` on `cpu`; waits for its "listening <port> [run token]" line.
std::optional<testing::ChildProcess> start(std::vector<std::string> argv, int cpu, const fs::path& log, Peer& peer) {
  argv.insert(argv.begin(), {"taskset", "-c", std::to_string(cpu)});
  auto child = testing::ChildProcess::spawn({.argv = argv, .log = log});
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", peer.name.c_str(), child.error().message().c_str());
    return std::nullopt;
  }
  for (int i = 0; i < 200; ++i) {
    auto text = platform::read_file(log.string(), 1 << 16);
    if (text) {
      if (auto at = text->find("listening "); at != std::string::npos && text->find('\n', at) != std::string::npos) {
        std::string line = text->substr(at + 10, text->find('\n', at) - at - 10);
        auto sp = line.find(' ');
        peer.port = static_cast<std::uint16_t>(std::stoi(line.substr(0, sp)));
        if (sp != std::string::npos) peer.headers.push_back("X-Tovrin-Run-Token: " + line.substr(sp + 1));
        return std::move(*child);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "%s did not start:\n%s\n", peer.name.c_str(), child->log_tail().c_str());
  return std::nullopt;
}

// The measured loop's client: one keep-alive socket, the request's bytes built once, the answer
// read to its Content-Length (or the end of its chunks). Kept lean so that the figures are the
// servers'.
class LeanClient {
 public:
  LeanClient(std::uint16_t port, bool spin) : spin_(spin) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LeanClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends `request` and reads one answer; its body goes to `body`. False on any fault.
  bool round_trip(const std::string& request, std::string& body) {
    for (std::size_t off = 0; off < request.size();) {
      auto n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    buf_.clear();
    std::size_t head_end = std::string::npos;
    std::size_t want = std::string::npos;
    bool chunked = false;
    char tmp[16384];
    for (;;) {
      if (head_end == std::string::npos && (head_end = buf_.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        std::string head = buf_.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = head.find("content-length:"); at != std::string::npos)
          want = head_end + std::stoul(head.substr(at + 15));
        chunked = head.find("transfer-encoding: chunked") != std::string::npos;
        if (!chunked && want == std::string::npos) want = head_end;
      }
      if (head_end != std::string::npos) {
        if (!chunked && buf_.size() >= want) {
          body.assign(buf_, head_end, want - head_end);
          return true;
        }
        if (chunked && buf_.size() >= 5 && buf_.compare(buf_.size() - 5, 5, "0\r\n\r\n") == 0) {
          body.assign(buf_, head_end);
          return true;
        }
      }
      auto n = ::recv(fd_, tmp, sizeof tmp, spin_ ? MSG_DONTWAIT : 0);
      if (n < 0 && spin_ && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  bool spin_;
  int fd_ = -1;
  std::string buf_;
};

std::string http_post(const std::string& path, std::uint16_t port, const std::vector<std::string>& headers,
                      const std::string& body) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

std::map<std::string, std::pair<double, double>> g_figures;  // name → (p50 µs, calls/s)

// The measured loop: `request` over one lean connection until the state ends; false when an
// answer lacks `expect` (the state then holds the error).
void measure(benchmark::State& state, std::uint16_t port, bool spin, const std::string& request,
             const std::string& expect, const std::string& tag) {
  LeanClient lean(port, spin);
  if (!lean.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string answer;
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = lean.round_trip(request, answer);
    auto t1 = std::chrono::steady_clock::now();
    if (!ok || answer.find(expect) == std::string::npos) {
      state.SkipWithError("round trip failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  double total = 0;
  for (double v : us) total += v;
  const double p50 = us[us.size() / 2];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["calls_per_s"] = static_cast<double>(us.size()) / (total / 1e6);
  g_figures[tag] = {p50, static_cast<double>(us.size()) / (total / 1e6)};
}

void bm_round_trip(benchmark::State& state, const Peer* peer, const std::string& method, const std::string& tag,
                   bool spin) {
  auto c = testing::WireClient::connect(peer->port);
  if (!c) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<std::string> h = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                                std::string("Authorization: Bearer ") + kToken};
  h.insert(h.end(), peer->headers.begin(), peer->headers.end());
  auto init = c->request(
      "POST", peer->path, h,
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  if (!init || init->status != 200) {
    state.SkipWithError("initialize failed");
    return;
  }
  h.push_back("Mcp-Session-Id: " + init->header("Mcp-Session-Id"));
  h.push_back("Mcp-Protocol-Version: 2025-11-25");
  auto note = c->request("POST", peer->path, h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  if (!note || note->status != 202) {
    state.SkipWithError("initialized notification failed");
    return;
  }
  const std::string request = http_post(
      peer->path, peer->port, h,
      method == "ping" ? R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                       : R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"noop","arguments":{}}})");
  measure(state, peer->port, spin, request, method == "ping" ? R"("result":{})" : R"("text":"ok")", tag);
}

// The same tools/call request bytes to the floor, which answers without reading them.
void bm_floor(benchmark::State& state, const Peer* floor, const Peer* ours, const std::string& tag, bool spin) {
  std::vector<std::string> h = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                                std::string("Authorization: Bearer ") + kToken};
  h.insert(h.end(), ours->headers.begin(), ours->headers.end());
  h.push_back("Mcp-Session-Id: 0123456789abcdef0123456789abcdef");
  h.push_back("Mcp-Protocol-Version: 2025-11-25");
  const std::string request =
      http_post(ours->path, floor->port, h,
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"noop","arguments":{}}})");
  measure(state, floor->port, spin, request, R"("text":"ok")", tag);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
  if (argc > 1 && std::string(argv[1]) == "--floor") return serve_floor();
  benchmark::Initialize(&argc, argv);
  auto dir = testing::TempDir::create("mcpbench");
  if (!dir) return 1;
  Peer ours{.name = "ours", .path = "/v1/mcp", .port = 0, .headers = {}};
  Peer sdk{.name = "sdk", .path = "/mcp", .port = 0, .headers = {}};
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto a = start({self, "--serve"}, env_int("BENCH_OURS_CPU", 1), dir->path() / "ours.log", ours);
  auto b = start({"node", (kTesting / "mcp_sdk_bench_server.mjs").string()}, env_int("BENCH_SDK_CPU", 2),
                 dir->path() / "sdk.log", sdk);
  Peer floor{.name = "floor", .path = "/", .port = 0, .headers = {}};
  auto f = start({self, "--floor"}, env_int("BENCH_FLOOR_CPU", 4), dir->path() / "floor.log", floor);
  if (!a || !b || !f) return 1;
  const char* wait = std::getenv("BENCH_CLIENT_WAIT");
  const std::string mode = wait != nullptr && *wait != '\0' ? wait : "both";
  std::vector<bool> spins;
  if (mode != "block") spins.push_back(true);
  if (mode != "spin") spins.push_back(false);
  pin(env_int("BENCH_CLIENT_CPU", 3));
  // Alternating rounds, so that neither server gets the quieter moments of the machine; the
  // floor beside them in each round.
  for (bool spin : spins) {
    const std::string w = spin ? "spin" : "block";
    for (int round = 0; round < 2; ++round) {
      for (const Peer* p : {&ours, &sdk}) {
        benchmark::RegisterBenchmark(("tools_call/" + w + "/" + p->name + "/" + std::to_string(round)).c_str(),
                                     bm_round_trip, p, std::string("tools/call"), w + "-" + p->name, spin)
            ->UseRealTime()
            ->MinTime(2.0);
      }
      benchmark::RegisterBenchmark(("tools_call/" + w + "/floor/" + std::to_string(round)).c_str(), bm_floor, &floor,
                                   &ours, w + "-floor", spin)
          ->UseRealTime()
          ->MinTime(2.0);
    }
    // The same round trip without a tool (no hop to the pool), ours and the SDK's.
    for (const Peer* p : {&ours, &sdk}) {
      benchmark::RegisterBenchmark(("ping/" + w + "/" + p->name).c_str(), bm_round_trip, p, std::string("ping"),
                                   w + "-ping-" + p->name, spin)
          ->UseRealTime()
          ->MinTime(2.0);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (bool spin : spins) {
    const std::string w = spin ? "spin" : "block";
    auto fig = [&](const std::string& k) { return g_figures.count(w + "-" + k) ? g_figures[w + "-" + k] : std::pair{0.0, 0.0}; };
    auto [op50, orate] = fig("ours");
    auto [sp50, srate] = fig("sdk");
    if (op50 == 0 || sp50 == 0) continue;
    std::printf("%s, last round: p50 ours %.1f us, sdk %.1f us (ours/sdk %.3f, goal <= 0.3)\n", w.c_str(), op50, sp50,
                op50 / sp50);
    std::printf("%s, last round: calls/s ours %.0f, sdk %.0f (ours/sdk %.2f, goal >= 3)\n", w.c_str(), orate, srate,
                orate / srate);
    std::printf("%s, floor: p50 %.1f us (bare server, same bytes); ping p50 ours %.1f us, sdk %.1f us\n", w.c_str(),
                fig("floor").first, fig("ping-ours").first, fig("ping-sdk").first);
  }
  return 0;
}
