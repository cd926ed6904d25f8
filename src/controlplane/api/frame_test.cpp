// The shared frame through a real server: node calls relayed through a scripted agent, and
// request bodies at the 1 MiB edge.
#include <gtest/gtest.h>

#include <string>

#include "controlplane/api/api.hpp"
#include "controlplane/api/api_test_support.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::controlplane::api {
namespace {

using testing::AgentCall;
using testing::AgentReply;
using testing::ApiTestServer;
using testing::ScriptedAgent;
using testing::TestClient;

// Serves as input for /decode and output for /decode and /who. Only "name" is listed in the
// record, so other keys in a body are ignored.
struct Named {
  std::string name;
  static constexpr auto json_record() { return json::record("named", json::field("name", &Named::name)); }
};

// Routes over the running server's API that expose the shared functions as they are.
class FrameIntegration : public ::testing::Test {
 protected:
  // Starts two servers: the test server, which owns the API and the agents' connections, and a
  // small one whose routes call the shared functions directly. The 300 ms request timeout keeps
  // the stalled call short, as call_agent never waits longer than that.
  void SetUp() override {
    srv_ = std::make_unique<ApiTestServer>(testing::ApiTestServerOptions{.request_timeout = 300ms});
    API* a = &srv_->api();
    // Passes the path's node id and method to call_agent and writes back either the raw result or
    // the mapped error. An empty body becomes absent params, not an empty JSON value.
    router_.handle("POST /relay/{id}/{method}", [a](Request& req, Response& res) -> Awaitable<void> {
      auto body = co_await API::read_request_body(req, res);
      std::optional<json::RawJson> params;
      if (body && !body->empty()) params = json::RawJson{*body};
      auto ctx = req.context();
      auto out = co_await a->call_agent(ctx, std::string(req.path_value("id")),
                                        std::string(req.path_value("method")), std::move(params));
      if (!out) {
        API::write_agent_error(res, out.error());
        co_return;
      }
      API::write_raw_json(res, 200, out->text);
    });
    router_.handle("POST /decode", [](Request& req, Response& res) -> Awaitable<void> {
      Named n;
      if (auto st = co_await API::decode_request(req, res, n); !st) {
        API::write_api_error(res, 400, "invalid_request", "invalid request");
        co_return;
      }
      API::write_json(res, 200, n);
    });
    // require_user has already written the 401 when it returns nothing, so the handler must return
    // without writing a second answer.
    router_.handle("GET /who", [](Request& req, Response& res) -> Awaitable<void> {
      auto p = API::require_user(req, res);
      if (!p) co_return;
      API::write_json(res, 200, Named{p->kind});
    });
    http_ = std::make_unique<platform::httpd::Server>(io_, router_.handler());
    // Port 0 lets the system pick a free port, and address() is read afterwards to find it.
    ASSERT_TRUE(http_->listen("127.0.0.1:0"));
    http_->start();
  }
  // Stops the small server before the members are destroyed, since the relay handler holds a plain
  // pointer into srv_.
  void TearDown() override { http_->close(); }

  // A client for the small server. It carries no sign-in.
  TestClient local() { return TestClient("http://" + http_->address()); }

