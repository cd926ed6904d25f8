// The connection over TLS: client dials to wss://.
#include "platform/httpd/websocket_conn.hpp"

namespace malvoss::platform::ws_detail {

Awaitable<Result<ImplPtr>> dial_tls(Strand strand, Context ctx, DialTarget t, WebSocketDialOptions opts, std::string pin,
                                    std::shared_ptr<bssl::context> tls) {
  // The timeout is read here because opts is moved into the handshake below.
  auto impl = std::make_shared<ConnImpl<TlsStream>>(strand, opts.write_timeout, tls, true, strand, *tls);
  auto st = co_await client_handshake(impl, std::move(ctx), std::move(t), std::move(opts), std::move(pin));
  if (!st) {
    // A failed handshake interrupts the connection before its error goes back, so the caller never
    // receives one whose handshake did not succeed.
    impl->interrupt();
    co_return fail(st.error());
  }
  co_return impl;
}

}  // namespace malvoss::platform::ws_detail
