/*
 * Checks WorkerDeploymentReconciler against a test database, with a recording double standing in
 * for the launcher that would run workers. A test seeds a teammate and a deployment row, runs a
 * pass, then compares the stored row with what the launcher was asked to do. The launcher's
 * replies to health, start and stop are set by the test, and time moves by advancing the fixture's
 * clock, so ticks and timeouts fall on exact seconds. The last test runs the reconciler on its own
 * thread and therefore polls and locks.
 */
#include "service/deployment/reconciler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/auth/token.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/crypto.hpp"
#include "service/deployment/test_support.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::service::deployment {
namespace {

using namespace std::chrono_literals;
namespace db = infra::db;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

// A launcher that records what it is asked and answers as told, per key.
class RecordingLauncher : public worker::WorkerScheduler {
 public:
  // The two bad answers must stay distinct: missing means there is no instance and leads to a
  // start, while failing starts nothing and either waits or fails the row.
  enum class Health { ok, missing, failing };

  Status health(const Context&, std::string_view key) override {
    std::lock_guard lk(mu);
    health_calls.emplace_back(key);
    // A key without an entry counts as healthy, so tests set only the exceptions. The contains
    // check comes first because operator[] would insert the key.
    switch (health_of.contains(std::string(key)) ? health_of[std::string(key)] : Health::ok) {
      case Health::ok:
        return {};
      case Health::missing:
        return fail(worker::worker_not_found(key));
      case Health::failing:
        return fail("health check failed: connection refused");
    }
    return {};
  }
  Result<std::vector<worker::WorkerInstance>> list(const Context&) override { return std::vector<worker::WorkerInstance>{}; }
  Status shutdown(const Context&) override { return {}; }
  Result<worker::WorkerInstance> start(const Context&, const worker::WorkerSpec& spec) override {
    std::lock_guard lk(mu);
    starts.push_back(spec);
    // The spec is recorded before the refusal, so refused starts are counted too and their tokens
    // can be compared with later ones.
    if (!start_error.empty()) return fail(start_error);
    return worker::WorkerInstance{.id = spec.id, .worker_id = spec.id, .status = "running"};
  }
  Status stop(const Context&, std::string_view key) override {
    std::lock_guard lk(mu);
    stops.emplace_back(key);
    // With no error set the reply is still a failure, "not found". The reconciler has to take that
    // as already stopped: the inactive and missing teammate cases expect the row to end as
    // "stopped".
    if (!stop_error.empty()) return fail(stop_error);
    return fail(worker::worker_not_found(key));
  }

