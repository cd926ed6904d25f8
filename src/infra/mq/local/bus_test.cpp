/*
 * Tests the in-process bus through its public calls: subject matching, turns within pull groups,
 * queue groups, handler errors, and how subscriptions end. The subscribe calls used here block
 * until their context ends, so long-lived ones are wrapped in Running while the test thread
 * publishes. Before the real messages, a test sends probes until the new handler has seen one, and
 * probes are recorded apart from the payloads. Handlers capture the bus and recorders by
 * reference, so these are declared before the Running objects and destroyed after them.
 */
#include "infra/mq/local/bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/mq/test_support.hpp"
#include "platform/json/json.hpp"

namespace malvoss::infra::mq::local {
namespace {

using namespace std::chrono_literals;
using mq::testing::Got;
using mq::testing::outcome;
using mq::testing::Running;
using mq::testing::until;
using platform::Context;
using platform::fail;
using platform::Status;

// Shared by calls that should not end by themselves; nothing here cancels it.
const Context bg = Context::background();

// The rows pair near misses: "cp.live" lacks the dot that the wildcard needs, while "cp.live." has
// it and an empty last token. A ">" or "*" elsewhere matches only the same character, and empty
// tokens count, so "a..b" differs from "a.b".
TEST(LocalMatchSubject, OnlyALastGreaterThanIsAWildcard) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  } cases[] = {
      {"cp.live.>", "cp.live.nodeA", true},
      {"cp.live.>", "cp.live.nodeA.termB", true},
      {"cp.live.>", "cp.live", false},
      {"cp.live.>", "cp.live.", true},
      {"cp.live.>", "cp.liveX.a", false},
      {">", "a.b", true},
      {">", "", true},
      {"cp.node.*.close", "cp.node.nodeA.close", false},
      {"cp.node.*.close", "cp.node.*.close", true},
      {"a.>.c", "a.x.c", false},
      {"a.>.c", "a.>.c", true},
      {"a.b", "a.b.c", false},
      {"a.b", "a.b", true},
      {"a..b", "a..b", true},
      {"a..b", "a.b", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_subject(c.pattern, c.subject), c.match) << c.pattern << " ~ " << c.subject;
  }
}

// Records what a bytes or pull handler gets as "tag:payload"; probes go to `probes` as "tag".
BytesHandler record(Got& got, Got& probes, std::string tag) {
  // Holds both recorders by reference, so they must outlive the subscription; the tag is copied
  // because the parameter is gone once this function returns.
  return [&got, &probes, tag](const Context&, std::string_view p) -> Status {
    // publish encodes to JSON, so the string probe arrives with its quotes, while the number 1
    // arrives as plain 1 and is recorded as "bytes:1".
    if (p == "\"probe\"") {
      probes.add(tag);
      return {};
    }
    got.add(tag + ":" + std::string(p));
    return {};
  };
}