  // Outlives the server: the server's pools hand their results to handlers running here.
  platform::IoRuntime io_{2};
  // Members are destroyed in reverse order, so http_ and router_ go before the API their handlers
  // use, and io_ goes last.
  std::unique_ptr<ApiTestServer> srv_;
  platform::httpd::Router router_;
  std::unique_ptr<platform::httpd::Server> http_;
};

// Sends one request per outcome of call_agent and checks how write_agent_error maps each failure
// to a status, code and message.
TEST_F(FrameIntegration, RelaysNodeResultsAndMapsFaults) {
  ScriptedAgent agent(*srv_, "box", [](const AgentCall& call) {
    if (call.method == "echo") return AgentReply::ok(call.params.empty() ? "{\"none\":true}" : call.params);
    if (call.method == "empty") return AgentReply::ok("null");
    if (call.method == "fail") return AgentReply::fail("boom", "disk full");
    if (call.method == "fail.silent") return AgentReply::fail("boom", "");
    // Gives no answer, so the call ends only when the 300 ms deadline passes and is reported as
    // 504.
    return AgentReply::none();
  });
  const std::string node = agent.node_id();
  struct Row {
    std::string name, path, body;
    int status;
    std::string want;  // exact body for 200, else the code
    std::string message;
  };
  // The echo row is sent with spaces and comes back compact, followed by a newline. An agent error
  // passes its own message on, and an empty one is replaced by a fixed text. The last id belongs
  // to no connected node, which gives 409 instead of a wait for the timeout.
  const Row rows[] = {
      {"result relayed as sent", "/relay/" + node + "/echo", R"({"b": [1, 2]})", 200, "{\"b\":[1,2]}\n", ""},
      {"no params", "/relay/" + node + "/echo", "", 200, "{\"none\":true}\n", ""},
      {"empty result", "/relay/" + node + "/empty", "", 200, "null\n", ""},
      {"agent error", "/relay/" + node + "/fail", "", 502, "agent_error", "disk full"},
      {"agent error without message", "/relay/" + node + "/fail.silent", "", 502, "agent_error",
       "agent returned an error"},
      {"stall", "/relay/" + node + "/stall", "", 504, "agent_timeout", "agent request timed out"},
      {"offline", "/relay/node_0000000000000000/echo", "", 409, "node_offline", "node is offline"},
  };
  auto c = local();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = c.post(r.path, r.body);
    EXPECT_EQ(res.status, r.status);
    // Holds for errors as well as results.
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    if (r.status == 200) {
      EXPECT_EQ(res.body, r.want);
    } else {
      EXPECT_EQ(res.code(), r.want);
      EXPECT_EQ(res.message(), r.message);
    }
  }
  // The raw params reach the agent as the caller encoded them.
  auto calls = agent.calls();
  // Guards the front() below, which must not be used on an empty list.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().params, R"({"b":[1,2]})");
}

// Checks that a body is judged by its first JSON value, and that the limit matters only when this
// value does not end within it.
TEST_F(FrameIntegration, DecodesTheFirstValueWithinOneMebibyte) {
  const std::size_t mib = kMaxRequestBody;
  // Builds a valid object of exactly the given size, with the filler in a key the record ignores.
  // For 1048576 bytes, the 19 bytes of head and 2 of tail leave 1048555 filler characters. The
  // closing brace is the last byte, so one byte more puts it just past the limit.
  auto padded = [](std::size_t total) {
    std::string head = R"({"name":"x","pad":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  struct Row {
    std::string name, body;
    int status;
  };
  // Past the limit read_request_body keeps the first bytes. With 1 MiB plus one the closing brace
  // is cut off and decoding fails, whereas the short object followed by spaces is complete within
  // the kept part and succeeds.
  const Row rows[] = {
      {"exactly 1 MiB", padded(mib), 200},
      {"value ends past 1 MiB", padded(mib + 1), 400},
      {"value within, trailing bytes past the limit", R"({"name":"x"})" + std::string(mib + 10, ' '), 200},
      {"unknown keys ignored", R"({"name":"x","other":{"deep":[1]}})", 200},
      {"trailing value not read", R"({"name":"x"} {"name":"y"})", 200},
      {"empty body", "", 400},
      {"malformed", R"({"name":)", 400},
      {"type mismatch", R"({"name":5})", 400},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new client for each row, because an oversized body makes the server close the connection
    // after its answer.
    auto c = local();
    auto res = c.post("/decode", r.body);
    EXPECT_EQ(res.status, r.status);
    if (r.status == 200) {
      EXPECT_EQ(res.body, "{\"name\":\"x\"}\n");
    } else {
      EXPECT_EQ(res.code(), "invalid_request");
    }
  }
}

// The small server's routes have no sign-in step, so the request context holds no principal. The
// exact body also fixes the order of the error's keys.
TEST_F(FrameIntegration, RequireUserAnswersUnauthorizedWithoutPrincipal) {
  auto res = local().get("/who");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "{\"code\":\"unauthorized\",\"message\":\"unauthorized\"}\n");
}

}  // namespace
}  // namespace malvoss::controlplane::api
