// The browser terminal socket of the control-plane server, beside the npm "ws" server and plain
// TCP in one run (cores and helpers: bench/floors/peers.hpp).
//
//   output:    "pty.output" events published on the in-process bus, the way the agent gateway
//              publishes a node's terminal output, reach a raw C++ reader as binary frames
//              through the real server (in this process, its threads on the server cores) at
//              1 KiB and 32 KiB; the publisher keeps at most half the socket's queue in flight,
//              since the socket drops what does not fit. The npm "ws" server sends the same
//              frames from memory ("flood N BYTES"); the floor writes them to a plain socket.
//              frames/s and MB/s of payload.
//              The same frames also come from the node agent as "pty.output" event frames on its
//              link (AgentOutput), the way a terminal's output reaches the control plane.
//   keystroke: one byte as a binary message; the socket sends it to the node agent (RawAgent, a
//              plain blocking socket like the floor's agent) as "pty.write", the agent sends it
//              back as a "pty.output" event frame, the socket writes it to the browser; p50/p99 in µs. The floor is the same two hops over
//              plain TCP: browser → relay (7 bytes), relay → agent (kAgentRequest bytes),
//              agent → relay (kAgentEvent bytes), relay → browser (3 bytes).
//
// Alternating rounds with medians:
//   terminal_socket_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                         --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentd/protocol/frame.hpp"
#include "agentd/protocol/methods.hpp"
#include "agentd/protocol/payloads.hpp"
#include "controlplane/api/api_test_support.hpp"
#include "floors/peers.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/encoding.hpp"

namespace {

namespace api = malvoss::controlplane::api::testing;
using malvoss::platform::Context;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 10000;
// Roughly the sizes of the agent link's "pty.write" request and "pty.output" event frames.
constexpr std::size_t kAgentRequest = 120;
constexpr std::size_t kAgentEvent = 240;
// Events in flight at most: half the socket's 1,024 queue slots.
constexpr std::uint64_t kWindow = 512;

std::int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }
int client_cpu() { return bench::cpu_list(bench::client_cpus()).front(); }

