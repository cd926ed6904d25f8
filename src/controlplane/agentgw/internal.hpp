// The gateway's pieces, shared by its translation units and its tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentd/protocol/payloads.hpp"
#include "controlplane/agentgw/gateway.hpp"
#include "controlplane/authn/attempt_limiter.hpp"
#include "platform/httpd/websocket.hpp"

namespace malvoss::controlplane::agentgw {

namespace json = platform::json;

enum class AuthMode { none = 0, credential = 1, legacy = 2, pair = 3, credential_lookup = 4 };

struct Auth {
  AuthMode mode = AuthMode::none;
  std::string secret;  // node id (credential), enrollment token (legacy) or the "Pair" value
};

// Splits "Scheme value"; Bearer values still need the credential lookup.
Auth parse_authorization(std::string_view header);
bool matches_enrollment_token(std::string_view configured, std::string_view candidate);
// The host of "host:port"; empty (only the global limits apply) when it does not parse.
std::string source_host(std::string_view remote);

using agentd::protocol::HelloParams;
using agentd::protocol::PairParams;
using agentd::protocol::PairPendingResult;
using agentd::protocol::PairResult;
using agentd::protocol::WelcomeResult;

struct Hello {
  node::Frame frame;
  HelloParams params;
};

class WsWriter final : public node::Writer {
 public:
  explicit WsWriter(std::shared_ptr<platform::WebSocketConn> conn) : conn_(std::move(conn)) {}
  platform::Status close() override;
  // Blocking: never from a thread of the io_context that runs the connection.
  platform::Status write(const platform::Context& ctx, const node::Frame& frame) override;
  bool writes_async() const override { return true; }
  platform::Awaitable<platform::Status> async_write(platform::Context ctx, node::Frame frame) override;
  bool posts_writes() const override { return true; }
  void post_write(const platform::Context& ctx, const node::Frame& frame,
                  std::function<void(platform::Status)> done) override;

 private:
  std::shared_ptr<platform::WebSocketConn> conn_;
};

// Gives frames without an id the hello's id.
class PairWriter final : public node::Writer {
 public:
  PairWriter(std::shared_ptr<node::Writer> inner, std::string hello_id)
      : inner_(std::move(inner)), hello_id_(std::move(hello_id)) {}
  platform::Status close() override { return inner_->close(); }
  platform::Status write(const platform::Context& ctx, const node::Frame& frame) override;

 private:
  std::shared_ptr<node::Writer> inner_;
  std::string hello_id_;
};

// Open "Pair" connections, in all and per source host.
class PendingLimiter {
 public:
  PendingLimiter(int max_total, int max_per_ip) : max_total_(max_total), max_per_ip_(max_per_ip) {}
  bool acquire(const std::string& source);
  void release(const std::string& source);

 private:
  std::mutex mu_;
  std::map<std::string, int> per_ip_;
  int total_ = 0;
  int max_total_;
  int max_per_ip_;
};

// Failed claim-code attempts per source host and per pair key, in the attempt limiter's fixed
// windows. allow() admits an attempt while its failures and the attempts still running stay
// under the limit (so parallel attempts cannot pass it together); every admitted attempt ends in
// exactly one of fail(), succeed() or abandon().
class ClaimAttemptLimiter {
 public:
  ClaimAttemptLimiter(int per_ip, int per_key, platform::Duration window)
      : per_ip_limit_(per_ip), per_key_limit_(per_key), window_(window) {}
  bool allow(const std::string& source, const std::string& key, platform::TimePoint now);
  void fail(const std::string& source, const std::string& key, platform::TimePoint now);
  // The key's failures are forgotten; the source's stay.
  void succeed(const std::string& source, const std::string& key);
  // Neither outcome (the store failed): nothing counted.
  void abandon(const std::string& source, const std::string& key);

