/*
 * Polls the parent process id on a timer and requests the worker's exit once it differs from the
 * expected one. start_parent_watcher fills in the options left unset, reads the expected id and
 * schedules the first tick; each tick then either schedules the next or stops the watcher and asks
 * for the exit. A mutex guards the timer and the stopped flag, which schedule() and stop() share.
 */
#include "worker/parent_watcher.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/lifecycle/lifecycle.hpp"
#include "core/logs/logs.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker {

namespace logs = core::logs;

namespace {

class Watcher final : public ParentWatcher, public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(ParentWatcherOptions opts, long parent) : opts_(std::move(opts)), parent_(parent) {}

  void schedule(platform::Duration d) {
    std::lock_guard lk(mu_);
    // Checked under the lock, so a tick that runs alongside stop() cannot arm a new timer
    // afterwards.
    if (stopped_) return;
    // The pending timer keeps the watcher alive; stop() or the exit request ends that.
    timer_ = opts_.clock->after(d, [self = shared_from_this()] { self->tick(); });
  }

  void stop() override {
    std::shared_ptr<platform::Timer> timer;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      timer = std::move(timer_);
    }
    // Called after the lock is released, so stopping the timer does not happen while mu_ is held.
    if (timer) timer->stop();
  }

 private:
  void tick() {
    try {
      if (opts_.current_parent() == parent_) {
        schedule(opts_.poll_interval);
        return;
      }
      logs::infof("Parent process {} exited, worker terminating", parent_);
      stop();
      opts_.request_exit();
    } catch (const std::exception& e) {
      logs::errorf("parent watcher: {}", e.what());
    }
  }

  ParentWatcherOptions opts_;
  const long parent_;
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<platform::Timer> timer_;
};

}  // namespace

std::shared_ptr<ParentWatcher> start_parent_watcher(ParentWatcherOptions opts) {
  if (!opts.parent_pid_env) {
    opts.parent_pid_env = []() -> std::optional<std::string> {
      const char* v = std::getenv(std::string(kParentPidEnv).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  if (!opts.current_parent) opts.current_parent = [] { return static_cast<long>(::getppid()); };
  if (!opts.request_exit) opts.request_exit = [] { core::lifecycle::std_lifecycle().exit(); };
  if (opts.clock == nullptr) opts.clock = &platform::system_clock();

  const auto value = opts.parent_pid_env();
  // An empty value counts as unset and is not logged.
  if (!value || value->empty()) return nullptr;
  auto parent = platform::parse_int(*value, 10);
  if (!parent) {
    logs::warnf("Invalid {} value {}: {}", kParentPidEnv, platform::go_quote(*value), parent.error().message());
    return nullptr;
  }
  // Worked out before opts is moved away. With the defaults the first check comes after 5 + 2 = 7
  // seconds.
  const auto first = opts.initial_delay + opts.poll_interval;
  // schedule() calls shared_from_this(), which needs a shared_ptr to own the watcher already.
  auto watcher = std::make_shared<Watcher>(std::move(opts), static_cast<long>(*parent));
  watcher->schedule(first);
  return watcher;
}

}  // namespace malvoss::worker
