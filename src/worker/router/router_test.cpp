/*
 * Tests the worker's endpoint over local sockets with a fake model server behind it. The
 * WorkerRouter fixture builds the Engine, adds a route that throws, starts a server on a free port
 * and registers one upstream model; its tests send requests and compare status and body. The last
 * test starts the Claude Code command line tool against such an endpoint and follows one tool call
 * from the model's request to the saved file. The worker identity is process-wide, so the fixture
 * clears it before and after.
 */
#include "worker/router/router.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "llm/caller_http.hpp"
#include "llmprotocol/adapter.hpp"
#include "modelrouter/fake_llm_router_test_support.hpp"
#include "platform/fs/files.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/fake_llm.hpp"
#include "testing/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"
#include "worker/identity/identity.hpp"

namespace malvoss::worker::router {
namespace {

namespace bj = boost::json;
using testing::WireClient;
using testing::WireResponse;

const std::string kMcpToken = "mcp-token-0123456789";

// The order of the members matters: srv is destroyed before rt and before engine, whose handler it
// serves. logs exists before SetUp runs, so the line logged while the routes are built is caught.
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
    identity::set({});  // the worker identity is process-wide: each test starts without one
    llmprotocol::init(platform::system_clock());
    store->set_caller(
        std::make_shared<llm::CallerHTTP>(platform::http::Client{}, std::make_shared<modelrouter::MemRecorder>()));
    engine = setup_router(store, kMcpToken, runs);
    // Added to the Engine's own router, so the throw passes through the same server path as the
    // worker's routes.
    engine->router().handle("GET /v1/throws",
                            [](platform::httpd::Request&, platform::httpd::Response&) -> platform::Awaitable<void> {
                              throw std::runtime_error("handler broke");
                            });
    // The empty error_log keeps the expected throw out of the test output.
    srv = std::make_unique<platform::httpd::Server>(
        rt, engine->handler(), platform::httpd::ServerOptions{.error_log = [](std::string_view) {}});
    // Port 0 lets the system choose a free port; send() asks srv which one it is.
    ASSERT_TRUE(srv->listen("127.0.0.1:0"));
    srv->start();
    modelrouter::UpstreamConfig c;
    c.model_name = "fake-chat:r1";
    c.provider = "openai";
    c.base_url = llm.root_url();
    c.base_url_has_v1 = true;
    c.api_key = "upstream-key";
    // put() returns the run's credential, which requests to the model routes carry as their bearer
    // token.
    credential = *store->put(c);
  }
  // The server stops before the members are destroyed, and the identity is cleared for later tests
  // in the process.
  void TearDown() override {
    srv->close();
    identity::set({});
  }

  // Opens a new connection for each request. If the request fails, the test is marked failed and
  // gets a default response, so its later checks still run.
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
  EXPECT_NE(logs->text().find(
                "Worker router initialized: health, /v1/mcp, /v1/chat/completions, /v1/messages, /v1/responses"),
            std::string::npos);
  auto r = send("GET", "/health");
  EXPECT_EQ(r.status, 503);
  // The body is compared whole, so the key order and the closing newline are part of what is
  // checked.
  EXPECT_EQ(r.body, R"({"status":"unhealthy","healthy":false,"org_id":0,"worker_id":0})"
                    "\n");
  // One id alone is not enough: worker_id 0 keeps the worker unhealthy.
  identity::set({.org_id = 7, .worker_id = 0});
  EXPECT_EQ(send("GET", "/health").status, 503);
  identity::set({.org_id = 7, .worker_id = 3});
  r = send("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"status":"healthy","healthy":true,"org_id":7,"worker_id":3})"
                    "\n");
}

