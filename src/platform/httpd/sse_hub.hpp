// Fan-out of server-sent events to many streams.
//
//   SseHub hub;                                        // shared by every shard; thread-safe
//   hub.publish(make_sse_frame(format_sse_event(json)));
//
//   // in a handler:
//   auto sub = hub.subscribe({.queue = 256, .overflow = SseOverflow::Close});
//   SseWriter sse(req, res);
//   if (!co_await sse.open()) co_return;
//   auto st = co_await sse.pump(sub, clock, 15s);
//   if (st.error().is(ErrSseSlowSubscriber)) co_await sse.event("{}", "resync");
//
// An event is framed once into a shared, immutable buffer; publishing queues a reference to it
// with each subscriber, and a subscriber's writer sends everything queued in one gathered write.
// Each subscriber's queue is bounded; what happens when it is full is the caller's choice.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::platform::httpd {

// A frame as it goes on the wire ("data: ...\n\n"), shared by every subscriber.
using SseFrame = std::shared_ptr<const std::string>;
inline SseFrame make_sse_frame(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

enum class SseOverflow {
  Drop,   // a full queue drops the new frame; the stream goes on
  Close,  // a full queue ends the subscription: the writer sends what was queued, then fails
          // with ErrSseSlowSubscriber (the caller may then send a resync event)
};

inline const Error ErrSseSlowSubscriber = Error::make("sse: subscriber fell behind");

struct SseSubscriberOptions {
  std::size_t queue = 256;  // frames queued at most
  SseOverflow overflow = SseOverflow::Drop;
};

namespace detail {
struct SseSubscriberState;
struct SseHubState;
}  // namespace detail

class SseHub;

// One subscriber; unsubscribes when destroyed. Move-only.
class SseSubscription {
 public:
  SseSubscription() = default;
  SseSubscription(SseSubscription&&) noexcept = default;
  SseSubscription& operator=(SseSubscription&& other) noexcept;
  ~SseSubscription();

  explicit operator bool() const noexcept { return state_ != nullptr; }
  // Frames dropped because the queue was full (SseOverflow::Drop).
  std::size_t dropped() const;

  detail::SseSubscriberState* state() const noexcept { return state_.get(); }

 private:
  friend class SseHub;
  std::shared_ptr<detail::SseHubState> hub_;
  std::shared_ptr<detail::SseSubscriberState> state_;
};

class SseHub {
 public:
  SseHub();
  // close().
  ~SseHub();
  SseHub(const SseHub&) = delete;
  SseHub& operator=(const SseHub&) = delete;

  SseSubscription subscribe(SseSubscriberOptions options = {});
  // Queues `frame` with every subscriber; returns how many took it. Any thread.
  std::size_t publish(const SseFrame& frame);
  std::size_t subscribers() const;
  // Ends every stream once its queue is sent; later subscriptions end at once.
  void close();

 private:
  std::shared_ptr<detail::SseHubState> st_;
};

}  // namespace malvoss::platform::httpd