  // Guards the recordings while the reconciler runs on another thread. The canned replies are set
  // without it, at points where no pass is running.
  std::mutex mu;
  std::map<std::string, Health> health_of;
  std::string start_error;
  std::string stop_error;
  std::vector<worker::WorkerSpec> starts;
  std::vector<std::string> stops;
  std::vector<std::string> health_calls;
};

// Drift reporting is a second interface, so the plain RecordingLauncher also covers launchers that
// cannot report drift.
class DriftingLauncher final : public RecordingLauncher, public worker::WorkerSpecDriftReporter {
 public:
  Result<std::vector<std::string>> drift_fields(const Context&, const worker::WorkerSpec&) override { return fields; }
  std::vector<std::string> fields;
};

class ReconcilerIntegration : public test::DeploymentDbTest {
 protected:
  config::SchedulerConfig scheduler() {
    config::SchedulerConfig c;
    c.server_addr = " 127.0.0.1:8080 ";
    c.worker_image = " img:1 ";
    return c;
  }
  // The window is inclusive: a failing worker is still provisioning at 300 s and failed at 301 s.
  // The clock belongs to the fixture, so it outlives every reconciler made in a test body.
  ReconcilerOptions options() { return {.interval = 10s, .provisioning_window = 300s, .clock = &clock_}; }
};

// The launcher gets the plain 64-character token while the row keeps only its SHA-256 in hex, so
// the two can be matched only by hashing the token again.
TEST_P(ReconcilerIntegration, PendingRowIsStartedWithAFreshTokenWhoseHashIsKept) {
  auto a = add_assistant(4, "alice");
  auto dep = add_deployment(a, 2, "pending");
  RecordingLauncher launcher;
  WorkerDeploymentReconciler rec(db_, launcher, scheduler(), options());
  rec.reconcile_once(ctx_);

  ASSERT_EQ(launcher.starts.size(), 1u);
  const auto& spec = launcher.starts[0];
  EXPECT_EQ(spec.id, "tovrin-worker-o4-w2");
  EXPECT_EQ(spec.org_id, 4u);
  EXPECT_EQ(spec.worker_id, 2u);
  EXPECT_EQ(spec.name, "alice");
  EXPECT_EQ(spec.server_addr, "127.0.0.1:8080");
  EXPECT_EQ(spec.image, "img:1");
  EXPECT_EQ(spec.env_type, "process");
  EXPECT_TRUE(spec.command.empty() && spec.args.empty() && spec.env.empty() && spec.labels.empty());
  ASSERT_EQ(spec.bootstrap_token.size(), 64u);
  auto row = deployment_of(a.id);
  EXPECT_EQ(row.status, "provisioning");
  EXPECT_EQ(row.bootstrap_token_hash, platform::crypto::sha256_hex(spec.bootstrap_token));
  EXPECT_EQ(row.last_error, "");
  ASSERT_TRUE(row.last_started_at);
  EXPECT_EQ(*row.last_started_at, clock_.now());
  (void)dep;
}

// A failed row is not final. The next pass starts it again with a new token, and the stored hash
// must follow the second token, or the restarted worker could not be matched to its row.
TEST_P(ReconcilerIntegration, RefusedStartFailsTheRowAndIsRetriedWithANewToken) {
  auto a = add_assistant(4, "alice");
  add_deployment(a, 1, "pending");
  RecordingLauncher launcher;
  launcher.start_error = "worker port 70000 out of range for org 4 worker 1";
  WorkerDeploymentReconciler rec(db_, launcher, scheduler(), options());
  testing::CapturedLogs logs;
  rec.reconcile_once(ctx_);
  auto row = deployment_of(a.id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.last_error, launcher.start_error);
  EXPECT_EQ(logs.count("WARN", "reconcile worker deployment tovrin-worker-o4-w1 failed: worker port 70000"), 1);

  clock_.advance(10s);
  launcher.start_error.clear();
  rec.reconcile_once(ctx_);
  ASSERT_EQ(launcher.starts.size(), 2u);
  EXPECT_NE(launcher.starts[0].bootstrap_token, launcher.starts[1].bootstrap_token);
  row = deployment_of(a.id);
  EXPECT_EQ(row.status, "provisioning");
  EXPECT_EQ(row.bootstrap_token_hash, platform::crypto::sha256_hex(launcher.starts[1].bootstrap_token));
}

// Runs reconcile on a single row per case, which keeps rows left by earlier cases out of the
// result.
TEST_P(ReconcilerIntegration, OneRowPerCase) {
  using H = RecordingLauncher::Health;
  struct Case {
    const char* name;
    const char* status;           // the row's status before the pass
    int started_ago;              // seconds since the recorded start; -1: never started
    const char* assistant;        // "active", "inactive" or "missing"
    H health;
    std::vector<std::string> drift;  // non-empty: the launcher reports these fields
    const char* want_status;
    const char* want_error;
    bool want_start;
    bool want_stop;
  };
  // A failing worker with no recorded start is treated as past the window. A failed row is started
  // although its health would be ok, and an unusable teammate leads to a stop even when the worker
  // is healthy.
  const Case cases[] = {
      {"provisioning healthy", "provisioning", 20, "active", H::ok, {}, "ready", "", false, false},
      {"provisioning failing at 300 s", "provisioning", 300, "active", H::failing, {}, "provisioning",
       "health check failed: connection refused", false, false},
      {"provisioning failing at 301 s", "provisioning", 301, "active", H::failing, {}, "failed",
       "health check failed: connection refused", false, false},
      {"provisioning failing, never started", "provisioning", -1, "active", H::failing, {}, "failed",
       "health check failed: connection refused", false, false},
      {"provisioning, instance missing", "provisioning", 20, "active", H::missing, {}, "provisioning", "", true, false},
      {"ready healthy", "ready", 20, "active", H::ok, {}, "ready", "", false, false},
      {"ready failing", "ready", 20, "active", H::failing, {}, "failed", "health check failed: connection refused",
       false, false},
      {"ready drifted", "ready", 20, "active", H::ok, {"image", "env"}, "provisioning", "", true, false},
      {"failed is started again", "failed", 20, "active", H::ok, {}, "provisioning", "", true, false},
      {"inactive teammate", "ready", 20, "inactive", H::ok, {}, "stopped", "", false, true},
      {"missing teammate", "provisioning", 20, "missing", H::ok, {}, "stopped", "", false, true},
  };
  std::uint64_t org = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new organisation per case keeps deployment names apart although the worker id is always 1:
    // tovrin-worker-o101-w1, then tovrin-worker-o102-w1.
    ++org;
    auto a = add_assistant(org, "t", c.assistant == std::string("missing") ? "active" : c.assistant);
    auto dep = add_deployment(a, 1, c.status);
    if (c.started_ago >= 0) {
      // The order matters. The first call records the start time, the second sets the status under
      // test and leaves an old error, so an empty want_error proves the pass cleared it. Advancing
      // the clock last puts the start started_ago seconds in the past.
      ASSERT_TRUE(db::mark_worker_deployment_started(ctx_, db_, db::unscoped, dep.id, "old-hash"));
      ASSERT_TRUE(db::mark_worker_deployment_status(ctx_, db_, db::unscoped, dep.id, c.status, "earlier error"));
      clock_.advance(std::chrono::seconds(c.started_ago));
    }
    // The teammate is deleted only now because the deployment was created from it; what remains is
    // a row whose teammate no longer exists.
    if (c.assistant == std::string("missing")) {
      ASSERT_TRUE(db::delete_digital_assistant(ctx_, db_, db::unscoped, a.id));
    }

    DriftingLauncher drifting;
    RecordingLauncher plain;
    // The reference hides the derived type, so the reconciler must discover drift support from the
    // object at run time.
    RecordingLauncher& launcher = c.drift.empty() ? plain : drifting;
    drifting.fields = c.drift;
    launcher.health_of[dep.deployment_name] = c.health;
    testing::CapturedLogs logs;
    WorkerDeploymentReconciler rec(db_, launcher, scheduler(), options());
    // The row is read again because the marks above changed it after dep was returned. A failing
    // health check is still a successful reconcile; the failure is kept in the row.
    ASSERT_TRUE(rec.reconcile(ctx_, deployment_of(a.id)));

    auto row = deployment_of(a.id);
    EXPECT_EQ(row.status, c.want_status);
    EXPECT_EQ(row.last_error, c.want_error);
    EXPECT_EQ(launcher.starts.size(), c.want_start ? 1u : 0u);
    EXPECT_EQ(launcher.stops, c.want_stop ? std::vector<std::string>{dep.deployment_name} : std::vector<std::string>{});
    ASSERT_TRUE(row.last_reconciled_at);
    EXPECT_EQ(*row.last_reconciled_at, clock_.now());
    if (!c.drift.empty()) {
      EXPECT_EQ(logs.count("INFO", "Worker deployment " + dep.deployment_name +
                                       " drifted from desired spec; reconciling fields=[image env]"),
                1);
    }
  }
}

