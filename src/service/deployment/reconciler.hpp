// The deployment reconciler: makes the worker processes follow the deployment rows. Each pass
// lists the rows that may need work and, one row at a time, starts, health-checks, restarts or
// stops their workers through the launcher.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "config/server.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"
#include "worker/scheduler.hpp"

namespace malvoss::service::deployment {

struct ReconcilerOptions {
  // Time between passes; ticks missed while a pass runs are dropped.
  platform::Duration interval = std::chrono::seconds(10);
  // A provisioning worker whose health check fails stays "provisioning" while at most this long
  // has passed since its start (inclusive), then is "failed".
  platform::Duration provisioning_window = std::chrono::seconds(300);
  // Null: the system clock. Must outlive the reconciler.
  platform::Clock* clock = nullptr;
};

// The launcher's spec for the row: key = deployment name, "process" environment, the teammate's
// name and the scheduler section's server address and image, trimmed.
worker::WorkerSpec build_worker_spec(const types::WorkerDeployment& dep, const types::DigitalAssistant& assistant,
                                     const std::optional<config::SchedulerConfig>& scheduler,
                                     std::string bootstrap_token);

class WorkerDeploymentReconciler {
 public:
  // The launcher must outlive the reconciler.
  WorkerDeploymentReconciler(platform::sql::Db db, worker::WorkerScheduler& launcher,
                             std::optional<config::SchedulerConfig> scheduler, ReconcilerOptions opts = {});

  // One pass. A failing row is logged and the pass goes on; a failed listing ends the pass.
  void reconcile_once(const platform::Context& ctx);
  // One pass at once, then one per tick until ctx ends. Passes never overlap.
  void run(const platform::Context& ctx);

  // One row; what a pass does with each.
  platform::Status reconcile(const platform::Context& ctx, const types::WorkerDeployment& dep);

 private:
  platform::Status start_worker(const platform::Context& ctx, const types::WorkerDeployment& dep,
                                const types::DigitalAssistant& assistant);
  // Whether the running instance differs from its `WorkerSpec`, and in which fields (when known).
  platform::Result<std::optional<std::vector<std::string>>> drifted(const platform::Context& ctx,
                                                                    const worker::WorkerSpec& spec);

  platform::sql::Db db_;
  worker::WorkerScheduler& launcher_;
  std::optional<config::SchedulerConfig> scheduler_;
  ReconcilerOptions opts_;
  platform::Clock& clock_;
};

// The reconciler on a thread of its own until ctx ends; joining the returned thread waits for
// the pass in progress. Without an open database or without a launcher nothing runs (the thread
// returned is empty).
std::jthread start_worker_deployment_reconciler(const platform::Context& ctx, platform::sql::Db db,
                                                worker::WorkerScheduler* launcher,
                                                std::optional<config::SchedulerConfig> scheduler,
                                                ReconcilerOptions opts = {});

}  // namespace malvoss::service::deployment