 private:
  using Table = std::map<std::string, authn::AttemptWindow>;
  void prune_locked(platform::TimePoint now);
  void settle_locked(const std::string& source, const std::string& key);
  std::mutex mu_;
  Table per_ip_;
  Table per_key_;
  std::map<std::string, int> running_ip_;
  std::map<std::string, int> running_key_;
  int per_ip_limit_;
  int per_key_limit_;
  platform::Duration window_;
};

// Claims each source host created whose deadline is still ahead.
class ClaimQuota {
 public:
  explicit ClaimQuota(int limit) : limit_(limit) {}
  // Counts a claim lapsing at `expires` for `source`; false (nothing counted) at the limit. An
  // empty source or a limit of 0 or less is not limited.
  bool take(const std::string& source, platform::TimePoint now, platform::TimePoint expires);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<platform::TimePoint>> live_;
  int limit_;
};

// A message that does not decode as a frame (its I/O was fine).
inline const platform::Error ErrNotAFrame = platform::Error::make("agentgw: message is not a frame");

void write_plain_error(platform::httpd::Response& res, int status, std::string_view text);
store::Node node_from_hello(const HelloParams& h);
platform::Awaitable<platform::Status> close_with_error(platform::WebSocketConn& conn, platform::Duration timeout,
                                                       int code, std::string_view reason);
void close_with_error_blocking(platform::WebSocketConn& conn, platform::Duration timeout, int code,
                               std::string_view reason);
// A hello message checked as read_hello checks it, without the connection.
platform::Result<Hello> parse_hello(std::string_view message);
// The pairing fields of a hello, normalised; `header_code` stands in for an empty code.
platform::Result<PairParams> parse_pair_params(const Hello& hello, std::string_view header_code);
platform::Awaitable<platform::Result<Hello>> read_hello(platform::WebSocketConn& conn, const platform::Context& ctx,
                                                        platform::Duration timeout);
platform::Awaitable<platform::Result<node::Frame>> read_frame(platform::WebSocketConn& conn,
                                                              const platform::Context& ctx);
std::shared_ptr<std::thread> start_subscription(std::function<void()> body);
platform::Awaitable<void> join_on_pool(platform::BlockingPool& pool, std::shared_ptr<std::thread> t);

struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
  Impl(const Config& cfg, Deps deps);

  platform::Awaitable<void> serve(platform::Context ctx, std::shared_ptr<platform::WebSocketConn> ws, Auth auth);
  platform::Result<std::pair<std::string, std::string>> identify(const platform::Context& ctx, const Auth& auth,
                                                                 const HelloParams& hello);
  void publish_lifecycle(const platform::Context& ctx, const std::string& node_id, std::string_view type);
  platform::Status publish_agent_event(const platform::Context& ctx, const std::string& node_id,
                                       agentd::protocol::Event ev);
  // Answers a forwarded request through `reply` once the node has answered; returns at once.
  void forward_request(const platform::Context& ctx, const std::shared_ptr<node::Connection>& conn,
                       std::string_view payload, std::unique_ptr<infra::mq::CoreReply> reply);
  void send_forward_response(const node::ForwardResponse& resp, std::unique_ptr<infra::mq::CoreReply> reply);

  // Pairing.
  platform::Awaitable<void> serve_pair(platform::Context ctx, std::shared_ptr<platform::WebSocketConn> ws,
                                       std::string header_code, std::string source);
  platform::Awaitable<void> serve_pending_pair(platform::Context ctx, std::shared_ptr<platform::WebSocketConn> ws,
                                               std::shared_ptr<node::Writer> writer, Hello hello,
                                               std::string pair_key, std::string source);
  platform::Awaitable<void> serve_claimed_pair(platform::Context ctx, std::shared_ptr<platform::WebSocketConn> ws,
                                               std::shared_ptr<node::Writer> writer, Hello hello,
                                               PairParams pp, std::string source);
  // Blocking: store calls and the "pair.result" write.
  void deliver_pending_claim(const platform::Context& ctx, const std::shared_ptr<platform::WebSocketConn>& ws,
                             node::Writer& writer, const std::string& claim_id, const std::string& pair_key);
  platform::Status publish_pair_result(const platform::Context& ctx, node::Writer& writer,
                                       const std::string& claim_id, const std::string& node_id);
  platform::Result<store::NodeClaim> create_pending_claim(const platform::Context& ctx, const std::string& pair_key,
                                                          const HelloParams& hello);
  void register_pending_conn(const std::string& claim_id, const std::shared_ptr<platform::WebSocketConn>& ws);
  bool unregister_pending_conn(const std::string& claim_id, const platform::WebSocketConn* ws);
  void expire_if_pending(const std::string& claim_id);

  Config cfg;
  Deps deps;
  PendingLimiter pending;
  ClaimAttemptLimiter claim_attempts;
  ClaimQuota claim_quota;
  // One delivery or registration per claim at a time; different claims never wait on each other.
  platform::KeyedMutex claim_locks;
  std::mutex pending_mu;  // guards pending_conns only, never held across a call
  std::map<std::string, std::shared_ptr<platform::WebSocketConn>> pending_conns;
};

}  // namespace malvoss::controlplane::agentgw
