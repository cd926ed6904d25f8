// Waiting on several things at once, from a thread or (through platform/async/async.hpp) a coroutine.
//
//   RecvCase jobs(jobs_chan);
//   RecvCase stop(stop_chan);
//   TimerCase tick(clock, 5s);
//   auto fired = select(ctx, jobs, stop, tick);   // blocks; co_await async_select(...) in a coroutine
//   if (!fired) return fail(fired.error());       // ctx ended: ErrCanceled / ErrDeadlineExceeded
//   if (*fired == 0) handle(*jobs.value);         // value is nullopt when the channel was closed
//
// Exactly one case fires per select. When several are ready at once the choice rotates, so a
// busy case cannot starve the others. A context that is already done wins over ready cases.
//
// Every blocking primitive of this kit (channels, Signal, Semaphore, KeyedMutex, sleeps) is one
// such case underneath; the machinery below is what lets a waiter be a thread or a coroutine.
#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {
namespace detail {

// The rendezvous of one waiting operation. Whoever wins claim() completes the operation (fills
// in its result) and then calls notify(), which wakes the blocked thread or resumes the
// coroutine. Shared by the waiter, the queues it sits in, its context hook and its timer.
class WaitCore {
 public:
  static constexpr int kPending = -1;
  static constexpr int kContextDone = -2;

  // True for the first claimant only; `idx` says which case fired.
  bool claim(int idx) noexcept {
    int expected = kPending;
    return fired_.compare_exchange_strong(expected, idx, std::memory_order_acq_rel);
  }
  int fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  void notify();
  bool notified();
  // Blocks the calling thread until notify().
  void wait();
  // Runs `resume` once notified: at once if it already was, else on the notifying thread.
  void on_notify(std::move_only_function<void()> resume);

 private:
  std::atomic<int> fired_{kPending};
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
  std::move_only_function<void()> resume_;
};

// One thing a select can wait for. A source (channel, semaphore, ...) keeps queued records that
// hold the core; when it can satisfy one it claims the core, fills in the record and notifies.
// Sources skip records whose core another case already claimed.
class Case {
 public:
  virtual ~Case() = default;
  // Forgets the outcome of an earlier select.
  virtual void reset() {}
  // Completes at once if the case is ready; no core involved.
  virtual bool poll() = 0;
  // Under the source's lock: if ready by now, claims `core` for `idx` and completes (or does
  // nothing when the claim fails); otherwise queues a record.
  virtual void arm(const std::shared_ptr<WaitCore>& core, int idx) = 0;
  // Withdraws the record if the source still holds it.
  virtual void disarm() = 0;
  // Takes the outcome after the core fired for this case.
  virtual void collect() {}
  // For a case that waits alone: a context hook that claims the core under the source's lock,
  // for sources whose queued records must stay claimable by others without failing (senders).
  virtual std::function<void()> cancel_hook(const std::shared_ptr<WaitCore>&) { return {}; }
};

// The steps of one select, shared by the blocking and the awaitable form:
// start(); if it returned false, wait for core() to be notified; then finish().
class SelectOp {
 public:
  SelectOp(Context ctx, std::span<Case* const> cases) : ctx_(std::move(ctx)), cases_(cases) {}
  SelectOp(const SelectOp&) = delete;
  SelectOp& operator=(const SelectOp&) = delete;
  // Withdraws from every source if the wait was abandoned (a coroutine destroyed mid-wait).
  ~SelectOp();

  // True when the select completed without waiting.
  bool start();
  const std::shared_ptr<WaitCore>& core() const noexcept { return core_; }
  // The index of the fired case, or the context's error.
  Result<std::size_t> finish();

 private:
  void withdraw();

  Context ctx_;
  std::span<Case* const> cases_;
  std::shared_ptr<WaitCore> core_;
  AfterCancel hook_;
  std::size_t first_ = 0;
  std::size_t armed_ = 0;
  bool withdrawn_ = false;
  std::optional<Result<std::size_t>> result_;
};

Result<std::size_t> select_blocking(const Context& ctx, std::span<Case* const> cases);

// Waits for one case alone; Status form of the common single-operation wait.
inline Status wait_one(const Context& ctx, Case& c) {
  Case* list[] = {&c};
  auto r = select_blocking(ctx, list);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace detail

template <class C>
concept SelectCase = std::derived_from<C, detail::Case>;

// Fires `d` after the select starts waiting, measured on `clock`. Each select restarts it.
// Given a time point instead, it fires when `clock` reaches it, however late the select starts.
class TimerCase final : public detail::Case {
 public:
  TimerCase(Clock& clock, Duration d) : clock_(clock), d_(d) {}
  TimerCase(Clock& clock, TimePoint deadline) : clock_(clock), deadline_(deadline) {}

  bool poll() override { return deadline_ ? clock_.now() >= *deadline_ : d_ <= Duration::zero(); }
  void arm(const std::shared_ptr<detail::WaitCore>& core, int idx) override;
  void disarm() override;

 private:
  Clock& clock_;
  Duration d_{};
  std::optional<TimePoint> deadline_;
  std::shared_ptr<Timer> timer_;
};

// Blocks until one case fires or `ctx` ends; returns the fired case's position in the list.
template <SelectCase... Cases>
Result<std::size_t> select(const Context& ctx, Cases&... cases) {
  static_assert(sizeof...(Cases) > 0, "select needs at least one case; use ctx.wait() for none");
  detail::Case* list[] = {static_cast<detail::Case*>(&cases)...};
  return detail::select_blocking(ctx, list);
}

// Sleeps `d` on `clock`, or until `ctx` ends (then returns its error).
Status sleep_for(const Context& ctx, Clock& clock, Duration d);

}  // namespace malvoss::platform
