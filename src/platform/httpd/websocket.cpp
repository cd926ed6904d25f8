// WebSocket connections over Boost.Beast: the connection, the client dial and the server accept.
// All the Beast code lives in this one translation unit.
//
// Every connection runs on a strand of its own. Each operation is a coroutine spawned onto that
// strand, so the stream is only ever touched there; the caller awaits it (or blocks on a future).
// An operation that must end early (context cancelled, deadline or timeout passed) closes the
// socket from the strand, which completes the pending Beast operation with an error.
#include "platform/httpd/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"  // go_quote
#include "platform/http/url.hpp"
#include "platform/httpd/websocket_accept.hpp"

namespace malvoss::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace bssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using ErrorCode = boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string remote_text(const tcp::socket& s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : endpoint_text(ep);
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The peer went away without a close frame.
bool is_abrupt_end(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == bssl::error::stream_truncated;
}

enum class StopReason { None, Canceled, Deadline, Timeout };

// Watches one operation: when its context ends, or its deadline or own timeout passes, it runs
// `interrupt` on the strand (once, and only while the operation is still pending).
class OpWatch {
 public:
  OpWatch(const Strand& strand, const Context& ctx, Duration own_timeout, std::function<void()> interrupt)
      : state_(std::make_shared<State>()), timer_(strand) {
    state_->interrupt = std::move(interrupt);
    std::optional<Context::Clock::time_point> when;
    StopReason kind = StopReason::None;
    if (auto d = ctx.deadline()) {
      when = *d;
      kind = StopReason::Deadline;
    }
    if (own_timeout > Duration::zero()) {
      auto own = Context::Clock::now() + own_timeout;
      if (!when || own < *when) {
        when = own;
        kind = StopReason::Timeout;
      }
    }
    if (when) {
      timer_.expires_at(*when);
      timer_.async_wait([st = state_, kind](const ErrorCode& ec) {
        if (!ec) st->stop(kind);
      });
    }
    hook_ = ctx.on_cancel([st = state_, strand] { asio::post(strand, [st] { st->stop(StopReason::Canceled); }); });
  }
  OpWatch(const OpWatch&) = delete;
  OpWatch& operator=(const OpWatch&) = delete;
  ~OpWatch() { finish(); }

  // On the strand, once the operation has completed.
  void finish() {
    if (state_->finished) return;
    state_->finished = true;
    state_->interrupt = nullptr;
    timer_.cancel();
    hook_.stop();
  }

  // The error of an operation that this watch ended, or nullopt.
  std::optional<Error> error(const Context& ctx) const {
    switch (state_->reason) {
      case StopReason::None:
        return std::nullopt;
      case StopReason::Canceled:
        if (auto e = ctx.err()) return e;
        return ErrCanceled;
      case StopReason::Deadline:
        return ErrDeadlineExceeded;
      case StopReason::Timeout:
        return ErrWebSocketTimeout;
    }
    return std::nullopt;
  }

 private:
  struct State {
    bool finished = false;
    StopReason reason = StopReason::None;
    std::function<void()> interrupt;

    void stop(StopReason why) {
      if (finished || reason != StopReason::None) return;
      reason = why;
      if (interrupt) interrupt();
    }
  };

  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
  AfterCancel hook_;
};

// Returns one unit of the write slot when the write ends.
struct SlotGuard {
  Semaphore& slot;
  ~SlotGuard() { slot.release(); }
};

Status check_close_frame(int code, std::string_view reason) {
  bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
  if (!valid) return fail(fmt::format("websocket: invalid close code {}", code));
  if (reason.size() > 123) return fail("websocket: close reason longer than 123 bytes");
  return {};
}

}  // namespace

// ---- the connection ----

