// Answers the control plane's requests on a node: one method name and JSON params in, one JSON
// result or one error out. One Handler lives as long as the agent process; its prompt receipts
// and terminal event queue outlive control-plane sessions, its terminals do not.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/handler/api.hpp"
#include "agentd/protocol/frame.hpp"
#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/json/json.hpp"

namespace malvoss::platform {
class BlockingPool;
}

namespace malvoss::agentd::handler {

using platform::Duration;
namespace json = platform::json;

// Wrapped by the error of an unknown method: agentd: unknown method "x.y".
inline const Error ErrUnknownMethod = Error::make("agentd: unknown method");

struct HandlerOptions {
  std::vector<std::string> workspace_roots{};  // copied; empty turns confinement off
  platform::Clock* clock = nullptr;          // nullptr: the system clock
  Duration receipt_ttl = std::chrono::minutes(10);
  Duration attach_timeout = std::chrono::seconds(15);
  Duration close_timeout = std::chrono::seconds(5);
  // close_ptys: OpenCode is asked to close this many terminals at once, all within
  // close_all_timeout (kept under the process's exit time-out); terminals not reached by then
  // are left to end with OpenCode.
  std::size_t close_parallel = 8;
  Duration close_all_timeout = std::chrono::seconds(5);
  std::size_t event_queue = 1024;
  // Runs the close of a terminal whose stream ended (a round trip to OpenCode, off the I/O
  // thread that read it); nullptr: a short-lived thread each.
  platform::BlockingPool* pool = nullptr;
  // The machine's host name; nullptr reads it from the system.
  std::function<std::string()> hostname{};
};

struct PtyManager;
class IdempotencyStore;

class Handler {
 public:
  Handler(std::shared_ptr<OpenCodeAPI> opencode, std::shared_ptr<SupervisorAPI> supervisor,
          HandlerOptions options = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The method's result as JSON; empty when the method has none (sent as null).
  Result<json::RawJson> handle(const Context& ctx, std::string_view method, std::string_view params);
  // Terminal output and exits, node id and sequence left for the session runner.
  platform::Chan<protocol::Event> pty_events() const;
  // Closes every terminal; each yields one "pty.exit".
  void close_ptys();

  // Workspace confinement (exposed for the file endpoints and tests).
  Status confine_directory(const std::string& directory) const;
  Result<std::string> confine_path(const std::string& directory, const std::string& path) const;

 private:
  Result<json::RawJson> dispatch(const Context& ctx, std::string_view method, std::string_view params);

  std::shared_ptr<OpenCodeAPI> opencode_;
  std::shared_ptr<SupervisorAPI> supervisor_;
  std::unique_ptr<IdempotencyStore> idempotency_;
  std::shared_ptr<PtyManager> pty_;
  std::vector<std::string> roots_;
  HandlerOptions opts_;
};

// True when `target` is `root` or lies below it (lexically).
bool path_within(const std::string& root, const std::string& target);
// True for "..", "../x" and absolute paths; "..notes" does not escape.
bool escapes_root(const std::string& rel);

}  // namespace malvoss::agentd::handler
