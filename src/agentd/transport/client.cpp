#include "agentd/transport/client.hpp"

#include <fmt/format.h>

#include <cctype>

#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agentd::transport {

namespace json = platform::json;
using platform::Awaitable;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using protocol::Frame;

std::string HandshakeError::text() const {
  if (status.empty()) return fmt::format("websocket handshake rejected: status {}", status_code);
  return "websocket handshake rejected: " + status;
}

namespace {

// The context's reading of an I/O failure: its own error once it has ended.
Error context_error(const Context& ctx, const Error& io) {
  if (auto e = ctx.err()) return *e;
  return io;
}

}  // namespace

Result<std::string> normalize_fingerprint(std::string_view fingerprint) {
  std::string s(platform::trim_space(fingerprint));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.starts_with("sha256:")) s.erase(0, 7);
  std::string out;
  for (char c : s) {
    if (c != ':' && c != ' ' && c != '-') out += c;
  }
  if (out.empty()) return fail("tls fingerprint is empty");
  bool hex = out.size() == 64;
  for (char c : out) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) hex = false;
  }
  if (!hex) return fail(fmt::format("invalid sha-256 tls fingerprint {}", platform::go_quote(fingerprint)));
  return out;
}

Status Client::close() {
  std::call_once(close_once_, [this] { conn_.close(); });
  return {};
}

Awaitable<Result<Frame>> Client::read(Context ctx) {
  if (auto e = ctx.err()) co_return fail(platform::wrap(*e, "read frame"));
  auto m = co_await conn_.async_read(ctx);
  if (!m) co_return fail(platform::wrap(context_error(ctx, m.error()), "read frame"));
  json::DecodeOptions opts{.first_value_only = true};
  auto f = json::decode<Frame>(m->data, opts);
  if (!f) co_return fail(platform::wrap(f.error(), "read frame"));
  co_return std::move(*f);
}

Awaitable<Status> Client::write(Context ctx, Frame frame) {
  if (auto e = ctx.err()) co_return fail(platform::wrap(*e, "write frame"));
  std::string data;
  if (auto st = json::encode_to(data, frame); !st) co_return fail(platform::wrap(st.error(), "write frame"));
  data += '\n';
  auto st = co_await conn_.async_write(ctx, platform::WebSocketMessageType::Text, data);
  if (!st) co_return fail(platform::wrap(context_error(ctx, st.error()), "write frame"));
  co_return Status{};
}

Awaitable<Result<std::unique_ptr<Client>>> dial(Context ctx, DialConfig cfg) {
  auto u = platform::url::parse_url(cfg.url);
  if (!u) co_return fail(platform::wrap(u.error(), fmt::format("parse websocket url {}", platform::go_quote(cfg.url))));
  if (u->scheme != "ws" && u->scheme != "wss") {
    co_return fail(fmt::format("unsupported websocket scheme {} in {}: want ws or wss", platform::go_quote(u->scheme),
                               platform::go_quote(u->redacted())));
  }
  platform::WebSocketDialOptions opts;
  opts.headers = std::move(cfg.header);
  opts.handshake_timeout = std::chrono::seconds(10);
  opts.max_message = kMaxReadBytes;
  opts.proxy = platform::http::ProxyConfig::from_environment();
  if (u->scheme == "wss" && !cfg.tls_fingerprint.empty()) {
    auto pin = normalize_fingerprint(cfg.tls_fingerprint);
    if (!pin) co_return fail(pin.error());
    opts.pin_sha256 = std::move(*pin);
  }
  const std::string redacted = u->redacted();
  auto conn = co_await platform::async_dial_websocket(ctx, u->string(), opts);
  if (!conn) {
    Error e = conn.error();
    if (const auto* hs = e.as<platform::WebSocketHandshakeError>()) {
      HandshakeError he{hs->status, hs->status_line};
      e = Error::with_payload(fmt::format("{}: {}", he.text(), e.message()), he, {e});
    }
    co_return fail(platform::wrap(e, "dial " + redacted));
  }
  co_return std::make_unique<Client>(std::move(*conn));
}

}  // namespace malvoss::agentd::transport
