#include "platform/async/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/conc_test_util.hpp"
#include "platform/base/cpus.hpp"

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;
using testutil::start;

const Context bg = Context::background();
const Error ErrNotFound = Error::make("not found");

struct Seen {
  bool work_on_io_thread = true;
  bool resumed_on_io_thread = false;
};

Awaitable<void> use_pool(IoRuntime* rt, BlockingPool* pool) {
  // Where the work runs and where the caller resumes.
  Seen seen;
  auto on_io = co_await pool->run(bg, [rt] { return rt->running_in_this_thread(); });
  seen.work_on_io_thread = on_io.value();
  seen.resumed_on_io_thread = rt->running_in_this_thread();
  EXPECT_FALSE(seen.work_on_io_thread);
  EXPECT_TRUE(seen.resumed_on_io_thread);

  // The outcome keeps fn's shape: Status for void, Result<X> for X and for Result<X>.
  Status done = co_await pool->run(bg, [] {});
  EXPECT_TRUE(done);
  Result<int> value = co_await pool->run(bg, [] { return 42; });
  EXPECT_EQ(value, 42);
  Result<std::string> failed = co_await pool->run(bg, []() -> Result<std::string> { return fail(ErrNotFound); });
  EXPECT_TRUE(!failed && is(failed.error(), ErrNotFound));

  bool caught = false;
  try {
    co_await pool->run(bg, []() -> int { throw std::runtime_error("disk gone"); });
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "disk gone";
  }
  EXPECT_TRUE(caught) << "exception from the work reaches the awaiting coroutine";
}

TEST(BlockingPool, RunsWorkOffTheIoThreadsAndResumesOnThem) {
  IoRuntime rt(2);
  BlockingPool pool(2);
  start(rt.executor(), use_pool(&rt, &pool)).get();
}

TEST(BlockingPool, CancelledCallerReturnsWithoutWaitingForTheWork) {
  IoRuntime rt(1);
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first_finished{false}, second_ran{false};

  std::promise<void> first_started;
  auto started = first_started.get_future();
  auto [ctx, cancel] = with_cancel(bg);
  auto busy = start(rt.executor(), pool.run(ctx, [released, &first_finished, &first_started] {
    first_started.set_value();
    released.wait();
    first_finished = true;
  }));
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  // Queued behind the busy one; its caller gives up before it starts.
  auto queued = start(rt.executor(), pool.run(ctx, [&second_ran] { second_ran = true; }));
  std::this_thread::sleep_for(2ms);
  cancel();

  for (auto* f : {&busy, &queued}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    auto st = f->get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrCanceled));
  }
  EXPECT_FALSE(first_finished);  // the caller did not wait for the work
  release.set_value();

  // A cancelled context is refused before anything is queued.
  auto refused = start(rt.executor(), pool.run(ctx, [&second_ran] { second_ran = true; }));
  EXPECT_TRUE(is(refused.get().error(), ErrCanceled));

  start(rt.executor(), pool.run(bg, [] {})).get();  // the pool drained its queue
  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(second_ran);
}

// The CPUs a shard's thread may run on, read on that thread.
std::vector<int> cpus_of(IoRuntime& shard) {
  std::promise<std::vector<int>> got;
  boost::asio::post(shard.context(), [&] { got.set_value(allowed_cpus()); });
  return got.get_future().get();
}

[[noreturn]] void shards_on_two(const std::vector<int>& all) {
  const std::vector<int> two{all[0], all[1]};
  if (!run_this_thread_on(two)) std::_Exit(10);
  {
    IoShards one(1), three(3);
    if (cpus_of(one.at(0)) != two) std::_Exit(11);
    for (std::size_t i = 0; i < 3; ++i) {
      if (cpus_of(three.at(i)) != two) std::_Exit(12);
    }
  }
  IoShards shards(2);
  if (cpus_of(shards.at(0)) != std::vector<int>{two[0]}) std::_Exit(13);
  if (cpus_of(shards.at(1)) != std::vector<int>{two[1]}) std::_Exit(14);
  // What a shard starts runs on both.
  std::promise<std::vector<int>> started;
  boost::asio::post(shards.at(1).context(), [&] {
    std::thread([&] { started.set_value(allowed_cpus()); }).detach();
  });
  if (started.get_future().get() != two) std::_Exit(15);
  shards.shutdown();
  std::_Exit(0);
}

// In a child process on two CPUs (a pin is for good): only one shard per CPU pins each.
TEST(IoShards, AsManyShardsAsCpusPinOneToEach) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int> all = allowed_cpus();
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EXIT(shards_on_two(all), ::testing::ExitedWithCode(0), "");
}

TEST(IoRuntime, EscapingExceptionsAreLoggedAndTheThreadsRunOn) {
  IoRuntime rt(1);
  testing::internal::CaptureStderr();
  rt.spawn([]() -> Awaitable<void> {
    throw std::runtime_error("kaboom");
    co_return;
  }(), "exploder");
  boost::asio::post(rt.executor(), [] { throw std::logic_error("bad handler"); });

  std::promise<void> ran;
  rt.spawn([](std::promise<void>* p) -> Awaitable<void> {
    p->set_value();
    co_return;
  }(&ran), "survivor");
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  rt.shutdown();

  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("malvoss: exploder: exception: kaboom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("malvoss: io handler: exception: bad handler\n"), std::string::npos) << log;
}

TEST(IoRuntime, ShutdownWaitsForCoroutinesParkedInAWait) {
  auto rt = std::make_unique<IoRuntime>(2);
  Chan<int> ch(1);
  std::atomic<int> got{0};
  rt->spawn([](Chan<int> ch, std::atomic<int>* got) -> Awaitable<void> {
    auto v = co_await async_recv(ch, bg);
    *got = v.value();
  }(ch, &got), "receiver");

  auto down = std::async(std::launch::async, [&] { rt->shutdown(); });
  EXPECT_EQ(down.wait_for(10ms), std::future_status::timeout) << "threads quit under a parked coroutine";
  ch.try_send(5);
  EXPECT_EQ(down.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.load(), 5);
}

// A pool thread that resumes a coroutine on a strand is still inside post() when the coroutine
// may already have run to its end; each runtime is destroyed right after, with the pool alive.
// The window is narrow: several loops at once make it likely to be hit.
TEST(IoRuntime, DestroyedRightAfterAPoolResumedItsLastCoroutine) {
  BlockingPool pool(8);
  std::vector<std::thread> loops;
  for (int t = 0; t < 8; ++t) {
    loops.emplace_back([&pool] {
      for (int i = 0; i < 400; ++i) {
        IoRuntime rt(1);
        auto strand = boost::asio::make_strand(rt.executor());
        start(strand, [](BlockingPool* pool) -> Awaitable<void> { co_await pool->run(bg, [] {}); }(&pool)).get();
      }
    });
  }
  for (auto& t : loops) t.join();
}

}  // namespace
}  // namespace malvoss::platform
