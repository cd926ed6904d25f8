// Helpers of the account, node, claim, overview and device endpoints: blocking store and
// hashing calls run on the API's pool under the request's context.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "controlplane/api/api.hpp"
#include "platform/base/context.hpp"

namespace malvoss::controlplane::api::detail {

// Runs `fn` on the API's blocking pool under the request's context. `fn` must own what it
// touches (capture by value): the request may end first.
template <class F>
auto blocking(API& api, Request& req, F fn) {
  platform::Context ctx = req.context();
  return api.pool->run(std::move(ctx), std::move(fn));
}

// Runs a password hash or check on the API's hash pool, as `blocking` does, when its queue has
// room; nullopt (nothing run) when it is full. The place in the queue is held until `fn` has run
// or been dropped, even when the request ends first.
template <class F>
auto hashing(API& api, Request& req, F fn)
    -> Awaitable<std::optional<typename platform::detail::RunResult<std::invoke_result_t<F&>>::type>> {
  int n = api.hashes_queued.load(std::memory_order_relaxed);
  do {
    if (n >= api.hash_queue) co_return std::nullopt;
  } while (!api.hashes_queued.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  struct Place {
    std::atomic<int>* queued;
    ~Place() { queued->fetch_sub(1, std::memory_order_relaxed); }
  };
  auto place = std::make_shared<Place>(&api.hashes_queued);
  auto held = [place, fn = std::move(fn)]() mutable { return fn(); };
  platform::Context ctx = req.context();
  co_return co_await api.hash_pool->run(std::move(ctx), std::move(held));
}

// 429 for a sign-in that found the hash queue full.
inline void write_hash_busy(Response& res) {
  res.set_header("Retry-After", "1");
  API::write_api_error(res, 429, "too_many_requests", "too many sign-ins at once, try again shortly");
}

// The principal has an account: kind "user" and an account id.
inline bool has_account(const authn::Principal& p) { return p.kind == "user" && !p.user_id.empty(); }

// Closes the node's connection on this instance and asks every instance to close theirs.
// Blocking (the close and the bus publish): call it on the pool. Failures are only logged.
void close_node_connection(API& api, const platform::Context& ctx, const std::string& node_id);

}  // namespace malvoss::controlplane::api::detail
