// The stream table and the subject builders against a real nats-server with JetStream: every
// subject lands in the stream the table names, and the request/reply subjects in none.
#include <nats/nats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "messaging/streams.hpp"
#include "messaging/subjects.hpp"
#include "testing/nats_server.hpp"

namespace malvoss::messaging {
namespace {

// Turns a C destroy function into a unique_ptr deleter. The function is a template argument, so
// the deleter stores nothing, and unique_ptr does not call it for a null pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Conn = std::unique_ptr<natsConnection, Deleter<natsConnection, natsConnection_Destroy>>;
using Js = std::unique_ptr<jsCtx, Deleter<jsCtx, jsCtx_Destroy>>;
using Info = std::unique_ptr<jsStreamInfo, Deleter<jsStreamInfo, jsStreamInfo_Destroy>>;
using Ack = std::unique_ptr<jsPubAck, Deleter<jsPubAck, jsPubAck_Destroy>>;
using Sub = std::unique_ptr<natsSubscription, Deleter<natsSubscription, natsSubscription_Destroy>>;
using Msg = std::unique_ptr<natsMsg, Deleter<natsMsg, natsMsg_Destroy>>;

// Unwraps a subject inside a table initialiser. A failed build marks the test as failed but does
// not stop it, since ASSERT macros need a void function; the row goes on with an empty subject.
std::string must(platform::Result<std::string> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : std::string();
}

// Gives each test its own nats-server, connection and JetStream context. If an ASSERT in SetUp
// fails, GoogleTest skips the test body, so the tests use conn_ and js_ without checking them.
class BusSubjectsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::NatsServer::start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::make_unique<testing::NatsServer>(std::move(*started));
    natsConnection* c = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&c, server_->url().c_str()), NATS_OK) << nats_GetLastError(nullptr);
    conn_.reset(c);
    jsCtx* j = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&j, conn_.get(), nullptr), NATS_OK);
    js_.reset(j);
  }

  // Members are destroyed in reverse order: the JetStream context, then the connection it was made
  // from, then the server. Keep this order.
  std::unique_ptr<testing::NatsServer> server_;
  Conn conn_;
  Js js_;
};

