// Parking a coroutine until another thread says it may go on.
//
//   auto park = [&](std::move_only_function<void()> resume) {
//     if (!queue.store_waiter(resume)) resume();   // something came in meanwhile
//   };
//   co_await async_park(park);
//
// `park` runs at once, on the calling thread, and must see to it that `resume` is called
// exactly once, from any thread (or at once); the coroutine then goes on, on its own executor.
// This is the cheapest wake-up the kit has (one post, no lock of its own) for a coroutine that
// waits on a single source; waits on several sources or on a Context use async_select.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>

#include "platform/async/async.hpp"

namespace malvoss::platform {

template <class Park>
Awaitable<void> async_park(Park& park) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&park](auto handler) {
        park(std::move_only_function<void()>(
            [h = std::move(handler)]() mutable { detail::resume_parked(std::move(h)); }));
      },
      boost::asio::use_awaitable);
}

}  // namespace malvoss::platform
