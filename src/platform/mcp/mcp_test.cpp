/*
 * Runs the MCP transport over real loopback HTTP. The fixture registers a tool that echoes, one
 * that throws and one that refuses, and gives each test an HTTP server of its own. A test calls
 * initialize() to open a session, then hands the returned id to post(), which sends one body and
 * gives back the answer. Session time comes from a clock moved by hand, so the idle limit is
 * crossed without waiting.
 */
#include "platform/mcp/mcp.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "platform/httpd/router.hpp"
#include "testing/fake_http_client.hpp"

namespace malvoss::platform::mcp {
namespace {

namespace bj = boost::json;
using testing::WireClient;
using testing::WireResponse;

// Members are destroyed in reverse order: the HTTP server and its I/O runtime go before the
// transport, and that before the Server, pool and clock it works with. Keep this order when adding
// members.
struct McpHttp : ::testing::Test {
  ManualClock clock;
  BlockingPool pool{2};
  Server server{{"Tovrin", "0.1.0"}};
  std::unique_ptr<StreamableHttp> http;
  IoRuntime rt{2};
  std::unique_ptr<httpd::Server> srv;

  void SetUp() override {
    server.add_tool(
        {"echo", "Echoes its arguments", R"({"type":"object"})"},
        [](const Context&, const CallRequest& c) -> CallOutcome { return structured_result(c.arguments_json); });
    // Its exception has to come back as a result with isError set, while the RpcError of the next
    // tool has to come back as a JSON-RPC error.
    server.add_tool({"boom", "Throws", R"({"type":"object"})"}, [](const Context&, const CallRequest&) -> CallOutcome {
      throw std::runtime_error("tool blew up");
    });
    server.add_tool({"refuse", "A protocol error", R"({"type":"object"})"},
                    [](const Context&, const CallRequest&) -> CallOutcome {
                      return std::unexpected(RpcError{-32001, "no run"});
                    });
    http = std::make_unique<StreamableHttp>(
        server, pool, HttpOptions{.max_body = 4096, .session_idle = std::chrono::hours(1), .clock = &clock});
    srv = std::make_unique<httpd::Server>(rt, http->handler());
    // Port 0 lets the system choose a free port, which post() then reads from srv->port().
    ASSERT_TRUE(srv->listen("127.0.0.1:0"));
    srv->start();
  }
  void TearDown() override { srv->close(); }

  // Connects anew for each message, so nothing but the session header ties a call to its session;
  // an empty session sends no such header. A failed request is recorded as a test failure and
  // yields a default response.
  WireResponse post(std::string_view body, std::string session = "", std::vector<std::string> extra = {}) {
    auto c = WireClient::connect(srv->port());
    EXPECT_TRUE(c);
    std::vector<std::string> h = {"Content-Type: application/json", "Accept: application/json, text/event-stream"};
    if (!session.empty()) h.push_back("Mcp-Session-Id: " + session);
    for (auto& e : extra) h.push_back(e);
    auto r = c->request("POST", "/mcp", h, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : WireResponse{};
  }
  std::string initialize(std::string_view version = "2025-11-25") {
    auto r = post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                  std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.header("Mcp-Session-Id");
  }
};

TEST_F(McpHttp, InitializeNegotiatesTheVersionAndNamesTheServer) {
  struct Row {
    std::string asked, answered;
  } rows[] = {{"2025-11-25", "2025-11-25"}, {"2025-03-26", "2025-03-26"}, {"1999-01-01", "2025-11-25"}};
  // The last row asks for a version the server does not list and must get the newest; the other
  // two get back what they asked for.
  for (const auto& row : rows) {
    auto r =
        post(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")" + row.asked + R"("}})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Mcp-Session-Id").size(), 32u);
    auto v = bj::parse(r.body).as_object();
    EXPECT_EQ(v.at("id"), "a");
    auto& res = v.at("result").as_object();
    EXPECT_EQ(res.at("protocolVersion"), row.answered.c_str()) << row.asked;
    EXPECT_EQ(res.at("serverInfo"), bj::parse(R"({"name":"Tovrin","version":"0.1.0"})"));
    EXPECT_TRUE(res.at("capabilities").as_object().contains("tools"));
  }
}

TEST_F(McpHttp, AnswersByMessageAndSession) {
  auto sid = initialize();
  ASSERT_FALSE(sid.empty());
  struct Row {
    std::string name, body, session;
    int status;
    std::string want;  // a piece of the body ("" for none)
  } rows[] = {
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", sid, 202, ""},
      {"client response", R"({"jsonrpc":"2.0","id":7,"result":{}})", sid, 202, ""},
      {"ping", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", sid, 200, R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"list in order", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", sid, 200, R"("name":"echo")"},
      {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", sid, 200, R"("code":-32601)"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})", sid, 200,
       R"("code":-32602)"},
      {"handler's protocol error", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"refuse"}})", sid,
       200, R"("error":{"code":-32001,"message":"no run"})"},
      {"thrown becomes error result", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"boom"}})", sid,
       200, R"("result":{"content":[{"type":"text","text":"tool blew up"}],"isError":true})"},
      {"bad JSON", R"({"jsonrpc":"2.0",)", sid, 400, R"("code":-32700)"},
      {"not JSON-RPC", R"({"id":1,"method":"ping"})", sid, 400, R"("code":-32600)"},
      {"no session", R"({"jsonrpc":"2.0","id":9,"method":"ping"})", "", 400, "Mcp-Session-Id header is required"},
      {"unknown session", R"({"jsonrpc":"2.0","id":9,"method":"ping"})", "00ff", 404, "Session not found"},
      {"too large", std::string(5000, ' ') + "{}", sid, 413, ""},
      {"batch", R"([{"jsonrpc":"2.0","id":10,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"}])", sid, 200,
       R"([{"jsonrpc":"2.0","id":10,"result":{}}])"},
  };
  // The too-large row is 5000 spaces plus two characters, 5002 bytes against the limit of 4096. In
  // the batch row only the ping has an id, so the answer is an array of one element. An empty want
  // leaves the body unchecked, except that a 202 must have none.
  for (const auto& row : rows) {
    auto r = post(row.body, row.session);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    if (row.status == 202) {
      EXPECT_TRUE(r.body.empty()) << row.name;
    }
    if (!row.want.empty()) {
      EXPECT_NE(r.body.find(row.want), std::string::npos) << row.name << ": " << r.body;
    }
  }
  // The session survived every fault above.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":11,"method":"ping"})", sid).status, 200);
}

