// Pairing: a machine without a node credential obtains one over a "Pair" connection, either by
// waiting on a pending claim of its own pair key until a user claims the code in the browser
// ("cp.pair.<claim>" announces that), or at once with a claim code the user created.
#include <fmt/format.h>

#include <atomic>

#include "controlplane/agentgw/internal.hpp"
#include "controlplane/authn/token.hpp"
#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::agentgw {

namespace logs = core::logs;
namespace protocol = agentd::protocol;
using platform::Awaitable;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::WebSocketConn;
using platform::go_quote;
using Impl = Gateway::Impl;

namespace {
// Close codes sent below: kProtocol for a request the machine got wrong, kPolicy for a refusal,
// kInternal for trouble on this side, and kNormal once a credential has gone out.
constexpr int kNormal = platform::kCloseNormal;
constexpr int kProtocol = platform::kCloseProtocolError;
constexpr int kPolicy = platform::kClosePolicyViolation;
constexpr int kInternal = platform::kCloseInternalError;

// Copies just the machine's self-description. Id, code, pair key, status and expiry keep their
// defaults, so the result can seed a new claim or be passed to update_claim_machine for an
// existing one.
store::NodeClaim machine_from_hello(const HelloParams& h) {
  store::NodeClaim c;
  c.node_name = h.node_name;
  c.os = h.os;
  c.arch = h.arch;
  c.agent_version = h.agent_version;
  return c;
}
}  // namespace

// Reads the hello, then picks the flow by mode. The flows send their own close frames and return;
// the connection itself is closed here, directly while no writer exists yet and through the writer
// afterwards.
Awaitable<void> Impl::serve_pair(Context ctx, std::shared_ptr<WebSocketConn> ws, std::string header_code,
                                 std::string source) {
  auto hello = co_await read_hello(*ws, ctx, cfg.hello_timeout);
  if (!hello) {
    co_await close_with_error(*ws, cfg.close_frame_timeout, kProtocol, "invalid hello");
    ws->close();
    co_return;
  }
  auto pp = parse_pair_params(*hello, header_code);
  if (!pp) {
    co_await close_with_error(*ws, cfg.close_frame_timeout, kProtocol, "invalid pair params");
    ws->close();
    co_return;
  }

  // The hello's frame id goes into the PairWriter because publish_pair_result builds its frame
  // without an id.
  std::shared_ptr<node::Writer> writer =
      std::make_shared<PairWriter>(std::make_shared<WsWriter>(ws), hello->frame.id);
  // A missing mode counts as "pair", so a machine that sends only its pair key gets the pending
  // flow.
  if (pp->mode.empty() || pp->mode == "pair") {
    co_await serve_pending_pair(ctx, ws, writer, std::move(*hello), pp->pair_key, std::move(source));
  } else if (pp->mode == "claim") {
    co_await serve_claimed_pair(ctx, ws, writer, std::move(*hello), std::move(*pp), std::move(source));
  } else {
    co_await close_with_error(*ws, cfg.close_frame_timeout, kProtocol, "unsupported pair mode");
  }
  (void)writer->close();
}

