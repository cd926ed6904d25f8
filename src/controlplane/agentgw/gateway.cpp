/*
 * Serves the WebSocket links between node agents and the control plane. serve_http settles who is
 * calling from the Authorization header while it can still answer in plain HTTP, then upgrades and
 * hands the link to serve_pair or serve. serve reads the hello, identifies the node in the store,
 * sends the welcome, registers the connection, subscribes to requests forwarded by other
 * instances, announces the node and then reads frames until the link ends; its teardown undoes
 * this. Blocking store and bus work goes to the pool so that the link's executor stays free. The
 * limiters keep their counts behind their own mutexes, and Impl is shared because tasks and
 * threads hold on to it.
 */
#include "controlplane/agentgw/gateway.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "controlplane/agentgw/internal.hpp"
#include "controlplane/authn/token.hpp"
#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/sync.hpp"
#include "platform/http/netaddr.hpp"
#include "platform/httpd/http_upgrade.hpp"
#include "platform/httpd/websocket_accept.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::agentgw {

namespace logs = core::logs;
namespace protocol = agentd::protocol;
using platform::Awaitable;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::WebSocketConn;
using Impl = Gateway::Impl;

// ---- writers --------------------------------------------------------------------------------

Status WsWriter::write(const Context& ctx, const node::Frame& frame) {
  // Checked first so that a cancelled caller puts nothing on the wire.
  if (auto e = ctx.err()) return platform::fail(platform::wrap(*e, "agentgw: write frame"));
  auto text = json::encode(frame);
  if (!text) return platform::fail(platform::wrap(text.error(), "agentgw: write frame"));
  // The connection serialises writes and bounds each by the write timeout.
  if (auto s = conn_->write(ctx, platform::WebSocketMessageType::Text, *text); !s)
    return platform::fail(platform::wrap(s.error(), "agentgw: write frame"));
  return {};
}

// Takes the context and frame by value: a coroutine can outlive its caller's temporaries, so
// references might dangle after the first suspension. `text` lives in the coroutine until the
// write is over.
platform::Awaitable<Status> WsWriter::async_write(Context ctx, node::Frame frame) {
  if (auto e = ctx.err()) co_return platform::fail(platform::wrap(*e, "agentgw: write frame"));
  auto text = json::encode(frame);
  if (!text) co_return platform::fail(platform::wrap(text.error(), "agentgw: write frame"));
  if (auto s = co_await conn_->async_write(ctx, platform::WebSocketMessageType::Text, *text); !s)
    co_return platform::fail(platform::wrap(s.error(), "agentgw: write frame"));
  co_return Status{};
}

// `done` may be empty. It runs before this returns when the context has ended or encoding fails,
// and otherwise when the connection reports the write, so callers must not hold a lock that it
// needs.
void WsWriter::post_write(const Context& ctx, const node::Frame& frame, std::function<void(Status)> done) {
  // Borrows `done` by reference, so it may be used only until `done` is moved into the completion
  // below.
  auto fail = [&done](const Error& e) {
    if (done) done(platform::fail(platform::wrap(e, "agentgw: write frame")));
  };
  if (auto e = ctx.err()) return fail(*e);
  auto text = json::encode(frame);
  if (!text) return fail(text.error());
  conn_->post_write(ctx, platform::WebSocketMessageType::Text, std::move(*text),
                    [done = std::move(done)](Status s) {
                      if (!done) return;
                      if (!s) return done(platform::fail(platform::wrap(s.error(), "agentgw: write frame")));
                      done(Status{});
                    });
}

Status WsWriter::close() {
  conn_->close();
  return {};
}

// A frame without an id goes out under the hello's id, so the agent can tie pairing news to the
// hello it sent. A frame that has its own id passes unchanged.
Status PairWriter::write(const Context& ctx, const node::Frame& frame) {
  if (!frame.id.empty()) return inner_->write(ctx, frame);
  node::Frame copy = frame;
  copy.id = hello_id_;
  return inner_->write(ctx, copy);
}

// ---- limiters -------------------------------------------------------------------------------

bool PendingLimiter::acquire(const std::string& source) {
  // Both limits are checked before either count moves. With a limit of 2 per source, a third
  // pairing from one source is refused and the total stays as it was. An empty source counts only
  // towards the total.
  std::lock_guard lk(mu_);
  if (total_ >= max_total_) return false;
  if (!source.empty()) {
    auto& n = per_ip_[source];
    if (n >= max_per_ip_) return false;
    ++n;
  }
  ++total_;
  return true;
}

// To be called once for each acquire that returned true, with the same source. The entry goes when
// its last slot does, so the map holds no idle sources.
void PendingLimiter::release(const std::string& source) {
  std::lock_guard lk(mu_);
  if (total_ > 0) --total_;
  if (source.empty()) return;
  auto it = per_ip_.find(source);
  if (it == per_ip_.end()) return;
  if (it->second <= 1)
    per_ip_.erase(it);
  else
    --it->second;
}

