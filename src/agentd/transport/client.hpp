// The node agent's WebSocket connection to the control plane: agent frames as JSON text
// messages (the JSON and one newline), over ws or wss with an optional SHA-256 pin of the
// server certificate.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentd/protocol/frame.hpp"
#include "agentd/runner/interfaces.hpp"
#include "platform/async/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/httpd/websocket.hpp"

namespace malvoss::agentd::transport {

// Largest message read: uploads arrive as requests of about 43 MiB.
inline constexpr std::uint64_t kMaxReadBytes = 64ull << 20;

struct DialConfig {
  std::string url;
  std::string tls_fingerprint{};  // wss only; empty: the system's roots and the host name
  std::vector<std::pair<std::string, std::string>> header{};
};

// Payload of a dial error when the server refused the handshake; the error also matches
// platform::ErrWebSocketBadHandshake.
struct HandshakeError {
  int status_code = 0;
  std::string status;  // "401 Unauthorized"

  std::string text() const;
};

class Client final : public runner::Transport {
 public:
  explicit Client(platform::WebSocketConn conn) : conn_(std::move(conn)) {}

  // Drops the connection without a close frame; every call returns the first call's result.
  platform::Status close() override;
  // The first JSON value of the next data message.
  platform::Awaitable<platform::Result<protocol::Frame>> read(platform::Context ctx) override;
  platform::Awaitable<platform::Status> write(platform::Context ctx, protocol::Frame frame) override;

 private:
  platform::WebSocketConn conn_;
  std::once_flag close_once_;
};

// Opens the connection, on the caller's executor. Proxies come from the environment (never for
// loopback).
platform::Awaitable<platform::Result<std::unique_ptr<Client>>> dial(platform::Context ctx, DialConfig cfg);

// A pin in any of its usual forms ("SHA256:AB:CD…", blanks or hyphens between pairs, bare hex)
// as 64 lower-case hex digits.
platform::Result<std::string> normalize_fingerprint(std::string_view fingerprint);

}  // namespace malvoss::agentd::transport