// Finds or creates the claim for this pair key, registers the socket, subscribes to the claim's
// notice, sends the code, rechecks the claim and then reads until the connection ends. Once the
// socket is registered here, each exit has to go through way_out.
Awaitable<void> Impl::serve_pending_pair(Context ctx, std::shared_ptr<WebSocketConn> ws,
                                         std::shared_ptr<node::Writer> writer, Hello hello, std::string pair_key,
                                         std::string source) {
  // Held by the lambdas that run on the pool and on the subscription thread, so the gateway
  // outlives them.
  auto self = shared_from_this();
  auto* pool = deps.pool;
  auto* st = deps.store;
  if (pair_key.empty()) {
    co_await close_with_error(*ws, cfg.close_frame_timeout, kProtocol, "pair key required");
    co_return;
  }
  // Taken before the first store call, so the time spent on lookup and setup counts towards
  // pending_max_lifetime.
  const auto start = std::chrono::steady_clock::now();
  Context pool_ctx1 = ctx;
  auto pool_fn1 = [st, ctx, pair_key] { return st->claim_by_pair_key(ctx, pair_key); };
  auto found = co_await pool->run(pool_ctx1, std::move(pool_fn1));
  if (!found) {
    logs::warnf("agentgw: lookup pending pair: {}", found.error().message());
    co_await close_with_error(*ws, cfg.close_frame_timeout, kInternal, "pairing unavailable");
    co_return;
  }
  store::NodeClaim claim;
  // A machine that comes back with the same pair key gets its existing claim and code again, and
  // uses up no quota for it.
  if (*found) {
    claim = **found;
  } else {
    const auto now = deps.clock->now();
    // Only a new claim counts against the source. The quota entry is given the same lifetime as
    // the claim, pending_claim_ttl from now.
    if (!claim_quota.take(source, now, now + cfg.pending_claim_ttl)) {
      logs::warnf("agentgw: pairing from {} refused: too many claims", source);
      co_await close_with_error(*ws, cfg.close_frame_timeout, kPolicy, "too many pending pairings");
      co_return;
    }
    auto params = hello.params;
    Context pool_ctx2 = ctx;
    // The hello parameters are copied into the lambda because hello itself is still needed later,
    // for the machine update and for the frame id.
    auto pool_fn2 = [self, ctx, pair_key, params] { return self->create_pending_claim(ctx, pair_key, params); };
    auto created =
        co_await pool->run(pool_ctx2, std::move(pool_fn2));
    if (!created) {
      logs::warnf("agentgw: create pending claim: {}", created.error().message());
      co_await close_with_error(*ws, cfg.close_frame_timeout, kInternal, "pairing unavailable");
      co_return;
    }
    claim = std::move(*created);
  }
  const std::string claim_id = claim.id;

  // The user claimed the code before this connection arrived, so there is no notice left to wait
  // for. The socket is still registered first, because deliver_pending_claim does nothing for a
  // socket that is not in pending_conns.
  if (claim.status == "claimed") {
    Context pool_ctx3 = Context::background();
    auto pool_fn3 = [self, ctx, ws, writer, claim_id, pair_key] {
      self->register_pending_conn(claim_id, ws);
      self->deliver_pending_claim(ctx, ws, *writer, claim_id, pair_key);
      self->unregister_pending_conn(claim_id, ws.get());
    };
    (void)co_await pool->run(pool_ctx3, std::move(pool_fn3));
    co_return;
  }
  if (claim.status == "expired") {
    co_await close_with_error(*ws, cfg.close_frame_timeout, kPolicy, "pairing expired");
    co_return;
  }
  // Whatever is neither claimed, expired nor pending is refused, so the code below can rely on a
  // pending claim.
  if (claim.status != "pending") {
    co_await close_with_error(*ws, cfg.close_frame_timeout, kInternal, "pairing unavailable");
    co_return;
  }

  // Registration comes before the subscription: a notice that arrived earlier would find no
  // matching socket in deliver_pending_claim and be dropped, with `once` already spent.
  Context pool_ctx4 = Context::background();
  auto pool_fn4 = [self, claim_id, ws] { self->register_pending_conn(claim_id, ws); };
  (void)co_await pool->run(pool_ctx4, std::move(pool_fn4));
  // A child context for the subscription alone. Cancelling it stops the listener and leaves ctx
  // usable for a delivery that is still running.
  auto [sctx, scancel] = platform::with_cancel(ctx);
  std::shared_ptr<std::thread> sub;
  // Shared exit. It stops the subscription and joins its thread first, so no notice is handled
  // after the socket is unregistered. The claim is expired only if this socket was still the
  // registered one; after a replacement the newer connection goes on using the claim. `sub` is
  // still null on the exits before the subscription starts.
  auto way_out = [&]() -> Awaitable<void> {
    scancel();
    co_await join_on_pool(*pool, sub);
    if (unregister_pending_conn(claim_id, ws.get())) {
      Context pool_ctx5 = Context::background();
      auto pool_fn5 = [self, claim_id] { self->expire_if_pending(claim_id); };
      (void)co_await pool->run(pool_ctx5, std::move(pool_fn5));
    }
  };

  auto subject = messaging::control_plane_pair_subject(claim_id);
  if (!subject) {
    logs::warnf("agentgw: pair subject for claim {}: {}", go_quote(claim_id), subject.error().message());
    co_await close_with_error(*ws, cfg.close_frame_timeout, kInternal, "pairing unavailable");
    co_await way_out();
    co_return;
  }
  {
    // A reused claim may hold details from an earlier hello, so they are refreshed. A claim that
    // no longer exists ends the pairing; other errors are only logged, as the machine details are
    // not needed to deliver a credential.
    auto machine = machine_from_hello(hello.params);
    Context pool_ctx6 = ctx;
    auto pool_fn6 = [st, ctx, claim_id, machine] { return st->update_claim_machine(ctx, claim_id, machine); };
    auto s = co_await pool->run(pool_ctx6, std::move(pool_fn6));
    if (!s && platform::is(s.error(), store::ErrClaimNotFound)) {
      co_await close_with_error(*ws, cfg.close_frame_timeout, kInternal, "pairing unavailable");
      co_await way_out();
      co_return;
    }
    if (!s) logs::warnf("agentgw: update pending claim {}: {}", go_quote(claim_id), s.error().message());
  }

  // The delivery action, at most once whether the notice or the recheck triggers it.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto deliver = [self, ctx, ws, writer, claim_id, pair_key, once] {
    // exchange returns the old value: the first caller gets false and delivers, a later one gets
    // true and leaves.
    if (once->exchange(true)) return;
    self->deliver_pending_claim(ctx, ws, *writer, claim_id, pair_key);
    // Delivery can run on the subscription thread while the coroutine waits in async_read; closing
    // the socket ends that read and lets the coroutine reach way_out.
    ws->close();
  };
  // The notice is core NATS: it reaches only a subscription the server already holds. The code
  // goes out once the subscription is in place (or has failed), and the recheck after it covers
  // a claim bound before then.
  auto subscribed = std::make_shared<platform::Signal>();
  // subscribe_core holds this thread for as long as the subscription lives, which is why it does
  // not run in the coroutine. It ends when way_out cancels sctx.
  sub = start_subscription([self, sctx = sctx, subject = *subject, claim_id, deliver, subscribed] {
    auto s = self->deps.core_sub->subscribe_core(
        sctx, subject, "",
        [deliver](const Context&, std::string_view) -> std::optional<std::string> {
          deliver();
          return std::nullopt;
        },
        [subscribed] { subscribed->fire(); });
    // Covers a subscription that fails before its ready callback. Without this the coroutine would
    // wait for the signal until sctx ends. After a normal start the signal has already fired by
    // this point.
    subscribed->fire();
    if (!s && !sctx.done())
      logs::warnf("agentgw: pair notification subscription for claim {} stopped: {}", go_quote(claim_id),
                  s.error().message());
  });
  (void)co_await platform::async_wait(*subscribed, sctx);

  node::Frame pending;
  pending.type = protocol::kFramePairPending;
  // Carries the id of the hello frame, so the machine can match the answer to its request.
  pending.id = hello.frame.id;
  auto body = json::encode(PairPendingResult{claim_id, claim.code, claim.expires_at});
  bool sent = false;
  if (body) {
    pending.result.text = std::move(*body);
    if (auto text = json::encode(pending)) {
      auto w = co_await ws->async_write(ctx, platform::WebSocketMessageType::Text, *text);
      sent = w.has_value();
    }
  }
  // Reached when encoding or writing failed. The machine has no code to show, so the claim is
  // given up through way_out, without a close frame.
  if (!sent) {
    co_await way_out();
    co_return;
  }

  Context pool_ctx7 = ctx;
  // The optional hook runs on the pool right before the lookup, which makes the gap between
  // sending the code and the recheck reachable from the configuration.
  auto pool_fn7 = [st, ctx, pair_key, hook = cfg.before_pair_recheck, claim_id] {
    if (hook) hook(claim_id);
    return st->claim_by_pair_key(ctx, pair_key);
  };
  auto again = co_await pool->run(pool_ctx7, std::move(pool_fn7));
  if (!again) {
    logs::warnf("agentgw: recheck pending pair: {}", again.error().message());
    co_await close_with_error(*ws, cfg.close_frame_timeout, kInternal, "pairing unavailable");
    co_await way_out();
    co_return;
  }
  // Expired claims take this path too, since deliver_pending_claim picks the close reason from the
  // status. If a notice is already being delivered, `deliver` returns at once and the join in
  // way_out waits for that delivery, which uses ctx and so is not cut short by cancelling sctx.
  if (*again && (*again)->status != "pending") {
    Context pool_ctx8 = Context::background();
    auto pool_fn8 = deliver;
    (void)co_await pool->run(pool_ctx8, std::move(pool_fn8));
    co_await way_out();
    co_return;
  }

  // The limit is fixed once, so frames from the machine can extend the idle time but not the
  // total.
  const auto overall = start + cfg.pending_max_lifetime;
  for (;;) {
    // Each read gets the idle timeout or what is left of the lifetime, whichever is shorter. With
    // an idle timeout of 60 s and a lifetime of 600 s, a read that starts after 570 s may last 30
    // s.
    auto until = std::min(std::chrono::steady_clock::now() + cfg.pending_idle_timeout, overall);
    auto [rctx, rcancel] = platform::with_timeout(ctx, until - std::chrono::steady_clock::now());
    auto frame = co_await ws->async_read(rctx);
    rcancel();
    // Frame contents are ignored; a frame only proves the machine is still there. A timeout, a
    // closed socket and a delivery that closed it all end the loop here.
    if (!frame) break;
  }
  co_await way_out();
}

