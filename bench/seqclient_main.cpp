// A sequential keep-alive HTTP/1.1 client for latency figures (bench/modelrouter_wrk.sh): one
// connection, one request at a time, so each figure is a round trip and nothing queues.
//
//   seqclient_main <port> <path> <body file> <requests> [header ...]
//
// POSTs the body <requests> times (after a tenth as many unmeasured) and prints
//   "p50_us <n> p99_us <n> ttfb_p50_us <n> ttfb_p99_us <n>"
// where a time is from the first byte sent to the whole response read, and TTFB to the first
// body byte (for a stream, the first event). Reads Content-Length and chunked bodies; reconnects
// when the server closes. Exits 1 on a non-2xx answer or a broken response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Conn {
  int port;
  int fd = -1;
  std::string buf;

  // Appends what the socket has; false on end of stream.
  bool fill() {
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "seqclient: %s\n", why.c_str());
    std::exit(1);
  }

  // One round trip; returns {total, ttfb} in microseconds.
  std::pair<long, long> round_trip(const std::string& request) {
    if (fd < 0) fd = dial(port);
    buf.clear();
    const auto t0 = Clock::now();
    for (std::size_t off = 0; off < request.size();) {
      ssize_t n = ::write(fd, request.data() + off, request.size() - off);
      if (n <= 0) fail("write failed");
      off += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) fail("connection closed before the response head");
    }
    std::string head = buf.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    int status = std::atoi(head.c_str() + 9);
    if (status < 200 || status > 299) fail("status " + std::to_string(status) + ": " + buf.substr(0, 600));
    buf.erase(0, head_end + 4);
    while (buf.empty()) {
      if (!fill()) break;
    }
    const auto t1 = Clock::now();
    bool keep = head.find("connection: close") == std::string::npos;
    if (auto cl = head.find("content-length:"); cl != std::string::npos) {
      std::size_t want = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      while (buf.size() < want) {
        if (!fill()) fail("short body");
      }
    } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
      std::size_t pos = 0;
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
          if (!fill()) fail("cut chunked body");
        }
        std::size_t size = std::strtoul(buf.c_str() + pos, nullptr, 16);
        while (buf.size() < eol + 2 + size + 2) {
          if (!fill()) fail("cut chunk");
        }
        pos = eol + 2 + size + 2;
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      keep = false;
    }
    const auto t2 = Clock::now();
    if (!keep) {
      ::close(fd);
      fd = -1;
    }
    using us = std::chrono::microseconds;
    return {std::chrono::duration_cast<us>(t2 - t0).count(), std::chrono::duration_cast<us>(t1 - t0).count()};
  }
};

long pct(std::vector<long> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <port> <path> <body file> <requests> [header ...]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  const int n = std::atoi(argv[4]);
  std::string req = std::string("POST ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (int i = 5; i < argc; ++i) req += std::string(argv[i]) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Conn c{std::atoi(argv[1]), -1, {}};
  for (int i = 0; i < std::max(1, n / 10); ++i) c.round_trip(req);
  std::vector<long> total, ttfb;
  for (int i = 0; i < n; ++i) {
    auto [t, f] = c.round_trip(req);
    total.push_back(t);
    ttfb.push_back(f);
  }
  std::printf("p50_us %ld p99_us %ld ttfb_p50_us %ld ttfb_p99_us %ld\n", pct(total, 0.5), pct(total, 0.99),
              pct(ttfb, 0.5), pct(ttfb, 0.99));
  return 0;
}