// Counts recorded failures plus attempts still running, so parallel tries cannot pass together:
// with a limit of 5, three failures and two running attempts refuse the next. Each true must be
// followed by exactly one fail, succeed or abandon, or the running count stays up.
bool ClaimAttemptLimiter::allow(const std::string& source, const std::string& key, platform::TimePoint now) {
  std::lock_guard lk(mu_);
  prune_locked(now);
  auto over = [&](const Table& t, const std::map<std::string, int>& running, const std::string& k, int limit) {
    // An empty name or a limit of zero or less switches that check off. The increments below test
    // the same conditions, so nothing is counted that is not checked.
    if (k.empty() || limit <= 0) return false;
    int n = 0;
    if (auto it = t.find(k); it != t.end()) n = authn::claim_attempt_count(it->second, now, window_).first;
    if (auto it = running.find(k); it != running.end()) n += it->second;
    return n >= limit;
  };
  // Both checks come before both increments, so a refusal by key leaves no running attempt behind
  // on the source.
  if (over(per_ip_, running_ip_, source, per_ip_limit_) || over(per_key_, running_key_, key, per_key_limit_))
    return false;
  if (!source.empty() && per_ip_limit_ > 0) ++running_ip_[source];
  if (!key.empty() && per_key_limit_ > 0) ++running_key_[key];
  return true;
}

// Takes back what allow() reserved. A name without an entry is skipped, which covers checks that
// were switched off and so never counted. The caller holds the lock.
void ClaimAttemptLimiter::settle_locked(const std::string& source, const std::string& key) {
  auto down = [](std::map<std::string, int>& running, const std::string& k) {
    auto it = running.find(k);
    if (it == running.end()) return;
    if (--it->second <= 0) running.erase(it);
  };
  down(running_ip_, source);
  down(running_key_, key);
}

// The attempt turns from running into failed under one lock, so no other allow() can see it
// missing from both counts.
void ClaimAttemptLimiter::fail(const std::string& source, const std::string& key, platform::TimePoint now) {
  std::lock_guard lk(mu_);
  settle_locked(source, key);
  auto bump = [&](Table& t, const std::string& k, int limit) {
    if (k.empty() || limit <= 0) return;
    auto& w = t[k];
    auto [count, start] = authn::claim_attempt_count(w, now, window_);
    w = authn::AttemptWindow{count + 1, start};
  };
  bump(per_ip_, source, per_ip_limit_);
  bump(per_key_, key, per_key_limit_);
}

// Forgets the key's failures but keeps the source's, so one good claim does not wipe out what the
// same address failed on other keys.
void ClaimAttemptLimiter::succeed(const std::string& source, const std::string& key) {
  std::lock_guard lk(mu_);
  settle_locked(source, key);
  if (!key.empty()) per_key_.erase(key);
}

// For an attempt that ended as neither success nor failure: the reservation is returned and no
// failure is recorded.
void ClaimAttemptLimiter::abandon(const std::string& source, const std::string& key) {
  std::lock_guard lk(mu_);
  settle_locked(source, key);
}

// Holds the expiry of each granted claim; there is no release, a claim just lapses. With a limit
// of 2 and expiries at 10 and 20, a request at 5 is refused, while one at 10 passes because an
// expiry equal to `now` counts as lapsed.
bool ClaimQuota::take(const std::string& source, platform::TimePoint now, platform::TimePoint expires) {
  if (source.empty() || limit_ <= 0) return true;
  std::lock_guard lk(mu_);
  auto lapsed = [now](platform::TimePoint t) { return t <= now; };
  // Each call trims only its own source below, so sources that never return are swept here once 64
  // are held. This has to come before the reference into the map is taken, as the sweep erases
  // entries.
  if (live_.size() >= 64) {
    for (auto it = live_.begin(); it != live_.end();) {
      std::erase_if(it->second, lapsed);
      it = it->second.empty() ? live_.erase(it) : std::next(it);
    }
  }
  auto& live = live_[source];
  std::erase_if(live, lapsed);
  if (live.size() >= static_cast<std::size_t>(limit_)) return false;
  live.push_back(expires);
  return true;
}

// Walks the tables only when one of them has 64 entries, which keeps small ones cheap. Dropping an
// entry loses nothing, since its window has passed; running attempts are kept elsewhere and are
// not touched.
void ClaimAttemptLimiter::prune_locked(platform::TimePoint now) {
  if (per_ip_.size() < 64 && per_key_.size() < 64) return;
  for (auto* t : {&per_ip_, &per_key_})
    std::erase_if(*t, [&](const auto& kv) { return kv.second.start < now - window_; });
}

// ---- helpers --------------------------------------------------------------------------------

std::string source_host(std::string_view remote) {
  // An address that cannot be split gives an empty host, which the limiters above take to mean
  // that there is no source to count by.
  auto hp = platform::net::split_host_port(platform::trim_space(remote));
  if (!hp) {
    logs::debugf("agentgw: cannot parse pending connection remote address: {}", hp.error().message());
    return {};
  }
  return hp->first;
}

bool matches_enrollment_token(std::string_view configured, std::string_view candidate) {
  // Without this, an unset enrollment token would match an empty candidate.
  if (configured.empty() || candidate.empty()) return false;
  // Comparing digests gives both sides the same length, so the time taken shows neither the
  // token's length nor where the first difference lies.
  return platform::crypto::constant_time_equal(platform::crypto::sha256(configured),
                                               platform::crypto::sha256(candidate));
}

