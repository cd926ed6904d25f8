/*
 * Moves worker processes towards what the deployment rows ask for, in passes that take the rows
 * one after another. A row whose teammate is gone or not active has its worker stopped; otherwise
 * the stored status picks the branch: "ready" is checked for drift and health, "provisioning"
 * waits for health, and "pending" or "failed" leads to a start. Progress between passes is kept in
 * the row, so a failure written by one pass is picked up by the next. Tokens are settled in
 * start_worker, which hands the launcher the token and the row its hash.
 */
#include "service/deployment/reconciler.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "api/auth/token.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/async/ticker.hpp"
#include "platform/text/text.hpp"
#include "service/deployment/provisioning.hpp"

namespace malvoss::service::deployment {

namespace db = infra::db;
namespace logs = core::logs;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Go's %v of a string list: "[a b]".
std::string field_list(const std::vector<std::string>& fields) { return fmt::format("[{}]", fmt::join(fields, " ")); }

}  // namespace

// The id set here is the same deployment name that the stop and health calls use, so the launcher
// can match them to the instance. Without a scheduler section the address and image keep the
// defaults of WorkerSpec.
worker::WorkerSpec build_worker_spec(const types::WorkerDeployment& dep, const types::DigitalAssistant& assistant,
                                     const std::optional<config::SchedulerConfig>& scheduler,
                                     std::string bootstrap_token) {
  worker::WorkerSpec spec;
  spec.id = dep.deployment_name;
  spec.org_id = dep.org_id;
  spec.worker_id = dep.worker_id;
  spec.name = assistant.name;
  if (scheduler) {
    spec.server_addr = std::string(platform::trim_space(scheduler->server_addr));
    spec.image = std::string(platform::trim_space(scheduler->worker_image));
  }
  spec.bootstrap_token = std::move(bootstrap_token);
  spec.env_type = std::string(worker::kWorkerEnvProcess);
  return spec;
}

WorkerDeploymentReconciler::WorkerDeploymentReconciler(platform::sql::Db db, worker::WorkerScheduler& launcher,
                                                       std::optional<config::SchedulerConfig> scheduler,
                                                       ReconcilerOptions opts)
    : db_(std::move(db)),
      launcher_(launcher),
      scheduler_(std::move(scheduler)),
      opts_(opts),
      clock_(opts.clock != nullptr ? *opts.clock : platform::system_clock()) {
  // A zero or negative interval becomes ten seconds, so the ticker is always given a positive
  // period.
  if (opts_.interval <= platform::Duration::zero()) opts_.interval = std::chrono::seconds(10);
}

void WorkerDeploymentReconciler::run(const Context& ctx) {
  // The ticker's channel holds one tick, so ticks that fall during a long pass are dropped.
  platform::Ticker ticker(clock_, opts_.interval);
  // Without this pass, waiting rows would sit for a full interval after start-up.
  reconcile_once(ctx);
  while (!ctx.err()) {
    // The wait also watches ctx; a receive that brings no tick leaves the loop without another
    // pass.
    if (!ticker.chan().recv(ctx)) break;
    reconcile_once(ctx);
  }
  ticker.stop();
}

void WorkerDeploymentReconciler::reconcile_once(const Context& ctx) {
  // "stopped" is left out, so such a row rests until its status is changed, for example to
  // "pending" when its teammate is marked active. "ready" is included because running workers need
  // repeated checks.
  static const std::vector<std::string> statuses{std::string(kDeploymentPending), std::string(kDeploymentProvisioning),
                                                 std::string(kDeploymentFailed), std::string(kDeploymentReady)};
  auto rows = db::list_worker_deployments_by_statuses(ctx, db_, db::unscoped, statuses);
  if (!rows) {
    logs::warnf("list worker deployments failed: {}", rows.error().message());
    return;
  }
  for (const auto& dep : *rows) {
    if (ctx.err()) return;
    Status st;
    // An exception is turned into a failed status, so it is logged under the row's name and the
    // remaining rows still get their turn.
    try {
      st = reconcile(ctx, dep);
    } catch (const std::exception& e) {
      st = fail(e.what());
    }
    if (!st) logs::warnf("reconcile worker deployment {} failed: {}", dep.deployment_name, st.error().message());
  }
}

