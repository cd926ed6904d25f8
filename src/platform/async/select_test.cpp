/*
 * Checks select and the kit's single waits from a blocked thread and from a parked coroutine,
 * expecting the same outcome from both. The broad tests are tables: a row supplies the setup or
 * the event and the checks, and one loop runs it in each mode. Timers run on clocks moved by hand,
 * after the test has seen them registered. Where the order of firing and resuming matters, the
 * coroutine runs on an io_context that the test polls itself, so it advances only at those calls.
 */
#include "platform/async/select.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/async/async.hpp"
#include "platform/async/chan.hpp"
#include "platform/async/conc_test_util.hpp"
#include "platform/async/sync.hpp"

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;
using testutil::start;
using testutil::TestClock;

const Context bg = Context::background();

enum class Mode { thread, coroutine };
const char* mode_name(Mode m) { return m == Mode::thread ? "thread" : "coroutine"; }

// Drops the value and keeps the error, so that waits with different result types fit the one
// Status signature in the tables below.
template <class T>
Status status_of(const Result<T>& r) {
  return r ? Status{} : fail(r.error());
}

template <class T>
Awaitable<Status> to_status(Awaitable<Result<T>> a) {
  auto r = co_await std::move(a);
  co_return status_of(r);
}

// ---- select over {channel A, channel B, timer, context} ----

struct Outcome {
  Result<std::size_t> fired;
  std::optional<int> a;
  std::optional<std::string> b;
};

// Cases are listed as A, B, timer, so the expected indices are 0, 1 and 2. The fixture must
// outlive the future that run() returns, because the waiter works on its members.
struct SelectFixture {
  Chan<int> a{1};
  Chan<std::string> b{1};
  TestClock clock;
  std::pair<Context, CancelFunc> ctx = with_cancel(bg);

  std::future<Outcome> run(Mode mode, IoRuntime& rt) {
    if (mode == Mode::thread) {
      return std::async(std::launch::async, [this] {
        RecvCase ra(a);
        RecvCase rb(b);
        TimerCase t(clock, 1s);
        // Braced initialisers are evaluated left to right, so select has finished before the two
        // values are read.
        Outcome o{select(ctx.first, ra, rb, t), ra.value, rb.value};
        return o;
      });
    }
    // The fixture comes in as a parameter, which is copied into the coroutine frame. A capture
    // would live in the temporary lambda, which is gone before the coroutine ends.
    return start(rt.executor(), [](SelectFixture* f) -> Awaitable<Outcome> {
      RecvCase ra(f->a);
      RecvCase rb(f->b);
      TimerCase t(f->clock, 1s);
      auto fired = co_await async_select(f->ctx.first, ra, rb, t);
      co_return Outcome{fired, ra.value, rb.value};
    }(this));
  }
};

bool finished(std::future<Outcome>& f) { return f.wait_for(2ms) == std::future_status::ready; }

// Apart from the timer row, the event may come before or after the select starts waiting. Both
// paths must give the same outcome: found ready by start(), or delivered through the core.
TEST(Select, FirstOfChannelsTimerAndContext) {
  struct Row {
    const char* name;
    std::function<void(SelectFixture&, std::future<Outcome>&)> act;
    std::function<void(const Outcome&)> check;
  };
  const Row rows[] = {
      {"value on A", [](auto& f, auto&) { f.a.try_send(5); },
       [](const Outcome& o) {
         EXPECT_EQ(o.fired, 0u);
         EXPECT_EQ(o.a, 5);
         EXPECT_EQ(o.b, std::nullopt);
       }},
      {"value on B", [](auto& f, auto&) { f.b.try_send(std::string("x")); },
       [](const Outcome& o) {
         EXPECT_EQ(o.fired, 1u);
         EXPECT_EQ(o.b, "x");
         EXPECT_EQ(o.a, std::nullopt);
       }},
      {"A closed", [](auto& f, auto&) { f.a.close(); },
       [](const Outcome& o) {
         EXPECT_EQ(o.fired, 0u);
         EXPECT_EQ(o.a, std::nullopt);
       }},
      {"timer",
       [](auto& f, auto& fut) {
         // The 1s counts from the moment the case is armed. If the clock moved before that, the
         // timer would start from the later time and not fire within this row.
         ASSERT_TRUE(testutil::eventually([&] { return f.clock.pending() == 1; }));
         f.clock.advance(1s - 1ns);
         EXPECT_FALSE(finished(fut)) << "fired early";
         f.clock.advance(1ns);
       },
       [](const Outcome& o) { EXPECT_EQ(o.fired, 2u); }},
      {"context cancelled", [](auto& f, auto&) { f.ctx.second(); },
       [](const Outcome& o) {
         ASSERT_FALSE(o.fired);
         EXPECT_TRUE(is(o.fired.error(), ErrCanceled));
       }},
  };
  IoRuntime rt(2);
  for (Mode mode : {Mode::thread, Mode::coroutine}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + row.name);
      SelectFixture f;
      auto fut = f.run(mode, rt);
      row.act(f, fut);
      row.check(fut.get());
      // Holds whichever case fired, as finish() disarms every armed case before it returns.
      EXPECT_EQ(f.clock.pending(), 0u) << "timer left behind";
    }
  }
}