// A node agent on a plain blocking socket, like the floor's agent: it answers every request at
// once, and a "pty.write" first comes back as the terminal's output event, in the same network
// write as the answer (a real agent's output reaches the control plane on the same link). The
// library client would add its own thread hops to every keystroke; this one costs what the
// floor's agent costs.
class RawAgent {
 public:
  RawAgent(api::ApiTestServer& srv, std::uint16_t port, std::atomic<std::int64_t>* write_seen)
      : write_seen_(write_seen) {
    auto [fd, leftover] = bench::ws_connect(
        port, "/api/agent/connect", "Authorization: Bearer " + std::string(api::kTestEnrollmentToken) + "\r\n");
    fd_ = fd;
    in_ = std::move(leftover);
    bench::write_all(fd_, bench::masked_frame(1, R"({"type":"hello","id":"h1","params":{"node_name":"bench",)"
                                                 R"("agent_version":"test","os":"linux","arch":"amd64",)"
                                                 R"("capabilities":[],"workspace_roots":[]}})"));
    auto welcome = next_text();
    auto f = malvoss::platform::json::decode<Frame>(welcome);
    if (!f || f->type != "welcome") throw std::runtime_error("agent: no welcome: " + welcome);
    auto id = malvoss::platform::json::decode<malvoss::agentd::protocol::WelcomeResult>(f->result.text);
    if (!id) throw std::runtime_error("agent: bad welcome: " + welcome);
    node_id_ = id->node_id;
    // The output event of a keystroke around its data, as output_frame() writes it.
    const auto sample = unmasked(output_frame(malvoss::platform::json::RawJson{"null"}));
    const auto at = sample.find(R"("data":null)");
    if (at == std::string::npos) throw std::runtime_error("agent: no data member in " + sample);
    event_head_ = sample.substr(0, at + 7);
    event_tail_ = sample.substr(at + 11);
    for (int i = 0; i < 500 && !srv.server().registry().connection(node_id_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!srv.server().registry().connection(node_id_)) throw std::runtime_error("agent: never registered");
    reader_ = std::thread([this] { serve(); });
  }
  ~RawAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  const std::string& node_id() const { return node_id_; }
  // Frames as the agent's own output, in one network write beside the answers.
  void write(std::string_view frames) {
    std::lock_guard lk(write_mu_);
    bench::write_all(fd_, frames);
  }
  // The link frame of a "pty.output" event with this data: {"pty_id","data"(base64)}.
  std::string output_frame(malvoss::platform::json::RawJson data) const {
    Frame ev;
    ev.type = "event";
    ev.event.emplace();
    ev.event->node_id = node_id_;
    ev.event->session_id = "s1";
    ev.event->type = "pty.output";
    ev.event->data = std::move(data);
    ev.event->time = malvoss::platform::ZonedTime{malvoss::platform::system_clock().now()};
    return bench::masked_frame(1, *malvoss::platform::json::encode(ev));
  }
  bool attached(const std::string& pty) {
    std::lock_guard lk(mu_);
    return std::find(attached_.begin(), attached_.end(), pty) != attached_.end();
  }

 private:
  using Frame = malvoss::agentd::protocol::Frame;
  // The payload of the next text frame from the server (control frames skipped).
  std::string next_text() {
    char buf[1 << 16];
    for (;;) {
      if (in_.size() >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
        std::uint64_t len = p[1] & 0x7F;
        std::size_t head = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (std::uint64_t{p[2]} << 8) | p[3];
          head = 4;
        } else if (len == 127 && in_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
          head = 10;
        } else if (len >= 126) {
          head = 0;
        }
        if (head != 0 && in_.size() >= head + len) {
          const unsigned op = p[0] & 0x0F;
          std::string payload = in_.substr(head, static_cast<std::size_t>(len));
          in_.erase(0, head + static_cast<std::size_t>(len));
          if (op == 8) throw std::runtime_error("agent: closed");
          if (op == 1) return payload;
          continue;
        }
      }
      auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("agent: read failed");
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // A "pty.write" request as the server writes it, {"type":"request","id":ID,"method":"pty.write",
  // "params":PARAMS}, answered by string splicing alone: the floor's agent parses nothing either,
  // so a keystroke's time is the control plane's. Nullopt: take the general way.
  std::optional<std::string> answer_write(std::string_view text) const {
    static constexpr std::string_view kHead = R"({"type":"request","id":")";
    static constexpr std::string_view kMethod = R"(","method":"pty.write","params":)";
    if (!text.starts_with(kHead) || !text.ends_with('}')) return std::nullopt;
    const auto id_end = text.find('"', kHead.size());
    if (id_end == std::string_view::npos || text.compare(id_end, kMethod.size(), kMethod) != 0) return std::nullopt;
    const auto id = text.substr(kHead.size(), id_end - kHead.size());
    const auto params = text.substr(id_end + kMethod.size(), text.size() - 1 - id_end - kMethod.size());
    write_seen_->store(ns(Clock::now()));
    std::string ev = event_head_;
    ev.append(params).append(event_tail_);
    std::string reply = R"({"type":"response","id":")";
    reply.append(id).append(R"(","result":null})");
    return bench::masked_frame(1, ev) + bench::masked_frame(1, reply);
  }

  void serve() {
    try {
      for (;;) {
        auto text = next_text();
        if (auto out = answer_write(text)) {
          write(*out);
          continue;
        }
        auto f = malvoss::platform::json::decode<Frame>(text);
        if (!f || f->type != "request") continue;
        std::string out;
        if (f->method == malvoss::agentd::protocol::kPtyWrite.name) {
          write_seen_->store(ns(Clock::now()));
          // The write's parameters are exactly an output event's data.
          out += output_frame(f->params);
        } else if (f->method == malvoss::agentd::protocol::kPtyAttach.name) {
          auto ref = malvoss::platform::json::decode<malvoss::agentd::protocol::PTYIDParams>(f->params.text);
          std::lock_guard lk(mu_);
          if (ref) attached_.push_back(ref->pty_id);
        }
        Frame reply;
        reply.type = "response";
        reply.id = f->id;
        reply.result = malvoss::platform::json::RawJson{"null"};
        out += bench::masked_frame(1, *malvoss::platform::json::encode(reply));
        write(out);
      }
    } catch (const std::exception&) {
    }
  }

  // The payload of a frame made by bench::masked_frame.
  static std::string unmasked(const std::string& frame) {
    const std::size_t head = (static_cast<unsigned char>(frame[1]) & 0x7F) == 126 ? 8 : 6;
    std::string out = frame.substr(head);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ frame[head - 4 + i % 4]);
    return out;
  }

  int fd_ = -1;
  std::string event_head_;
  std::string event_tail_;
  std::string in_;
  std::string node_id_;
  std::atomic<std::int64_t>* write_seen_;
  std::mutex mu_;
  std::mutex write_mu_;
  std::vector<std::string> attached_;
  std::thread reader_;
};

