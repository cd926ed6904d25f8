#include "core/lifecycle/lifecycle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/logs/logs.hpp"

namespace malvoss::core::lifecycle {

namespace {

namespace logs = core::logs;

// The stop signals, in the order they are listened to.
constexpr int kSignals[] = {SIGTERM, SIGINT};

// Signal handlers can only write to a descriptor: each caught signal becomes one byte here.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal";
  }
}

// Subscribes the stop signals (once per process) and returns the descriptor to wait on.
int subscribe_signals() {
  static const int fd = [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    return g_signal_pipe[0];
  }();
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return fd;
}

[[noreturn]] void end_process(int status) {
  logs::flush_files();
  std::fflush(nullptr);
  std::_Exit(status);
}

// An interval on the lifecycle's clock that one thread waits out. The real clock is waited on by
// that thread itself: the clock's shared timer thread may be held by user code, and neither the
// watchdog nor the exit pause may depend on it. Other clocks (tests) fire a timer.
class Alarm {
 public:
  // Starts the interval now.
  static std::shared_ptr<Alarm> start(platform::Clock& clock, platform::Duration d) {
    auto a = std::make_shared<Alarm>();
    if (&clock == &platform::system_clock()) {
      a->deadline_ = std::chrono::steady_clock::now() + d;
    } else {
      a->timer_ = clock.after(d, [w = std::weak_ptr<Alarm>(a)] {
        if (auto self = w.lock()) self->ring();
      });
    }
    return a;
  }

  void wait() {
    std::unique_lock lock(mu_);
    if (deadline_) {
      cv_.wait_until(lock, *deadline_, [&] { return rung_; });
      return;
    }
    cv_.wait(lock, [&] { return rung_; });
  }

 private:
  void ring() {
    std::lock_guard lock(mu_);
    rung_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool rung_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<platform::Timer> timer_;
};

}  // namespace

LifeCycle::LifeCycle(platform::Clock& clock) : clock_(clock) {
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
  exit_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LifeCycle::~LifeCycle() {
  if (exit_fd_ >= 0) ::close(exit_fd_);
}

void LifeCycle::add_closer(std::shared_ptr<Closer> closer) { closers_.push_back(std::move(closer)); }

LifeCycle& LifeCycle::add_close_func(std::function<platform::Status()> fn) {
  add_closer(std::make_shared<CloserFunc>(std::move(fn)));
  return std_lifecycle();
}

void LifeCycle::exit(int status) {
  if (exit_requested_.exchange(true)) return;
  exit_status_ = status;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(exit_fd_, &one, sizeof one);
}

void LifeCycle::wait_exit() {
  int sig_fd = subscribe_signals();
  for (;;) {
    pollfd fds[2] = {{exit_fd_, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int n = ::poll(fds, sig_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing left to wait on: treat it as an exit request rather than spin.
      logs::debugf("others exit.");
      stop();
    }
    if (sig_fd >= 0 && (fds[1].revents & POLLIN)) {
      unsigned char b = 0;
      if (::read(sig_fd, &b, 1) == 1) {
        logs::debugf("catch signal: {}", signal_name(b));
        logs::debugf("^C exit.");
        stop();
      }
    }
    if (fds[0].revents & POLLIN) {
      logs::debugf("others exit.");
      stop();
    }
  }
}

void LifeCycle::stop() {
  if (exit_timeout_ < std::chrono::microseconds(1)) {
    logs::debugf("Forced exit.");
    end_process(exit_status_.load());
  }
  // Its own thread, so that no closer, handler or timer callback can hold it up.
  std::thread([alarm = Alarm::start(clock_, exit_timeout_)] {
    alarm->wait();
    logs::debugf("Timeout. Forced exit.");
    end_process(1);
  }).detach();
  cancel_();

  std::vector<std::thread> threads;
  threads.reserve(closers_.size());
  for (const auto& closer : closers_) {
    if (!closer) continue;
    threads.emplace_back([closer] {
      try {
        (void)closer->close();
      } catch (...) {
        // A closer's failure changes nothing about the exit.
      }
    });
  }
  for (auto& t : threads) t.join();

  Alarm::start(clock_, kExitPause)->wait();
  end_process(exit_status_.load());
}

namespace {

// The watchers of notify_context(): one thread reads the signal pipe and cancels them all.
struct SignalWatchers {
  std::mutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, platform::CancelFunc> cancels;

  static SignalWatchers& get() {
    static SignalWatchers* const w = [] {
      auto* self = new SignalWatchers();  // lives as long as the process
      const int fd = subscribe_signals();
      std::thread([self, fd] {
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          unsigned char b = 0;
          while (::read(fd, &b, 1) == 1) {
            logs::debugf("catch signal: {}", signal_name(b));
            self->fire();
          }
        }
      }).detach();
      return self;
    }();
    return *w;
  }

  void fire() {
    std::map<std::uint64_t, platform::CancelFunc> all;
    {
      std::lock_guard lock(mu);
      all.swap(cancels);
    }
    for (auto& [id, cancel] : all) cancel();
  }
};

}  // namespace

std::pair<platform::Context, std::function<void()>> notify_context(const platform::Context& parent) {
  auto& w = SignalWatchers::get();
  auto [ctx, cancel] = platform::with_cancel(parent);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(w.mu);
    id = ++w.next;
    w.cancels.emplace(id, cancel);
  }
  return {ctx, [id, cancel] {
            auto& w = SignalWatchers::get();
            {
              std::lock_guard lock(w.mu);
              w.cancels.erase(id);
            }
            cancel();
          }};
}

LifeCycle& std_lifecycle() {
  static LifeCycle* const lc = new LifeCycle();  // lives as long as the process
  return *lc;
}

}  // namespace malvoss::core::lifecycle