TEST_P(ReconcilerIntegration, FailingRowIsLoggedAndThePassGoesOn) {
  auto gone = add_assistant(4, "gone", "inactive");
  add_deployment(gone, 1, "ready");
  clock_.advance(1s);
  auto next = add_assistant(4, "next");
  add_deployment(next, 2, "pending");
  RecordingLauncher launcher;
  launcher.stop_error = "signal group: operation not permitted";
  testing::CapturedLogs logs;
  WorkerDeploymentReconciler rec(db_, launcher, scheduler(), options());
  rec.reconcile_once(ctx_);

  EXPECT_EQ(logs.count("WARN", "reconcile worker deployment tovrin-worker-o4-w1 failed: stop inactive worker: "
                               "signal group: operation not permitted"),
            1);
  // A failed stop leaves the status untouched instead of marking the row failed, so the next pass
  // tries the stop again.
  EXPECT_EQ(deployment_of(gone.id).status, "ready");
  EXPECT_EQ(deployment_of(next.id).status, "provisioning");
  // Stopped rows are not listed again.
  launcher.stop_error.clear();
  // The launcher now answers "not found", which completes the stop.
  rec.reconcile_once(ctx_);
  EXPECT_EQ(deployment_of(gone.id).status, "stopped");
  auto stops = launcher.stops.size();
  rec.reconcile_once(ctx_);
  EXPECT_EQ(launcher.stops.size(), stops);
}

TEST_P(ReconcilerIntegration, RunsAPassAtOnceThenOnePerTickUntilTheContextEnds) {
  auto a = add_assistant(4, "alice");
  add_deployment(a, 1, "pending");
  RecordingLauncher launcher;
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  // Polls for up to 1000 × 5 ms, about five seconds, and evaluates the condition once more at the
  // end, so a late success still counts.
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  auto health_calls = [&] {
    std::lock_guard lk(launcher.mu);
    return launcher.health_calls.size();
  };
  {
    auto th = start_worker_deployment_reconciler(ctx, db_, &launcher, scheduler(), options());
    ASSERT_TRUE(th.joinable());
    ASSERT_TRUE(wait_for([&] { return deployment_of(a.id).status == "provisioning"; }));
    // The clock has not moved since the first pass, so no second pass can have checked health yet.
    EXPECT_EQ(health_calls(), 0u);
    // One full interval releases exactly one more pass, which finds the worker healthy and makes
    // the row ready.
    clock_.advance(10s);
    ASSERT_TRUE(wait_for([&] { return deployment_of(a.id).status == "ready"; }));
    EXPECT_EQ(health_calls(), 1u);
    // Cancel has to come before the scope ends, since leaving it joins the thread and the loop
    // runs until its context ends.
    cancel();
  }  // joined
  clock_.advance(10s);
  EXPECT_EQ(health_calls(), 1u);

  // Without an open database or a launcher no thread is started, and the caller gets one that is
  // not joinable.
  EXPECT_FALSE(start_worker_deployment_reconciler(ctx_, platform::sql::Db{}, &launcher, scheduler()).joinable());
  EXPECT_FALSE(start_worker_deployment_reconciler(ctx_, db_, nullptr, scheduler()).joinable());
}

// Runs each test once per SQL dialect, so the queries behind the reconciler must behave alike on
// both.
INSTANTIATE_TEST_SUITE_P(Dialects, ReconcilerIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::deployment