// The control-plane server with one node that echoes "pty.write" as output.
struct ControlPlane {
  std::unique_ptr<api::ApiTestServer> srv;
  std::unique_ptr<RawAgent> agent;
  std::uint16_t port = 0;
  std::atomic<int> sockets{0};
  // When the agent last saw a "pty.write" (ns of Clock): a keystroke's time splits into
  // browser → agent and agent → browser.
  std::atomic<std::int64_t> write_seen{0};

  static ControlPlane& get() {
    static ControlPlane* cp = [] {
      auto* c = new ControlPlane;
      // The server's and the agent's threads inherit the server cores.
      cpu_set_t saved;
      sched_getaffinity(0, sizeof saved, &saved);
      bench::pin_this_thread(bench::server_cpus());
      api::ApiTestServerOptions o;
      o.local_admin = true;  // loopback callers act as the administrator: no sign-in
      o.heartbeat_timeout = std::chrono::hours(1);  // the bench's node sends no heartbeats
      // One accepting runtime per server core, the server's own rule applied to the cores it
      // is given here (the test fixture's fixed two would put a second thread on one core).
      const auto cores = bench::cpu_list(bench::server_cpus()).size();
      o.server = [cores](malvoss::controlplane::ServerOptions& s) { s.shards = cores; };
      c->srv = std::make_unique<api::ApiTestServer>(std::move(o));
      const auto& addr = c->srv->address();
      c->port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
      c->agent = std::make_unique<RawAgent>(*c->srv, c->port, &c->write_seen);
      sched_setaffinity(0, sizeof saved, &saved);
      return c;
    }();
    return *cp;
  }

