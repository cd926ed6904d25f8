// The session and organisation event streams against a real nats-server with JetStream.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/auth/identity.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "messaging/run_event.hpp"
#include "messaging/streams.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/session_stream.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using namespace std::chrono_literals;

// Drives the service's stream calls on background threads against a real bus, publishes from the
// test thread and compares what reached a recording sink or a queue. StreamNats covers one
// session's run events, and GlobalNats reuses its rows and bus for the organisation stream. A live
// stream sees new events only, so a test starts the call, waits until its consumer is bound, and
// then publishes. The service runs on the fixture's manual clock, while the helpers wait in real
// time: a test first waits until the clock has a pending sleeper and then advances it. The suites
// run once on PostgreSQL and once on SQLite.
types::Caller user(std::uint64_t uin, std::uint64_t org) { return {uin, org, 0, "user", types::kAuthStateSucc}; }

// Keeps what the stream hands over; fails every emit when told to.
class RecordingSink final : public SessionEventSink {
 public:
  // A failing sink still records what it is given, so a test can compare the full event list and
  // see that the errors did not end the stream.
  explicit RecordingSink(bool failing = false) : failing_(failing) {}
  Status emit_session_event(const Context&, const SessionEvent& event) override {
    std::lock_guard lk(mu_);
    // Recording comes before the failure return, and under the lock, because the stream's thread
    // writes here while the test thread reads.
    events_.push_back(event);
    cv_.notify_all();
    if (failing_) return platform::fail("client went away");
    return {};
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    // The 10 s are real time, not the manual clock. True means at least n events arrived; more may
    // already be there, so the exact list is compared separately.
    return cv_.wait_for(lk, 10s, [&] { return events_.size() >= n; });
  }
  std::vector<SessionEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // "type#seq" per event.
  std::vector<std::string> seen() {
    // Works on the copy that events() takes, so the lock is not held while the strings are built.
    // A delta with sequence 2 reads "message.delta#2".
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.type + "#" + std::to_string(e.sequence));
    return out;
  }

 private:
  bool failing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionEvent> events_;
};

// Tests fill this by position, as in {"message.delta", 1, "run-nova", {}, 7}, so reordering the
// fields would change their meaning. The defaults stand for a run of nova, whose deployment has
// worker 7.
struct Ev {
  std::string event;
  std::int64_t seq;
  std::string run_id = "run-a";
  std::vector<std::string> reply_to = {};
  std::uint64_t worker_id = 7;
};

// A stream call on its own thread.
class Running {
 public:
  // The service and the sink are captured by reference and must outlive this object; tests declare
  // the sink first, so it is destroyed last. The context and the strings are copied into the
  // thread.
  Running(const SessionServiceImpl& svc, Context ctx, std::string sid, bool replay, std::string assistant,
          SessionEventSink& sink) {
    auto [c, cancel] = platform::with_cancel(ctx);
    cancel_ = cancel;
    thread_ = std::thread([this, &svc, c, sid, replay, assistant, &sink] {
      auto st = svc.stream_session_events(c, sid, replay, assistant, sink);
      // The result is stored under the lock together with done_, so returned() cannot see one
      // without the other.
      std::lock_guard lk(mu_);
      result_ = st ? "ok" : st.error().message();
      done_ = true;
      cv_.notify_all();
    });
  }
  // Cancels before joining: a stream that has seen no run end would otherwise keep the join
  // waiting, for example after an assertion left the test early.
  ~Running() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // The call's outcome once it returned within `patience`, else "running".
  std::string returned(std::chrono::milliseconds patience = 10s) {
    // Waits in real time and leaves the outcome in place, so it can be asked again: first
    // "running" for a short patience, then "ok" after stop().
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, patience, [&] { return done_; })) return "running";
    return result_;
  }
  // Only asks the call to end. The thread is joined in the destructor, so use returned() to learn
  // when the call has come back.
  void stop() { cancel_(); }

 private:
  platform::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string result_;
  std::thread thread_;
};