// Creates the streams of the table, checks the table against literal values, then publishes to
// built subjects and reads from each acknowledgement which stream took the message.
TEST_F(BusSubjectsIntegration, StreamsCaptureEveryBuiltSubject) {
  for (const auto& [name, sc] : stream_configs()) {
    SCOPED_TRACE(name);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    // cfg holds only pointers to this array and to strings in sc, so they must live until
    // js_AddStream returns.
    const char* subjects[] = {sc.subject.c_str()};
    cfg.Name = sc.name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_LimitsPolicy;
    cfg.Storage = js_FileStorage;
    cfg.Discard = js_DiscardOld;
    // MaxAge counts nanoseconds: 24 hours become 86400000000000.
    cfg.MaxAge = std::chrono::nanoseconds(sc.max_age).count();
    cfg.MaxMsgsPerSubject = sc.max_msgs_per_subject;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    // JetStream refuses a stream whose subjects overlap those of an existing one, so creating them
    // all on one server also shows that the patterns are disjoint.
    ASSERT_EQ(js_AddStream(&si, js_.get(), &cfg, nullptr, &jerr), NATS_OK)
        << nats_GetLastError(nullptr) << " (" << jerr << ")";
    Info info(si);
    // What the server kept: the table's settings, everything else unlimited or default.
    const jsStreamConfig& got = *info->Config;
    ASSERT_EQ(got.SubjectsLen, 1);
    EXPECT_EQ(std::string(got.Subjects[0]), sc.subject);
    EXPECT_EQ(got.Retention, js_LimitsPolicy);
    EXPECT_EQ(got.Storage, js_FileStorage);
    EXPECT_EQ(got.Discard, js_DiscardOld);
    EXPECT_EQ(got.MaxAge, std::chrono::nanoseconds(sc.max_age).count());
    EXPECT_EQ(got.MaxMsgsPerSubject, sc.max_msgs_per_subject);
    EXPECT_EQ(got.MaxMsgs, -1);
    EXPECT_EQ(got.MaxBytes, -1);
    EXPECT_EQ(got.MaxMsgSize, -1);
    EXPECT_EQ(got.MaxConsumers, -1);
    EXPECT_EQ(got.Replicas, 1);
  }
  // The values are written out again because the loop above compares the server only with the
  // table itself and would accept a wrong number in it.
  struct Row {
    const char* name;
    const char* subject;
    int hours;
    std::int64_t per_subject;
  } const want[] = {
      {"CONTROLPLANE_EVENT_STREAM", "cp.events.node.>", 24, 10000},
      {"GLOBAL_NOTIFY_STREAM", "org.*.project.*.notify", 24, 1000},
      {"LLM_USAGE_STREAM", "org.*.usage.llm", 72, 100000},
      {"SESSION_RUN_STREAM", "org.*.session.*.run.>", 24, 10000},
      {"SKILL_PACKAGE_STREAM", "org.*.skill.package.uploaded", 72, 10000},
      {"WORKER_CMD_STREAM", "org.*.worker.*.cmd.>", 72, 10000},
  };
  // The size check and the lookup of each listed name together catch an added, removed or renamed
  // stream; at() throws for a missing name.
  const auto table = stream_configs();
  ASSERT_EQ(table.size(), std::size(want));
  for (const Row& r : want) {
    const StreamConfig& sc = table.at(r.name);
    EXPECT_EQ(sc.name, r.name);
    EXPECT_EQ(sc.subject, r.subject);
    EXPECT_EQ(sc.max_age, std::chrono::hours(r.hours)) << r.name;
    EXPECT_EQ(sc.max_msgs_per_subject, r.per_subject) << r.name;
  }

  // The node id "node.1 > *" becomes the single token node_1____, since its dot, both spaces, '>'
  // and '*' are replaced.
  struct Case {
    std::string subject;
    const char* stream;  // nullptr: in no stream
  } cases[] = {
      {must(worker_command_subject(7, 12, kLaneRun)), "WORKER_CMD_STREAM"},
      {must(worker_command_subject(7, 12, kLaneControl)), "WORKER_CMD_STREAM"},
      {must(worker_command_subject(7, 12, kLaneInteraction)), "WORKER_CMD_STREAM"},
      {must(worker_command_subject(7, 12, kLaneFile)), "WORKER_CMD_STREAM"},
      {must(run_event_subject(7, "sess_8Fz3Kq", kRunEventLaneStream)), "SESSION_RUN_STREAM"},
      {must(run_event_subject(7, "sess_8Fz3Kq", classify_run_event(kRunCompleted))), "SESSION_RUN_STREAM"},
      {must(project_notify_subject(7, 40)), "GLOBAL_NOTIFY_STREAM"},
      {must(llm_usage_subject(7)), "LLM_USAGE_STREAM"},
      {must(skill_package_uploaded_subject(7)), "SKILL_PACKAGE_STREAM"},
      {must(control_plane_event_subject("node.1 > *")), "CONTROLPLANE_EVENT_STREAM"},
      {must(worker_ops_status_subject(7, 12)), nullptr},
      {must(control_plane_node_request_subject("n.1")), nullptr},
      {must(control_plane_pty_subject("n1", "pty 1")), nullptr},
      {must(control_plane_node_close_subject("n1")), nullptr},
      {must(control_plane_live_subject("n1")), nullptr},
      {must(control_plane_pair_subject("claim.1")), nullptr},
  };
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    jsPubAck* a = nullptr;
    jsErrCode jerr{};
    // A JetStream publish is a request that waits for an acknowledgement. With no stream and no
    // subscriber on the subject, the server reports no responders instead of letting MaxWait, in
    // milliseconds, run out.
    const natsStatus s = js_Publish(&a, js_.get(), c.subject.c_str(), "{}", 2, &opts, &jerr);
    // Stays null in the no-stream case, so that branch leaves before ack is read.
    Ack ack(a);
    if (c.stream == nullptr) {
      EXPECT_EQ(s, NATS_NO_RESPONDERS) << natsStatus_GetText(s);
      continue;
    }
    ASSERT_EQ(s, NATS_OK) << nats_GetLastError(nullptr);
    EXPECT_EQ(std::string(ack->Stream), c.stream);
  }
}

// Subscribes with each wildcard pattern and publishes one built subject to it. A '*' covers
// exactly one token, so the node id "a.b" matches cp.node.*.close only because it is sent as a_b.
TEST_F(BusSubjectsIntegration, ConsumerPatternsMatchBuiltSubjects) {
  struct Case {
    std::string_view pattern;
    std::string subject;
  } cases[] = {
      {kAllRunStateSubjects, must(run_event_subject(7, "sess_1", classify_run_event(kQuestionAnswered)))},
      {kAllRunStreamSubjects, must(run_event_subject(7, "sess_1", classify_run_event(kMessageDelta)))},
      {kAllSkillPackageSubjects, must(skill_package_uploaded_subject(18446744073709551615u))},
      {kAllLLMUsageSubjects, must(llm_usage_subject(3))},
      {kAllControlPlaneEventSubjects, must(control_plane_event_subject("n1"))},
      {kAllControlPlaneLiveSubjects, must(control_plane_live_subject("n1"))},
      {kAllControlPlaneNodeCloseSubjects, must(control_plane_node_close_subject("a.b"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    natsSubscription* raw = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&raw, conn_.get(), std::string(c.pattern).c_str()), NATS_OK);
    Sub sub(raw);
    // Waits for the server's reply, so the subscription is registered before the message is
    // published.
    ASSERT_EQ(natsConnection_Flush(conn_.get()), NATS_OK);
    ASSERT_EQ(natsConnection_PublishString(conn_.get(), c.subject.c_str(), "x"), NATS_OK);
    natsMsg* m = nullptr;
    // A pattern that does not match shows up here as a timeout after five seconds.
    ASSERT_EQ(natsSubscription_NextMsg(&m, sub.get(), 5000), NATS_OK) << "pattern " << c.pattern;
    Msg msg(m);
    EXPECT_EQ(std::string(natsMsg_GetSubject(msg.get())), c.subject);
  }
}

}  // namespace
}  // namespace malvoss::messaging
