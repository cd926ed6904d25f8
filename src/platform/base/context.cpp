#include "platform/base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace malvoss::platform {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  // Made by the first thread that waits, under `mu`, and kept to the end: most contexts end with
  // nobody waiting on them, and then making, signalling and destroying one is wasted.
  std::unique_ptr<std::condition_variable> cv;
  // ErrCanceled or ErrDeadlineExceeded once ended, by address: those never die, and copying one
  // would count references on a line that every request's end writes.
  const Error* err = nullptr;
  // Set (release) once `err` is; lets done() and err() of a live context skip the lock, which
  // per-write checks on busy connections would otherwise take every time.
  std::atomic<bool> ended{false};
  // Nanoseconds since the steady epoch; kNoDeadline when none. Written before the state is
  // shared, so lock-free reads see it. The deadline thread is told of it only once someone waits
  // on the context or registers a hook (`arm_locked`); until then done() and err() compare it with
  // the time themselves, which spares a timed call that ends in time the process-wide timer.
  static constexpr Context::Clock::rep kNoDeadline = std::numeric_limits<Context::Clock::rep>::max();
  std::atomic<Context::Clock::rep> deadline{kNoDeadline};
  // Held while this state is linked in the parent's list, so that the list and its lock outlive
  // the link; a parent holds its children by raw pointer only and keeps none of them alive. Set
  // before the state is shared; dropped by the one cancel that ends it.
  std::shared_ptr<CancelState> parent;
  // The live children, a list through the children themselves: linking and unlinking a child
  // costs no allocation. Guarded by `mu`; the sibling links and `linked` of a child are guarded
  // by its parent's `mu`.
  CancelState* first_child = nullptr;
  CancelState* prev_sibling = nullptr;
  CancelState* next_sibling = nullptr;
  bool linked = false;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t next_hook = 1;
  std::uint64_t timer_id = 0;

  bool past_deadline() const noexcept {
    auto d = deadline.load(std::memory_order_relaxed);
    return d != kNoDeadline && Context::Clock::now().time_since_epoch().count() >= d;
  }
  bool done() const noexcept { return ended.load(std::memory_order_acquire) || past_deadline(); }
  // With `mu` held: has the deadline thread end this context at its deadline. False when the
  // deadline has passed already; the caller then cancels with no lock held.
  bool arm_locked();
  // With no lock held: arms the deadline, or ends the context when it has passed. True if ended.
  bool arm_or_end();

  // `reason` is ErrCanceled or ErrDeadlineExceeded (kept by address).
  void cancel(const Error& reason);
  // The rest of cancel() for a state with children, hooks or an armed deadline; `lk` holds `mu`.
  [[gnu::cold]] [[gnu::noinline]] void end_linked(std::unique_lock<std::mutex>& lk, std::condition_variable* wake);

  // With `mu` held: the condition variable waiters block on.
  std::condition_variable& waiters_cv_locked() {
    if (!cv) cv = std::make_unique<std::condition_variable>();
    return *cv;
  }

  // A child released without a cancel leaves its parent's list here.
  ~CancelState() {
    if (parent) leave_parent();
  }

  // Unlinks this state from `parent`'s list unless the parent's cancel took it out already.
  void leave_parent() {
    std::lock_guard lk(parent->mu);
    if (!linked) return;
    if (prev_sibling) {
      prev_sibling->next_sibling = next_sibling;
    } else {
      parent->first_child = next_sibling;
    }
    if (next_sibling) next_sibling->prev_sibling = prev_sibling;
    prev_sibling = next_sibling = nullptr;
    linked = false;
  }
};

namespace {

// One thread fires every context deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Leaked on purpose: contexts may be cancelled during static destruction.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  std::uint64_t schedule(Context::Clock::time_point when, std::weak_ptr<CancelState> s) {
    std::lock_guard lk(mu_);
    std::uint64_t id = ++next_id_;
    auto it = queue_.emplace(when, Entry{id, std::move(s)});
    by_id_.emplace(id, it);
    // The thread needs waking only for a deadline before the one it sleeps until; one that is
    // due later is seen when it wakes. Most deadlines end long before they pass, so this saves
    // two thread switches per bounded call.
    if (when < sleeping_until_) cv_.notify_one();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    queue_.erase(it->second);
    by_id_.erase(it);
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<CancelState> state;
  };
  using Queue = std::multimap<Context::Clock::time_point, Entry>;

  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleeping_until_ = Context::Clock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        // A copy: remove() may erase the entry (and its key) while this waits.
        const auto when = first->first;
        sleeping_until_ = when;
        cv_.wait_until(lk, when);
        continue;
      }
      sleeping_until_ = Context::Clock::time_point::min();  // awake: a new entry is seen on the next turn
      auto state = first->second.state.lock();
      by_id_.erase(first->second.id);
      queue_.erase(first);
      if (state) {
        lk.unlock();
        state->cancel(ErrDeadlineExceeded);
        // Let go before relocking: the last reference ends the state, which takes its parent's
        // lock, and a thread holding that lock may be waiting for ours to schedule a deadline.
        state.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::unordered_map<std::uint64_t, Queue::iterator> by_id_;
  std::uint64_t next_id_ = 0;
  // When the thread wakes by itself next (max: only when told); guarded by mu_.
  Context::Clock::time_point sleeping_until_ = Context::Clock::time_point::max();
};

}  // namespace

