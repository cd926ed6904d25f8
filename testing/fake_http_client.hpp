// A blocking HTTP/1.1 client for tests that need the wire in hand: exact bytes out, keep-alive
// and pipelining, raw reads of streams, abrupt closes. Every read gives up after `read_timeout`
// so that a broken server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::testing {

struct WireResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;                                          // de-chunked
  // The first value of a header (name without regard to case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class WireClient {
 public:
  // Connects to 127.0.0.1:port.
  static platform::Result<WireClient> connect(std::uint16_t port,
                                              std::chrono::milliseconds read_timeout = std::chrono::seconds(10));
  WireClient(WireClient&& other) noexcept;
  WireClient& operator=(WireClient&& other) noexcept;
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  ~WireClient();

  // Sends `bytes` as they are.
  platform::Status send(std::string_view bytes);
  // "METHOD target HTTP/1.1", Host ("test" unless a "Host:" line is given), the extra header lines ("Name: value"), Content-Length when
  // there is a body, then reads the answer.
  platform::Result<WireResponse> request(std::string_view method, std::string_view target,
                                         std::vector<std::string> header_lines = {}, std::string_view body = {});
  // Reads one answer, framed by its Content-Length, chunked coding, or the end of the connection.
  // `head_only` for answers to HEAD.
  platform::Result<WireResponse> read_response(bool head_only = false);
  // Reads raw bytes until `needle` has arrived; returns everything read up to and including it
  // (the rest stays buffered).
  platform::Result<std::string> read_until(std::string_view needle);
  // True when the server closes the connection (EOF or reset) before the read timeout; bytes that
  // arrive first are discarded.
  bool wait_closed();
  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void reset();
  void close();

 private:
  explicit WireClient(int fd) : fd_(fd) {}
  platform::Status fill();  // reads more into buf_

  int fd_ = -1;
  std::string buf_;
};

}  // namespace malvoss::testing
