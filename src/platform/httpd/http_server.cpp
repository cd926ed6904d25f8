#include "platform/httpd/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <stdexcept>

#include "platform/httpd/http_upgrade.hpp"
#include "platform/async/loop.hpp"
#include "platform/text/mime.hpp"
#include "platform/fs/paths.hpp"

namespace malvoss::platform::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// A body left unread by the handler is drained up to this much so that the connection can be
// reused; a longer one closes the connection.
constexpr std::uint64_t kMaxDrain = 256 << 10;

bool is_token_char(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local char buf[32];
  thread_local std::time_t last = -1;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return {buf, 29};
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_hex(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string out;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      out = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    } else {
      out = "[" + v6.to_string() + "]";
    }
  } else {
    out = addr.to_string();
  }
  out += ':';
  append_uint(out, ep.port());
  return out;
}

// strerror texts start with a capital; Go's do not ("address already in use").
std::string go_errno_text(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

void default_error_log(std::string_view text) { platform::detail::log_background_failure("http server", text); }

bool body_allowed_for_status(int code) {
  if (code >= 100 && code < 200) return false;
  return code != 204 && code != 304;
}

}  // namespace

// ---- Headers ----------------------------------------------------------------------------------

std::string canonical_header_key(std::string_view name) {
  for (unsigned char c : name) {
    if (!is_token_char(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto key = canonical_header_key(name);
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, key); });
  if (first == fields_.end()) {
    fields_.push_back({std::move(key), std::string(value)});
    return;
  }
  first->value.assign(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return iequals(f.name, key); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({canonical_header_key(name), std::string(value)});
}

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }),
                fields_.end());
}

bool Headers::has(std::string_view name) const noexcept {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
}