  // A socket on a terminal of its own, once the node has been asked to attach it.
  std::pair<int, std::string> open(const std::string& pty) {
    auto conn = bench::ws_connect(port, "/api/pty/" + agent->node_id() + "/s1/" + pty + "/ws");
    for (int i = 0; i < 1000; ++i) {
      if (agent->attached(pty)) return conn;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the node never saw pty.attach");
  }
  std::string next_pty(const char* prefix) { return prefix + std::to_string(++sockets); }
};

bench::Peer& node() {
  static bench::Peer p =
      bench::Peer::start(bench::server_cpus(), {"node", (bench::kRoot / "bench/floors/ws_peer.js").string(), "server", "{port}"});
  return p;
}
bench::Peer& tcp_floor() {
  static bench::Peer p =
      bench::Peer::start(bench::server_cpus(), {(bench::bin_dir() / "ws_server_main").string(), "{port}", "1", "tcp"});
  return p;
}

void report_rate(benchmark::State& state, double rate, std::size_t bytes) {
  if (rate == 0) return state.SkipWithError("the frames did not arrive whole");
  state.counters["frames_per_s"] = rate;
  state.counters["MB_per_s"] = rate * static_cast<double>(bytes) / 1e6;
}

std::uint64_t frames_for(std::size_t bytes) { return bytes <= 1024 ? 200000 : 20000; }

// One round of output on a socket of its own for terminal `pty`: the reader (on the client core)
// counts `n` frames while `send(k)` (on the server cores) sends the next k at most `batch`,
// never more than kWindow in flight. Frames per second, 0 when some went missing.
template <class Send>
double output_rate(benchmark::State& state, const std::string& pty, std::uint64_t n, std::uint64_t batch, Send send) {
  auto [fd, leftover] = ControlPlane::get().open(pty);
  timeval tv{10, 0};  // a dropped event would leave the reader waiting
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<std::uint64_t> got{0};
  double rate = 0;
  for (auto _ : state) {
    std::thread reader([&, fd = fd, leftover = leftover] {
      bench::pin_this_thread(client_cpu());
      rate = bench::one_way(fd, leftover, {}, n, &got);
      got.store(n);  // releases the sender even when frames went missing
      got.notify_all();
    });
    std::thread sender([&] {
      bench::pin_this_thread(bench::server_cpus());
      for (std::uint64_t i = 0; i < n; i += batch) {
        for (auto g = got.load(std::memory_order_acquire); i + batch > g + kWindow;
             g = got.load(std::memory_order_acquire)) {
          if (g >= n) return;
          got.wait(g);
        }
        if (!send(std::min(batch, n - i))) return;
      }
    });
    sender.join();
    reader.join();
  }
  ::close(fd);
  return rate;
}

void BM_Output_Ours(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  auto& cp = ControlPlane::get();
  const std::string pty = cp.next_pty("o");
  const auto node_id = cp.agent->node_id();
  auto subject = malvoss::messaging::control_plane_pty_subject(node_id, pty);
  if (!subject) return state.SkipWithError(subject.error().message().c_str());
  const std::string data = malvoss::platform::base64::Std.encode(std::string(bytes, 'o'));
  const std::string event = R"({"node_id":")" + node_id + R"(","session_id":"s1","type":"pty.output","data":{"pty_id":")" +
                            pty + R"(","data":")" + data + R"("},"time":"2026-01-01T00:00:00Z"})";
  const auto ctx = Context::background();
  report_rate(state, output_rate(state, pty, frames_for(bytes), 1, [&](std::uint64_t) {
                return cp.srv->bus().publish_core(ctx, *subject, event).has_value();
              }),
              bytes);
}

// The same output the way a node sends it: "pty.output" event frames on the agent link, which
// the control plane publishes on its bus for the socket (kWriteFrames frames per agent write).
void BM_AgentOutput_Ours(benchmark::State& state) {
  constexpr std::uint64_t kWriteFrames = 16;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  auto& cp = ControlPlane::get();
  const std::string pty = cp.next_pty("a");
  const std::string frame = cp.agent->output_frame(malvoss::platform::json::RawJson{
      R"({"pty_id":")" + pty + R"(","data":")" + malvoss::platform::base64::Std.encode(std::string(bytes, 'o')) + R"("})"});
  std::string batch;
  for (std::uint64_t i = 0; i < kWriteFrames; ++i) batch += frame;
  report_rate(state, output_rate(state, pty, frames_for(bytes), kWriteFrames, [&](std::uint64_t k) {
                cp.agent->write(std::string_view(batch).substr(0, k * frame.size()));
                return true;
              }),
              bytes);
}

void BM_Output_Node(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::uint64_t n = frames_for(bytes);
  double rate = 0;
  std::thread reader([&] {
    bench::pin_this_thread(client_cpu());
    auto [fd, leftover] = bench::ws_connect(node().port, "/");
    rate = bench::one_way(fd, leftover, bench::masked_frame(1, "flood " + std::to_string(n) + " " + std::to_string(bytes)),
                          n);
    ::close(fd);
  });
  for (auto _ : state) reader.join();
  report_rate(state, rate, bytes);
}

void BM_Output_TcpFloor(benchmark::State& state) {
  const auto bytes = static_cast<std::uint32_t>(state.range(0));
  const auto n = static_cast<std::uint32_t>(frames_for(bytes));
  double rate = 0;
  std::thread reader([&] {
    bench::pin_this_thread(client_cpu());
    int fd = bench::connect_tcp(tcp_floor().port);
    std::string req = "S";
    req.append(reinterpret_cast<const char*>(&n), 4);
    req.append(reinterpret_cast<const char*>(&bytes), 4);
    rate = bench::one_way(fd, {}, req, n);
    ::close(fd);
  });
  for (auto _ : state) reader.join();
  report_rate(state, rate, bytes);
}

