// HTTP/1.1 server for every listener of the system (control plane, API server, worker router,
// test fakes), on Boost.Beast underneath. Beast stays in http_server.cpp: handlers see only the
// small Request/Response API below.
//
//   Router router;                                   // platform/httpd/router.hpp
//   router.handle("GET /healthz", [](Request&, Response& res) -> Awaitable<void> {
//     write_json(res, 200, Health{"ok"});            // platform/httpd/http_server_json.hpp
//     co_return;
//   });
//   IoShards shards;                                 // one single-threaded runtime per core
//   Server server(shards, router.handler(), {.base_context = run_ctx});
//   if (auto st = server.listen("127.0.0.1:8080"); !st) return st;
//   server.start();
//   ...
//   server.shutdown(deadline_ctx);                   // graceful, then close()
//
// Handlers are coroutines on the connection's strand; `blocking()` runs a plain function on the
// BlockingPool instead. A handler that throws never ends the process: the server answers a plain
// 500 (or drops the connection when the answer had started) and logs the failure.
//
// What the server does on its own, as Go's net/http does: keep-alive (HTTP/1.1 by default,
// HTTP/1.0 on request), GET handlers answer HEAD without the body, "Date" on every answer,
// "Content-Length" for answers that were not flushed early and chunked framing for those that
// were, "Content-Type" sniffed from the first bytes when the handler set none, "100 Continue"
// sent when the handler first reads a body that asked for it, and the request's Context
// cancelled when the client goes away, when the handler returns, and when the server's base
// context ends. (The client is watched once the handler has asked for its context and the body
// has been read: a handler that never looks at its context pays nothing for the watch.)
//
// The request and response live as long as the handler runs; do not keep references to them in
// work that outlives the handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/httpd/request_store.hpp"
#include "platform/http/url.hpp"

namespace malvoss::platform::httpd {

// The body passed the limit given to read_body (or the server's max_body_bytes). The connection
// is closed after the answer.
inline const Error ErrBodyTooLarge = Error::make("http: request body too large");
// serve() after shutdown() or close().
inline const Error ErrServerClosed = Error::make("http: Server closed");
// Response I/O after hijack().
inline const Error ErrHijacked = Error::make("http: connection has been hijacked");

// Header fields in order; names are stored in canonical form ("content-type" → "Content-Type")
// and compared without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Replaces every field of this name with one, at the place of the first.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  bool has(std::string_view name) const noexcept;
  // The first value, or "" when absent.
  std::string_view get(std::string_view name) const noexcept;
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<Field>& fields() const noexcept { return fields_; }
  void clear() noexcept;

 private:
  void append_field(std::string_view name, std::string_view value);

  std::vector<Field> fields_;
  // Cleared fields whose strings the next ones reuse: a connection answers with the same few
  // headers request after request.
  std::vector<Field> spare_;
};

// Go's textproto.CanonicalMIMEHeaderKey: "x-real-ip" → "X-Real-Ip"; names holding a space or
// another byte that no header name may hold stay as they are.
std::string canonical_header_key(std::string_view name);

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view status_text(int code) noexcept;

namespace detail {
struct Exchange;
}

// Rewrites the body writes of one answer: a middleware that must change what handlers after it
// write (gin's wrapped response writer) installs one for the rest of its chain.
class WriteFilter {
 public:
  virtual ~WriteFilter() = default;
  // Each write is judged on its own, with the answer's headers as they are at that moment.
  // Returns true with the bytes to send instead appended to `out`; false sends `data` as it is.
  virtual bool rewrite(const Headers& headers, std::string_view data, std::string& out) = 0;
};

class Request {
 public:
  explicit Request(detail::Exchange* ex) noexcept : ex_(ex) {}

