// Internal to the HTTP server: the per-request and per-connection state shared by connection
// handling (http_server.cpp) and answer writing (http_response.cpp). Include it from nowhere else.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/version.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/loop.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/http_server_head.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::platform::httpd {

// The room a connection reads into. A read that fills less than this room emptied the socket:
// the reactor then waits for the next readiness event before reading again, instead of first
// trying a read that would only fail with EAGAIN (on keep-alive connections, the next request
// never comes before the answer to this one went out).
struct DrainingBuffer {
  boost::asio::mutable_buffer room;
  const boost::asio::mutable_buffer* begin() const noexcept { return &room; }
  const boost::asio::mutable_buffer* end() const noexcept { return &room + 1; }
};

}  // namespace malvoss::platform::httpd

namespace boost::asio::detail {

// The specialisation below copies an internal class of this Asio release.
static_assert(BOOST_VERSION / 100 == 1081, "recheck reactive_socket_recv_op_base against this Boost release");

// Asio's receive operation for a DrainingBuffer: the same read, but a short one reports the
// socket exhausted, which is what stops the reactor's speculative read until readiness is seen
// again (both happen under the descriptor's lock, so no readiness is lost).
template <>
class reactive_socket_recv_op_base<malvoss::platform::httpd::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const malvoss::platform::httpd::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        room_(buffers.room),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->room_.data(), o->room_.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_)) {
      return not_done;
    }
    if (stream && !o->ec_ && o->bytes_transferred_ < o->room_.size()) return done_and_exhausted;
    if (stream && o->bytes_transferred_ == 0) return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer room_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

namespace malvoss::platform::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Strand = asio::strand<asio::io_context::executor_type>;
// A connection's executor: its shard's io_context when that runs on one thread (no strand to
// pass every completion through), else a strand of the pool's io_context.
using Socket = tcp::socket;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadChunk = 16 * 1024;
// A body read into a large caller buffer takes up to this much per socket read: fewer reads,
// parser steps and wake-ups per byte. The connection's buffer is shrunk back after the request.
inline constexpr std::size_t kBodyReadChunk = 256 * 1024;

