// Requests through the HTTP server on loopback: heads, bodies (lengths, chunks, extensions,
// trailers), pipelining, early closes. Each input is one connection.
#include <array>
#include <memory>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/wire_client.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"

using namespace malvoss::platform;
using namespace malvoss::platform::httpd;
using namespace std::chrono_literals;

namespace {

// Keeps one HTTP server running on loopback for the whole process and plays each input to it as
// the raw bytes of a fresh connection. The routes treat a request body in three ways: read whole,
// echoed piece by piece, or left unread. The answer is drained but not checked.
struct Fixture {
  IoRuntime rt{2};
  Router router;
  std::unique_ptr<Server> server;

  Fixture() {
    router.handle("/", [](Request& req, Response& res) -> Awaitable<void> {
      auto body = co_await req.read_body(4096);
      res.set_header("X-Path", req.path());
      res.write(body ? *body : body.error().message());
    });
    router.handle("POST /stream", [](Request& req, Response& res) -> Awaitable<void> {
      // Seven bytes at most per read, so a 20-byte body takes at least three reads, each flushed
      // before the next.
      std::array<char, 7> buf;
      for (;;) {
        auto n = co_await req.read_some(buf.data(), buf.size());
        if (!n || *n == 0) break;
        res.write(std::string_view(buf.data(), *n));
        if (!co_await res.flush()) break;
      }
    });
    router.handle("GET /ignore/{rest...}", [](Request& req, Response& res) -> Awaitable<void> {
      res.write(req.path_value("rest"));
      co_return;
    });
    ServerOptions opts;
    opts.read_header_timeout = 2s;
    opts.read_body_timeout = 2s;
    opts.idle_timeout = 2s;
    opts.max_header_bytes = 8192;
    // 65536 bytes, well above the 4096 the "/" handler passes to read_body, so a body can pass one
    // limit and exceed the other.
    opts.max_body_bytes = 1 << 16;
    opts.linger = 50ms;
    opts.error_log = [](std::string_view) {};
    server = std::make_unique<Server>(rt, router.handler(), opts);
    // Port 0 lets the system pick a free port; each connection asks the server for it through
    // port().
    if (!server->listen("127.0.0.1:0")) std::abort();
    server->start();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fx = new Fixture();  // lives for the process
  malvoss::fuzz::Wire wire(fx->server->port());
  wire.send(malvoss::fuzz::text(data, size));
  // Ending the write side shows the server that no more bytes will come, so a request cut short
  // need not wait for a read timeout.
  wire.shut_write();
  wire.drain();
  return 0;
}
