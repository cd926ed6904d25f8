// Keyed trailing debouncer that hands expiries over together: values collected per key go to the
// handler once the key has been quiet for a window, merged with what arrived meanwhile, and every
// key whose window has passed by then goes in the same handler call.
//
// One clock timer, armed for the earliest end of a window, serves all keys, so a call touches the
// clock only when no earlier timer is armed (a burst of calls costs the clock nothing after the
// first). When it fires, the executor drains: it hands every expired key to the handler, and keeps
// doing so while keys expire during the handler call, before it arms the timer again. At most one
// handler call runs at a time, never under the debouncer's lock; a value that arrives for a key
// while that key is being handled waits for its own window. The merge function runs under the
// lock, so it must be quick and must not call the debouncer; the handler may call it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "utils/trailing_debounce.hpp"

namespace malvoss::utils {

// A key whose window has passed, with the context of its latest call and its merged value.
template <class T>
struct Expired {
  std::string key;
  platform::Context ctx;
  T value;
};

// Gets the keys that expired together, in the order their windows ended (calls made at the same
// instant: in call order). What it throws is dropped.
template <class T>
using ExpiredHandler = std::function<void(std::vector<Expired<T>>)>;

template <class T>
class BatchDebouncer;

// Fails with "debounce window must be positive" or "debounced handler is required". Without
// `merge` only the latest value of a key survives. Without `executor` the drains run on a
// process-wide blocking pool.
template <class T>
platform::Result<std::unique_ptr<BatchDebouncer<T>>> new_batch_debouncer(
    platform::Duration window, ExpiredHandler<T> handler, MergeFunc<T> merge = nullptr,
    platform::Clock& clock = platform::system_clock(), Executor executor = nullptr);

template <class T>
class BatchDebouncer {
 public:
  // Closes the debouncer; a handler call that is running finishes on its own thread.
  ~BatchDebouncer() { close(); }
  BatchDebouncer(const BatchDebouncer&) = delete;
  BatchDebouncer& operator=(const BatchDebouncer&) = delete;

  // Submits `value` for `key` and restarts the key's window. Never waits for the handler. The
  // handler gets the context of the latest call. Ignored after close().
  void call(const platform::Context& ctx, std::string key, T value) {
    core_->call(ctx, std::move(key), std::move(value));
  }

  // The values waiting for their window to pass, one per key, in no particular order.
  std::vector<T> pending_values() const { return core_->pending_values(); }

  // Stops the timer and discards every waiting value; later calls are ignored. A handler call
  // that is running finishes. Idempotent.
  void close() { core_->close(); }

 private:
  struct Entry {
    platform::Context ctx;
    T value;
    platform::Duration due;  // on the core's time line (see mark())
    std::uint64_t seq;       // of the latest call, to order windows that end at the same instant
  };

  struct Core : std::enable_shared_from_this<Core> {
    platform::Duration window;
    ExpiredHandler<T> handler;
    MergeFunc<T> merge;
    platform::Clock* clock;
    Executor executor;
    bool steady = false;  // the system clock: windows are measured on the monotonic clock
    std::uint64_t calls = 0;

    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
    bool closed = false;
    bool draining = false;  // a drain is scheduled or running; it arms the timer when it ends
    bool armed = false;
    platform::Duration armed_for{};
    std::uint64_t generation = 0;  // of the armed timer
    std::shared_ptr<platform::Timer> timer;

    // Now on the time line of the windows: the wall clock can step, the clock's timers do not.
    platform::Duration mark() const {
      if (steady) {
        return std::chrono::duration_cast<platform::Duration>(std::chrono::steady_clock::now().time_since_epoch());
      }
      return std::chrono::duration_cast<platform::Duration>(clock->now().time_since_epoch());
    }

    void call(const platform::Context& ctx, std::string key, T value) {
      std::lock_guard lk(mu);
      if (closed) return;
      const platform::Duration due = mark() + window;
      const std::uint64_t seq = ++calls;
      auto it = entries.find(key);
      if (it == entries.end()) {
        entries.emplace(std::move(key), Entry{ctx, std::move(value), due, seq});
      } else {
        Entry& e = it->second;
        e.ctx = ctx;
        e.value = merge ? merge(std::move(e.value), std::move(value)) : std::move(value);
        e.due = due;
        e.seq = seq;
      }
      if (!draining) arm_locked(due);
    }

