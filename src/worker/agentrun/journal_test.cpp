/*
 * Checks how a run's journal numbers, stamps, publishes and archives events. A test builds a
 * journal with new_journal, feeds it drafts through record, then reads one of two results: the
 * envelopes kept by the recording publisher, or the merged archive returned by snapshot. The
 * journal assigns the sequence numbers, so the order of the record calls decides the ids to
 * expect. Except for the last test, which drives one journal from several threads, everything runs
 * on one thread.
 */
#include "worker/agentrun/journal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messaging/subjects.hpp"

namespace malvoss::worker::agentrun {
namespace {

namespace msg = messaging;
namespace json = platform::json;
using platform::Context;
using platform::Status;

const Context bg = Context::background();

// Keeps every envelope it is given; `hook` may fail or delay one.
class RecordingPublisher final : public RunEventPublisher {
 public:
  // Runs after the envelope is stored, so an envelope whose publish fails still shows up in got().
  // Left empty, publishing succeeds.
  std::function<Status(const msg::RunEventEnvelope&)> hook;

  Status publish_run_event(const Context&, const msg::RunEventEnvelope& env) override {
    {
      // The lock ends before the hook runs, so a hook may sleep or take a mutex of its own without
      // blocking got().
      std::lock_guard lk(mu_);
      got_.push_back(env);
    }
    return hook ? hook(env) : Status{};
  }
  std::vector<msg::RunEventEnvelope> got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<msg::RunEventEnvelope> got_;
};

RunEventDraft draft(std::string_view type, msg::RunEventPayload payload = {}) {
  RunEventDraft d;
  d.body.event = std::string(type);
  d.body.payload = std::move(payload);
  return d;
}

RunEventDraft delta(std::string_view type, std::string id, std::string content) {
  msg::RunEventPayload p;
  p.message_id = std::move(id);
  p.role = "assistant";
  p.content = std::move(content);
  return draft(type, std::move(p));
}

EventContext event_context() {
  EventContext ec;
  ec.org_id = 7;
  ec.worker_id = 3;
  ec.worker_public_id = "wrk_3";
  ec.session_id = "s1";
  ec.assistant_id = 11;
  ec.assistant_public_id = "assistant_11";
  ec.trace_id = "trace-ec";
  ec.request_id = "req-1";
  ec.task_id = "task_1";
  ec.run_id = "run-ec";
  ec.parent_id = "parent-1";
  ec.reply_to_message_ids = {"m1", "m2"};
  ec.member_command_ids = {"cmd-1"};
  ec.client_ip = "10.0.0.9";
  return ec;
}

TEST(Journal, FirstEnvelopeCarriesTheRunsFacts) {
  platform::ManualClock clock(platform::from_unix_millis(1767323045500));  // 2026-01-02T03:04:05.5Z
  auto pub = std::make_shared<RecordingPublisher>();
  // With no request, the run id and trace id come from the event context. The clock supplies
  // created_at because the draft has no time of its own.
  auto journal = new_journal(nullptr, pub, event_context(), clock);
  ASSERT_TRUE(journal->record(bg, draft(msg::kRunStarted)));

  auto got = pub->got();
  ASSERT_EQ(got.size(), 1u);
  // Comparing the whole encoded text pins field names and order. The id is the run id, a colon and
  // the sequence number; reply and command ids are copied from the context into the body.
  EXPECT_EQ(*json::encode(got[0]),
            R"({"id":"run-ec:1","type":"run.event","created_at":"2026-01-02T03:04:05.5Z",)"
            R"("trace":{"trace_id":"trace-ec","request_id":"req-1","task_id":"task_1","run_id":"run-ec","parent_id":"parent-1"},)"
            R"("route":{"org_id":7,"session_id":"s1","worker_id":3,"worker_public_id":"wrk_3","assistant_id":11,)"
            R"("assistant_public_id":"assistant_11","client_ip":"10.0.0.9"},)"
            R"("body":{"seq":1,"event":"run.started","payload":{},"reply_to_message_ids":["m1","m2"],)"
            R"("member_command_ids":["cmd-1"],"assistant_pk_id":11,"assistant_id":"assistant_11"}})");

  domain::RunRequest req;
  req.run_id = "run-req";
  req.trace_id = "trace-req";
  auto own = new_journal(&req, pub, event_context(), clock);
  RunEventDraft at = draft(msg::kRunStarted);
  at.occurred_at = platform::from_unix_millis(1000);
  // The journal must overwrite both of these values. The 99 becomes 1, since a new journal counts
  // from 1, and the assistant id becomes the event context's.
  at.body.seq = 99;
  at.body.assistant_id = "someone else";
  ASSERT_TRUE(own->record(bg, at));
  const auto env = pub->got().back();
  EXPECT_EQ(env.id, "run-req:1") << "the request's run id wins";
  EXPECT_EQ(env.trace.trace_id, "trace-req");
  EXPECT_EQ(env.created_at, platform::from_unix_millis(1000));
  EXPECT_EQ(env.body.assistant_id, "assistant_11");
  EXPECT_EQ(own->snapshot().events[0].timestamp, 1000);
}

TEST(Journal, ReplyIdsOwnOrInherited) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto journal = new_journal(nullptr, pub, event_context());
  RunEventDraft own = draft(msg::kMessageCompleted);
  // A draft with reply ids of its own keeps just those; the next draft has none and inherits m1
  // and m2 from the context.
  own.body.reply_to_message_ids = {"r9"};
  ASSERT_TRUE(journal->record(bg, own));
  ASSERT_TRUE(journal->record(bg, draft(msg::kMessageCompleted)));
  auto got = pub->got();
  EXPECT_EQ(got[0].body.reply_to_message_ids, std::vector<std::string>{"r9"});
  EXPECT_EQ(got[1].body.reply_to_message_ids, (std::vector<std::string>{"m1", "m2"}));
}

TEST(Journal, SnapshotMergesDeltasPerMessageAndType) {
  // A null publisher is allowed: record succeeds and the events still reach the archive.
  auto journal = new_journal(nullptr, nullptr, event_context());
  msg::RunEventPayload call;
  call.tool_call = msg::ToolCallPayload{"t1", "read", json::RawJson{R"({"path": "a"})"}};
  // The trailing numbers are the sequence numbers the journal will give. Deltas 4, 6 and 7 share
  // type and message id, so they join into one record with seq 4, last_seq 7 and content abc,
  // although tool call 5 lies between them. Deltas 2 and 8 likewise give xy at the place of 2.
  const RunEventDraft drafts[] = {
      draft(msg::kRunStarted),                      // 1
      delta(msg::kReasoningDelta, "m1", "x"),      // 2
      delta(msg::kMessageDelta, "", "solo"),       // 3
      delta(msg::kMessageDelta, "m1", "a"),        // 4
      draft(msg::kToolCallStarted, call),          // 5
      delta(msg::kMessageDelta, "m1", "b"),        // 6
      delta(msg::kMessageDelta, "m1", "c"),        // 7
      delta(msg::kReasoningDelta, "m1", "y"),      // 8
      draft(msg::kRunCompleted),                   // 9, never archived
  };
  for (const auto& d : drafts) ASSERT_TRUE(journal->record(bg, d));

  const auto snap = journal->snapshot();
  // Payload texts are compact JSON, so the space in the tool call's arguments is gone. An event
  // with an empty payload has an empty text, not {}.
  struct Want {
    std::int64_t seq, last_seq;
    std::string type, payload;
  } want[] = {
      {1, 1, "run.started", ""},
      {2, 8, "reasoning.delta", R"({"message_id":"m1","role":"assistant","content":"xy"})"},
      {3, 3, "message.delta", R"({"role":"assistant","content":"solo"})"},
      {4, 7, "message.delta", R"({"message_id":"m1","role":"assistant","content":"abc"})"},
      {5, 5, "tool_call.started", R"({"tool_call_id":"t1","name":"read","arguments":{"path":"a"}})"},
  };
  ASSERT_EQ(snap.events.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(snap.events[i].seq, want[i].seq);
    EXPECT_EQ(snap.events[i].last_seq, want[i].last_seq);
    EXPECT_EQ(snap.events[i].type, want[i].type);
    EXPECT_EQ(snap.events[i].payload.text, want[i].payload);
    EXPECT_EQ(snap.events[i].assistant_id, "assistant_11");
  }
  EXPECT_EQ(journal->snapshot().events[1].payload.text, want[1].payload) << "snapshots merge on a copy";
}

TEST(Journal, UsageToolCallsAndTodos) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto journal = new_journal(nullptr, pub, event_context());
  msg::RunEventPayload done;
  // The given total of 99 does not match its parts; the snapshot must report 10 + 5 = 15 instead.
  done.usage = msg::UsagePayload{.total_tokens = 99, .input_tokens = 10, .output_tokens = 5};
  msg::RunEventPayload finished;
  finished.tool_result = msg::ToolCallResultPayload{"t1", "read", json::RawJson{"[1, 2]"}, "", false, 4};
  msg::RunEventPayload todos;  // an empty list
  ASSERT_TRUE(journal->record(bg, draft(msg::kMessageCompleted, done)));
  ASSERT_TRUE(journal->record(bg, draft(msg::kToolCallFinished, finished)));
  ASSERT_TRUE(journal->record(bg, draft(msg::kTodoUpdated, todos)));

