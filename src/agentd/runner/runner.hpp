// The node session runner: one authenticated session with the control plane over an open
// connection. It introduces the node (hello), takes the welcome, then answers requests one at a
// time while heartbeats, OpenCode events and terminal events flow out beside them. It neither
// dials nor closes the connection; the agent's reconnect loop does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/protocol/frame.hpp"
#include "agentd/runner/interfaces.hpp"
#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::agentd::runner {

// A credential issued by the welcome could not be saved; the agent stops rather than run with a
// credential the control plane knows and this node lost.
inline const platform::Error ErrCredentialPersist = platform::Error::make("persist node credential");

// Code of the response that replaces one too large for the gateway.
inline constexpr std::string_view kCodeResponseTooLarge = "response_too_large";

struct RunnerConfig {
  // Put into forwarded events; starts as the node name and is replaced by the welcome's node id.
  std::string node_id{};
  std::string node_name{};
  std::string agent_version{};
  // Between heartbeat frames; zero or less means 10 s.
  platform::Duration heartbeat{};
  std::vector<std::string> workspace_roots{};
  // Receives a credential issued by the welcome; may be empty.
  std::function<platform::Status(const std::string&)> credential_sink{};
  // The zone event times are written in (nullptr: UTC).
  const date::time_zone* location = platform::local_location();
  // While OpenCode's event stream cannot be opened (the service is down or restarting) the
  // session stays up and subscribes again after this pause, doubling up to the maximum; zero or
  // less means 1 s and 30 s.
  platform::Duration events_retry{};
  platform::Duration events_retry_max{};
};

// The 26 methods a node announces, in their fixed order.
const std::vector<std::string>& capabilities();
// The build target in Go's names: "linux", "amd64".
std::string_view build_os();
std::string_view build_arch();

// The largest message (JSON plus its newline) the gateway accepts.
inline constexpr std::size_t kMaxMessageBytes = protocol::kMaxFrameBytes;

// Replaces a response whose message would exceed kMaxMessageBytes by a "response_too_large"
// error response with the same id. Results under 1 MiB are not measured.
protocol::Frame fit_response_frame(protocol::Frame frame);

class Runner {
 public:
  // `handler` and `events` may be null; their duties are then skipped. The transport, handler,
  // event source, pool and clock must outlive run(). Handle and subscribe_events run on `pool`.
  Runner(Transport& transport, RequestHandler* handler, EventSource* events, RunnerConfig cfg,
         platform::BlockingPool& pool, platform::Clock& clock = platform::system_clock());

  // Runs the session until it ends: no error when `ctx` was cancelled, else the first error that
  // ended it. Every task it started has finished when it returns. Call once.
  platform::Awaitable<platform::Status> run(platform::Context ctx);

  const RunnerConfig& config() const noexcept { return cfg_; }

 private:
  struct Session;

  platform::Awaitable<platform::Status> send_hello(platform::Context ctx);
  platform::Awaitable<platform::Status> await_welcome(platform::Context ctx);
  platform::Status apply_welcome(const protocol::Frame& frame);
  platform::Awaitable<platform::Status> write(platform::Context ctx, protocol::Frame frame);
  platform::Awaitable<platform::Status> respond(platform::Context sctx, const protocol::Frame& req);
  platform::Awaitable<void> read_frames(std::shared_ptr<Session> s);
  platform::Awaitable<platform::Status> heartbeat(platform::Context sctx);
  platform::Awaitable<platform::Status> forward_events(platform::Context sctx);
  platform::Awaitable<platform::Status> write_resync(platform::Context sctx);
  platform::Awaitable<platform::Status> forward_pty_events(platform::Context sctx);

  Transport& transport_;
  RequestHandler* handler_;
  EventSource* events_;
  RunnerConfig cfg_;
  platform::BlockingPool& pool_;
  platform::Clock& clock_;
  platform::Semaphore write_mu_{1};

  platform::ZonedTime now_local() const { return platform::in_zone(clock_.now(), cfg_.location); }
};

}  // namespace malvoss::agentd::runner