// "Bearer abc" gives credential_lookup with "abc", and the scheme may be in either case. That mode
// is provisional: serve_http turns it into credential, legacy or none. A header without a space,
// with nothing after the scheme or with another scheme gives the default Auth.
Auth parse_authorization(std::string_view header) {
  auto sp = header.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string scheme(header.substr(0, sp));
  std::string value(platform::trim_space(header.substr(sp + 1)));
  if (value.empty()) return {};
  const auto lower = platform::to_lower(scheme);
  if (lower == "bearer") return {AuthMode::credential_lookup, std::move(value)};
  if (lower == "pair") return {AuthMode::pair, std::move(value)};
  return {};
}

Awaitable<Status> close_with_error(WebSocketConn& conn, platform::Duration timeout, int code,
                                   std::string_view reason) {
  // Starts from the background context, because the link's own may already be cancelled and the
  // agent should still learn the reason. The timeout keeps a dead peer from holding the caller.
  auto [ctx, cancel] = platform::with_timeout(Context::background(), timeout);
  (void)co_await conn.async_write_close(ctx, code, reason);
  cancel();
  co_return Status{};
}

// The same close for callers that are not coroutines; it blocks its thread for up to `timeout`.
void close_with_error_blocking(WebSocketConn& conn, platform::Duration timeout, int code, std::string_view reason) {
  auto [ctx, cancel] = platform::with_timeout(Context::background(), timeout);
  (void)conn.write_close(ctx, code, reason);
  cancel();
}

// Keeps two failures apart: a broken link returns the read error untouched, while text that does
// not decode carries ErrNotAFrame as a cause. serve sends a close frame only for the second.
Awaitable<Result<node::Frame>> read_frame(WebSocketConn& conn, const Context& ctx) {
  auto msg = co_await conn.async_read(ctx);
  if (!msg) co_return platform::fail(msg.error());
  auto frame = json::decode<node::Frame>(msg->data);
  if (!frame) {
    co_return platform::fail(platform::Error::with_causes(
        fmt::format("{}: {}", ErrNotAFrame.message(), frame.error().message()), {ErrNotAFrame, frame.error()}));
  }
  co_return frame;
}

namespace {

// The stored fields of a hello stay small: pairing needs no credential and writes them down.
platform::Status check_hello_sizes(const HelloParams& h) {
  auto over = [](std::string_view what, std::size_t limit) { return platform::fail(fmt::format("hello {} longer than {} bytes", what, limit)); };
  // Sizes are in bytes, not characters, and a value of exactly the limit passes.
  const std::pair<std::string_view, const std::string*> names[] = {
      {"node_name", &h.node_name}, {"agent_version", &h.agent_version}, {"os", &h.os}, {"arch", &h.arch}};
  for (const auto& [what, value] : names) {
    if (value->size() > kMaxHelloNameBytes) return over(what, kMaxHelloNameBytes);
  }
  for (const auto& c : h.capabilities) {
    if (c.size() > kMaxHelloNameBytes) return over("capability", kMaxHelloNameBytes);
  }
  for (const auto& r : h.workspace_roots) {
    if (r.size() > kMaxHelloRootBytes) return over("workspace root", kMaxHelloRootBytes);
  }
  return {};
}

}  // namespace

// Turns the first message into a Hello or a reason to refuse it. The node name is trimmed before
// it is tested, so one made of spaces is refused and its size is that of the trimmed text.
Result<Hello> parse_hello(std::string_view message) {
  auto frame = json::decode<node::Frame>(message);
  if (!frame) return platform::fail(platform::wrap(frame.error(), "read hello"));
  if (auto s = frame->validate(); !s) return platform::fail(platform::wrap(s.error(), "invalid hello frame"));
  if (frame->type != protocol::kFrameHello)
    return platform::fail(fmt::format("first frame type {} is not hello", platform::go_quote(frame->type)));
  if (frame->params.empty()) return platform::fail("hello frame has no params");
  auto params = json::decode<HelloParams>(frame->params.text);
  if (!params) return platform::fail(platform::wrap(params.error(), "decode hello params"));
  params->node_name = std::string(platform::trim_space(params->node_name));
  if (params->node_name.empty()) return platform::fail("hello params require node_name");
  if (auto s = check_hello_sizes(*params); !s) return platform::fail(s.error());
  return Hello{std::move(*frame), std::move(*params)};
}

// Decodes the hello's params a second time, as pairing fields. A code in the hello wins; the one
// from the Authorization header is used only when the trimmed hello code is empty. The size check
// comes last so that it covers either origin.
Result<PairParams> parse_pair_params(const Hello& hello, std::string_view header_code) {
  auto pp = json::decode<PairParams>(hello.frame.params.text);
  if (!pp) return platform::fail(pp.error());
  pp->mode = platform::to_lower(platform::trim_space(pp->mode));
  pp->pair_key = std::string(platform::trim_space(pp->pair_key));
  pp->code = std::string(platform::trim_space(pp->code));
  if (pp->code.empty()) pp->code = std::string(platform::trim_space(header_code));
  if (pp->pair_key.size() > kMaxHelloNameBytes || pp->code.size() > kMaxHelloNameBytes)
    return platform::fail(fmt::format("pair key or code longer than {} bytes", kMaxHelloNameBytes));
  return pp;
}

