#include "platform/async/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async/loop.hpp"
#include "platform/base/cpus.hpp"

namespace malvoss::platform {

void spawn(const boost::asio::any_io_executor& ex, Awaitable<void> task, std::string name) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      detail::log_background_failure(name, detail::current_exception_error().message());
    }
  });
}

// ---- IoRuntime ----

// One thread: the hint lets Asio keep handlers posted from that thread in a thread-private queue
// (other threads still post safely).
IoRuntime::IoRuntime(std::size_t threads) : io_(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
  if (threads == 0) throw std::invalid_argument("io runtime: needs at least one thread");
  guard_.emplace(io_.get_executor());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          detail::log_background_failure("io handler", detail::current_exception_error().message());
        }
      }
    });
  }
}

IoRuntime::~IoRuntime() {
  stop();
  // A coroutine that ran to its end here may have been resumed by a post() still returning in
  // another thread, with a copy of this context's executor.
  while (detail::resumes_in_flight.load() != 0) std::this_thread::yield();
}

void IoRuntime::shutdown() {
  if (running_in_this_thread()) throw std::logic_error("io runtime: shutdown from its own thread");
  guard_.reset();
  join();
}

void IoRuntime::stop() {
  if (running_in_this_thread()) throw std::logic_error("io runtime: stop from its own thread");
  guard_.reset();
  io_.stop();
  join();
}

void IoRuntime::join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// ---- Executors ----

namespace {
using IoExecutor = boost::asio::io_context::executor_type;
using IoStrand = boost::asio::strand<IoExecutor>;
using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
}  // namespace

bool single_threaded(boost::asio::io_context& io) {
  return boost::asio::use_service<boost::asio::detail::scheduler>(io).concurrency_hint() == 1;
}

boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& ex) {
  if (const auto* d = ex.target<IoExecutor>()) return &d->context();
  if (const auto* s = ex.target<IoStrand>()) return &s->get_inner_executor().context();
  if (const auto* s = ex.target<AnyStrand>()) return io_context_of(s->get_inner_executor());
  return nullptr;
}

bool runs_serially(const boost::asio::any_io_executor& ex) {
  if (ex.target<IoStrand>() != nullptr || ex.target<AnyStrand>() != nullptr) return true;
  const auto* d = ex.target<IoExecutor>();
  return d != nullptr && single_threaded(d->context());
}

bool running_in(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<IoStrand>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<AnyStrand>()) return s->running_in_this_thread();
  if (const auto* d = ex.target<IoExecutor>()) return d->running_in_this_thread();
  return false;
}

// ---- IoShards ----

IoShards::IoShards(std::size_t count) {
  if (count == 0) count = std::max(1U, std::thread::hardware_concurrency());
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<IoRuntime>(1));
  // With one shard for each CPU the process may run on, shard i stays on the i-th of them. Left
  // free, the scheduler puts two shards on one CPU whenever another thread of the process (the
  // log writer, the blocking pool) wakes beside them, and the connections of both wait a time
  // slice: a tail of milliseconds at full load. With fewer shards than CPUs nothing is pinned,
  // so that processes running side by side do not all crowd onto the first CPUs.
  const std::vector<int> cpus = allowed_cpus();
  if (count < 2 || cpus.size() != count) return;
  std::latch pinned(static_cast<std::ptrdiff_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    boost::asio::post(shards_[i]->io_, [&, cpu = cpus[i]] {
      pin_this_thread(cpu, cpus);  // a refusal leaves the shard where the scheduler puts it
      pinned.count_down();
    });
  }
  pinned.wait();
}

IoShards::~IoShards() {
  stop();
  // A queued handler on one shard can own objects holding strands of another (a server's
  // connection keeps the server, whose strands live on every shard). Destroy every shard's queued
  // handlers while all the shards' services still exist, then the shards themselves.
  for (auto& s : shards_) s->io_.shutdown();
}

std::vector<IoRuntime*> IoShards::runtimes() const {
  std::vector<IoRuntime*> out;
  out.reserve(shards_.size());
  for (const auto& s : shards_) out.push_back(s.get());
  return out;
}

void IoShards::shutdown() {
  for (auto& s : shards_) s->shutdown();
}

void IoShards::stop() {
  for (auto& s : shards_) s->stop();
}

// ---- BlockingPool ----

BlockingPool::BlockingPool(std::size_t threads) {
  if (threads == 0) throw std::invalid_argument("blocking pool: needs at least one thread");
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) throw std::logic_error("blocking pool: submit after shutdown");
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void BlockingPool::work() {
  for (;;) {
    std::move_only_function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (...) {
      detail::log_background_failure("blocking pool", detail::current_exception_error().message());
    }
  }
}

// ---- awaitable forms ----

namespace detail {

Awaitable<Result<std::size_t>> async_select(Context ctx, std::span<Case* const> cases) {
  SelectOp op(std::move(ctx), cases);
  if (!op.start()) co_await await_notify(op.core());
  co_return op.finish();
}

Awaitable<Status> async_wait_one(Context ctx, Case& c) {
  Case* list[] = {&c};
  auto fired = co_await async_select(std::move(ctx), list);
  if (!fired) co_return fail(fired.error());
  co_return Status{};
}

}  // namespace detail

Awaitable<Status> async_sleep_for(Context ctx, Clock& clock, Duration d) {
  TimerCase t(clock, d);
  co_return co_await detail::async_wait_one(std::move(ctx), t);
}

Awaitable<Status> async_wait(const Signal& s, Context ctx) {
  detail::SignalCase c(s);
  co_return co_await detail::async_wait_one(std::move(ctx), c);
}

Awaitable<Status> async_acquire(Semaphore& s, Context ctx, std::int64_t n) {
  if (auto st = detail::check_weight(s, n); !st) co_return st;
  detail::AcquireCase c(s, n);
  co_return co_await detail::async_wait_one(std::move(ctx), c);
}

Awaitable<Result<KeyedMutex::Guard>> async_lock(KeyedMutex& m, Context ctx, std::string key) {
  detail::LockCase c(m, key);
  auto st = co_await detail::async_wait_one(std::move(ctx), c);
  if (!st) co_return fail(st.error());
  co_return c.take();
}

Awaitable<void> async_run_until_done(Context ctx, Clock& clock, Duration pause, std::string name,
                                     std::function<Awaitable<Status>(Context)> fn) {
  while (!ctx.done()) {
    Status st;
    try {
      st = co_await fn(ctx);
    } catch (...) {
      st = fail(detail::current_exception_error());
    }
    if (ctx.done()) co_return;
    if (!st) detail::log_background_failure(name, st.error().message());
    auto slept = co_await async_sleep_for(ctx, clock, pause);
    if (!slept) co_return;
  }
}

}  // namespace malvoss::platform