std::string_view Headers::get(std::string_view name) const noexcept {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

std::string_view status_text(int code) noexcept {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// ---- per-request and per-connection state -----------------------------------------------------

struct Conn;

namespace detail {

struct Exchange {
  Conn* conn = nullptr;

  // Request.
  std::optional<Parser> parser;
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

  // Context, made on first use. The lock covers the watcher, close() and blocking handlers.
  std::mutex ctx_mu;
  std::optional<Context> ctx;
  CancelFunc cancel;
  std::shared_ptr<RequestStore> store;
  bool ended = false;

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
  std::vector<Error> errors;
  std::optional<Error> write_error;

  void reset() {
    parser.reset();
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
    {
      std::lock_guard lk(ctx_mu);
      ctx.reset();
      cancel = CancelFunc();
      store.reset();
      ended = false;
    }
    status = 0;
    headers.clear();
    out.clear();
    size = 0;
    head_sent = chunked = close_delimited = false;
    declared_length.reset();
    sent_body = 0;
    aborted = close = hijacked = cut = unread_body = false;
    errors.clear();
    write_error.reset();
  }

  const Context& context(const Context& base, bool& created) {
    std::lock_guard lk(ctx_mu);
    created = !ctx;
    if (!ctx) {
      store = std::make_shared<RequestStore>();
      auto [c, cancel_fn] = with_cancel(base);
      ctx = with_request_store(c, store);
      cancel = std::move(cancel_fn);
      if (ended) cancel();
    }
    return *ctx;
  }

  bool has_context() {
    std::lock_guard lk(ctx_mu);
    return ctx.has_value();
  }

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
  std::atomic<std::size_t> active{0};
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
  std::shared_ptr<Timer> timer;
  std::uint64_t timer_gen = 0;
  bool idle = false;
  bool closed = false;
  bool in_handler = false;
  std::uint64_t request_seq = 0;
  bool watching = false;
  std::uint64_t watch_gen = 0;
  std::uint64_t io_gen = 0;
  bool io_pending = false;
  std::list<std::shared_ptr<Conn>>::iterator self;

  // The request's context, made on first use. Making it starts the watch for a client that goes
  // away: a handler that never asks for its context cannot act on its end anyway.
  const Context& context() {
    bool created = false;
    const Context& ctx = ex.context(srv->opt.base_context, created);
    if (created) {
      if (socket.get_executor().running_in_this_thread()) {
        start_watch();
      } else {
        asio::post(socket.get_executor(), [c = shared_from_this(), seq = request_seq] {
          if (c->request_seq == seq) c->start_watch();
        });
      }
    }
    return ctx;
  }

  // Cancels the socket's operations when `d` passes on the server's clock, unless disarm() came
  // first.
  void arm(Duration d) {
    auto gen = ++timer_gen;
    std::weak_ptr<Conn> weak = shared_from_this();
    timer = srv->clock->after(d, [weak, gen] {
      auto c = weak.lock();
      if (!c) return;
      asio::post(c->socket.get_executor(), [c, gen] {
        if (c->timer_gen != gen) return;
        error_code ig;
        c->socket.cancel(ig);
      });
    });
  }
  void disarm() {
    ++timer_gen;
    if (timer) timer->stop();
    timer.reset();
  }

  // Notices a client that goes away while the handler runs: a readable socket that peeks EOF
  // or an error ends the request's context; data (a pipelined request) just stops the watch.
  void start_watch() {
    if (watching || !in_handler || ex.hijacked || closed || !ex.parser || !ex.parser->is_done()) return;
    watching = true;
    auto gen = ++watch_gen;
    socket.async_wait(tcp::socket::wait_read, [c = shared_from_this(), gen](error_code ec) {
      if (c->watch_gen != gen || !c->watching) return;
      c->watching = false;
      if (ec) return;
      char b;
      ssize_t r = ::recv(c->socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c->ex.end();
        return;
      }
      if (r < 0) c->start_watch();
    });
  }
  void stop_watch() {
    if (!watching) return;
    watching = false;
    ++watch_gen;
    error_code ig;
    socket.cancel(ig);
  }

  Error io_error(const char* op, const error_code& ec) {
    return Error::make(std::string(op) + " tcp " + remote + ": " + go_errno_text(ec));
  }
};

namespace {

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

std::shared_ptr<Conn> conn_of(detail::Exchange* ex) { return ex->conn->shared_from_this(); }

Awaitable<Status> send_continue(const std::shared_ptr<Conn>& c) {
  auto& ex = c->ex;
  ex.continue_sent = true;
  static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
  IoGuard guard(c);
  auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(k100.data(), k100.size()), kTuple);
  if (ec) {
    ex.close = true;
    if (auto e = c->context().err()) co_return fail(*e);
    ex.write_error = c->io_error("write", ec);
    co_return fail(*ex.write_error);
  }
  co_return Status{};
}

Awaitable<Result<std::size_t>> read_some_impl(std::shared_ptr<Conn> c, char* data, std::size_t size,
                                              bool guarded = true) {
  auto& ex = c->ex;
  if (ex.hijacked) co_return fail(ErrHijacked);
  auto& p = *ex.parser;
  if (p.is_done() || size == 0) co_return std::size_t{0};
  if (ex.expect_continue && !ex.continue_sent) {
    auto st = co_await send_continue(c);
    if (!st) co_return fail(st.error());
  }
  for (;;) {
    auto& body = p.get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    error_code ec;
    if (guarded) {
      IoGuard guard(c);
      auto [e, n] = co_await bhttp::async_read_some(c->socket, c->buffer, p, kTuple);
      ec = e;
    } else {
      auto [e, n] = co_await bhttp::async_read_some(c->socket, c->buffer, p, kTuple);
      ec = e;
    }
    std::size_t got = size - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      ex.close = true;
      ex.unread_body = false;
      if (guarded) {
        if (auto e = c->context().err()) co_return fail(*e);
      }
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) co_return fail("unexpected EOF");
      co_return fail(c->io_error("read", ec));
    }
    if (p.is_done() && c->ex.has_context()) c->start_watch();
    if (got > 0 || p.is_done()) co_return got;
  }
}

// Before the head goes out, a body the handler left unread is drained if it is short, else the
// connection is marked to close (Go's rule, so that clients that send the whole request before
// reading the answer do not deadlock).
Awaitable<void> settle_unread_body(const std::shared_ptr<Conn>& c, bool guarded) {
  auto& ex = c->ex;
  auto& p = *ex.parser;
  if (p.is_done() || ex.close) {
    if (!p.is_done()) ex.unread_body = true;
    co_return;
  }
  if (ex.expect_continue && !ex.continue_sent) {
    ex.close = true;
    co_return;
  }
  auto remaining = p.content_length_remaining();
  if (remaining && *remaining >= kMaxDrain) {
    ex.close = true;
    ex.unread_body = true;
    co_return;
  }
  std::array<char, 8192> scratch;
  std::uint64_t drained = 0;
  while (!p.is_done() && drained <= kMaxDrain) {
    auto n = co_await read_some_impl(c, scratch.data(), scratch.size(), guarded);
    if (!n) {
      ex.close = true;
      co_return;
    }
    drained += *n;
  }
  if (!p.is_done()) {
    ex.close = true;
    ex.unread_body = true;
  }
}

// Fills c.head with the status line and headers. `streaming`: the handler flushed, so the body
// length is unknown unless it declared one.
void build_head(Conn& c, bool streaming) {
  auto& ex = c.ex;
  auto& h = ex.headers;
  const int code = ex.status ? ex.status : 200;
  const bool body_ok = body_allowed_for_status(code);
  if (has_token(h.get("Connection"), "close")) ex.close = true;

  if (body_ok && !h.has("Content-Type") && !ex.out.empty() && !h.has("Transfer-Encoding")) {
    h.set("Content-Type", detect_content_type(std::string_view(ex.out).substr(0, kSniffLen)));
  }

  ex.chunked = false;
  ex.close_delimited = false;
  ex.declared_length.reset();
  if (!streaming) {
    if (body_ok && !ex.head_method) {
      h.del("Transfer-Encoding");
      std::string len;
      append_uint(len, ex.out.size());
      h.set("Content-Length", len);
    } else if (ex.head_method && body_ok && !h.has("Content-Length") && !ex.out.empty()) {
      std::string len;
      append_uint(len, ex.out.size());
      h.set("Content-Length", len);
    }
  } else if (body_ok && !ex.head_method) {
    auto cl = h.get("Content-Length");
    std::uint64_t n = 0;
    auto parsed = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (!cl.empty() && parsed.ec == std::errc{} && parsed.ptr == cl.data() + cl.size()) {
      ex.declared_length = n;
      h.del("Transfer-Encoding");
    } else if (ex.version >= 11) {
      h.del("Content-Length");
      h.set("Transfer-Encoding", "chunked");
      ex.chunked = true;
    } else {
      h.del("Content-Length");
      ex.close_delimited = true;
      ex.close = true;
    }
  }

  const bool keep = ex.keep_alive && !ex.close && !c.srv->stopping.load(std::memory_order_relaxed);
  if (!keep) ex.close = true;

  auto& out = c.head;
  out.clear();
  out.append("HTTP/1.1 ");
  append_uint(out, static_cast<std::uint64_t>(code));
  out.push_back(' ');
  auto text = status_text(code);
  if (text.empty()) {
    out.append("status code ");
    append_uint(out, static_cast<std::uint64_t>(code));
  } else {
    out.append(text);
  }
  out.append("\r\n");
  for (const auto& f : h.fields()) {
    if (iequals(f.name, "Connection")) continue;
    out.append(f.name).append(": ");
    // A header value never carries a line break onto the wire.
    for (char ch : f.value) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    out.append("\r\n");
  }
  if (!h.has("Date")) out.append("Date: ").append(http_date()).append("\r\n");
  if (ex.close) {
    out.append("Connection: close\r\n");
  } else if (ex.version < 11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

// Writes what the handler buffered. `final`: the handler is done (last chunk and terminator).
Awaitable<Status> write_out(const std::shared_ptr<Conn>& c, bool final, bool guarded) {
  auto& ex = c->ex;
  std::string_view body = ex.out;
  std::string_view suffix;
  if (!ex.head_sent) {
    co_await settle_unread_body(c, guarded);
    build_head(*c, !final);
    ex.head_sent = true;
  } else {
    c->head.clear();
  }
  const int code = ex.status ? ex.status : 200;
  if (ex.head_method || !body_allowed_for_status(code)) body = {};
  if (ex.declared_length) {
    auto room = *ex.declared_length - std::min(*ex.declared_length, ex.sent_body);
    if (body.size() > room) body = body.substr(0, room);
  }
  if (ex.chunked) {
    if (!body.empty()) {
      append_hex(c->head, body.size());
      c->head.append("\r\n");
      suffix = final ? std::string_view("\r\n0\r\n\r\n") : std::string_view("\r\n");
    } else if (final) {
      suffix = "0\r\n\r\n";
    }
  }
  std::array<asio::const_buffer, 3> bufs{asio::buffer(c->head), asio::buffer(body.data(), body.size()),
                                         asio::buffer(suffix.data(), suffix.size())};
  error_code ec;
  // Most answers fit in the socket's buffer: send them at once, sparing a trip through the
  // scheduler; only what the socket does not take now waits for it.
  std::size_t done = c->socket.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    done = 0;
  }
  if (!ec && done < asio::buffer_size(bufs)) {
    std::array<asio::const_buffer, 3> rest = bufs;
    for (auto& b : rest) {
      const std::size_t skip = std::min(done, b.size());
      b += skip;
      done -= skip;
    }
    if (guarded) {
      IoGuard guard(c);
      auto [e, n] = co_await asio::async_write(c->socket, rest, kTuple);
      ec = e;
    } else {
      auto [e, n] = co_await asio::async_write(c->socket, rest, kTuple);
      ec = e;
    }
  }
  ex.sent_body += body.size();
  ex.out.clear();
  if (ec) {
    ex.close = true;
    if (guarded) {
      if (auto e = c->context().err()) {
        ex.write_error = *e;
        co_return fail(*e);
      }
    }
    ex.write_error = c->io_error("write", ec);
    co_return fail(*ex.write_error);
  }
  if (final && ex.declared_length && ex.sent_body != *ex.declared_length) ex.close = true;
  co_return Status{};
}

Awaitable<Status> flush_impl(std::shared_ptr<Conn> c) {
  auto& ex = c->ex;
  if (ex.hijacked) co_return fail(ErrHijacked);
  if (ex.write_error) co_return fail(*ex.write_error);
  if (auto e = c->context().err()) co_return fail(*e);
  co_return co_await write_out(c, false, true);
}

// Splits the request target into path and query and decodes the path. False for a target that
// is not a path, "*" or an absolute URL, or whose path does not decode.
bool parse_target(detail::Exchange& ex) {
  auto t = ex.target;
  if (t.empty()) return false;
  if (t.front() == '/') {
    auto q = t.find('?');
    ex.escaped_path = t.substr(0, q);
    ex.raw_query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
    if (ex.escaped_path.find('%') == std::string_view::npos) {
      ex.path.assign(ex.escaped_path);
      return true;
    }
    auto p = url::path_unescape(ex.escaped_path);
    if (!p) return false;
    ex.path = std::move(*p);
    return true;
  }
  if (t == "*") {
    ex.escaped_path = t;
    ex.path = "*";
    return true;
  }
  auto u = url::parse_url(t);
  if (!u || u->scheme.empty()) return false;
  ex.owned_host = u->host;
  ex.host = ex.owned_host;
  ex.path = u->path.empty() ? "/" : u->path;
  ex.owned_escaped_path = u->path.empty() ? "/" : u->escaped_path();
  ex.escaped_path = ex.owned_escaped_path;
  auto q = t.find('?');
  ex.raw_query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  return true;
}

Awaitable<void> write_raw_and_close(const std::shared_ptr<Conn>& c, std::string_view status) {
  std::string msg = "HTTP/1.1 ";
  msg.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n").append(status);
  co_await asio::async_write(c->socket, asio::buffer(msg), kTuple);
}

// Stops writing and reads what the client still sends for a little while, so that it sees the
// answer rather than a reset caused by unread bytes.
Awaitable<void> linger_close(const std::shared_ptr<Conn>& c) {
  error_code ig;
  c->socket.shutdown(tcp::socket::shutdown_send, ig);
  if (c->srv->opt.linger > Duration::zero()) {
    c->arm(c->srv->opt.linger);
    std::array<char, 8192> scratch;
    for (;;) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
    }
    c->disarm();
  }
}

}  // namespace

