// The process's async runtime and the awaitable forms of the concurrency kit.
//
// Network I/O runs as Asio coroutines on one multi-threaded io_context (IoRuntime). Blocking
// work (database, libcurl, files, child waits) goes to the BlockingPool and is awaited from the
// coroutine, so I/O threads never block. The primitives of platform/async/chan.hpp, sync.hpp,
// select.hpp and loop.hpp have blocking member forms for plain threads; their awaitable forms
// live here, so that code which never suspends does not pay for the Asio headers:
//
//   co_await async_send(ch, ctx, v)          Status
//   co_await async_recv(ch, ctx)             Result<T>
//   co_await async_select(ctx, cases...)     Result<std::size_t>
//   co_await async_sleep_for(ctx, clock, d)  Status
//   co_await async_wait(signal, ctx)         Status
//   co_await async_acquire(sem, ctx, n)      Status
//   co_await async_lock(mutex, ctx, key)     Result<KeyedMutex::Guard>
//   co_await pool.run(ctx, fn)               Result<...> of fn's value
//   co_await async_run_until_done(...)       restart loop
//
// A coroutine resumes on its own executor (a strand stays a strand), whichever thread completed
// the wait; while it waits, its io_context still has work (co_spawn sees to that). Cancellation is
// through the Context only; Asio's per-operation cancellation slots are not wired.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sync.hpp"

namespace malvoss::platform {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

namespace detail {

// post() calls that resume a parked coroutine, in flight in any thread.
inline std::atomic<std::uint32_t> resumes_in_flight{0};

// Sends a parked coroutine's handler to its own executor, from any thread. post() still holds a
// copy of that executor (for a strand, its shared state) after queueing the handler, by when the
// coroutine may have run to its end and its runtime been destroyed: runtimes wait for these calls
// to return before they destroy their io_context. No work guard: co_spawn keeps the io_context
// busy for as long as the coroutine lives.
template <class Handler>
void resume_parked(Handler&& handler) {
  resumes_in_flight.fetch_add(1);
  boost::asio::post(std::forward<Handler>(handler));
  resumes_in_flight.fetch_sub(1);
}

// Suspends the calling coroutine until `core` is notified, resuming on its executor.
inline Awaitable<void> await_notify(std::shared_ptr<WaitCore> core) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [core](auto handler) {
        core->on_notify([handler = std::move(handler)]() mutable { resume_parked(std::move(handler)); });
      },
      boost::asio::use_awaitable);
}

Awaitable<Result<std::size_t>> async_select(Context ctx, std::span<Case* const> cases);
Awaitable<Status> async_wait_one(Context ctx, Case& c);

template <class R>
struct RunResult {
  using type = Result<R>;
};
template <>
struct RunResult<void> {
  using type = Status;
};
template <class X>
struct RunResult<Result<X>> {
  using type = Result<X>;
};

template <class R>
struct PoolCall {
  std::shared_ptr<WaitCore> core = std::make_shared<WaitCore>();
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

}  // namespace detail

// Starts `task` on `ex`. An exception escaping it is logged with `name`; it never reaches the
// io_context's threads.
void spawn(const boost::asio::any_io_executor& ex, Awaitable<void> task, std::string name);

// One io_context run by a fixed number of threads. Handlers that throw are logged and the
// thread goes on running.
//
// A coroutine parked in a kit wait is resumed by whoever completes the wait, through this
// io_context; so end the contexts of such waits and shutdown() before the runtime goes away.
// stop() and the destructor leave parked coroutines parked, and completing their waits after
// the runtime is destroyed is undefined. A wait completed before, whose post() is still
// returning in another thread, is waited for by the destructor.
class IoRuntime {
 public:
  explicit IoRuntime(std::size_t threads);
  // stop(). Not from one of the runtime's own threads (nor are shutdown() and stop()).
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() noexcept { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // True on one of this runtime's threads.
  bool running_in_this_thread() noexcept { return io_.get_executor().running_in_this_thread(); }

  void spawn(Awaitable<void> task, std::string name) { platform::spawn(executor(), std::move(task), std::move(name)); }

  // Orderly end: lets the threads run until no work is left (every spawned coroutine finished;
  // a coroutine waiting on a kit primitive counts as work, so end their contexts first), then
  // joins them.
  void shutdown();
  // Abrupt end: stops the threads at once, abandoning queued handlers, then joins them.
  void stop();

 private:
  friend class IoShards;
  // An io_context whose services can be shut down (queued handlers destroyed) ahead of its
  // destruction.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::execution_context::shutdown;
  };

  void join();

