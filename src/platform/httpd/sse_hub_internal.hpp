// The subscriber state shared by SseHub (publishers, any thread) and SseWriter::pump (the
// stream's own executor).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/httpd/sse_hub.hpp"

namespace malvoss::platform::httpd::detail {

struct SseSubscriberState : std::enable_shared_from_this<SseSubscriberState> {
  std::mutex mu;
  std::vector<SseFrame> queue;  // grows up to `cap`, keeps its capacity once drained
  std::size_t cap = 0;
  SseOverflow overflow = SseOverflow::Drop;
  bool overflowed = false;  // SseOverflow::Close: the queue filled; no more frames
  bool closed = false;      // unsubscribed or the hub closed
  bool heartbeat = false;   // the writer owes a heartbeat frame
  std::size_t dropped = 0;
  std::size_t index = 0;  // place in the hub's list

  // The writer parks on `timer` (on `executor`) when nothing is queued; `parked` tells a
  // publisher to ring it. Both are set and cleared by the writer, under `mu`.
  bool parked = false;
  boost::asio::steady_timer* timer = nullptr;
  boost::asio::any_io_executor executor;

  // With `mu` held: rings the parked writer, once.
  void wake_locked() {
    if (!parked || timer == nullptr) return;
    parked = false;
    boost::asio::post(executor, [self = shared_from_this()] {
      std::lock_guard lk(self->mu);
      if (self->timer != nullptr) self->timer->cancel();
    });
  }
  void wake() {
    std::lock_guard lk(mu);
    wake_locked();
  }
};

}  // namespace malvoss::platform::httpd::detail
