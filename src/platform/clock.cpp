// Simple stand-in for the clock: a wall clock with one timer thread, and the manual clock.
#include "platform/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace malvoss::platform {
namespace {

// Used by both clocks. stop() and claim() each try to move state away from 0 atomically, so
// exactly one of them can win even when they race on different threads.
struct TimerState final : Timer {
  explicit TimerState(std::function<void()> f) : fn(std::move(f)) {}
  // 0 pending, 1 fired, 2 stopped.
  std::atomic<int> state{0};
  std::function<void()> fn;

  // True means the callback was prevented. False means it was already claimed, and may still be
  // running, or was stopped earlier.
  bool stop() override {
    int expected = 0;
    return state.compare_exchange_strong(expected, 2);
  }
  bool claim() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
};

using Queue = std::multimap<TimePoint, std::shared_ptr<TimerState>>;

class SystemClock final : public Clock {
 public:
  // thread_ is declared last, so the mutex, condition variable and queue exist before run() starts
  // using them.
  SystemClock() : thread_([this] { run(); }) { thread_.detach(); }

  TimePoint now() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> after(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<TimerState>(std::move(fn));
    {
      std::lock_guard lk(mu_);
      queue_.emplace(now() + d, t);
    }
    // The new timer may be due before the one the thread is waiting for, so the thread must look
    // again.
    cv_.notify_one();
    return t;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = queue_.begin()->first;
      if (now() < due) {
        // Loops back to recheck the queue, because the wait can end early or an earlier timer may
        // have arrived.
        cv_.wait_until(lk, due);
        continue;
      }
      auto t = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // The callback runs unlocked so that it can call after() without deadlocking.
      lk.unlock();
      if (t->claim()) {
        try {
          t->fn();
        } catch (...) {
          // A timer callback must not take the timer thread down.
        }
      }
      t.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::thread thread_;
};

}  // namespace

Clock& system_clock() {
  // Leaked on purpose: timers may be used during static destruction.
  static SystemClock* c = new SystemClock();
  return *c;
}

struct ManualClock::State {
  mutable std::mutex mu;
  TimePoint now;
  Queue queue;
};

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }
ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lk(state_->mu);
  return state_->now;
}

std::shared_ptr<Timer> ManualClock::after(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<TimerState>(std::move(fn));
  std::lock_guard lk(state_->mu);
  state_->queue.emplace(state_->now + d, t);
  return t;
}

void ManualClock::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lk(state_->mu);
    target = state_->now + d;
  }
  set(target);
}

// Runs due timers on the caller's thread. From 0, with timers at 1 and 3, set(5) shows the
// callbacks 1 and 3 as now and ends at 5. A timer added by a callback also fires if due by the
// target.
void ManualClock::set(TimePoint target) {
  std::unique_lock lk(state_->mu);
  while (!state_->queue.empty() && state_->queue.begin()->first <= target) {
    auto it = state_->queue.begin();
    if (it->first > state_->now) state_->now = it->first;
    auto t = std::move(it->second);
    state_->queue.erase(it);
    lk.unlock();
    if (t->claim()) t->fn();
    t.reset();
    lk.lock();
  }
  // Time does not go backwards: an earlier target changes nothing.
  if (target > state_->now) state_->now = target;
}

size_t ManualClock::pending() const {
  std::lock_guard lk(state_->mu);
  size_t n = 0;
  for (const auto& [due, t] : state_->queue) {
    // Stopped timers stay queued until their due time, so they are skipped here.
    if (t->state.load() == 0) ++n;
  }
  return n;
}

}  // namespace malvoss::platform