class WebSocketConn::Impl : public std::enable_shared_from_this<WebSocketConn::Impl> {
 public:
  Impl(Strand strand, Duration write_timeout, std::shared_ptr<void> keep)
      : strand_(std::move(strand)), write_timeout_(write_timeout), keep_(std::move(keep)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  virtual Awaitable<Result<WebSocketMessage>> read(Context ctx) = 0;
  virtual Awaitable<Status> write(Context ctx, WebSocketMessageType type, std::string_view data) = 0;
  virtual Awaitable<Status> write_close(Context ctx, int code, std::string_view reason) = 0;
  // On the strand: drops the network connection, failing whatever is pending.
  virtual void interrupt() = 0;

  void close() noexcept {
    if (closed_.exchange(true)) return;
    try {
      asio::post(strand_, [self = shared_from_this()] { self->interrupt(); });
    } catch (...) {
      // Only allocation can fail here; the socket then closes with the last handle.
    }
  }

  std::function<void()> interrupter() {
    return [w = weak_from_this()] {
      if (auto self = w.lock()) self->interrupt();
    };
  }

  Strand strand_;
  std::string remote_;
  Duration write_timeout_;
  std::atomic<bool> closed_{false};

 private:
  std::shared_ptr<void> keep_;  // what the stream refers to (the TLS context); outlives it
};

namespace {

template <class WsStream>
class ConnImpl final : public WebSocketConn::Impl {
 public:
  template <class... Args>
  ConnImpl(Strand strand, Duration write_timeout, std::shared_ptr<void> keep, Args&&... args)
      : Impl(std::move(strand), write_timeout, std::move(keep)), ws_(std::forward<Args>(args)...) {}

  WsStream& ws() { return ws_; }

  void interrupt() override {
    broken_ = true;
    beast::get_lowest_layer(ws_).close();
  }

  Awaitable<Result<WebSocketMessage>> read(Context ctx) override {
    auto self = shared_from_this();
    if (auto e = ctx.err()) co_return fail(*e);
    if (closed_ || broken_) co_return fail(ErrWebSocketClosed);
    if (reading_) co_return fail("websocket: another read is in progress");
    reading_ = true;
    OpWatch watch(strand_, ctx, Duration::zero(), interrupter());
    std::string data;
    auto buffer = asio::dynamic_buffer(data);
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    watch.finish();
    reading_ = false;
    if (ec) co_return fail(io_error(ec, watch, ctx));
    co_return WebSocketMessage{ws_.got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary,
                               std::move(data)};
  }

