/*
 * Exercises the three primitives with blocking threads and coroutines waiting on the same objects.
 * The contention tests count holders from inside the held region, so an excess admission shows up
 * in a counter, and then check that nothing is left held. The step-by-step tests drive a local
 * io_context with poll() on the test thread, which fixes the order of queueing, release and
 * cancellation.
 */
#include "platform/async/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/async/conc_test_util.hpp"

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;
using testutil::start;

const Context bg = Context::background();

// Tracks how much is held at once.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};

  void hold(int w) {
    int v = now += w;
    int p = peak.load();
    // A failed exchange reloads p, so the loop ends once this value is stored or another thread
    // has recorded one at least as high.
    while (v > p && !peak.compare_exchange_weak(p, v)) {
    }
    std::this_thread::yield();
    now -= w;
  }
};

// Some attempts carry a context that ends almost at once, so cancellations race with
// admissions.
std::pair<Context, CancelFunc> attempt_ctx(int i) {
  return i % 4 == 0 ? with_timeout(bg, 50us) : with_cancel(bg);
}

Awaitable<void> hammer_semaphore(Semaphore* sem, Occupancy* occ, int id) {
  for (int i = 0; i < 300; ++i) {
    // Weights run from 1 to 3, shifted by id so that workers ask for different sizes. Against 5
    // units, 2 and 3 fit together but 3 and 3 do not.
    int w = 1 + (i + id) % 3;
    auto ctx = attempt_ctx(i);
    auto st = co_await async_acquire(*sem, ctx.first, w);
    if (!st) continue;
    occ->hold(w);
    sem->release(w);
  }
}

TEST(Semaphore, NeverOverAdmitsUnderContention) {
  constexpr int kCap = 5;
  Semaphore sem(kCap);
  Occupancy occ;
  IoRuntime rt(4);

  std::vector<std::future<void>> workers;
  for (int id = 0; id < 8; ++id) {
    // id is captured by value because the loop changes it while the thread runs.
    workers.push_back(std::async(std::launch::async, [&, id] {
      for (int i = 0; i < 300; ++i) {
        int w = 1 + (i + id) % 3;
        auto ctx = attempt_ctx(i);
        if (!sem.acquire(ctx.first, w)) continue;
        occ.hold(w);
        sem.release(w);
      }
    }));
    workers.push_back(start(rt.executor(), hammer_semaphore(&sem, &occ, id)));
  }
  for (auto& w : workers) w.get();

  EXPECT_LE(occ.peak.load(), kCap);
  EXPECT_GT(occ.peak.load(), 1);
  // Succeeds only if all 5 units are back and no live waiter is queued, so a cancelled attempt
  // that kept units would fail here.
  EXPECT_TRUE(sem.try_acquire(kCap)) << "units leaked";
}

TEST(Semaphore, AdmissionRules) {
  Semaphore sem(3);
  auto too_big = sem.acquire(bg, 4);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "semaphore: weight 4 exceeds capacity 3");
  EXPECT_FALSE(sem.acquire(bg, -1));
  EXPECT_THROW(sem.release(1), std::logic_error);

  // A waiting large request is not overtaken by smaller ones.
  boost::asio::io_context io;
  ASSERT_TRUE(sem.try_acquire(2));
  auto big = start(io.get_executor(), async_acquire(sem, bg, 3));
  io.poll();
  // One unit is free, but the queued request for 3 comes first.
  EXPECT_FALSE(sem.try_acquire(1));
  sem.release(2);
  io.poll();
  EXPECT_TRUE(big.get());
  EXPECT_FALSE(sem.try_acquire(1));

  // When the head gives up, the waiters behind it that fit are admitted.
  sem.release(1);  // 1 free, 2 held
  auto [head_ctx, cancel_head] = with_cancel(bg);
  // The last poll() ran out of work, which stops the io_context; without a restart the next poll()
  // would run nothing.
  io.restart();
  auto head = start(io.get_executor(), async_acquire(sem, head_ctx, 3));
  auto next = start(io.get_executor(), async_acquire(sem, bg, 1));
  io.poll();
  EXPECT_NE(next.wait_for(0s), std::future_status::ready);
  cancel_head();
  io.poll();
  EXPECT_TRUE(is(head.get().error(), ErrCanceled));
  EXPECT_TRUE(next.get());
  // Returns the 2 units still held plus the 1 just granted to next.
  sem.release(3);
  EXPECT_TRUE(sem.try_acquire(3));
}

