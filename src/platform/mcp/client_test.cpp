/*
 * Exercises McpClient over HTTP, first against the project's own StreamableHttp server and then
 * against a fake server with canned replies. The fixture test walks one session through start,
 * initialize, tool calls and close, and checks the server's session count along the way. The fake
 * supplies what that server does not send: event-stream answers, an HTTP 500, and an SSE endpoint
 * on a foreign host. Failures to connect are told apart from other failures by whether the error
 * matches ErrConnect.
 */
#include "platform/mcp/client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/httpd/http_server.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::platform::mcp {
namespace {

namespace bj = boost::json;
using ::malvoss::testing::FakeHttpServer;
using ::malvoss::testing::FakeReply;

// Our own server half, so both halves meet over a real socket.
struct ClientAgainstServer : ::testing::Test {
  // Declaration order matters: members are destroyed in reverse, so srv goes before the runtime it
  // was built on, and http goes before the server and pool it points to.
  BlockingPool pool{2};
  Server server{{"Tovrin", "0.1.0"}};
  std::unique_ptr<StreamableHttp> http;
  IoRuntime rt{2};
  std::unique_ptr<httpd::Server> srv;

  void SetUp() override {
    // Returns the argument text exactly as the handler received it, so a test can see what crossed
    // the wire.
    server.add_tool({"echo", "Echoes", R"({"type":"object"})"},
                    [](const Context&, const CallRequest& c) -> CallOutcome { return text_result(c.arguments_json); });
    server.add_tool({"ping", "Pings", R"({"type":"object"})"},
                    [](const Context&, const CallRequest&) -> CallOutcome { return text_result("pong"); });
    http = std::make_unique<StreamableHttp>(server, pool);
    srv = std::make_unique<httpd::Server>(rt, http->handler());
    // Port 0 lets the system pick a free port, so url() is meaningful only after this call.
    ASSERT_TRUE(srv->listen("127.0.0.1:0"));
    srv->start();
  }
  void TearDown() override { srv->close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv->port()) + "/mcp"; }
};

TEST_F(ClientAgainstServer, HandshakeToolsCallsAndSessionEnd) {
  auto client = McpClient::create({.url = url()});
  ASSERT_TRUE(client) << client.error().message();
  auto& c = **client;
  ASSERT_TRUE(c.start(Context::background()));
  auto init = c.initialize(Context::background(), "2025-11-25", {"Tovrin MCP Test", "1.0"});
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(init->protocol_version, "2025-11-25");
  EXPECT_EQ(init->server_info.name, "Tovrin");
  // start() opens nothing over streamable HTTP; the one session counted here comes from
  // initialize.
  EXPECT_EQ(http->sessions(), 1u);

  auto tools = c.list_tools(Context::background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->tools.size(), 2u);
  EXPECT_EQ(tools->tools[0].name, "echo");
  EXPECT_EQ(bj::parse(tools->tools[0].input_schema), bj::parse(R"({"type":"object"})"));

  auto called = c.request(Context::background(), "tools/call", R"({"name":"echo","arguments":{"a":1}})");
  ASSERT_TRUE(called) << called.error().message();
  // The handler's JSON comes back as a string inside the content item, so it is compared as text,
  // not as an object.
  EXPECT_EQ(bj::parse(*called).at("content").at(0).at("text"), R"({"a":1})");

  auto unknown = c.request(Context::background(), "nope/nope", "");
  ASSERT_FALSE(unknown);
  // The server's error code must survive the trip as an RpcError payload, not just as message
  // text.
  ASSERT_NE(unknown.error().as<RpcError>(), nullptr);
  EXPECT_EQ(unknown.error().as<RpcError>()->code, kMethodNotFound);

  c.close();
  // Zero shows that close() reached the server with its DELETE, since the session is far too fresh
  // to have expired.
  EXPECT_EQ(http->sessions(), 0u);
  EXPECT_FALSE(c.list_tools(Context::background()));
}

TEST(McpClient, StreamedAnswersAndConnectionFailures) {
  FakeHttpServer fake;
  // An answer on an event stream, after a notification that is not ours.
  fake.on("POST /mcp", FakeReply::sse({"event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
                                       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"name\":\"x\"}]}}\n\n"}));
  // No initialize is sent here, so list_tools is this client's first request; the canned answer
  // carries id 1.
  auto client = McpClient::create({.url = fake.url() + "/mcp", .headers = {{"X-Team", "a"}}});
  ASSERT_TRUE(client);
  auto tools = (*client)->list_tools(Context::background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->tools.size(), 1u);
  EXPECT_EQ(fake.requests().at(0).header("X-Team"), "a");

  struct Case {
    std::string name;
    ClientOptions options;
    bool connect;  // matches ErrConnect
  };
  fake.on("POST /500", FakeReply::text(500, "boom"));
  fake.on("GET /sse-404", FakeReply::text(404, "no"));
  std::vector<Case> cases;
  // Relies on nothing listening on port 1 of the loopback address.
  cases.push_back({"refused port", {.url = "http://127.0.0.1:1/mcp"}, true});
  cases.push_back({"HTTP error", {.url = fake.url() + "/500"}, false});
  cases.push_back({"sse refused port", {.transport = ClientTransport::sse, .url = "http://127.0.0.1:1/sse"}, true});
  cases.push_back({"sse stream 404", {.transport = ClientTransport::sse, .url = fake.url() + "/sse-404"}, false});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = McpClient::create(tc.options);
    ASSERT_TRUE(c);
    // Folds both steps into one result, because the transports fail at different points: SSE
    // already in start(), streamable HTTP only in initialize().
    Result<InitializeResult> got = [&]() -> Result<InitializeResult> {
      if (auto st = (*c)->start(Context::background()); !st) return std::unexpected(st.error());
      return (*c)->initialize(Context::background(), "2025-11-25", {"t", "1"});
    }();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().is(ErrConnect), tc.connect) << got.error().message();
  }
  // Both are refused by create() itself, before any exchange: one has the wrong scheme, the other
  // no host.
  EXPECT_FALSE(McpClient::create({.url = "ftp://example.com/"}));
  EXPECT_FALSE(McpClient::create({.url = "/relative"}));
}

TEST(McpClient, SseEndpointMustShareTheStreamOrigin) {
  FakeHttpServer fake;
  fake.on("GET /sse", FakeReply::sse({"event: endpoint\ndata: http://elsewhere.example.com/message\n\n"})
                          .with_fault(::malvoss::testing::Fault::stall_stream));
  auto c = McpClient::create({.transport = ClientTransport::sse, .url = fake.url() + "/sse"});
  ASSERT_TRUE(c);
  auto st = (*c)->start(Context::background());
  ASSERT_FALSE(st);
  // Comparing the exact message keeps a timeout or a dropped stream from passing as the origin
  // check.
  EXPECT_EQ(st.error().message(), "mcp: endpoint origin mismatch");
  fake.release();
}

}  // namespace
}  // namespace malvoss::platform::mcp
