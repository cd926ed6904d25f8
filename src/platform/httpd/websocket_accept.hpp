// The server side of a WebSocket upgrade: takes over the connection of an HTTP request that
// asked for one. Includes the Beast types; include it only where the HTTP server hands over.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <functional>

#include "platform/httpd/websocket.hpp"

namespace malvoss::platform {

using WebSocketUpgradeRequest = boost::beast::http::request_header<>;

struct WebSocketAcceptOptions {
  // Decides whether the request may be upgraded, from its Origin header; a refused request is
  // answered 403. Unset: same_origin_or_empty.
  std::function<bool(const WebSocketUpgradeRequest&)> check_origin{};
  // Bounds writing the handshake answer. Zero: only the context does.
  Duration handshake_timeout = std::chrono::seconds(10);
  // Largest message read; a larger one fails the read and the peer is sent close 1009. 0: no limit.
  std::uint64_t max_message = 0;
  // Bounds each write (and the close handshake); 0: only the write's context does.
  Duration write_timeout{0};
};

// True when the request has no Origin header, or when the origin's host (with port) equals the
// Host header, compared without regard to ASCII letter case. An unparsable origin is refused.
bool same_origin_or_empty(const WebSocketUpgradeRequest& req);

// Answers the upgrade request `req`, read from `stream`, and returns the open connection.
// Requests that are no valid WebSocket handshake get the library's error answer (400, or 426 for
// another protocol version), a refused origin gets 403; the stream is closed and the error
// returned. The stream must have no operation pending; its timeouts are switched off.
// Pass the options as a variable, not a braced temporary (see async_dial_websocket).
Awaitable<Result<WebSocketConn>> accept_websocket(Context ctx, boost::beast::tcp_stream stream,
                                                  WebSocketUpgradeRequest req, WebSocketAcceptOptions opts);
Awaitable<Result<WebSocketConn>> accept_websocket(Context ctx, boost::beast::tcp_stream stream,
                                                  WebSocketUpgradeRequest req);

}  // namespace malvoss::platform
