// A forward proxy that answers CONNECT only, for tests of clients that tunnel through one. Every
// tunnel goes to 127.0.0.1 at the port asked for, whatever the host, so that names which resolve
// nowhere (and are therefore not loopback to the client) still reach a local server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace malvoss::testing {

class ConnectProxy {
 public:
  // Listens on 127.0.0.1 and a free port; a thread per tunnel.
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The request heads received, in order ("CONNECT host:port HTTP/1.1\r\n..."), whole.
  std::vector<std::string> heads() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace malvoss::testing