  std::string_view method() const noexcept;
  // The request target as received ("/a%20b?x=1").
  std::string_view target() const noexcept;
  // The decoded path ("/a b"), or what set_path() put there.
  const std::string& path() const noexcept;
  // The path as sent, escapes kept ("/a%20b").
  std::string_view escaped_path() const noexcept;
  // Query without "?".
  std::string_view raw_query() const noexcept;
  url::Values query() const;
  // The first value of a query key, or "" (Go's URL.Query().Get).
  std::string query_value(std::string_view key) const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const noexcept;
  // The Host header (or the authority of an absolute request target).
  std::string_view host() const noexcept;
  // The first value of a request header, or "".
  std::string_view header(std::string_view name) const noexcept;
  std::vector<std::string_view> header_values(std::string_view name) const;
  // True when the request carries the header, even with an empty value.
  bool has_header(std::string_view name) const noexcept;
  // Every request header in the order received.
  std::vector<std::pair<std::string_view, std::string_view>> headers() const;
  std::optional<std::uint64_t> content_length() const noexcept;
  // The peer as "ip:port" ("[::1]:port" for IPv6).
  std::string_view remote_address() const noexcept;

  // Ends when the client goes away, the handler returns or the server's base context ends.
  // It carries the request's store (platform/httpd/request_store.hpp).
  const Context& context();
  // Replaces the request's context with `ctx`, which must descend from context() (middleware
  // adding values for the rest of the chain). Call it before handing the request on.
  void set_context(Context ctx);
  RequestStore& store();

  // A value captured by the route pattern ("{id}", ":id", "{rest...}", "*rest"), or "".
  std::string_view path_value(std::string_view name) const noexcept;
  void set_path_value(std::string_view name, std::string value);
  // The pattern of the route that matched ("GET /api/nodes/{id}"), or "".
  std::string_view pattern() const noexcept;
  void set_pattern(std::string_view pattern);
  // Serve the request as if its path were `path` (a decoded path, like path()).
  void set_path(std::string path);

  // Reads the whole body, at most `limit` bytes (and never more than the server's
  // max_body_bytes). A longer body fails with ErrBodyTooLarge, leaves the first `limit` bytes in
  // body() and makes the connection close after the answer. The body is kept: later calls, and
  // body(), see the same bytes.
  Awaitable<Result<std::string_view>> read_body(std::size_t limit = SIZE_MAX);
  // The body read by read_body so far.
  std::string_view body() const noexcept;
  // Streams the body: up to `size` bytes into `data`; 0 at the end of the body. Do not mix with
  // read_body.
  Awaitable<Result<std::size_t>> read_some(char* data, std::size_t size);
  // read_some for a blocking handler: call it from a pool thread, never from the I/O threads.
  Result<std::size_t> read_some_sync(char* data, std::size_t size);

  detail::Exchange* exchange() const noexcept { return ex_; }

 private:
  detail::Exchange* ex_;
};

// Streams a request body to a blocking handler (a pool thread) with one chunk read ahead: the
// connection's thread fills the next chunk while the caller works on the last one, so socket
// reads overlap the caller's own work (hashing, writing) at the cost of one more chunk of memory.
// Do not mix with read_body or read_some on the same request. The destructor waits for a read
// still running, so the reader lives inside the handler that owns the request.
class BodyReadAhead {
 public:
  explicit BodyReadAhead(Request& req, std::size_t chunk = 1 << 20);
  ~BodyReadAhead();
  BodyReadAhead(const BodyReadAhead&) = delete;
  BodyReadAhead& operator=(const BodyReadAhead&) = delete;