class StreamNats : public test::ConversationDbTest {
 protected:
  // Bob is bound to apollo but not to zeus, which the organisation stream's membership tests rely
  // on. Nova and vega are deployed as workers 7 and 8, and elsewhere belongs to organisation 2 so
  // that a teammate of another organisation can be asked for.
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before its database is used.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(peer_.start());
    bus_ = peer_.bus();
    ASSERT_TRUE(bus_);
    alice_ = add_member(1, "alice");
    bob_ = add_member(1, "bob");
    nova_ = add_assistant(1, "nova", "", 7);
    vega_ = add_assistant(1, "vega", "", 8);
    elsewhere_ = add_assistant(2, "elsewhere", "", 9);
    apollo_ = add_project(1, "apollo", alice_.uin());
    zeus_ = add_project(1, "zeus", alice_.uin());
    bind_user(apollo_, bob_.uin(), "member");
    session_ = add_session(1, alice_.uin(), "project", apollo_.project.id);
    svc_.db = db_;
    svc_.clock = &clock_;
    svc_.eventbus = bus_;
  }

  // Puts alice into the context as the caller, with the membership id of organisation 1 as her
  // uin. The organisation stream takes its uin as an argument instead and runs on the plain
  // context.
  Context alice() const {
    return api::auth::with_context(ctx_, std::make_shared<const types::Caller>(user(alice_.uin(), 1)), nullptr);
  }

  // Publishes a run event on its lane; returns its bus position.
  std::uint64_t publish(const Ev& e, std::optional<messaging::ArtifactPayload> artifact = std::nullopt) {
    messaging::RunEventEnvelope env;
    // The id is built from run, sequence and event, so publishing the same Ev twice sends the same
    // id twice.
    env.id = "ev-" + e.run_id + "-" + std::to_string(e.seq) + "-" + e.event;
    env.type = std::string(messaging::kMessageTypeRunEvent);
    env.created_at = clock_.now();
    env.trace.run_id = e.run_id;
    env.route.org_id = 1;
    env.route.session_id = session_.public_id;
    env.route.worker_id = e.worker_id;
    // Worker 8 is vega; any other worker id is labelled as nova, so a test with a third worker
    // would need a new case here.
    env.route.assistant_public_id = e.worker_id == 8 ? vega_.public_id : nova_.public_id;
    env.body.seq = e.seq;
    env.body.event = e.event;
    env.body.reply_to_message_ids = e.reply_to;
    if (e.event == messaging::kMessageDelta) env.body.payload.content = "piece " + std::to_string(e.seq);
    if (e.event == messaging::kRunFailed) env.body.error = messaging::RunEventError{"boom", "agent crashed"};
    env.body.payload.artifact = std::move(artifact);
    // The event's class picks the lane, so deltas and run ends can travel on different subjects of
    // the same session.
    auto subject = messaging::run_event_subject(1, session_.public_id, messaging::classify_run_event(e.event));
    EXPECT_TRUE(subject);
    auto st = bus_->publish(ctx_, *subject, env);
    EXPECT_TRUE(st) << st.error().message();
    // Reads the last sequence of the whole stream after the acknowledgement, so it is this event's
    // position only as long as nothing else publishes at the same time.
    return peer_.last_seq(std::string(messaging::kSessionRunStream));
  }

  // Sends a run event of `session_id` without waiting for its acknowledgement, which is kept in
  // `pending`.
  void send_unacked(const std::string& session_id, const std::string& event, std::int64_t seq,
                    std::vector<std::unique_ptr<infra::mq::PendingPublish>>& pending) {
    // The route carries no worker or assistant, which is enough for streams opened without a
    // teammate filter.
    messaging::RunEventEnvelope env;
    env.id = "bulk-" + session_id + "-" + std::to_string(seq);
    env.type = std::string(messaging::kMessageTypeRunEvent);
    env.trace.run_id = "run-a";
    env.route.org_id = 1;
    env.route.session_id = session_id;
    env.body.seq = seq;
    env.body.event = event;
    auto subject = messaging::run_event_subject(1, session_id, messaging::classify_run_event(event));
    auto p = bus_->send_publish(ctx_, *subject, env);
    // The assertion returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_TRUE(p) << p.error().message();
    pending.push_back(std::move(*p));
  }

  // Waits until `n` consumers filtered to `filter` have a subscriber bound (ended ordered readers
  // linger unbound for a while), so that a live stream sees what is published next.
  void wait_bound(const std::string& stream, const std::string& filter, int n) {
    // Up to 2000 rounds of 5 ms, about 10 s of real time plus the calls themselves. A failed
    // listing counts as one more round, not as an error.
    for (int i = 0; i < 2000; ++i) {
      jsConsumerInfoList* list = nullptr;
      jsErrCode jerr{};
      int bound = 0;
      if (js_Consumers(&list, peer_.js(), stream.c_str(), nullptr, &jerr) == NATS_OK) {
        for (int k = 0; k < list->Count; ++k) {
          const auto* ci = list->List[k];
          // Filters are compared as text, not by overlap: the organisation-wide filter and a
          // single session's filter are counted apart even though their subjects intersect.
          if (ci->PushBound && ci->Config && ci->Config->FilterSubject && filter == ci->Config->FilterSubject) ++bound;
        }
        jsConsumerInfoList_Destroy(list);
        // The count must match exactly. Passing 0 therefore waits for a subscription to end, and
        // passing 1 also fails if a second one stays bound. The list is destroyed before this
        // return.
        if (bound == n) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "not " << n << " bound consumers on " << filter;
  }
  // A replaying stream reads through its own subscription, a live one through its organisation's.
  std::string lanes(bool replay = false) const {
    return replay ? "org.1.session." + session_.public_id + ".run.>" : "org.1.session.*.run.>";
  }
  // Proves that the organisation has a bound consumer, not that a particular stream is registered:
  // a second live stream leaves the count at 1, and tests then poll watching() too.
  void wait_subscribed(bool replay = false) {
    ASSERT_NO_FATAL_FAILURE(wait_bound(std::string(messaging::kSessionRunStream), lanes(replay), 1));
  }

  // A user message still answered by a run, with its recorded start positions.
  types::SessionMessage in_flight(std::uint64_t state_start, std::uint64_t stream_start) {
    // A start position of 0 leaves its key out of the metadata, so in_flight(1, 0) records a run
    // start and no stream start.
    auto m = add_message(session_, "user", "question", alice_.uin());
    m.status = "processing";
    if (state_start) m.metadata.extra["state_start_seq"] = platform::json::RawJson{std::to_string(state_start)};
    if (stream_start) {
      m.metadata.extra["response_stream_start_seq"] = platform::json::RawJson{std::to_string(stream_start) + ".0"};
    }
    EXPECT_TRUE(sql::save(ctx_, db_, m));
    return m;
  }

  // Members are destroyed in reverse order, so the service goes first, then the bus handle, and
  // the server peer after them. Keep this order when adding fields.
  infra::mq::testing::NatsPeer peer_;
  std::shared_ptr<infra::mq::NatsBus> bus_;
  test::Member alice_, bob_;
  types::DigitalAssistant nova_, vega_, elsewhere_;
  test::ProjectRows apollo_, zeus_;
  types::Session session_;
  SessionServiceImpl svc_;
};

// All four rows stream the same session one after another. The third publish repeats sequence 2
// and must be relayed once, and the event with sequence 0 must not be relayed at all.
TEST_P(StreamNats, LiveEventsArriveOnceInStreamOrderAndTheRunEndEndsTheCall) {
  struct Row {
    const char* name;
    std::string_view terminal;
    bool failing_sink;
  };
  for (const Row& row : {Row{"completed", messaging::kRunCompleted, false}, Row{"failed", messaging::kRunFailed, false},
                         Row{"cancelled", messaging::kRunCancelled, false},
                         Row{"a failing sink still ends at the run end", messaging::kRunCompleted, true}}) {
    SCOPED_TRACE(row.name);
    RecordingSink sink(row.failing_sink);
    Running run(svc_, alice(), session_.public_id, false, "", sink);
    // Without this wait the first events could be published before the subscription exists, and a
    // live stream would miss them.
    ASSERT_NO_FATAL_FAILURE(wait_subscribed());
    publish({"run.started", 1});
    publish({"message.delta", 0});  // never relayed
    publish({"message.delta", 2});
    publish({"message.delta", 2});  // published again
    publish({"reasoning.delta", 3});
    publish({std::string(row.terminal), 4});
    EXPECT_EQ(run.returned(), "ok");
    publish({"message.delta", 5});  // after the end
    const std::string end = std::string(row.terminal) + "#4";
    // Four events remain of the six published before the end: sequence 0 and the repeated 2 are
    // gone. The failing sink's row expects the same list and the same "ok".
    EXPECT_EQ(sink.seen(), (std::vector<std::string>{"run.started#1", "message.delta#2", "reasoning.delta#3", end}));
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].session_id, session_.public_id);
    EXPECT_EQ(events[1].assistant_id, nova_.public_id);
    // The next row waits for exactly one bound consumer, so this row's consumer has to be gone
    // first or it would be taken for the new one.
    ASSERT_NO_FATAL_FAILURE(wait_bound(std::string(messaging::kSessionRunStream), lanes(), 0));
  }
}

