// What the network benchmarks share: pinned helper processes (our servers, the node peers and
// the floors), blocking loopback sockets and percentiles. Later benchmarks of the same paths
// (agent transport, terminals, the event stream) reuse these rather than building their own.
//
// Cores: servers run on MALVOSS_BENCH_SERVER_CPUS (default "0"; "0-3" for four), clients on
// MALVOSS_BENCH_CLIENT_CPUS (default "4-5"), both as taskset lists.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace bench {

namespace fs = std::filesystem;

inline const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path().parent_path();

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
inline std::string server_cpus() { return env_or("MALVOSS_BENCH_SERVER_CPUS", "0"); }
inline std::string client_cpus() { return env_or("MALVOSS_BENCH_CLIENT_CPUS", "4-5"); }

// The cores of a taskset list ("4-5", "0,2").
inline std::vector<int> cpu_list(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int a = std::stoi(part.substr(0, dash));
    int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
    for (int c = a; c <= b; ++c) out.push_back(c);
  }
  return out;
}

inline void pin_this_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}
// Any core of a taskset list; threads this thread starts afterwards inherit it.
inline void pin_this_thread(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpu_list(list)) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The directory of this executable: the helper programs are built beside it.
inline fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A helper process pinned with taskset, stopped when this goes away.
struct Peer {
  std::uint16_t port = 0;
  std::uint16_t port2 = 0;  // a second port (control), when the peer has one
  std::optional<malvoss::testing::ChildProcess> proc;

  // `argv` may name {port} and {port2}; they are replaced by free ports.
  static Peer start(const std::string& cpus, std::vector<std::string> argv, bool second_port = false) {
    Peer p;
    p.port = *malvoss::testing::free_port();
    if (second_port) p.port2 = *malvoss::testing::free_port();
    for (auto& a : argv) {
      if (a == "{port}") a = std::to_string(p.port);
      if (a == "{port2}") a = std::to_string(p.port2);
    }
    argv.insert(argv.begin(), {"taskset", "-c", cpus});
    auto log = fs::temp_directory_path() / ("malvoss-bench-peer-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(p.port) + ".log");
    auto child = malvoss::testing::ChildProcess::spawn(
        {.argv = std::move(argv), .env = {{"NODE_PATH", (kRoot / "testing/node_modules").string()}}, .log = log});
    if (!child) throw std::runtime_error(child.error().message());
    p.proc.emplace(std::move(*child));
    if (auto st = malvoss::testing::wait_for_port(p.port, std::chrono::seconds(20), &*p.proc); !st) {
      throw std::runtime_error(st.error().message());
    }
    if (second_port) {
      if (auto st = malvoss::testing::wait_for_port(p.port2, std::chrono::seconds(20), &*p.proc); !st) {
        throw std::runtime_error(st.error().message());
      }
    }
    fs::remove(log);  // the child keeps its descriptor; nothing is left behind
    return p;
  }

  pid_t pid() const { return proc ? proc->pid() : -1; }
};

// The processes a peer started under taskset: the one child of the taskset pid (exec'd in place).
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream rest(s.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 13) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

// ---- blocking loopback sockets ----

inline int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n <= 0) throw std::runtime_error("write failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline void read_exact(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    auto got = ::read(fd, buf, n);
    if (got <= 0) throw std::runtime_error("read failed");
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Reads an HTTP answer head; returns the bytes after it.
inline std::string read_head(int fd, std::string_view want_status) {
  std::string in;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("read of the answer head failed");
    in.append(buf, static_cast<std::size_t>(n));
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (in.compare(0, want_status.size(), want_status) != 0) throw std::runtime_error("answer: " + in.substr(0, 40));
    return in.substr(end + 4);
  }
}