// ---- Request ----------------------------------------------------------------------------------

std::string_view Request::method() const noexcept { return ex_->method; }
std::string_view Request::target() const noexcept { return ex_->target; }
const std::string& Request::path() const noexcept { return ex_->path; }
std::string_view Request::escaped_path() const noexcept { return ex_->escaped_path; }
std::string_view Request::raw_query() const noexcept { return ex_->raw_query; }
url::Values Request::query() const { return url::parse_query(ex_->raw_query); }

std::string Request::query_value(std::string_view key) const {
  auto v = query();
  auto it = v.find(key);
  if (it == v.end() || it->second.empty()) return {};
  return it->second.front();
}

int Request::version() const noexcept { return ex_->version; }
std::string_view Request::host() const noexcept { return ex_->host; }

std::string_view Request::header(std::string_view name) const noexcept {
  const auto& msg = ex_->parser->get();
  auto it = msg.find(name);
  if (it == msg.end()) return {};
  return it->value();
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  auto range = ex_->parser->get().equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> Request::headers() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& f : ex_->parser->get()) out.emplace_back(f.name_string(), f.value());
  return out;
}

std::optional<std::uint64_t> Request::content_length() const noexcept {
  auto cl = ex_->parser->content_length();
  if (!cl) return std::nullopt;
  return *cl;
}