// Closes the connection with "invalid hello" when no frame came within `timeout`. A deadline on
// the read itself would drop the connection without a close frame; this way the agent learns why
// and the read ends with its close answer.
Awaitable<void> watch_hello(WebSocketConn& conn, Context watch, Context ctx, platform::Duration timeout,
                            platform::Chan<int> done) {
  // g++ 12: the awaited results kept in named values, never used as temporaries.
  platform::Clock& clock = platform::system_clock();
  // Succeeds only when the full timeout went by. When read_hello cancels the watch the sleep
  // fails, and no close is sent.
  Status slept = co_await platform::async_sleep_for(watch, clock, timeout);
  if (slept) {
    // Uses `ctx` and not `watch`: the watch is cancelled as soon as the read ends, which may
    // happen in the middle of this close.
    Status closed = co_await conn.async_write_close(ctx, platform::kCloseProtocolError, "invalid hello");
    (void)closed;
  }
  // Sent on both paths, because read_hello waits for it before it returns.
  done.try_send(1);
  co_return;
}

Awaitable<Result<Hello>> read_hello(WebSocketConn& conn, const Context& ctx, platform::Duration timeout) {
  auto [wctx, stop_watch] = platform::with_cancel(ctx);
  // Room for one value, so the watch's try_send succeeds even before anyone is receiving.
  platform::Chan<int> watched(1);
  auto ex = co_await boost::asio::this_coro::executor;
  platform::spawn(ex, watch_hello(conn, wctx, ctx, timeout, watched), "agent hello watch");
  auto msg = co_await conn.async_read(ctx);
  // Cancelled before the wait below, or a prompt hello would still sit out the whole timeout.
  stop_watch();
  // The watch may be inside its close handshake; the connection must outlive it.
  const Context bg = Context::background();
  (void)co_await platform::async_recv(watched, bg);
  // Looked at only after the watch has finished, so a failed read does not return past it either.
  if (!msg) co_return platform::fail(platform::wrap(msg.error(), "read hello"));
  co_return parse_hello(msg->data);
}

// ---- Gateway --------------------------------------------------------------------------------

Gateway::Gateway(Config cfg, Deps deps) : cfg_(std::move(cfg)) {
  // A timeout of zero or less would make the watchdog end each link at its first look. Settled
  // before Impl is built, so both see the same value.
  if (cfg_.heartbeat_timeout <= platform::Duration::zero()) cfg_.heartbeat_timeout = kDefaultHeartbeatTimeout;
  if (deps.clock == nullptr) deps.clock = &platform::system_clock();
  impl_ = std::make_shared<Impl>(cfg_, deps);
}

Gateway::~Gateway() = default;

platform::httpd::Handler Gateway::handler() {
  // The handler holds a bare `this`, so the gateway must outlive the server that calls it.
  return [this](platform::httpd::Request& req, platform::httpd::Response& res) { return serve_http(req, res); };
}

Awaitable<void> Gateway::serve_http(platform::httpd::Request& req, platform::httpd::Response& res) {
  // Its own reference keeps Impl alive across the suspensions below.
  auto impl = impl_;
  const Context ctx = req.context();
  auto auth = parse_authorization(req.header("Authorization"));
  if (auth.mode == AuthMode::credential_lookup) {
    auto* st = impl->deps.store;
    // Only the hash goes to the store. A stored credential is tried first, and the enrollment
    // token only when no node has that hash.
    auto hash = authn::hash_token(auth.secret);
    Context pool_ctx1 = ctx;
    auto pool_fn1 = [st, ctx, hash] { return st->lookup_node_by_credential(ctx, hash); };
    auto found = co_await impl->deps.pool->run(pool_ctx1, std::move(pool_fn1));
    if (!found) {
      // A store that cannot be read says nothing about the credential: a 401 here would tell the
      // agent to pair again, which throws its membership away.
      logs::warnf("agentgw: lookup node credential: {}", found.error().message());
      write_plain_error(res, 503, "control plane store unavailable");
      co_return;
    }
    if (*found) {
      // From here on `secret` holds the node's id and no longer the token; identify relies on
      // that.
      auth = {AuthMode::credential, (*found)->id};
    } else if (matches_enrollment_token(cfg_.enrollment_token, auth.secret)) {
      auth.mode = AuthMode::legacy;
    } else {
      auth = {};
    }
  }
  if (auth.mode == AuthMode::none) {
    write_plain_error(res, 401, "unauthorized");
    co_return;
  }

  std::string source;
  bool slot = false;
  if (auth.mode == AuthMode::pair) {
    source = source_host(req.remote_address());
    // The slot is taken before the upgrade, while a plain 429 can still be sent.
    if (!impl->pending.acquire(source)) {
      write_plain_error(res, 429, "too many pending pairings");
      co_return;
    }
    slot = true;
  }
  // Returns the pairing slot on each way out from here, including a failed upgrade and the end of
  // serve_pair. Inactive for other modes, which took no slot.
  struct Release {
    std::shared_ptr<Impl> impl;
    std::string source;
    bool active;
    ~Release() {
      if (active) impl->pending.release(source);
    }
  } release{impl, source, slot};

  auto hijacked = platform::httpd::hijack(req, res);
  // Past the hijack the stream no longer belongs to the HTTP response, so failures from here on
  // just return without a status.
  if (!hijacked) co_return;
  platform::WebSocketAcceptOptions opts;
  // Browsers send Origin with a WebSocket handshake, so refusing requests that carry it keeps web
  // pages from opening agent links.
  opts.check_origin = [](const platform::WebSocketUpgradeRequest& r) {
    return r.find(boost::beast::http::field::origin) == r.end();
  };
  opts.handshake_timeout = cfg_.handshake_timeout;
  opts.max_message = kMaxFrameBytes;
  opts.write_timeout = cfg_.write_timeout;
  auto conn = co_await platform::accept_websocket(ctx, std::move(hijacked->stream),
                                                  platform::httpd::upgrade_request(req), opts);
  if (!conn) co_return;
  // Shared, because the writer and forwarded requests in flight can hold the connection as well as
  // this coroutine.
  auto shared = std::make_shared<WebSocketConn>(std::move(*conn));
  if (auth.mode == AuthMode::pair) {
    co_await impl->serve_pair(ctx, shared, auth.secret, source);
  } else {
    co_await impl->serve(ctx, shared, auth);
  }
}

