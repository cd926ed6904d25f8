#include "worker/router/router.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "llm/caller_http.hpp"
#include "llmprotocol/adapter.hpp"
#include "modelrouter/fake_llm_router_test_support.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/fake_llm.hpp"
#include "testing/log_capture.hpp"
#include "worker/identity/identity.hpp"

namespace malvoss::worker::router {
namespace {

namespace bj = boost::json;
using testing::WireClient;
using testing::WireResponse;

const std::string kMcpToken = "mcp-token-0123456789";

struct WorkerRouter : ::testing::Test {
  testing::FakeLlm llm{testing::FakeLlmOptions{.strict = true}};
  std::shared_ptr<modelrouter::ModelStore> store = std::make_shared<modelrouter::ModelStore>();
  std::shared_ptr<mcp::RunToolContexts> runs = std::make_shared<mcp::RunToolContexts>();
  std::unique_ptr<testing::CapturedLogs> logs = std::make_unique<testing::CapturedLogs>();
  std::unique_ptr<Engine> engine;
  platform::IoRuntime rt{2};
  std::unique_ptr<platform::httpd::Server> srv;
  std::string credential;

  void SetUp() override {
    llmprotocol::init(platform::system_clock());
    store->set_caller(std::make_shared<llm::CallerHTTP>(platform::http::Client{},
                                                        std::make_shared<modelrouter::MemRecorder>()));
    engine = setup_router(store, kMcpToken, runs);
    engine->router().handle("GET /v1/throws", [](platform::httpd::Request&, platform::httpd::Response&)
                                                  -> platform::Awaitable<void> { throw std::runtime_error("handler broke"); });
    srv = std::make_unique<platform::httpd::Server>(rt, engine->handler(), platform::httpd::ServerOptions{.error_log = [](std::string_view) {}});
    ASSERT_TRUE(srv->listen("127.0.0.1:0"));
    srv->start();
    modelrouter::UpstreamConfig c;
    c.model_name = "fake-chat:r1";
    c.provider = "openai";
    c.base_url = llm.root_url();
    c.base_url_has_v1 = true;
    c.api_key = "upstream-key";
    credential = *store->put(c);
  }
  void TearDown() override { srv->close(); }

  WireResponse send(std::string_view method, std::string_view path, std::vector<std::string> h = {},
                    std::string_view body = "") {
    auto c = WireClient::connect(srv->port());
    EXPECT_TRUE(c);
    auto r = c->request(method, path, std::move(h), body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : WireResponse{};
  }
};

TEST_F(WorkerRouter, HealthFollowsTheWorkerIdentity) {
  EXPECT_NE(logs->text().find("Worker router initialized: health, /v1/mcp, /v1/chat/completions, /v1/messages, /v1/responses"),
            std::string::npos);
  auto r = send("GET", "/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"unhealthy","healthy":false,"org_id":0,"worker_id":0})" "\n");
  identity::set({.org_id = 7, .worker_id = 0});
  EXPECT_EQ(send("GET", "/health").status, 503);
  identity::set({.org_id = 7, .worker_id = 3});
  r = send("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"status":"healthy","healthy":true,"org_id":7,"worker_id":3})" "\n");
}

TEST_F(WorkerRouter, EachRouteHasItsOwnCredential) {
  const std::string chat = R"({"model":"fake-chat:r1","messages":[{"role":"user","content":"hi"}]})";
  llm.script({testing::FakeTurn::say("hello back")});
  // The model router takes the run's credential and no MCP token.
  auto ok = send("POST", "/v1/chat/completions", {"Content-Type: application/json", "Authorization: Bearer " + credential}, chat);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("hello back"), std::string::npos);
  // The MCP token is no key to the models.
  auto refused = send("POST", "/v1/chat/completions", {"Content-Type: application/json", "Authorization: Bearer " + kMcpToken}, chat);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("invalid or missing api key for this model"), std::string::npos) << refused.body;
  EXPECT_EQ(llm.chat_requests().size(), 1u);

  // MCP: its own token, and a run credential is no key to it.
  EXPECT_EQ(send("POST", "/v1/mcp", {"Content-Type: application/json", "Authorization: Bearer " + credential}, "{}").body,
            R"({"error":"unauthorized"})");
  auto init = send("POST", "/v1/mcp", {"Content-Type: application/json", "Authorization: Bearer " + kMcpToken},
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(send("GET", "/health").status, 503);  // no token needed either way
}

TEST_F(WorkerRouter, AThrowingHandlerAnswers500AndTheWorkerGoesOn) {
  EXPECT_EQ(send("GET", "/v1/throws").status, 500);
  EXPECT_EQ(send("GET", "/health").status, 503);
}

}  // namespace
}  // namespace malvoss::worker::router