// Sends the credential for a claimed claim, or closes with the reason it can't. It blocks, so it
// is run on the pool or the subscription thread. The notice carries no state that is used: the
// claim is read again from the store.
void Impl::deliver_pending_claim(const Context& ctx, const std::shared_ptr<WebSocketConn>& ws, node::Writer& writer,
                                 const std::string& claim_id, const std::string& pair_key) {
  // Held to the end, so register_pending_conn cannot hand the claim to another socket halfway
  // through a delivery.
  auto guard = claim_locks.lock(ctx, claim_id);
  if (!guard) return;
  {
    // A socket that was replaced before the lock was obtained stops here, without issuing a
    // credential. pending_mu is released before the store calls, so other claims are not held up.
    std::lock_guard lk(pending_mu);
    auto it = pending_conns.find(claim_id);
    if (it == pending_conns.end() || it->second != ws) return;
  }
  auto* st = deps.store;
  auto close = [&](int code, std::string_view reason) { close_with_error_blocking(*ws, cfg.close_frame_timeout, code, reason); };
  auto claim = st->claim_by_id(ctx, claim_id);
  if (!claim) {
    logs::warnf("agentgw: reload claim {} for delivery: {}", go_quote(claim_id), claim.error().message());
    return close(kInternal, "credential delivery failed");
  }
  if (!*claim) {
    logs::warnf("agentgw: claim {} disappeared before delivery", go_quote(claim_id));
    return close(kInternal, "credential delivery failed");
  }
  const auto& c = **claim;
  // The stored key is trimmed, the connection's key is compared as given. A claim whose key
  // differs gives this connection nothing.
  if (platform::trim_space(c.pair_key) != pair_key) {
    logs::warnf("agentgw: claim {} does not belong to this pair connection", go_quote(claim_id));
    return close(kPolicy, "pair connection mismatch");
  }
  if (c.status == "claimed") {
    if (platform::trim_space(c.node_id).empty()) {
      logs::warnf("agentgw: claim {} is claimed without a node", go_quote(claim_id));
      return close(kInternal, "pairing incomplete");
    }
    auto node = st->node_by_id(ctx, c.node_id);
    if (!node) {
      logs::warnf("agentgw: load node {} for claim {}: {}", go_quote(c.node_id), go_quote(claim_id),
                  node.error().message());
      return close(kInternal, "credential delivery failed");
    }
    if (!*node) {
      logs::warnf("agentgw: node {} for claim {} is missing", go_quote(c.node_id), go_quote(claim_id));
      return close(kInternal, "pairing incomplete");
    }
    // A credential whose "pair.result" was lost is replaced as long as the node never connected
    // with it; the claim's own pair key (checked above) proves the caller.
    if (!platform::trim_space((*node)->credential_hash).empty() && !platform::is_zero((*node)->last_seen))
      return close(kPolicy, "credential already issued");
    // Sending comes before marking. The other way round, a failed write would leave a claim
    // recorded as delivered though the machine got nothing.
    if (auto s = publish_pair_result(ctx, writer, claim_id, c.node_id); !s) {
      logs::warnf("agentgw: deliver credential for claim {}: {}", go_quote(claim_id), s.error().message());
      return close(kInternal, "credential delivery failed");
    }
    // Only logged on failure: the credential is already with the machine, so the pairing still
    // closes as complete.
    if (auto s = st->mark_claim_delivered(ctx, claim_id, c.node_id); !s)
      logs::warnf("agentgw: record claim {} delivery: {}", go_quote(claim_id), s.error().message());
    return close(kNormal, "pair complete");
  }
  if (c.status == "expired") return close(kPolicy, "pairing expired");
  if (c.status == "pending") {
    logs::warnf("agentgw: claim {} notified while still pending", go_quote(claim_id));
    return close(kInternal, "credential delivery failed");
  }
  close(kInternal, "credential delivery failed");
}