  // Up to `size` bytes into `data`; 0 at the end of the body. Call it from a pool thread.
  Result<std::size_t> read(char* data, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class Response {
 public:
  explicit Response(detail::Exchange* ex) noexcept : ex_(ex) {}

  // The status of the answer; the last call before the head goes out counts.
  void set_status(int code) noexcept;
  // 200 until set.
  int status() const noexcept;
  bool status_set() const noexcept;
  // The answer's headers; changes after the head was sent have no effect.
  Headers& headers() noexcept;
  void set_header(std::string_view name, std::string_view value) { headers().set(name, value); }

  // Appends to the body (through the write filter, when one is set). Nothing goes out before
  // flush() or the end of the handler.
  void write(std::string_view data);
  // The filter of later writes, or nullptr; the caller keeps it alive while it is set and
  // clears it before it goes.
  void set_write_filter(WriteFilter* filter) noexcept;
  WriteFilter* write_filter() const noexcept;
  // Body bytes written so far (sent or not).
  std::size_t size() const noexcept;
  // Status set or body written.
  bool written() const noexcept;
  // The head went out (flush() was called).
  bool head_sent() const noexcept;

  // Sends the head (once) and the body written so far, now. Fails, writing nothing, once the
  // request's context has ended; fails when the client is gone. A write stuck on a client that
  // reads nothing ends with the request's context.
  Awaitable<Status> flush();
  // flush() for a blocking handler: call it from a pool thread, never from the I/O threads.
  Status flush_sync();
  // flush(), then `pieces` as body bytes in one gathered write, without copying them: the way a
  // stream sends frames that queued up while the last write was in flight. The pieces must
  // stay valid until it returns.
  Awaitable<Status> flush_pieces(std::span<const std::string_view> pieces);
  // Sends the head (once), the body written so far and the body's end now, in one write: the
  // answer is complete. Later writes and flushes send nothing, nor does the handler's return.
  // Fails as flush() does.
  Awaitable<Status> finish();

  // Later middleware and handlers of the chain do not run (gin's Abort).
  void abort() noexcept;
  bool aborted() const noexcept;
  // Errors recorded for the request (for access logs).
  void add_error(Error err);
  const std::vector<Error>& errors() const noexcept;
  // "Connection: close" on this answer; the connection ends after it.
  void close_connection() noexcept;
  // Drops the connection when the handler returns, without finishing the answer: the client sees
  // a cut body, or no answer at all when nothing was flushed. For test fakes of broken peers.
  void cut() noexcept;

  detail::Exchange* exchange() const noexcept { return ex_; }

 private:
  detail::Exchange* ex_;
};

using Handler = std::function<Awaitable<void>(Request&, Response&)>;

// Go's http.Error: "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// no "Content-Length" of the handler's, the status, and `text` plus a newline as the body.
void error(Response& res, std::string_view text, int code);
// 404 "404 page not found".
void not_found(Response& res);
// Go's http.Redirect: a relative `location` is resolved against the request's path; GET and HEAD
// get a short HTML body.
void redirect(const Request& req, Response& res, std::string_view location, int code);

// A handler that runs `fn` on `pool`. The body is read first (at most `max_body` bytes; a longer
// one is answered 413 without calling fn) and is in req.body(). The handler waits for fn to
// return whatever happens to the request; fn sees the request's end in req.context(), and may
// stream with res.flush_sync().
Handler blocking(BlockingPool& pool, std::function<void(Request&, Response&)> fn, std::size_t max_body = SIZE_MAX);

struct ServerOptions {
  // Time allowed for a request's head once its first byte arrived (a new connection's first
  // request: from accept). Zero: none. Past it the connection is closed.
  Duration read_header_timeout = std::chrono::seconds(5);
  // How long a keep-alive connection may wait for its next request. Zero: for ever.
  Duration idle_timeout = std::chrono::minutes(2);
  // How long a body read may wait for the client's next bytes; past it the read fails and the
  // connection is closed. Zero: for ever.
  Duration read_body_timeout = std::chrono::minutes(1);
  // Time for a whole body, counted from its first read, so a client dripping bytes cannot hold
  // a connection for ever; past it the read fails as above. It covers `body_deadline_bytes`; each
  // byte beyond earns the time `min_body_rate` (bytes per second, 0: none) allows for it, so
  // large uploads at a sane rate still pass. Zero: no such limit.
  Duration read_body_deadline = std::chrono::minutes(1);
  std::uint64_t body_deadline_bytes = std::uint64_t{1} << 20;
  std::uint64_t min_body_rate = std::uint64_t{64} << 10;
  // Request head size; past it the answer is 431. A body's chunk extensions and trailers
  // together get the same allowance; past it the answer is 400.
  std::size_t max_header_bytes = 1 << 20;
  // Body size; a larger Content-Length is answered 413 before the handler runs, and neither
  // read_body nor read_some returns more (a chunked body past it fails with ErrBodyTooLarge).
  std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
  // After an answer that leaves request bytes unread, the connection stops writing and keeps
  // reading for at most this long before closing, so that the client sees the answer rather than
  // a reset.
  Duration linger = std::chrono::milliseconds(500);
  // Every request's context descends from it; ending it ends them all.
  Context base_context = Context::background();
  // Where the server reports handler exceptions and accept failures; stderr when empty.
  std::function<void(std::string_view)> error_log{};
  // Times the limits above; nullptr: the system clock.
  Clock* clock = nullptr;
};

struct ServerStats {
  std::size_t open_connections = 0;  // accepted and not yet closed (hijacked ones until the handler returns)
  std::size_t active_requests = 0;   // handlers running
  std::uint64_t accepted = 0;        // connections accepted since start
};

class Server {
 public:
  Server(IoRuntime& runtime, Handler handler, ServerOptions options = {});
  // Deals accepted connections out to `runtimes` in turn; a connection stays on its runtime's
  // threads. Several single-threaded runtimes keep each connection on one thread, with no
  // hand-offs between threads: the layout for the highest request rates (bench/http_wrk.sh).
  Server(std::vector<IoRuntime*> runtimes, Handler handler, ServerOptions options = {});
  // The default layout of the process modes: connections dealt out to one single-threaded
  // runtime per core. `shards` must outlive the server.
  Server(IoShards& shards, Handler handler, ServerOptions options = {});
  // close(); waits for the accept loop and the connections to finish (not on a runtime thread).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens: "host:port", ":port" (every interface), port 0 for a free one. Errors read
  // as Go's, "listen tcp 127.0.0.1:80: bind: permission denied".
  Status listen(std::string_view address);
  // The bound address, "127.0.0.1:43121".
  std::string address() const;
  std::uint16_t port() const;

  // Accepts and serves until shutdown() or close(); then fails with ErrServerClosed. Transient
  // accept failures (out of descriptors) are logged and retried.
  Awaitable<Status> serve();
  // Starts accepting in the background (serve() without waiting for its end). Throws
  // std::logic_error before listen() or when already serving.
  void start();

  // Stops accepting, closes idle connections, lets running requests finish (their answers carry
  // "Connection: close") and returns once every connection is closed. When ctx ends first, the
  // rest are closed at once and ctx's error is returned.
  Awaitable<Status> async_shutdown(Context ctx);
  // The same from a thread that is not one of the runtime's.
  Status shutdown(const Context& ctx);
  // Stops accepting and closes every connection at once; running handlers see their context end.
  void close();

  ServerStats stats() const;

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves requests from memory, one at a time, with no socket: for benches and tests that measure
// or check a handler chain without the network. `serve` takes one whole request of the common
// form (a head, then exactly its Content-Length body), runs the handler as a connection of a
// Server with these options runs it, and returns the bytes the connection would have sent. An
// answer that flushes early, finishes or hijacks fails as on a broken connection; the client is
// never watched. Call it from the runtime's thread, one request at a time; the bytes returned
// stay valid until the next call.
class LocalExchange {
 public:
  LocalExchange(IoRuntime& runtime, Handler handler, ServerOptions options = {},
                std::string remote = "127.0.0.1:50000");
  ~LocalExchange();
  LocalExchange(const LocalExchange&) = delete;
  LocalExchange& operator=(const LocalExchange&) = delete;

  Awaitable<Result<std::string_view>> serve(std::string_view request);

  struct State;  // internal

 private:
  std::unique_ptr<State> st_;
};

}  // namespace malvoss::platform::httpd
