// Registering a POST route that binds its body into a fresh record and calls one service
// operation with it.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/handler/call.hpp"
#include "api/response/bind.hpp"

namespace malvoss::api::handler {

// `op(service, ctx, in)` runs on `pool`; `prepare(in)` runs first, on the request thread (the
// paging fill, the checks binding has no rule for). A `prepare` that returns text refuses the
// request with 400 / 40001 and that text when it is not empty.
template <class In, class Svc, class Op, class Prepare>
void post_bound(httpd::Group& g, std::string_view path, std::shared_ptr<Svc> svc, platform::BlockingPool* pool,
                const response::ErrorMap& errors, Op op, Prepare prepare) {
  g.post(path, [svc, pool, &errors, op, prepare](httpd::Request& req,
                                                 httpd::Response& res) -> platform::Awaitable<void> {
    In in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    if constexpr (std::is_void_v<decltype(prepare(in))>) {
      prepare(in);
    } else if (const auto refused = prepare(in); !std::string_view(refused).empty()) {
      response::abort_error(res, 400, response::kCodeBadRequest, refused);
      co_return;
    }
    // Held by pointer: g++ 12 copies an init-captured coroutine local bitwise.
    auto held = std::make_shared<const In>(std::move(in));
    auto call = [svc, op, held](const platform::Context& ctx) { return op(*svc, ctx, *held); };
    co_await call_service(req, res, *pool, errors, std::move(call));
  });
}

template <class In, class Svc, class Op>
void post_bound(httpd::Group& g, std::string_view path, std::shared_ptr<Svc> svc, platform::BlockingPool* pool,
                const response::ErrorMap& errors, Op op) {
  post_bound<In>(g, path, std::move(svc), pool, errors, std::move(op), [](In&) {});
}

// Paging as every list route applies it.
inline constexpr auto fill_paging = [](auto& in) { in.fill(); };

}  // namespace malvoss::api::handler