// Issues a fresh token, stores its hash and sends the raw value. The hash is stored first, so the
// token is known to the store by the time the machine can use it. If the write fails, a later call
// replaces the hash with that of a new token.
Status Impl::publish_pair_result(const Context& ctx, node::Writer& writer, const std::string&,
                                 const std::string& node_id) {
  auto tok = authn::new_token();
  if (!tok) return platform::fail(platform::wrap(tok.error(), "issue node credential"));
  if (auto s = deps.store->set_node_credential(ctx, node_id, tok->hash); !s)
    return platform::fail(platform::wrap(s.error(), "store node credential"));
  auto body = json::encode(PairResult{node_id, tok->raw});
  if (!body) return platform::fail(platform::wrap(body.error(), "encode pair result"));
  node::Frame f;
  f.type = protocol::kFramePairResult;
  f.result.text = std::move(*body);
  if (auto s = writer.write(ctx, f); !s) return platform::fail(platform::wrap(s.error(), "write pair result"));
  return {};
}

// Tries new codes until the store accepts one. Only a code that is already taken leads to another
// try: with 3 attempts, two collisions and then a free code give the third result.
Result<store::NodeClaim> Impl::create_pending_claim(const Context& ctx, const std::string& pair_key,
                                                    const HelloParams& hello) {
  auto claim = machine_from_hello(hello);
  claim.pair_key = pair_key;
  claim.expires_at = deps.clock->now() + cfg.pending_claim_ttl;
  std::optional<platform::Error> last;
  for (int i = 0; i < cfg.claim_code_attempts; ++i) {
    auto code = authn::new_short_code(cfg.claim_code_length);
    if (!code) return platform::fail(platform::wrap(code.error(), "issue claim code"));
    claim.code = *code;
    auto stored = deps.store->create_claim(ctx, claim);
    if (stored) return stored;
    // Other store errors would not go away with a different code, so they are returned at once.
    if (!platform::is(stored.error(), store::ErrClaimCodeTaken)) return stored;
    last = stored.error();
  }
  // `last` is filled by the loop, so claim_code_attempts must be at least 1.
  return platform::fail(platform::wrap(*last, fmt::format("issue claim code after {} attempts", cfg.claim_code_attempts)));
}