  Awaitable<Status> write(Context ctx, WebSocketMessageType type, std::string_view data) override {
    auto self = shared_from_this();
    if (auto e = ctx.err()) co_return fail(*e);
    if (closed_ || broken_) co_return fail(ErrWebSocketClosed);
    if (auto st = co_await async_acquire(write_slot_, ctx); !st) co_return st;
    SlotGuard slot{write_slot_};
    if (closed_ || broken_ || close_sent_) co_return fail(ErrWebSocketClosed);
    OpWatch watch(strand_, ctx, write_timeout_, interrupter());
    ws_.text(type == WebSocketMessageType::Text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
    watch.finish();
    if (ec) co_return fail(io_error(ec, watch, ctx));
    co_return Status{};
  }

  Awaitable<Status> write_close(Context ctx, int code, std::string_view reason) override {
    auto self = shared_from_this();
    if (auto st = check_close_frame(code, reason); !st) co_return st;
    if (auto e = ctx.err()) co_return fail(*e);
    if (closed_ || broken_) co_return fail(ErrWebSocketClosed);
    if (auto st = co_await async_acquire(write_slot_, ctx); !st) co_return st;
    SlotGuard slot{write_slot_};
    // Beast allows one close per stream, and none once a close frame was answered.
    if (closed_ || broken_ || close_sent_ || !ws_.is_open()) co_return fail(ErrWebSocketClosed);
    close_sent_ = true;
    OpWatch watch(strand_, ctx, write_timeout_, interrupter());
    bws::close_reason cr(static_cast<bws::close_code>(code), beast::string_view(reason.data(), reason.size()));
    auto [ec] = co_await ws_.async_close(cr, kTuple);
    watch.finish();
    if (ec) {
      auto err = io_error(ec, watch, ctx);
      interrupt();
      co_return fail(std::move(err));
    }
    co_return Status{};
  }

 private:
  Error io_error(const ErrorCode& ec, const OpWatch& watch, const Context& ctx) {
    if (auto e = watch.error(ctx)) return *e;
    if (ec == bws::error::closed) return close_error();
    if (closed_ || broken_) return ErrWebSocketClosed;
    // A close handshake that this side started and the peer answered.
    if (ws_.reason().code != bws::close_code::none) return close_error();
    if (ec == bws::error::message_too_big) return ErrWebSocketReadLimit;
    if (is_abrupt_end(ec)) {
      return Error::with_payload(fmt::format("websocket: close {}: {}", kCloseAbnormal, ec.message()),
                                 WebSocketCloseError{kCloseAbnormal, ""});
    }
    return Error::make("websocket: " + ec.message());
  }

  Error close_error() {
    const auto& r = ws_.reason();
    int code = r.code == bws::close_code::none ? kCloseNoStatus : static_cast<int>(r.code);
    std::string reason(r.reason.data(), r.reason.size());
    std::string msg = fmt::format("websocket: close {}", code);
    if (!reason.empty()) msg += ": " + reason;
    return Error::with_payload(std::move(msg), WebSocketCloseError{code, std::move(reason)});
  }

  WsStream ws_;
  Semaphore write_slot_{1};
  bool reading_ = false;
  bool close_sent_ = false;
  bool broken_ = false;
};

using PlainWs = bws::stream<beast::tcp_stream>;
using TlsWs = bws::stream<beast::ssl_stream<beast::tcp_stream>>;
using ImplPtr = std::shared_ptr<WebSocketConn::Impl>;

template <class T>
T run_blocking(const Strand& strand, Awaitable<T> op) {
  if (strand.running_in_this_thread()) throw std::logic_error("websocket: blocking call on the connection's own strand");
  return asio::co_spawn(strand, std::move(op), asio::use_future).get();
}

}  // namespace

WebSocketConn& WebSocketConn::operator=(WebSocketConn&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocketConn::~WebSocketConn() { close(); }

void WebSocketConn::close() noexcept {
  if (impl_) impl_->close();
}

const std::string& WebSocketConn::remote_address() const {
  static const std::string none;
  return impl_ ? impl_->remote_ : none;
}

Awaitable<Result<WebSocketMessage>> WebSocketConn::async_read(Context ctx) {
  auto impl = impl_;
  if (!impl) co_return fail(ErrWebSocketClosed);
  co_return co_await asio::co_spawn(impl->strand_, impl->read(std::move(ctx)), asio::use_awaitable);
}

Awaitable<Status> WebSocketConn::async_write(Context ctx, WebSocketMessageType type, std::string_view data) {
  auto impl = impl_;
  if (!impl) co_return fail(ErrWebSocketClosed);
  co_return co_await asio::co_spawn(impl->strand_, impl->write(std::move(ctx), type, data), asio::use_awaitable);
}

Awaitable<Status> WebSocketConn::async_write_close(Context ctx, int code, std::string_view reason) {
  auto impl = impl_;
  if (!impl) co_return fail(ErrWebSocketClosed);
  co_return co_await asio::co_spawn(impl->strand_, impl->write_close(std::move(ctx), code, reason),
                                    asio::use_awaitable);
}

Result<WebSocketMessage> WebSocketConn::read(const Context& ctx) {
  if (!impl_) return fail(ErrWebSocketClosed);
  return run_blocking(impl_->strand_, impl_->read(ctx));
}

Status WebSocketConn::write(const Context& ctx, WebSocketMessageType type, std::string_view data) {
  if (!impl_) return fail(ErrWebSocketClosed);
  return run_blocking(impl_->strand_, impl_->write(ctx, type, data));
}

Status WebSocketConn::write_close(const Context& ctx, int code, std::string_view reason) {
  if (!impl_) return fail(ErrWebSocketClosed);
  return run_blocking(impl_->strand_, impl_->write_close(ctx, code, reason));
}

// ---- client ----

namespace {

struct DialTarget {
  bool tls = false;
  std::string host;         // name or address, without brackets
  std::string port;
  std::string host_header;  // as in the URL, with any port
  std::string target;       // escaped path and query
};

Result<DialTarget> parse_target(std::string_view raw) {
  auto u = url::parse_url(raw);
  if (!u) {
    return fail(Error::with_causes(fmt::format("parse websocket url {}: {}", go_quote(raw), u.error().message()),
                                   {u.error()}));
  }
  if (u->scheme != "ws" && u->scheme != "wss") {
    return fail(fmt::format("unsupported websocket scheme {} in {}: want ws or wss", go_quote(u->scheme),
                            go_quote(u->redacted())));
  }
  DialTarget t;
  t.tls = u->scheme == "wss";
  t.host = u->hostname();
  if (t.host.empty()) return fail(fmt::format("websocket url {} has no host", go_quote(u->redacted())));
  t.port = u->port().empty() ? (t.tls ? "443" : "80") : u->port();
  t.host_header = u->host;
  t.target = u->escaped_path();
  if (t.target.empty()) t.target = "/";
  if (!u->raw_query.empty() || u->force_query) t.target += "?" + u->raw_query;
  return t;
}

Result<std::string> normalised_pin(std::string_view pin) {
  std::string out(pin);
  bool hex = out.size() == 64;
  for (auto& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isxdigit(static_cast<unsigned char>(c))) hex = false;
  }
  if (!hex) return fail(fmt::format("websocket: certificate pin {} is not 64 hexadecimal digits", go_quote(pin)));
  return out;
}

Result<std::shared_ptr<bssl::context>> tls_context(const WebSocketDialOptions& opts, bool pinned) {
  auto tls = std::make_shared<bssl::context>(bssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  if (pinned) {
    tls->set_verify_mode(bssl::verify_none);
    return tls;
  }
  tls->set_verify_mode(bssl::verify_peer);
  ErrorCode ec;
  if (!opts.ca_file.empty()) {
    tls->load_verify_file(opts.ca_file, ec);
    if (ec) return fail(fmt::format("tls: load trusted roots from {}: {}", opts.ca_file, ec.message()));
  } else {
    tls->set_default_verify_paths(ec);
    if (ec) return fail("tls: load system trusted roots: " + ec.message());
  }
  return tls;
}

// The leaf certificate must hash (SHA-256 over its DER form) to `pin`.
Status check_pin(SSL* ssl, std::string_view pin) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return fail("tls: peer presented no certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return fail("tls: cannot encode the peer certificate");
  std::string got = crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  if (got.size() != pin.size() || !crypto::constant_time_equal(got, pin)) {
    return fail("tls: certificate fingerprint mismatch: got sha256:" + got);
  }
  return {};
}

Error tls_handshake_error(SSL* ssl, const ErrorCode& ec) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) return Error::make(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
  return Error::make("tls handshake: " + ec.message());
}

Error handshake_error(const bws::response_type& res, const ErrorCode& ec) {
  int status = static_cast<int>(res.result_int());
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
  std::string line = fmt::format("{} {}", status, reason);
  return Error::with_payload(fmt::format("{}: {} ({})", ErrWebSocketBadHandshake.message(), line, ec.message()),
                             WebSocketHandshakeError{status, line}, {ErrWebSocketBadHandshake});
}

// Where the TCP connection goes first: the target itself, or an http:// proxy to tunnel through.
struct ProxyHop {
  bool via_proxy = false;
  std::string host, port;
  std::string display;        // the proxy URL without its password, for errors
  std::string authorization;  // "Basic ..." from the proxy URL's user info
};

Result<ProxyHop> proxy_hop(const WebSocketDialOptions& opts, const DialTarget& t) {
  ProxyHop hop;
  if (!opts.proxy) return hop;
  url::Url target;
  target.scheme = t.tls ? "https" : "http";
  target.host = t.host_header;
  auto chosen = opts.proxy->proxy_for(target);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return hop;
  auto p = url::parse_url(**chosen);
  if (!p) return fail(wrap(p.error(), "websocket proxy"));
  if (p->scheme != "http") {
    return fail(fmt::format("websocket proxy {}: scheme {} is not supported; use an http:// proxy", p->redacted(),
                            go_quote(p->scheme)));
  }
  hop.via_proxy = true;
  hop.host = p->hostname();
  hop.port = p->port().empty() ? "80" : p->port();
  hop.display = p->redacted();
  if (p->user) {
    hop.authorization = "Basic " + base64::Std.encode(p->user->username + ":" + p->user->password);
  }
  return hop;
}

template <class WsStream>
Awaitable<Status> client_handshake(std::shared_ptr<ConnImpl<WsStream>> impl, Context ctx, DialTarget t,
                                   WebSocketDialOptions opts, std::string pin) {
  constexpr bool kTls = std::is_same_v<WsStream, TlsWs>;
  auto& ws = impl->ws();
  auto& lowest = beast::get_lowest_layer(ws);
  auto resolver = std::make_shared<tcp::resolver>(impl->strand_);
  OpWatch watch(impl->strand_, ctx, opts.handshake_timeout, [resolver, interrupt = impl->interrupter()] {
    resolver->cancel();
    interrupt();
  });
  auto stage_error = [&](const ErrorCode& ec, std::string what) -> Error {
    if (auto e = watch.error(ctx)) return wrap(*e, what);
    return Error::make(what + ": " + ec.message());
  };

  auto hop = proxy_hop(opts, t);
  if (!hop) co_return fail(hop.error());
  const std::string& dial_host = hop->via_proxy ? hop->host : t.host;
  const std::string& dial_port = hop->via_proxy ? hop->port : t.port;
  auto [rec, endpoints] = co_await resolver->async_resolve(dial_host, dial_port, kTuple);
  if (rec) co_return fail(stage_error(rec, "resolve " + dial_host));
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  if (cec) co_return fail(stage_error(cec, fmt::format("connect {}", hop->via_proxy ? hop->display : t.host_header)));
  impl->remote_ = endpoint_text(ep);
  ErrorCode ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  if (hop->via_proxy) {
    // CONNECT host:port, then everything else runs inside the tunnel.
    const std::string authority = t.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t.host, t.port)
                                                                        : fmt::format("{}:{}", t.host, t.port);
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!hop->authorization.empty()) req += "Proxy-Authorization: " + hop->authorization + "\r\n";
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(lowest.socket(), asio::buffer(req), kTuple);
    if (wec) co_return fail(stage_error(wec, "proxy connect " + hop->display));
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    auto [rdec, rn] = co_await bhttp::async_read_header(lowest.socket(), buf, parser, kTuple);
    if (rdec) co_return fail(stage_error(rdec, "proxy connect " + hop->display));
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      co_return fail(fmt::format("proxy connect {}: {} {}", hop->display, res.result_int(), std::string(res.reason())));
    }
  }