// Two streams watch one session and a third watches another. The first two are held in an artifact
// look-up while the third must run to its end.
TEST_P(StreamNats, LiveStreamsShareOneSubscriptionAndNeverWaitOnEachOther) {
  auto other = add_session(1, alice_.uin(), "project", apollo_.project.id);
  RecordingSink waiting_sink, other_sink, twin_sink;
  Running waiting(svc_, alice(), session_.public_id, false, "", waiting_sink);
  ASSERT_NO_FATAL_FAILURE(wait_subscribed());
  Running twin(svc_, alice(), session_.public_id, false, "", twin_sink);
  Running beside(svc_, alice(), other.public_id, false, "", other_sink);
  // The consumer count stays at 1 when twin and beside join, so the hub's own count is the sign
  // that all three are registered.
  for (int i = 0; i < 2000 && svc_.stream_hub->watching() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(svc_.stream_hub->watching(), 3u);
  ASSERT_NO_FATAL_FAILURE(wait_subscribed());  // still one consumer

  // Both streams of the session wait for an artifact's version (the file never comes)...
  messaging::ArtifactPayload a;
  // No file has this id, so both streams of the session keep looking it up and sleep on the manual
  // clock in between.
  a.artifact_id = "file_missing";
  publish({"artifact.declared", 1}, a);
  for (int i = 0; i < 2000 && clock_.pending() < 2; ++i) std::this_thread::sleep_for(1ms);
  // One sleeper for each of the two streams. The clock stands still from here, so they cannot move
  // on while the other session is served.
  ASSERT_EQ(clock_.pending(), 2u);
  // ...while the other session's events go on.
  std::swap(session_, other);
  // publish() addresses session_, so the swap sends these two events to the other session; it is
  // swapped back afterwards.
  publish({"message.delta", 1});
  publish({"run.completed", 2});
  EXPECT_EQ(beside.returned(), "ok");
  EXPECT_EQ(other_sink.seen(), (std::vector<std::string>{"message.delta#1", "run.completed#2"}));
  std::swap(session_, other);
  EXPECT_TRUE(waiting_sink.events().empty());
  // Moves the clock in 50 ms steps until both streams give up waiting. The short real sleep gives
  // their threads time to look again and go back to sleep before the next step.
  for (int i = 0; i < 2000 && (waiting_sink.events().empty() || twin_sink.events().empty()); ++i) {
    clock_.advance(50ms);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(waiting_sink.wait_for(1));
  ASSERT_TRUE(twin_sink.wait_for(1));
  publish({"run.completed", 2});
  EXPECT_EQ(waiting.returned(), "ok");
  EXPECT_EQ(twin.returned(), "ok");
  // The artifact event still arrives although its file was not found, and it comes before the run
  // end: the wait delays an event without dropping or overtaking it.
  EXPECT_EQ(waiting_sink.seen(), (std::vector<std::string>{"artifact.declared#1", "run.completed#2"}));
  EXPECT_EQ(twin_sink.seen(), waiting_sink.seen());
  ASSERT_NO_FATAL_FAILURE(wait_bound(std::string(messaging::kSessionRunStream), lanes(), 0));
  EXPECT_EQ(svc_.stream_hub->watching(), 0u);
}

// Covers a run end that may be delivered ahead of deltas sent before it. A stream that returned as
// soon as it saw the run end would lose those trailing deltas.
TEST_P(StreamNats, TrailingDeltasReachTheSinkBeforeTheTerminalEvent) {
  RecordingSink sink;
  Running run(svc_, alice(), session_.public_id, false, "", sink);
  ASSERT_NO_FATAL_FAILURE(wait_subscribed());
  // Sent without waiting for each acknowledgement: the two lanes are in flight together.
  std::vector<std::unique_ptr<infra::mq::PendingPublish>> pending;
  auto send = [&](std::string event, std::int64_t seq) { send_unacked(session_.public_id, event, seq, pending); };
  for (int i = 1; i <= 200; ++i) ASSERT_NO_FATAL_FAILURE(send("message.delta", i));
  ASSERT_NO_FATAL_FAILURE(send("run.completed", 201));
  // The acknowledgements are collected after everything is sent; they show that the bus stored all
  // 201 events, so a gap in the sink would come from the stream.
  for (auto& p : pending) ASSERT_TRUE(p->wait(ctx_));
  EXPECT_EQ(run.returned(), "ok");
  const auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 201u);
  // Index i holds sequence i + 1, so this checks order as well as completeness: seen[0] is delta 1
  // and seen[199] is delta 200.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], "message.delta#" + std::to_string(i + 1));
  EXPECT_EQ(seen.back(), "run.completed#201");
}

// A lost wake-up would leave a stream asleep with an event in its queue. Its run end would then
// not be handled, and returned() would report "running".
TEST_P(StreamNats, EveryLiveStreamOfABurstIsWokenForEachEvent) {
  // More sessions than the hub has wakers, each event of each session sent back to back, so
  // streams are asleep, half awake or busy when their next event is queued.
  constexpr int kSessions = 12;
  // Each session gets 30 deltas and a run end with sequence 31, so 12 sessions make 372 messages.
  constexpr int kDeltas = 30;
  std::vector<types::Session> sessions;
  // Sinks are held by pointer because the running calls keep references to them and the vector
  // moves its elements as it grows. Being declared before runs, they are destroyed after the calls
  // have joined.
  std::vector<std::unique_ptr<RecordingSink>> sinks;
  std::vector<std::unique_ptr<Running>> runs;
  for (int s = 0; s < kSessions; ++s) {
    sessions.push_back(add_session(1, alice_.uin(), "project", apollo_.project.id));
    sinks.push_back(std::make_unique<RecordingSink>());
    runs.push_back(std::make_unique<Running>(svc_, alice(), sessions.back().public_id, false, "", *sinks.back()));
  }
  for (int i = 0; i < 2000 && svc_.stream_hub->watching() < kSessions; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(svc_.stream_hub->watching(), static_cast<std::size_t>(kSessions));
  ASSERT_NO_FATAL_FAILURE(wait_subscribed());
  std::vector<std::unique_ptr<infra::mq::PendingPublish>> pending;
  // Goes through the sequences outside and the sessions inside, so events of the sessions
  // alternate and each stream has idle gaps between its own.
  for (int seq = 1; seq <= kDeltas + 1; ++seq) {
    for (const auto& session : sessions) {
      const std::string event = seq > kDeltas ? "run.completed" : "message.delta";
      ASSERT_NO_FATAL_FAILURE(send_unacked(session.public_id, event, seq, pending));
    }
    // Pauses after sequences 10, 20 and 30, the last one just before the run ends are sent.
    if (seq % 10 == 0) std::this_thread::sleep_for(5ms);  // let some streams fall asleep again
  }
  for (auto& p : pending) ASSERT_TRUE(p->wait(ctx_));
  for (int s = 0; s < kSessions; ++s) {
    SCOPED_TRACE(sessions[s].public_id);
    EXPECT_EQ(runs[s]->returned(), "ok");
    const auto seen = sinks[s]->seen();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kDeltas + 1));
    for (int i = 0; i < kDeltas; ++i) EXPECT_EQ(seen[i], "message.delta#" + std::to_string(i + 1));
    EXPECT_EQ(seen.back(), "run.completed#" + std::to_string(kDeltas + 1));
  }
  ASSERT_NO_FATAL_FAILURE(wait_bound(std::string(messaging::kSessionRunStream), lanes(), 0));
  EXPECT_EQ(svc_.stream_hub->watching(), 0u);
}