void write_plain_error(platform::httpd::Response& res, int status, std::string_view text) {
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_status(status);
  res.write(fmt::format("{}\n", text));
}

// ---- serving an authenticated agent -----------------------------------------------------------

Impl::Impl(const Config& c, Deps d)
    : cfg(c),
      deps(d),
      pending(c.max_pending_total, c.max_pending_per_ip),
      claim_attempts(c.claim_attempts_per_ip, c.claim_attempts_per_key, c.claim_attempt_window),
      claim_quota(c.max_claims_per_ip) {}

// Returns the node id and, for a node that came with the enrollment token, a new raw credential;
// the second part is empty otherwise. Makes blocking store calls, so serve runs it on the pool.
Result<std::pair<std::string, std::string>> Impl::identify(const Context& ctx, const Auth& auth,
                                                           const HelloParams& hello) {
  auto* st = deps.store;
  const auto now = deps.clock->now();
  store::Node rec = node_from_hello(hello);
  switch (auth.mode) {
    case AuthMode::credential: {
      if (auto s = st->update_node_meta(ctx, auth.secret, rec); !s)
        return platform::fail(platform::wrap(s.error(), "update node meta"));
      if (auto s = st->touch_node(ctx, auth.secret, now); !s)
        return platform::fail(platform::wrap(s.error(), "touch node"));
      return std::pair<std::string, std::string>{auth.secret, ""};
    }
    case AuthMode::legacy: {
      rec.last_seen = now;
      auto n = st->upsert_legacy_node(ctx, rec);
      if (!n) return platform::fail(platform::wrap(n.error(), "upsert legacy node"));
      // The store keeps only the hash. The raw token exists just in the returned pair, which serve
      // puts into the welcome, so the agent has to save it from there.
      auto tok = authn::new_token();
      if (!tok) return platform::fail(platform::wrap(tok.error(), "issue node credential"));
      if (auto s = st->set_node_credential(ctx, n->id, tok->hash); !s)
        return platform::fail(platform::wrap(s.error(), "store node credential"));
      return std::pair<std::string, std::string>{n->id, tok->raw};
    }
    // serve_http sends pairing to serve_pair and resolves credential_lookup beforehand, so
    // reaching this means a caller skipped that step.
    default:
      return platform::fail(fmt::format("unsupported auth mode {}", static_cast<int>(auth.mode)));
  }
}

store::Node node_from_hello(const HelloParams& h) {
  store::Node n;
  n.name = h.node_name;
  n.os = h.os;
  n.arch = h.arch;
  n.agent_version = h.agent_version;
  n.capabilities = h.capabilities;
  n.workspace_roots = h.workspace_roots;
  return n;
}

// Detached from the caller's cancellation, since "node.offline" is published when the link's
// context may already have ended. Its own timeout bounds the wait instead, and a failure is only
// logged.
void Impl::publish_lifecycle(const Context& ctx, const std::string& node_id, std::string_view type) {
  auto [pctx, cancel] = platform::with_timeout(platform::without_cancel(ctx), cfg.lifecycle_publish_timeout);
  event::Event ev;
  ev.node_id = node_id;
  ev.type = std::string(type);
  ev.time = deps.clock->now();
  if (auto s = deps.publisher->publish_event(pctx, std::move(ev)); !s)
    logs::warnf("agentgw: publish {} for node {}: {}", type, node_id, s.error().message());
  cancel();
}

