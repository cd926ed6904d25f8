// WebSocket connections, client and server side, over Boost.Beast (kept out of this header).
//
// A WebSocketConn is one open connection. It allows one read at a time, and any number of
// writers: writes (and the close frame) are queued and go out one after the other, each bounded
// by its context and by the connection's write timeout. Every operation takes a Context: its
// deadline bounds the operation, and cancelling it interrupts an operation that is already
// blocked. An operation ended that way, or by the write timeout, leaves the connection closed
// (a WebSocket stream cannot resume in the middle of a frame).
//
// Each operation has an awaitable form (async_*) and a blocking form. The blocking forms are for
// plain threads; never call them from a thread of the io_context that runs the connection.
//
// The server side, which takes over a stream from the HTTP server, is in
// platform/httpd/websocket_accept.hpp (it needs the Beast types).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"

namespace malvoss::platform {

enum class WebSocketMessageType { Text, Binary };

struct WebSocketMessage {
  WebSocketMessageType type = WebSocketMessageType::Text;
  std::string data;
};

// Close status codes.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatus = 1005;  // received: the close frame carried no code
inline constexpr int kCloseAbnormal = 1006;  // received: the connection ended without a close frame
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;
// A close frame's payload is at most 125 bytes: the code's two and the reason's.
inline constexpr std::size_t kMaxCloseReason = 123;

// Payload of a read error when the connection ended: the peer's close code and reason, or
// kCloseAbnormal with an empty reason when it went away without a close frame.
struct WebSocketCloseError {
  int code = 0;
  std::string reason;
};

// Payload of a dial error when the server answered the handshake with something other than a
// valid upgrade. The error also matches ErrWebSocketBadHandshake.
struct WebSocketHandshakeError {
  int status = 0;           // 401
  std::string status_line;  // "401 Unauthorized": the code, a blank and the reason phrase
};

inline const Error ErrWebSocketBadHandshake = Error::make("websocket: bad handshake");
// An operation on a connection that was closed here (close(), or an interrupted operation).
inline const Error ErrWebSocketClosed = Error::make("websocket: use of closed connection");
// The connection's own write timeout or the handshake timeout passed.
inline const Error ErrWebSocketTimeout = Error::make("websocket: i/o timeout");
// A received message was larger than the connection's limit; the peer was sent close 1009.
inline const Error ErrWebSocketReadLimit = Error::make("websocket: read limit exceeded");
// The server refused the upgrade request because of its Origin header (and answered 403).
inline const Error ErrWebSocketOrigin = Error::make("websocket: request origin not allowed");

class WebSocketConn {
 public:
  class Impl;

  explicit WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  WebSocketConn(WebSocketConn&&) noexcept = default;
  WebSocketConn& operator=(WebSocketConn&& other) noexcept;
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;
  // close().
  ~WebSocketConn();

  // The next data message. Pings are answered and a close frame from the peer is answered in
  // kind while reading. Only one read may run at a time.
  Awaitable<Result<WebSocketMessage>> async_read(Context ctx);
  // One message. `data` must stay valid until the write completes.
  Awaitable<Status> async_write(Context ctx, WebSocketMessageType type, std::string_view data);
  // Several messages of one type, each its own frame, queued together so that they leave in as
  // few network writes as possible. Completes once all were written, with the first failure if
  // any. The bytes must stay valid until then.
  Awaitable<Status> async_write_all(Context ctx, WebSocketMessageType type, std::vector<std::string_view> messages);
  // One message from any thread without waiting for it: queued in call order with the other
  // writes, `done` (may be empty) runs on the connection's strand once the frame went out or
  // failed. The connection keeps `data` until then.
  void post_write(Context ctx, WebSocketMessageType type, std::string data, std::function<void(Status)> done);
  // For a caller on the connection's strand (a handler run by the thread that serves it): sends
  // one message at once when nothing is queued or in flight and nothing else went out this way
  // during the strand's current turn, and returns true; what the socket does not take goes out
  // queued, and a failure there breaks the connection. Otherwise returns false and sends
  // nothing. So the first message of a burst leaves without a hand-off, and the rest queue
  // behind it for one gathered write.
  bool try_write_now(const Context& ctx, WebSocketMessageType type, std::string_view data);
  // For a caller on any other thread (server side, plain TCP): sends one message at once when
  // nothing is queued or in flight, and returns true; what the socket does not take goes out
  // queued ahead of any later write, and a failure there breaks the connection. Otherwise (and
  // on the connection's own thread, a client or a TLS connection) returns false and sends
  // nothing. For large messages just made by the caller: written now, the bytes are still in
  // its cache; queued, they are read back from memory when their turn comes.
  bool try_send_now(const Context& ctx, WebSocketMessageType type, std::string_view data);
  // Starts the closing handshake: sends a close frame with `code` and `reason` (at most 123
  // bytes) in turn with the other writes, then waits for the peer's close frame and drops the
  // connection, bounded like a write. A concurrent read ends with the peer's close answer.
  Awaitable<Status> async_write_close(Context ctx, int code, std::string_view reason);

  Result<WebSocketMessage> read(const Context& ctx);
  Status write(const Context& ctx, WebSocketMessageType type, std::string_view data);
  Status write_close(const Context& ctx, int code, std::string_view reason);

  // Drops the network connection at once, without a close frame; blocked operations fail with
  // ErrWebSocketClosed. Any thread, never blocks, idempotent.
  void close() noexcept;

  // The peer's address, "ip:port" ("[v6]:port").
  const std::string& remote_address() const;
  // The strand the connection runs on; a coroutine spawned there reads and writes without a
  // hand-off per operation. Empty for a moved-from connection.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct WebSocketDialOptions {
  // Extra request headers of the handshake, in order.
  std::vector<std::pair<std::string, std::string>> headers{};
  // wss only. 64 hexadecimal digits: the SHA-256 of the server's leaf certificate (DER). When
  // set, the certificate must match it, and the chain and host name are not verified.
  std::string pin_sha256{};
  // wss only, without a pin. PEM file of trusted roots used instead of the system's.
  std::string ca_file{};
  // Bounds the whole dial: name lookup, connect, TLS and WebSocket handshakes. Zero: no bound.
  Duration handshake_timeout = std::chrono::seconds(10);
  // Largest message read; 0: no limit.
  std::uint64_t max_message = 0;
  // Bounds each write (and the close handshake); 0: only the write's context does.
  Duration write_timeout{0};
  // Proxy rules (ws as http, wss as https): the connection is tunnelled through an http://
  // proxy with CONNECT. Unset: always direct.
  std::optional<http::ProxyConfig> proxy{};
};

// Opens a connection to a "ws" or "wss" URL, on the caller's executor. wss uses TLS 1.2 or later
// with SNI. A refused handshake fails with a WebSocketHandshakeError payload.
//
// Build the options in a variable first: g++ 12 destroys a braced temporary (`{.headers = ...}`)
// that is an argument inside a co_await expression twice. For the same reason there is an
// overload instead of a default argument.
Awaitable<Result<WebSocketConn>> async_dial_websocket(Context ctx, std::string url, WebSocketDialOptions opts);
Awaitable<Result<WebSocketConn>> async_dial_websocket(Context ctx, std::string url);
// The blocking form; the connection lives on `io`.
Result<WebSocketConn> dial_websocket(IoRuntime& io, const Context& ctx, std::string_view url,
                                     WebSocketDialOptions opts = {});

}  // namespace malvoss::platform