std::string_view Request::remote_address() const noexcept { return ex_->conn->remote; }
const Context& Request::context() { return ex_->conn->context(); }
RequestStore& Request::store() {
  ex_->conn->context();
  return *ex_->store;
}

std::string_view Request::path_value(std::string_view name) const noexcept {
  for (const auto& [k, v] : ex_->params) {
    if (k == name) return v;
  }
  return {};
}

void Request::set_path_value(std::string_view name, std::string value) {
  for (auto& [k, v] : ex_->params) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  ex_->params.emplace_back(std::string(name), std::move(value));
}

std::string_view Request::pattern() const noexcept { return ex_->pattern; }
void Request::set_pattern(std::string pattern) { ex_->pattern = std::move(pattern); }

void Request::set_path(std::string path) {
  ex_->owned_escaped_path = url::Url{.path = path}.escaped_path();
  ex_->escaped_path = ex_->owned_escaped_path;
  ex_->path = std::move(path);
}

Awaitable<Result<std::string_view>> Request::read_body(std::size_t limit) {
  auto c = conn_of(ex_);
  auto& ex = *ex_;
  const std::uint64_t cap = std::min<std::uint64_t>(limit, c->srv->opt.max_body_bytes);
  if (ex.parser->is_done()) {
    if (ex.body.size() > cap) co_return fail(ErrBodyTooLarge);
    co_return std::string_view(ex.body);
  }
  if (auto cl = ex.parser->content_length_remaining()) {
    ex.body.reserve(ex.body.size() + static_cast<std::size_t>(std::min<std::uint64_t>(*cl, cap + 1)));
  }
  for (;;) {
    if (ex.body.size() > cap) {
      ex.body.resize(static_cast<std::size_t>(cap));
      ex.close = true;
      ex.unread_body = !ex.parser->is_done();
      co_return fail(ErrBodyTooLarge);
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, cap + 1 - ex.body.size()));
    const std::size_t old = ex.body.size();
    ex.body.resize(old + want);
    auto n = co_await read_some_impl(c, ex.body.data() + old, want);
    if (!n) {
      ex.body.resize(old);
      co_return fail(n.error());
    }
    ex.body.resize(old + *n);
    if (*n == 0) break;
  }
  co_return std::string_view(ex.body);
}