Status Impl::publish_agent_event(const Context& ctx, const std::string& node_id, protocol::Event in) {
  // Types starting with "node." are for the gateway's own lifecycle events, so an agent cannot
  // announce a node's state. The event is dropped with success, which keeps the link open.
  if (in.type.rfind("node.", 0) == 0) {
    logs::warnf("agentgw: node {} sent reserved event type {}; dropping", node_id, platform::go_quote(in.type));
    return {};
  }
  event::Event ev;
  ev.node_id = node_id;
  ev.session_id = std::move(in.session_id);
  ev.seq = in.seq;
  // Copied, unlike its neighbours, because the error text below still needs the type.
  ev.type = in.type;
  ev.data = std::move(in.data);
  // An event without a time gets the control plane's clock.
  ev.time = platform::is_zero(in.time) ? deps.clock->now() : in.time.at;
  if (auto s = deps.publisher->publish_event(ctx, std::move(ev)); !s)
    return platform::fail(platform::wrap(s.error(), fmt::format("publish {}", in.type)));
  return {};
}

namespace {

// Answers up to this size go on the bus from the link's thread; larger ones from the pool.
constexpr std::size_t kReplyInPlaceBytes = 64 * 1024;

// Turns the outcome into something the bus can carry. A link that closed during the wait counts as
// offline, just like one that was gone before. The agent's own error keeps its code and message,
// so the caller on another instance sees what the agent said.
node::ForwardResponse forward_response(Result<json::RawJson> r) {
  node::ForwardResponse resp;
  if (r) {
    resp.result = std::move(*r);
    return resp;
  }
  const auto& e = r.error();
  if (platform::is(e, node::ErrNodeOffline) || platform::is(e, node::ErrConnectionClosed))
    resp.error = node::ForwardError{std::string(node::kCodeNodeOffline), "node is offline"};
  else if (platform::is(e, platform::ErrDeadlineExceeded))
    resp.error = node::ForwardError{std::string(node::kCodeAgentTimeout), "agent request timed out"};
  else if (const auto* remote = e.as<node::RemoteError>())
    resp.error = node::ForwardError{remote->code, remote->message};
  else
    resp.error = node::ForwardError{std::string(node::kCodeAgentError), e.message()};
  return resp;
}

// Everything is taken by value, so Impl, the connection and the reply stay alive while the agent
// works, even if the link is torn down meanwhile. One such task runs per request, which lets a
// slow answer be overtaken.
Awaitable<void> answer_forwarded(std::shared_ptr<Impl> self, Context hctx, std::shared_ptr<node::Connection> conn,
                                 node::ForwardRequest req, std::unique_ptr<infra::mq::CoreReply> reply) {
  auto [ctx, cancel] = platform::with_timeout(hctx, self->cfg.forward_request_timeout);
  auto r = co_await conn->async_request(ctx, std::move(req.method), std::move(req.params));
  cancel();
  self->send_forward_response(forward_response(std::move(r)), std::move(reply));
}

}  // namespace

void Impl::forward_request(const Context& hctx, const std::shared_ptr<node::Connection>& conn, std::string_view payload,
                           std::unique_ptr<infra::mq::CoreReply> reply) {
  auto req = json::decode<node::ForwardRequest>(payload);
  if (!req) {
    // Answered at once, so the caller gets an error instead of waiting for its deadline.
    node::ForwardResponse resp;
    resp.error = node::ForwardError{std::string(node::kCodeBadRequest), "invalid forward request"};
    send_forward_response(resp, std::move(reply));
    return;
  }
  // The link's own executor writes the request in place and hears the answer there, so the
  // bus's delivery thread goes on to the next request at once.
  platform::spawn(conn->home().value(),
                  answer_forwarded(shared_from_this(), hctx, conn, std::move(*req), std::move(reply)),
                  "agentgw: forwarded request");
}

void Impl::send_forward_response(const node::ForwardResponse& resp, std::unique_ptr<infra::mq::CoreReply> reply) {
  auto out = json::encode(resp);
  if (!out) {
    logs::warnf("agentgw: marshal forward response: {}", out.error().message());
    // An empty body still ends the caller's wait.
    reply->send("");
    return;
  }
  if (out->size() <= kReplyInPlaceBytes) {
    reply->send(*out);
    return;
  }
  // The reply and text move into the task, as this function has returned by the time it runs.
  deps.pool->submit([reply = std::move(reply), out = std::move(*out)] { reply->send(out); });
}

// A task of its own that holds one bus subscription until its context ends.
std::shared_ptr<std::thread> start_subscription(std::function<void()> body) {
  std::atomic<bool> begun{false};
  auto t = std::make_shared<std::thread>([&begun, body = std::move(body)] {
    begun = true;
    begun.notify_all();
    body();
  });
  begun.wait(false);
  // The caller has to see that the thread is joined before the last pointer goes; serve does so
  // with join_on_pool.
  return t;
}

// join() blocks, so it runs on the pool and leaves the executor free. The background context keeps
// the link's cancellation from skipping it. A null thread means that no responder was started, as
// when the welcome failed.
Awaitable<void> join_on_pool(platform::BlockingPool& pool, std::shared_ptr<std::thread> t) {
  if (!t) co_return;
  Context pool_ctx2 = Context::background();
  auto pool_fn2 = [t] {
    if (t->joinable()) t->join();
  };
  (void)co_await pool.run(pool_ctx2, std::move(pool_fn2));
}

