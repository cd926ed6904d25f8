// A run's events from the runtime to a real nats-server: the serial observer, the node-event
// handler, the journal, the publisher and the NATS bus together.
#include "worker/eventpub/publisher.hpp"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "infra/mq/test_support.hpp"
#include "messaging/subjects.hpp"
#include "worker/agentrun/journal.hpp"
#include "worker/agentrun/node_handler.hpp"

namespace malvoss::worker::eventpub {
namespace {

using namespace std::chrono_literals;
namespace msg = messaging;
namespace json = platform::json;
using infra::mq::testing::Got;
using infra::mq::testing::kPatience;
using infra::mq::testing::NatsPeer;
using infra::mq::testing::Running;
using platform::Context;
using platform::Status;

const Context bg = Context::background();

// What a plain subscription on the peer's own connection received: subject and payload.
class Received {
 public:
  // The flush returns once the server has answered, so the subscription is in place before a test
  // publishes. The library keeps the this pointer for its callback, so the object must stay at the
  // same address while subscribed.
  Received(natsConnection* nc, const std::string& subject) {
    EXPECT_EQ(natsConnection_Subscribe(&sub_, nc, subject.c_str(), &Received::on_msg, this), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc), NATS_OK);
  }
  ~Received() { natsSubscription_Destroy(sub_); }

  // Returns as soon as at least n messages are in, or false when kPatience runs out. More may have
  // arrived, so tests that need an exact number check the size as well.
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return got_.size() >= n; });
  }
  // Returns a copy made under the lock, because the callback may still be adding messages.
  std::vector<std::pair<std::string, std::string>> got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  // Runs on a thread of the NATS library. The subject and payload are copied out first, since the
  // message belongs to the callback and is destroyed at its end. The payload is taken by length
  // because it need not end in a null byte.
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* self) {
    auto* r = static_cast<Received*>(self);
    {
      std::lock_guard lk(r->mu_);
      r->got_.emplace_back(natsMsg_GetSubject(m), std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)));
    }
    // Notifies after the lock is released, so a woken waiter does not at once block on it.
    r->cv_.notify_all();
    natsMsg_Destroy(m);
  }

  natsSubscription* sub_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// Four threads of its own report the run, as a coding CLI's readers would.
class ScriptedRuntime final : public agent::Runtime {
 public:
  static constexpr int kThreads = 4;
  // Each thread reports 250 events: one tool start, one tool end, one approval request, one
  // message end and 246 message updates.
  static constexpr int kEach = 250;

