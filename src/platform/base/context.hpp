// Context: cancellation, deadline and request-scoped values, passed to every blocking call.
//
// A Context is an immutable, cheaply copied handle onto a tree. Cancelling a context cancels
// all of its descendants; values are looked up from the context towards the root. Contexts
// made with `without_cancel` keep their parent's values but are never cancelled and carry no
// deadline. Thread-safe throughout.
//
// Cancellation can interrupt blocking I/O through `on_cancel` hooks, which run once, on the
// thread that cancels (or at once, on the registering thread, when the context is already
// done), with no lock held. A parent does not keep its children alive: a context that nobody
// holds any more is released, and its hooks never run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {

// Returned by err() once a context was cancelled explicitly or by its parent. Never destroyed:
// the deadline thread and other threads still running while the process exits cancel with it.
inline const Error& ErrCanceled = *new Error(Error::make("context canceled"));
// Returned by err() once a context's deadline passed (never destroyed, as above).
inline const Error& ErrDeadlineExceeded = *new Error(Error::make("context deadline exceeded"));

// A typed key for a context value; identity is the key object's address, so declare keys once
// (`inline const ContextKey<Caller> kCallerKey{"caller"};`).
template <class T>
struct ContextKey {
  const char* name;
};

namespace detail {
struct CancelState;

// A never-cancelled context has no CancelState (null). `value` points into the node itself
// (ValueNode), so a value costs one allocation.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> state;
  const void* key = nullptr;
  const void* value = nullptr;
};

template <class T>
struct ValueNode final : ContextNode {
  explicit ValueNode(T v) : held(std::move(v)) {}
  T held;
};

// A new cancellable state under `parent` (none: a root state); ended at once when `parent` is.
std::shared_ptr<CancelState> new_child_state(const std::shared_ptr<CancelState>& parent);
}  // namespace detail

class Context;
namespace detail {
// How many live children are linked under `ctx`'s cancel state (diagnostics and tests).
std::size_t linked_children(const Context& ctx);
}  // namespace detail

class CancelFunc;
class AfterCancel;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no values, no deadline.
  static Context background();

  // True once cancelled or past its deadline.
  bool done() const noexcept;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const noexcept;
  // True when both end at the same moment for the same reason (one is the other, or derives
  // from it with values only): a watch on one serves both.
  bool ends_with(const Context& other) const noexcept { return state() == other.state(); }

  // The nearest value stored under `key`, or nullptr.
  template <class T>
  const T* value(const ContextKey<T>& key) const noexcept {
    return static_cast<const T*>(find_value(&key));
  }

  // Blocks until done. Returns done() after at most `timeout`.
  void wait() const;
  bool wait_for(Clock::duration timeout) const;
  bool wait_until(Clock::time_point when) const;

  // Runs `fn` once when this context is done; see the header comment for the thread it runs on.
  AfterCancel on_cancel(std::function<void()> fn) const;

  friend std::pair<Context, CancelFunc> with_cancel(const Context& parent);
  friend std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point when);
  friend Context without_cancel(const Context& parent);
  friend std::size_t detail::linked_children(const Context& ctx);
  friend std::pair<Context, CancelFunc> with_timeout(const Context& parent, platform::Clock& clock, Duration d);
  template <class T>
  friend Context with_value(const Context& parent, const ContextKey<T>& key, T value);
  template <class T>
  friend std::pair<Context, CancelFunc> with_cancel_value(const Context& parent, const ContextKey<T>& key, T value);

 private:
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const void* find_value(const void* key) const noexcept;
  const std::shared_ptr<detail::CancelState>& state() const noexcept;

  std::shared_ptr<const detail::ContextNode> node_;
};

// Cancels its context (and descendants) with ErrCanceled; idempotent, copyable, thread-safe.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> with_cancel(const Context& parent);
  friend std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point when);
  friend std::pair<Context, CancelFunc> with_timeout(const Context& parent, platform::Clock& clock, Duration d);
  template <class T>
  friend std::pair<Context, CancelFunc> with_cancel_value(const Context& parent, const ContextKey<T>& key, T value);
  explicit CancelFunc(std::weak_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::weak_ptr<detail::CancelState> state_;
};

// Handle of an on_cancel registration.
class AfterCancel {
 public:
  AfterCancel() = default;
  // Unregisters the hook. True if it had not run and now never will.
  bool stop() const;

 private:
  friend class Context;
  AfterCancel(std::weak_ptr<detail::CancelState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point when);
inline std::pair<Context, CancelFunc> with_timeout(const Context& parent, Context::Clock::duration d) {
  return with_deadline(parent, Context::Clock::now() + d);
}
Context without_cancel(const Context& parent);

// A timeout measured on an injected clock: the child ends with ErrDeadlineExceeded once `d` has
// passed on `clock`. On the system clock this is with_timeout (and deadline() tells it); on
// another clock deadline() stays the parent's, since the two clocks do not compare.
std::pair<Context, CancelFunc> with_timeout(const Context& parent, platform::Clock& clock, Duration d);

template <class T>
Context with_value(const Context& parent, const ContextKey<T>& key, T value) {
  auto n = std::make_shared<detail::ValueNode<T>>(std::move(value));
  n->parent = parent.node_;
  n->state = parent.state();
  n->key = &key;
  n->value = &n->held;
  return Context(std::move(n));
}

// with_value(with_cancel(parent).first, key, value) as one node: the same context, one
// allocation and one link fewer (a server makes one for every request).
template <class T>
std::pair<Context, CancelFunc> with_cancel_value(const Context& parent, const ContextKey<T>& key, T value) {
  auto n = std::make_shared<detail::ValueNode<T>>(std::move(value));
  n->parent = parent.node_;
  n->state = detail::new_child_state(parent.state());
  n->key = &key;
  n->value = &n->held;
  CancelFunc cancel{n->state};
  return {Context(std::move(n)), std::move(cancel)};
}

// Sleeps for `d` unless the context ends first; then returns its error.
Status sleep_for(const Context& ctx, Context::Clock::duration d);

}  // namespace malvoss::platform
