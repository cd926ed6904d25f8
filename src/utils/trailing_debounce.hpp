// Keyed trailing debouncer: collects values per key and hands them to a handler once the key has
// been quiet for a window, merging the values that arrived meanwhile.
//
// For each key at most one handler call runs at a time; values that arrive while it runs are
// merged and handled right after it (or when their own window ends, if it has not yet). Keys are
// independent. The clock's timer only hands the key to the executor (a process-wide blocking pool
// by default), so a slow handler never holds up other timers of the process; handlers run there,
// never under the debouncer's lock. The merge function runs under the lock, so it must be quick
// and must not call the debouncer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::utils {

template <class T>
using DebouncedHandler = std::function<platform::Status(const platform::Context&, T)>;
using ErrorHandler = std::function<void(const platform::Context&, const platform::Error&)>;
template <class T>
using MergeFunc = std::function<T(T pending, T incoming)>;

// Runs handed-off work on some thread other than the caller's (tests may run it in place).
using Executor = std::function<void(std::move_only_function<void()>)>;
// Hands work to a process-wide blocking pool (made on first use, never torn down).
Executor pool_executor();

template <class T>
class TrailingDebouncer;

// Fails with "debounce window must be positive" or "debounced handler is required".
// `on_error` and `merge` may be empty; without `merge` only the latest value of a key survives.
template <class T>
platform::Result<std::unique_ptr<TrailingDebouncer<T>>> new_trailing_debouncer(
    platform::Duration window, DebouncedHandler<T> handler, ErrorHandler on_error = nullptr,
    MergeFunc<T> merge = nullptr, platform::Clock& clock = platform::system_clock(),
    Executor executor = nullptr);

template <class T>
class TrailingDebouncer {
 public:
  // Closes the debouncer; a handler that is running finishes on its own thread.
  ~TrailingDebouncer() { close(); }
  TrailingDebouncer(const TrailingDebouncer&) = delete;
  TrailingDebouncer& operator=(const TrailingDebouncer&) = delete;

  // Submits `value` for `key` and restarts the key's window. Never waits for the handler. The
  // handler gets the context of the latest call. Ignored after close().
  void call(const platform::Context& ctx, std::string key, T value) {
    core_->call(ctx, std::move(key), std::move(value));
  }

  // The values waiting to be handled, one per key that has one, in no particular order.
  std::vector<T> pending_values() const { return core_->pending_values(); }

  // Stops the windows and discards the values of idle keys. A key whose handler is running
  // still gets the value that was pending before the close. Idempotent.
  void close() { core_->close(); }

 private:
  struct Entry {
    platform::Context ctx = platform::Context::background();
    std::optional<T> pending;
    std::shared_ptr<platform::Timer> timer;
    std::uint64_t seq = 0;
    bool running = false;
  };

  struct Core : std::enable_shared_from_this<Core> {
    platform::Duration window;
    DebouncedHandler<T> handler;
    ErrorHandler on_error;
    MergeFunc<T> merge;
    platform::Clock* clock;
    Executor executor;

    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
    bool closed = false;

    void call(const platform::Context& ctx, std::string key, T value) {
      std::lock_guard lk(mu);
      if (closed) return;
      Entry& e = entries[key];
      e.ctx = ctx;
      if (e.pending && merge) {
        e.pending = merge(std::move(*e.pending), std::move(value));
      } else {
        e.pending = std::move(value);
      }
      std::uint64_t seq = ++e.seq;
      if (e.timer) e.timer->stop();
      // The timer holds the core weakly: a destroyed debouncer's late wake-ups do nothing.
      std::weak_ptr<Core> weak = this->shared_from_this();
      e.timer = clock->after(window, [weak, key = std::move(key), seq]() mutable {
        auto core = weak.lock();
        if (!core) return;
        core->executor([core, key = std::move(key), seq] { core->flush(key, seq); });
      });
    }

    void flush(const std::string& key, std::uint64_t seq) {
      std::unique_lock lk(mu);
      auto it = entries.find(key);
      if (it == entries.end() || it->second.seq != seq) return;  // a newer call restarted the window
      Entry& e = it->second;
      e.timer.reset();
      if (e.running || !e.pending) return;  // the running handler picks the value up
      for (;;) {
        platform::Context ctx = e.ctx;
        T value = std::move(*e.pending);
        e.pending.reset();
        e.running = true;
        lk.unlock();
        run(ctx, std::move(value));
        lk.lock();
        // `e` is still good: a running entry is never erased, and rehashing keeps references.
        e.running = false;
        if (e.pending && !e.timer) continue;  // arrived meanwhile and its window already passed
        if (!e.pending && !e.timer) entries.erase(key);
        return;
      }
    }

    void run(const platform::Context& ctx, T value) {
      std::optional<platform::Error> err;
      try {
        auto st = handler(ctx, std::move(value));
        if (!st) err = st.error();
      } catch (const std::exception& ex) {
        err = platform::Error::make(std::string("debounced handler threw: ") + ex.what());
      } catch (...) {
        err = platform::Error::make("debounced handler threw");
      }
      if (err && on_error) {
        try {
          on_error(ctx, *err);
        } catch (...) {
          // The error handler's own failure has nowhere further to go.
        }
      }
    }

    std::vector<T> pending_values() const {
      std::lock_guard lk(mu);
      std::vector<T> out;
      for (const auto& [key, e] : entries) {
        if (e.pending) out.push_back(*e.pending);
      }
      return out;
    }

    void close() {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.timer) {
          it->second.timer->stop();
          it->second.timer.reset();
        }
        if (it->second.running) {
          ++it;
        } else {
          it = entries.erase(it);
        }
      }
    }
  };

  explicit TrailingDebouncer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  template <class U>
  friend platform::Result<std::unique_ptr<TrailingDebouncer<U>>> new_trailing_debouncer(
      platform::Duration, DebouncedHandler<U>, ErrorHandler, MergeFunc<U>, platform::Clock&, Executor);

  std::shared_ptr<Core> core_;
};

template <class T>
platform::Result<std::unique_ptr<TrailingDebouncer<T>>> new_trailing_debouncer(
    platform::Duration window, DebouncedHandler<T> handler, ErrorHandler on_error, MergeFunc<T> merge,
    platform::Clock& clock, Executor executor) {
  if (window <= platform::Duration::zero()) return platform::fail("debounce window must be positive");
  if (!handler) return platform::fail("debounced handler is required");
  auto core = std::make_shared<typename TrailingDebouncer<T>::Core>();
  core->window = window;
  core->handler = std::move(handler);
  core->on_error = std::move(on_error);
  core->merge = std::move(merge);
  core->clock = &clock;
  core->executor = executor ? std::move(executor) : pool_executor();
  return std::unique_ptr<TrailingDebouncer<T>>(new TrailingDebouncer<T>(std::move(core)));
}

}  // namespace malvoss::utils
