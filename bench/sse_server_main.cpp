// Server-sent event servers for bench/sse_bench, run pinned as separate processes.
//
//   sse_server_main <http port> <control port> <threads> ours    our HTTP server (one runtime
//                                                                 per thread) and SseHub
//   sse_server_main <http port> <control port> 1 epoll            the floor: one epoll thread,
//                                                                 one write() per delivery
//
// GET /events subscribes. Every line "<text>" received on the control port is published as
// "data: <text>\n\n". A control line "stats" is answered with "<subscribers> <open descriptors>
// <resident KiB>". Runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"
#include "platform/httpd/sse_hub.hpp"
#include "platform/httpd/sse_writer.hpp"

#include "floors/control.hpp"

namespace {

using namespace malvoss::platform;
using bench::control_loop;
using bench::listen_on;
using bench::open_fds;
using bench::rss_kib;

// Serves server-sent event streams in one of two ways, with lines from a control connection as the
// source of the events. In run_ours, each GET /events request subscribes to a hub and pumps frames
// to its client, a detached thread turns control lines into published frames, and the calling
// thread just waits for a stop signal. In run_epoll a single thread does all of it: it accepts,
// answers request heads, and writes each control line to every subscriber in turn. The mode
// argument read in main picks between them.
int run_ours(int http_port, int control_port, int threads) {
  // Blocked before any thread is started, because new threads inherit the mask. sigwait below
  // needs the signals blocked everywhere, or one could reach another thread and end the process by
  // its default action.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  IoShards shards(static_cast<std::size_t>(threads));
  httpd::SseHub hub;
  httpd::Router router;
  router.handle("GET /events", [&hub](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    // Subscribed before the response opens, so the subscription already exists when the client
    // sees the response head.
    auto sub = hub.subscribe({.queue = 1024, .overflow = httpd::SseOverflow::Drop});
    httpd::SseWriter sse(req, res);
    if (!co_await sse.open()) co_return;
    (void)co_await sse.pump(sub, system_clock(), std::chrono::seconds(15));
  });
  httpd::Server server(shards, router.handler());
  if (auto st = server.listen("127.0.0.1:" + std::to_string(http_port)); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  server.start();
  // Opened last: whoever gets through to the control port finds the HTTP port already listening.
  int lfd = listen_on(control_port);
  // The thread captures locals by reference, which holds only because this function never returns
  // once it is running.
  std::thread([&] {
    control_loop(
        lfd,
        [&](std::string_view line) -> std::string {
          std::string frame;
          // The 8 is "data: " (6) plus two newlines: "hi" becomes a 10-byte frame.
          frame.reserve(line.size() + 8);
          frame.append("data: ").append(line).append("\n\n");
          hub.publish(httpd::make_sse_frame(std::move(frame)));
          return {};
        },
        [](void* h) { return static_cast<httpd::SseHub*>(h)->subscribers(); }, &hub);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  server.close();
  // Ends the process without running destructors, so the hub is not destroyed under the detached
  // control thread.
  std::_Exit(0);
}

// ---- the floor ----

struct EpollFloor {
  int http_lfd = -1;
  int ep = -1;
  // Connections that were sent the response head. A descriptor is in pending or here, not in both.
  std::unordered_set<int> subs;
  std::unordered_set<int> pending;  // connected, request head not read yet
};

int run_epoll(int http_port, int control_port) {
  EpollFloor f;
  f.http_lfd = listen_on(http_port);
  int clfd = listen_on(control_port);
  f.ep = ::epoll_create1(0);
  // Level-triggered: whatever one accept or read leaves behind is reported again by the next wait,
  // so a single call per event is enough.
  auto add = [&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(f.ep, EPOLL_CTL_ADD, fd, &ev);
  };
  add(f.http_lfd);
  add(clfd);
  int control = -1;
  std::string cbuf;
  static const char kHead[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";
  std::vector<epoll_event> events(1024);
  char chunk[65536];
  for (;;) {
    // An interrupted wait returns -1, which skips the loop below and waits again.
    int n = ::epoll_wait(f.ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == f.http_lfd) {
        // Non-blocking, so a subscriber with a full send buffer cannot stall the only thread.
        int c = ::accept4(f.http_lfd, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        f.pending.insert(c);
        add(c);
      } else if (fd == clfd) {
        int c = ::accept(clfd, nullptr, nullptr);
        if (c < 0) continue;
        // One control connection at a time: a new one replaces the old.
        if (control >= 0) ::close(control);
        control = c;
        add(c);
      } else if (fd == control) {
        auto got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
          ::epoll_ctl(f.ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          control = -1;
          continue;
        }
        cbuf.append(chunk, static_cast<std::size_t>(got));
        std::size_t at = 0;
        // A read may end in the middle of a line. With "ab\ncd" in the buffer, "ab" is handled, at
        // becomes 3, and "cd" stays for the next read to complete.
        for (auto nl = cbuf.find('\n', at); nl != std::string::npos; nl = cbuf.find('\n', at)) {
          std::string_view line(cbuf.data() + at, nl - at);
          at = nl + 1;
          if (line == "stats") {
            auto reply = std::to_string(f.subs.size()) + " " + std::to_string(open_fds()) + " " +
                         std::to_string(rss_kib()) + "\n";
            (void)!::write(control, reply.data(), reply.size());
            continue;
          }
          std::string frame = "data: " + std::string(line) + "\n\n";
          for (int s : f.subs) (void)!::write(s, frame.data(), frame.size());
        }
        // Erased only after the loop, since each line is a view into this buffer.
        cbuf.erase(0, at);
      } else {
        auto got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
          ::epoll_ctl(f.ep, EPOLL_CTL_DEL, fd, nullptr);
          // The descriptor may be in either set. Both are cleared before the close, because the
          // kernel can hand the same number to the next connection.
          f.subs.erase(fd);
          f.pending.erase(fd);
          ::close(fd);
          continue;
        }
        // Only the first read gets the head, sent without its terminating NUL; later input is read
        // and discarded.
        if (f.pending.erase(fd) > 0) {  // the request head (one small read on loopback)
          (void)!::write(fd, kHead, sizeof kHead - 1);
          f.subs.insert(fd);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <http port> <control port> <threads> ours|epoll\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[4];
  // The thread count is not used here; any mode other than "epoll" runs our server.
  if (mode == "epoll") return run_epoll(std::atoi(argv[1]), std::atoi(argv[2]));
  return run_ours(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
}
