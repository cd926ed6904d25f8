// Helpers of the account, node, claim, overview and device endpoints: blocking store and
// hashing calls run on the API's pool under the request's context.
#pragma once

#include <string>
#include <string_view>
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

// The principal has an account: kind "user" and an account id.
inline bool has_account(const authn::Principal& p) { return p.kind == "user" && !p.user_id.empty(); }

// Closes the node's connection on this instance and asks every instance to close theirs.
// Blocking (the close and the bus publish): call it on the pool. Failures are only logged.
void close_node_connection(API& api, const platform::Context& ctx, const std::string& node_id);

}  // namespace malvoss::controlplane::api::detail