  platform::Result<agent::ExecutionResult> execute(const Context& ctx, agent::ExecutionRequest req,
                                                   agent::NodeObserver* observer) override {
    std::mutex mu;
    // Keeps only the first refusal from any thread, guarded by mu, and it becomes the result once
    // all threads are joined.
    std::optional<platform::Error> first;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it while the threads run.
      // The other locals are captured by reference, which holds only because execute joins every
      // thread before it returns.
      threads.emplace_back([&, t] {
        const std::string id = "m" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          // The position in the loop picks the event: 10 and 11 are the two ends of one tool call,
          // 100 asks for an approval, 249 ends the message, and the rest are updates. The thread's
          // own id is part of every id, so the four threads never share a message, tool call or
          // approval.
          agent::NodeEvent ev = i == 10    ? agent::new_tool_execution_start_event("t" + id, "read", "{}")
                                : i == 11  ? agent::new_tool_execution_end_event("t" + id, "read", "ok", 3)
                                : i == 100 ? agent::new_approval_requested_event("a" + id, "bash", "", "ls", {}, {})
                                : i == kEach - 1
                                    ? agent::new_message_end_event(id, "done", agent::Usage{.input_tokens = 1})
                                    : agent::new_message_update_event(id, std::string(200, 'x'));
          ev.execution_id = req.execution_id;
          // A refused event ends this thread's script, while the others go on until they finish or
          // are refused too.
          if (auto st = observer->observe(ctx, ev); !st) {
            std::lock_guard lk(mu);
            if (!first) first = st.error();
            return;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    if (first) return platform::fail(*first);
    return agent::ExecutionResult{.message = "done"};
  }
  std::string name() const override { return "scripted"; }
};

// The organisation and session id here decide the subjects, org.7.session.<id>, and the run id is
// the first part of the envelope ids the journal gives out, such as run-1:1.
agentrun::EventContext session(std::string id) {
  agentrun::EventContext ec;
  ec.org_id = 7;
  ec.worker_id = 3;
  ec.session_id = std::move(id);
  ec.run_id = "run-1";
  ec.assistant_public_id = "assistant_1";
  return ec;
}

// Builds an envelope without the journal, so a test can choose the id and can pass an empty type
// or session to see it refused.
msg::RunEventEnvelope envelope(std::string type, std::string session_id, std::string id) {
  msg::RunEventEnvelope env;
  env.id = std::move(id);
  env.type = std::string(msg::kMessageTypeRunEvent);
  env.route.org_id = 7;
  env.route.session_id = std::move(session_id);
  env.trace.run_id = "run-x";
  env.body.event = std::move(type);
  return env;
}

// The bus, counting the publishes made under a message id; `after` sees each outcome.
class CountingBus final : public infra::mq::Publisher {
 public:
  // Holds only a reference, so the wrapped bus must outlive this object.
  explicit CountingBus(infra::mq::NatsBus& bus) : bus_(bus) {}
  std::atomic<int> attempts{0};
  // Called with the attempt's number, starting at 1, and its outcome, before the publisher sees
  // either. A test can therefore change the server between a failure and the retry.
  std::function<void(int, const Status&)> after;

  Status publish(const Context& ctx, std::string_view subject, infra::mq::JsonValue v) override {
    return bus_.publish(ctx, subject, v);
  }
  // The publisher uses this call for terminal events alone, so attempts leaves out the ordinary
  // publishes.
  Status publish_with_id(const Context& ctx, std::string_view subject, infra::mq::JsonValue v,
                         std::string_view id) override {
    const int n = ++attempts;
    auto st = bus_.publish_with_id(ctx, subject, v, id);
    if (after) after(n, st);
    return st;
  }
  platform::Result<infra::mq::BusMessage> request(const Context& ctx, std::string_view subject,
                                                  infra::mq::JsonValue v) override {
    return bus_.request(ctx, subject, v);
  }

 private:
  infra::mq::NatsBus& bus_;
};

// Four threads report at once, yet the messages must arrive numbered from 1 without a gap. The
// expected order is that of the sequence numbers, not of the threads.
TEST(RunEventsIntegration, ARunsEventsLeaveInSequenceOnTheirLanes) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  // The wildcard takes in both lanes of the session, so one subscription shows their combined
  // order. It is made before the first publish because a plain subscription gets only what is sent
  // after it.
  Received rx(peer.conn(), "org.7.session.s1.>");

  auto registry = std::make_shared<agent::Registry>();
  registry->register_runtime("scripted", std::make_shared<ScriptedRuntime>());
  const agent::Executor executor(registry);
  auto journal = agentrun::new_journal(nullptr, new_nats_event_publisher(bus.get()), session("s1"));
  agentrun::NodeHandler handler(journal, nullptr, nullptr, "scripted", "s1");

  // The test records the start and the end of the run itself, around the execution; they are the 2
  // in kTotal.
  agentrun::RunEventDraft started;
  started.body.event = std::string(msg::kRunStarted);
  ASSERT_TRUE(journal->record(bg, started));
  agent::ExecutionRequest req;
  req.execution_id = "run-1";
  req.runtime = "scripted";
  auto result = executor.execute(bg, req, &handler);
  ASSERT_TRUE(result) << result.error().message();
  agentrun::RunEventDraft completed;
  completed.body.event = std::string(msg::kRunCompleted);
  ASSERT_TRUE(journal->record(bg, completed));

  // 2 + 4 * 250 = 1002 messages.
  constexpr std::size_t kTotal = 2 + ScriptedRuntime::kThreads * ScriptedRuntime::kEach;
  ASSERT_TRUE(rx.wait_for(kTotal)) << rx.got().size();
  const auto got = rx.got();
  ASSERT_EQ(got.size(), kTotal);
  std::map<std::string, int> lanes;
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto env = json::decode<msg::RunEventEnvelope>(got[i].second);
    ASSERT_TRUE(env) << env.error().message();
    // Index 0 must carry sequence 1 and the id run-1:1, and so on to 1002. The first mismatch ends
    // the test.
    ASSERT_EQ(env->body.seq, static_cast<std::int64_t>(i + 1)) << "no gap, no reordering";
    ASSERT_EQ(env->id, "run-1:" + std::to_string(i + 1));
    const std::string lane(msg::classify_run_event(env->body.event));
    // The lane is worked out again from the decoded type and must agree with the subject the
    // message came in on.
    ASSERT_EQ(got[i].first, "org.7.session.s1." + lane) << env->body.event;
    ++lanes[env->body.event + " " + lane];
  }
  // The counts add up to the total: 2 run events, 4 approvals, 984 deltas, 4 message ends and 8
  // tool events make 1002.
  EXPECT_EQ(lanes, (std::map<std::string, int>{{"run.started run.state", 1},
                                               {"run.completed run.state", 1},
                                               {"approval.requested run.state", 4},
                                               {"message.delta run.stream", 4 * 246},
                                               {"message.completed run.stream", 4},
                                               {"tool_call.started run.stream", 4},
                                               {"tool_call.finished run.stream", 4}}));
  // Every delta is published, but the snapshot is far shorter: each thread's 246 deltas account
  // for 245 fewer records, and one more is taken off, so 1002 - 1 - 980 leaves 21.
  EXPECT_EQ(journal->snapshot().events.size(), kTotal - 1 - 4 * 245) << "one record per streamed message";
}

TEST(RunEventsIntegration, LanesCancellationAndRefusals) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  Received rx(peer.conn(), "org.7.session.s1.>");
  NATSEventPublisher pub(bus.get());

