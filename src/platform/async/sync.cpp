/*
 * Lets callers wait for a one-shot flag, for weighted units or for a string key, all through cases
 * that can be polled, armed with a shared WaitCore and disarmed. Arming either completes at once
 * or queues a SyncWaiter; the releasing side later pops that record and must win claim() before it
 * hands anything over. A failed claim means the wait ended another way, so nothing is given. Each
 * state object's mutex guards its queues, and cases and guards share that state by pointer.
 */
#include "platform/async/sync.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace malvoss::platform {
namespace detail {

using WaitList = std::list<std::shared_ptr<SyncWaiter>>;

namespace {

// Queues a new waiter record at the back of `q`.
std::shared_ptr<SyncWaiter> enqueue(WaitList& q, const std::shared_ptr<WaitCore>& core, int idx,
                                    std::int64_t n = 0) {
  auto w = std::make_shared<SyncWaiter>();
  w->core = core;
  w->idx = idx;
  w->n = n;
  q.push_back(w);
  w->queued = true;
  // List iterators stay valid while other elements come and go, so a waiter can later leave from
  // the middle without a search.
  w->it = std::prev(q.end());
  return w;
}

void dequeue(WaitList& q, SyncWaiter& w) {
  // Once popped, the record's iterator refers to an erased node; the flag prevents a second erase.
  if (!w.queued) return;
  q.erase(w.it);
  w.queued = false;
}

// Pops the front waiter.
std::shared_ptr<SyncWaiter> pop(WaitList& q) {
  auto w = std::move(q.front());
  q.pop_front();
  w->queued = false;
  return w;
}

}  // namespace

// ---- Signal ----

struct SignalState {
  mutable std::mutex mu;
  bool fired = false;
  WaitList q;
};

SignalCase::SignalCase(const Signal& s) : st_(s.st_) {}

bool SignalCase::poll() {
  std::lock_guard lk(st_->mu);
  return st_->fired;
}

void SignalCase::arm(const std::shared_ptr<WaitCore>& core, int idx) {
  std::lock_guard lk(st_->mu);
  if (st_->fired) {
    if (core->claim(idx)) core->notify();
    return;
  }
  rec_ = enqueue(st_->q, core, idx);
}

void SignalCase::disarm() {
  if (!rec_) return;
  std::lock_guard lk(st_->mu);
  dequeue(st_->q, *rec_);
}

// ---- Semaphore ----

struct SemaphoreState {
  explicit SemaphoreState(std::int64_t c) : cap(c), avail(c) {}

  // Under mu: admits waiters from the head while their weight fits; drops abandoned ones.
  void grant() {
    while (!q.empty()) {
      const auto& head = q.front();
      // With 1 unit free, a live head wanting 3 stops the loop even if the next wants 1. If that
      // head is abandoned, it is popped, its claim fails without costing units, and the next is
      // admitted.
      if (head->core->fired() == WaitCore::kPending && head->n > avail) return;
      auto w = pop(q);
      if (w->core->claim(w->idx)) {
        avail -= w->n;
        w->core->notify();
      }
    }
  }

  // Under mu: takes `n` units if free and nobody waits ahead.
  bool take(std::int64_t n) {
    // Clears abandoned waiters first; one left at the head would make take() refuse units that are
    // free.
    grant();
    if (!q.empty() || n > avail) return false;
    avail -= n;
    return true;
  }

  std::mutex mu;
  const std::int64_t cap;
  std::int64_t avail;
  WaitList q;
};

Status check_weight(const Semaphore& s, std::int64_t n) {
  if (n < 0) return fail(fmt::format("semaphore: negative weight {}", n));
  // Without this check a weight of 4 on a capacity of 3 would sit at the head and hold back the
  // waiters behind it.
  if (n > s.st_->cap) return fail(fmt::format("semaphore: weight {} exceeds capacity {}", n, s.st_->cap));
  return {};
}

AcquireCase::AcquireCase(Semaphore& s, std::int64_t n) : st_(s.st_), n_(n) {}

bool AcquireCase::poll() {
  std::lock_guard lk(st_->mu);
  return st_->take(n_);
}

void AcquireCase::arm(const std::shared_ptr<WaitCore>& core, int idx) {
  std::lock_guard lk(st_->mu);
  st_->grant();
  if (st_->q.empty() && n_ <= st_->avail) {
    // Claim before subtracting: if another case has won the wait, the units must stay available.
    if (!core->claim(idx)) return;
    st_->avail -= n_;
    core->notify();
    return;
  }
  rec_ = enqueue(st_->q, core, idx, n_);
}

void AcquireCase::disarm() {
  if (!rec_) return;
  std::lock_guard lk(st_->mu);
  dequeue(st_->q, *rec_);
  // It may have held back the waiters behind it.
  st_->grant();
}

// ---- KeyedMutex ----

struct KeyEntry {
  // Points at the map node's own key, which stays put until the entry is erased.
  const std::string* key = nullptr;
  bool held = false;
  std::size_t refs = 0;  // the holder and every waiter
  WaitList q;
};

struct KeyedMutexState {
  // Everything under mu.
  KeyEntry& entry(std::string_view key) {
    auto it = keys.find(key);
    if (it == keys.end()) {
      it = keys.emplace(std::string(key), KeyEntry{}).first;
      it->second.key = &it->first;
    }
    return it->second;
  }

  void drop_ref(KeyEntry& e) {
    // Erasing destroys `e`, so callers must not touch it afterwards. unlock() clears held first,
    // or dropping the last reference would leave the entry behind.
    if (--e.refs == 0 && !e.held) keys.erase(keys.find(*e.key));
  }