bool CancelState::arm_locked() {
  if (err || timer_id) return true;
  auto d = deadline.load(std::memory_order_relaxed);
  if (d == kNoDeadline) return true;
  const Context::Clock::time_point when{Context::Clock::duration{d}};
  if (Context::Clock::now() >= when) return false;
  timer_id = DeadlineTimer::instance().schedule(when, weak_from_this());
  return true;
}

bool CancelState::arm_or_end() {
  {
    std::lock_guard lk(mu);
    if (err) return true;
    if (arm_locked()) return false;
  }
  cancel(ErrDeadlineExceeded);
  return true;
}

void CancelState::cancel(const Error& reason) {
  // A context past its deadline reads as ended by it (done() says so before any thread acts),
  // so a later cancel, its own or a parent's, must not change the reason.
  const Error& why = past_deadline() ? ErrDeadlineExceeded : reason;
  std::unique_lock lk(mu);
  if (err) return;
  err = &why;
  ended.store(true, std::memory_order_release);
  // Read under the lock: a waiter that comes after it sees `err` and does not block.
  std::condition_variable* wake = cv.get();
  if (first_child || !hooks.empty() || timer_id) [[unlikely]] {
    end_linked(lk, wake);
    return;
  }
  lk.unlock();
  if (wake) wake->notify_all();
  if (parent) {
    leave_parent();
    parent.reset();
  }
}

void CancelState::end_linked(std::unique_lock<std::mutex>& lk, std::condition_variable* wake) {
  std::vector<std::shared_ptr<CancelState>> kids;
  for (CancelState* k = first_child; k;) {
    CancelState* next = k->next_sibling;
    // A child whose last owner let go is in its destructor, waiting for `mu` to unlink
    // itself: its own weak reference is still whole, and the lock fails.
    if (auto held = k->weak_from_this().lock()) kids.push_back(std::move(held));
    k->prev_sibling = k->next_sibling = nullptr;
    k->linked = false;
    k = next;
  }
  first_child = nullptr;
  std::map<std::uint64_t, std::function<void()>> to_run;
  to_run.swap(hooks);
  const std::uint64_t timer = timer_id;
  timer_id = 0;
  const Error& why = *err;
  lk.unlock();
  if (wake) wake->notify_all();
  if (timer) DeadlineTimer::instance().remove(timer);
  if (parent) {
    leave_parent();
    parent.reset();
  }
  for (auto& k : kids) k->cancel(why);
  kids.clear();
  for (auto& [_, fn] : to_run) fn();
}

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

namespace {
const std::shared_ptr<CancelState> kNoState;
}  // namespace

// Links a new cancellable state under `parent_state`; cancels it at once if the parent is done.
std::shared_ptr<CancelState> detail::new_child_state(const std::shared_ptr<CancelState>& parent_state) {
  auto s = std::make_shared<CancelState>();
  if (!parent_state) return s;
  const Error* parent_err = nullptr;
  {
    std::lock_guard lk(parent_state->mu);
    if (parent_state->err) {
      parent_err = parent_state->err;
    } else {
      s->parent = parent_state;
      s->deadline.store(parent_state->deadline.load(std::memory_order_relaxed), std::memory_order_relaxed);
      s->next_sibling = parent_state->first_child;
      if (s->next_sibling) s->next_sibling->prev_sibling = s.get();
      parent_state->first_child = s.get();
      s->linked = true;
    }
  }
  if (parent_err) s->cancel(*parent_err);
  return s;
}

std::size_t detail::linked_children(const Context& ctx) {
  const auto& s = ctx.state();
  if (!s) return 0;
  std::lock_guard lk(s->mu);
  std::size_t n = 0;
  for (const CancelState* k = s->first_child; k; k = k->next_sibling) ++n;
  return n;
}