  Context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Telling the runtimes' executors apart, for code that runs on whichever one a server gave it.
// True when `io` runs on one thread: IoRuntime gives Asio the concurrency hint 1 exactly then.
bool single_threaded(boost::asio::io_context& io);
// The io_context `ex` runs on, directly or through a strand; null for any other executor.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& ex);
// True when the handlers of `ex` never run side by side: a strand, or a single-threaded
// io_context's own executor.
bool runs_serially(const boost::asio::any_io_executor& ex);
// True on a thread that runs `ex` now (for a strand: inside it).
bool running_in(const boost::asio::any_io_executor& ex);

// One single-threaded IoRuntime per core: the layout servers accept on, so that a connection
// stays on one thread with no hand-offs between threads. State reached from several shards
// keeps its own lock or strand; work that needs a multi-threaded pool stays on an IoRuntime.
// With as many shards (two or more) as CPUs the process may run on, each shard's thread is pinned
// to one of them (platform/base/cpus.hpp: threads and children started from a shard still get
// every CPU).
class IoShards {
 public:
  // `count` runtimes; 0: one per core (std::thread::hardware_concurrency, at least 1).
  explicit IoShards(std::size_t count = 0);
  // stop().
  ~IoShards();
  IoShards(const IoShards&) = delete;
  IoShards& operator=(const IoShards&) = delete;

  std::size_t size() const noexcept { return shards_.size(); }
  IoRuntime& at(std::size_t i) { return *shards_.at(i); }
  // The runtimes in order, for Server and others that deal work out to them.
  std::vector<IoRuntime*> runtimes() const;

  // IoRuntime::shutdown() / stop() of every shard. Not from one of their threads.
  void shutdown();
  void stop();

 private:
  std::vector<std::unique_ptr<IoRuntime>> shards_;
};

// A fixed set of threads for blocking work, fed from one FIFO queue. The queue is unbounded:
// submitting never blocks an I/O thread, and back-pressure belongs to the callers' own limits
// (semaphores, connection pools). Work that waits for other work on the same pool can deadlock
// it once every thread is taken; do not nest.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Runs what is still queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread; an exception escaping it is logged.
  void submit(std::move_only_function<void()> fn);

  // Runs `fn` on a pool thread and resumes the caller on its executor with fn's outcome:
  // Status for void, Result<X> for X or Result<X>; an exception from fn is rethrown here.
  // When ctx ends first the caller resumes at once with ctx's error; fn, if it started, runs
  // on to its end and its outcome is dropped, and if it has not started it never will.
  // So fn must own what it touches: capture by value, never refer to the caller's locals.
  template <class F>
  auto run(Context ctx, F fn) -> Awaitable<typename detail::RunResult<std::invoke_result_t<F&>>::type>;

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

template <class F>
auto BlockingPool::run(Context ctx, F fn) -> Awaitable<typename detail::RunResult<std::invoke_result_t<F&>>::type> {
  using R = std::invoke_result_t<F&>;
  if (auto err = ctx.err()) co_return fail(*err);
  auto call = std::make_shared<detail::PoolCall<R>>();
  submit([call, fn = std::move(fn)]() mutable {
    // Skipped when the caller has gone already.
    if (call->core->fired() != detail::WaitCore::kPending) return;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        call->value.emplace(true);
      } else {
        call->value.emplace(fn());
      }
    } catch (...) {
      call->error = std::current_exception();
    }
    if (call->core->claim(0)) call->core->notify();
  });
  auto hook = ctx.on_cancel([core = call->core] {
    if (core->claim(detail::WaitCore::kContextDone)) core->notify();
  });
  co_await detail::await_notify(call->core);
  hook.stop();
  if (call->core->fired() == detail::WaitCore::kContextDone) co_return fail(*ctx.err());
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (std::is_void_v<R>) {
    co_return Status{};
  } else {
    co_return std::move(*call->value);
  }
}

template <SelectCase... Cases>
Awaitable<Result<std::size_t>> async_select(Context ctx, Cases&... cases) {
  static_assert(sizeof...(Cases) > 0, "select needs at least one case");
  detail::Case* list[] = {static_cast<detail::Case*>(&cases)...};
  co_return co_await detail::async_select(std::move(ctx), list);
}

template <class T>
Awaitable<Status> async_send(Chan<T> ch, Context ctx, T v) {
  detail::SendCase<T> c(detail::ChanAccess::state(ch), std::move(v));
  detail::Case* list[] = {&c};
  auto fired = co_await detail::async_select(std::move(ctx), list);
  co_return detail::send_result(fired, c);
}

template <class T>
Awaitable<Result<T>> async_recv(Chan<T> ch, Context ctx) {
  RecvCase<T> c(ch);
  detail::Case* list[] = {&c};
  auto fired = co_await detail::async_select(std::move(ctx), list);
  co_return detail::recv_result(fired, c.value);
}

Awaitable<Status> async_sleep_for(Context ctx, Clock& clock, Duration d);
Awaitable<Status> async_wait(const Signal& s, Context ctx);
Awaitable<Status> async_acquire(Semaphore& s, Context ctx, std::int64_t n = 1);
Awaitable<Result<KeyedMutex::Guard>> async_lock(KeyedMutex& m, Context ctx, std::string key);

// The coroutine form of run_until_done (platform/async/loop.hpp): runs fn until ctx ends, pausing
// `pause` on `clock` after each return, error or exception.
Awaitable<void> async_run_until_done(Context ctx, Clock& clock, Duration pause, std::string name,
                                     std::function<Awaitable<Status>(Context)> fn);

}  // namespace malvoss::platform
