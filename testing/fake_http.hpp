// A scriptable HTTP server standing in for an outside service in tests (LLM providers, push
// services, webhooks, OAuth, anything reached over HTTP). It runs on the platform's own server,
// on 127.0.0.1 and a free port, records every request, and answers from scripts that can also
// misbehave: fail, hold a request, stream and then hold, cut a stream, or drop the connection.
//
//   FakeHttpServer fake;
//   fake.on("POST /v1/chat/completions", {FakeReply::json(500, R"({"error":"busy"})"),
//                                          FakeReply::sse({"data: {...}\n\n", "data: [DONE]\n\n"})});
//   ... point the code under test at fake.url() ...
//   ASSERT_TRUE(fake.wait_for_requests(2));
//   EXPECT_EQ(fake.requests()[1].header("Authorization"), "Bearer k");
//
// Routes use the platform router's patterns ("POST /v1/models/{name...}"); they may be added while
// the server runs. A route's replies are used in order and the last one repeats. Requests that
// match no route get 404 "404 page not found" and are recorded too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace malvoss::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // decoded
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_address;
  std::string pattern;  // the route that matched, "" for none

  // The first value of a header (name without regard to case), or "".
  std::string header(std::string_view name) const;
  // The first value of a query key, or "".
  std::string query_value(std::string_view key) const;
};

enum class Fault {
  none,
  reset,         // drop the connection without answering
  stall,         // hold the request before answering until release() or the client leaves
  stall_stream,  // send the head and the chunks, then hold until release() or the client leaves
  cut,           // send the head and the chunks, then drop the connection mid-body
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // sent whole, with Content-Length
  std::vector<std::string> chunks;  // when set: the head is flushed, then each chunk on its own
  std::vector<std::string> tail;    // stall_stream: sent after release(), before the body ends
  Fault fault = Fault::none;

  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string body);
  // A server-sent event stream; each frame is flushed on its own.
  static FakeReply sse(std::vector<std::string> frames);
  FakeReply with_fault(Fault f) &&;
  FakeReply with_header(std::string name, std::string value) &&;
};

struct FakeHttpOptions {
  // Paths with "//", "." or ".." segments are redirected (301) to their cleaned form before any
  // route sees them; false: matched as they are, as services whose keys hold such segments do.
  bool clean_path = true;
  std::string listen = "127.0.0.1:0";  // "host:port"; port 0 takes a free one
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHttpOptions options = {});
  // Releases held requests and stops.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  std::uint16_t port() const;

  void on(std::string pattern, std::vector<FakeReply> replies);
  void on(std::string pattern, FakeReply reply) { on(std::move(pattern), std::vector<FakeReply>{std::move(reply)}); }
  // Answers computed from the request.
  void on(std::string pattern, std::function<FakeReply(const RecordedRequest&)> fn);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until `n` requests have been recorded; false after `timeout` (a failure guard).
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Requests held by a stall right now.
  std::size_t stalled() const;
  // Waits until `n` requests are held; false after `timeout`.
  bool wait_for_stalled(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets every held request go on: a stall answers its reply, a held stream ends normally.
  // Requests stalled later are held again.
  void release();
  // Forgets recorded requests.
  void clear_requests();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace malvoss::testing
