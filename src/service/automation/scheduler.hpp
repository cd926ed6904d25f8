// The machinery that carries automations out without anybody watching: the planner records one
// execution per due occurrence, the dispatcher turns queued executions into a cron task, its
// conversation and the posted instruction, and two loops keep both going for the life of the
// process. The run projection (projection.hpp) moves executions on from the run's events.
//
// Several processes may run all of this against one database; every claim (advancing
// next_run_at, the dispatch lease, the final marks) is a guarded statement, so each occurrence
// yields one execution and each execution one task, conversation and message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "service/automation/provisioner.hpp"
#include "types/automation.hpp"
#include "types/work.hpp"

namespace malvoss::config {
struct AutomationSchedulerConfig;
}
namespace malvoss::infra::git {
class Client;
}
namespace malvoss::service::conversation {
struct MessagePoster;
}

namespace malvoss::service::automation {

using platform::Duration;
using platform::Status;
using namespace std::chrono_literals;

inline constexpr std::int64_t kSchedulerBatch = 100;
inline constexpr Duration kDefaultPlannerInterval = 30s;
inline constexpr Duration kExecutionStartWindow = 30min;  // not_after = planned at + this

class WakeSignal {
 public:
  virtual ~WakeSignal() = default;
  // Never blocks.
  virtual void wake() = 0;
};

// One slot: a wake while one is pending is dropped, so any number of wakes between two
// dispatcher passes cause one more pass.
class SchedulerWakeSignal final : public WakeSignal {
 public:
  void wake() override { (void)ch_.try_send(true); }
  const platform::Chan<bool>& chan() const noexcept { return ch_; }

 private:
  platform::Chan<bool> ch_{1};
};

class AutomationPlanner {
 public:
  // `wake` may be null; `clock` null: the system clock.
  AutomationPlanner(platform::sql::Db db, std::shared_ptr<WakeSignal> wake, const platform::Clock* clock = nullptr);

  // One pass: up to 100 due automations, earliest first; wakes the dispatcher when it queued
  // at least one execution. Logs its own failures.
  void scan(const platform::Context& ctx) const;

  // Exposed for tests: one due automation; true when a queued execution was created.
  bool process_due(const platform::Context& ctx, const types::Automation& automation,
                   platform::TimePoint now) const;

 private:
  platform::sql::Db db_;
  std::shared_ptr<WakeSignal> wake_;
  const platform::Clock* clock_;
};

struct AutomationDispatcherOptions {
  Duration lease = 120s;
  std::vector<Duration> backoff{10s, 30s, 120s};  // wait after the 1st, 2nd, ... failure
  std::int64_t max_attempts = 3;
  // How long a started run may go before the timeout scan fails it: the worker's longest run
  // plus five minutes.
  Duration run_timeout = 4h + 5min;
  std::int64_t batch = kSchedulerBatch;
};

class AutomationDispatcher {
 public:
  // `poster` and `provisioner` must outlive the dispatcher; `clock` null: the system clock.
  AutomationDispatcher(platform::sql::Db db, std::shared_ptr<const conversation::MessagePoster> poster,
                       std::shared_ptr<const AutomationProjectProvisioner> provisioner,
                       AutomationDispatcherOptions options = {}, const platform::Clock* clock = nullptr);

  // One pass at `now` (UTC): the expiry and timeout scans, then every leasable queued
  // execution. Fails only when the leasable list cannot be read.
  Status dispatch(const platform::Context& ctx, platform::TimePoint now) const;

 private:
  Status dispatch_one(const platform::Context& ctx, types::AutomationExecution execution,
                      platform::TimePoint now) const;
  Status dispatch_execution(const platform::Context& ctx, const types::Automation& automation,
                            types::AutomationExecution& execution, const types::Project& project) const;
  platform::Result<types::Task> create_cron_task(const platform::Context& ctx, const types::Automation& automation,
                                                 const types::AutomationExecution& execution,
                                                 const types::Project& project) const;
  void retry_or_fail(const platform::Context& ctx, types::AutomationExecution& execution, platform::TimePoint now,
                     const platform::Error& cause) const;
  void mark_failed(const platform::Context& ctx, types::AutomationExecution& execution, std::string_view code,
                   std::string_view message) const;
  void scan_dispatched_expired(const platform::Context& ctx, platform::TimePoint now) const;
  void scan_running_timeout(const platform::Context& ctx, platform::TimePoint now) const;
  platform::TimePoint now_utc() const { return clock_ ? clock_->now() : platform::system_clock().now(); }

  platform::sql::Db db_;
  std::shared_ptr<const conversation::MessagePoster> poster_;
  std::shared_ptr<const AutomationProjectProvisioner> provisioner_;
  AutomationDispatcherOptions options_;
  const platform::Clock* clock_;
};

// The task title of an execution: "<name> · <scheduled_at in the zone as YYYY-MM-DD hh:mm>",
// UTC when the zone does not load.
std::string cron_task_title(std::string_view name, platform::TimePoint scheduled_at, std::string_view timezone);

// The planner interval of a section: `planner_interval` seconds, 30 s when not positive.
Duration planner_interval(const config::AutomationSchedulerConfig* section);

// The loops, each on the calling thread until the context ends: one pass at once, then one per
// tick of a fixed-rate ticker on `clock` (a missed tick is held, at most one); the dispatcher
// loop also after each wake token. A tick or wake arriving during a pass starts one more pass.
void run_planner_loop(const platform::Context& ctx, platform::Clock& clock, Duration interval,
                      const std::function<void(const platform::Context&)>& pass);
void run_dispatcher_loop(const platform::Context& ctx, platform::Clock& clock, Duration interval,
                         const platform::Chan<bool>& wake,
                         const std::function<void(const platform::Context&, platform::TimePoint)>& pass);

struct AutomationSchedulerDeps {
  platform::sql::Db db;
  const config::AutomationSchedulerConfig* section = nullptr;  // absent: defaults
  std::shared_ptr<const conversation::MessagePoster> poster;
  // The provisioner's repository host (the poster's settings and environment name go with it).
  std::shared_ptr<const infra::git::Client> gitea;
  platform::Clock* clock = nullptr;  // null: the system clock
  AutomationDispatcherOptions dispatcher{};
  Duration dispatch_interval = 15s;
};

// The two loops on threads of their own; they end with the start context, and destroying the
// scheduler waits for them.
class AutomationScheduler {
 public:
  AutomationScheduler() = default;
  ~AutomationScheduler();
  AutomationScheduler(const AutomationScheduler&) = delete;
  AutomationScheduler& operator=(const AutomationScheduler&) = delete;
  void join();

 private:
  friend std::unique_ptr<AutomationScheduler> start_automation_scheduler(const platform::Context&,
                                                                         AutomationSchedulerDeps);
  std::shared_ptr<SchedulerWakeSignal> wake_;
  std::shared_ptr<const AutomationProjectProvisioner> provisioner_;
  std::shared_ptr<AutomationPlanner> planner_;
  std::shared_ptr<AutomationDispatcher> dispatcher_;
  std::thread planner_thread_, dispatcher_thread_;
};

// Null (not started) without a database, with `enabled` false or without a poster.
std::unique_ptr<AutomationScheduler> start_automation_scheduler(const platform::Context& ctx,
                                                                AutomationSchedulerDeps deps);

}  // namespace malvoss::service::automation
