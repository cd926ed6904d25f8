// The two live streams of the organisation-required group, as server-sent events: one session's
// run events ("/SessionEvents") and the member's project notifications ("/GlobalEvents"). Each
// runs the service's stream on a producer thread of its own (the stream blocks for as long as
// the client stays), feeding a bounded queue that the request's own coroutine alone writes out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/handler/guard.hpp"
#include "platform/base/clock.hpp"
#include "platform/httpd/router.hpp"
#include "service/conversation/session_service.hpp"

namespace malvoss::api::handler {

inline constexpr std::size_t kSessionEventQueue = 16;
inline constexpr std::size_t kGlobalEventQueue = 1024;

// One frame: "event:<name>\n" (left out for an empty name; CR and LF in it written as "\r"
// and "\n"), "data:<line>\n" per line of `data` (a CR written as "\r"), then "\n".
std::string sse_frame(std::string_view name, std::string_view data);

// The sink of one session stream: waits until the event is queued or ctx ends; never drops.
// Without a queue every event is accepted and lost.
class ChannelSessionEventSink final : public service::conversation::SessionEventSink {
 public:
  using Queue = platform::Chan<std::shared_ptr<const service::conversation::SessionEvent>>;
  explicit ChannelSessionEventSink(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  platform::Status emit_session_event(const platform::Context& ctx,
                                      const service::conversation::SessionEvent& event) override;

 private:
  std::shared_ptr<Queue> queue_;
};

// POST "/SessionEvents" behind the session guard: the session's events until its stream is
// complete, the service fails (one "error" frame last) or the client goes.
void register_session_event_routes(httpd::Group& org,
                                   std::shared_ptr<const service::conversation::SessionService> service,
                                   const PermGuards& guards);

class GlobalEventsHandler {
 public:
  // `keep_alive`: the ": keepalive" comment's period on `clock` while the stream is open.
  explicit GlobalEventsHandler(std::shared_ptr<const service::conversation::SessionService> service,
                               platform::Clock& clock = platform::system_clock(),
                               platform::Duration keep_alive = std::chrono::seconds(15));
  // POST "/GlobalEvents": signed-in users only (401 / 50001 "user not authenticated" else).
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::conversation::SessionService> service_;
  platform::Clock* clock_;
  platform::Duration keep_alive_;
};

}  // namespace malvoss::api::handler