Status WorkerDeploymentReconciler::reconcile(const Context& ctx, const types::WorkerDeployment& dep) {
  auto loaded = db::get_digital_assistant_by_id(ctx, db_, db::unscoped, dep.digital_assistant_id);
  if (!loaded) return fail(loaded.error());
  // A failed lookup has already returned and left the row alone; only a teammate known to be
  // absent or not active leads to a stop.
  if (!*loaded || (*loaded)->status != kAssistantActive) {
    // A worker that is already gone counts as stopped. Any other error returns before the status
    // is written, so the row stays listed and the stop is tried again on the next pass.
    if (auto st = launcher_.stop(ctx, dep.deployment_name); !st && !platform::is(st.error(), worker::ErrWorkerNotFound)) {
      return fail(platform::wrap(st.error(), "stop inactive worker"));
    }
    return db::mark_worker_deployment_status(ctx, db_, db::unscoped, dep.id, kDeploymentStopped, "");
  }
  const types::DigitalAssistant& assistant = **loaded;

  if (dep.status == kDeploymentReady) {
    // The token is left empty because it is only settled when a worker is started.
    auto drift = drifted(ctx, build_worker_spec(dep, assistant, scheduler_, ""));
    if (!drift) return fail(drift.error());
    if (*drift) {
      logs::infof("Worker deployment {} drifted from desired spec; reconciling fields={}", dep.deployment_name,
                  field_list(**drift));
      return start_worker(ctx, dep, assistant);
    }
    // A failed check only records "failed"; the restart comes with the next pass. A dead worker
    // thus goes from "ready" to "failed" to "provisioning" over two passes.
    if (auto st = launcher_.health(ctx, dep.deployment_name); !st) {
      return db::mark_worker_deployment_status(ctx, db_, db::unscoped, dep.id, kDeploymentFailed, st.error().message());
    }
    return db::mark_worker_deployment_status(ctx, db_, db::unscoped, dep.id, kDeploymentReady, "");
  }

  if (dep.status == kDeploymentProvisioning) {
    auto health = launcher_.health(ctx, dep.deployment_name);
    if (health) return db::mark_worker_deployment_status(ctx, db_, db::unscoped, dep.id, kDeploymentReady, "");
    // A missing instance cannot become healthy by waiting, so it is restarted in this pass,
    // whatever is left of the window.
    if (platform::is(health.error(), worker::ErrWorkerNotFound)) {
      logs::infof("Worker deployment {} runtime instance is missing; restarting", dep.deployment_name);
      return start_worker(ctx, dep, assistant);
    }
    // With the default window of 300 s, a worker started 300 s ago is still "provisioning" and one
    // started 301 s ago is "failed". A row without a start time fails at once. The health error is
    // stored either way.
    const bool within = dep.last_started_at && clock_.now() - *dep.last_started_at <= opts_.provisioning_window;
    return db::mark_worker_deployment_status(ctx, db_, db::unscoped, dep.id,
                                             within ? kDeploymentProvisioning : kDeploymentFailed,
                                             health.error().message());
  }

  // "pending" or "failed".
  return start_worker(ctx, dep, assistant);
}

// An empty optional means no drift; a list means drift, even when the list itself is empty.
// Callers must therefore test the optional and not the list.
Result<std::optional<std::vector<std::string>>> WorkerDeploymentReconciler::drifted(const Context& ctx,
                                                                                   const worker::WorkerSpec& spec) {
  // Both interfaces are optional for a launcher; the one that names the fields is asked first.
  if (auto* reporter = dynamic_cast<worker::WorkerSpecDriftReporter*>(&launcher_)) {
    auto fields = reporter->drift_fields(ctx, spec);
    if (!fields) return fail(fields.error());
    // No differing fields must become an empty optional, or the caller would restart a matching
    // worker.
    if (fields->empty()) return std::optional<std::vector<std::string>>{};
    return std::optional<std::vector<std::string>>{std::move(*fields)};
  }
  if (auto* rec = dynamic_cast<worker::WorkerSpecReconciler*>(&launcher_)) {
    auto needs = rec->needs_reconcile(ctx, spec);
    if (!needs) return fail(needs.error());
    if (!*needs) return std::optional<std::vector<std::string>>{};
    // Drift without known fields: the caller restarts the worker and logs the fields as "[]".
    return std::optional<std::vector<std::string>>{std::vector<std::string>{}};
  }
  // A launcher with neither interface is taken as never drifting, so its ready workers are judged
  // by health alone.
  return std::optional<std::vector<std::string>>{};
}

Status WorkerDeploymentReconciler::start_worker(const Context& ctx, const types::WorkerDeployment& dep,
                                                const types::DigitalAssistant& assistant) {
  std::string token;
  // Reusing the instance's current token keeps the hash in the row valid for it. If the read
  // fails, nothing is started and the row is not touched.
  if (auto* reader = dynamic_cast<worker::WorkerBootstrapTokenReader*>(&launcher_)) {
    auto current = reader->current_bootstrap_token(ctx, dep.deployment_name);
    if (!current) return fail(platform::wrap(current.error(), "read current bootstrap token"));
    token = std::string(platform::trim_space(*current));
  }
  // Reached with nothing when the launcher cannot report tokens, or when the one it reports is
  // empty or blank.
  if (token.empty()) {
    auto fresh = api::auth::generate_bootstrap_token();
    if (!fresh) return fail(fresh.error());
    token = std::move(*fresh);
  }
  // Must be computed before the next statement, which moves the token away.
  const std::string hash = api::auth::hash_bootstrap_token(token);
  auto started = launcher_.start(ctx, build_worker_spec(dep, assistant, scheduler_, std::move(token)));
  // The start error is the one returned, even if recording it fails; a recorded "failed" makes the
  // next pass try again.
  if (!started) {
    (void)db::mark_worker_deployment_status(ctx, db_, db::unscoped, dep.id, kDeploymentFailed,
                                            started.error().message());
    return fail(started.error());
  }
  return db::mark_worker_deployment_started(ctx, db_, db::unscoped, dep.id, hash);
}

std::jthread start_worker_deployment_reconciler(const Context& ctx, platform::sql::Db db,
                                                worker::WorkerScheduler* launcher,
                                                std::optional<config::SchedulerConfig> scheduler,
                                                ReconcilerOptions opts) {
  if (!db.is_open() || launcher == nullptr) return {};
  // The thread owns its copies of everything but the launcher, which must outlive it. The lambda
  // takes no stop token, so the stop request of std::jthread has no effect: ctx must end before
  // the thread is joined or destroyed, or the join keeps waiting.
  return std::jthread([ctx, db = std::move(db), launcher, scheduler = std::move(scheduler), opts]() mutable {
    // An exception leaving a thread's function would terminate the whole process; here it ends
    // only the reconciler.
    try {
      WorkerDeploymentReconciler(std::move(db), *launcher, std::move(scheduler), opts).run(ctx);
    } catch (const std::exception& e) {
      logs::errorf("worker deployment reconciler stopped: {}", e.what());
    } catch (...) {
      logs::errorf("worker deployment reconciler stopped: unknown exception");
    }
  });
}

}  // namespace malvoss::service::deployment
