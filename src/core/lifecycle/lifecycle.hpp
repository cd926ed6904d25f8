// The process lifecycle: a context cancelled when the process begins to stop, a wait for
// SIGTERM, SIGINT or an explicit exit request, closers run in parallel, and an exit within a
// time limit. wait_exit() never returns: the lifecycle always ends the process.
//
//   auto& lc = lifecycle::std_lifecycle();
//   lc.set_timeout(40s);
//   lc.add_close_func([&] { return server.shutdown(); }).add_close_func([] { logs::close(); return Status{}; });
//   lc.wait_exit();
//
// Stopping cancels context(), starts one thread per closer and waits for all of them, then
// pauses one second and exits with status 0. A watchdog ends the process with status 1 ("Timeout.
// Forced exit.") when the closers overrun the timeout; a timeout below 1 µs exits with status 0
// at once without cancelling anything or running closers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::core::lifecycle {

class Closer {
 public:
  virtual ~Closer() = default;
  virtual platform::Status close() = 0;
};

// A function as a closer.
class CloserFunc final : public Closer {
 public:
  explicit CloserFunc(std::function<platform::Status()> fn) : fn_(std::move(fn)) {}
  platform::Status close() override { return fn_(); }

 private:
  std::function<platform::Status()> fn_;
};

inline constexpr platform::Duration kDefaultExitTimeout = std::chrono::seconds(15);
inline constexpr platform::Duration kExitPause = std::chrono::seconds(1);

class LifeCycle {
 public:
  // The watchdog and the pause before exit are measured on `clock`; on the real clock their own
  // threads wait them out, so a busy timer thread cannot delay them.
  explicit LifeCycle(platform::Clock& clock = platform::system_clock());
  ~LifeCycle();
  LifeCycle(const LifeCycle&) = delete;
  LifeCycle& operator=(const LifeCycle&) = delete;

  // Cancelled when stopping begins.
  const platform::Context& context() const noexcept { return ctx_; }

  // Time the closers get before the process is forced out (15 s by default).
  void set_timeout(platform::Duration timeout) { exit_timeout_ = timeout; }
  platform::Duration timeout() const noexcept { return exit_timeout_; }

  // Closers are registered during start-up, before wait_exit(); they run in parallel, so they
  // must not depend on each other's order. Errors are ignored.
  void add_closer(std::shared_ptr<Closer> closer);
  // Appends `fn` and returns the process-wide lifecycle, so that calls chain.
  LifeCycle& add_close_func(std::function<platform::Status()> fn);

  // Requests the exit; any thread, any number of times. The process ends with `status` (the
  // first request's) once the closers are done; a forced exit is still status 1.
  void exit(int status = 0);

  // Blocks until SIGTERM, SIGINT or exit(), then stops the process.
  [[noreturn]] void wait_exit();

 private:
  [[noreturn]] void stop();

  platform::Clock& clock_;
  platform::Context ctx_ = platform::Context::background();
  platform::CancelFunc cancel_;
  int exit_fd_ = -1;  // eventfd, readable once exit() was called
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_status_{0};
  platform::Duration exit_timeout_ = kDefaultExitTimeout;
  std::vector<std::shared_ptr<Closer>> closers_;
};

// The process-wide lifecycle, made on first use.
LifeCycle& std_lifecycle();

// A context that ends with `parent` or on the first SIGTERM or SIGINT after this call; the
// returned function stops watching (and cancels the context). One watcher thread serves every
// such context of the process; a process uses these or wait_exit(), not both.
std::pair<platform::Context, std::function<void()>> notify_context(const platform::Context& parent);

}  // namespace malvoss::core::lifecycle