bool has(const Got& g, const std::string& item) {
  // Kept in one local list so that both iterators passed to find belong to the same sequence.
  auto items = g.items();
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Publishes probes on `subject` until the subscriber `tag` has seen one.
void registered(Bus& bus, const std::string& subject, const Got& probes, const std::string& tag) {
  // subscribe_bytes and subscribe_pull block and offer no ready callback, so a probe that arrives
  // is the proof of registration. Probes also reach other matching subscribers and move the turns
  // of pull groups, which the expected orders below must take into account. The helper returns
  // void because gtest's ASSERT macros require it.
  ASSERT_TRUE(until([&] { (void)bus.publish(bg, subject, std::string("probe")); }, [&] { return has(probes, tag); }));
}

TEST(LocalBus, PullGroupsTakeTurnsAndBytesSubscribersSeeEverything) {
  Bus bus;
  Got got, probes;
  const std::string subject = "cp.events.node.n1";
  // The start sequence 42 must make no difference: the bus keeps no past messages to start from.
  Running bytes([&](const Context& c) { return bus.subscribe_bytes(c, "cp.events.>", 42, record(got, probes, "bytes")); });
  registered(bus, subject, probes, "bytes");
  // Same stream as the later members but another durable, so it forms a group of its own and gets
  // every message on this subject.
  Running other([&](const Context& c) { return bus.subscribe_pull(c, "S", subject, "other", record(got, probes, "other")); });
  registered(bus, subject, probes, "other");
  // Probing a one-member group leaves its turn at 1; the probe that finds b, the second
  // member, is turn 1 and leaves it at 2: the group is where a fresh one would be.
  auto a = std::make_unique<Running>([&](const Context& c) { return bus.subscribe_pull(c, "S", subject, "d", record(got, probes, "a")); });
  registered(bus, subject, probes, "a");
  // Joins a's group through a wildcard: membership depends on stream and durable, not on the
  // pattern.
  Running b([&](const Context& c) { return bus.subscribe_pull(c, "S", "cp.events.node.>", "d", record(got, probes, "b")); });
  registered(bus, subject, probes, "b");

  // The stored turn is 2 here. 2 % 2 = 0 gives a and stores 1, 1 gives b and stores 2, and 2 gives
  // a again and leaves 1.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(bus.publish(bg, subject, i));
  ASSERT_TRUE(bus.publish(bg, "cp.events.node.n2", 4));  // only b matches: a group of one
  a.reset();                                             // a leaves: turns go on modulo one
  // The stored turn is 1 and 1 % 1 = 0, so b, now alone, gets it.
  ASSERT_TRUE(bus.publish(bg, subject, 5));

  // Within one publish the bytes subscriber comes first, then the groups in the order their first
  // matching member registered. Message 4 has no "other" entry because that pattern names n1
  // exactly.
  EXPECT_EQ(got.items(), (std::vector<std::string>{"bytes:1", "other:1", "a:1", "bytes:2", "other:2", "b:2", "bytes:3",
                                                   "other:3", "a:3", "bytes:4", "b:4", "bytes:5", "other:5", "b:5"}));
}

TEST(LocalBus, AFailingHandlerEndsThePublishButTheTurnsHaveMoved) {
  Bus bus;
  Got got, probes;
  std::atomic<bool> failing{false};
  // Declared before the subscription that calls it by reference, so it is still there when the
  // last handler call runs.
  BytesHandler rec = record(got, probes, "bytes");
  Running bytes([&](const Context& c) {
    return bus.subscribe_bytes(c, "x.y", 0, [&](const Context& hc, std::string_view p) -> Status {
      // Checked before recording, so the failed message leaves no "bytes:2".
      if (failing) return fail("bytes down");
      return rec(hc, p);
    });
  });
  registered(bus, "x.y", probes, "bytes");
  Running a([&](const Context& c) { return bus.subscribe_pull(c, "S", "x.y", "d", record(got, probes, "a")); });
  registered(bus, "x.y", probes, "a");
  Running b([&](const Context& c) { return bus.subscribe_pull(c, "S", "x.y", "d", record(got, probes, "b")); });
  registered(bus, "x.y", probes, "b");

  // The probes left the turn at 2, so this goes to a and leaves it at 1.
  ASSERT_TRUE(bus.publish(bg, "x.y", 1));
  failing = true;
  // The bytes handler runs before the pull members, so its error stops the walk before b is
  // called. Selection had already moved the turn from 1 to 2, and the next publish therefore goes
  // to a.
  EXPECT_EQ(outcome(bus.publish(bg, "x.y", 2)), "local: publish x.y: bytes down");
  failing = false;
  ASSERT_TRUE(bus.publish(bg, "x.y", 3));
  // b's turn went to the failed publish.
  EXPECT_EQ(got.items(), (std::vector<std::string>{"bytes:1", "a:1", "bytes:3", "a:3"}));
}

TEST(LocalBus, CoreRequestsAskOneMemberPerQueueGroup) {
  Bus bus;
  Got calls, probes;
  auto core = [&](std::string tag, std::optional<std::string> reply) -> CoreHandler {
    // tag and reply are copied since they are parameters of the outer lambda, while the recorders
    // are taken by reference from the test.
    return [&, tag, reply](const Context&, std::string_view p) -> std::optional<std::string> {
      // Core data is passed on as raw bytes, so this probe has no JSON quotes, unlike the one in
      // record.
      if (p == "probe") {
        probes.add(tag);
        return std::nullopt;
      }
      calls.add(tag);
      return reply;
    };
  };
  std::vector<std::unique_ptr<Running>> subs;
  auto add = [&](std::string queue, std::string tag, std::optional<std::string> reply) {
    subs.push_back(std::make_unique<Running>(
        [&bus, queue, h = core(tag, reply)](const Context& c) { return bus.subscribe_core(c, "cp.node.n1.request", queue, h); }));
    // Probes with publish_core because it calls every queue member; request_bytes would ask only
    // q1 for queue "q" and q2 would never see a probe.
    ASSERT_TRUE(until([&] { (void)bus.publish_core(bg, "cp.node.n1.request", "probe"); }, [&] { return has(probes, tag); }));
  };
  add("q", "q1", std::nullopt);
  add("q", "q2", "from q2");
  add("", "plain", "from plain");

  // q1 is asked first and gives nothing, q2 is skipped because its queue has had its try, and
  // plain answers.
  auto answer = bus.request_bytes(bg, "cp.node.n1.request", "ask");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "from plain");
  EXPECT_EQ(calls.items(), (std::vector<std::string>{"q1", "plain"}));

  // A plain publish calls every member, queue groups included, and drops the answers.
  ASSERT_TRUE(bus.publish_core(bg, "cp.node.n1.request", "tell"));
  EXPECT_EQ(calls.items(), (std::vector<std::string>{"q1", "plain", "q1", "q2", "plain"}));

  // Stream publishes never reach core subscribers, nor core traffic the stream side.
  Got streamed;
  Running bytes([&](const Context& c) { return bus.subscribe_bytes(c, "cp.node.>", 0, record(streamed, probes, "b")); });
  // This probe travels by publish, so it reaches only the bytes subscriber and adds nothing to
  // calls.
  registered(bus, "cp.node.n1.request", probes, "b");
  const auto seen = calls.size();
  ASSERT_TRUE(bus.publish_core(bg, "cp.node.n1.request", "tell"));
  (void)bus.request_bytes(bg, "cp.node.n1.request", "ask");
  // The bytes pattern matches the subject, so a zero here shows that the two kinds of traffic are
  // kept apart, not that the pattern missed.
  EXPECT_EQ(streamed.size(), 0u);
  // Shows that the two core calls did reach handlers; without it the zero above could also come
  // from nothing being delivered.
  EXPECT_GT(calls.size(), seen);
}

