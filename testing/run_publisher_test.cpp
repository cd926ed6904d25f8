/*
 * Checks the scripted runs first as envelopes built in memory, then on the stream of a real NATS
 * server. Both tests start from route(), so the ids beginning "r1:" and the subjects under
 * org.7.session.s1 follow from its fields. The second test relies on publishing order, since it
 * compares exact stream sequences.
 */
#include "testing/run_publisher.hpp"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include "messaging/streams.hpp"
#include "platform/json/json_record.hpp"
#include "testing/nats_server.hpp"

namespace malvoss::testing {
namespace {

namespace msg = messaging;

RunRoute route() {
  return RunRoute{.org_id = 7, .session_id = "s1", .worker_id = 3, .assistant_public_id = "a1",
                  .run_id = "r1", .task_id = "t1", .reply_to_message_ids = {"11"}};
}

TEST(RunPublisher, CompletedRunIsNumberedAndArchivedAsTheJournalWritesIt) {
  const auto envs = run_envelopes(completed_run(route()));
  ASSERT_EQ(envs.size(), 6u);
  for (std::size_t i = 0; i < envs.size(); ++i) {
    EXPECT_EQ(envs[i].body.seq, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(envs[i].id, "r1:" + std::to_string(i + 1));
    EXPECT_EQ(envs[i].type, "run.event");
    EXPECT_EQ(envs[i].route.session_id, "s1");
    EXPECT_EQ(envs[i].trace.task_id, "t1");
    EXPECT_EQ(envs[i].body.reply_to_message_ids, std::vector<std::string>{"11"});
  }
  const auto& done = envs.back().body;
  ASSERT_TRUE(done.run_completed);
  // started, the two deltas merged into one record, tool call, completed message.
  const auto& events = done.run_completed->events;
  // Five events come before the terminal one, at seq 1 to 5. The deltas at 2 and 3 share one
  // record, which leaves four, and that record keeps both ends of its range as seq 2 and last_seq
  // 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].type, "message.delta");
  EXPECT_EQ(events[1].seq, 2);
  EXPECT_EQ(events[1].last_seq, 3);
  EXPECT_NE(events[1].payload.text.find(R"("content":"Hello, world")"), std::string::npos) << events[1].payload.text;
  EXPECT_EQ(events[2].payload.text, R"({"tool_call_id":"call-1","name":"use_skill","arguments":{"skill":"pdf"}})");
  EXPECT_TRUE(events[0].payload.text.empty());
  EXPECT_EQ(events[0].assistant_id, "a1");
}

TEST(RunPublisherIntegration, PublishesOnTheLanesAndStoresATerminalResendOnce) {
  auto server = NatsServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto pub = RunPublisher::connect(server->url());
  ASSERT_TRUE(pub) << pub.error().message();
  const auto run = failed_run(route());
  auto published = pub->publish(run);
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_EQ(published->size(), 3u);
  EXPECT_EQ((*published)[0].subject, "org.7.session.s1.run.state");
  EXPECT_EQ((*published)[1].subject, "org.7.session.s1.run.stream");
  EXPECT_EQ((*published)[2].type, "run.failed");
  // The exact numbers need a stream nobody else has written to, hence a server started for this
  // test.
  EXPECT_EQ((*published)[0].stream_seq, 1u);
  EXPECT_EQ((*published)[2].stream_seq, 3u);

  // The worker resends a terminal event whose acknowledgement it lost.
  auto again = pub->publish_envelope(run_envelopes(run).back());
  ASSERT_TRUE(again) << again.error().message();
  // JetStream drops a message whose Nats-Msg-Id it has already stored and acknowledges it with the
  // first copy's sequence, so the resend reports 3 again. The raw message then getting 4 proves
  // that the resend took no place.
  EXPECT_EQ(again->stream_seq, 3u);
  auto raw = pub->publish_raw("org.7.session.s1.run.state", "not json");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, 4u);
}

}  // namespace
}  // namespace malvoss::testing