std::string_view Request::body() const noexcept { return ex_->body; }

Awaitable<Result<std::size_t>> Request::read_some(char* data, std::size_t size) {
  co_return co_await read_some_impl(conn_of(ex_), data, size);
}

// ---- Response ---------------------------------------------------------------------------------

void Response::set_status(int code) noexcept {
  if (!ex_->head_sent) ex_->status = code;
}
int Response::status() const noexcept { return ex_->status ? ex_->status : 200; }
bool Response::status_set() const noexcept { return ex_->status != 0; }
Headers& Response::headers() noexcept { return ex_->headers; }

void Response::write(std::string_view data) {
  if (ex_->hijacked) return;
  ex_->out.append(data);
  ex_->size += data.size();
}

std::size_t Response::size() const noexcept { return ex_->size; }
bool Response::written() const noexcept { return ex_->status != 0 || ex_->size > 0; }
bool Response::head_sent() const noexcept { return ex_->head_sent; }

Awaitable<Status> Response::flush() { co_return co_await flush_impl(conn_of(ex_)); }

Status Response::flush_sync() {
  auto c = conn_of(ex_);
  if (c->srv->on_io_thread()) {
    throw std::logic_error("http: flush_sync on an I/O thread; co_await flush() instead");
  }
  return asio::co_spawn(c->socket.get_executor(), flush_impl(c), asio::use_future).get();
}

void Response::abort() noexcept { ex_->aborted = true; }
bool Response::aborted() const noexcept { return ex_->aborted; }
void Response::add_error(Error err) { ex_->errors.push_back(std::move(err)); }
const std::vector<Error>& Response::errors() const noexcept { return ex_->errors; }
void Response::close_connection() noexcept { ex_->close = true; }
void Response::cut() noexcept { ex_->cut = true; }

// ---- helpers ----------------------------------------------------------------------------------

void error(Response& res, std::string_view text, int code) {
  auto& h = res.headers();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  res.set_status(code);
  res.write(text);
  res.write("\n");
}

void not_found(Response& res) { error(res, "404 page not found", 404); }

