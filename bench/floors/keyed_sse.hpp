// The epoll SSE floor with one stream per connection instead of one broadcast: a single epoll
// thread accepts, reads each request whole (head and Content-Length body), asks `key` which
// stream it names and answers the bare event-stream head. `send` writes one frame with one
// write() to that stream's connection, from any thread. Runs in the benchmark's own process so
// that a floor feeding it (bare libnats subscriptions) is measured beside the server under test.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control.hpp"

namespace bench {

class KeyedSseFloor {
 public:
  // `key` gives the stream index (below `streams`) a request names, or -1 to close it.
  KeyedSseFloor(int port, int streams, std::function<int(std::string_view request)> key)
      : key_(std::move(key)), fds_(static_cast<std::size_t>(streams)) {
    for (auto& f : fds_) f.store(-1);
    lfd_ = listen_on(port);
    ep_ = ::epoll_create1(0);
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK);
    add(lfd_);
    add(stop_fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~KeyedSseFloor() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, _] : pending_) ::close(fd);
    for (auto& f : fds_) {
      if (f.load() >= 0) ::close(f.load());
    }
    ::close(lfd_);
    ::close(stop_fd_);
    ::close(ep_);
  }
  KeyedSseFloor(const KeyedSseFloor&) = delete;
  KeyedSseFloor& operator=(const KeyedSseFloor&) = delete;

  int subscribers() const { return subs_.load(); }
  void send(int stream, std::string_view frame) {
    const int fd = fds_[static_cast<std::size_t>(stream)].load(std::memory_order_acquire);
    if (fd >= 0) (void)!::write(fd, frame.data(), frame.size());
  }

 private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void drop(int fd) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    pending_.erase(fd);
    for (auto& f : fds_) {
      int want = fd;
      if (f.compare_exchange_strong(want, -1)) subs_.fetch_sub(1);
    }
    ::close(fd);
  }
  // The request is whole once its head and Content-Length bytes of body arrived.
  static bool whole(const std::string& in) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t len = 0;
    auto cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) len = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    return in.size() >= end + 4 + len;
  }
  void run() {
    static const char kHead[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
        "keep-alive\r\n\r\n";
    std::vector<epoll_event> events(1024);
    char chunk[65536];
    for (;;) {
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == stop_fd_) return;
        if (fd == lfd_) {
          int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) continue;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pending_[c];
          add(c);
          continue;
        }
        auto got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
          drop(fd);
          continue;
        }
        auto p = pending_.find(fd);
        if (p == pending_.end()) continue;  // a stream's client says nothing more
        p->second.append(chunk, static_cast<std::size_t>(got));
        if (!whole(p->second)) continue;
        const int k = key_(p->second);
        pending_.erase(p);
        if (k < 0 || k >= static_cast<int>(fds_.size())) {
          drop(fd);
          continue;
        }
        (void)!::write(fd, kHead, sizeof kHead - 1);
        fds_[static_cast<std::size_t>(k)].store(fd, std::memory_order_release);
        subs_.fetch_add(1);
      }
    }
  }

  std::function<int(std::string_view)> key_;
  std::vector<std::atomic<int>> fds_;
  std::map<int, std::string> pending_;  // connected, request not whole yet
  std::atomic<int> subs_{0};
  int lfd_ = -1, ep_ = -1, stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace bench