  auto [cancelled, cancel] = platform::with_cancel(bg);
  // The context is cancelled before anything is published, so the two calls below differ only in
  // whether their event is terminal.
  cancel();
  EXPECT_TRUE(pub.publish_run_event(cancelled, envelope("run.cancelled", "s1", "r:1")))
      << "a terminal event goes out for a cancelled run";
  // A delta keeps the caller's cancellation and has a single attempt, so it fails and never
  // reaches the subscription.
  auto delta = pub.publish_run_event(cancelled, envelope("message.delta", "s1", "r:2"));
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().message(),
            "publish run event to org.7.session.s1.run.stream: failed to publish message to topic "
            "'org.7.session.s1.run.stream': context canceled");
  // In capitals the type is not the known run.started, so it goes to the stream lane like any
  // unknown type.
  EXPECT_TRUE(pub.publish_run_event(bg, envelope("RUN.STARTED", "s1", "r:3")));
  EXPECT_TRUE(pub.publish_run_event(bg, envelope("tool_call.result", "s1", "r:4")));

  // Three of the four publishes so far succeeded. The size check below makes sure the refused
  // delta did not arrive as well.
  ASSERT_TRUE(rx.wait_for(3));
  const auto got = rx.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "org.7.session.s1.run.state");
  EXPECT_EQ(got[1].first, "org.7.session.s1.run.stream") << "types are compared exactly";
  EXPECT_EQ(got[2].first, "org.7.session.s1.run.stream");
  EXPECT_EQ(got[0].second, *json::encode(envelope("run.cancelled", "s1", "r:1"))) << "published unchanged";

  // Both refusals happen before the bus is used: the empty type first, then the missing session
  // when the subject is built.
  EXPECT_EQ(pub.publish_run_event(bg, envelope("", "s1", "r:5")).error().message(), "run event type is required");
  EXPECT_EQ(pub.publish_run_event(bg, envelope("run.started", "", "r:6")).error().message(),
            "build run event subject: session_id is required");
  EXPECT_TRUE(NATSEventPublisher(nullptr).publish_run_event(bg, envelope("", "", ""))) << "no bus: nothing to do";
}