void redirect(const Request& req, Response& res, std::string_view location, int code) {
  std::string loc(location);
  // A relative location is resolved against the request's path, as a browser would.
  if (loc.find("://") == std::string::npos && (loc.empty() || loc.front() != '/')) {
    std::string olddir = req.path();
    auto slash = olddir.rfind('/');
    olddir = slash == std::string::npos ? "/" : olddir.substr(0, slash + 1);
    std::string query;
    auto q = loc.find('?');
    if (q != std::string::npos) {
      query = loc.substr(q);
      loc.resize(q);
    }
    const bool trailing = !loc.empty() && loc.back() == '/';
    loc = path::clean(olddir + loc);
    if (trailing && loc.back() != '/') loc += '/';
    loc += query;
  }
  auto& h = res.headers();
  const bool had_type = h.has("Content-Type");
  h.set("Location", loc);
  if (!had_type && (req.method() == "GET" || req.method() == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  res.set_status(code);
  if (!had_type && req.method() == "GET") {
    std::string esc;
    for (char ch : loc) {
      switch (ch) {
        case '&': esc += "&amp;"; break;
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += ch;
      }
    }
    res.write("<a href=\"" + esc + "\">" + std::string(status_text(code)) + "</a>.\n\n");
  }
}

Handler blocking(BlockingPool& pool, std::function<void(Request&, Response&)> fn, std::size_t max_body) {
  auto shared = std::make_shared<std::function<void(Request&, Response&)>>(std::move(fn));
  return [&pool, shared, max_body](Request& req, Response& res) -> Awaitable<void> {
    auto body = co_await req.read_body(max_body);
    if (!body) {
      if (is(body.error(), ErrBodyTooLarge)) {
        error(res, "http: request body too large", 413);
      } else {
        error(res, "400 Bad Request", 400);
      }
      co_return;
    }
    req.context();  // made here, on the connection's strand
    Request* rq = &req;
    Response* rs = &res;
    // The pool call is not tied to the request's context: the handler waits for fn, which owns
    // nothing but borrows the request and the response until it returns. (Named, not temporary:
    // g++ 12 destroys temporaries of a co_await expression twice.)
    Context bg = Context::background();
    auto call = [shared, rq, rs] { (*shared)(*rq, *rs); };
    auto st = co_await pool.run(bg, std::move(call));
    (void)st;
  };
}

// ---- Server -----------------------------------------------------------------------------------

Server::Server(IoRuntime& runtime, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::vector<IoRuntime*>{&runtime}, std::move(handler), std::move(options))) {}

Server::Server(std::vector<IoRuntime*> runtimes, Handler handler, ServerOptions options) {
  if (runtimes.empty() || std::find(runtimes.begin(), runtimes.end(), nullptr) != runtimes.end()) {
    throw std::invalid_argument("http: server needs at least one runtime");
  }
  impl_ = std::make_shared<Impl>(std::move(runtimes), std::move(handler), std::move(options));
}

Server::~Server() {
  close();
  for (auto* rt : impl_->runtimes) {
    if (rt->context().stopped()) return;
  }
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->conns.empty() && !impl_->loop_running; });
}

Status Server::listen(std::string_view address) {
  auto& im = *impl_;
  auto fail_listen = [&](std::string_view what, const error_code& ec) -> Status {
    return fail("listen tcp " + std::string(address) + ": " + std::string(what) + go_errno_text(ec));
  };
  if (im.listening) return fail("listen tcp " + std::string(address) + ": already listening");
  std::string_view host;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("listen tcp " + std::string(address) + ": address " + std::string(address) + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("listen tcp " + std::string(address) + ": address " + std::string(address) + ": missing port in address");
    }
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  unsigned port = 0;
  if (!port_text.empty()) {
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (r.ec != std::errc{} || r.ptr != port_text.data() + port_text.size() || port > 65535) {
      return fail("listen tcp " + std::string(address) + ": address " + std::string(port_text) + ": invalid port");
    }
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(im.runtime.context());
      auto results = resolver.resolve(std::string(host), std::string(port_text.empty() ? "0" : port_text),
                                      tcp::resolver::passive, ec);
      if (ec) return fail("listen tcp " + std::string(address) + ": lookup " + std::string(host) + ": " + go_errno_text(ec));
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  error_code last;
  const char* stage = "socket: ";
  for (const auto& ep : candidates) {
    error_code ec;
    im.acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      stage = "socket: ";
      continue;
    }
    im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) im.acceptor.set_option(asio::ip::v6_only(false), ec);
    im.acceptor.bind(ep, ec);
    if (ec) {
      last = ec;
      stage = "bind: ";
      error_code ig;
      im.acceptor.close(ig);
      continue;
    }
    im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      stage = "listen: ";
      error_code ig;
      im.acceptor.close(ig);
      continue;
    }
    im.local = im.acceptor.local_endpoint(ec);
    im.listening = true;
    return {};
  }
  return fail_listen(stage, last);
}

std::string Server::address() const { return endpoint_text(impl_->local); }
std::uint16_t Server::port() const { return impl_->local.port(); }

Awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  Duration backoff{};
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> pause(
      accept_strand);
  for (;;) {
    if (stopping.load()) break;
    IoRuntime& target = *runtimes[next_runtime++ % runtimes.size()];
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(target.context()), kTuple);
    if (stopping.load()) break;
    if (ec) {
      const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                             ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                             ec.value() == ENFILE || ec == asio::error::interrupted;
      if (!temporary) {
        serve_error = Error::make("accept tcp " + endpoint_text(local) + ": " + go_errno_text(ec));
        break;
      }
      backoff = backoff == Duration::zero() ? std::chrono::milliseconds(5) : std::min<Duration>(backoff * 2, std::chrono::seconds(1));
      opt.error_log("http: Accept error: " + go_errno_text(ec) + "; retrying in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()) + "ms");
      pause.expires_after(backoff);
      co_await pause.async_wait(kTuple);
      continue;
    }
    backoff = Duration::zero();
    error_code ig;
    sock.non_blocking(true, ig);  // direct sends (write_out) must never block an I/O thread
    sock.set_option(tcp::no_delay(true), ig);
    sock.set_option(asio::socket_base::keep_alive(true), ig);
    int secs = 15;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    auto peer = sock.remote_endpoint(ig);
    auto c = std::make_shared<Conn>(self, std::move(sock));
    c->remote = endpoint_text(peer);
    {
      std::lock_guard lk(mu);
      if (stopping.load()) break;
      conns.push_front(c);
      c->self = conns.begin();
    }
    accepted.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(c->socket.get_executor(), run_conn(c), asio::detached);
  }
  {
    std::lock_guard lk(mu);
    loop_running = false;
  }
  cv.notify_all();
  loop_done->fire();
}

Status Server::Impl::begin_accepting() {
  std::lock_guard lk(mu);
  if (!listening) return fail("http: serve before listen");
  if (stopping.load()) return fail(ErrServerClosed);
  if (accepting) return fail("http: serve called twice");
  accepting = true;
  loop_running = true;
  asio::co_spawn(accept_strand, accept_loop(), asio::detached);
  return {};
}

Awaitable<Status> Server::serve() {
  auto im = impl_;
  if (auto st = im->begin_accepting(); !st) co_return st;
  co_await async_wait(*im->loop_done, Context::background());
  if (im->serve_error) co_return fail(*im->serve_error);
  co_return fail(ErrServerClosed);
}

void Server::start() {
  if (auto st = impl_->begin_accepting(); !st) throw std::logic_error(st.error().message());
}

Awaitable<void> Server::Impl::run_conn(std::shared_ptr<Conn> c) {
  try {
    co_await serve_conn(c);
  } catch (...) {
    opt.error_log("http: connection " + c->remote + ": " + platform::detail::current_exception_error().message());
  }
  c->ex.end();
  if (!c->ex.hijacked) {
    error_code ig;
    c->socket.close(ig);
  }
  c->disarm();
  remove(c.get());
}

void Server::Impl::remove(Conn* c) {
  std::shared_ptr<Signal> fire;
  {
    std::lock_guard lk(mu);
    conns.erase(c->self);
    if (conns.empty() && drained) fire = drained;
  }
  cv.notify_all();
  if (fire) fire->fire();
}

Awaitable<void> Server::Impl::serve_conn(const std::shared_ptr<Conn>& c) {
  auto& ex = c->ex;
  bool first = true;
  for (;;) {
    ex.reset();
    ++c->request_seq;
    // Wait for the next request's first bytes.
    if (c->buffer.size() == 0) {
      if (stopping.load() || c->closed) co_return;
      const Duration wait = first ? opt.read_header_timeout : opt.idle_timeout;
      if (wait > Duration::zero()) c->arm(wait);
      c->idle = true;
      auto [ec, n] = co_await c->socket.async_read_some(c->buffer.prepare(kReadChunk), kTuple);
      c->idle = false;
      if (wait > Duration::zero()) c->disarm();
      if (ec) co_return;
      c->buffer.commit(n);
    }
    first = false;

    // The head: straight from the buffer when it is all there, else read under the time limit.
    ex.parser.emplace();
    auto& p = *ex.parser;
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes + 4096, UINT32_MAX)));
    p.body_limit(boost::none);
    error_code ec;
    auto used = p.put(c->buffer.data(), ec);
    c->buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (opt.read_header_timeout > Duration::zero()) c->arm(opt.read_header_timeout);
      auto [e, n] = co_await bhttp::async_read_header(c->socket, c->buffer, p, kTuple);
      ec = e;
      if (opt.read_header_timeout > Duration::zero()) c->disarm();
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_raw_and_close(c, "431 Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
                 ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
        co_await write_raw_and_close(c, "400 Bad Request");
      }
      co_return;
    }

    const auto& msg = p.get();
    ex.method = msg.method_string();
    ex.target = msg.target();
    ex.version = static_cast<int>(msg.version());
    ex.keep_alive = msg.keep_alive();
    ex.head_method = ex.method == "HEAD";
    ex.host = msg[bhttp::field::host];
    if (!parse_target(ex)) {
      co_await write_raw_and_close(c, "400 Bad Request");
      co_return;
    }
    if (ex.version >= 11 && msg.find(bhttp::field::host) == msg.end()) {
      co_await write_raw_and_close(c, "400 Bad Request: missing required Host header");
      co_return;
    }
    if (auto expect = msg[bhttp::field::expect]; !expect.empty()) {
      if (ex.version >= 11 && iequals(expect, "100-continue")) {
        ex.expect_continue = true;
      } else {
        co_await write_raw_and_close(c, "417 Expectation Failed");
        co_return;
      }
    }

    Request req(&ex);
    Response res(&ex);
    bool failed = false;
    auto cl = p.content_length();
    if (cl && *cl > opt.max_body_bytes) {
      error(res, "http: request body too large", 413);
      ex.close = true;
      ex.unread_body = true;
    } else {
      c->in_handler = true;
      active.fetch_add(1, std::memory_order_relaxed);
      try {
        co_await handler(req, res);
      } catch (...) {
        failed = true;
        opt.error_log("http: panic serving " + c->remote + ": " + platform::detail::current_exception_error().message());
      }
      active.fetch_sub(1, std::memory_order_relaxed);
      c->in_handler = false;
      c->stop_watch();
    }
    ex.end();
    if (ex.hijacked || ex.cut || c->closed) co_return;
    if (failed) {
      if (ex.head_sent) co_return;  // the client sees a cut answer
      ex.status = 0;
      ex.headers.clear();
      ex.out.clear();
      error(res, "Internal Server Error", 500);
    }
    if (ex.write_error) co_return;
    auto st = co_await write_out(c, true, false);
    if (!st) co_return;
    if (!ex.close && !ex.parser->is_done()) {
      // Only reached when the head went out early, before the handler stopped reading.
      ex.close = true;
      ex.unread_body = true;
    }
    if (ex.close) {
      if (ex.unread_body) co_await linger_close(c);
      co_return;
    }
  }
}

