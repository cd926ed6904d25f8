/*
 * Runs callbacks after a delay, for two clocks: one follows real time on a detached thread, the
 * other moves only when its caller advances it. Both keep entries in a map ordered by due time and
 * then sequence number, and take the earliest one first. Firing and stopping race on an atomic
 * state in the timer, and whichever changes it first decides whether the callback runs. Callbacks
 * run, and are destroyed, with the queue mutex released, so they may schedule or stop timers
 * themselves.
 */
#include "platform/base/clock.hpp"

#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace malvoss::platform {
namespace {

// A timer's life: pending until it fires or is stopped, whichever comes first.
enum : int { kPending, kFired, kStopped };

// Only one caller can move the state out of kPending; a later claim, even for the same target
// state, returns false.
bool claim(std::atomic<int>& state, int to) {
  int expected = kPending;
  return state.compare_exchange_strong(expected, to);
}

template <class TP>
TP add_saturating(TP t, Duration d) {
  if (d <= Duration::zero()) return t;
  auto room = TP::max() - t;
  // Compares against the room left instead of adding first, since the sum could overflow. With t
  // at 5 s and d at Duration::max(), the room is smaller than d and the result is TP::max().
  if (std::chrono::duration_cast<Duration>(room) <= d) return TP::max();
  return t + std::chrono::duration_cast<typename TP::duration>(d);
}

// ---- The wall clock ----

class SystemClock;

class SystemTimer final : public Timer {
 public:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  SystemTimer(SystemClock* clock, Key key) : clock_(clock), key_(key) {}
  bool stop() override;
  std::atomic<int> state{kPending};

 private:
  SystemClock* clock_;
  Key key_;
};

class SystemClock final : public Clock {
 public:
  using Key = SystemTimer::Key;

  TimePoint now() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> after(Duration d, std::function<void()> fn) override {
    auto due = add_saturating(std::chrono::steady_clock::now(), d);
    std::shared_ptr<SystemTimer> timer;
    {
      std::lock_guard lock(mu_);
      // The sequence number keeps keys unique and breaks ties: of two timers due at the same
      // instant, number 7 runs before number 8.
      Key key{due, next_seq_++};
      timer = std::make_shared<SystemTimer>(this, key);
      queue_.emplace(key, Entry{timer, std::move(fn)});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // The thread may be sleeping towards a later deadline; waking it makes it look at the front of
    // the queue again.
    cv_.notify_one();
    return timer;
  }

  void erase(const Key& key) {
    Entry dropped;  // destroyed outside the lock: the callback's captures may call back in
    std::lock_guard lock(mu_);
    auto it = queue_.find(key);
    if (it == queue_.end()) return;
    dropped = std::move(it->second);
    queue_.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<SystemTimer> timer;
    std::function<void()> fn;
  };

  void run() {
    // Timers are due at an instant: without this the kernel may let each wait overrun by its
    // default 50 µs slack, which every debounce window and deadline would pay.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, because erase() may remove this entry while the wait has the mutex released.
      auto due = queue_.begin()->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      Entry e = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      // A stop() can still win after the entry has left the queue; its erase() then finds nothing
      // and the callback is skipped here.
      if (claim(e.timer->state, kFired)) {
        try {
          e.fn();
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "timer callback threw: %s\n", ex.what());
        } catch (...) {
          std::fprintf(stderr, "timer callback threw\n");
        }
      }
      // Destroys the callback before relocking, as its captures may call back into the clock and
      // the mutex is not recursive.
      e = Entry{};
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> queue_;
  uint64_t next_seq_ = 0;
  bool started_ = false;
};

bool SystemTimer::stop() {
  if (!claim(state, kStopped)) return false;
  clock_->erase(key_);
  return true;
}

}  // namespace

Clock& system_clock() {
  // Never destroyed: its thread may still run while static destructors do.
  static SystemClock* const clock = new SystemClock();
  return *clock;
}

// ---- ManualClock ----

struct ManualClock::State {
  using Key = std::pair<TimePoint, uint64_t>;

  class Timer final : public platform::Timer {
   public:
    Timer(std::weak_ptr<State> state, Key key) : state_(std::move(state)), key_(key) {}
    bool stop() override;
    std::atomic<int> state{kPending};

   private:
    // Weak, since the queue in the state owns the timers: a strong pointer would form a cycle. It
    // also lets stop() work after the clock is gone.
    std::weak_ptr<State> state_;
    Key key_;
  };

  struct Entry {
    std::shared_ptr<Timer> timer;
    std::function<void()> fn;
  };

  mutable std::mutex mu;
  TimePoint now;
  uint64_t next_seq = 0;
  std::map<Key, Entry> queue;
  std::recursive_mutex advancing;  // one advance at a time; a callback may advance again
};

bool ManualClock::State::Timer::stop() {
  if (!claim(state, kStopped)) return false;
  if (auto s = state_.lock()) {
    Entry dropped;  // destroyed after the lock is released
    std::lock_guard lock(s->mu);
    auto it = s->queue.find(key_);
    if (it != s->queue.end()) {
      dropped = std::move(it->second);
      s->queue.erase(it);
    }
  }
  return true;
}

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualClock::~ManualClock() {
  // Declared before the lock, so the callbacks that never ran are destroyed after it is released.
  std::map<State::Key, State::Entry> dropped;
  std::lock_guard lock(state_->mu);
  dropped.swap(state_->queue);
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::shared_ptr<Timer> ManualClock::after(Duration d, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  State::Key key{add_saturating(state_->now, d), state_->next_seq++};
  auto timer = std::make_shared<State::Timer>(state_, key);
  state_->queue.emplace(key, State::Entry{timer, std::move(fn)});
  return timer;
}

void ManualClock::advance(Duration d) {
  // Held through set(), which locks it again on this thread, so no other thread can move the clock
  // between reading it and reaching the target.
  std::lock_guard adv(state_->advancing);
  TimePoint target;
  {
    std::lock_guard lock(state_->mu);
    target = add_saturating(state_->now, d);
  }
  set(target);
}

void ManualClock::set(TimePoint t) {
  std::lock_guard adv(state_->advancing);
  // Looks up the front afresh each turn, so a timer added by a callback joins the same advance:
  // moving from 0 to 2.5 s, a callback at 1 s that adds 500 ms gets it run at 1.5 s, before one
  // due at 2 s.
  for (;;) {
    State::Entry e;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->queue.begin();
      if (it == state_->queue.end() || it->first.first > t) {
        if (state_->now < t) state_->now = t;
        return;
      }
      // A timer scheduled with a non-positive delay is due at once; time never moves back.
      if (state_->now < it->first.first) state_->now = it->first.first;
      e = std::move(it->second);
      state_->queue.erase(it);
    }
    if (claim(e.timer->state, kFired)) e.fn();
  }
}

size_t ManualClock::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace malvoss::platform