TEST(LocalBus, SubscriptionsNeedHandlersAndEndWithTheirContext) {
  Bus bus;
  const auto [done, cancel] = platform::with_cancel(bg);
  // Cancelled before use, so the blocking subscribe calls in the table return on the test's own
  // thread.
  cancel();
  struct Case {
    const char* name;
    std::function<Status(const Context&, bool with_handler)> call;
    const char* nil_error;
  } cases[] = {
      {"subscribe", [&](const Context& c, bool h) { return bus.subscribe(c, "a", "c", h ? MessageHandler([](const BusMessage&) {}) : nullptr); },
       "local: subscribe handler is nil"},
      {"subscribe_from", [&](const Context& c, bool h) { return bus.subscribe_from(c, "a", 3, h ? MessageHandler([](const BusMessage&) {}) : nullptr); },
       "local: subscribe handler is nil"},
      {"subscribe_manual_durable",
       [&](const Context& c, bool h) { return bus.subscribe_manual_durable(c, "a", "c", h ? MessageHandler([](const BusMessage&) {}) : nullptr); },
       "local: subscribe handler is nil"},
      {"subscribe_bytes",
       [&](const Context& c, bool h) {
         return bus.subscribe_bytes(c, "a", 0, h ? BytesHandler([](const Context&, std::string_view) { return Status{}; }) : nullptr);
       },
       "local: subscribe bytes handler is nil"},
      {"subscribe_pull",
       [&](const Context& c, bool h) {
         return bus.subscribe_pull(c, "S", "a", "d", h ? BytesHandler([](const Context&, std::string_view) { return Status{}; }) : nullptr);
       },
       "local: subscribe pull handler is nil"},
      {"subscribe_core",
       [&](const Context& c, bool h) {
         return bus.subscribe_core(c, "a", "", h ? CoreHandler([](const Context&, std::string_view) { return std::optional<std::string>(); }) : nullptr);
       },
       "local: subscribe core handler is nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing handler must be refused before registration; otherwise this call would wait on
    // bg, which nobody cancels, and the test would hang.
    EXPECT_EQ(outcome(c.call(bg, false)), c.nil_error);
    // Already cancelled: registers, leaves again and returns at once.
    EXPECT_EQ(outcome(c.call(done, true)), "context canceled");
  }
  // Nothing stayed registered.
  EXPECT_EQ(outcome(bus.request_bytes(bg, "a", "x")), "local: request a: nats: no responders available for request");
}

TEST(LocalBus, HandlersMayUseTheBusAndFinishBeforeTheirSubscriptionReturns) {
  Bus bus;
  Got got, probes;
  // A pull handler that answers through a core request on the same bus, from the publisher's
  // thread, with no bus lock held.
  Running echo([&](const Context& c) {
    // Copies the payload into the answer because the view is only lent for the call.
    return bus.subscribe_core(c, "echo", "", [](const Context&, std::string_view p) { return std::optional<std::string>(std::string(p)); });
  });
  ASSERT_TRUE(until([&] { (void)bus.request_bytes(bg, "echo", "x"); },
                    [&] { return bus.request_bytes(bg, "echo", "x").has_value(); }));
  std::atomic<bool> in_handler{false};
  std::atomic<bool> release{false};
  auto slow = std::make_unique<Running>([&](const Context& c) {
    return bus.subscribe_pull(c, "S", "job", "d", [&](const Context& hc, std::string_view p) -> Status {
                                if (p == "\"probe\"") {
                                  probes.add("slow");
                                  return {};
                                }
                                // A request from inside a handler, on the thread that is still in
                                // publish. If publish kept mu_ while calling handlers, this would
                                // lock the same mutex again on one thread.
                                auto answer = bus.request_bytes(hc, "echo", p);
                                if (!answer) return fail(answer.error());
                                got.add(*answer);
                                // Set after the answer is recorded, so once the test thread sees
                                // it, the nested request is over and only the wait for release
                                // remains.
                                in_handler = true;
                                while (!release) std::this_thread::yield();
                                return {};
                              });
  });
  registered(bus, "job", probes, "slow");
  // Needs its own thread, since publish returns only after the handler, which spins until release
  // is set.
  std::thread publisher([&] { EXPECT_TRUE(bus.publish(bg, "job", 7)); });
  while (!in_handler) std::this_thread::yield();
  // The subscription ends while its handler runs: it returns only after the handler did.
  std::atomic<bool> stopped{false};
  // Stopping blocks as well: the subscription has to drain the hold that the running publish keeps
  // on it.
  std::thread stopper([&] {
    EXPECT_EQ(outcome(slow->stop()), "context canceled");
    stopped = true;
  });
  // Gives the stopper time to reach the drain. On a slow machine the check below may come too
  // early to catch an early return, but it does not fail by mistake.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped);
  // Must come before the joins: the handler waits for it, and both threads wait for the handler.
  release = true;
  stopper.join();
  publisher.join();
  // The number 7 was encoded as "7", echoed back by the core subscriber and recorded once.
  EXPECT_EQ(got.items(), (std::vector<std::string>{"7"}));
}

TEST(LocalBus, PublishEncodesTheValueAndRequestIsRefused) {
  Bus bus;
  // JSON has no NaN, so encoding fails before handlers are selected, and the error appears even
  // though nobody subscribes.
  EXPECT_EQ(outcome(bus.publish(bg, "a.b", std::numeric_limits<double>::quiet_NaN())),
            "local: marshal a.b: json: unsupported value: NaN");
  // No matching handler is a success for publish, unlike request_bytes, which reports it as an
  // error.
  EXPECT_TRUE(bus.publish(bg, "nobody.listens", 1));
  EXPECT_EQ(outcome(bus.request(bg, "a.b", 1)), "local: JetStream request is not supported; use RequestBytes");
  EXPECT_TRUE(bus.close());
  // close changes no state, so publishing after it still succeeds.
  EXPECT_TRUE(bus.publish_core(bg, "a.b", "x"));
}

}  // namespace
}  // namespace malvoss::infra::mq::local