// Both runs count from 1, so a key of the sequence alone would drop two of these four deltas as
// already seen.
TEST_P(StreamNats, TwoTeammatesRunsFromSequenceOneAreBothRelayed) {
  RecordingSink sink;
  Running run(svc_, alice(), session_.public_id, false, "", sink);
  ASSERT_NO_FATAL_FAILURE(wait_subscribed());
  publish({"message.delta", 1, "run-nova", {}, 7});
  publish({"message.delta", 1, "run-vega", {}, 8});
  publish({"message.delta", 2, "run-vega", {}, 8});
  publish({"message.delta", 2, "run-nova", {}, 7});
  // Waits for the deltas before the run end is published, so the expected order does not depend on
  // how the lanes interleave.
  ASSERT_TRUE(sink.wait_for(4));
  publish({"run.completed", 3, "run-nova", {}, 7});
  // Nova's run end finishes the call although vega's run has sent no end: without a teammate
  // filter, one terminal event is enough.
  EXPECT_EQ(run.returned(), "ok");
  std::vector<std::string> who;
  for (const auto& e : sink.events()) who.push_back(e.assistant_id + "#" + std::to_string(e.sequence));
  EXPECT_EQ(who, (std::vector<std::string>{nova_.public_id + "#1", vega_.public_id + "#1", vega_.public_id + "#2",
                                           nova_.public_id + "#2", nova_.public_id + "#3"}));
}

