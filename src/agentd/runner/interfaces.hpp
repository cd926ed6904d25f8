// What a node session runs over: the connection to the control plane (Transport), the answerer
// of its requests (RequestHandler) and the source of OpenCode events (EventSource). The agent's
// OpenCode side implements the last two; the WebSocket client of agentd/transport the first.
#pragma once

#include <string>

#include "agentd/protocol/frame.hpp"
#include "platform/async/async.hpp"
#include "platform/async/chan.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace malvoss::agentd::runner {

// The handler's error for a method it does not know; wrapped as `agentd: unknown method "x.y"`.
// The runner answers such a request with "method_not_found".
inline const platform::Error ErrUnknownMethod = platform::Error::make("agentd: unknown method");

// One open connection to the control plane. One read and one write may run at the same time;
// never two reads or two writes. Both give up when their context ends.
class Transport {
 public:
  virtual ~Transport() = default;
  // Closes the connection once; every call returns the first call's result.
  virtual platform::Status close() = 0;
  virtual platform::Awaitable<platform::Result<protocol::Frame>> read(platform::Context ctx) = 0;
  virtual platform::Awaitable<platform::Status> write(platform::Context ctx, protocol::Frame frame) = 0;
};

// Answers control-plane requests. One handler serves every session of the agent's life.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Closes every terminal the handler keeps; called when a session ends.
  virtual void close_ptys() = 0;
  // Blocking: the runner calls it on its BlockingPool, one request at a time. `params` is the
  // request's raw JSON, empty when it has none. The result is the encoded JSON answer; an empty
  // text stands for no value and goes out as null.
  virtual platform::Result<platform::json::RawJson> handle(const platform::Context& ctx, const std::string& method,
                                                          const std::string& params) = 0;
  // Terminal events, with node_id, seq and time left for the runner to fill in when empty. The
  // same channel for the handler's whole life.
  virtual platform::Chan<protocol::Event> pty_events() = 0;
};

// One event of the local OpenCode service's event stream.
struct OpenCodeEvent {
  std::string id{};
  std::string type{};
  std::string session_id{};
  platform::json::RawJson data{};
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Blocking (the runner calls it on its BlockingPool): opens the event stream. Events arrive
  // on the channel until `ctx` ends or the stream ends; then the channel is closed. A refused
  // password gives an error that wraps opencode::ErrUnauthorized (it ends the session); any
  // other failure is retried by the runner while the session lasts.
  virtual platform::Result<platform::Chan<OpenCodeEvent>> subscribe_events(const platform::Context& ctx) = 0;
};

}  // namespace malvoss::agentd::runner