TEST_F(WorkerRouter, EachRouteHasItsOwnCredential) {
  const std::string chat = R"({"model":"fake-chat:r1","messages":[{"role":"user","content":"hi"}]})";
  // One scripted turn is enough, because the second chat request is refused before it reaches the
  // model; the count of 1 below checks that.
  llm.script({testing::FakeTurn::say("hello back")});
  // The model router takes the run's credential and no MCP token.
  auto ok = send("POST", "/v1/chat/completions",
                 {"Content-Type: application/json", "Authorization: Bearer " + credential}, chat);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("hello back"), std::string::npos);
  // The MCP token is no key to the models.
  auto refused = send("POST", "/v1/chat/completions",
                      {"Content-Type: application/json", "Authorization: Bearer " + kMcpToken}, chat);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("invalid or missing api key for this model"), std::string::npos) << refused.body;
  EXPECT_EQ(llm.chat_requests().size(), 1u);

  // MCP: its own token, and a run credential is no key to it.
  EXPECT_EQ(
      send("POST", "/v1/mcp", {"Content-Type: application/json", "Authorization: Bearer " + credential}, "{}").body,
      R"({"error":"unauthorized"})");
  // The same route with the MCP token: a complete initialize call that succeeds shows that the
  // token was accepted.
  auto init = send("POST", "/v1/mcp", {"Content-Type: application/json", "Authorization: Bearer " + kMcpToken},
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(send("GET", "/health").status, 503);  // no token needed either way
}

TEST_F(WorkerRouter, AThrowingHandlerAnswers500AndTheWorkerGoesOn) {
  EXPECT_EQ(send("GET", "/v1/throws").status, 500);
  // 503 is the normal answer here, as no identity is set; that it comes at all shows the server
  // still serves after the throw.
  EXPECT_EQ(send("GET", "/health").status, 503);
}

namespace fs = std::filesystem;

// True if the request body has a top-level tools array with an object of that name. A body that is
// not JSON, is not an object or has no such array gives false; entries without a string name are
// passed over.
bool offers(const testing::RecordedRequest& r, std::string_view name) {
  auto v = platform::json::parse(r.body);
  if (!v || !v->is_object()) return false;
  const auto* tools = v->as_object().if_contains("tools");
  if (!tools || !tools->is_array()) return false;
  for (const auto& t : tools->as_array())
    if (const auto* n = t.is_object() ? t.as_object().if_contains("name") : nullptr;
        n && n->is_string() && n->as_string() == name)
      return true;
  return false;
}

