// Helpers for the concurrency kit's tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"

namespace malvoss::platform::testutil {

using namespace std::chrono_literals;

// A clock that moves only in advance(); due callbacks run there, in due order, with now()
// reading their due time. (Same contract as ManualClock.)
class TestClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(st_->mu);
    return st_->now;
  }

  std::shared_ptr<Timer> after(Duration d, std::function<void()> fn) override {
    std::lock_guard lk(st_->mu);
    auto t = std::make_shared<Pending>(st_);
    t->due = st_->now + d;
    t->seq = ++st_->seq;
    t->fn = std::move(fn);
    st_->timers.push_back(t);
    return t;
  }

  void advance(Duration d) {
    std::unique_lock lk(st_->mu);
    const TimePoint target = st_->now + d;
    for (;;) {
      auto it = earliest();
      if (it == st_->timers.end() || (*it)->due > target) break;
      auto t = *it;
      st_->timers.erase(it);
      st_->now = std::max(st_->now, t->due);
      auto fn = std::move(t->fn);
      lk.unlock();
      fn();
      lk.lock();
    }
    st_->now = target;
  }

  // Runs the earliest timer `lateness` after its due time, as a busy timer thread would.
  void fire_late(Duration lateness) {
    std::unique_lock lk(st_->mu);
    auto it = earliest();
    if (it == st_->timers.end()) return;
    auto t = *it;
    st_->timers.erase(it);
    st_->now = std::max(st_->now, t->due + lateness);
    auto fn = std::move(t->fn);
    lk.unlock();
    fn();
  }

  std::optional<TimePoint> next_due() const {
    std::lock_guard lk(st_->mu);
    auto it = earliest();
    if (it == st_->timers.end()) return std::nullopt;
    return (*it)->due;
  }

  std::size_t pending() const {
    std::lock_guard lk(st_->mu);
    return st_->timers.size();
  }

 private:
  struct Pending;
  struct State {
    mutable std::mutex mu;
    TimePoint now = TimePoint{} + std::chrono::hours(24 * 365 * 56);
    std::uint64_t seq = 0;
    std::vector<std::shared_ptr<Pending>> timers;
  };
  struct Pending final : Timer {
    explicit Pending(const std::shared_ptr<State>& s) : state(s) {}
    bool stop() override {
      auto st = state.lock();
      if (!st) return false;
      std::lock_guard lk(st->mu);
      auto it = std::find_if(st->timers.begin(), st->timers.end(), [this](auto& t) { return t.get() == this; });
      if (it == st->timers.end()) return false;
      st->timers.erase(it);
      return true;
    }
    std::weak_ptr<State> state;
    TimePoint due;
    std::uint64_t seq = 0;
    std::function<void()> fn;
  };
  // Under st_->mu.
  std::vector<std::shared_ptr<Pending>>::iterator earliest() const {
    return std::min_element(st_->timers.begin(), st_->timers.end(), [](auto& a, auto& b) {
      return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Polls `pred` until it holds; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Starts a coroutine on `ex` and hands back its result as a future.
template <class T>
std::future<T> start(const boost::asio::any_io_executor& ex, Awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
}

}  // namespace malvoss::platform::testutil