Awaitable<Status> Server::async_shutdown(Context ctx) {
  auto im = impl_;
  std::shared_ptr<Signal> drained;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(im->mu);
    im->stopping.store(true);
    if (!im->drained) im->drained = std::make_shared<Signal>();
    drained = im->drained;
    if (im->conns.empty()) drained->fire();
    conns.assign(im->conns.begin(), im->conns.end());
  }
  asio::post(im->accept_strand, [im] {
    error_code ig;
    im->acceptor.close(ig);
  });
  for (auto& c : conns) {
    asio::post(c->socket.get_executor(), [c] {
      if (!c->idle) return;
      error_code ig;
      c->socket.cancel(ig);
    });
  }
  auto st = co_await async_wait(*drained, ctx);
  if (!st) {
    close();
    co_return st;
  }
  co_return Status{};
}

Status Server::shutdown(const Context& ctx) {
  if (impl_->on_io_thread()) {
    throw std::logic_error("http: Server::shutdown on an I/O thread; co_await async_shutdown() instead");
  }
  return asio::co_spawn(impl_->runtime.executor(), async_shutdown(ctx), asio::use_future).get();
}

void Server::close() {
  auto im = impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(im->mu);
    im->stopping.store(true);
    conns.assign(im->conns.begin(), im->conns.end());
  }
  asio::post(im->accept_strand, [im] {
    error_code ig;
    im->acceptor.close(ig);
  });
  for (auto& c : conns) {
    asio::post(c->socket.get_executor(), [c] {
      c->closed = true;
      if (!c->ex.hijacked) {
        error_code ig;
        c->socket.close(ig);
      }
      c->ex.end();
    });
    c->ex.end();
  }
}

ServerStats Server::stats() const {
  ServerStats s;
  {
    std::lock_guard lk(impl_->mu);
    s.open_connections = impl_->conns.size();
  }
  s.active_requests = impl_->active.load();
  s.accepted = impl_->accepted.load();
  return s;
}

// ---- upgrade hook ------------------------------------------------------------------------------

Result<Hijacked> hijack(Request& req, Response& res) {
  auto* ex = res.exchange();
  if (ex != req.exchange()) throw std::logic_error("http: hijack with a response of another request");
  if (ex->hijacked) return fail(ErrHijacked);
  if (ex->head_sent) return fail("http: hijack after the response head was sent");
  auto* c = ex->conn;
  c->stop_watch();
  c->disarm();
  ex->hijacked = true;
  Socket sock = std::move(c->socket);
  Hijacked out{beast::tcp_stream(tcp::socket(std::move(sock))), std::move(c->buffer)};
  return out;
}

const UpgradeRequest& upgrade_request(const Request& req) { return req.exchange()->parser->get(); }

}  // namespace malvoss::platform::httpd