  // Hands the lock to the next live waiter, or frees it.
  void unlock(KeyEntry& e) {
    while (!e.q.empty()) {
      auto w = pop(e.q);
      if (w->core->claim(w->idx)) {
        // held stays true, so no newcomer can slip in. The waiter's reference becomes the holder's
        // and the old holder's is dropped: with one waiter, refs goes from 2 to 1.
        w->granted = true;
        w->core->notify();
        drop_ref(e);
        return;
      }
    }
    // Abandoned waiters popped above keep their references until disarm(), so the entry may
    // outlast this call.
    e.held = false;
    drop_ref(e);
  }

  mutable std::mutex mu;
  std::map<std::string, KeyEntry, std::less<>> keys;
};

LockCase::LockCase(KeyedMutex& m, std::string_view key) : st_(m.st_), key_(key) {}

bool LockCase::poll() {
  std::lock_guard lk(st_->mu);
  auto& e = st_->entry(key_);
  if (e.held) return false;
  e.held = true;
  e.refs++;
  entry_ = &e;
  return true;
}

void LockCase::arm(const std::shared_ptr<WaitCore>& core, int idx) {
  std::lock_guard lk(st_->mu);
  auto& e = st_->entry(key_);
  e.refs++;
  entry_ = &e;
  if (e.held) {
    rec_ = enqueue(e.q, core, idx);
    return;
  }
  if (!core->claim(idx)) {
    st_->drop_ref(e);
    entry_ = nullptr;
    return;
  }
  e.held = true;
  // This record is never queued; it marks the lock as granted so that disarm() leaves it in place.
  rec_ = std::make_shared<SyncWaiter>();
  rec_->granted = true;
  core->notify();
}

void LockCase::disarm() {
  if (!rec_) return;
  std::lock_guard lk(st_->mu);
  if (rec_->granted) return;  // ours: take() hands it out
  // Does nothing if unlock() already popped this waiter, but its reference still counts and must
  // be dropped.
  dequeue(entry_->q, *rec_);
  st_->drop_ref(*entry_);
  entry_ = nullptr;
  rec_.reset();
}

KeyedMutex::Guard LockCase::take() {
  auto* e = entry_;
  entry_ = nullptr;
  return KeyedMutex::Guard(st_, e);
}

}  // namespace detail

Signal::Signal() : st_(std::make_shared<detail::SignalState>()) {}

bool Signal::fire() {
  std::lock_guard lk(st_->mu);
  if (st_->fired) return false;
  // Set under the lock that arm() takes, so a waiter is either in the queue drained below or sees
  // the flag and does not queue.
  st_->fired = true;
  while (!st_->q.empty()) {
    auto w = detail::pop(st_->q);
    if (w->core->claim(w->idx)) w->core->notify();
  }
  return true;
}

bool Signal::fired() const {
  std::lock_guard lk(st_->mu);
  return st_->fired;
}

Status Signal::wait(const Context& ctx) const {
  detail::SignalCase c(*this);
  return detail::wait_one(ctx, c);
}

Semaphore::Semaphore(std::int64_t capacity) {
  if (capacity < 0) throw std::invalid_argument(fmt::format("semaphore: negative capacity {}", capacity));
  st_ = std::make_shared<detail::SemaphoreState>(capacity);
}

Status Semaphore::acquire(const Context& ctx, std::int64_t n) {
  if (auto st = detail::check_weight(*this, n); !st) return st;
  detail::AcquireCase c(*this, n);
  return detail::wait_one(ctx, c);
}

bool Semaphore::try_acquire(std::int64_t n) {
  if (!detail::check_weight(*this, n)) return false;
  std::lock_guard lk(st_->mu);
  return st_->take(n);
}

void Semaphore::release(std::int64_t n) {
  std::lock_guard lk(st_->mu);
  // With capacity 3 and 3 available, releasing 1 would make 4, so it throws and leaves the count
  // unchanged.
  if (n < 0 || st_->avail + n > st_->cap) {
    throw std::logic_error(fmt::format("semaphore: release of {} exceeds what is held", n));
  }
  st_->avail += n;
  st_->grant();
}

KeyedMutex::KeyedMutex() : st_(std::make_shared<detail::KeyedMutexState>()) {}

KeyedMutex::Guard& KeyedMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // The key held so far must be released first, since overwriting entry_ would leave it locked.
    unlock();
    st_ = std::move(o.st_);
    entry_ = o.entry_;
    o.entry_ = nullptr;
  }
  return *this;
}

void KeyedMutex::Guard::unlock() {
  if (!entry_) return;
  {
    // The inner scope frees the mutex before st_.reset(), which may destroy the state that
    // contains it.
    std::lock_guard lk(st_->mu);
    st_->unlock(*entry_);
  }
  entry_ = nullptr;
  st_.reset();
}

Result<KeyedMutex::Guard> KeyedMutex::lock(const Context& ctx, std::string_view key) {
  detail::LockCase c(*this, key);
  if (auto st = detail::wait_one(ctx, c); !st) return fail(st.error());
  return c.take();
}

std::optional<KeyedMutex::Guard> KeyedMutex::try_lock(std::string_view key) {
  detail::LockCase c(*this, key);
  if (!c.poll()) return std::nullopt;
  return c.take();
}

std::size_t KeyedMutex::size() const {
  std::lock_guard lk(st_->mu);
  return st_->keys.size();
}

}  // namespace malvoss::platform