void report_latency(benchmark::State& state, std::vector<double> samples) {
  if (samples.size() != kRoundTrips) return state.SkipWithError("round trips failed");
  auto p = bench::percentiles(std::move(samples));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

void BM_Keystroke_Ours(benchmark::State& state) {
  auto& cp = ControlPlane::get();
  auto [fd, leftover] = cp.open(cp.next_pty("k"));
  std::vector<double> samples, to_agent, from_agent;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    std::thread client([&, fd = fd] {
      bench::pin_this_thread(client_cpu());
      const std::string key = bench::masked_frame(2, "k");
      char echo[3];
      try {
        for (int i = 0; i < kRoundTrips; ++i) {
          auto t0 = Clock::now();
          bench::write_all(fd, key);
          bench::read_exact(fd, echo, sizeof echo);
          const auto t1 = Clock::now();
          samples.push_back(us_since(t0));
          to_agent.push_back(static_cast<double>(cp.write_seen.load() - ns(t0)) / 1e3);
          from_agent.push_back(static_cast<double>(ns(t1) - cp.write_seen.load()) / 1e3);
        }
      } catch (const std::exception&) {
      }
    });
    client.join();
  }
  ::close(fd);
  state.counters["to_agent_p50_us"] = bench::percentiles(std::move(to_agent)).p50;
  state.counters["from_agent_p50_us"] = bench::percentiles(std::move(from_agent)).p50;
  report_latency(state, std::move(samples));
}

// The floor: browser ⇄ relay ⇄ agent over plain loopback sockets, relay and agent on the server
// cores.
void BM_Keystroke_TcpFloor(benchmark::State& state) {
  auto listen_on = [](std::uint16_t& port) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(l, 1);
    port = ntohs(addr.sin_port);
    return l;
  };
  auto accept_nodelay = [](int l) {
    int fd = ::accept(l, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  };
  std::uint16_t relay_port = 0, agent_port = 0;
  int relay_l = listen_on(relay_port);
  int agent_l = listen_on(agent_port);
  std::thread agent([&] {
    bench::pin_this_thread(bench::server_cpus());
    int fd = accept_nodelay(agent_l);
    std::vector<char> in(kAgentRequest);
    const std::string out(kAgentEvent, 'e');
    try {
      for (;;) {
        bench::read_exact(fd, in.data(), in.size());
        bench::write_all(fd, out);
      }
    } catch (const std::exception&) {
    }
    ::close(fd);
  });
  std::thread relay([&] {
    bench::pin_this_thread(bench::server_cpus());
    int browser = accept_nodelay(relay_l);
    int up = bench::connect_tcp(agent_port);
    char key[7];
    std::vector<char> event(kAgentEvent);
    const std::string request(kAgentRequest, 'r');
    const std::string echo("\x82\x01k", 3);
    try {
      for (;;) {
        bench::read_exact(browser, key, sizeof key);
        bench::write_all(up, request);
        bench::read_exact(up, event.data(), event.size());
        bench::write_all(browser, echo);
      }
    } catch (const std::exception&) {
    }
    ::close(up);
    ::close(browser);
  });
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    std::thread client([&] {
      bench::pin_this_thread(client_cpu());
      int fd = bench::connect_tcp(relay_port);
      const std::string key = bench::masked_frame(2, "k");
      char echo[3];
      for (int i = 0; i < kRoundTrips; ++i) {
        auto t0 = Clock::now();
        bench::write_all(fd, key);
        bench::read_exact(fd, echo, sizeof echo);
        samples.push_back(us_since(t0));
      }
      ::close(fd);
    });
    client.join();
  }
  relay.join();
  agent.join();
  ::close(relay_l);
  ::close(agent_l);
  report_latency(state, std::move(samples));
}

BENCHMARK(BM_Output_Ours)->Arg(1024)->Arg(32768)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentOutput_Ours)->Arg(1024)->Arg(32768)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Output_Node)->Arg(1024)->Arg(32768)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Output_TcpFloor)->Arg(1024)->Arg(32768)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Keystroke_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Keystroke_TcpFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
