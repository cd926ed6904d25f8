// The one JSON document every bus message between the server and its workers is: an envelope
// with trace and route parts around a body. Worker commands carry a WorkerCommandBody
// (commands.hpp), run events a RunEventBody (run_event.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::messaging {

namespace json = platform::json;

inline constexpr std::string_view kMessageTypeWorkerCommand = "worker.command";
inline constexpr std::string_view kMessageTypeRunEvent = "run.event";

struct TraceContext {
  std::string trace_id;    // always written, may be ""
  std::string request_id;  // interaction (approval or question) being answered
  std::string req_id;      // HTTP request that caused the message
  std::string task_id;
  std::string run_id;
  std::string parent_id;  // parent run or message

  friend bool operator==(const TraceContext&, const TraceContext&) = default;
  static constexpr auto json_record() {
    using T = TraceContext;
    return json::record("TraceContext", json::field("trace_id", &T::trace_id),
                        json::field("request_id", &T::request_id, json::omitempty),
                        json::field("req_id", &T::req_id, json::omitempty),
                        json::field("task_id", &T::task_id, json::omitempty),
                        json::field("run_id", &T::run_id, json::omitempty),
                        json::field("parent_id", &T::parent_id, json::omitempty));
  }
};

struct RouteContext {
  std::uint64_t org_id = 0;  // always written, 0 included
  std::string session_id;
  std::uint64_t worker_id = 0;
  std::string worker_public_id{};
  std::uint64_t assistant_id = 0;
  std::string assistant_public_id{};
  std::string client_ip{};

  friend bool operator==(const RouteContext&, const RouteContext&) = default;
  static constexpr auto json_record() {
    using T = RouteContext;
    return json::record("RouteContext", json::field("org_id", &T::org_id),
                        json::field("session_id", &T::session_id, json::omitempty),
                        json::field("worker_id", &T::worker_id, json::omitempty),
                        json::field("worker_public_id", &T::worker_public_id, json::omitempty),
                        json::field("assistant_id", &T::assistant_id, json::omitempty),
                        json::field("assistant_public_id", &T::assistant_public_id, json::omitempty),
                        json::field("client_ip", &T::client_ip, json::omitempty));
  }
};

template <class Body>
struct Envelope {
  std::string id;    // chosen by the sender
  std::string type;  // kMessageTypeWorkerCommand or kMessageTypeRunEvent
  platform::TimePoint created_at = platform::kZeroTime;
  TraceContext trace;
  RouteContext route;
  Body body{};
  json::RawJson metadata;  // omitted when empty; RunCommandMetadata for "agent.run"

  static constexpr auto json_record() {
    using T = Envelope;
    return json::record("Envelope", json::field("id", &T::id), json::field("type", &T::type),
                        json::field("created_at", &T::created_at), json::field("trace", &T::trace),
                        json::field("route", &T::route), json::field("body", &T::body),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

}  // namespace malvoss::messaging
