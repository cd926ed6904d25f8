// The launcher the API server uses, chosen by the `scheduler` section's mode.
#pragma once

#include <memory>
#include <optional>

#include "config/server.hpp"
#include "worker/scheduler.hpp"
#include "worker/scheduler/docker_scheduler.hpp"
#include "worker/scheduler/process_scheduler.hpp"

namespace malvoss::worker::scheduler {

struct SchedulerOptions {
  ProcessSchedulerOptions process{};
  DockerSchedulerOptions docker{};
};

// The trimmed mode, "process" when the section is absent or the mode blank: "process" gives a
// ProcessScheduler, "docker-cli" (exactly) a DockerCLIScheduler; anything else fails with
// "unsupported scheduler mode: %s".
platform::Result<std::unique_ptr<WorkerScheduler>> new_scheduler(const std::optional<config::SchedulerConfig>& cfg,
                                                                  SchedulerOptions options = {});

}  // namespace malvoss::worker::scheduler
