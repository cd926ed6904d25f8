// Outbound HTTP for coroutines: the blocking Client's behaviour (options, proxies, TLS, limits,
// errors) with libcurl's multi-socket interface driven by the caller's io_context, so a call
// parks no thread and its bytes are handled on the thread that awaits them.
//
// Each io_context gets one curl multi handle (its connection cache included) the first time a
// coroutine on it makes a call; its sockets are watched by that io_context's reactor and curl's
// callbacks run on a strand of it. A coroutine on a single-threaded io_context (an IoShards
// shard) therefore never changes thread for an upstream call.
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
struct AsyncTransfer;
}

// A streamed response: the head is in, the body is read piece by piece. Dropping it before the
// end stops the exchange.
class AsyncStream {
 public:
  AsyncStream(AsyncStream&&) noexcept;
  AsyncStream& operator=(AsyncStream&&) noexcept;
  ~AsyncStream();

  // The final response's head (no body).
  const Response& head() const;

  // Waits for body bytes and appends everything that arrived since the last call to `out`.
  // True while more may follow; false once the body has ended cleanly and `out` holds the
  // last bytes. An error is the bare reason, as Client::stream reports it (a cancelled
  // context, a time limit, a broken connection).
  boost::asio::awaitable<Result<bool>> read(std::string& out);

 private:
  friend class AsyncClient;
  explicit AsyncStream(std::shared_ptr<detail::AsyncTransfer> t);
  std::shared_ptr<detail::AsyncTransfer> t_;
};

// Safe for concurrent use from coroutines on any io_context; copies share their options.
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

  // Starts the exchange and resumes once the final response's head is in; the body is then
  // read through the stream. Errors before the head read as Client's do.
  boost::asio::awaitable<Result<AsyncStream>> stream(Context ctx, Request req) const;
  boost::asio::awaitable<Result<AsyncStream>> stream(Context ctx, Request req, Sent sent) const;

 private:
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace malvoss::platform::http