  const auto snap = journal->snapshot();
  ASSERT_TRUE(snap.usage);
  EXPECT_EQ(snap.usage->total_tokens, 15);
  ASSERT_EQ(snap.tool_calls.size(), 1u);
  EXPECT_EQ(snap.tool_calls[0].call_id, "t1");
  EXPECT_EQ(snap.tool_calls[0].result.text, "[1,2]");
  EXPECT_EQ(snap.events.back().payload.text, "null");
  EXPECT_EQ(*json::encode(pub->got().back().body.payload), "{}") << "published without todos";
}

TEST(Journal, PublishErrorReachesItsRecorderOnly) {
  auto pub = std::make_shared<RecordingPublisher>();
  pub->hook = [](const msg::RunEventEnvelope& env) -> Status {
    if (env.body.seq == 2) return platform::fail("nats down");
    return {};
  };
  auto journal = new_journal(nullptr, pub, event_context());
  EXPECT_TRUE(journal->record(bg, draft(msg::kRunStarted)));
  auto second = journal->record(bg, delta(msg::kMessageDelta, "m1", "a"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "nats down");
  EXPECT_TRUE(journal->record(bg, delta(msg::kMessageDelta, "m1", "b")));
  auto got = pub->got();
  // The failed envelope was stored before the hook ran, hence three. Number 2 stays used up, so
  // the next event is 3 and not a second 2.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body.seq, 3);
  EXPECT_EQ(got[2].id, "run-ec:3");
}

TEST(Journal, CloneFailureUsesNoSequenceNumber) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto journal = new_journal(nullptr, pub, event_context());
  msg::RunEventPayload bad;
  // Arguments that are not valid JSON make copying the body fail before a number is taken or an
  // envelope is sent.
  bad.tool_call = msg::ToolCallPayload{"t1", "read", json::RawJson{"{not json"}};
  auto st = journal->record(bg, draft(msg::kToolCallStarted, bad));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("clone run event body: ")) << st.error().message();
  ASSERT_TRUE(journal->record(bg, draft(msg::kRunStarted)));
  EXPECT_EQ(pub->got().at(0).body.seq, 1);
}