    // Makes sure the timer fires no later than `due`.
    void arm_locked(platform::Duration due) {
      if (closed || (armed && armed_for <= due)) return;
      if (timer) timer->stop();
      armed = true;
      armed_for = due;
      const std::uint64_t gen = ++generation;
      // The timer holds the core weakly: a destroyed debouncer's late wake-up does nothing.
      std::weak_ptr<Core> weak = this->shared_from_this();
      timer = clock->after(std::max(platform::Duration::zero(), due - mark()), [weak, gen] {
        if (auto core = weak.lock()) core->fired(gen);
      });
    }

    void fired(std::uint64_t gen) {
      {
        std::lock_guard lk(mu);
        if (gen == generation) {
          armed = false;
          timer.reset();
        }
        if (closed || draining) return;
        draining = true;
      }
      executor([core = this->shared_from_this()] { core->drain(); });
    }

    void drain() {
      std::unique_lock lk(mu);
      for (;;) {
        if (closed) {
          draining = false;
          return;
        }
        const platform::Duration now = mark();
        platform::Duration next = platform::Duration::max();
        std::vector<typename std::unordered_map<std::string, Entry>::iterator> due;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          if (it->second.due <= now) {
            due.push_back(it);
          } else {
            next = std::min(next, it->second.due);
          }
        }
        if (due.empty()) {
          draining = false;
          if (next != platform::Duration::max()) arm_locked(next);
          return;
        }
        std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
          return a->second.due != b->second.due ? a->second.due < b->second.due : a->second.seq < b->second.seq;
        });
        std::vector<Expired<T>> expired;
        expired.reserve(due.size());
        for (auto it : due) {
          expired.push_back(Expired<T>{it->first, std::move(it->second.ctx), std::move(it->second.value)});
          entries.erase(it);
        }
        lk.unlock();
        try {
          handler(std::move(expired));
        } catch (...) {
          // The handler owns its errors; one that escapes must not stop the drains.
        }
        lk.lock();
      }
    }

    std::vector<T> pending_values() const {
      std::lock_guard lk(mu);
      std::vector<T> out;
      out.reserve(entries.size());
      for (const auto& [key, e] : entries) out.push_back(e.value);
      return out;
    }

    void close() {
      std::shared_ptr<platform::Timer> stopped;
      std::unordered_map<std::string, Entry> dropped;  // destroyed outside the lock
      {
        std::lock_guard lk(mu);
        if (closed) return;
        closed = true;
        armed = false;
        stopped = std::move(timer);
        dropped.swap(entries);
      }
      if (stopped) stopped->stop();
    }
  };

  explicit BatchDebouncer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  template <class U>
  friend platform::Result<std::unique_ptr<BatchDebouncer<U>>> new_batch_debouncer(platform::Duration,
                                                                                  ExpiredHandler<U>, MergeFunc<U>,
                                                                                  platform::Clock&, Executor);

  std::shared_ptr<Core> core_;
};

template <class T>
platform::Result<std::unique_ptr<BatchDebouncer<T>>> new_batch_debouncer(platform::Duration window,
                                                                         ExpiredHandler<T> handler,
                                                                         MergeFunc<T> merge, platform::Clock& clock,
                                                                         Executor executor) {
  if (window <= platform::Duration::zero()) return platform::fail("debounce window must be positive");
  if (!handler) return platform::fail("debounced handler is required");
  auto core = std::make_shared<typename BatchDebouncer<T>::Core>();
  core->window = window;
  core->handler = std::move(handler);
  core->merge = std::move(merge);
  core->clock = &clock;
  core->steady = &clock == &platform::system_clock();
  core->executor = executor ? std::move(executor) : pool_executor();
  return std::unique_ptr<BatchDebouncer<T>>(new BatchDebouncer<T>(std::move(core)));
}

}  // namespace malvoss::utils
