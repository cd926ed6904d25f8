#include "platform/httpd/sse_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/httpd/router.hpp"
#include "testing/fake_http_client.hpp"

namespace malvoss::platform::httpd {
namespace {

using namespace std::chrono_literals;
using malvoss::testing::WireClient;
using ::testing::HasSubstr;

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SseWriter, FormatsEvents) {
  EXPECT_EQ(format_sse_event("{\"a\":1}"), "data: {\"a\":1}\n\n");
  EXPECT_EQ(format_sse_event("x\ny\r\nz", "update"), "event: update\ndata: x\ndata: y\ndata: z\n\n");
  EXPECT_EQ(format_sse_event(""), "data: \n\n");
}

class SseTest : public ::testing::Test {
 protected:
  void start() {
    router.handle("GET /ok", [](Request&, Response& res) -> Awaitable<void> {
      res.write("ok");
      co_return;
    });
    server = std::make_unique<Server>(rt, router.handler());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  void TearDown() override {
    if (server) server->close();
    server.reset();
  }

  IoRuntime rt{4};
  ManualClock clock;
  Router router;
  std::unique_ptr<Server> server;
};

TEST_F(SseTest, FramesGoOutOneByOneWithHeartbeatsUntilTheSourceCloses) {
  Chan<std::string> frames(16);
  router.handle("GET /events", [&](Request& req, Response& res) -> Awaitable<void> {
    SseWriter sse(req, res);
    if (!co_await sse.open()) co_return;
    if (!co_await sse.write_frame(": connected\n\n")) co_return;
    co_await sse.pump(frames, clock, 15s);
  });
  start();

  auto c = WireClient::connect(server->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c->read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  for (const char* h : {"HTTP/1.1 200 OK\r\n", "Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "X-Accel-Buffering: no\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_THAT(*head, HasSubstr(h));
  }
  EXPECT_TRUE(c->read_until(": connected\n\n"));
  ASSERT_TRUE(frames.send(Context::background(), "data: one\n\n"));
  EXPECT_TRUE(c->read_until("data: one\n\n"));
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));  // the heartbeat ticker
  clock.advance(15s);
  EXPECT_TRUE(c->read_until(": ping\n\n"));
  ASSERT_TRUE(frames.send(Context::background(), "data: two\n\n"));
  EXPECT_TRUE(c->read_until("data: two\n\n"));
  frames.close();
  EXPECT_TRUE(c->read_until("\r\n0\r\n\r\n"));
}

TEST_F(SseTest, AThousandClientsVanishingLeaveNothingBehind) {
  std::atomic<int> ended{0};
  router.handle("GET /events", [&](Request& req, Response& res) -> Awaitable<void> {
    SseWriter sse(req, res);
    if (co_await sse.open() && co_await sse.comment("connected")) {
      Chan<std::string> quiet(1);
      co_await sse.pump(quiet, clock, 15s);
    }
    ++ended;
  });
  start();

  constexpr int kClients = 1000;
  std::vector<WireClient> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    auto c = WireClient::connect(server->port());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    clients.push_back(std::move(*c));
  }
  for (auto& c : clients) ASSERT_TRUE(c.read_until(": connected\n\n"));
  EXPECT_EQ(server->stats().open_connections, static_cast<std::size_t>(kClients));
  EXPECT_EQ(server->stats().active_requests, static_cast<std::size_t>(kClients));

  for (int i = 0; i < kClients; ++i) {
    if (i % 2) {
      clients[i].reset();
    } else {
      clients[i].close();
    }
  }
  EXPECT_TRUE(eventually([&] {
    auto s = server->stats();
    return s.open_connections == 0 && s.active_requests == 0;
  })) << server->stats().open_connections << " connections still open";
  EXPECT_EQ(ended, kClients);
  EXPECT_EQ(clock.pending(), 0u) << "every heartbeat ticker stopped";

  auto c = WireClient::connect(server->port());
  ASSERT_TRUE(c);
  auto r = c->request("GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace malvoss::platform::httpd
