// The worker launcher contract. The API server starts, probes and stops one worker per worker
// deployment through a WorkerScheduler; the launchers (a local process, a docker container)
// live in worker/scheduler.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/time/time.hpp"

namespace malvoss::worker {

// "process" or "docker"; empty means the launcher's own kind.
using WorkerEnvType = std::string;
inline constexpr std::string_view kWorkerEnvProcess = "process";
inline constexpr std::string_view kWorkerEnvDocker = "docker";

// What the caller asks for.
struct WorkerSpec {
  // The instance's key; empty: "worker_<Unix time in nanoseconds>".
  std::string id{};
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string name{};
  std::map<std::string, std::string> labels{};
  std::map<std::string, std::string> annotations{};
  std::string server_addr{};
  // Reaches the worker only through its environment, never its arguments.
  std::string bootstrap_token{};
  WorkerEnvType env_type{};
  std::string image{};
  std::vector<std::string> command{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::string working_dir{};
};

// A launcher's report of one instance: a copy, later changes do not reach it.
struct WorkerInstance {
  std::string id{};
  std::string worker_id{};  // the same key as id
  std::string status{};
  int pid = 0;
  platform::TimePoint started_at = platform::kZeroTime;
  std::string endpoint{};  // the worker's base URL; empty for containers
};

inline const platform::Error ErrWorkerNotFound = platform::Error::make("worker not found");

// ErrWorkerNotFound wrapped with the key: "worker not found: <key>".
platform::Error worker_not_found(std::string_view key);

class WorkerScheduler {
 public:
  virtual ~WorkerScheduler() = default;
  // Nothing when the worker is healthy.
  virtual platform::Status health(const platform::Context& ctx, std::string_view key) = 0;
  // No fixed order.
  virtual platform::Result<std::vector<WorkerInstance>> list(const platform::Context& ctx) = 0;
  virtual platform::Status shutdown(const platform::Context& ctx) = 0;
  virtual platform::Result<WorkerInstance> start(const platform::Context& ctx, const WorkerSpec& spec) = 0;
  virtual platform::Status stop(const platform::Context& ctx, std::string_view key) = 0;
};

// Optional capabilities a caller looks for on a launcher (dynamic_cast); the launchers of this
// build offer none of them.
class WorkerSpecReconciler {
 public:
  virtual ~WorkerSpecReconciler() = default;
  // Whether the running worker must be restarted to match `spec`.
  virtual platform::Result<bool> needs_reconcile(const platform::Context& ctx, const WorkerSpec& spec) = 0;
};

class WorkerSpecDriftReporter {
 public:
  virtual ~WorkerSpecDriftReporter() = default;
  // The names of the fields of `spec` that the running worker no longer matches.
  virtual platform::Result<std::vector<std::string>> drift_fields(const platform::Context& ctx,
                                                                  const WorkerSpec& spec) = 0;
};

class WorkerBootstrapTokenReader {
 public:
  virtual ~WorkerBootstrapTokenReader() = default;
  // The bootstrap token the deployment's worker was started with.
  virtual platform::Result<std::string> current_bootstrap_token(const platform::Context& ctx,
                                                                std::string_view deployment_name) = 0;
};

}  // namespace malvoss::worker