// Recorders on many threads reach the publisher in any order; envelopes leave in seq order.
TEST(Journal, PublishesInSequenceWhateverTheArrivalOrder) {
  // 8 threads times 150 records gives 1200 envelopes, expected as 1 to 1200 without a gap.
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  std::mutex mu;
  std::vector<std::int64_t> order;
  auto pub = std::make_shared<RecordingPublisher>();
  pub->hook = [&](const msg::RunEventEnvelope& env) -> Status {
    {
      std::lock_guard lk(mu);
      order.push_back(env.body.seq);
    }
    // A short delay at every seventh number gives later envelopes a chance to overtake, which
    // would show up as a break in order.
    if (env.body.seq % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return {};
  };
  auto journal = new_journal(nullptr, pub, event_context());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(journal->record(bg, delta(msg::kMessageDelta, "m" + std::to_string(t), "x")));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<std::int64_t>(i + 1));
  const auto snap = journal->snapshot();
  ASSERT_EQ(snap.events.size(), static_cast<std::size_t>(kThreads));
  for (const auto& rec : snap.events) {
    // A thread's 150 deltas share one message id, so they merge into one record whose content is
    // 150 times x. Measuring against m0 works because m0 to m7 are equally long; an id such as m10
    // would break the sum.
    EXPECT_EQ(rec.payload.text.size(), std::string(R"({"message_id":"m0","role":"assistant","content":""})").size() + kEach);
  }
}

}  // namespace
}  // namespace malvoss::worker::agentrun
