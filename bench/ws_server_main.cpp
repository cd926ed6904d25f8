// WebSocket servers for bench/ws_bench, run pinned as separate processes.
//
//   ws_server_main <port> <threads> ours   our HTTP server (one runtime per thread) upgrading
//                                          GET /ws: echo, and a text "flood N" is answered by N
//                                          binary frames of 100 bytes, written back to back, each
//                                          awaited; "flood N post" queues them with post_write
//                                          without waiting (what a fire-and-forget send does)
//   ws_server_main <port> 1 tcp            the floor: plain TCP, one thread per connection;
//                                          every 106 bytes read are answered by 102 bytes (a
//                                          100-byte frame each way); a first byte 'F' followed
//                                          by a 4-byte count N is answered by N such answers,
//                                          one write() each; a first byte 'S' followed by a
//                                          4-byte count N and a 4-byte size B is answered by N
//                                          binary frames of B bytes, one write() each
// Runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/async/async.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/http_upgrade.hpp"
#include "platform/httpd/router.hpp"
#include "platform/httpd/websocket_accept.hpp"

namespace {

using namespace malvoss::platform;

const std::string kPayload(100, 'o');

Awaitable<void> serve_ws(httpd::Request& req, httpd::Response& res) {
  auto conn = httpd::hijack(req, res);
  if (!conn) co_return;
  auto ctx = req.context();
  auto ws = co_await accept_websocket(ctx, std::move(conn->stream), httpd::upgrade_request(req));
  if (!ws) co_return;
  for (;;) {
    auto m = co_await ws->async_read(ctx);
    if (!m) co_return;
    if (m->type == WebSocketMessageType::Text && m->data.starts_with("flood ")) {
      const long n = std::atol(m->data.c_str() + 6);
      if (m->data.ends_with(" post")) {
        for (long i = 0; i < n; ++i) ws->post_write(ctx, WebSocketMessageType::Binary, kPayload, nullptr);
        continue;
      }
      for (long i = 0; i < n; ++i) {
        if (!co_await ws->async_write(ctx, WebSocketMessageType::Binary, kPayload)) co_return;
      }
      continue;
    }
    if (!co_await ws->async_write(ctx, m->type, m->data)) co_return;
  }
}

void tcp_conn(int fd) {
  char in[106];
  char out[102];
  std::memset(out, 'o', sizeof out);
  out[0] = static_cast<char>(0x82);
  out[1] = 100;
  auto read_exact = [&](char* p, std::size_t n) {
    while (n > 0) {
      auto got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  for (;;) {
    if (!read_exact(in, 1)) break;
    if (in[0] == 'F') {
      std::uint32_t n = 0;
      if (!read_exact(reinterpret_cast<char*>(&n), 4)) break;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (::write(fd, out, sizeof out) != static_cast<ssize_t>(sizeof out)) break;
      }
      continue;
    }
    if (in[0] == 'S') {
      std::uint32_t n = 0;
      std::uint32_t size = 0;
      if (!read_exact(reinterpret_cast<char*>(&n), 4) || !read_exact(reinterpret_cast<char*>(&size), 4)) break;
      std::string frame(1, static_cast<char>(0x82));
      if (size < 126) {
        frame.push_back(static_cast<char>(size));
      } else {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>((size >> 8) & 0xFF));
        frame.push_back(static_cast<char>(size & 0xFF));
      }
      frame.append(size, 'o');
      for (std::uint32_t i = 0; i < n; ++i) {
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
      }
      continue;
    }
    if (!read_exact(in + 1, sizeof in - 1)) break;
    if (::write(fd, out, sizeof out) != static_cast<ssize_t>(sizeof out)) break;
  }
  ::close(fd);
}

int tcp_floor(int port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 512) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(tcp_conn, fd).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <threads> ours|tcp\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[3];
  if (mode == "tcp") return tcp_floor(std::atoi(argv[1]));
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  IoShards shards(static_cast<std::size_t>(std::atoi(argv[2])));
  httpd::Router router;
  router.handle("GET /ws", serve_ws);
  httpd::Server server(shards, router.handler());
  if (auto st = server.listen("127.0.0.1:" + std::string(argv[1])); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  server.start();
  int sig = 0;
  sigwait(&stop, &sig);
  server.close();
  return 0;
}