Awaitable<void> hammer_keys(KeyedMutex* m, std::map<std::string, std::atomic<int>>* holders,
                            std::atomic<int>* overlaps, int id) {
  const char* keys[] = {"a", "b", "c"};
  for (int i = 0; i < 200; ++i) {
    std::string key = keys[(i + id) % 3];
    auto g = co_await async_lock(*m, bg, key);
    // The guard lives to the end of the loop body, so a count other than 1 means two holders of
    // one key.
    if (++holders->at(key) != 1) ++*overlaps;
    std::this_thread::yield();
    --holders->at(key);
  }
}

TEST(KeyedMutex, SerialisesPerKeyButNotAcrossKeys) {
  KeyedMutex m;
  std::map<std::string, std::atomic<int>> holders;
  // Keys are inserted before the workers start, because they look them up concurrently and an
  // insertion then would be a data race.
  for (auto k : {"a", "b", "c"}) holders[k] = 0;
  std::atomic<int> overlaps{0};
  IoRuntime rt(3);

  std::vector<std::future<void>> workers;
  for (int id = 0; id < 6; ++id) {
    workers.push_back(std::async(std::launch::async, [&, id] {
      const char* keys[] = {"a", "b", "c"};
      for (int i = 0; i < 200; ++i) {
        std::string key = keys[(i + id) % 3];
        auto g = m.lock(bg, key);
        ASSERT_TRUE(g);
        if (++holders.at(key) != 1) ++overlaps;
        std::this_thread::yield();
        --holders.at(key);
      }
    }));
    workers.push_back(start(rt.executor(), hammer_keys(&m, &holders, &overlaps, id)));
  }
  for (auto& w : workers) w.get();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(m.size(), 0u);

  auto a = m.try_lock("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(m.try_lock("a"));
  auto b = m.lock(bg, "b");  // another key is free to take
  ASSERT_TRUE(b);
  // The refused try_lock added no entry, so a and b make 2.
  EXPECT_EQ(m.size(), 2u);
}

TEST(KeyedMutex, EntriesExistOnlyWhileHeldOrAwaited) {
  KeyedMutex m;
  boost::asio::io_context io;
  {
    auto held = m.lock(bg, "k").value();
    std::optional<KeyedMutex::Guard> next_guard;
    // Pointers go in as parameters because the coroutine keeps its own copies, while captures
    // would die with the temporary lambda.
    auto next = start(io.get_executor(), [](KeyedMutex* m, std::optional<KeyedMutex::Guard>* out) -> Awaitable<void> {
      *out = (co_await async_lock(*m, bg, "k")).value();
    }(&m, &next_guard));
    io.poll();
    EXPECT_EQ(m.size(), 1u);
    held.unlock();  // handed over, so the entry stays
    io.poll();
    next.get();
    ASSERT_TRUE(next_guard && next_guard->owns_lock());
    EXPECT_EQ(m.size(), 1u);
    KeyedMutex::Guard moved = std::move(*next_guard);
    EXPECT_FALSE(next_guard->owns_lock());
    // The moved-from guard has no entry, so destroying it must not unlock the key.
    next_guard.reset();
    EXPECT_EQ(m.size(), 1u);
  }
  EXPECT_EQ(m.size(), 0u);

  // A waiter that gives up takes its reference with it.
  auto held = m.lock(bg, "k").value();
  auto [ctx, cancel] = with_cancel(bg);
  io.restart();
  auto gave_up = start(io.get_executor(), async_lock(m, ctx, "k"));
  io.poll();
  cancel();
  io.poll();
  EXPECT_TRUE(is(gave_up.get().error(), ErrCanceled));
  // The holder's reference remains: refs went from 2 to 1.
  EXPECT_EQ(m.size(), 1u);
  held.unlock();
  EXPECT_EQ(m.size(), 0u);
}

TEST(Signal, FiresOnceForEveryWaiter) {
  Signal sig;
  IoRuntime rt(2);
  std::vector<std::future<Status>> waits;
  for (int i = 0; i < 2; ++i) {
    // These waits may begin before or after fire(); both orders must pass.
    waits.push_back(std::async(std::launch::async, [&] { return sig.wait(bg); }));
    waits.push_back(start(rt.executor(), async_wait(sig, bg)));
  }
  EXPECT_FALSE(sig.fired());
  EXPECT_TRUE(sig.fire());
  EXPECT_FALSE(sig.fire());
  for (auto& w : waits) EXPECT_TRUE(w.get());
  EXPECT_TRUE(sig.fired());
  EXPECT_TRUE(sig.wait(bg));  // later waiters pass at once
}

}  // namespace
}  // namespace malvoss::platform