  if constexpr (kTls) {
    SSL* ssl = ws.next_layer().native_handle();
    ErrorCode not_ip;
    asio::ip::make_address(t.host, not_ip);
    if (not_ip) SSL_set_tlsext_host_name(ssl, t.host.c_str());
    if (pin.empty()) {
      // OpenSSL checks the name against the certificate during the chain verification.
      if (not_ip) {
        SSL_set1_host(ssl, t.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
      }
    }
    auto [hec] = co_await ws.next_layer().async_handshake(bssl::stream_base::client, kTuple);
    if (hec) {
      if (auto e = watch.error(ctx)) co_return fail(wrap(*e, "tls handshake"));
      co_return fail(tls_handshake_error(ssl, hec));
    }
    if (!pin.empty()) {
      if (auto st = check_pin(ssl, pin); !st) co_return st;
    }
  }

  ws.set_option(bws::stream_base::decorator([headers = std::move(opts.headers)](bws::request_type& req) {
    std::unordered_set<std::string> seen;
    for (const auto& [name, value] : headers) {
      std::string key = name;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (seen.insert(std::move(key)).second) {
        req.set(name, value);
      } else {
        req.insert(name, value);
      }
    }
  }));
  ws.read_message_max(opts.max_message);
  bws::response_type res;
  auto [wec] = co_await ws.async_handshake(res, t.host_header, t.target, kTuple);
  if (wec) {
    if (auto e = watch.error(ctx)) co_return fail(wrap(*e, "websocket handshake"));
    if (wec == bws::condition::handshake_failed && res.result_int() != 0) co_return fail(handshake_error(res, wec));
    co_return fail("websocket handshake: " + wec.message());
  }
  co_return Status{};
}

Awaitable<Result<ImplPtr>> dial_on_strand(Strand strand, Context ctx, std::string raw, WebSocketDialOptions opts) {
  if (auto e = ctx.err()) co_return fail(*e);
  auto target = parse_target(raw);
  if (!target) co_return fail(target.error());
  if (target->tls) {
    std::string pin;
    if (!opts.pin_sha256.empty()) {
      auto p = normalised_pin(opts.pin_sha256);
      if (!p) co_return fail(p.error());
      pin = std::move(*p);
    }
    auto tls = tls_context(opts, !pin.empty());
    if (!tls) co_return fail(tls.error());
    auto impl = std::make_shared<ConnImpl<TlsWs>>(strand, opts.write_timeout, *tls, strand, **tls);
    auto st = co_await client_handshake(impl, std::move(ctx), std::move(*target), std::move(opts), std::move(pin));
    if (!st) {
      impl->interrupt();
      co_return fail(st.error());
    }
    co_return impl;
  }
  auto impl = std::make_shared<ConnImpl<PlainWs>>(strand, opts.write_timeout, nullptr, strand);
  auto st = co_await client_handshake(impl, std::move(ctx), std::move(*target), std::move(opts), std::string());
  if (!st) {
    impl->interrupt();
    co_return fail(st.error());
  }
  co_return impl;
}

}  // namespace

