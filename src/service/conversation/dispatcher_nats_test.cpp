// The dispatcher against a real nats-server with JetStream.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/auth/identity.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "platform/json/json.hpp"
#include "service/conversation/dispatcher.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using namespace std::chrono_literals;

class DispatchNats : public test::ConversationDbTest {};

TEST_P(DispatchNats, StreamReceivesRowPayloadAndOutageRetries) {
  infra::mq::testing::NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  infra::mq::NatsOptions bus_options;
  bus_options.publish_timeout = 500ms;  // the outage below fails fast
  std::shared_ptr<infra::mq::NatsBus> bus = peer.bus(bus_options);
  ASSERT_TRUE(bus);
  auto alice = add_member(1, "alice");
  auto nova = add_assistant(1, "nova", "You are Nova.", 7);
  auto apollo = add_project(1, "apollo", alice.uin());
  auto session = add_session(1, alice.uin(), "project", apollo.project.id);
  add_model(1, "sk-secret-model-key");
  poster_.dispatch_enabled = true;
  MessageRoutingOverride routing{nova.id, 7};
  auto builder = [](std::int64_t seq) {
    types::SessionMessage m;
    m.role = "user";
    m.content = "over the wire";
    m.status = "pending";
    m.sequence = seq;
    return m;
  };
  ReliableTaskDispatcherOptions o;
  o.clock = &clock_;
  ReliableTaskDispatcher dispatcher(db_, bus, std::make_shared<SessionMessageTaskExpiryProjector>(db_), o);

  auto m = poster_.post_message(ctx_, session, "default", builder, &routing);
  ASSERT_TRUE(m) << m.error().message();
  auto row = db::get_reliable_task_by_source(ctx_, db_, "session_message", std::to_string(m->id));
  ASSERT_TRUE(row && *row);
  auto want = platform::json::encode((*row)->payload);  // the stored JSON as the bus carries it
  ASSERT_TRUE(want);
  dispatcher.scan(ctx_);
  natsMsg* got = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_GetLastMsg(&got, peer.js(), "WORKER_CMD_STREAM", "org.1.worker.7.cmd.run", nullptr, &jerr), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(got), natsMsg_GetDataLength(got)), *want);
  natsMsg_Destroy(got);
  EXPECT_NE(want->find("sk-secret-model-key"), std::string::npos);

  // NATS gone: the next post's row is retried on schedule and stays pending with its message.
  peer.server().kill();
  auto second = poster_.post_message(ctx_, session, "default", builder, &routing);
  ASSERT_TRUE(second) << second.error().message();
  dispatcher.scan(ctx_);
  auto failed = db::get_reliable_task_by_source(ctx_, db_, "session_message", std::to_string(second->id));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->status, "pending");
  EXPECT_EQ((*failed)->attempt_count, 1);
  EXPECT_EQ((*failed)->next_attempt_at, clock_.now() + 1s);
  EXPECT_FALSE((*failed)->last_error.empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, DispatchNats, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
