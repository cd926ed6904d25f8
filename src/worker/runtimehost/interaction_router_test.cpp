/*
 * Exercises the router's ordering rules, mostly on one thread. HookObserver runs a test's lambda
 * inside begin_interaction_wait, the point where the request is registered but not yet waiting, so
 * resolving, cancelling or refusing there gives a fixed order without sleeps. Its end function
 * counts calls and returns a chosen status, which shows whether a wait was ended and what a failed
 * resume does. One case uses a real second thread, because without an observer there is no hook to
 * resolve from.
 */
#include "worker/runtimehost/interaction_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testing/log_capture.hpp"

namespace malvoss::worker::runtimehost {
namespace {

using platform::Context;

// An interaction wait observer whose begin runs a hook (the router has registered the request
// by then, and not yet waited) and whose end function gives back `end_result`.
class HookObserver final : public agent::InteractionWaitObserver {
 public:
  // Runs on the requesting thread. Hooks that call the router's resolve methods would deadlock on
  // its non-recursive mutex if the router kept it locked while beginning a wait.
  std::function<platform::Status()> on_begin;
  platform::Status end_result;
  // Tells a wait that was ended (1) from one that never began (0).
  std::atomic<int> ended{0};
  std::string begun_kind;

  platform::Result<EndWait> begin_interaction_wait(const Context&, const std::string&,
                                                   const std::string& kind) override {
    begun_kind = kind;
    // A failing hook stands for a refused wait: no end function is handed out, so ended cannot
    // rise.
    if (on_begin) {
      if (auto st = on_begin(); !st) return platform::fail(st.error());
    }
    // Captures this, so the observer has to outlive the wait; the tests hold it in a shared_ptr
    // until after the request returns.
    return EndWait([this]() -> platform::Status {
      ++ended;
      return end_result;
    });
  }
};

Context with_observer(const std::shared_ptr<HookObserver>& obs) {
  return agent::with_interaction_wait_observer(Context::background(), obs);
}

agent::ApprovalRequest approval(std::string id) {
  agent::ApprovalRequest r;
  r.request_id = std::move(id);
  r.tool_name = "bash";
  return r;
}

TEST(InteractionRouter, ResolveBeforeTheWaitIsReturnedOnceTheCallWaits) {
  InteractionRouter router;
  auto obs = std::make_shared<HookObserver>();
  // The decision is queued before the router receives, so this passes only if the entry is
  // registered before the wait begins.
  obs->on_begin = [&] { return router.resolve_approval("ap-1", "approve", "looks fine"); };
  auto got = router.request_approval(with_observer(obs), approval("ap-1"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->request_id, "ap-1");
  EXPECT_EQ(got->action, "approve");
  EXPECT_EQ(got->reason, "looks fine");
  EXPECT_EQ(obs->begun_kind, "approval");
  EXPECT_EQ(obs->ended.load(), 1);
  // Gone once the call returned.
  EXPECT_EQ(router.resolve_approval("ap-1", "approve", "").error().message(), "approval ap-1 not found");

  // Same path for questions, reusing the observer. The nested lists must come back with their
  // grouping intact: one answer for the first, two for the second.
  obs->on_begin = [&] { return router.resolve_question("q-1", {{"yes"}, {"a", "b"}}); };
  agent::QuestionRequest q;
  q.request_id = "q-1";
  auto answer = router.request_answer(with_observer(obs), q);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->answers, (std::vector<std::vector<std::string>>{{"yes"}, {"a", "b"}}));
  EXPECT_EQ(obs->begun_kind, "question");
}

TEST(InteractionRouter, UnknownAndWrongKindIdsAreNotFound) {
  InteractionRouter router;
  auto obs = std::make_shared<HookObserver>();
  std::vector<std::string> seen;
  obs->on_begin = [&]() -> platform::Status {
    // "ap-2" is pending as an approval only.
    seen.push_back(router.resolve_question("ap-2", {{"x"}}).error().message());
    seen.push_back(router.resolve_approval("nope", "approve", "").error().message());
    seen.push_back(router.resolve_question("nope", {}).error().message());
    // Resolves the real request last; without it the call would wait forever on a background
    // context.
    return router.resolve_approval("ap-2", "deny", "");
  };
  ASSERT_TRUE(router.request_approval(with_observer(obs), approval("ap-2")).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"question ap-2 not found", "approval nope not found",
                                            "question nope not found"}));
}