// Claude Code through the worker's endpoint: its model requests on the model router, its MCP
// server entry on the MCP endpoint with both credentials. The fake model asks for `memory`; the
// tool's answer comes back in the next model request and the note is in the store.
TEST(WorkerRouterClaudeIntegration, ClaudeCodeCallsMemoryOverTheEndpoint) {
  const fs::path testing_dir = modelrouter::kTestingDir;
  const auto claude = testing_dir / "node_modules/.bin/claude";
  ASSERT_TRUE(fs::exists(claude)) << "run scripts/setup.sh (npm install in testing/)";
  auto home = *testing::TempDir::create("claudemcp");
  fs::create_directories(home / "work");
  fs::create_directories(home / "root");
  ::setenv("MALVOSS_WORKSPACE_ROOT", (home / "root").c_str(), 1);  // where the memory tool's store lives

  testing::FakeLlm llm{testing::FakeLlmOptions{.strict = true}};
  constexpr const char* kNote = "claude-note-4711";
  // The order of the checks drives the exchange. entry_count marks the tool's result and is looked
  // for first: a request that carries the result may still offer the tool, and would otherwise be
  // answered with the same call again. A request that does not offer the memory tool gets a plain
  // ok.
  llm.on_chat([&](const testing::RecordedRequest& r) {
    if (r.body.find("entry_count") != std::string::npos) return testing::FakeTurn::say("Noted.");
    if (offers(r, "mcp__tovrin__memory"))
      return testing::FakeTurn::tool_call(
          "mcp__tovrin__memory",
          bj::serialize(
              bj::object{{"action", "add"}, {"target", "memory"}, {"content", kNote}, {"intent", "记下笔记"}}));
    return testing::FakeTurn::say("ok");
  });
  llmprotocol::init(platform::system_clock());
  auto store = std::make_shared<modelrouter::ModelStore>();
  store->set_caller(
      std::make_shared<llm::CallerHTTP>(platform::http::Client{}, std::make_shared<modelrouter::MemRecorder>()));
  auto runs = std::make_shared<mcp::RunToolContexts>();
  auto engine = setup_router(store, kMcpToken, runs);
  platform::IoRuntime rt{2};
  platform::httpd::Server srv(rt, engine->handler());
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  srv.start();
  modelrouter::UpstreamConfig c;
  c.model_name = "fake-anthropic:r1";
  c.provider = "Anthropic";
  c.base_url = llm.root_url();
  c.base_url_has_v1 = true;
  c.api_key = "upstream-key";
  auto credential = *store->put(c);
  // The MCP entry below needs two credentials: the bearer token for the endpoint, and run_token
  // for this run and its work_dir.
  auto run_token = runs->add({.run_id = "r1", .work_dir = (home / "work").string()});

  const std::string root = "http://" + srv.address();
  {
    // The block closes the stream, so the file is complete before the child reads it.
    std::ofstream cfg(home / "mcp.json");
    cfg << bj::serialize(
        bj::object{{"mcpServers",
                    bj::object{{"tovrin", bj::object{{"type", "http"},
                                                     {"url", root + "/v1/mcp"},
                                                     {"headers", bj::object{{"Authorization", "Bearer " + kMcpToken},
                                                                            {"X-Tovrin-Run-Token", run_token}}}}}}}});
  }
  // HOME and XDG_CONFIG_HOME point into the temporary directory, so the user's own settings play
  // no part. The model variables name the same fake model, since the store was given no other.
  // ANTHROPIC_API_KEY carries the store's credential and not the upstream key.
  auto child = testing::ChildProcess::spawn(
      {.argv = {claude.string(), "--print", "--permission-mode", "bypassPermissions", "--model", "fake-anthropic:r1",
                "--mcp-config", (home / "mcp.json").string(), "--strict-mcp-config", "Remember the note."},
       .env = {{"HOME", home.path().string()},
               {"XDG_CONFIG_HOME", (home / ".config").string()},
               {"ANTHROPIC_BASE_URL", root},
               {"ANTHROPIC_API_KEY", credential},
               {"ANTHROPIC_MODEL", "fake-anthropic:r1"},
               {"ANTHROPIC_SMALL_FAST_MODEL", "fake-anthropic:r1"},
               {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "fake-anthropic:r1"},
               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
               {"DISABLE_AUTOUPDATER", "1"},
               {"ENABLE_TOOL_SEARCH", "false"},  // offer MCP tools to the model directly
               {"IS_SANDBOX", "1"}},
       .cwd = home / "work",
       .log = home / "claude.log"});
  ASSERT_TRUE(child) << child.error().message();
  int status = child->wait();
  auto log = child->log_tail(1 << 16);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Noted."), std::string::npos) << log;

  auto reqs = llm.llm_requests();
  auto asked = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return offers(r, "mcp__tovrin__memory"); });
  if (asked == reqs.end()) {
    // Gathers the tool names that were offered, for the failure text.
    std::string seen;
    for (const auto& r : reqs) {
      auto v = platform::json::parse(r.body);
      if (!v || !v->is_object()) continue;
      if (const auto* tools = v->as_object().if_contains("tools"); tools && tools->is_array())
        for (const auto& t : tools->as_array())
          if (t.is_object() && t.as_object().contains("name"))
            seen += std::string(t.as_object().at("name").as_string()) + " ";
      seen += "| ";
    }
    FAIL() << "Claude Code never offered the memory tool; tools offered: " << seen << "\n" << log;
  }
  // Searching from asked onwards means that a result counts only if it comes no earlier than the
  // first offer of the tool.
  auto answered =
      std::find_if(asked, reqs.end(), [](const auto& r) { return r.body.find("entry_count") != std::string::npos; });
  ASSERT_NE(answered, reqs.end()) << "the tool's result never reached the model\n" << log;
  EXPECT_NE(answered->body.find(kNote), std::string::npos);
  // The file lies under MALVOSS_WORKSPACE_ROOT, so finding the note there shows that the tool
  // stored it and did not just answer.
  auto saved = platform::read_file((home / "root/.tovrin/memory/MEMORY.md").string(), 1 << 20);
  if (!saved) {
    std::string names;
    for (auto& e : fs::recursive_directory_iterator(home / "root")) names += e.path().string() + "\n";
    FAIL() << "no memory file; under the root:\n" << names;
  }
  EXPECT_NE(saved->find(kNote), std::string::npos);
  // Stops serving while the engine, whose handler srv uses, still exists.
  srv.close();
}

}  // namespace
}  // namespace malvoss::worker::router