Awaitable<Result<WebSocketConn>> async_dial_websocket(Context ctx, std::string url, WebSocketDialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  auto impl = co_await asio::co_spawn(strand, dial_on_strand(strand, std::move(ctx), std::move(url), std::move(opts)),
                                      asio::use_awaitable);
  if (!impl) co_return fail(impl.error());
  co_return WebSocketConn(std::move(*impl));
}

Awaitable<Result<WebSocketConn>> async_dial_websocket(Context ctx, std::string url) {
  WebSocketDialOptions opts;
  return async_dial_websocket(std::move(ctx), std::move(url), std::move(opts));
}

Result<WebSocketConn> dial_websocket(IoRuntime& io, const Context& ctx, std::string_view url, WebSocketDialOptions opts) {
  Strand strand = asio::make_strand(io.executor());
  auto impl = run_blocking(strand, dial_on_strand(strand, ctx, std::string(url), std::move(opts)));
  if (!impl) return fail(impl.error());
  return WebSocketConn(std::move(*impl));
}

// ---- server ----

bool same_origin_or_empty(const WebSocketUpgradeRequest& req) {
  auto it = req.find(bhttp::field::origin);
  if (it == req.end()) return true;
  auto u = url::parse_url(std::string_view(it->value().data(), it->value().size()));
  if (!u) return false;
  auto host = req[bhttp::field::host];
  return ascii_equal_fold(u->host, std::string_view(host.data(), host.size()));
}