// The bus holds an old run's delta, an early delta of the current run, its start, and then deltas
// of both runs. Replay has to pick the current run out of that by the message ids it answers.
TEST_P(StreamNats, ReplayResendsTheCurrentRunFromItsStart) {
  auto older = add_message(session_, "user", "earlier question", alice_.uin());
  const std::string old_id = std::to_string(older.id);
  publish({"message.delta", 1, "run-old", {old_id}});
  auto current = add_message(session_, "user", "question", alice_.uin());
  const std::string id = std::to_string(current.id);
  const auto early = publish({"message.delta", 1, "run-a", {id}});  // before the run start
  const auto started = publish({"run.started", 2, "run-a", {id}});
  // Lies after the start position, so position alone would let it through. It answers a message
  // that is no longer in flight and must be dropped for that reason.
  publish({"message.delta", 3, "run-old", {old_id}});  // an older run inside the range
  publish({"message.delta", 3, "run-a", {id}});
  publish({"message.delta", 3, "run-a", {id}});  // published again
  current.status = "processing";
  // Both positions are recorded once the events exist, because the bus assigns them on publishing.
  current.metadata.extra["state_start_seq"] = platform::json::RawJson{std::to_string(started)};
  current.metadata.extra["response_stream_start_seq"] = platform::json::RawJson{std::to_string(early)};
  ASSERT_TRUE(sql::save(ctx_, db_, current));

  RecordingSink sink;
  Running run(svc_, alice(), session_.public_id, true, "", sink);
  // The two events are run.started#2 and a single message.delta#3. Having them first shows the
  // replay is done before the live events follow.
  ASSERT_TRUE(sink.wait_for(2));
  publish({"message.delta", 4, "run-a", {id}});
  publish({"run.completed", 5, "run-a", {id}});
  EXPECT_EQ(run.returned(), "ok");
  // The state start wins over the smaller stream start: the early delta is not replayed.
  EXPECT_EQ(sink.seen(),
            (std::vector<std::string>{"run.started#2", "message.delta#3", "message.delta#4", "run.completed#5"}));
}