// terminal_attempts is left at its default of 3. With these options the call is bounded by about
// 940 ms: three timeouts of 300 ms and two pauses of 20 ms.
TEST(RunEventsIntegration, ATerminalPublishIsTriedThreeTimes) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  infra::mq::NatsOptions nopts;
  nopts.reconnect_wait = 5ms;
  auto bus = peer.bus(nopts);
  ASSERT_TRUE(bus);
  CountingBus counting(*bus);
  PublisherOptions opts;
  opts.publish_timeout = 300ms;
  opts.terminal_retry_pause = 20ms;
  NATSEventPublisher pub(&counting, opts);

  // The server is stopped only after the bus has connected, so the publisher meets a lost
  // connection and not a failed start.
  peer.server().kill();
  auto st = pub.publish_run_event(bg, envelope("run.failed", "s1", "run-x:9"));
  ASSERT_FALSE(st);
  EXPECT_EQ(counting.attempts.load(), 3);
  // Only the start of the message is compared; the cause after it is left open and printed if the
  // check fails.
  EXPECT_TRUE(st.error().message().starts_with("publish run event to org.7.session.s1.run.state: failed to publish "
                                               "message to topic 'org.7.session.s1.run.state': "))
      << st.error().message();

  // After close the first attempt reports ErrBusClosed, which ends the loop at once. The counter
  // is set back to 0 so that it shows this call alone.
  ASSERT_TRUE(bus->close());
  counting.attempts = 0;
  auto closed = pub.publish_run_event(bg, envelope("run.failed", "s1", "run-x:10"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(counting.attempts.load(), 1) << "a closed bus is not tried again";
}

TEST(RunEventsIntegration, ATerminalEventSentAgainArrivesOnce) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  infra::mq::NatsOptions nopts;
  nopts.reconnect_wait = 5ms;
  auto bus = peer.bus(nopts);
  ASSERT_TRUE(bus);
  CountingBus counting(*bus);
  // Brings the server back only after the first attempt has failed, so that attempt meets a dead
  // server and a later one can succeed.
  counting.after = [&](int attempt, const Status& st) {
    if (attempt == 1 && !st) {
      ASSERT_TRUE(peer.server().restart());
    }
  };
  PublisherOptions opts;
  opts.publish_timeout = 300ms;
  opts.terminal_retry_pause = 20ms;
  NATSEventPublisher pub(&counting, opts);

  peer.server().kill();
  auto st = pub.publish_run_event(bg, envelope("run.completed", "s2", "run-x:7"));
  ASSERT_TRUE(st) << st.error().message();
  // The lower bound is 2 because the first attempt must fail. A third is allowed, since the bus
  // may still be reconnecting during the second.
  EXPECT_GE(counting.attempts.load(), 2);

  // Whatever the stream holds for the session, read in order up to a marker published after.
  ASSERT_TRUE(pub.publish_run_event(bg, envelope("run.started", "s2", "marker")));
  Got got;
  Running sub([&](const Context& ctx) {
    // Adds ids in the order they are delivered. A payload that cannot be decoded adds an empty id,
    // which makes the final comparison fail instead of going unnoticed.
    return bus->subscribe(ctx, "org.7.session.s2.run.state", "", [&](const infra::mq::BusMessage& m) {
      got.add(json::decode<msg::RunEventEnvelope>(m.data).value_or(msg::RunEventEnvelope{}).id);
    });
  });
  // The marker was published last on the same subject, so once it is the newest item, every copy
  // of the terminal event stored before it has been read.
  ASSERT_TRUE(infra::mq::testing::until([] {}, [&] {
    const auto items = got.items();
    return !items.empty() && items.back() == "marker";
  }));
  // A second stored copy would show up as another run-x:7 ahead of the marker.
  EXPECT_EQ(got.items(), (std::vector<std::string>{"run-x:7", "marker"}));
}

}  // namespace
}  // namespace malvoss::worker::eventpub
