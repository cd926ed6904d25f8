// The agent gateway: the control plane's only entry point for node agents, mounted at
// "/api/agent/connect". It authorises each request from its Authorization header ("Bearer"
// node credential or enrollment token, "Pair" for pairing), upgrades it to a WebSocket (any
// request carrying an Origin is refused: agents are no browsers), and serves the link:
// hello → node recorded → welcome → registered → forwarded-request responder → "node.connected"
// → read loop → teardown ("node.offline", last seen, connection closed).
//
// The handler coroutine is the connection's only reader. Store and bus calls run on the
// blocking pool; the forwarded-request responder holds its bus subscription on a thread of its
// own and hands each request to the link's executor, which answers on the bus when the agent
// has answered, so forwarded requests to one node are served side by side. Credentials never
// reach a log line.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controlplane/event/event.hpp"
#include "controlplane/node/node.hpp"
#include "controlplane/store/store.hpp"
#include "infra/mq/bus.hpp"
#include "platform/async/async.hpp"
#include "platform/async/sync.hpp"
#include "platform/base/clock.hpp"
#include "platform/httpd/http_server.hpp"

namespace malvoss::controlplane::agentgw {

using namespace std::chrono_literals;

struct Config {
  // Empty: enrollment-token login is off.
  std::string enrollment_token;
  // Longest silence between two frames of an authenticated agent; not positive: 35 s.
  platform::Duration heartbeat_timeout{0};

  // Fixed times, settings so tests need not wait for them.
  platform::Duration hello_timeout = 10s;
  platform::Duration handshake_timeout = 10s;
  platform::Duration write_timeout = 10s;
  platform::Duration close_frame_timeout = 1s;
  platform::Duration forward_request_timeout = 30s;
  platform::Duration lifecycle_publish_timeout = 5s;
  // Pairing.
  platform::Duration pending_claim_ttl = 300s;
  platform::Duration pending_idle_timeout = 60s;
  platform::Duration pending_max_lifetime = 300s;
  platform::Duration expire_claim_timeout = 5s;
  int claim_code_length = 5;
  int claim_code_attempts = 3;
  int max_pending_total = 100;
  int max_pending_per_ip = 3;
  int claim_attempts_per_ip = 10;
  int claim_attempts_per_key = 20;
  platform::Duration claim_attempt_window = 60s;
  // Claims one source host may have created whose deadline is still ahead (pairing needs no
  // credential, and a claim stays until it lapses).
  int max_claims_per_ip = 10;

  // Test hook: runs on the blocking pool once a pending pairing's notice subscription is up and
  // "pair.pending" is sent, just before the claim is looked up again.
  std::function<void(const std::string& claim_id)> before_pair_recheck{};
};

inline constexpr platform::Duration kDefaultHeartbeatTimeout = 35s;
inline constexpr std::uint64_t kMaxFrameBytes = 8u << 20;
// A hello's node name, version, os, arch, each capability, and a pairing's key and code; longer
// ones fail the hello. Workspace roots are paths and get a path's length.
inline constexpr std::size_t kMaxHelloNameBytes = 256;
inline constexpr std::size_t kMaxHelloRootBytes = 4096;

// What the gateway needs of the bus: plain subscriptions (forwarded requests, pair notices).
struct Deps {
  store::Store* store = nullptr;
  node::Registry* registry = nullptr;
  event::EventPublisher* publisher = nullptr;
  infra::mq::CoreSubscriber* core_sub = nullptr;
  platform::BlockingPool* pool = nullptr;
  platform::Clock* clock = nullptr;  // null: the system clock
};

class Gateway {
 public:
  Gateway(Config cfg, Deps deps);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The HTTP handler of "/api/agent/connect".
  platform::Awaitable<void> serve_http(platform::httpd::Request& req, platform::httpd::Response& res);
  platform::httpd::Handler handler();

  const Config& config() const { return cfg_; }

  struct Impl;

 private:
  Config cfg_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace malvoss::controlplane::agentgw
