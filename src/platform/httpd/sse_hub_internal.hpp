// The subscriber state shared by SseHub (publishers, any thread) and SseWriter::pump (the
// stream's own executor).
#pragma once

#include <functional>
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

  // Set by the writer, under `mu`, while it waits for something to send; a publisher (or the
  // heartbeat, or the end of the request) takes and calls it.
  std::move_only_function<void()> on_ready;

  // With `mu` held: resumes the waiting writer, once.
  void wake_locked() {
    if (auto ready = std::exchange(on_ready, nullptr)) ready();
  }
  void wake() {
    std::lock_guard lk(mu);
    wake_locked();
  }
};

}  // namespace malvoss::platform::httpd::detail