// A timer on a time point fires when the clock reaches it, however late the select starts:
// a wait counted before it arms must not push its deadline back.
TEST(Select, TimerOnATimePointKeepsItsDeadline) {
  ManualClock clock;
  const TimePoint deadline = clock.now() + 10s;
  Chan<int> never(1);
  {
    TimerCase t(clock, deadline);
    // Leaves 6s of the 10s when the case is armed. A wait that counted the full 10s from there
    // would fire at 14s, and the check below would hang.
    clock.advance(4s);  // the clock moves before the wait begins
    std::future<Result<std::size_t>> fut = std::async(std::launch::async, [&] {
      RecvCase r(never);
      return select(Context::background(), r, t);
    });
    ASSERT_TRUE(testutil::eventually([&] { return clock.pending() == 1; }));
    // 4s + 6s - 1ns is just short of the deadline; the next nanosecond reaches it exactly.
    clock.advance(6s - 1ns);
    EXPECT_NE(fut.wait_for(2ms), std::future_status::ready) << "fired early";
    clock.advance(1ns);
    EXPECT_EQ(fut.get().value(), 1u);
  }
  {
    // The clock stands exactly at the deadline. poll() accepts equality, so no timer is created.
    TimerCase t(clock, deadline);  // already passed: fires without waiting
    RecvCase r(never);
    EXPECT_EQ(select(Context::background(), r, t).value(), 1u);
    EXPECT_EQ(clock.pending(), 0u);
  }
}

// Cases can be reused across selects; only the fired one carries a value.
TEST(Select, ReadyCasesTakeTurns) {
  Chan<int> a(1), b(1);
  RecvCase ra(a), rb(b);
  int counts[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    // The channel that lost the previous round still holds its value in its single slot, so these
    // sends refill the emptied one and both cases are ready each time.
    a.try_send(1);
    b.try_send(2);
    auto fired = select(bg, ra, rb);
    ASSERT_TRUE(fired);
    counts[*fired]++;
    // The loser must be empty even if it won the round before: start() resets every case first.
    EXPECT_EQ(ra.value, *fired == 0 ? std::optional(1) : std::nullopt);
    EXPECT_EQ(rb.value, *fired == 1 ? std::optional(2) : std::nullopt);
  }
  // An even choice gives about 100 each. The starting case is random, so the bound is kept far
  // below that to avoid chance failures.
  EXPECT_GT(counts[0], 20);
  EXPECT_GT(counts[1], 20);
}

TEST(Select, DoneContextWinsOverReadyCase) {
  Chan<int> a(1);
  a.try_send(1);
  auto [ctx, cancel] = with_cancel(bg);
  cancel();
  RecvCase ra(a);
  // start() looks at the context before it polls any case.
  EXPECT_TRUE(is(select(ctx, ra).error(), ErrCanceled));
  EXPECT_EQ(a.try_recv(), 1);  // not consumed
}

// Between one case firing and the select withdrawing the others, a value sent to a losing
// case must stay in its channel.
TEST(Select, LosingCaseLeavesLaterValuesInTheChannel) {
  boost::asio::io_context io;
  Chan<int> a(1), b(1);
  auto fired = start(io.get_executor(), [](Chan<int> a, Chan<int> b) -> Awaitable<Result<std::size_t>> {
    RecvCase ra(a), rb(b);
    co_return co_await async_select(bg, ra, rb);
  }(a, b));
  io.poll();  // parked on both channels
  // Claims the core for index 1 and notifies, but the coroutine can resume only at the next
  // poll(). Until then, its record on A is still queued with a core that is already claimed.
  b.try_send(1);
  a.try_send(7);  // the select has fired but not yet resumed
  io.poll();
  EXPECT_EQ(fired.get(), 1u);
  EXPECT_EQ(a.try_recv(), 7);
}

// ---- every blocking wait of the kit wakes when its context ends ----

struct Target {
  std::function<Status(const Context&)> block;
  std::function<Awaitable<Status>(Context)> async;
  std::function<void()> after;  // checks nothing was left behind
};

Awaitable<Status> select_recv_or_timer(Chan<int> ch, TestClock* clock, Context ctx) {
  RecvCase r(ch);
  TimerCase t(*clock, 1h);
  auto fired = co_await async_select(std::move(ctx), r, t);
  co_return status_of(fired);
}

