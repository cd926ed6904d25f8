/*
 * Turns the configured mode into one concrete launcher behind the WorkerScheduler interface,
 * handing it the whole section and only its own half of the options.
 */
#include "worker/scheduler/scheduler.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace malvoss::worker::scheduler {

platform::Result<std::unique_ptr<WorkerScheduler>> new_scheduler(const std::optional<config::SchedulerConfig>& cfg,
                                                                  SchedulerOptions options) {
  std::string mode = cfg ? std::string(platform::trim_space(cfg->mode)) : std::string();
  if (mode.empty()) mode = "process";
  // Modes are compared exactly after trimming, so "Process" falls through to the error.
  if (mode == "process") return std::make_unique<ProcessScheduler>(cfg, std::move(options.process));
  if (mode == "docker-cli") return std::make_unique<DockerCLIScheduler>(cfg, std::move(options.docker));
  return platform::fail(fmt::format("unsupported scheduler mode: {}", mode));
}

}  // namespace malvoss::worker::scheduler
