// WebSocket frames from a client, after a proper upgrade through the HTTP server: the input is
// sent as raw frame bytes, and the server echoes what it can read.
#include <memory>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/wire_client.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/http_upgrade.hpp"
#include "platform/httpd/router.hpp"
#include "platform/httpd/websocket.hpp"
#include "platform/httpd/websocket_accept.hpp"

using namespace malvoss::platform;
using namespace malvoss::platform::httpd;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  IoRuntime rt{2};
  Router router;
  std::unique_ptr<Server> server;

  Fixture() {
    router.handle("GET /ws", [](Request& req, Response& res) -> Awaitable<void> {
      auto conn = hijack(req, res);
      if (!conn) co_return;
      WebSocketAcceptOptions opts;
      opts.max_message = 1 << 16;
      opts.write_timeout = 2s;
      auto ws = co_await accept_websocket(req.context(), std::move(conn->stream), upgrade_request(req), opts);
      if (!ws) co_return;
      for (;;) {
        auto msg = co_await ws->async_read(req.context());
        if (!msg) break;
        if (!co_await ws->async_write(req.context(), msg->type, msg->data)) break;
      }
    });
    ServerOptions opts;
    opts.error_log = [](std::string_view) {};
    server = std::make_unique<Server>(rt, router.handler(), opts);
    if (!server->listen("127.0.0.1:0")) std::abort();
    server->start();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fx = new Fixture();  // lives for the process
  malvoss::fuzz::Wire wire(fx->server->port());
  wire.send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (!wire.read_until("\r\n\r\n")) std::abort();  // the upgrade itself must work
  wire.send(malvoss::fuzz::text(data, size));
  wire.shut_write();
  wire.drain();
  return 0;
}
