/*
 * Plain sockets carry a small HTTP/1.1 server with one accepting thread and one thread per
 * connection. start() binds and listens before the accepting thread exists, so clients can connect
 * as soon as it returns. accept_loop() registers each connection and hands it to serve(), which
 * parses, records, calls the handler and replies until the connection ends. The lists of requests,
 * connections and threads are guarded by mu_, and stop() relies on a fixed order of steps to wind
 * all of this down.
 */
#include "testing/http_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace malvoss::testing {

namespace {

// Going over either limit closes the connection without a reply. The head limit is checked between
// reads, so the buffer can exceed it by up to one 16 KiB chunk.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send() may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a vanished peer into an error return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::equal_fold(k, name)) return v;
  }
  return {};
}

platform::Result<std::unique_ptr<HttpFake>> HttpFake::start(Handler handler) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::fail(fmt::format("http fake: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return platform::fail(fmt::format("http fake: listen: {}", std::strerror(err)));
  }
  std::unique_ptr<HttpFake> fake(new HttpFake(fd, ntohs(addr.sin_port), std::move(handler)));
  // The thread keeps a plain pointer, which stays valid when the unique_ptr is moved to the
  // caller; the destructor joins the thread before the object goes.
  fake->acceptor_ = std::thread([f = fake.get()] { f->accept_loop(); });
  return fake;
}

HttpFake::HttpFake(int listen_fd, std::uint16_t port, Handler handler)
    : listen_fd_(listen_fd), port_(port), handler_(std::move(handler)) {
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  stopping_ = ctx;
  cancel_ = cancel;
}

HttpFake::~HttpFake() { stop(); }

std::string HttpFake::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<HttpRequest> HttpFake::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpFake::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Requests count once recorded, before their handler runs, so this also works for a handler that
  // stalls.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpFake::stop() {
  // Makes a later call, such as the destructor's after an explicit stop(), return at once.
  if (stopped_.exchange(true)) return;
  // Cancelling releases stalled handlers, and shutting down the listener wakes the blocked
  // accept4(). The listener is closed only after the join, so its number cannot be reused while
  // the acceptor still needs it. From then on no connection or thread is added.
  cancel_();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutdown only wakes a thread blocked in recv(); closing is left to serve(). The threads are
    // moved out and joined without the lock, because serve() takes mu_ on its way out and would
    // deadlock otherwise.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
}

void HttpFake::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    // stop() may have begun between the accept and the lock; such a connection is dropped.
    if (stopped_) {
      ::close(fd);
      return;
    }
    // Registered before its thread starts, so serve() finds the entry to erase when it finishes.
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpFake::serve(int fd) {
  // Bytes read beyond the current request stay here for the next pass, so pipelined requests work.
  std::string buf;
  char chunk[16 * 1024];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !fill()) goto done;
    }
    {
      HttpRequest req;
      std::string_view head(buf.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      // The last space ends the target: in "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10,
      // giving "/a?b=1". With fewer than two spaces the connection is closed.
      auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t content_length = 0;
      // line_end stands on the CRLF before the next header line, hence the steps of 2.
      while (line_end != std::string_view::npos && line_end < head.size()) {
        std::size_t next = head.find("\r\n", line_end + 2);
        std::string_view line = head.substr(line_end + 2, next == std::string_view::npos ? head.npos : next - line_end - 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string name(line.substr(0, colon));
          std::string value(platform::trim_space(line.substr(colon + 1)));
          if (platform::equal_fold(name, "Content-Length")) content_length = std::stoul(value);
          req.headers.emplace_back(std::move(name), std::move(value));
        }
        line_end = next;
      }
      if (content_length > kMaxBody) goto done;
      // `head` is a view into buf and must not be used after this; the request already holds
      // copies.
      buf.erase(0, head_end + 4);
      while (buf.size() < content_length) {
        if (!fill()) goto done;
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      HttpReply reply;
      {
        // The lock is released before the handler runs, so a stalled one does not block other
        // connections or requests().
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      // An exception leaving the thread would terminate the process, so a throwing handler becomes
      // a 500 with its message.
      try {
        reply = handler_(req, stopping_);
      } catch (const std::exception& ex) {
        reply = HttpReply{500, ex.what(), "text/plain"};
      }
      if (stopping_.done()) goto done;
      std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", reply.status,
                                    reason(reply.status), reply.content_type, reply.body.size());
      out += reply.body;
      if (!send_all(fd, out)) goto done;
    }
  }
done:
  // Closing and erasing under one lock keeps stop() from shutting down a descriptor number that
  // has already been closed and reused.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(conns_, fd);
}

}  // namespace malvoss::testing