Context Context::background() {
  // Never destroyed: threads still running while the process exits keep making contexts. The
  // handle owns nothing, so copies count no references: every thread derives from the root, and
  // a shared count would bounce its cache line between cores on every request.
  static const ContextNode* root = new ContextNode();
  return Context(std::shared_ptr<const ContextNode>(std::shared_ptr<const ContextNode>(), root));
}

const std::shared_ptr<CancelState>& Context::state() const noexcept {
  return node_ ? node_->state : kNoState;
}

bool Context::done() const noexcept {
  const auto& s = state();
  return s && s->done();
}

std::optional<Error> Context::err() const {
  const auto& s = state();
  if (!s) return std::nullopt;
  if (!s->ended.load(std::memory_order_acquire)) {
    if (s->past_deadline()) return ErrDeadlineExceeded;
    return std::nullopt;
  }
  std::lock_guard lk(s->mu);
  return *s->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const noexcept {
  const auto& s = state();
  if (!s) return std::nullopt;
  auto d = s->deadline.load(std::memory_order_relaxed);
  if (d == CancelState::kNoDeadline) return std::nullopt;
  return Clock::time_point{Clock::duration{d}};
}

const void* Context::find_value(const void* key) const noexcept {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

void Context::wait() const {
  const auto& s = state();
  if (!s) {
    // Never cancelled: block forever, as a receive from a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  if (s->arm_or_end()) return;
  std::unique_lock lk(s->mu);
  s->waiters_cv_locked().wait(lk, [&] { return s->err != nullptr; });
}

bool Context::wait_for(Clock::duration timeout) const { return wait_until(Clock::now() + timeout); }

bool Context::wait_until(Clock::time_point when) const {
  const auto& s = state();
  if (!s) {
    std::this_thread::sleep_until(when);
    return false;
  }
  if (s->arm_or_end()) return true;
  std::unique_lock lk(s->mu);
  return s->waiters_cv_locked().wait_until(lk, when, [&] { return s->err != nullptr; });
}

AfterCancel Context::on_cancel(std::function<void()> fn) const {
  const auto& s = state();
  if (!s) return AfterCancel();
  bool expired = false;
  {
    std::lock_guard lk(s->mu);
    if (!s->err) {
      if (s->arm_locked()) {
        auto id = s->next_hook++;
        s->hooks.emplace(id, std::move(fn));
        return AfterCancel(s, id);
      }
      expired = true;
    }
  }
  if (expired) s->cancel(ErrDeadlineExceeded);
  fn();
  return AfterCancel();
}

bool AfterCancel::stop() const {
  auto s = state_.lock();
  if (!s) return id_ == 0;
  std::function<void()> dropped;
  {
    std::lock_guard lk(s->mu);
    auto it = s->hooks.find(id_);
    if (it == s->hooks.end()) return false;
    dropped = std::move(it->second);
    s->hooks.erase(it);
  }
  // Released with no lock held: a hook may own a child context, whose end takes this lock.
  return true;
}

void CancelFunc::operator()() const {
  if (auto s = state_.lock()) s->cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->state = detail::new_child_state(parent.state());
  CancelFunc cancel{n->state};
  return {Context(std::move(n)), cancel};
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point when) {
  if (auto d = parent.deadline(); d && *d <= when) return with_cancel(parent);
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->state = detail::new_child_state(parent.state());
  auto& s = n->state;
  // Not armed here: most timed calls end before their deadline, and then nobody needs the
  // deadline thread (see CancelState::deadline).
  s->deadline.store(when.time_since_epoch().count(), std::memory_order_relaxed);
  if (Context::Clock::now() >= when) s->cancel(ErrDeadlineExceeded);
  CancelFunc cancel{s};
  return {Context(std::move(n)), cancel};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, platform::Clock& clock, Duration d) {
  if (&clock == &system_clock()) return with_timeout(parent, d);
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->state = detail::new_child_state(parent.state());
  std::weak_ptr<CancelState> weak = n->state;
  auto timer = clock.after(d, [weak] {
    if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
  });
  // The timer goes with the context, so that a clock keeps no callbacks of ended contexts.
  Context ctx(std::move(n));
  (void)ctx.on_cancel([timer] { timer->stop(); });
  CancelFunc cancel{ctx.node_->state};
  return {std::move(ctx), cancel};
}

Context without_cancel(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  return Context(std::move(n));
}

Status sleep_for(const Context& ctx, Context::Clock::duration d) {
  if (ctx.wait_for(d)) return fail(*ctx.err());
  return {};
}

}  // namespace malvoss::platform