// Neither message counts as in flight: one is already answered, the other is too old. With no
// message id to match, even a run end does not finish the call.
TEST_P(StreamNats, ReplayWithoutInFlightMessagesRelaysNothingUntilTheClientLeaves) {
  auto done = add_message(session_, "user", "answered", alice_.uin());  // "complete"
  const std::string id = std::to_string(done.id);
  publish({"run.started", 1, "run-a", {id}});
  // Processing, but last touched more than 30 minutes ago.
  in_flight(1, 0);
  // One minute past the 30 minute limit, so the processing message falls out of the replay state.
  clock_.advance(31min);
  RecordingSink sink;
  Running run(svc_, alice(), session_.public_id, true, "", sink);
  ASSERT_NO_FATAL_FAILURE(wait_subscribed(true));
  publish({"message.delta", 2, "run-a", {id}});
  publish({"run.completed", 3, "run-a", {id}});
  // Waits 200 ms of real time to show the call is still open after the run end was published.
  EXPECT_EQ(run.returned(200ms), "running");
  run.stop();
  // A client that leaves is a normal end for this call: cancelling gives "ok", not an error.
  EXPECT_EQ(run.returned(), "ok");
  EXPECT_TRUE(sink.events().empty());
}

// Two rows are refused with the listed text, one is refused for its missing deployment, and nova's
// row streams.
TEST_P(StreamNats, TeammateFilter) {
  struct Row {
    const char* name;
    std::string assistant;
    std::string error;  // "" streams
  };
  for (const Row& row : {
           Row{"teammate 0", "0", "digital assistant not found: 0"},
           Row{"another organisation's teammate", elsewhere_.public_id, "digital assistant organization mismatch"},
           Row{"a teammate without deployment", add_assistant(1, "idle").public_id, ""},
           Row{"nova: other workers' events dropped", nova_.public_id, ""},
       }) {
    SCOPED_TRACE(row.name);
    RecordingSink sink;
    Running run(svc_, alice(), session_.public_id, false, row.assistant, sink);
    if (!row.error.empty()) {
      EXPECT_EQ(run.returned(), row.error);
      continue;
    }
    if (row.assistant != nova_.public_id) {
      // This row's table entry has no error text because the message names the internal id, which
      // is looked up here from the public one.
      EXPECT_EQ(run.returned(), "worker deployment not found for assistant " +
                                    std::to_string(*resolve_assistant_by_public_id(ctx_, db_, 1, row.assistant)));
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(wait_subscribed());
    publish({"message.delta", 1, "run-vega", {}, 8});
    // Vega's run end must be filtered out before it is judged as terminal; otherwise the call
    // would finish here and nova's events would be missing.
    publish({"run.completed", 2, "run-vega", {}, 8});
    publish({"message.delta", 1, "run-nova", {}, 7});
    publish({"run.completed", 2, "run-nova", {}, 7});
    EXPECT_EQ(run.returned(), "ok");
    std::vector<std::string> who;
    for (const auto& e : sink.events()) who.push_back(e.assistant_id + ":" + e.type);
    EXPECT_EQ(who, (std::vector<std::string>{nova_.public_id + ":message.delta", nova_.public_id + ":run.completed"}));
  }
}

// The look-up is repeated every 50 ms of manual time, so the test decides exactly between which
// two attempts the file appears.
TEST_P(StreamNats, AnArtifactStoredLateCarriesItsVersion) {
  RecordingSink sink;
  Running run(svc_, alice(), session_.public_id, false, "", sink);
  ASSERT_NO_FATAL_FAILURE(wait_subscribed());
  messaging::ArtifactPayload a;
  a.artifact_id = "file_late";
  a.filename = "report.md";
  a.version_no = 99;  // the worker's guess is replaced
  publish({"artifact.declared", 1}, a);
  // The look-up misses at 0, 50 and 100 ms; the file is stored at 120 ms and found at 150 ms.
  auto waiting = [&] {
    // A pending sleeper means the last look-up missed and the stream now waits. Advancing earlier
    // would move the time before the sleep starts and shift the later attempts.
    for (int i = 0; i < 2000 && clock_.pending() == 0; ++i) std::this_thread::sleep_for(1ms);
    return clock_.pending() > 0;
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(waiting());
    clock_.advance(50ms);
  }
  ASSERT_TRUE(waiting());
  // Stops at 120 ms, short of the wake-up at 150 ms, so the stream stays asleep while the row is
  // created.
  clock_.advance(20ms);
  types::ProjectFile f;
  f.org_id = 1;
  f.project_id = apollo_.project.id;
  f.file_public_id = "file_late";
  f.relative_path = "report.md";
  f.version_no = 3;
  create(f);
  // 120 + 30 reaches 150 ms and wakes the stream for the look-up that finds version 3.
  clock_.advance(30ms);
  ASSERT_TRUE(sink.wait_for(1));
  const auto e = sink.events().at(0);
  EXPECT_EQ(e.type, "artifact.declared");
  EXPECT_NE(platform::json::encode(e)->find("\"version_no\":3"), std::string::npos) << *platform::json::encode(e);
}

// ---- The organisation stream ----

class GlobalRunning {
 public:
  // The queue is captured by value, yet the test receives from its own q what the stream puts in:
  // copies share one queue.
  GlobalRunning(const SessionServiceImpl& svc, Context ctx, std::uint64_t org, std::uint64_t uin, std::uint64_t from,
                GlobalEventQueue q) {
    auto [c, cancel] = platform::with_cancel(ctx);
    cancel_ = cancel;
    thread_ = std::thread([this, &svc, c, org, uin, from, q] {
      auto st = svc.stream_global_events(c, org, uin, from, q);
      // Written without a lock because stop() reads it only after joining the thread.
      result_ = st ? "ok" : st.error().message();
    });
  }
  ~GlobalRunning() { stop(); }
  // Can be called more than once: the destructor calls it again, finds the thread already joined
  // and returns the same result.
  std::string stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  platform::CancelFunc cancel_;
  std::string result_;
  std::thread thread_;
};

class GlobalNats : public StreamNats {
 protected:
  // Returns the bus position.
  std::uint64_t notify(const test::ProjectRows& p, std::string type, std::string session_id) {
    GlobalEventPayload ev{std::move(type), p.project.id, std::move(session_id), 0, 1700000000000,
                          platform::json::RawJson{R"({"content":"hi"})"}};
    auto subject = messaging::project_notify_subject(1, p.project.id);
    auto st = bus_->publish(ctx_, *subject, ev);
    EXPECT_TRUE(st) << st.error().message();
    // The tests compare this position with the seq of the received event, so nothing else may
    // publish on this stream in between.
    return peer_.last_seq(std::string(messaging::kGlobalNotifyStream));
  }
  static constexpr const char* kNotify = "org.1.project.*.notify";
  // Hides the base version of the same name, which waits on the run-event stream; the organisation
  // stream has its own stream and filter.
  void wait_subscribed() { ASSERT_NO_FATAL_FAILURE(wait_bound(std::string(messaging::kGlobalNotifyStream), kNotify, 1)); }
  // "session@seq", or "" when nothing came within `patience`.
  static std::string next(const GlobalEventQueue& q, std::chrono::milliseconds patience = 10s) {
    // Uses a background context with a real timeout, because the manual clock would not run out by
    // itself.
    auto [c, cancel] = platform::with_timeout(platform::Context::background(), patience);
    auto ev = q.recv(c);
    cancel();
    if (!ev) return "";
    // The text starts with the type, for example "message.created:member@5" for position 5.
    return (*ev)->type + ":" + (*ev)->session_id + "@" + std::to_string((*ev)->seq);
  }
};

// The call subscribes to nothing here, so there is no consumer to wait for. It stays open until
// cancelled and then reports "context canceled", unlike a working stream, which ends with "ok".
TEST_P(GlobalNats, NoOrganisationOrUinStreamsNothing) {
  for (auto [org, uin] : {std::pair<std::uint64_t, std::uint64_t>{0, bob_.uin()}, {1, 0}}) {
    GlobalEventQueue q(8);
    GlobalRunning run(svc_, ctx_, org, uin, 0, q);
    notify(apollo_, "message.created", "s1");
    EXPECT_EQ(next(q, 100ms), "");
    EXPECT_EQ(run.stop(), "context canceled");
  }
}

// The absence of an event is shown by what comes next: had the zeus event been relayed, it would
// have been received before the apollo one.
TEST_P(GlobalNats, OnlyMemberProjectsWithTheirBusPosition) {
  GlobalEventQueue q(8);
  GlobalRunning run(svc_, ctx_, 1, bob_.uin(), 0, q);
  ASSERT_NO_FATAL_FAILURE(wait_subscribed());
  notify(zeus_, "message.created", "not-a-member");
  const auto at = notify(apollo_, "message.created", "member");
  EXPECT_EQ(next(q), "message.created:member@" + std::to_string(at));
  // A removed membership stops the events at once.
  ASSERT_TRUE(sql::remove<types::ResourceBinding>(ctx_, db_, sql::where("uin = ?", {bob_.uin()})));
  // Membership is looked at while the stream runs, not just at its start. This event must be
  // missing, and the zeus event after the new binding must be the next one received.
  notify(apollo_, "message.created", "after removal");
  bind_user(zeus_, bob_.uin(), "member");
  const auto z = notify(zeus_, "work.title.updated", "now a member");
  EXPECT_EQ(next(q), "work.title.updated:now a member@" + std::to_string(z));
  EXPECT_EQ(run.stop(), "ok");
}

// The start position is inclusive: starting from the second event delivers "two" itself and leaves
// out "one". Position 0 replays nothing.
TEST_P(GlobalNats, ReplayFromAPosition) {
  const auto first = notify(apollo_, "message.created", "one");
  const auto second = notify(apollo_, "message.created", "two");
  struct Row {
    const char* name;
    std::uint64_t from;
    std::vector<std::string> want;
  };
  for (const Row& row : {Row{"from the second", second, {"two@" + std::to_string(second), "three"}},
                         Row{"0: new only", 0, {"three"}}}) {
    SCOPED_TRACE(row.name);
    GlobalEventQueue q(8);
    GlobalRunning run(svc_, ctx_, 1, bob_.uin(), row.from, q);
    ASSERT_NO_FATAL_FAILURE(wait_subscribed());
    if (row.from != 0) {
      EXPECT_EQ(next(q), "message.created:" + row.want[0]);
    }
    const auto third = notify(apollo_, "message.created", "three");
    EXPECT_EQ(next(q), "message.created:three@" + std::to_string(third));
    // Nothing may follow the third event, which would show up here as a repeat of a replayed one.
    EXPECT_EQ(next(q, 50ms), "");
    run.stop();
    // Lets this row's consumer go before the next row waits for exactly one.
    ASSERT_NO_FATAL_FAILURE(wait_bound(std::string(messaging::kGlobalNotifyStream), kNotify, 0));
  }
  (void)first;
}

// The queue holds one event: "one" fills it, "two" waits a second for room and is dropped, and
// "three" then gets a wait of its own.
TEST_P(GlobalNats, AFullQueueDropsAfterTheWaitAndTriesTheNext) {
  GlobalEventQueue q(1);
  GlobalRunning run(svc_, ctx_, 1, bob_.uin(), 0, q);
  ASSERT_NO_FATAL_FAILURE(wait_subscribed());
  notify(apollo_, "message.created", "one");
  notify(apollo_, "message.created", "two");
  notify(apollo_, "message.created", "three");
  auto waiting = [&] {
    for (int i = 0; i < 5000 && clock_.pending() == 0; ++i) std::this_thread::sleep_for(1ms);
    return clock_.pending() > 0;
  };
  ASSERT_TRUE(waiting());  // "two" waits for room
  clock_.advance(999ms);
  // At 999 ms "two" must still be waiting; the next millisecond completes the second.
  EXPECT_EQ(clock_.pending(), 1u);
  clock_.advance(1ms);  // dropped; "three" waits now
  ASSERT_TRUE(waiting());
  // Taking "one" out makes room for "three" while it waits, with no further advance of the clock.
  // "two" must not appear between them.
  auto one = next(q);
  EXPECT_TRUE(one.starts_with("message.created:one@")) << one;
  auto three = next(q);
  EXPECT_TRUE(three.starts_with("message.created:three@")) << three;
  EXPECT_EQ(run.stop(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Dialects, StreamNats, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);
INSTANTIATE_TEST_SUITE_P(Dialects, GlobalNats, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
