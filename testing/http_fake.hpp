// A tiny HTTP/1.1 server on 127.0.0.1 for fakes of outside services: it records every request
// and answers through a handler, which may also stall (until the server stops) or fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace malvoss::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header with this name (any case), or "".
  std::string header(std::string_view name) const;
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class HttpFake {
 public:
  // The handler runs on the connection's thread; `stopping` is cancelled when the server stops,
  // so a stalling handler can wait on it.
  using Handler = std::function<HttpReply(const HttpRequest&, const platform::Context& stopping)>;

  static platform::Result<std::unique_ptr<HttpFake>> start(Handler handler);
  ~HttpFake();  // stop()
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::uint16_t port() const noexcept { return port_; }

  std::vector<HttpRequest> requests() const;
  // Blocks until at least `n` requests arrived or `timeout` passed; true when they did.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection, cancels stalling handlers and joins the threads.
  void stop();

 private:
  HttpFake(int listen_fd, std::uint16_t port, Handler handler);
  void accept_loop();
  void serve(int fd);

  int listen_fd_;
  std::uint16_t port_;
  Handler handler_;
  platform::Context stopping_ = platform::Context::background();
  platform::CancelFunc cancel_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace malvoss::testing
