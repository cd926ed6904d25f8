// A worker deployment's life under a spawned `malvoss server` whose reconciler launches the built
// `malvoss worker` in "process" mode: provisioned and ready, asked for its load over the bus,
// restarted once after its process dies, stopped when its teammate is made inactive. A watcher
// samples `ps` and the row's status all along, so a second process for the deployment or a
// skipped status shows even between passes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "infra/mq/nats_bus.hpp"
#include "service/deployment/status_query.hpp"
#include "tests/e2e/spawned_server.hpp"

namespace malvoss::e2e {
namespace {

using platform::Context;

// Passes are 10 s apart; each step below takes at most three of them.
constexpr auto kPatience = std::chrono::seconds(40);

// The pids `ps` lists as `malvoss worker` processes launched for this server.
std::vector<int> worker_pids(const SpawnedServer& server) {
  std::vector<int> pids;
  FILE* ps = ::popen("ps -ww -eo pid=,args=", "r");
  if (ps == nullptr) return pids;
  const std::string mode = " worker ";
  const std::string addr = "--server-addr " + server.url() + " ";
  char line[8192];
  while (std::fgets(line, sizeof line, ps) != nullptr) {
    const std::string l(line);
    if (l.find(mode) == std::string::npos || l.find(addr) == std::string::npos) continue;
    std::istringstream in(l);
    int pid = 0;
    if (in >> pid) pids.push_back(pid);
  }
  ::pclose(ps);
  return pids;
}

// Samples the deployment's processes and status on a thread of its own until destroyed.
class Watcher {
 public:
  explicit Watcher(const SpawnedServer& server) : state_(std::make_shared<State>()) {
    auto sample = [st = state_, &server] {
      while (!st->done) {
        const auto pids = worker_pids(server);
        const std::string status = server.deployment_status();
        {
          std::lock_guard lk(st->mu);
          st->most = std::max(st->most, pids.size());
          st->pids.insert(pids.begin(), pids.end());
          st->current = pids;
          if (st->statuses.empty() || st->statuses.back() != status) st->statuses.push_back(status);
        }
        std::this_thread::sleep_for(100ms);
      }
    };
    thread_ = std::thread(sample);
  }
  ~Watcher() {
    state_->done = true;
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::size_t most() const {
    std::lock_guard lk(state_->mu);
    return state_->most;
  }
  std::set<int> pids() const {
    std::lock_guard lk(state_->mu);
    return state_->pids;
  }
  std::vector<int> current() const {
    std::lock_guard lk(state_->mu);
    return state_->current;
  }
  // The statuses seen, each change once, from `from` on.
  std::vector<std::string> statuses(std::size_t from = 0) const {
    std::lock_guard lk(state_->mu);
    return {state_->statuses.begin() + static_cast<std::ptrdiff_t>(std::min(from, state_->statuses.size())),
            state_->statuses.end()};
  }
  // The last status sampled.
  std::string status() const {
    std::lock_guard lk(state_->mu);
    return state_->statuses.empty() ? std::string() : state_->statuses.back();
  }
  std::size_t mark() const {
    std::lock_guard lk(state_->mu);
    return state_->statuses.size();
  }

 private:
  struct State {
    std::atomic<bool> done{false};
    mutable std::mutex mu;
    std::size_t most = 0;
    std::set<int> pids;
    std::vector<int> current;
    std::vector<std::string> statuses;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

TEST(WorkerDeploymentIntegration, TheReconcilerKeepsOneWorkerPerDeploymentThroughItsLife) {
  ASSERT_TRUE(fs::exists(kTestingDir / "node_modules/.bin/claude")) << "run scripts/setup.sh (npm install in testing/)";
  SpawnedServer server("worker_deployment");
  ASSERT_EQ(server.error(), "");
  const std::string scheduler =
      server.process_scheduler_section({{"MALVOSS_WORKER_LISTEN_ADDR", fmt::format("127.0.0.1:{}", free_port())}});
  Watcher watch(server);
  ASSERT_TRUE(server.start(scheduler)) << server.last_error();
  auto diagnostics = [&] {
    return fmt::format("statuses {} pids {}\n{}", ::testing::PrintToString(watch.statuses()),
                       ::testing::PrintToString(watch.current()), server.process().log_tail());
  };

  // The seeded deployment: started on the first pass, ready on the next.
  ASSERT_TRUE(eventually([&] { return watch.status() == "ready"; }, kPatience)) << diagnostics();
  std::vector<std::string> seen = watch.statuses();
  // Before the schema is in place the watcher reads errors ("no …"); "pending" lasts one pass at most.
  std::erase_if(seen, [](const std::string& s) { return s.starts_with("no ") || s == "pending"; });
  EXPECT_EQ(seen, (std::vector<std::string>{"provisioning", "ready"})) << diagnostics();
  ASSERT_TRUE(eventually([&] { return watch.current().size() == 1; }, 5s)) << diagnostics();
  const int first = watch.current().front();

  // Its load, asked from here over a connection of our own to the server's bus.
  auto bus = infra::mq::new_nats(server.nats().url());
  ASSERT_TRUE(bus) << bus.error().message();
  service::deployment::WorkerOpsService ops(bus->get());
  auto snap = ops.query_worker_status(Context::background(), 1, 1);
  ASSERT_TRUE(snap) << snap.error().message() << "\n" << diagnostics();
  EXPECT_EQ(snap->org_id, 1u);
  EXPECT_EQ(snap->worker_id, 1u);
  EXPECT_GT(snap->snapshot_at, 0);

  // A killed worker is replaced by exactly one new process, and the row comes back to ready.
  const std::size_t before_kill = watch.mark();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = watch.current();
        return now.size() == 1 && now.front() != first && watch.status() == "ready";
      },
      kPatience))
      << diagnostics();
  EXPECT_EQ(watch.statuses(before_kill), (std::vector<std::string>{"failed", "provisioning", "ready"})) << diagnostics();
  EXPECT_EQ(watch.pids().size(), 2u) << diagnostics();
  auto again = ops.query_worker_status(Context::background(), 1, 1);
  ASSERT_TRUE(again) << again.error().message() << "\n" << diagnostics();
  EXPECT_EQ(again->worker_id, 1u);

  // An inactive teammate: the process ends and the row reads "stopped".
  ASSERT_EQ(server.sql_exec("UPDATE tovrin_digital_assistant SET status = 'inactive' WHERE id = "
                            "(SELECT digital_assistant_id FROM tovrin_worker_deployment WHERE org_id = 1 AND worker_id = 1)"),
            "");
  ASSERT_TRUE(eventually([&] { return watch.status() == "stopped" && watch.current().empty(); }, kPatience))
      << diagnostics();
  auto gone = ops.query_worker_status(Context::background(), 1, 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(platform::is(gone.error(), service::deployment::ErrWorkerUnavailable)) << gone.error().message();

  EXPECT_EQ(watch.most(), 1u) << "two processes ran for the deployment at once: " << diagnostics();
  EXPECT_EQ(server.stop(), 0) << server.process().log_tail();
}

}  // namespace
}  // namespace malvoss::e2e