namespace {

Awaitable<Result<ImplPtr>> accept_on_strand(Strand strand, Context ctx, beast::tcp_stream stream,
                                            WebSocketUpgradeRequest req, WebSocketAcceptOptions opts) {
  stream.expires_never();
  std::string remote = remote_text(stream.socket());
  auto impl = std::make_shared<ConnImpl<PlainWs>>(strand, opts.write_timeout, nullptr, std::move(stream));
  impl->remote_ = std::move(remote);
  auto& ws = impl->ws();
  if (auto e = ctx.err()) {
    impl->interrupt();
    co_return fail(*e);
  }
  OpWatch watch(strand, ctx, opts.handshake_timeout, impl->interrupter());

  bool allowed = opts.check_origin ? opts.check_origin(req) : same_origin_or_empty(req);
  if (!allowed) {
    bhttp::response<bhttp::string_body> res{bhttp::status::forbidden, req.version()};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = "Forbidden: origin not allowed\n";
    res.prepare_payload();
    co_await bhttp::async_write(ws.next_layer(), res, kTuple);
    watch.finish();
    impl->interrupt();
    co_return fail(ErrWebSocketOrigin);
  }

  ws.read_message_max(opts.max_message);
  bhttp::request<bhttp::empty_body> upgrade(std::move(req));
  auto [ec] = co_await ws.async_accept(upgrade, kTuple);
  watch.finish();
  if (ec) {
    auto err = watch.error(ctx);
    impl->interrupt();
    if (err) co_return fail(wrap(*err, "websocket handshake"));
    co_return fail("websocket handshake: " + ec.message());
  }
  co_return impl;
}

}  // namespace

Awaitable<Result<WebSocketConn>> accept_websocket(Context ctx, beast::tcp_stream stream, WebSocketUpgradeRequest req,
                                                  WebSocketAcceptOptions opts) {
  Strand strand = asio::make_strand(stream.get_executor());
  auto impl = co_await asio::co_spawn(
      strand, accept_on_strand(strand, std::move(ctx), std::move(stream), std::move(req), std::move(opts)),
      asio::use_awaitable);
  if (!impl) co_return fail(impl.error());
  co_return WebSocketConn(std::move(*impl));
}

Awaitable<Result<WebSocketConn>> accept_websocket(Context ctx, beast::tcp_stream stream, WebSocketUpgradeRequest req) {
  WebSocketAcceptOptions opts;
  return accept_websocket(std::move(ctx), std::move(stream), std::move(req), std::move(opts));
}

}  // namespace malvoss::platform