// A client-side WebSocket frame (FIN, masked with a fixed key: the floors and our peers unmask).
inline std::string masked_frame(unsigned char op, std::string_view payload) {
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string out;
  out.push_back(static_cast<char>(0x80 | op));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// Opens a WebSocket on `path`; returns the socket and any bytes read past the handshake.
// `headers` are extra "Name: value\r\n" lines.
inline std::pair<int, std::string> ws_connect(std::uint16_t port, std::string_view path, std::string_view headers = {}) {
  int fd = connect_tcp(port);
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                    "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + std::string(headers) + "\r\n";
  write_all(fd, req);
  return {fd, read_head(fd, "HTTP/1.1 101")};
}

// Counts server frames (unmasked, any length) in a byte stream.
struct FrameCounter {
  std::vector<char> buf = std::vector<char>(1 << 18);
  std::size_t have = 0;
  std::uint64_t frames = 0;

  void consume() {
    std::size_t at = 0;
    while (have - at >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
      std::uint64_t len = p[1] & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        if (have - at < 4) break;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (have - at < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
        head = 10;
      }
      if (have - at < head + len) break;
      at += head + len;
      ++frames;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
};

// Sends `request`, then reads until `want` frames arrived; frames/s from the request on, 0 when
// the socket stopped first. `progress`, when given, follows the count (and is notified).
inline double one_way(int fd, std::string_view leftover, std::string_view request, std::uint64_t want,
                      std::atomic<std::uint64_t>* progress = nullptr) {
  FrameCounter fc;
  std::memcpy(fc.buf.data(), leftover.data(), leftover.size());
  fc.have = leftover.size();
  auto t0 = std::chrono::steady_clock::now();
  write_all(fd, request);
  while (fc.frames < want) {
    auto n = ::read(fd, fc.buf.data() + fc.have, fc.buf.size() - fc.have);
    if (n <= 0) break;
    fc.have += static_cast<std::size_t>(n);
    fc.consume();
    if (progress) {
      progress->store(fc.frames, std::memory_order_release);
      progress->notify_all();
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return fc.frames == want ? static_cast<double>(want) / secs : 0;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
inline Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

}  // namespace bench

// ---- server-sent event subscribers and the control port of the fan-out servers ----

namespace bench {

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The control connection of a fan-out server (bench/floors/control.hpp): publishes and asks
// for stats.
struct Control {
  int fd;
  explicit Control(std::uint16_t port) : fd(connect_tcp(port)) {}
  ~Control() { ::close(fd); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  struct Stats {
    long subs = 0, fds = 0, rss_kib = 0;
  };
  std::string line() {
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  // A request whose answer is one line.
  std::string ask(std::string_view what) {
    write_all(fd, std::string(what) + "\n");
    return line();
  }
  Stats stats() {
    Stats s;
    std::sscanf(ask("stats").c_str(), "%ld %ld %ld", &s.subs, &s.fds, &s.rss_kib);
    return s;
  }
  // Polls until the server counts `subs` subscribers (`tries` x 10 ms at most).
  Stats wait_subs(long subs, int tries = 1000) {
    Stats s;
    for (int i = 0; i < tries; ++i) {
      s = stats();
      if (s.subs == subs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
  }
};

// Subscribers spread over one thread per client core, each reading its sockets through epoll.
// Each sends `request` and counts the events whose "data: " line holds, after `marker`,
// "<seq> <publish time in ns>" (the publish time taken from now_ns()); an "event: resync"
// frame counts as a resync.
class SseSubscribers {
 public:
  SseSubscribers(std::uint16_t port, int count,
                 std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::string marker = {})
      : request_(std::move(request)), marker_(std::move(marker)) {
    auto cpus = cpu_list(client_cpus());
    for (std::size_t t = 0; t < cpus.size(); ++t) {
      int share = count / static_cast<int>(cpus.size()) +
                  (static_cast<int>(t) < count % static_cast<int>(cpus.size()) ? 1 : 0);
      workers_.push_back(std::make_unique<Worker>());
      auto* w = workers_.back().get();
      w->thread = std::thread([this, w, port, share, cpu = cpus[t]] { w->run(*this, port, share, cpu); });
    }
    for (auto& w : workers_) {
      while (!w->ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~SseSubscribers() {
    stop_ = true;
    for (auto& w : workers_) w->thread.join();
  }
  std::uint64_t delivered() const {
    std::uint64_t n = 0;
    for (auto& w : workers_) n += w->delivered.load(std::memory_order_relaxed);
    return n;
  }
  std::uint64_t resynced() const {
    std::uint64_t n = 0;
    for (auto& w : workers_) n += w->resynced.load(std::memory_order_relaxed);
    return n;
  }
  std::vector<double> latencies_ms() {
    stop_ = true;
    std::vector<double> all;
    for (auto& w : workers_) {
      w->thread.join();
      all.insert(all.end(), w->lat_ms.begin(), w->lat_ms.end());
    }
    workers_.clear();
    return all;
  }

 private:
  struct Conn {
    int fd = -1;
    bool head = false;
    std::string carry;
  };
  struct Worker {
    std::thread thread;
    std::atomic<bool> ready{false};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> resynced{0};
    std::vector<double> lat_ms;

    void run(const SseSubscribers& o, std::uint16_t port, int share, int cpu) {
      pin_this_thread(cpu);
      int ep = ::epoll_create1(0);
      std::vector<Conn> conns(static_cast<std::size_t>(share));
      int heads = 0;
      std::vector<epoll_event> events(1024);
      std::vector<char> buf(1 << 16);
      auto drain = [&](Conn& c) {
        for (;;) {
          auto n = ::read(c.fd, buf.data(), buf.size());
          if (n <= 0) return;
          c.carry.append(buf.data(), static_cast<std::size_t>(n));
          std::size_t at = 0;
          if (!c.head) {
            auto end = c.carry.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            c.head = true;
            ++heads;
            at = end + 4;
          }
          const auto now = now_ns();
          std::uint64_t got = 0;
          for (;;) {
            auto end = c.carry.find("\n\n", at);
            if (end == std::string::npos) break;
            std::string_view frame(c.carry.data() + at, end - at);
            at = end + 2;
            if (frame.find("event: resync") != std::string_view::npos) {
              resynced.fetch_add(1, std::memory_order_relaxed);
              continue;
            }
            auto d = frame.find("data: ");
            if (d == std::string_view::npos) continue;  // a comment
            auto m = o.marker_.empty() ? d + 6 : frame.find(o.marker_, d);
            if (m == std::string_view::npos) continue;
            if (!o.marker_.empty()) m += o.marker_.size();
            long long seq = 0, ts = 0;
            std::sscanf(std::string(frame.substr(m, 48)).c_str(), "%lld %lld", &seq, &ts);
            lat_ms.push_back(static_cast<double>(now - ts) / 1e6);
            ++got;
          }
          c.carry.erase(0, at);
          delivered.fetch_add(got, std::memory_order_relaxed);
        }
      };
      // Connect in batches so that the server's accept backlog never overflows.
      constexpr int kBatch = 256;
      for (int i = 0; i < share; i += kBatch) {
        for (int j = i; j < std::min(share, i + kBatch); ++j) {
          auto& c = conns[static_cast<std::size_t>(j)];
          c.fd = connect_tcp(port);
          write_all(c.fd, o.request_);
          ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = &c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
        while (heads < std::min(share, i + kBatch)) {
          int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
          for (int k = 0; k < n; ++k) drain(*static_cast<Conn*>(events[static_cast<std::size_t>(k)].data.ptr));
        }
      }
      ready = true;
      while (!o.stop_.load()) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
        for (int k = 0; k < n; ++k) drain(*static_cast<Conn*>(events[static_cast<std::size_t>(k)].data.ptr));
      }
      for (auto& c : conns) ::close(c.fd);
      ::close(ep);
    }
  };

  std::string request_;
  std::string marker_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace bench
