// Taking a connection over from the HTTP server (WebSocket upgrades and other protocol
// switches). Internal to the platform layer: it pulls in Beast, so include it only where a
// protocol is implemented, never from widely included headers.
//
//   Handler ws = [](Request& req, Response& res) -> Awaitable<void> {
//     ... checks that may still answer with plain HTTP ...
//     auto conn = hijack(req, res);                   // the server is done with the socket
//     if (!conn) co_return;
//     auto ws = co_await accept_websocket(req.context(), std::move(conn->stream),
//                                         upgrade_request(req));   // platform/httpd/websocket_accept.hpp
//     ...                                              // the handler runs for the socket's life
//   };
//
// The handler keeps running the connection: middleware around it (access logs, recovery) sees
// the whole life of the socket, and the request's context still ends with the server's base
// context. When the handler returns, the server forgets the connection; whatever the handler
// did not move elsewhere is closed with it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include "platform/base/error.hpp"
#include "platform/httpd/http_server.hpp"

namespace malvoss::platform::httpd {

// The parsed request head as Beast sees it (for accept_websocket and Beast's async_accept).
using UpgradeRequest = boost::beast::http::request_header<>;

struct Hijacked {
  boost::beast::tcp_stream stream;
  // Bytes the client sent after the request's head (none from a WebSocket client, which waits
  // for the answer); read them before the socket.
  boost::beast::flat_buffer buffer;
};

// Takes the connection away from the server. Fails when the answer's head was already sent, or
// the connection was taken already. The server writes nothing more on it.
Result<Hijacked> hijack(Request& req, Response& res);

const UpgradeRequest& upgrade_request(const Request& req);

}  // namespace malvoss::platform::httpd