// Cancels the link's reads once `timeout` passed since the current read began; ends with `ctx`.
Awaitable<void> watch_heartbeats(Context ctx, platform::CancelFunc cancel,
                                 std::shared_ptr<std::atomic<Context::Clock::rep>> last_frame,
                                 platform::Duration timeout) {
  // With a timeout of 30s and a read begun at 0 it wakes at 30. If another read began at 20, 20s
  // are left, so it sleeps until 50 and looks again; it cancels only when no read has started for
  // the full 30s.
  for (;;) {
    const Context::Clock::time_point last{Context::Clock::duration(last_frame->load(std::memory_order_relaxed))};
    const auto left = last + timeout - Context::Clock::now();
    if (left <= platform::Duration::zero()) {
      cancel();
      co_return;
    }
    auto slept = co_await platform::async_sleep_for(ctx, platform::system_clock(), left);
    // A failed sleep means the link ended by itself, so there is nothing left to cancel.
    if (!slept) co_return;
  }
}

// Runs one agent link from hello to teardown. Failures before the connection object exists close
// the socket and return; after that, each way out has to await teardown.
Awaitable<void> Impl::serve(Context ctx, std::shared_ptr<WebSocketConn> ws, Auth auth) {
  auto self = shared_from_this();
  auto writer = std::make_shared<WsWriter>(ws);
  auto hello = co_await read_hello(*ws, ctx, cfg.hello_timeout);
  if (!hello) {
    co_await close_with_error(*ws, cfg.close_frame_timeout, platform::kCloseProtocolError, "invalid hello");
    (void)writer->close();
    co_return;
  }
  auto* pool = deps.pool;
  auto params = hello->params;
  Context pool_ctx3 = ctx;
  auto pool_fn3 = [self, ctx, auth, params] { return self->identify(ctx, auth, params); };
  auto ident = co_await pool->run(pool_ctx3, std::move(pool_fn3));
  if (!ident) {
    logs::warnf("agentgw: identify node failed: {}", ident.error().message());
    co_await close_with_error(*ws, cfg.close_frame_timeout, platform::kCloseInternalError, "register node failed");
    (void)writer->close();
    co_return;
  }
  const std::string node_id = ident->first;
  auto conn = std::make_shared<node::Connection>(node_id, writer);
  auto home = co_await boost::asio::this_coro::executor;
  // forward_request spawns onto this executor, so it must be set before the responder starts.
  conn->set_home(home);
  // A context for the responder alone, so teardown can stop it without depending on the link's own
  // context.
  auto [rctx, rcancel] = platform::with_cancel(ctx);
  std::shared_ptr<std::thread> responder;
  bool registered = false;

  // Captures serve's locals by reference, so it must be awaited here and never spawned.
  auto teardown = [&]() -> Awaitable<void> {
    // A replaced connection's teardown leaves its successor alone: no "node.offline" behind the
    // successor's "node.connected", no last-seen write.
    // A link that never registered (its welcome failed) still reports the node offline.
    const bool current = !registered || deps.registry->unregister(node_id, conn.get());
    // Cancelled before the join, which would otherwise wait on a subscription that has no reason
    // to end. The join in turn precedes "node.offline", so no new request is taken up after that
    // event.
    rcancel();
    co_await join_on_pool(*pool, responder);
    if (current) {
      Context pool_ctx4 = Context::background();
      auto pool_fn4 = [self, ctx, node_id] {
        self->publish_lifecycle(ctx, node_id, event::kTypeNodeOffline);
        (void)self->deps.store->touch_node(platform::without_cancel(ctx), node_id, self->deps.clock->now());
      };
      (void)co_await pool->run(pool_ctx4, std::move(pool_fn4));
    }
    (void)conn->close();
  };

  node::Frame welcome;
  welcome.type = protocol::kFrameWelcome;
  // Repeats the hello's id so the agent can match the answer to its hello.
  welcome.id = hello->frame.id;
  auto result = json::encode(WelcomeResult{node_id, ident->second});
  Status sent = result ? Status{} : platform::fail(result.error());
  if (sent) {
    welcome.result.text = std::move(*result);
    auto text = json::encode(welcome);
    if (text) {
      // Written before the connection is registered, so no request from a router can reach the
      // agent ahead of its welcome.
      auto w = co_await ws->async_write(ctx, platform::WebSocketMessageType::Text, *text);
      sent = w;
    } else {
      sent = platform::fail(text.error());
    }
  }
  if (!sent) {
    co_await teardown();
    co_return;
  }

  node::Info info;
  info.id = node_id;
  info.name = params.node_name;
  info.os = params.os;
  info.arch = params.arch;
  info.agent_version = params.agent_version;
  info.capabilities = params.capabilities;
  info.workspace_roots = params.workspace_roots;
  info.connected = true;
  info.last_seen = deps.clock->now();
  deps.registry->register_connection(conn, std::move(info));
  // From now on teardown asks the registry whether this connection is still the node's current
  // one.
  registered = true;

  // Other instances reach the node once "node.connected" is out: the responder is subscribed
  // first (or has failed).
  auto subscribed = std::make_shared<platform::Signal>();
  // The subscription call holds this thread until rctx ends. The captures are copies that keep
  // Impl and the connection alive for it.
  responder = start_subscription([self, rctx = rctx, node_id, conn, subscribed] {
    auto subject = messaging::control_plane_node_request_subject(node_id);
    Status s = subject ? Status{} : platform::fail(platform::wrap(subject.error(), "forward requests"));
    if (s) {
      s = self->deps.core_sub->subscribe_core_replies(
          rctx, *subject, node_id,
          [self, conn](const Context& hctx, std::string_view payload, std::unique_ptr<infra::mq::CoreReply> reply) {
            self->forward_request(hctx, conn, payload, std::move(reply));
          },
          [subscribed] { subscribed->fire(); });
      if (!s) s = platform::fail(platform::wrap(s.error(), fmt::format("subscribe {}", *subject)));
    }
    // Fired here too, because the callback above never runs when the subject is bad or the
    // subscription fails, and serve would go on waiting.
    subscribed->fire();
    // Ending because teardown cancelled it is the normal case and is not logged.
    if (!s && !rctx.done())
      logs::warnf("agentgw: node {} request responder stopped: {}", node_id, s.error().message());
  });
  (void)co_await platform::async_wait(*subscribed, rctx);

  // The pool gets the background context so that the event goes out even if the link has just
  // dropped, and the "node.offline" that follows has its counterpart.
  Context pool_ctx5 = Context::background();
  auto pool_fn5 = [self, ctx, node_id] {
    self->publish_lifecycle(ctx, node_id, event::kTypeNodeConnected);
  };
  (void)co_await pool->run(pool_ctx5, std::move(pool_fn5));

  // A link that sends nothing for the heartbeat timeout is dropped. One watchdog for the link's
  // life instead of a deadline (a timer and an allocation) per read: it wakes when the timeout
  // would pass and ends the reads only if no read started since.
  auto [lctx, lcancel] = platform::with_cancel(ctx);
  // Shared with the watchdog, which may wake a little after serve has left the loop.
  auto last_frame = std::make_shared<std::atomic<Context::Clock::rep>>(Context::Clock::now().time_since_epoch().count());
  auto ex = co_await boost::asio::this_coro::executor;
  platform::spawn(ex, watch_heartbeats(lctx, lcancel, last_frame, cfg.heartbeat_timeout), "agent link watchdog");
  for (;;) {
    // Counted from the start of each read, as a deadline per read would be.
    last_frame->store(Context::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // Reads under lctx, so the watchdog's cancel ends a read that is still waiting.
    auto frame = co_await read_frame(*ws, lctx);
    if (!frame) {
      // An agent sending something other than frames learns so; a link that ended is just gone.
      if (platform::is(frame.error(), ErrNotAFrame))
        co_await close_with_error(*ws, cfg.close_frame_timeout, platform::kCloseProtocolError, "invalid frame");
      break;
    }
    if (!frame->validate()) {
      co_await close_with_error(*ws, cfg.close_frame_timeout, platform::kCloseProtocolError, "invalid frame");
      break;
    }
    const auto& type = frame->type;
    if (type == protocol::kFrameEvent) {
      if (!frame->event) continue;
      // The frame is done with: its event moves on, its output never copied.
      const std::string ev_type = frame->event->type;
      Status s;
      if (deps.publisher->publishes_without_waiting(ev_type)) {
        // Terminal output on the in-process bus: no thread hop on the keystroke path.
        s = publish_agent_event(ctx, node_id, std::move(*frame->event));
      } else {
        Context pool_ctx6 = ctx;
        auto pool_fn6 = [self, ctx, node_id, ev = std::move(*frame->event)]() mutable {
          return self->publish_agent_event(ctx, node_id, std::move(ev));
        };
        // Awaited before the next read, so one node's events are published in the order they came,
        // and a slow bus slows the agent's link instead of piling up events.
        s = co_await pool->run(pool_ctx6, std::move(pool_fn6));
      }
      if (!s) {
        // A lost piece of terminal output costs a warning only; failing to publish another kind of
        // event ends the link.
        if (ev_type.rfind("pty.", 0) == 0) {
          logs::warnf("agentgw: node {} publish {} failed: {}", node_id, ev_type, s.error().message());
          continue;
        }
        logs::warnf("agentgw: node {} publish event failed: {}", node_id, s.error().message());
        break;
      }
    } else if (type == protocol::kFrameRequest) {
      // On this link requests run only from the control plane to the agent.
      co_await close_with_error(*ws, cfg.close_frame_timeout, platform::kCloseProtocolError,
                                "unexpected request frame");
      break;
    } else if (type == protocol::kFrameResponse) {
      // Hands the answer to the async_request waiting for it, whether a local router or a
      // forwarded request asked.
      conn->deliver(*frame);
    } else if (type == protocol::kFrameHeartbeat) {
      // Only records the last-seen time. What holds off the watchdog is the start of the next
      // read, so other frames do that just as well. A failed store write ends the link.
      auto* st = deps.store;
      auto now = deps.clock->now();
      Context pool_ctx7 = ctx;
      auto pool_fn7 = [st, ctx, node_id, now] { return st->touch_node(ctx, node_id, now); };
      auto s = co_await pool->run(pool_ctx7, std::move(pool_fn7));
      if (!s) break;
    }
  }
  // Wakes the watchdog at once; otherwise it would sleep out the rest of its timeout after the
  // link is gone.
  lcancel();
  co_await teardown();
}

}  // namespace malvoss::controlplane::agentgw