// The bytes of a token (methods, header names). A table rather than isalnum and a search: names
// are checked on every request and answer.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names mostly arrive in the case they are looked up with.
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Names mostly arrive in the case they are looked up with: only differing bytes are folded.
    if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline std::string go_errno_text(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

// ---- per-request and per-connection state -----------------------------------------------------

inline void default_error_log(std::string_view text) { platform::detail::log_background_failure("http server", text); }

struct Conn;

namespace detail {

struct Exchange {
  Conn* conn = nullptr;

  // Request. A head of the common form is read without Beast: `parser` stays empty, the head's
  // bytes are copied to head_bytes and `simple` points into them. Its body, whole in the buffer
  // when it came, is copied to early_body; reads take it from early_pos on.
  std::optional<Parser> parser;
  std::string head_bytes;
  SimpleHead simple;
  std::string early_body;
  std::size_t early_pos = 0;
  // Beast's form of a simple head, made when upgrade_request asks for it.
  std::optional<bhttp::request_header<>> upgrade_head;
  bool has_head = false;
  std::string_view method;
  std::string_view target;
  std::string_view escaped_path;
  std::string_view raw_query;
  std::string_view host;
  std::string path;
  std::string owned_escaped_path;
  std::string owned_host;
  int version = 11;
  bool keep_alive = true;
  bool head_method = false;
  std::vector<std::pair<std::string, std::string>> params;
  std::string pattern;
  std::string body;
  bool expect_continue = false;
  bool continue_sent = false;
  // Chunk extensions and trailers seen so far; they count against the header limit.
  std::uint64_t framing_bytes = 0;
  std::uint64_t framing_limit = 0;
  std::uint64_t head_field_bytes = 0;
  // The body's framing broke (not the peer's I/O): the answer becomes 400 if still possible.
  bool bad_framing = false;
  // The body's time: when its first read began (`body_timed`) and the bytes read since.
  bool body_timed = false;
  TimePoint body_since{};
  std::uint64_t body_read = 0;
  // Beast keeps a reference to it for the parser's life.
  struct ChunkHeaderCounter {
    Exchange* ex;
    void operator()(std::uint64_t, beast::string_view extensions, error_code& ec) {
      ex->framing_bytes += extensions.size();
      if (ex->framing_bytes > ex->framing_limit) ec = bhttp::error::header_limit;
    }
  } chunk_counter{this};

  // Context, made on first use. The lock covers the watcher, close() and blocking handlers.
  std::mutex ctx_mu;
  std::optional<Context> ctx;
  CancelFunc cancel;
  std::shared_ptr<RequestStore> store;
  bool ended = false;
  // Set (release) once ctx, cancel and store are made: the request's own calls, a dozen or more
  // per request, then read them without the lock. Cleared only by reset(), between requests.
  std::atomic<bool> made{false};
  // The Next of the request's route chain, held here so that the chain needs no frame of its
  // own to keep it. Taken by the first router that runs a chain; a router run inside that chain
  // (a route of it, or asked by one of its middleware) finds it taken and keeps its own Next in
  // a frame.
  std::optional<Next> chain_next;

  // Response.
  int status = 0;
  Headers headers;
  std::string out;  // written and not yet sent
  std::size_t size = 0;
  bool head_sent = false;
  bool chunked = false;
  bool close_delimited = false;
  std::optional<std::uint64_t> declared_length;
  std::uint64_t sent_body = 0;
  bool aborted = false;
  bool close = false;
  bool hijacked = false;
  bool cut = false;
  bool unread_body = false;  // request bytes left on the wire: close with a lingering read
  bool finished = false;     // Response::finish() sent the answer's end
  std::vector<Error> errors;
  std::optional<Error> write_error;
  WriteFilter* write_filter = nullptr;

  // The body was read to its end (a simple head's came whole).
  bool body_done() const noexcept { return !parser || parser->is_done(); }

  void reset() {
    parser.reset();
    simple.fields.clear();
    simple.content_length.reset();
    early_body.clear();
    early_pos = 0;
    upgrade_head.reset();
    has_head = false;
    method = target = escaped_path = raw_query = host = {};
    path.clear();
    owned_escaped_path.clear();
    owned_host.clear();
    version = 11;
    keep_alive = true;
    head_method = false;
    params.clear();
    pattern.clear();
    body.clear();
    expect_continue = continue_sent = false;
    framing_bytes = 0;
    bad_framing = false;
    body_timed = false;
    body_read = 0;
    {
      std::lock_guard lk(ctx_mu);
      made.store(false, std::memory_order_relaxed);
      ctx.reset();
      cancel = CancelFunc();
      // The next request on this connection takes the store over when nothing else holds it
      // (no context of this request outlives it): its values go, its room stays.
      if (store && store.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);  // after the last holder's release
        store->clear();
      } else {
        store.reset();
      }
      ended = false;
    }
    chain_next.reset();
    status = 0;
    headers.clear();
    out.clear();
    size = 0;
    head_sent = chunked = close_delimited = false;
    declared_length.reset();
    sent_body = 0;
    aborted = close = hijacked = cut = unread_body = finished = false;
    errors.clear();
    write_error.reset();
    write_filter = nullptr;
  }

  // Makes the context when it is not yet; true when this call made it.
  bool make_context(const Context& base) {
    std::lock_guard lk(ctx_mu);
    if (ctx) return false;
    if (!store) store = std::make_shared<RequestStore>();
    auto [c, cancel_fn] = with_cancel_value(base, kRequestStoreKey, store);
    ctx = std::move(c);
    cancel = std::move(cancel_fn);
    if (ended) cancel();
    made.store(true, std::memory_order_release);
    return true;
  }

  bool has_context() const noexcept { return made.load(std::memory_order_acquire); }

  // The request is over (client gone, handler done, server closing): its context ends.
  void end() {
    std::lock_guard lk(ctx_mu);
    ended = true;
    if (ctx) cancel();
  }
};

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(std::vector<IoRuntime*> rts, Handler h, ServerOptions o)
      : runtimes(std::move(rts)), runtime(*runtimes.at(0)), handler(std::move(h)), opt(std::move(o)),
        accept_strand(asio::make_strand(runtime.context())), acceptor(accept_strand) {
    if (!opt.error_log) opt.error_log = default_error_log;
    for (IoRuntime* r : runtimes) {
      single_threaded.push_back(platform::single_threaded(r->context()));
    }
    clock = opt.clock ? opt.clock : &system_clock();
  }

  Status begin_accepting();
  bool on_io_thread() {
    return std::any_of(runtimes.begin(), runtimes.end(), [](IoRuntime* r) { return r->running_in_this_thread(); });
  }
  Awaitable<void> accept_loop();
  Awaitable<void> run_conn(std::shared_ptr<Conn> c);
  Awaitable<void> serve_conn(const std::shared_ptr<Conn>& c);
  void remove(Conn* c);

  // Runs the connections, dealt out in turn; the first also runs the accept loop.
  std::vector<IoRuntime*> runtimes;
  std::vector<bool> single_threaded;  // of each runtime
  IoRuntime& runtime;
  std::size_t next_runtime = 0;
  Handler handler;
  ServerOptions opt;
  Clock* clock;
  Strand accept_strand;
  asio::basic_socket_acceptor<tcp, Strand> acceptor;
  tcp::endpoint local;
  bool listening = false;
  bool accepting = false;

  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> accepted{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  std::shared_ptr<Signal> drained;  // fired once conns is empty during a shutdown
  bool loop_running = false;
  std::optional<Error> serve_error;
  std::shared_ptr<Signal> loop_done = std::make_shared<Signal>();
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Server::Impl> s, Socket sock) : srv(std::move(s)), socket(std::move(sock)) {
    ex.conn = this;
  }

  std::shared_ptr<Server::Impl> srv;
  Socket socket;
  beast::flat_buffer buffer;
  std::string remote;
  detail::Exchange ex;
  std::string head;
  std::vector<asio::const_buffer> gather;  // flush_pieces' buffers, kept between writes
  // The answer being written: head, body, chunk framing; body bytes among them. `out_staged`:
  // staged and partly sent by write_final_now, for write_out to finish.
  std::array<asio::const_buffer, 3> out_bufs;
  std::size_t out_body = 0;
  bool out_staged = false;
  std::shared_ptr<Timer> timer;  // pending, due at timer_due; may outlive a disarm
  std::uint64_t timer_gen = 0;
  TimePoint timer_due{};
  TimePoint deadline{};  // of the time armed last, while `armed`
  bool armed = false;
  bool expired = false;  // the time armed last has passed
  bool idle = false;
  bool closed = false;
  // The last read took less than its room, so the reactor waits for the socket's next readiness
  // before reading again; a close that came with those bytes raises none (see read_now).
  bool read_short = false;
  // Written by the connection's thread only; stats() counts the handlers running from another.
  // A flag per connection rather than a counter for the server: no cache line that every core
  // writes on every request.
  std::atomic<bool> in_handler{false};
  std::uint64_t request_seq = 0;
  // Served by a LocalExchange: no socket, so no watch for the client's end.
  bool local = false;
  bool watching = false;
  std::uint64_t watch_gen = 0;
  char watch_byte = 0;  // the watch's peek lands here
  std::uint64_t io_gen = 0;
  bool io_pending = false;
  std::list<std::shared_ptr<Conn>>::iterator self;

  // The request's context, made on first use. Making it starts the watch for a client that goes
  // away: a handler that never asks for its context cannot act on its end anyway.
  const Context& context() {
    if (!ex.has_context()) make_context();
    return *ex.ctx;
  }
  void make_context() {
    if (!ex.make_context(srv->opt.base_context) || local) return;
    if (running_in(socket.get_executor())) {
      start_watch();
    } else {
      asio::post(socket.get_executor(), [c = shared_from_this(), seq = request_seq] {
        if (c->request_seq == seq) c->start_watch();
      });
    }
  }

  // Sets `expired` and cancels the socket's operations when `d` passes on the server's clock,
  // unless disarm() came first. The flag is what holds the limit: when the time passes while no
  // read is pending (a completion already queued), the cancel hits nothing, and the read loops
  // check the flag before reading again.
  //
  // Keep-alive connections arm and disarm around every request, so the clock's timer is not
  // taken back each time: it stays pending, and when it goes off before the current deadline it
  // is set again for what is left. Only a deadline earlier than the pending timer needs a new one.
  void arm(Duration d) {
    const TimePoint now = srv->clock->now();
    deadline = now + d;
    armed = true;
    expired = false;
    if (timer && timer_due <= deadline) return;
    start_timer(now, d);
  }
  void disarm() { armed = false; }
  // The connection is done with time limits: the pending timer is taken back.
  void stop_timer() {
    armed = false;
    ++timer_gen;
    if (timer) timer->stop();
    timer.reset();
  }

  void start_timer(TimePoint now, Duration d) {
    if (timer) timer->stop();
    auto gen = ++timer_gen;
    timer_due = now + d;
    std::weak_ptr<Conn> weak = shared_from_this();
    timer = srv->clock->after(d, [weak, gen] {
      auto c = weak.lock();
      if (!c) return;
      asio::post(c->socket.get_executor(), [c, gen] { c->timer_fired(gen); });
    });
  }
  void timer_fired(std::uint64_t gen) {
    if (timer_gen != gen) return;
    timer.reset();
    if (!armed) return;
    // The timer went off at its due time at the earliest; a clock read later may be further on.
    const TimePoint now = std::max(srv->clock->now(), timer_due);
    if (now < deadline) return start_timer(now, deadline - now);
    armed = false;
    expired = true;
    error_code ig;
    socket.cancel(ig);
  }
  // Notices a client that goes away while the handler runs: a peek that finds EOF or an error
  // ends the request's context; data (a pipelined request) just stops the watch.
  //
  // A peeking read rather than a readiness wait: the reactor queues a read behind the request's
  // own read, which drained the socket, without a system call, where a wait re-registers the
  // socket (epoll_ctl) on every request.
  void start_watch() {
    if (watching || !in_handler.load(std::memory_order_relaxed) || ex.hijacked || closed || !ex.has_head || !ex.body_done()) return;
    watching = true;
    auto gen = ++watch_gen;
    socket.async_receive(asio::buffer(&watch_byte, 1), tcp::socket::message_peek,
                         [c = shared_from_this(), gen](error_code ec, std::size_t) {
                           if (c->watch_gen != gen || !c->watching) return;
                           c->watching = false;
                           if (ec == asio::error::operation_aborted) return;
                           if (ec) c->ex.end();  // EOF or a broken connection: the client is gone
                         });
  }
  void stop_watch() {
    if (!watching) return;
    watching = false;
    ++watch_gen;
    error_code ig;
    socket.cancel(ig);
  }

  Error io_error(const char* op, const error_code& ec) { return io_error(op, go_errno_text(ec)); }
  // A failed response write: the connection closes after the exchange, and the error is kept for
  // every later write — the request's end when that is what stopped the write.
  Error response_write_failed(const error_code& ec) {
    ex.close = true;
    if (auto e = context().err()) {
      ex.write_error = *e;
    } else {
      ex.write_error = io_error("write", ec);
    }
    return *ex.write_error;
  }
  Error io_error(const char* op, std::string_view reason) {
    return Error::make(std::string(op) + " tcp " + remote + ": " + std::string(reason));
  }
};

