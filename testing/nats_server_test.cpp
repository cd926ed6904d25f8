/*
 * Checks through the NATS C client that the fixture's server carries a message far above the
 * default limit and has JetStream enabled. Connection, subscription, message and JetStream context
 * arrive as raw pointers, and each moves into a unique_ptr right after its ASSERT, so a later
 * failing ASSERT still frees them. They are destroyed in reverse order: the connection goes after
 * what was made from it, and the server last.
 */
#include "testing/nats_server.hpp"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace malvoss::testing {
namespace {

TEST(NatsServerIntegration, PublishSubscribeLargeMessageWithJetStream) {
  auto server = NatsServer::start();
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_EQ(server->url(), "nats://127.0.0.1:" + std::to_string(server->port()));

  natsConnection* raw_conn = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&raw_conn, server->url().c_str()), NATS_OK)
      << nats_GetLastError(nullptr);
  std::unique_ptr<natsConnection, decltype(&natsConnection_Destroy)> conn(raw_conn,
                                                                         natsConnection_Destroy);
  natsSubscription* raw_sub = nullptr;
  // Subscribing comes before publishing because core NATS does not store messages for later
  // subscribers.
  ASSERT_EQ(natsConnection_SubscribeSync(&raw_sub, conn.get(), "fixture.check"), NATS_OK);
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> sub(
      raw_sub, natsSubscription_Destroy);

  // A forwarded upload's size, far above the server's default max_payload.
  std::string payload(43 << 20, 'x');
  // Distinct end bytes make a shifted payload unequal, which a run of one letter would hide.
  payload.front() = '<';
  payload.back() = '>';
  ASSERT_EQ(natsConnection_Publish(conn.get(), "fixture.check", payload.data(),
                                   static_cast<int>(payload.size())),
            NATS_OK)
      << nats_GetLastError(nullptr);
  natsMsg* raw_msg = nullptr;
  // The timeout is in milliseconds, so this waits up to 10 s.
  ASSERT_EQ(natsSubscription_NextMsg(&raw_msg, sub.get(), 10000), NATS_OK);
  std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> msg(raw_msg, natsMsg_Destroy);
  EXPECT_EQ(std::string(natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get())), payload);

  jsCtx* raw_js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&raw_js, conn.get(), nullptr), NATS_OK);
  std::unique_ptr<jsCtx, decltype(&jsCtx_Destroy)> js(raw_js, jsCtx_Destroy);
  jsAccountInfo* info = nullptr;
  jsErrCode jerr{};
  // Creating the context does not ask the server anything; this request is what shows that
  // JetStream answers.
  ASSERT_EQ(js_GetAccountInfo(&info, js.get(), nullptr, &jerr), NATS_OK)
      << "JetStream not enabled: " << nats_GetLastError(nullptr);
  jsAccountInfo_Destroy(info);
}

}  // namespace
}  // namespace malvoss::testing
