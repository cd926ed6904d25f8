// The API record and the functions every endpoint shares: reading a body, calling a node,
// writing answers and errors.
#include <chrono>
#include <string>
#include <utility>

#include "controlplane/api/api.hpp"
#include "controlplane/authn/token.hpp"

namespace malvoss::controlplane::api {

namespace {

Duration or_default(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

// Node calls up to this size are sent from the request's own thread.
constexpr std::size_t kSendAtOnceBytes = 64 * 1024;

}  // namespace

std::unique_ptr<API> API::create(Options options) { return std::make_unique<API>(std::move(options)); }

API::API(Options o)
    : store(std::move(o.store)),
      registry(o.registry),
      hub(o.hub),
      index(o.index),
      router(o.router),
      core_sub(o.core_sub),
      core(o.core),
      auth_cfg(std::move(o.auth_cfg)),
      claim_cfg(o.claim_cfg),
      new_claim_code(authn::new_short_code),
      request_timeout(or_default(o.request_timeout, std::chrono::seconds(30))),
      heartbeat_timeout(or_default(o.heartbeat_timeout, std::chrono::seconds(35))),
      events_refresh(or_default(o.events_refresh, std::chrono::seconds(30))),
      events_ping(or_default(o.events_ping, std::chrono::seconds(15))),
      pool(o.pool),
      agent_pool(o.agent_pool != nullptr ? o.agent_pool : o.pool),
      clock(o.clock != nullptr ? o.clock : (store ? &store->clock() : &platform::system_clock())),
      hasher(o.hasher != nullptr ? o.hasher : &authn::password_hasher()),
      dummy_hash(std::move(o.dummy_hash)),
      hash_pool(o.hash_pool != nullptr ? o.hash_pool : o.pool),
      hash_queue(o.hash_queue > 0 ? o.hash_queue : 32),
      event_writers(o.io_shards ? new_event_writers() : nullptr) {}

Awaitable<platform::Result<json::RawJson>> API::call_agent(platform::Context ctx, std::string node_id,
                                                          std::string method,
                                                          std::optional<json::RawJson> params, Duration bound) {
  const Duration limit = bound > Duration::zero() && bound < request_timeout ? bound : request_timeout;
  auto [call_ctx, cancel] = platform::with_timeout(ctx, limit);
  node::Router* r = router;
  // A node held here takes the request straight from this coroutine; otherwise the router's
  // blocking call (a bus request to the instance that holds it) runs on the pool.
  if (auto conn = r != nullptr ? r->async_connection(node_id) : nullptr) {
    json::RawJson raw;
    if (params) raw = std::move(*params);
    auto out = co_await conn->async_request(call_ctx, std::move(method), std::move(raw));
    cancel();
    co_return out;
  }
  json::RawJson raw;
  if (params) raw = std::move(*params);
  if (r != nullptr && raw.text.size() <= kSendAtOnceBytes && r->forwards_without_waiting(node_id)) {
    // The bus's answer resumes this coroutine: no pool thread waits for it.
    auto out = co_await r->async_forward(call_ctx, std::move(node_id), std::move(method), std::move(raw));
    cancel();
    co_return out;
  }
  if (r != nullptr && raw.text.size() <= kSendAtOnceBytes) {
    // A small request goes on the bus from here without waiting; the pool thread that waits for
    // its answer wakes while it travels. Larger ones are written from the pool, off this thread.
    auto call = r->send(call_ctx, node_id, method, std::move(raw));
    if (!call) {
      cancel();
      co_return platform::fail(call.error());
    }
    auto wait = [call_ctx, call = std::make_shared<node::Router::Call>(std::move(*call))]() {
      return call->wait(call_ctx);
    };
    auto out = co_await agent_pool->run(call_ctx, std::move(wait));
    cancel();
    co_return out;
  }
  auto fn = [r, call_ctx, node_id = std::move(node_id), method = std::move(method),
             params = std::move(raw)]() -> platform::Result<json::RawJson> {
    return r->request(call_ctx, node_id, method, params);
  };
  auto out = co_await agent_pool->run(call_ctx, std::move(fn));
  cancel();
  co_return out;
}

Awaitable<platform::Result<std::string>> API::read_request_body(Request& req, Response& res) {
  auto body = co_await req.read_body(kMaxRequestBody);
  if (body) co_return std::string(*body);
  // Past the limit the first bytes are kept: a value that ends within them still decodes, and
  // the connection closes after the answer, the rest of the body unread.
  if (platform::is(body.error(), platform::httpd::ErrBodyTooLarge)) {
    res.close_connection();
    co_return std::string(req.body());
  }
  co_return platform::fail(platform::wrap(body.error(), "decode request body"));
}

void API::write_raw_json(Response& res, int status, std::string_view raw) {
  platform::httpd::write_raw_json(res, status, raw);
}

void API::write_api_error(Response& res, int status, std::string_view code, std::string_view message) {
  write_json(res, status, ErrorResponse{std::string(code), std::string(message)});
}

void API::write_agent_error(Response& res, const platform::Error& err) {
  if (err.is(node::ErrNodeOffline) || err.is(node::ErrConnectionClosed)) {
    write_api_error(res, 409, "node_offline", "node is offline");
  } else if (err.is(platform::ErrDeadlineExceeded)) {
    write_api_error(res, 504, "agent_timeout", "agent request timed out");
  } else if (const auto* remote = err.as<node::RemoteError>()) {
    write_api_error(res, 502, "agent_error", remote->message.empty() ? "agent returned an error" : remote->message);
  } else {
    write_api_error(res, 500, "internal_error", "internal error");
  }
}

std::optional<authn::Principal> API::require_user(Request& req, Response& res) {
  auto p = authn::principal_from(req.context());
  if (!p) {
    write_api_error(res, 401, "unauthorized", "unauthorized");
    return std::nullopt;
  }
  return p;
}

authn::Principal API::principal(Request& req) { return authn::principal_from(req.context()).value_or(authn::Principal{}); }

void API::not_implemented(Response& res) { write_api_error(res, 501, "not_implemented", "not implemented"); }

}  // namespace malvoss::controlplane::api
