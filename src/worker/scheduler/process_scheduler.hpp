// The local-process worker launcher: one `worker` child per key, in its own process group,
// watched by one monitor thread each; the table lives only in memory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/server.hpp"
#include "platform/base/clock.hpp"
#include "worker/scheduler.hpp"
#include "worker/scheduler/statuses.hpp"

namespace malvoss::worker::scheduler {

struct ProcessSchedulerOptions {
  // Reads "now" and times the stop grace; nullptr: the system clock.
  platform::Clock* clock = nullptr;
  // How long a stop waits after the interrupt before it kills the process group.
  platform::Duration stop_grace = std::chrono::seconds(5);
  // The whole health probe.
  platform::Duration health_timeout = std::chrono::seconds(2);
  // Runs on a monitor thread after its process ended and before the instance leaves the table
  // (tests hold the monitor there).
  std::function<void(const std::string& key)> on_exited{};
};

// The worker's base URL: the WorkerSpec's trimmed MALVOSS_WORKER_LISTEN_ADDR, else the
// configuration's, else 127.0.0.1 at 18080 + 100 x org + worker (worker 0 counts as 1). A
// derived port above 65535 fails with "worker port %d out of range for org %d worker %d".
platform::Result<std::string> process_worker_endpoint(const WorkerSpec& spec, const config::SchedulerConfig& cfg);

class ProcessScheduler final : public WorkerScheduler {
 public:
  explicit ProcessScheduler(std::optional<config::SchedulerConfig> cfg, ProcessSchedulerOptions options = {});
  // Kills what is still running (with its group) and waits for the monitors.
  ~ProcessScheduler() override;
  ProcessScheduler(const ProcessScheduler&) = delete;
  ProcessScheduler& operator=(const ProcessScheduler&) = delete;

  platform::Status health(const platform::Context& ctx, std::string_view key) override;
  platform::Result<std::vector<WorkerInstance>> list(const platform::Context& ctx) override;
  platform::Status shutdown(const platform::Context& ctx) override;
  // A key that already has a live instance stops that one first, so two workers never share
  // the key's durable consumers; an endpoint another key's live instance uses is refused.
  platform::Result<WorkerInstance> start(const platform::Context& ctx, const WorkerSpec& spec) override;
  platform::Status stop(const platform::Context& ctx, std::string_view key) override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace malvoss::worker::scheduler
