#include "platform/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kName{"name"};
const ContextKey<int> kCount{"count"};

TEST(Context, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [child, cancel_child] = with_cancel(parent);
  auto valued = with_value(child, kCount, 3);
  auto detached = without_cancel(valued);
  auto [sibling, cancel_sibling] = with_cancel(Context::background());

  cancel_child();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(valued.done());
  EXPECT_TRUE(is(valued.err(), ErrCanceled));
  EXPECT_FALSE(detached.done());
  ASSERT_NE(detached.value(kCount), nullptr);
  EXPECT_EQ(*detached.value(kCount), 3);

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(sibling.done());

  // A child of a done context is born done.
  auto [late, cancel_late] = with_cancel(parent);
  EXPECT_TRUE(is(late.err(), ErrCanceled));
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineAndCancelAreDistinct) {
  auto [expired, c1] = with_timeout(Context::background(), -1ms);
  EXPECT_TRUE(is(expired.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(is(expired.err(), ErrCanceled));
  EXPECT_EQ(expired.err()->message(), "context deadline exceeded");

  // A near deadline fires on time also when a far one was set first (the timer sleeps till then).
  auto [far, c0] = with_timeout(Context::background(), 1h);
  std::this_thread::sleep_for(5ms);
  auto [soon, c2] = with_timeout(Context::background(), 20ms);
  EXPECT_TRUE(soon.wait_for(5s));
  EXPECT_TRUE(is(soon.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(far.done());

  // A child deadline never outlives its parent's.
  auto [outer, c3] = with_timeout(Context::background(), 1h);
  auto [inner, c4] = with_timeout(outer, 2h);
  EXPECT_EQ(inner.deadline(), outer.deadline());
  EXPECT_FALSE(without_cancel(inner).deadline().has_value());

  c4();
  EXPECT_TRUE(is(inner.err(), ErrCanceled));
  EXPECT_FALSE(outer.done());
}

// Nobody waits on these: the deadline still ends them, their children and their hooks, and a
// later cancel keeps the reason.
TEST(Context, DeadlineEndsContextsNobodyWaitsOn) {
  auto [polled, cancel_polled] = with_timeout(Context::background(), 20ms);
  auto [child, cancel_child] = with_cancel(polled);
  auto [hooked, cancel_hooked] = with_timeout(Context::background(), 20ms);
  auto [hooked_child, cancel_hooked_child] = with_cancel(hooked);
  std::atomic<int> fired{0};
  auto fire = [&] {
    fired++;
    fired.notify_all();
  };
  (void)hooked.on_cancel(fire);
  (void)hooked_child.on_cancel(fire);
  EXPECT_FALSE(polled.done());
  EXPECT_FALSE(polled.err().has_value());

  // Only the deadline thread can run the hooks: this thread waits on neither context.
  for (int n = fired.load(); n < 2; n = fired.load()) fired.wait(n);
  EXPECT_EQ(fired.load(), 2);
  EXPECT_TRUE(is(hooked.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(is(hooked_child.err(), ErrDeadlineExceeded));

  while (Context::Clock::now() < *polled.deadline()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(polled.done());
  EXPECT_TRUE(is(polled.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded));
  cancel_polled();
  EXPECT_TRUE(is(polled.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded));
  bool ran = false;
  (void)polled.on_cancel([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(polled.wait_for(0ms));

  // Cancelled before its deadline, a context keeps ErrCanceled after the deadline passes.
  auto [early, cancel_early] = with_timeout(Context::background(), 5ms);
  cancel_early();
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(is(early.err(), ErrCanceled));
}

TEST(Context, TimeoutOnAnInjectedClock) {
  ManualClock clock;
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [ctx, cancel] = with_timeout(parent, clock, 5s);
  clock.advance(4s);
  EXPECT_FALSE(ctx.done());
  clock.advance(1s);
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.done());

  // Ended early (by its parent here), it leaves no timer behind on the clock.
  auto [early, c2] = with_timeout(parent, clock, 5s);
  EXPECT_EQ(clock.pending(), 1u);
  cancel_parent();
  EXPECT_TRUE(is(early.err(), ErrCanceled));
  EXPECT_EQ(clock.pending(), 0u);

  auto [real, c3] = with_timeout(Context::background(), system_clock(), 1h);
  EXPECT_TRUE(real.deadline().has_value());
}

TEST(Context, ValuesShadowTowardsTheRoot) {
  auto a = with_value(Context::background(), kName, std::string("outer"));
  auto b = with_value(a, kCount, 1);
  auto c = with_value(b, kName, std::string("inner"));
  EXPECT_EQ(*c.value(kName), "inner");
  EXPECT_EQ(*b.value(kName), "outer");
  EXPECT_EQ(*c.value(kCount), 1);
  EXPECT_EQ(a.value(kCount), nullptr);
}

// with_cancel_value is with_cancel then with_value: the value and the parent's values are seen,
// the deadline is what with_cancel gives, its cancel ends it and what derives from it but not the parent,
// the parent's end reaches it, and a parent already ended gives one born ended.
TEST(Context, CancelWithValueActsAsCancelThenValue) {
  struct Case {
    const char* name;
    bool parent_ended;
    bool cancel_parent;  // end it through the parent rather than its own cancel
  };
  const Case cases[] = {
      {"own cancel", false, false},
      {"parent's cancel", false, true},
      {"parent already ended", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [outer, cancel_outer] = with_timeout(with_value(Context::background(), kName, std::string("outer")), 1h);
    if (c.parent_ended) cancel_outer();
    auto [ctx, cancel] = with_cancel_value(outer, kCount, 5);
    auto child = with_value(ctx, kName, std::string("inner"));
    ASSERT_NE(ctx.value(kCount), nullptr);
    EXPECT_EQ(*ctx.value(kCount), 5);
    EXPECT_EQ(*ctx.value(kName), "outer");
    EXPECT_EQ(*child.value(kCount), 5);
    EXPECT_EQ(outer.value(kCount), nullptr);
    EXPECT_EQ(ctx.deadline(), with_cancel(outer).first.deadline());
    if (!c.parent_ended) EXPECT_EQ(ctx.deadline(), outer.deadline());
    EXPECT_TRUE(child.ends_with(ctx));
    EXPECT_FALSE(ctx.ends_with(outer));
    EXPECT_EQ(ctx.done(), c.parent_ended);
    if (c.cancel_parent) {
      cancel_outer();
    } else {
      cancel();
    }
    EXPECT_TRUE(is(child.err(), ErrCanceled));
    EXPECT_TRUE(is(ctx.err(), ErrCanceled));
    EXPECT_EQ(outer.done(), c.parent_ended || c.cancel_parent);
  }
}

TEST(Context, HooksRunOnceAndCanBeStopped) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<int> runs{0}, stopped_runs{0};
  auto h1 = ctx.on_cancel([&] { runs++; });
  auto h2 = ctx.on_cancel([&] { stopped_runs++; });
  EXPECT_TRUE(h2.stop());
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(stopped_runs.load(), 0);
  EXPECT_FALSE(h1.stop());  // already ran

  // Registering on a done context runs the hook at once.
  ctx.on_cancel([&] { runs++; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(Context, HookInterruptsABlockedWaiter) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<bool> woke{false};
  std::thread waiter([&, ctx = ctx] {
    ctx.wait();
    woke = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  canceller.join();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(is(sleep_for(ctx, 1h).error(), ErrCanceled));
}

// Waiters that arrive while the context is being cancelled, on it and on a child the cancel
// reaches through its parent, all wake: a waiter that comes in between the cancel's check for
// waiters and its signal would otherwise block for ever.
TEST(Context, WaitersRacingTheCancelAllWake) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel] = with_cancel(Context::background());
    auto [child, cancel_child] = with_cancel(parent);
    std::atomic<bool> go{false};
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (const Context& ctx : {parent, child}) {
      ts.emplace_back([&, ctx] {
        while (!go.load()) std::this_thread::yield();
        ctx.wait();
        woke++;
      });
      ts.emplace_back([&, ctx] {
        while (!go.load()) std::this_thread::yield();
        if (ctx.wait_until(Context::Clock::now() + 24h)) woke++;
      });
    }
    std::thread canceller([&, cancel = cancel] {
      while (!go.load()) std::this_thread::yield();
      cancel();
    });
    go = true;
    canceller.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 4);
    EXPECT_TRUE(is(child.err(), ErrCanceled));
  }
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = with_cancel(Context::background());
    std::atomic<int> hooks{0};
    std::vector<std::thread> ts;
    std::vector<std::vector<Context>> kept(4);
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i, root = root] {
        for (int j = 0; j < 50; ++j) {
          auto [c, cc] = with_cancel(root);
          kept[i].push_back(c);
          c.on_cancel([&] { hooks++; });
          if (j % 2) cc();
        }
      });
    }
    std::thread([cancel = cancel] { cancel(); }).join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(hooks.load(), 200);  // every child ended once, by its own or the root's cancel
  }
}

// A long-lived parent (a server's base context) sees a child per request: whether the child is
// cancelled, ends by its deadline or is just let go, it leaves the parent's list, and the
// parent's cancel still reaches the children that live.
TEST(Context, ChildrenLeaveALongLivedParent) {
  auto [server, stop_server] = with_cancel(Context::background());
  struct Case {
    const char* name;
    void (*end)(const Context& parent);
  };
  const Case cases[] = {
      {"cancelled", [](const Context& p) { with_cancel(p).second(); }},
      {"cancelled with a grandchild", [](const Context& p) {
         auto [c, cancel] = with_timeout(p, 5s);
         auto [g, cancel_g] = with_cancel(c);
         cancel();
         EXPECT_TRUE(g.done());
         EXPECT_EQ(detail::linked_children(c), 0u);
       }},
      {"let go uncancelled", [](const Context& p) { (void)with_cancel(p); }},
      {"let go under a kept sibling", [](const Context& p) {
         auto [a, ca] = with_cancel(p);
         auto [b, cb] = with_cancel(p);
         { auto [c, cc] = with_cancel(p); }  // the middle of the list
         EXPECT_EQ(detail::linked_children(p), 2u);
       }},
      {"past its deadline", [](const Context& p) { (void)with_timeout(p, -1ms).first.err(); }},
      {"with a hook", [](const Context& p) {
         auto [c, cancel] = with_cancel(p);
         bool ran = false;
         c.on_cancel([&] { ran = true; });
         cancel();
         EXPECT_TRUE(ran);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 1000; ++i) c.end(server);
    EXPECT_EQ(detail::linked_children(server), 0u);
  }

  auto [kept, cancel_kept] = with_cancel(server);
  auto [kept_child, cancel_kept_child] = with_cancel(kept);
  for (int i = 0; i < 100; ++i) (void)with_cancel(server);
  EXPECT_EQ(detail::linked_children(server), 1u);
  stop_server();
  EXPECT_TRUE(is(kept_child.err(), ErrCanceled));
  EXPECT_EQ(detail::linked_children(server), 0u);
  EXPECT_EQ(detail::linked_children(kept), 0u);
}

// A hook may be the last owner of a child of its own context: stopping the hook ends the child,
// which leaves the parent's list (a lock the stop must no longer hold).
TEST(Context, StoppingAHookThatOwnsAChild) {
  auto [parent, cancel] = with_cancel(Context::background());
  AfterCancel hook;
  {
    auto [child, cancel_child] = with_cancel(parent);
    hook = parent.on_cancel([child = child] { (void)child.done(); });
  }
  EXPECT_EQ(detail::linked_children(parent), 1u);
  EXPECT_TRUE(hook.stop());
  EXPECT_EQ(detail::linked_children(parent), 0u);
  cancel();
}

// The parent is cancelled from one thread while others make children (with children of their
// own), cancel some and let others go: every child kept ends exactly once and none is left
// linked anywhere (a dangling link in a list shows as a use after free under the sanitizer).
TEST(Context, ConcurrentCancelOfParentAndChildren) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = with_cancel(Context::background());
    std::atomic<int> hooks{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<Context>> kept(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i, root = root] {
        while (!go.load()) std::this_thread::yield();
        for (int j = 0; j < 60; ++j) {
          auto [c, cc] = with_cancel(root);
          auto [g, cg] = with_timeout(c, 1h);
          if (j % 3 == 0) continue;  // both let go
          kept[i].push_back(g);
          g.on_cancel([&] { hooks++; });
          if (j % 3 == 1) cc();
        }
      });
    }
    std::thread canceller([&, cancel = cancel_root] {
      while (!go.load()) std::this_thread::yield();
      cancel();
    });
    go = true;
    canceller.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(hooks.load(), 160);
    EXPECT_EQ(detail::linked_children(root), 0u);
    for (const auto& list : kept) {
      for (const auto& g : list) EXPECT_TRUE(is(g.err(), ErrCanceled));
    }
  }
}

// Threads that outlive main (the deadline thread, a server's I/O threads) may still cancel while
// the process runs its static destructors: the sentinel errors must still be there.
TEST(ContextDeathTest, CancellingWhileTheProcessExitsIsSafe) {
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) {
            auto [ctx, cancel] = with_cancel(Context::background());
            cancel();
            auto [timed, stop] = with_timeout(Context::background(), 0ms);
            (void)timed.err();
            stop();
          }
        }).detach();
        std::this_thread::sleep_for(20ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace malvoss::platform
