// Keeps a local OpenCode service answering on 127.0.0.1: attaches to a healthy one that accepts
// the agent's password, or starts, stops and restarts its own child.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentd/protocol/results.hpp"
#include "agentd/supervisor/process.hpp"
#include "platform/base/clock.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agentd::supervisor {

namespace json = platform::json;
using platform::Duration;

struct ServiceConfig {
  std::string binary{};             // default "opencode"
  int port = 0;                   // 0: 4096
  std::vector<std::string> env{};   // the password travels here as OPENCODE_SERVER_PASSWORD
  std::string dir{};
};

// Answered by "opencode.status" and "opencode.start": declared with the agent protocol.
using protocol::ServiceStatus;

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  // Nil when the service answered; an error holding opencode's ErrUnauthorized when it refused.
  virtual Status health(const Context& ctx) const = 0;
};

// The OpenCode client as the health checker (its GET /api/info).
template <class Client>
class ClientHealth final : public HealthChecker {
 public:
  explicit ClientHealth(const Client& c) : c_(c) {}
  Status health(const Context& ctx) const override { return c_.health(ctx); }

 private:
  const Client& c_;
};

struct SupervisorOptions {
  platform::Clock* clock = nullptr;  // nullptr: the system clock
  Duration poll_interval = std::chrono::milliseconds(200);
  Duration startup_timeout = std::chrono::seconds(30);
  // watch(): how often the service is looked at; the pause before starting a managed service
  // again after it exited or failed to start, doubling up to the maximum (back to the first
  // after a child that ran at least that long).
  Duration watch_interval = std::chrono::seconds(1);
  Duration restart_backoff = std::chrono::seconds(1);
  Duration restart_backoff_max = std::chrono::seconds(30);
  LocateHost host = LocateHost::current();
};

class Supervisor {
 public:
  // `spawner` nullptr: ExecSpawner. Never fails; an unlocatable binary keeps its configured name.
  Supervisor(const HealthChecker* client, std::shared_ptr<Spawner> spawner, ServiceConfig cfg,
             SupervisorOptions options = {});
  ~Supervisor();

  Result<ServiceStatus> ensure(const Context& ctx);
  Status restart(const Context& ctx);
  Status stop(const Context& ctx);
  // The last recorded state; a managed child that has exited is reported as not running.
  ServiceStatus status();

  // Blocking, until `ctx` ends: keeps a wanted service up. A managed service that exited (or
  // could not be started) is started again on the back-off; an attached one that stops
  // answering is reported not running and attached again once it answers. The service is
  // wanted from the first ensure() or restart() until stop().
  void watch(const Context& ctx);

  const ServiceConfig& config() const noexcept { return cfg_; }
  Spec spec() const;

 private:
  Result<ServiceStatus> ensure_locked(const Context& ctx);
  Status wait_healthy(const Context& ctx, const Process* child);
  std::unique_ptr<Process> forget_locked();
  void forget_if_exited_locked();
  Error stop_into(const Context& ctx, Process& proc, Error cause);
  Error reject_unauthorized(const Context& ctx, Error cause);
  Error abandon(const Context& ctx, std::unique_ptr<Process> proc, Error cause);
  platform::Clock& clock() const;

  std::mutex mu_;
  const HealthChecker* client_;
  std::shared_ptr<Spawner> spawner_;
  ServiceConfig cfg_;
  std::string base_url_;
  std::unique_ptr<Process> proc_;
  ServiceStatus status_;
  SupervisorOptions opts_;
  bool wanted_ = false;    // ensure()/restart() asked for the service, stop() did not since
  bool attached_ = false;  // the last service found was not ours
  platform::TimePoint started_at_{};  // when the managed child became healthy
};

}  // namespace malvoss::agentd::supervisor
