// The worker's parent-process watcher: a worker started by a launcher is told the launcher's
// process id (MALVOSS_PARENT_PID) and asks the process lifecycle to exit once its parent is gone
// (its parent process id changed), so that no worker outlives the server that started it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"

namespace malvoss::worker {

inline constexpr std::string_view kParentPidEnv = "MALVOSS_PARENT_PID";

struct ParentWatcherOptions {
  platform::Clock* clock = &platform::system_clock();
  // The variable's value; nullopt when it is not set. Default: the process environment.
  std::function<std::optional<std::string>()> parent_pid_env;
  // The process's current parent. Default: getppid().
  std::function<long()> current_parent;
  // Asked once the parent is gone. Default: the process lifecycle's exit().
  std::function<void()> request_exit;
  platform::Duration initial_delay = std::chrono::seconds(5);
  platform::Duration poll_interval = std::chrono::seconds(2);
};

// Handle of a running watcher; dropping it does not stop the watcher.
class ParentWatcher {
 public:
  virtual ~ParentWatcher() = default;
  virtual void stop() = 0;
};

// Returns at once. Without the variable nothing happens; a value that is not a decimal integer
// is logged ("Invalid MALVOSS_PARENT_PID value …") and nothing else happens. Otherwise, after
// `initial_delay`, the parent is compared every `poll_interval`; on a change it logs "Parent
// process %d exited, worker terminating", requests the exit and ends. Null when not started.
std::shared_ptr<ParentWatcher> start_parent_watcher(ParentWatcherOptions opts = {});

}  // namespace malvoss::worker
