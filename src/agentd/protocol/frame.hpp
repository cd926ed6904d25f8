// The agent WebSocket frame: every message between the control plane and a node agent, in both
// directions, is one Frame sent as one text message. Both sides validate every frame they send
// and receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"
#include "platform/time/zoned_time.hpp"

namespace malvoss::agentd::protocol {

namespace json = platform::json;

inline constexpr std::string_view kFrameHello = "hello";              // node: first frame
inline constexpr std::string_view kFrameWelcome = "welcome";          // control plane: hello accepted
inline constexpr std::string_view kFrameRequest = "request";          // control plane: id, method
inline constexpr std::string_view kFrameResponse = "response";        // node: id, result or error
inline constexpr std::string_view kFrameEvent = "event";              // node: event with a type
inline constexpr std::string_view kFrameCancel = "cancel";            // control plane: id
inline constexpr std::string_view kFrameHeartbeat = "heartbeat";      // node
inline constexpr std::string_view kFramePairPending = "pair.pending";  // control plane: result
inline constexpr std::string_view kFramePairResult = "pair.result";    // control plane: result

// The control plane's read limit for one message from a node, and the largest response a node
// sends (a larger one is replaced by a "response_too_large" error response).
inline constexpr std::size_t kMaxFrameBytes = 8 << 20;

struct FrameError {
  std::string code;  // stable lower-case code: "method_not_found", "internal_error", ...
  std::string message;

  static constexpr auto json_record() {
    using T = FrameError;
    return json::record("FrameError", json::field("code", &T::code), json::field("message", &T::message));
  }
};

struct Event {
  std::string node_id{};
  std::string session_id{};  // OpenCode session, when the event concerns one
  std::int64_t seq = 0;
  std::string type{};
  json::RawJson data{};
  // Written with the node's local offset, as the node's own clock reads it.
  platform::ZonedTime time{};

  static constexpr auto json_record() {
    using T = Event;
    return json::record("Event", json::field("node_id", &T::node_id),
                        json::field("session_id", &T::session_id, json::omitempty), json::field("seq", &T::seq),
                        json::field("type", &T::type), json::field("data", &T::data, json::omitempty),
                        json::field("time", &T::time));
  }
};

struct Frame {
  std::string type{};
  std::string id{};  // correlates a request with its response or cancel
  std::string method{};
  json::RawJson params{};
  json::RawJson result{};
  std::optional<FrameError> error{};
  std::optional<Event> event{};

  // Checks that the members the type needs are present (their contents are not inspected).
  platform::Status validate() const;

  static constexpr auto json_record() {
    using T = Frame;
    return json::record("Frame", json::field("type", &T::type), json::field("id", &T::id, json::omitempty),
                        json::field("method", &T::method, json::omitempty),
                        json::field("params", &T::params, json::omitempty),
                        json::field("result", &T::result, json::omitempty),
                        json::field("error", &T::error, json::omitempty),
                        json::field("event", &T::event, json::omitempty));
  }
};

}  // namespace malvoss::agentd::protocol
