// The reconciler driving the real local-process launcher, with a stand-in worker that serves
// /health (the real worker program is not part of this room's tests).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "api/auth/token.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "service/deployment/reconciler.hpp"
#include "service/deployment/test_support.hpp"
#include "testing/tempdir.hpp"
#include "worker/scheduler/process_scheduler.hpp"

namespace malvoss::service::deployment {
namespace {

using namespace std::chrono_literals;
namespace db = infra::db;

// Records its environment under $STUB_DIR/<pid>.env, then serves /health on its --listen-addr.
constexpr std::string_view kStub = R"(#!/bin/bash
dir="$STUB_DIR"
env > "$dir/$$.env.tmp" && mv "$dir/$$.env.tmp" "$dir/$$.env"
listen=""
while [ $# -gt 0 ]; do
  case "$1" in --listen-addr) listen="$2"; shift 2 ;; *) shift ;; esac
done
mkdir -p "$dir/www" && echo ok > "$dir/www/health"
exec python3 -m http.server --bind 127.0.0.1 --directory "$dir/www" "${listen##*:}"
)";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Real-time polling of an outside effect; fails after 10 s.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Live (not zombie) processes whose command line mentions `needle`, as `ps` would list them.
int processes_mentioning(const std::string& needle) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_file(e.path() / "cmdline");
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  return n;
}

class ReconcilerProcessIntegration : public test::DeploymentDbTest {};

TEST_P(ReconcilerProcessIntegration, StartsChecksRestartsAndStopsARealProcess) {
  auto dir = testing::TempDir::create("reconcile-proc");
  ASSERT_TRUE(dir) << dir.error().message();
  const auto stub = dir->path() / "stub-worker";
  std::ofstream(stub) << kStub;
  ::chmod(stub.c_str(), 0755);
  auto port = testing::free_port();
  ASSERT_TRUE(port);
  config::SchedulerConfig cfg;
  cfg.worker_binary = stub.string();
  cfg.env = {{"STUB_DIR", dir->path().string()},
             {"MALVOSS_WORKER_LISTEN_ADDR", "127.0.0.1:" + std::to_string(*port)}};
  worker::scheduler::ProcessScheduler launcher(cfg, {.stop_grace = 2s});

  auto a = add_assistant(3, "alice");
  add_deployment(a, 1, "pending");
  WorkerDeploymentReconciler rec(db_, launcher, cfg, {.clock = &clock_});
  const auto key = deployment_of(a.id).deployment_name;
  const std::string www = dir->path().string() + "/www";

  rec.reconcile_once(ctx_);
  auto row = deployment_of(a.id);
  ASSERT_EQ(row.status, "provisioning") << row.last_error;
  auto inst = launcher.list(ctx_);
  ASSERT_TRUE(inst && inst->size() == 1);
  const int first_pid = (*inst)[0].pid;
  // The worker got the token whose hash the row keeps.
  const auto env_file = dir->path() / (std::to_string(first_pid) + ".env");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(env_file); }));
  const std::string env = read_file(env_file);
  const auto at = env.find("MALVOSS_WORKER_BOOTSTRAP_TOKEN=");
  ASSERT_NE(at, std::string::npos);
  const std::string token = env.substr(at + 31, 64);
  EXPECT_EQ(row.bootstrap_token_hash, api::auth::hash_bootstrap_token(token));

  ASSERT_TRUE(eventually([&] { return bool(launcher.health(ctx_, key)); })) << "stub never served /health";
  clock_.advance(10s);
  rec.reconcile_once(ctx_);
  EXPECT_EQ(deployment_of(a.id).status, "ready");

  // The worker dies: the next pass finds it missing, the one after starts exactly one new one.
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    auto l = launcher.list(ctx_);
    return l && l->empty();
  }));
  rec.reconcile_once(ctx_);
  EXPECT_EQ(deployment_of(a.id).status, "failed");
  rec.reconcile_once(ctx_);
  row = deployment_of(a.id);
  EXPECT_EQ(row.status, "provisioning") << row.last_error;
  inst = launcher.list(ctx_);
  ASSERT_TRUE(inst && inst->size() == 1);
  EXPECT_NE((*inst)[0].pid, first_pid);
  ASSERT_TRUE(eventually([&] { return bool(launcher.health(ctx_, key)); }));
  EXPECT_EQ(processes_mentioning(www), 1);
  rec.reconcile_once(ctx_);
  EXPECT_EQ(deployment_of(a.id).status, "ready");
  EXPECT_EQ(processes_mentioning(www), 1);

  // The teammate is deactivated: its worker stops and the row reads "stopped".
  a.status = "inactive";
  auto saved = db::update_digital_assistant(ctx_, db_, a);
  ASSERT_TRUE(saved) << saved.error().message();
  rec.reconcile_once(ctx_);
  EXPECT_EQ(deployment_of(a.id).status, "stopped");
  EXPECT_TRUE(eventually([&] { return processes_mentioning(www) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ReconcilerProcessIntegration, ::testing::Values(platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::deployment