TEST_F(McpHttp, CallCarriesArgumentsAndHeaders) {
  std::string seen_header;
  // The handler runs on a pool thread and writes the captured variable; the test reads it only
  // after post() has returned.
  server.add_tool({"hdr", "", R"({"type":"object"})"}, [&](const Context&, const CallRequest& c) -> CallOutcome {
    // Asks in lower case for what the test sends as "X-Run", so the lookup has to ignore case.
    seen_header = std::string(c.info.header("x-run"));
    return text_result("[1,2]");
  });
  auto sid = initialize();
  auto r = post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":"x"}}})", sid);
  // Boost.JSON compares objects without regard to member order, so structuredContent would match
  // in either order. The text block is a string and must match exactly, which shows that b still
  // comes before a.
  EXPECT_EQ(
      bj::parse(r.body).at("result"),
      bj::parse(R"({"content":[{"type":"text","text":"{\"b\":1,\"a\":\"x\"}"}],"structuredContent":{"b":1,"a":"x"}})"));
  r = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hdr"}})", sid, {"X-Run: abc"});
  EXPECT_EQ(seen_header, "abc");
  EXPECT_EQ(bj::parse(r.body).at("result"), bj::parse(R"({"content":[{"type":"text","text":"[1,2]"}]})"));
}

TEST_F(McpHttp, SessionsEndOnDeleteAndWhenIdle) {
  auto sid = initialize();
  auto other = initialize();
  auto c = WireClient::connect(srv->port());
  ASSERT_TRUE(c);
  // GET is refused even with a live session id and does not end the session: the DELETE that
  // follows still finds it.
  EXPECT_EQ(c->request("GET", "/mcp", {"Mcp-Session-Id: " + sid})->status, 405);
  EXPECT_EQ(c->request("DELETE", "/mcp", {"Mcp-Session-Id: " + sid})->status, 200);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", sid).status, 404);
  EXPECT_EQ(c->request("DELETE", "/mcp", {"Mcp-Session-Id: " + sid})->status, 404);

  // At the second post 118 minutes have passed since initialize(), more than the hour allowed, but
  // only 59 since the last use, so the session lives. The step of 61 minutes then drops it.
  clock.advance(std::chrono::minutes(59));
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", other).status, 200);  // use renews it
  clock.advance(std::chrono::minutes(59));
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", other).status, 200);
  clock.advance(std::chrono::minutes(61));
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", other).status, 404);
  EXPECT_EQ(http->sessions(), 0u);
}

}  // namespace
}  // namespace malvoss::platform::mcp
