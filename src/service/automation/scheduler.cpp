/*
 * Runs the planner and the dispatcher on two threads, each looping over a pass, a wait and the
 * next pass until the context ends. Starting checks the database, the config switch and the
 * poster, builds the shared parts, and starts the threads last. The two threads meet in the wake
 * signal, which the planner raises and the dispatcher loop waits on beside its own ticker. The
 * context must end before a join can return, since joining does not stop the loops.
 */
#include "service/automation/scheduler.hpp"

#include <exception>

#include "config/server.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/async/ticker.hpp"
#include "platform/time/duration.hpp"
#include "service/conversation/poster.hpp"

namespace malvoss::service::automation {

using platform::Context;
using platform::TimePoint;

namespace {

// A pass never takes its loop down.
template <class F>
void guarded(const Context& ctx, const char* what, F&& f) {
  // An exception leaving a std::thread's function ends the whole process, so whatever a pass
  // throws stops here as a warning and the loop goes on to its next wait.
  try {
    f();
  } catch (const std::exception& e) {
    core::logs::warn_contextf(ctx, "{} pass: {}", what, e.what());
  } catch (...) {
    core::logs::warn_contextf(ctx, "{} pass: unknown exception", what);
  }
}

}  // namespace

Duration planner_interval(const config::AutomationSchedulerConfig* section) {
  if (section && section->planner_interval > 0) return std::chrono::seconds(section->planner_interval);
  return kDefaultPlannerInterval;
}

void run_planner_loop(const Context& ctx, platform::Clock& clock, Duration interval,
                      const std::function<void(const Context&)>& pass) {
  platform::Ticker ticker(clock, interval);
  for (;;) {
    if (ctx.err()) break;
    guarded(ctx, "planner", [&] { pass(ctx); });
    platform::RecvCase<TimePoint> tick(ticker.chan());
    // Waiting on the context as well lets a cancel end the loop without a further tick.
    if (!platform::select(ctx, tick)) break;
  }
  ticker.stop();
}

void run_dispatcher_loop(const Context& ctx, platform::Clock& clock, Duration interval,
                         const platform::Chan<bool>& wake,
                         const std::function<void(const Context&, TimePoint)>& pass) {
  platform::Ticker ticker(clock, interval);
  for (;;) {
    if (ctx.err()) break;
    // The time is read as each pass starts, so a pass begun by a wake between two ticks works with
    // the current time and not with that of the last tick.
    guarded(ctx, "dispatcher", [&] { pass(ctx, clock.now()); });
    platform::RecvCase<TimePoint> tick(ticker.chan());
    platform::RecvCase<bool> woken(wake);
    if (!platform::select(ctx, tick, woken)) break;
  }
  ticker.stop();
}

AutomationScheduler::~AutomationScheduler() { join(); }

void AutomationScheduler::join() {
  // A thread that was not started or is already joined is not joinable, so an explicit join
  // followed by the destructor's is fine.
  if (planner_thread_.joinable()) planner_thread_.join();
  if (dispatcher_thread_.joinable()) dispatcher_thread_.join();
}

std::unique_ptr<AutomationScheduler> start_automation_scheduler(const Context& ctx, AutomationSchedulerDeps deps) {
  if (!deps.db.is_open()) return nullptr;
  if (deps.section && deps.section->enabled && !*deps.section->enabled) {
    core::logs::warn_contextf(ctx, "automation scheduler disabled by config");
    return nullptr;
  }
  if (!deps.poster) {
    core::logs::warn_contextf(ctx, "automation scheduler disabled: poster is nil");
    return nullptr;
  }
  platform::Clock& clock = deps.clock ? *deps.clock : platform::system_clock();
  const auto& poster = *deps.poster;
  std::optional<config::GiteaConfig> gitea_cfg;
  if (poster.gitea_cfg) gitea_cfg = *poster.gitea_cfg;

  auto s = std::make_unique<AutomationScheduler>();
  s->wake_ = std::make_shared<SchedulerWakeSignal>();
  s->provisioner_ = std::make_shared<AutomationProjectProvisioner>(deps.db, deps.gitea, gitea_cfg, poster.env);
  s->planner_ = std::make_shared<AutomationPlanner>(deps.db, s->wake_, &clock);
  s->dispatcher_ = std::make_shared<AutomationDispatcher>(deps.db, deps.poster, s->provisioner_,
                                                          std::move(deps.dispatcher), &clock);
  const Duration interval = planner_interval(deps.section);

  // The lambda holds its own context and a shared pointer to the planner, but only a reference to
  // the clock, which therefore has to outlive both threads.
  s->planner_thread_ = std::thread([ctx, &clock, interval, planner = s->planner_] {
    run_planner_loop(ctx, clock, interval, [&](const Context& c) { planner->scan(c); });
  });
  s->dispatcher_thread_ =
      std::thread([ctx, &clock, every = deps.dispatch_interval, wake = s->wake_, dispatcher = s->dispatcher_] {
        run_dispatcher_loop(ctx, clock, every, wake->chan(),
                            [&](const Context& c, TimePoint now) { (void)dispatcher->dispatch(c, now); });
      });
  core::logs::info_contextf(ctx, "automation scheduler started: planner_interval={}", platform::format_duration(interval));
  return s;
}

}  // namespace malvoss::service::automation
