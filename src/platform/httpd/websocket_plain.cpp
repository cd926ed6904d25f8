// The connection over a plain TCP stream: client dials to ws://, and the server side, which
// upgrades a stream the HTTP server hands over. Beast answers the upgrade request (and refuses
// bad ones); the frames after it are ours.
#include "platform/httpd/websocket_accept.hpp"
#include "platform/httpd/websocket_conn.hpp"

namespace malvoss::platform::ws_detail {

Awaitable<Result<ImplPtr>> dial_plain(Strand strand, Context ctx, DialTarget t, WebSocketDialOptions opts) {
  auto impl = std::make_shared<ConnImpl<PlainStream>>(strand, opts.write_timeout, nullptr, true, strand);
  auto st = co_await client_handshake(impl, std::move(ctx), std::move(t), std::move(opts), std::string());
  if (!st) {
    impl->interrupt();
    co_return fail(st.error());
  }
  co_return impl;
}

}  // namespace malvoss::platform::ws_detail

namespace malvoss::platform {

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
  // The upgrade answer (and the library's refusals of bad requests) come from Beast; the frames
  // that follow are ours, on the same TCP stream.
  auto ws = std::make_shared<bws::stream<beast::tcp_stream>>(std::move(stream));
  auto drop = [ws] { ws->next_layer().close(); };
  if (auto e = ctx.err()) {
    drop();
    co_return fail(*e);
  }
  OpWatch watch(strand, ctx, opts.handshake_timeout, drop);

  bool allowed = opts.check_origin ? opts.check_origin(req) : same_origin_or_empty(req);
  if (!allowed) {
    bhttp::response<bhttp::string_body> res{bhttp::status::forbidden, req.version()};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = "Forbidden: origin not allowed\n";
    res.prepare_payload();
    co_await bhttp::async_write(ws->next_layer(), res, kTuple);
    watch.finish();
    drop();
    co_return fail(ErrWebSocketOrigin);
  }

  bhttp::request<bhttp::empty_body> upgrade(std::move(req));
  auto [ec] = co_await ws->async_accept(upgrade, kTuple);
  watch.finish();
  if (ec) {
    auto err = watch.error(ctx);
    drop();
    if (err) co_return fail(wrap(*err, "websocket handshake"));
    co_return fail("websocket handshake: " + ec.message());
  }
  auto impl = std::make_shared<ConnImpl<PlainStream>>(strand, opts.write_timeout, nullptr, false,
                                                      std::move(ws->next_layer()));
  impl->stream().expires_never();
  impl->remote_ = std::move(remote);
  impl->set_max_message(opts.max_message);
  co_return impl;
}

}  // namespace

Awaitable<Result<WebSocketConn>> accept_websocket(Context ctx, beast::tcp_stream stream, WebSocketUpgradeRequest req,
                                                  WebSocketAcceptOptions opts) {
  // Upgraded from our HTTP server, the stream already runs serially: on its connection's strand,
  // or on the executor of a single-threaded shard, which needs no strand.
  auto ex = stream.get_executor();
  Strand strand = runs_serially(ex) ? ex : Strand(asio::make_strand(ex));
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
