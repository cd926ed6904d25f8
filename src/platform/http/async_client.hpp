// Outbound HTTP/1.1 for coroutines, on Boost.Beast and Asio: the blocking Client's behaviour
// (options, proxies, TLS, limits, errors) with every byte handled by the coroutine that awaits
// the call, on its own io_context's thread. A call parks no thread.
//
// Connections are kept alive per io_context and origin (scheme, host, port and proxy), at most
// `max_idle_per_origin` idle ones each, none reused after `idle_conn_timeout`; a coroutine on a
// single-threaded io_context (an IoShards shard) therefore keeps its upstream connections on its
// own thread. An idle connection the peer has closed is never used; a connection that failed
// mid-request is never kept. A request is sent again, once, only when a reused connection
// refused it before any byte of it went out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"

namespace malvoss::platform::http {

namespace detail {
struct AsyncShared;
struct AsyncTransfer;
}  // namespace detail

// A streamed response: the head is in, the body is read piece by piece, from coroutines on the
// io_context the exchange was started on. Dropping it before the end stops the exchange (and
// closes its connection).
class AsyncStream {
 public:
  AsyncStream(AsyncStream&&) noexcept;
  AsyncStream& operator=(AsyncStream&&) noexcept;
  ~AsyncStream();

  // The final response's head (no body).
  const Response& head() const;
  // Body bytes came in with the head: the next read takes them without waiting.
  bool body_ready() const;

  // Waits for body bytes and appends what one read of the connection brought to `out`.
  // True while more may follow; false once the body has ended cleanly and `out` holds the
  // last bytes. An error is the bare reason, as Client::stream reports it (a cancelled
  // context, a time limit, a broken connection).
  boost::asio::awaitable<Result<bool>> read(std::string& out);

 private:
  friend class AsyncClient;
  explicit AsyncStream(std::shared_ptr<detail::AsyncTransfer> t);
  std::shared_ptr<detail::AsyncTransfer> t_;
};

// Safe for concurrent use from coroutines on any io_context (or a strand of one); copies share
// their options and connections.
class AsyncClient {
 public:
  explicit AsyncClient(ClientOptions options = {});

  const ClientOptions& options() const noexcept;

  // Work awaited once the request is on its way (or failed to start), before the answer is
  // waited for: the moment for what should not hold the request back.
  using Sent = std::move_only_function<boost::asio::awaitable<void>()>;

  // Client::send on the awaiting coroutine's io_context.
  boost::asio::awaitable<Result<Response>> send(Context ctx, Request req) const;
  boost::asio::awaitable<Result<Response>> send(Context ctx, Request req, Sent sent) const;

  // Sends the request and resumes once the final response's head is in; the body is then
  // read through the stream. Errors before the head read as Client's do.
  boost::asio::awaitable<Result<AsyncStream>> stream(Context ctx, Request req) const;
  boost::asio::awaitable<Result<AsyncStream>> stream(Context ctx, Request req, Sent sent) const;

 private:
  std::shared_ptr<detail::AsyncShared> state_;
};

}  // namespace malvoss::platform::http
