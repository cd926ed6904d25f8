// A loopback client for the targets that go through the HTTP server: one connection per input,
// everything sent, the write side shut, the answer read to the end. A server that stops
// answering is a finding: the read gives up after 5 s and the target aborts. Every call copes
// with EINTR: libFuzzer's timeout alarm fires once a second.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace malvoss::fuzz {

class Wire {
 public:
  explicit Wire(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // libFuzzer's timeout alarm interrupts slow calls, a connect of a loaded machine among them.
      // The connection goes on regardless and cannot be asked for again: wait for its outcome.
      if (errno != EINTR) die("connect");
      pollfd p{fd_, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, 5000);
      } while (n < 0 && errno == EINTR);
      int err = 0;
      socklen_t len = sizeof err;
      if (n <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        if (err != 0) errno = err;
        die("connect");
      }
    }
  }
  ~Wire() { ::close(fd_); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // False once the server has closed (a refusal before all was sent is fine).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `needle` arrived (true) or the server closed (false).
  bool read_until(std::string_view needle) {
    while (got_.find(needle) == std::string::npos) {
      if (!fill()) return false;
    }
    return true;
  }
  // Reads until the server closes.
  void drain() {
    while (fill()) {
    }
  }

 private:
  bool fill() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got_.append(buf, static_cast<std::size_t>(n));
        if (got_.size() > (1u << 20)) got_.erase(0, got_.size() - 4096);
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) die("the server stopped answering");
      return false;  // reset
    }
  }
  [[noreturn]] static void die(const char* what) {
    const int err = errno;
    std::fprintf(stderr, "fuzz wire: %s: %s\n", what, std::strerror(err));
    std::abort();
  }

  int fd_ = -1;
  std::string got_;
};

}  // namespace malvoss::fuzz
