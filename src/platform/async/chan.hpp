// Chan<T>: a bounded FIFO channel between threads and coroutines, mixed freely.
//
// A Chan is a handle: copies share one channel. Capacity 0 makes an unbuffered channel (a send
// completes only when a receiver takes the value). Blocked senders and receivers are served in
// arrival order. After close(), receivers drain what is buffered and then get ErrChanClosed;
// sends fail with ErrChanClosed, including the ones blocked at the time of close().
//
// Blocking forms are members; the awaitable forms are async_send / async_recv in
// platform/async/async.hpp. A context that is already done fails an operation even if it could
// complete.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/async/select.hpp"

namespace malvoss::platform {

// Returned by send on a closed channel and by recv on a closed, drained one.
inline const Error ErrChanClosed = Error::make("channel closed");

template <class T>
class Chan;

namespace detail {
struct ChanAccess;

// How long a blocking receive watches an empty channel before it parks.
inline constexpr auto kRecvSpin = std::chrono::microseconds(4);

// A channel's lock: held for a few queue operations at a time, so a thread that finds it
// taken retries for a moment before it sleeps (a futex wait and wake for both sides).
class ChanMutex {
 public:
  void lock() {
    for (int i = 0; i < 64; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A channel's buffered values in order: a ring that grows by doubling and keeps its room, so
// that a value passing through allocates nothing (a deque takes a block per value once values
// pass 256 bytes).
template <class T>
class ChanRing {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& front() { return *slots_[head_]; }
  void push_back(T&& v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(v));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> next(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) next[i].emplace(std::move(*slots_[(head_ + i) & (slots_.size() - 1)]));
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;  // a power of two of them
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Spins until `ready` is set or kRecvSpin has passed.
inline void watch_ready(const std::atomic<bool>& ready) {
  const auto until = std::chrono::steady_clock::now() + kRecvSpin;
  for (unsigned i = 1; !ready.load(std::memory_order_acquire); ++i) {
    if ((i & 7) == 0 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

template <class T>
struct ChanState {
  struct Recv {
    std::shared_ptr<WaitCore> core;
    int idx = 0;
    std::optional<T> slot;  // the value, or nullopt for "closed"
    bool queued = false;
    typename std::list<std::shared_ptr<Recv>>::iterator it;
  };
  struct Send {
    std::shared_ptr<WaitCore> core;
    int idx = 0;
    std::optional<T> value;
    bool closed = false;
    bool queued = false;
    typename std::list<std::shared_ptr<Send>>::iterator it;
  };

  explicit ChanState(std::size_t c) : cap(c) {}

  // Everything below runs under mu.
  //
  // Queued senders are only ever claimed under mu (their context hook takes mu too), so every
  // sender in sendq is live. Queued receivers may belong to a select that another source has
  // already claimed; those are skipped and dropped.

  // Gives `v` to the first live waiting receiver; moves from `v` only on success. With `wake`,
  // the receiver is left for the caller to notify once `mu` is released, so that it does not
  // wake only to block on `mu`.
  bool hand_to_receiver(T& v, std::shared_ptr<WaitCore>* wake = nullptr) {
    while (!recvq.empty()) {
      auto r = std::move(recvq.front());
      recvq.pop_front();
      r->queued = false;
      if (r->core->claim(r->idx)) {
        r->slot.emplace(std::move(v));
        if (wake != nullptr) {
          *wake = r->core;
        } else {
          r->core->notify();
        }
        return true;
      }
    }
    return false;
  }

  bool can_recv() const { return !buf.empty() || !sendq.empty() || closed; }
  // Keeps `ready` in step with can_recv(); called after every change that may alter it.
  void note_ready() { set_ready(can_recv()); }
  // Written only on a change: a receiver watching it would lose its copy of the line each time.
  void set_ready(bool v) {
    if (ready.load(std::memory_order_relaxed) != v) ready.store(v, std::memory_order_release);
  }

  // Precondition: can_recv(). `out` becomes nullopt when the channel is closed and drained.
  void recv_now(std::optional<T>& out) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      if (!sendq.empty()) buf.push_back(take_sender());
      note_ready();
      return;
    }
    if (!sendq.empty()) {
      out.emplace(take_sender());
      note_ready();
      return;
    }
    out.reset();
  }

  T take_sender() {
    auto s = std::move(sendq.front());
    sendq.pop_front();
    s->queued = false;
    [[maybe_unused]] bool claimed = s->core->claim(s->idx);
    assert(claimed);
    T v = std::move(*s->value);
    s->core->notify();
    return v;
  }

  // Non-blocking send; moves from `v` only on success. `wake` as for hand_to_receiver.
  bool try_send(T& v, std::shared_ptr<WaitCore>* wake = nullptr) {
    if (closed) return false;
    if (hand_to_receiver(v, wake)) return true;
    if (buf.size() < cap) {
      buf.push_back(std::move(v));
      set_ready(true);
      return true;
    }
    return false;
  }

  bool close() {
    if (closed) return false;
    closed = true;
    set_ready(true);
    while (!recvq.empty()) {
      auto r = std::move(recvq.front());
      recvq.pop_front();
      r->queued = false;
      if (r->core->claim(r->idx)) {
        r->slot.reset();
        r->core->notify();
      }
    }
    while (!sendq.empty()) {
      auto s = std::move(sendq.front());
      sendq.pop_front();
      s->queued = false;
      if (s->core->claim(s->idx)) {
        s->closed = true;
        s->core->notify();
      }
    }
    return true;
  }

  ChanMutex mu;
  const std::size_t cap;
  ChanRing<T> buf;
  bool closed = false;
  std::list<std::shared_ptr<Recv>> recvq;
  std::list<std::shared_ptr<Send>> sendq;
  // can_recv() as last seen under mu, readable without it: what a receiver about to park
  // watches for a while. Only a hint; whatever it says is checked again under mu.
  std::atomic<bool> ready{false};
};

// The send side; only ever waits alone (sends are not select cases).
template <class T>
class SendCase final : public Case {
 public:
  using State = ChanState<T>;
  SendCase(std::shared_ptr<State> st, T v) : st_(std::move(st)), value_(std::move(v)) {}

  // Set after the case completed: the channel was closed and the value not sent.
  bool closed = false;

  bool poll() override {
    std::lock_guard lk(st_->mu);
    if (st_->closed) {
      closed = true;
      return true;
    }
    return st_->try_send(*value_);
  }

  void arm(const std::shared_ptr<WaitCore>& core, int idx) override {
    std::lock_guard lk(st_->mu);
    rec_ = std::make_shared<typename State::Send>();
    rec_->core = core;
    rec_->idx = idx;
    if (st_->closed) {
      rec_->closed = true;
    } else if (!st_->try_send(*value_)) {
      rec_->value = std::move(value_);
      st_->sendq.push_back(rec_);
      rec_->queued = true;
      rec_->it = std::prev(st_->sendq.end());
      st_->note_ready();
      return;
    }
    // Alone in its select and not yet visible to anyone, so the claim cannot fail.
    core->claim(idx);
    core->notify();
  }

  void disarm() override {
    if (!rec_) return;
    // Whoever completed this case took its record off the queue first: no need for the lock,
    // which the completing thread may still hold.
    if (rec_->core->fired() == rec_->idx) return;
    std::lock_guard lk(st_->mu);
    if (rec_->queued) {
      st_->sendq.erase(rec_->it);
      rec_->queued = false;
      st_->note_ready();
    }
  }

  void collect() override { closed = rec_->closed; }

  std::function<void()> cancel_hook(const std::shared_ptr<WaitCore>& core) override {
    if (!rec_) return {};
    return [st = st_, rec = rec_, core] {
      std::lock_guard lk(st->mu);
      if (!core->claim(WaitCore::kContextDone)) return;
      if (rec->queued) {
        st->sendq.erase(rec->it);
        rec->queued = false;
        st->note_ready();
      }
      core->notify();
    };
  }

 private:
  std::shared_ptr<State> st_;
  std::optional<T> value_;
  std::shared_ptr<typename State::Send> rec_;
};

template <class T>
Status send_result(const Result<std::size_t>& fired, const SendCase<T>& c) {
  if (!fired) return fail(fired.error());
  if (c.closed) return fail(ErrChanClosed);
  return {};
}

template <class T>
Result<T> recv_result(const Result<std::size_t>& fired, std::optional<T>& value) {
  if (!fired) return fail(fired.error());
  if (!value) return fail(ErrChanClosed);
  return std::move(*value);
}

}  // namespace detail

// Select case: receive one value from a channel.
template <class T>
class RecvCase final : public detail::Case {
 public:
  explicit RecvCase(const Chan<T>& ch) : st_(ch.st_) {}

  // Set when this case fired: the value, or nullopt when the channel was closed and drained.
  std::optional<T> value;

  void reset() override {
    value.reset();
    rec_.reset();
  }

  bool poll() override {
    std::lock_guard lk(st_->mu);
    if (!st_->can_recv()) return false;
    st_->recv_now(value);
    return true;
  }

  void arm(const std::shared_ptr<detail::WaitCore>& core, int idx) override {
    std::lock_guard lk(st_->mu);
    rec_ = std::make_shared<Rec>();
    rec_->core = core;
    rec_->idx = idx;
    if (st_->can_recv()) {
      // Another case of the same select may have fired meanwhile; then leave the value be.
      if (!core->claim(idx)) return;
      st_->recv_now(rec_->slot);
      core->notify();
      return;
    }
    st_->recvq.push_back(rec_);
    rec_->queued = true;
    rec_->it = std::prev(st_->recvq.end());
  }

  void disarm() override {
    if (!rec_) return;
    // Whoever completed this case took its record off the queue first: no need for the lock,
    // which the completing thread may still hold.
    if (rec_->core->fired() == rec_->idx) return;
    std::lock_guard lk(st_->mu);
    if (rec_->queued) {
      st_->recvq.erase(rec_->it);
      rec_->queued = false;
    }
  }

  void collect() override { value = std::move(rec_->slot); }

 private:
  using Rec = typename detail::ChanState<T>::Recv;
  std::shared_ptr<detail::ChanState<T>> st_;
  std::shared_ptr<Rec> rec_;
};

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : st_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Sends without waiting. False (and `v` untouched) when the buffer is full, no receiver is
  // waiting, or the channel is closed.
  bool try_send(T&& v) const {
    std::shared_ptr<detail::WaitCore> wake;
    bool sent = false;
    {
      std::lock_guard lk(st_->mu);
      sent = st_->try_send(v, &wake);
    }
    if (wake) wake->notify();
    return sent;
  }
  bool try_send(const T& v) const {
    T copy(v);
    return try_send(std::move(copy));
  }

  // Receives without waiting: nullopt when nothing is buffered or the channel is closed.
  std::optional<T> try_recv() const {
    std::lock_guard lk(st_->mu);
    if (st_->buf.empty() && st_->sendq.empty()) return std::nullopt;
    std::optional<T> out;
    st_->recv_now(out);
    return out;
  }

  // Blocks until the value is taken (or buffered), the channel is closed, or ctx ends.
  Status send(const Context& ctx, T v) const {
    detail::SendCase<T> c(st_, std::move(v));
    detail::Case* list[] = {&c};
    return detail::send_result(detail::select_blocking(ctx, list), c);
  }

  // Blocks until a value arrives, the channel is closed and drained, or ctx ends. A receiver
  // finding nothing watches the channel for up to kRecvSpin before it parks: a producer a
  // little slower than its consumer would otherwise wake it (a futex call, a context switch
  // on both sides) for every value.
  Result<T> recv(const Context& ctx) const {
    if (!st_->ready.load(std::memory_order_acquire)) detail::watch_ready(st_->ready);
    RecvCase<T> c(*this);
    detail::Case* list[] = {&c};
    return detail::recv_result(detail::select_blocking(ctx, list), c.value);
  }

  // Sends the values in order, as send() would one by one, but placing as many as fit under one
  // lock and waking each waiting receiver once; it waits (as send does) only while the channel is
  // full. On an error (closed, or ctx ended while waiting) the values from the first one not
  // sent on were not sent; the one it waited with has been moved from, the rest are untouched.
  Status send_all(const Context& ctx, std::span<T> vs) const {
    std::size_t i = 0;
    std::vector<std::shared_ptr<detail::WaitCore>> wakes;
    while (i < vs.size()) {
      if (auto e = ctx.err()) return fail(*e);
      {
        std::lock_guard lk(st_->mu);
        if (st_->closed) return fail(ErrChanClosed);
        for (; i < vs.size(); ++i) {
          std::shared_ptr<detail::WaitCore> wake;
          if (!st_->try_send(vs[i], &wake)) break;
          if (wake) wakes.push_back(std::move(wake));
        }
      }
      for (auto& w : wakes) w->notify();
      wakes.clear();
      if (i == vs.size()) break;
      // Full: wait for room with the next value, then place the rest in bulk again.
      if (auto s = send(ctx, std::move(vs[i])); !s) return s;
      ++i;
    }
    return {};
  }

  // Receives like recv(), then takes every further value already waiting (buffered or held by
  // blocked senders), up to `max` values in all; they are appended to `out` in channel order.
  // ErrChanClosed when the channel is closed and drained.
  Status recv_all(const Context& ctx, std::vector<T>& out, std::size_t max) const {
    auto first = recv(ctx);
    if (!first) return fail(first.error());
    out.push_back(std::move(*first));
    std::lock_guard lk(st_->mu);
    for (std::size_t n = 1; n < max && (!st_->buf.empty() || !st_->sendq.empty()); ++n) {
      std::optional<T> v;
      st_->recv_now(v);
      out.push_back(std::move(*v));
    }
    return {};
  }

  // Closes the channel; true for the call that closed it.
  bool close() const {
    std::lock_guard lk(st_->mu);
    return st_->close();
  }

 private:
  friend class RecvCase<T>;
  friend struct detail::ChanAccess;
  std::shared_ptr<detail::ChanState<T>> st_;
};

namespace detail {
// For the awaitable forms in platform/async/async.hpp.
struct ChanAccess {
  template <class T>
  static const std::shared_ptr<ChanState<T>>& state(const Chan<T>& ch) noexcept {
    return ch.st_;
  }
};
}  // namespace detail

}  // namespace malvoss::platform
