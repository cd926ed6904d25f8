// The one shape every service-backed route has: run one blocking service operation on the
// BlockingPool with the request's Context (it carries the caller), then answer its result in
// the success envelope or its failure through the family's error table.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "api/response/error_map.hpp"
#include "api/response/response.hpp"
#include "platform/async/async.hpp"
#include "platform/base/context.hpp"
#include "platform/httpd/http_server.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// `op(ctx)` returns Result<T> or Status; it runs on `pool`, so it must own what it touches
// (capture by value). Success answers 200 with `data` (none for Status); failure answers
// through `errors`.
template <class Op>
platform::Awaitable<void> call_service(httpd::Request& req, httpd::Response& res, platform::BlockingPool& pool,
                                       const response::ErrorMap& errors, Op op) {
  const platform::Context ctx = req.context();
  // Held by pointer: g++ 12 copies an init-captured coroutine value bitwise.
  auto held = std::make_shared<Op>(std::move(op));
  auto run = [ctx, held]() { return (*held)(ctx); };
  auto r = co_await pool.run(ctx, std::move(run));
  if (!r) {
    errors.abort(req, res, r.error());
    co_return;
  }
  if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
    response::success(res);
  } else {
    response::success(res, *r);
  }
}

// The same, with the successful result handed to `answer(res, value)`.
template <class Op, class Answer>
platform::Awaitable<void> call_service_with(httpd::Request& req, httpd::Response& res, platform::BlockingPool& pool,
                                            const response::ErrorMap& errors, Op op, Answer answer) {
  const platform::Context ctx = req.context();
  // Held by pointer: g++ 12 copies an init-captured coroutine value bitwise.
  auto held = std::make_shared<Op>(std::move(op));
  auto run = [ctx, held]() { return (*held)(ctx); };
  auto r = co_await pool.run(ctx, std::move(run));
  if (!r) {
    errors.abort(req, res, r.error());
    co_return;
  }
  answer(res, *r);
}

}  // namespace malvoss::api::handler
