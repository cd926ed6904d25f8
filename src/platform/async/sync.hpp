// Synchronisation for threads and coroutines alike: a one-shot Signal, a weighted Semaphore with
// cancellable acquire, and a KeyedMutex (one lock per string key).
//
// Blocking forms are members; the awaitable forms (async_wait, async_acquire, async_lock) are
// in platform/async/async.hpp. Every wait honours its Context: when the context ends first, the wait
// returns ErrCanceled or ErrDeadlineExceeded. A context that is already done fails a wait even
// if it could complete. Like std::mutex, these objects are neither copied nor moved, and must
// outlive the calls that wait on them. For "once", std::call_once serves.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/async/select.hpp"

namespace malvoss::platform {

class Signal;
class Semaphore;
class KeyedMutex;

namespace detail {

struct SignalState;
struct SemaphoreState;
struct KeyedMutexState;
struct KeyEntry;

// A waiter queued in a Signal, Semaphore or KeyedMutex.
struct SyncWaiter {
  std::shared_ptr<WaitCore> core;
  int idx = 0;
  std::int64_t n = 0;     // semaphore weight
  bool queued = false;
  bool granted = false;   // keyed mutex: the lock was handed over to this waiter
  std::list<std::shared_ptr<SyncWaiter>>::iterator it;
};

class SignalCase final : public Case {
 public:
  explicit SignalCase(const Signal& s);
  bool poll() override;
  void arm(const std::shared_ptr<WaitCore>& core, int idx) override;
  void disarm() override;

 private:
  std::shared_ptr<SignalState> st_;
  std::shared_ptr<SyncWaiter> rec_;
};

class AcquireCase final : public Case {
 public:
  // `n` must already be checked against the capacity.
  AcquireCase(Semaphore& s, std::int64_t n);
  bool poll() override;
  void arm(const std::shared_ptr<WaitCore>& core, int idx) override;
  void disarm() override;

 private:
  std::shared_ptr<SemaphoreState> st_;
  std::int64_t n_;
  std::shared_ptr<SyncWaiter> rec_;
};

class LockCase;

// Checks a semaphore request; an error for a weight that could never be granted.
Status check_weight(const Semaphore& s, std::int64_t n);

}  // namespace detail

// Fires once; every waiter, present and future, then passes.
class Signal {
 public:
  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // True for the call that fired it.
  bool fire();
  bool fired() const;
  Status wait(const Context& ctx) const;

 private:
  friend class detail::SignalCase;
  std::shared_ptr<detail::SignalState> st_;
};

// A counting semaphore with weights. Waiters are admitted in arrival order: a large request at
// the head holds back smaller ones behind it, so it cannot starve.
class Semaphore {
 public:
  explicit Semaphore(std::int64_t capacity);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` units. Fails at once when n is negative or larger than the capacity.
  Status acquire(const Context& ctx, std::int64_t n = 1);
  // Takes `n` units only if they are free and nobody is waiting.
  bool try_acquire(std::int64_t n = 1);
  // Returns `n` units; releasing more than was acquired throws std::logic_error.
  void release(std::int64_t n = 1);

 private:
  friend class detail::AcquireCase;
  friend Status detail::check_weight(const Semaphore&, std::int64_t);
  std::shared_ptr<detail::SemaphoreState> st_;
};

// Mutual exclusion per key. A key's entry exists only while the key is held or waited for.
// Waiters for one key are served in arrival order; different keys never block each other.
class KeyedMutex {
 public:
  // Holds one key until destroyed or unlock()ed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)), entry_(o.entry_) { o.entry_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }

    void unlock();
    bool owns_lock() const noexcept { return entry_ != nullptr; }

   private:
    friend class KeyedMutex;
    friend class detail::LockCase;
    Guard(std::shared_ptr<detail::KeyedMutexState> st, detail::KeyEntry* entry)
        : st_(std::move(st)), entry_(entry) {}
    std::shared_ptr<detail::KeyedMutexState> st_;
    detail::KeyEntry* entry_ = nullptr;
  };

  KeyedMutex();
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  Result<Guard> lock(const Context& ctx, std::string_view key);
  std::optional<Guard> try_lock(std::string_view key);
  // Keys currently held or waited for.
  std::size_t size() const;

 private:
  friend class detail::LockCase;
  std::shared_ptr<detail::KeyedMutexState> st_;
};

namespace detail {

class LockCase final : public Case {
 public:
  LockCase(KeyedMutex& m, std::string_view key);
  bool poll() override;
  void arm(const std::shared_ptr<WaitCore>& core, int idx) override;
  void disarm() override;
  // The lock, once this case fired.
  KeyedMutex::Guard take();

 private:
  std::shared_ptr<KeyedMutexState> st_;
  std::string key_;
  KeyEntry* entry_ = nullptr;
  std::shared_ptr<SyncWaiter> rec_;
};

}  // namespace detail
}  // namespace malvoss::platform
