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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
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
    ::close(fd);
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + " failed");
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