TEST(InteractionRouter, WithoutObserverWaitsForTheDecisionOrTheContext) {
  InteractionRouter router;
  // The thread may run before the request is registered and get "not found", so it retries until a
  // resolve succeeds.
  std::thread resolver([&] {
    while (!router.resolve_approval("ap-3", "always", "")) std::this_thread::yield();
  });
  auto got = router.request_approval(Context::background(), approval("ap-3"));
  // Joined before the first ASSERT, since an early return with a joinable thread would terminate
  // the process.
  resolver.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->action, "always");

  // The run ends while waiting: the context's error, the wait ended, the entry gone.
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto obs = std::make_shared<HookObserver>();
  // Cancelling inside the hook makes the context end after registration and before the receive, so
  // the wait always meets a cancelled context.
  obs->on_begin = [c = cancel]() -> platform::Status {
    c();
    return {};
  };
  auto answer = router.request_answer(agent::with_interaction_wait_observer(ctx, obs),
                                      agent::QuestionRequest{.request_id = "q-z"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(platform::is(answer.error(), platform::ErrCanceled));
  // The wait had begun, so it must be ended even though no decision came.
  EXPECT_EQ(obs->ended.load(), 1);
  EXPECT_EQ(router.resolve_question("q-z", {}).error().message(), "question q-z not found");
}

TEST(InteractionRouter, RefusedWaitFailsAtOnceAndTheEntryIsGone) {
  InteractionRouter router;
  auto obs = std::make_shared<HookObserver>();
  // The refusal's text must reappear after the router's own prefix, giving "approval wait
  // rejected: interaction wait capacity full (kind=approval)".
  obs->on_begin = [] { return platform::Status(platform::fail("interaction wait capacity full (kind=approval)")); };
  auto got = router.request_approval(with_observer(obs), approval("ap-4"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "approval wait rejected: interaction wait capacity full (kind=approval)");
  EXPECT_EQ(router.resolve_approval("ap-4", "approve", "").error().message(), "approval ap-4 not found");
  // A refused wait never began, so ending it would be wrong.
  EXPECT_EQ(obs->ended.load(), 0);
}

TEST(InteractionRouter, SecondResolveFailsWithoutBlocking) {
  InteractionRouter router;
  auto obs = std::make_shared<HookObserver>();
  std::string second;
  obs->on_begin = [&]() -> platform::Status {
    if (auto st = router.resolve_question("q-5", {{"first"}}); !st) return st;
    // The first answer still fills the only slot because the router has not received yet, so this
    // call fails at once and leaves "first" in place.
    second = router.resolve_question("q-5", {{"second"}}).error().message();
    return {};
  };
  agent::QuestionRequest q;
  q.request_id = "q-5";
  auto got = router.request_answer(with_observer(obs), q);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->answers, (std::vector<std::vector<std::string>>{{"first"}}));
  EXPECT_EQ(second, "question q-5 already resolved");
}

TEST(InteractionRouter, FailedResumeDropsTheDecision) {
  testing::CapturedLogs logs;
  InteractionRouter router;
  auto obs = std::make_shared<HookObserver>();
  // Makes the end function fail after a decision is already queued, so the request must return the
  // resume error rather than the approval.
  obs->end_result = platform::fail("context canceled");
  obs->on_begin = [&] { return router.resolve_approval("ap-6", "approve", ""); };
  auto got = router.request_approval(with_observer(obs), approval("ap-6"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "resume approval run after wait: context canceled");
  // The log line carries the request id and the bare cause, while the returned error has the
  // wrapping text instead.
  EXPECT_NE(logs.text().find("InteractionRouter: resume approval run failed request_id=ap-6: context canceled"),
            std::string::npos);
  EXPECT_NE(logs.text().find("InteractionRouter: registered pending approval request_id=ap-6 tool=bash"),
            std::string::npos);
}

}  // namespace
}  // namespace malvoss::worker::runtimehost