// Makes `ws` the one connection served for this claim and closes the one it replaces. The locks
// are taken in the same order as in deliver_pending_claim: the claim's lock first, then
// pending_mu.
void Impl::register_pending_conn(const std::string& claim_id, const std::shared_ptr<WebSocketConn>& ws) {
  // Waits for a delivery in progress on this claim.
  auto guard = claim_locks.lock(Context::background(), claim_id);
  std::shared_ptr<WebSocketConn> previous;
  {
    std::lock_guard lk(pending_mu);
    // A claim seen for the first time gets an empty slot, so `previous` stays null. Registering
    // the same socket again leaves it null as well, and the socket is not closed.
    auto& slot = pending_conns[claim_id];
    if (slot != ws) previous = slot;
    slot = ws;
  }
  // Done after pending_mu is released, because sending the close frame can block for up to the
  // close timeout and would stall the other claims.
  if (previous) {
    close_with_error_blocking(*previous, cfg.close_frame_timeout, kPolicy, "pair connection replaced");
    previous->close();
  }
}

// Removes the entry only if it still belongs to `ws`. False means another connection took over or
// nothing was registered, and the caller then has to leave the claim alone.
bool Impl::unregister_pending_conn(const std::string& claim_id, const WebSocketConn* ws) {
  std::lock_guard lk(pending_mu);
  auto it = pending_conns.find(claim_id);
  if (it == pending_conns.end() || it->second.get() != ws) return false;
  pending_conns.erase(it);
  return true;
}