// Handler-time socket I/O ends with the request's context: its end cancels the pending operation.
class IoGuard {
 public:
  explicit IoGuard(const std::shared_ptr<Conn>& c) : c_(c.get()) {
    auto gen = ++c->io_gen;
    c->io_pending = true;
    std::weak_ptr<Conn> weak = c;
    hook_ = c->context().on_cancel([weak, gen] {
      auto conn = weak.lock();
      if (!conn) return;
      asio::post(conn->socket.get_executor(), [conn, gen] {
        if (conn->io_gen != gen || !conn->io_pending) return;
        error_code ig;
        conn->socket.cancel(ig);
      });
    });
  }
  ~IoGuard() {
    c_->io_pending = false;
    hook_.stop();
  }
  IoGuard(const IoGuard&) = delete;
  IoGuard& operator=(const IoGuard&) = delete;

 private:
  Conn* c_;
  AfterCancel hook_;
};

inline std::shared_ptr<Conn> conn_of(detail::Exchange* ex) { return ex->conn->shared_from_this(); }

// Connection side (http_server.cpp).
Awaitable<void> settle_unread_body(const std::shared_ptr<Conn>& c, bool guarded);
// Answer side (http_response.cpp).
Awaitable<Status> write_out(const std::shared_ptr<Conn>& c, bool final, bool guarded);
// The final answer sent without waiting, when the request was read whole and the socket takes
// it all: true with the outcome in `st`. False: co_await write_out(c, true, false) instead.
bool write_final_now(Conn& c, Status& st);
Awaitable<Status> flush_impl(std::shared_ptr<Conn> c);
// The final answer appended to `into` instead of being sent (LocalExchange).
void write_final_into(Conn& c, std::string& into);

}  // namespace malvoss::platform::httpd
