// WebSocket connections: the public connection and the client dial. Beast parses and writes the
// HTTP upgrade; the frames after it are read and written on the raw stream by the connection of
// websocket_conn.hpp, whose two stream types compile in websocket_plain.cpp and websocket_tls.cpp.
#include "platform/httpd/websocket.hpp"

#include "platform/httpd/websocket_conn.hpp"

namespace malvoss::platform {

// The old connection is closed explicitly because running operations hold their own reference to
// the Impl, so dropping this handle alone would not end them. The self-assignment test keeps `a =
// std::move(a)` from closing a live connection.
WebSocketConn& WebSocketConn::operator=(WebSocketConn&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocketConn::~WebSocketConn() { close(); }

// Impl::close() sets a flag and posts the socket's closing to the strand; the posted handler holds
// a reference, so the Impl outlives this handle until then. impl_ stays set, so later calls reach
// the closed Impl. A moved-from handle does nothing here.
void WebSocketConn::close() noexcept {
  if (impl_) impl_->close();
}

// The static empty string gives a moved-from handle something to refer to. Otherwise the reference
// points into the Impl and is valid only as long as that lives.
const std::string& WebSocketConn::remote_address() const {
  static const std::string none;
  return impl_ ? impl_->remote_ : none;
}

boost::asio::any_io_executor WebSocketConn::executor() const {
  if (!impl_) return {};
  return impl_->strand_;
}

Awaitable<Result<WebSocketMessage>> WebSocketConn::async_read(Context ctx) {
  // The body starts at the first co_await, not at the call, so this object must still exist then.
  // From here on the copy keeps the Impl alive, even if the handle is destroyed during the read.
  auto impl = impl_;
  if (!impl) co_return fail(ErrWebSocketClosed);
  // A caller already running on the connection's strand (a server handler) reads in place.
  auto caller = co_await asio::this_coro::executor;
  if (caller == impl->strand_) co_return co_await impl->read(std::move(ctx));
  co_return co_await asio::co_spawn(impl->strand_, impl->read(std::move(ctx)), asio::use_awaitable);
}

Awaitable<Status> WebSocketConn::async_write(Context ctx, WebSocketMessageType type, std::string_view data) {
  auto impl = impl_;
  if (impl) {
    // A caller on the connection's strand (a server handler) sends in place when it can: no
    // suspension at all when the socket takes the frame whole.
    auto caller = co_await asio::this_coro::executor;
    if (caller == impl->strand_) {
      // Three outcomes: `whole`, the socket took everything; `rest`, it took a part and the
      // remainder is already queued, so sending `data` again would duplicate bytes; neither,
      // nothing went out and the queued path below takes over. Every sixteenth call ends up there
      // on purpose, and a TLS connection does each time.
      auto d = impl->write_in_place(ctx, type, data);
      if (d.whole) co_return Status{};
      // The handler is attached in the same turn of the strand that queued the frame. Completions
      // are posted to the strand, so the frame cannot finish before somebody waits for it.
      if (d.rest) co_return co_await impl->await_frame(std::move(d.rest));
    }
  }
  auto init = [impl](auto handler, Context c, WebSocketMessageType t, std::string_view d) {
    // A missing connection is reported through the handler, so the caller awaits one kind of
    // result on both paths.
    if (!impl) return complete(std::move(handler), fail(ErrWebSocketClosed));
    impl->start_write(std::move(c), t, d, std::move(handler));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(std::move(init), asio::use_awaitable,
                                                                              std::move(ctx), type, data);
  co_return co_await std::move(op);
}

bool WebSocketConn::try_write_now(const Context& ctx, WebSocketMessageType type, std::string_view data) {
  // write_now() reads and changes state that belongs to the strand without a lock, so the strand
  // test must come first.
  if (!impl_ || !running_in(impl_->strand_)) return false;
  return impl_->write_now(ctx, type, data);
}

bool WebSocketConn::try_send_now(const Context& ctx, WebSocketMessageType type, std::string_view data) {
  // No strand test is needed here: the Impl refuses callers on the strand itself, and a mutex
  // guards the socket it lends to other threads. False means that nothing was sent and the message
  // is still the caller's to send.
  return impl_ && impl_->send_now_from_outside(ctx, type, data);
}

void WebSocketConn::post_write(Context ctx, WebSocketMessageType type, std::string data,
                               std::function<void(Status)> done) {
  WriteHandler handler;
  // An empty `done` must leave the handler empty, which complete() skips. Wrapped, it would look
  // like a real handler and throw when called.
  if (done) {
    WriteHandler h(std::move(done));
    handler.swap(h);  // (the move assignment of Boost 1.81 recurses)
  }
  // With no connection there is no strand to run on, so `done` is called on the calling thread.
  if (!impl_) return complete(std::move(handler), fail(ErrWebSocketClosed));
  impl_->start_post(std::move(ctx), type, std::move(data), std::move(handler));
}

Awaitable<Status> WebSocketConn::async_write_all(Context ctx, WebSocketMessageType type,
                                                 std::vector<std::string_view> messages) {
  // impl_ is copied at the call, unlike in the coroutines above, which read it when first awaited.
  // Each message becomes a frame of one group: with three messages the count starts at 3, and the
  // frame that brings it to 0 completes the caller. An empty list succeeds without sending.
  auto init = [impl = impl_](auto handler, Context c, WebSocketMessageType t, std::vector<std::string_view> d) {
    if (!impl) return complete(std::move(handler), fail(ErrWebSocketClosed));
    impl->start_write_all(std::move(c), t, std::move(d), std::move(handler));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(std::move(init), asio::use_awaitable,
                                                                           std::move(ctx), type, std::move(messages));
}

// An invalid code, an overlong reason or a context already over fails before anything is sent and
// leaves the connection as it was. Once the close frame is queued, success and failure both end
// with the socket closed.
Awaitable<Status> WebSocketConn::async_write_close(Context ctx, int code, std::string_view reason) {
  auto impl = impl_;
  if (!impl) co_return fail(ErrWebSocketClosed);
  co_return co_await asio::co_spawn(impl->strand_, impl->write_close(std::move(ctx), code, reason),
                                    asio::use_awaitable);
}

Result<WebSocketMessage> WebSocketConn::read(const Context& ctx) {
  if (!impl_) return fail(ErrWebSocketClosed);
  // run_blocking() throws std::logic_error on the connection's strand. Elsewhere it blocks until
  // the strand has run the read, so another thread must be running the io_context.
  return run_blocking(impl_->strand_, impl_->read(ctx));
}

Status WebSocketConn::write(const Context& ctx, WebSocketMessageType type, std::string_view data) {
  if (!impl_) return fail(ErrWebSocketClosed);
  // The result is delivered by work on the strand; waiting for it there would block the thread
  // that has to produce it.
  if (running_in(impl_->strand_)) {
    throw std::logic_error("websocket: blocking call on the connection's own strand");
  }
  std::promise<Status> done;
  auto result = done.get_future();
  // The handler refers to `done` on this stack, and the frame may refer to the caller's `data`.
  // Both stay valid because get() does not return before the handler has set the value.
  impl_->start_write(ctx, type, data, [&done](Status st) { done.set_value(std::move(st)); });
  return result.get();
}

Status WebSocketConn::write_close(const Context& ctx, int code, std::string_view reason) {
  if (!impl_) return fail(ErrWebSocketClosed);
  return run_blocking(impl_->strand_, impl_->write_close(ctx, code, reason));
}

// ---- client ----

namespace ws_detail {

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
  // force_query keeps a bare "?" when the query is empty, so the request names the same target as
  // the URL.
  if (!u->raw_query.empty() || u->force_query) t.target += "?" + u->raw_query;
  return t;
}

// Lower-cases the pin because check_pin() compares it byte for byte with a computed digest.
// Separators are not stripped: a fingerprint written as 32 colon-separated pairs has 95 characters
// and is refused.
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
  // Chain verification is off here so that a certificate no root vouches for can still finish the
  // handshake. check_pin() then is the only identity check, so `pinned` may be true only when a
  // pin is passed on to the handshake.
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

Status check_pin(SSL* ssl, std::string_view pin) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return fail("tls: peer presented no certificate");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer, which is freed below once hashed. The
  // certificate itself is borrowed from the SSL object and must not be freed.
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
  // The verification result says why a certificate was refused, which the handshake's own code
  // does not. It is X509_V_OK when no certificate was presented, and then the code's text is used.
  if (v != X509_V_OK) return Error::make(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
  return Error::make("tls handshake: " + ec.message());
}

Error handshake_error(const bhttp::response<bhttp::empty_body>& res, const ErrorCode& ec) {
  int status = static_cast<int>(res.result_int());
  std::string reason(res.reason());
  // A server may leave the reason phrase out; the standard one fills in, so a bare 401 still reads
  // "401 Unauthorized".
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
  std::string line = fmt::format("{} {}", status, reason);
  return Error::with_payload(fmt::format("{}: {} ({})", ErrWebSocketBadHandshake.message(), line, ec.message()),
                             WebSocketHandshakeError{status, line}, {ErrWebSocketBadHandshake});
}

// A default ProxyHop means a direct connection, returned both without proxy rules and when the
// rules choose no proxy for this target. A failing rule lookup is an error and does not fall back
// to a direct connection.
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
  // client_handshake() writes CONNECT in plain text on the TCP socket, so a proxy that itself
  // expects TLS cannot be used.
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

}  // namespace ws_detail

namespace {

// Checks everything that needs no network first: context, URL, pin and trusted roots. A malformed
// pin ends the dial; it must not become an empty one, which would mean ordinary chain
// verification. For ws the pin and the roots file are not looked at.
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
    co_return co_await dial_tls(std::move(strand), std::move(ctx), std::move(*target), std::move(opts), std::move(pin),
                                std::move(*tls));
  }
  co_return co_await dial_plain(std::move(strand), std::move(ctx), std::move(*target), std::move(opts));
}

}  // namespace

Awaitable<Result<WebSocketConn>> async_dial_websocket(Context ctx, std::string url, WebSocketDialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // The strand is made before the dial because the new connection keeps it: its stream and timers
  // are used there from the first lookup on. The caller resumes on its own executor.
  Strand strand = asio::make_strand(ex);
  auto impl = co_await asio::co_spawn(strand, dial_on_strand(strand, std::move(ctx), std::move(url), std::move(opts)),
                                      asio::use_awaitable);
  if (!impl) co_return fail(impl.error());
  co_return WebSocketConn(std::move(*impl));
}

Awaitable<Result<WebSocketConn>> async_dial_websocket(Context ctx, std::string url) {
  WebSocketDialOptions opts;
  // This overload is no coroutine, so `opts` is moved into the other one's parameters at the call
  // and the local may go before the dial starts.
  return async_dial_websocket(std::move(ctx), std::move(url), std::move(opts));
}

Result<WebSocketConn> dial_websocket(IoRuntime& io, const Context& ctx, std::string_view url, WebSocketDialOptions opts) {
  // One thread serialises by itself, and coroutines spawned on the runtime then share the
  // connection's executor (in-place reads and writes).
  Strand strand = single_threaded(io.context()) ? io.executor() : Strand(asio::make_strand(io.executor()));
  // Blocks until the dial is over, so the runtime's threads must be running and the caller must
  // not be one of them.
  auto impl = run_blocking(strand, dial_on_strand(strand, ctx, std::string(url), std::move(opts)));
  if (!impl) return fail(impl.error());
  return WebSocketConn(std::move(*impl));
}

}  // namespace malvoss::platform