// Uses its own context with a time limit, because the connection's context may already be done
// when the machine has gone away.
void Impl::expire_if_pending(const std::string& claim_id) {
  auto [ctx, cancel] = platform::with_timeout(Context::background(), cfg.expire_claim_timeout);
  if (auto s = deps.store->expire_pending_claim(ctx, claim_id); !s)
    logs::warnf("agentgw: expire pending claim {}: {}", go_quote(claim_id), s.error().message());
  cancel();
}

// Pairs at once with a code a user has already created: checks the attempt limit, looks up the
// code, binds the claim to the user as a node and sends the credential on this connection. No
// registration or subscription is needed.
Awaitable<void> Impl::serve_claimed_pair(Context ctx, std::shared_ptr<WebSocketConn> ws,
                                         std::shared_ptr<node::Writer> writer, Hello hello, PairParams pp,
                                         std::string source) {
  auto self = shared_from_this();
  auto* pool = deps.pool;
  auto* st = deps.store;
  if (pp.code.empty()) {
    co_await close_with_error(*ws, cfg.close_frame_timeout, kProtocol, "claim code required");
    co_return;
  }
  // A reference into the by-value parameter `pp`, which lives in the coroutine frame. `attempt`
  // refers to it as well, so `pp` must not be moved from.
  const auto& key = pp.pair_key;
  if (!claim_attempts.allow(source, key, deps.clock->now())) {
    co_await close_with_error(*ws, cfg.close_frame_timeout, kPolicy, "claim code attempts exceeded");
    co_return;
  }
  // The admitted attempt ends as a failure, a success or, on any other way out, neither.
  struct Attempt {
    ClaimAttemptLimiter& limiter;
    const std::string& source;
    const std::string& key;
    // True until an outcome has been reported; it keeps the destructor from reporting a second
    // one.
    bool open = true;
    void fail(platform::TimePoint now) {
      open = false;
      limiter.fail(source, key, now);
    }
    void succeed() {
      open = false;
      limiter.succeed(source, key);
    }
    // Runs on each co_return, so a failed store lookup counts neither for nor against the caller.
    ~Attempt() {
      if (open) limiter.abandon(source, key);
    }
  } attempt{claim_attempts, source, key};
  auto now = deps.clock->now();
  auto code = pp.code;
  Context pool_ctx9 = ctx;
  auto pool_fn9 = [st, ctx, code, now] { return st->claim_by_code(ctx, code, now); };
  auto found = co_await pool->run(pool_ctx9, std::move(pool_fn9));
  if (!found) {
    logs::warnf("agentgw: lookup claim code: {}", found.error().message());
    co_await close_with_error(*ws, cfg.close_frame_timeout, kInternal, "pairing unavailable");
    co_return;
  }
  // A claim made by a waiting machine has no user until someone claims it, so its code is refused
  // here. It gets the same answer as an unknown code, and counts as a failed attempt too.
  if (!*found || platform::trim_space((*found)->claimed_by).empty()) {
    attempt.fail(deps.clock->now());
    co_await close_with_error(*ws, cfg.close_frame_timeout, kPolicy, "claim code unavailable");
    co_return;
  }
  const auto claim = **found;
  auto machine = machine_from_hello(hello.params);
  auto node_name = hello.params.node_name;
  Context pool_ctx10 = ctx;
  auto pool_fn10 = [self, st, ctx, claim, machine, node_name, writer]() -> Result<std::string> {
    // A taken claim is not logged here, since the bind that follows decides the outcome. Other
    // errors are logged and do not stop the pairing.
    if (auto s = st->update_claim_machine(ctx, claim.id, machine); !s && !platform::is(s.error(), store::ErrClaimTaken))
      logs::warnf("agentgw: update claim {} machine info: {}", go_quote(claim.id), s.error().message());
    auto n = st->bind_claim_to_user(ctx, claim.id, claim.claimed_by, node_name);
    if (!n) return platform::fail(n.error());
    return n->id;
  };
  auto bound = co_await pool->run(pool_ctx10, std::move(pool_fn10));
  // Answered like an unknown code and counted as a failure, for example when the claim can no
  // longer be bound.
  if (!bound) {
    attempt.fail(deps.clock->now());
    logs::warnf("agentgw: bind claim {}: {}", go_quote(claim.id), bound.error().message());
    co_await close_with_error(*ws, cfg.close_frame_timeout, kPolicy, "claim code unavailable");
    co_return;
  }
  // Reported before the delivery: the code was right, so a credential that fails to arrive is not
  // held against the caller.
  attempt.succeed();
  const std::string node_id = *bound;
  Context pool_ctx11 = ctx;
  // Returns an error only if the credential was not sent. A claim that could not be marked as
  // delivered is logged and still counts as success.
  auto pool_fn11 = [self, st, ctx, claim, node_id, writer]() -> Status {
    if (auto s = self->publish_pair_result(ctx, *writer, claim.id, node_id); !s) return s;
    if (auto s = st->mark_claim_delivered(ctx, claim.id, node_id); !s)
      logs::warnf("agentgw: record claim {} delivery: {}", go_quote(claim.id), s.error().message());
    return {};
  };
  auto delivered = co_await pool->run(pool_ctx11, std::move(pool_fn11));
  if (!delivered) {
    logs::warnf("agentgw: deliver credential for claim {}: {}", go_quote(claim.id), delivered.error().message());
    co_await close_with_error(*ws, cfg.close_frame_timeout, kInternal, "credential delivery failed");
    co_return;
  }
  co_await close_with_error(*ws, cfg.close_frame_timeout, kNormal, "pair complete");
}

}  // namespace malvoss::controlplane::agentgw
