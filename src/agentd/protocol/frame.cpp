/*
 * Checks one frame against the rules for its type, branch by branch: the first missing member is
 * returned as an error, and a type that matches no branch is itself an error.
 */
#include "agentd/protocol/frame.hpp"

#include <fmt/format.h>

namespace malvoss::agentd::protocol {

platform::Status Frame::validate() const {
  using platform::fail;
  if (type == kFrameHello || type == kFrameWelcome || type == kFrameHeartbeat) return {};
  if (type == kFrameRequest) {
    if (id.empty()) return fail("request frame requires id");
    if (method.empty()) return fail("request frame requires method");
    return {};
  }
  if (type == kFrameResponse) {
    if (id.empty()) return fail("response frame requires id");
    // An empty result means the member was absent. A JSON null counts as present, so a response
    // with a null result passes.
    if (result.empty() && !error) return fail("response frame requires result or error");
    return {};
  }
  if (type == kFrameEvent) {
    if (!event) return fail("event frame requires event");
    if (event->type.empty()) return fail("event frame requires event type");
    return {};
  }
  if (type == kFrameCancel) {
    if (id.empty()) return fail("cancel frame requires id");
    return {};
  }
  // Two types share this branch, so the message names the one at hand.
  if (type == kFramePairPending || type == kFramePairResult) {
    if (result.empty()) return fail(fmt::format("{} frame requires result", type));
    return {};
  }
  return fail(fmt::format("unknown frame type: {}", type));
}

}  // namespace malvoss::agentd::protocol