// Each setup makes the wait unable to complete by itself, for example with an empty channel or a
// held key, so only the context can end it. Seven waits, two modes and two ways to end give 28
// combinations, each with a fresh target.
TEST(Select, EveryWaitWakesWhenItsContextEnds) {
  struct Row {
    const char* name;
    std::function<Target()> make;
  };
  const Row rows[] = {
      {"recv",
       [] {
         Chan<int> ch(1);
         return Target{[ch](const Context& c) { return status_of(ch.recv(c)); },
                       [ch](Context c) { return to_status(async_recv(ch, std::move(c))); },
                       [ch] {
                         // A cancelled receiver still in the queue would take this value, and
                         // try_recv would find nothing.
                         ch.try_send(1);
                         EXPECT_EQ(ch.try_recv(), 1);
                       }};
       }},
      {"send",
       [] {
         Chan<int> ch(1);
         // Fills the only slot, so the next send has to wait.
         ch.try_send(1);
         return Target{[ch](const Context& c) { return ch.send(c, 2); },
                       [ch](Context c) { return async_send(ch, std::move(c), 2); },
                       [ch] {
                         // Taking the 1 frees the slot; a sender still queued would then put its 2
                         // there.
                         EXPECT_EQ(ch.try_recv(), 1);
                         EXPECT_EQ(ch.try_recv(), std::nullopt);  // the cancelled value is not sent
                       }};
       }},
      {"acquire",
       [] {
         auto sem = std::make_shared<Semaphore>(2);
         EXPECT_TRUE(sem->try_acquire(2));
         return Target{[sem](const Context& c) { return sem->acquire(c, 1); },
                       [sem](Context c) { return async_acquire(*sem, std::move(c), 1); },
                       [sem] {
                         // Both permits must come back. Had one gone to the cancelled waiter,
                         // taking two would fail.
                         sem->release(2);
                         EXPECT_TRUE(sem->try_acquire(2));  // nothing went to the cancelled waiter
                       }};
       }},
      {"lock",
       [] {
         auto m = std::make_shared<KeyedMutex>();
         // Held through a shared_ptr so that a copyable std::function can own it; the key stays
         // locked until `after` releases it.
         auto held = std::make_shared<KeyedMutex::Guard>(m->try_lock("k").value());
         return Target{[m](const Context& c) { return status_of(m->lock(c, "k")); },
                       [m](Context c) { return to_status(async_lock(*m, std::move(c), "k")); },
                       [m, held] {
                         // The remaining entry belongs to the held key and must vanish with it; a
                         // cancelled waiter that still counted would keep it alive.
                         EXPECT_EQ(m->size(), 1u);
                         held->unlock();
                         EXPECT_EQ(m->size(), 0u);
                       }};
       }},
      {"signal",
       [] {
         auto s = std::make_shared<Signal>();
         return Target{[s](const Context& c) { return s->wait(c); },
                       [s](Context c) { return async_wait(*s, std::move(c)); },
                       [s] { EXPECT_FALSE(s->fired()); }};
       }},
      {"sleep",
       [] {
         auto clock = std::make_shared<TestClock>();
         return Target{[clock](const Context& c) { return sleep_for(c, *clock, 1h); },
                       [clock](Context c) { return async_sleep_for(std::move(c), *clock, 1h); },
                       [clock] { EXPECT_EQ(clock->pending(), 0u); }};
       }},
      {"select",
       [] {
         Chan<int> ch(1);
         auto clock = std::make_shared<TestClock>();
         return Target{[ch, clock](const Context& c) {
                         RecvCase r(ch);
                         TimerCase t(*clock, 1h);
                         // Two sources are waited on here, so the end of the context must also
                         // withdraw the timer.
                         return status_of(select(c, r, t));
                       },
                       [ch, clock](Context c) { return select_recv_or_timer(ch, clock.get(), std::move(c)); },
                       [clock] { EXPECT_EQ(clock->pending(), 0u); }};
       }},
  };

  struct End {
    const char* name;
    bool deadline;
    const Error* want;
  };
  const End ends[] = {{"cancel", false, &ErrCanceled}, {"deadline", true, &ErrDeadlineExceeded}};

  for (const auto& row : rows) {
    for (Mode mode : {Mode::thread, Mode::coroutine}) {
      for (const auto& end : ends) {
        SCOPED_TRACE(std::string(row.name) + " / " + mode_name(mode) + " / " + end.name);
        auto target = row.make();
        auto [ctx, cancel] = end.deadline ? with_timeout(bg, 10ms) : with_cancel(bg);
        Status got;
        if (mode == Mode::thread) {
          auto fut = std::async(std::launch::async, [&, ctx = ctx] { return target.block(ctx); });
          if (!end.deadline) {
            std::this_thread::sleep_for(5ms);  // let it block; if it has not, it fails at once
            cancel();
          }
          got = fut.get();
        } else {
          // One thread, polled: the coroutine is parked in its wait before the context ends.
          boost::asio::io_context io;
          auto fut = start(io.get_executor(), target.async(ctx));
          io.poll();
          if (!end.deadline) {
            // Proves the coroutine is parked, so the cancel meets a real wait. This is not
            // asserted for the deadline, whose 10ms may already have passed.
            ASSERT_NE(fut.wait_for(0s), std::future_status::ready);
            cancel();
          }
          // Keeps serving the io_context until the resumed coroutine has finished, so the get()
          // below does not block the only thread that could complete it.
          io.run();
          got = fut.get();
        }
        ASSERT_FALSE(got);
        EXPECT_TRUE(is(got.error(), *end.want)) << got.error().message();
        target.after();
      }
    }
  }
}

}  // namespace
}  // namespace malvoss::platform
