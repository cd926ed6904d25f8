/*
 * Talks HTTP/1.1 over a blocking loopback socket. request() builds the text, send() writes it, and
 * read_response() parses the head that read_until() cuts off and then chooses how the body is
 * framed. Incoming bytes pass through fill() into buf_, and what lies beyond one answer stays
 * there for the next, which is what lets keep-alive and pipelined answers be read in turn. The
 * object owns its descriptor, with -1 for none.
 */
#include "testing/fake_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace malvoss::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

platform::Error sys_error(std::string_view what) {
  return platform::Error::make(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string WireResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool WireResponse::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

platform::Result<WireClient> WireClient::connect(std::uint16_t port, std::chrono::milliseconds read_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::fail(sys_error("socket"));
  timeval tv{};
  // 1500 ms becomes 1 s and 500,000 µs. For these socket options zero means no limit, not an
  // immediate timeout.
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Built before close(), which may overwrite errno.
    auto err = sys_error("connect");
    ::close(fd);
    return platform::fail(err);
  }
  return WireClient(fd);
}

// The source gives up its descriptor, or its destructor would close the socket under the new
// owner.
WireClient::WireClient(WireClient&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) { other.fd_ = -1; }

WireClient& WireClient::operator=(WireClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buf_ = std::move(other.buf_);
    other.fd_ = -1;
  }
  return *this;
}

WireClient::~WireClient() { close(); }

platform::Status WireClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL a peer that
    // has closed would raise SIGPIPE and end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(sys_error("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

platform::Status WireClient::fill() {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return platform::fail("connection closed by server");
    if (errno == EINTR) continue;
    // wait_closed() compares this exact text to tell a timeout from a close, so change both
    // together.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return platform::fail("read timed out");
    return platform::fail(sys_error("recv"));
  }
}

platform::Result<std::string> WireClient::read_until(std::string_view needle) {
  for (;;) {
    // Searches what is buffered before reading more. With "a\r\nb" buffered and "\r\n" wanted, it
    // returns "a\r\n" and keeps "b".
    auto pos = buf_.find(needle);
    if (pos != std::string::npos) {
      std::string out = buf_.substr(0, pos + needle.size());
      buf_.erase(0, pos + needle.size());
      return out;
    }
    if (auto st = fill(); !st) return platform::fail(st.error());
  }
}

platform::Result<WireResponse> WireClient::read_response(bool head_only) {
  auto head = read_until("\r\n\r\n");
  if (!head) return platform::fail(head.error());
  WireResponse r;
  std::string_view h = *head;
  auto line_end = h.find("\r\n");
  std::string_view status_line = h.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return platform::fail("bad status line: " + std::string(status_line));
  }
  // In "HTTP/1.1 200 OK" the code fills offsets 9 to 11, which the length check above guarantees.
  std::from_chars(status_line.data() + 9, status_line.data() + 12, r.status);
  h.remove_prefix(line_end + 2);
  while (!h.empty()) {
    auto e = h.find("\r\n");
    std::string_view line = h.substr(0, e);
    h.remove_prefix(e + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // These answers end at the head even when it names a length, as for HEAD, so waiting for a body
  // would run into the timeout.
  const bool no_body = head_only || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (no_body) return r;
  if (iequals(r.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = read_until("\r\n");
      if (!size_line) return platform::fail(size_line.error());
      std::size_t n = 0;
      std::from_chars(size_line->data(), size_line->data() + size_line->size(), n, 16);
      // A size line of "1a" means 26 bytes of data plus CRLF: 28 must be buffered, 26 are kept, 28
      // dropped. The zero chunk drops its CRLF too, so the next answer starts at the front of
      // buf_.
      while (buf_.size() < n + 2) {
        if (auto st = fill(); !st) return platform::fail(st.error());
      }
      r.body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
      if (n == 0) return r;
    }
  }
  if (r.has_header("Content-Length")) {
    std::size_t n = 0;
    auto cl = r.header("Content-Length");
    std::from_chars(cl.data(), cl.data() + cl.size(), n);
    while (buf_.size() < n) {
      if (auto st = fill(); !st) return platform::fail(st.error());
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // No framing header: the body is whatever arrives until fill() fails, so this must be the
  // connection's last answer.
  for (;;) {
    auto st = fill();
    if (!st) break;
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

platform::Result<WireResponse> WireClient::request(std::string_view method, std::string_view target,
                                                   std::vector<std::string> header_lines, std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& l : header_lines) has_host = has_host || l.starts_with("Host:");
  if (!has_host) req += "Host: test\r\n";
  for (const auto& l : header_lines) req += l + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (auto st = send(req); !st) return platform::fail(st.error());
  return read_response(method == "HEAD");
}

bool WireClient::wait_closed() {
  for (;;) {
    buf_.clear();
    auto st = fill();
    if (!st) return st.error().message() != "read timed out";
  }
}

void WireClient::reset() {
  if (fd_ < 0) return;
  // Linger on with zero seconds makes close() send a reset and discard unsent data; it has to be
  // set first.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close();
}

void WireClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, which matters as the destructor calls this again and the number
  // may belong to another socket by then.
  fd_ = -1;
}

}  // namespace malvoss::testing
