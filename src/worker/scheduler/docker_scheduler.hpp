// The docker worker launcher: one container "tovrin-worker-<key>" per key, managed through the
// `docker` command-line tool from PATH, and a monitor per container that reads its state.
#pragma once

#include <chrono>
#include <map>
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

inline constexpr std::string_view kContainerNamePrefix = "tovrin-worker-";

struct DockerSchedulerOptions {
  // Reads "now" and paces the monitors; nullptr: the system clock.
  platform::Clock* clock = nullptr;
  // How often a monitor reads its container's state.
  platform::Duration monitor_interval = std::chrono::seconds(5);
  // Bounds of one `docker` invocation (on the system clock): "create" may pull the image.
  platform::Duration create_timeout = std::chrono::minutes(10);
  platform::Duration command_timeout = std::chrono::seconds(60);
};

// The container's environment: the configuration's env, the WorkerSpec's env, then
// MALVOSS_SERVER_ADDR, MALVOSS_WORKER_BOOTSTRAP_TOKEN, MALVOSS_ORG_ID and MALVOSS_WORKER_ID
// (later entries replace earlier ones).
std::map<std::string, std::string> docker_worker_env(const WorkerSpec& spec, const config::SchedulerConfig& cfg);

class DockerCLIScheduler final : public WorkerScheduler {
 public:
  explicit DockerCLIScheduler(std::optional<config::SchedulerConfig> cfg, DockerSchedulerOptions options = {});
  // Ends the monitors; containers stay as they are (shutdown() stops them).
  ~DockerCLIScheduler() override;
  DockerCLIScheduler(const DockerCLIScheduler&) = delete;
  DockerCLIScheduler& operator=(const DockerCLIScheduler&) = delete;

  platform::Status health(const platform::Context& ctx, std::string_view key) override;
  platform::Result<std::vector<WorkerInstance>> list(const platform::Context& ctx) override;
  platform::Status shutdown(const platform::Context& ctx) override;
  // A live instance of the key is stopped first, and a leftover container of the name is
  // removed ("docker rm -f"), so the name is free and two workers never share the key.
  platform::Result<WorkerInstance> start(const platform::Context& ctx, const WorkerSpec& spec) override;
  platform::Status stop(const platform::Context& ctx, std::string_view key) override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace malvoss::worker::scheduler
