// The control port of the fan-out servers (bench/*_server_main): a loopback listener whose
// lines are either "stats" (answered with "<subscribers> <open descriptors> <resident KiB>")
// or something to publish.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

inline int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

inline std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Reads control lines from one connection at a time and hands each other line to `on_line`,
// which returns a reply line ("" for none). With `wait_readable`, each read follows a poll()
// that saw data, as an epoll loop reads (the floors do): a blocking read woken by the sender's
// delivery spins on the socket's lock while the sender's core still holds it.
template <class F>
void control_loop(int lfd, F on_line, std::size_t (*subscribers)(void*), void* arg, bool wait_readable = false) {
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string buf;
    char chunk[65536];
    for (;;) {
      if (wait_readable) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) continue;
      }
      auto n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (auto nl = buf.find('\n', at); nl != std::string::npos; nl = buf.find('\n', at)) {
        std::string_view line(buf.data() + at, nl - at);
        if (line == "stats") {
          auto reply = std::to_string(subscribers(arg)) + " " + std::to_string(open_fds()) + " " +
                       std::to_string(rss_kib()) + "\n";
          (void)!::write(fd, reply.data(), reply.size());
        } else if (auto reply = on_line(line); !reply.empty()) {
          reply += '\n';
          (void)!::write(fd, reply.data(), reply.size());
        }
        at = nl + 1;
      }
      buf.erase(0, at);
    }
    ::close(fd);
  }
}

}  // namespace bench
