// The real Codex app-server (the pinned npm package) through the Executor, at the model router
// with the fake provider behind it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/runtime/codex/codex.hpp"
#include "agent/runtime/codex/test_support.hpp"
#include "modelrouter/fake_llm_router_test_support.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::codex {
namespace {

namespace fs = std::filesystem;
using testing::FakeTurn;
using testing::RecordedRequest;
using namespace std::chrono_literals;

constexpr const char* kCommand = "echo agent-marker-$((6*7))";
constexpr const char* kMarker = "agent-marker-42";
constexpr const char* kFinal = "The marker is agent-marker-42.";
constexpr const char* kSecondPrompt = "Say the marker once more.";
constexpr const char* kSecond = "Still agent-marker-42.";

bool offers(const RecordedRequest& r, std::string_view tool) {
  return r.body.find(std::string("\"name\":\"") + std::string(tool) + "\"") != std::string::npos;
}

// The scripted model: the second turn's question gets its answer; a request that holds the
// command's output gets the final text; one offering the shell tool gets the tool call.
FakeTurn scripted(const RecordedRequest& r) {
  if (r.body.find(kSecondPrompt) != std::string::npos) return FakeTurn::say(kSecond);
  if (r.body.find(kMarker) != std::string::npos) return FakeTurn::say(kFinal);
  if (offers(r, "exec_command"))
    return FakeTurn::tool_call("exec_command", boost::json::serialize(boost::json::object{{"cmd", kCommand}}));
  return FakeTurn::say("ok");
}

struct CodexIntegration : modelrouter::FakeLlmRouter {
  void SetUp() override { start({{"chat", "openai"}}); }
};

TEST_F(CodexIntegration, TurnThenResumedTurnThroughTheRouter) {
  const auto codex = test::kTestingDir / "node_modules/.bin/codex";
  ASSERT_TRUE(fs::exists(codex)) << "run scripts/setup.sh (npm install in testing/)";
  auto home = *testing::TempDir::create("codex");
  // Codex refuses a home in the system temp dir; the test's working folder will do.
  auto task = *testing::TempDir::create("codextask", fs::current_path());
  fs::create_directories(home / "work");

  // What we write to the app-server is kept by a tee in front of it.
  const auto sent = home / "sent.jsonl";
  const auto wrapper = home / "codex-recorded";
  // Codex gives an MCP server 10 s to start by default; through npx on a loaded machine the bridge
  // can take longer, so the test allows it a minute (the runtime's own configuration is unchanged).
  std::ofstream(wrapper) << "#!/bin/sh\ntee -a '" << sent.string() << "' | exec '" << codex.string()
                         << "' -c mcp_servers.recorder.startup_timeout_sec=60 \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);

  // A remote MCP server on the SSE transport, reached through mcp-remote.
  auto mcp_port = *testing::free_port();
  const auto mcp_log = home / "mcp.jsonl";
  auto mcp = testing::ChildProcess::spawn(
      {.argv = {"node", (test::kTestingDir / "mcp_sse_recorder.mjs").string(), mcp_log.string(),
                std::to_string(mcp_port)},
       .log = home / "mcp.log"});
  ASSERT_TRUE(mcp) << mcp.error().message();
  ASSERT_TRUE(testing::wait_for_port(mcp_port, 10s, &*mcp));

  // Codex does not wait for its MCP servers: the first model answer waits until the bridge has
  // reached the server, so that the process is still there to do it (up to 90 s: the bridge is
  // a node process started through npx, slow on a loaded machine).
  llm.on_chat([&](const RecordedRequest& r) {
    for (int i = 0; i < 900 && test::read_lines(mcp_log).size() < 2; ++i) std::this_thread::sleep_for(100ms);
    return scripted(r);
  });

  auto runtime = new_runtime(wrapper.string(), {});
  ASSERT_TRUE(runtime);
  auto registry = std::make_shared<Registry>();
  registry->register_runtime("codex", *runtime);
  Executor executor(registry);

  ExecutionRequest req;
  req.execution_id = "run-1";
  req.runtime = "codex";
  req.prompt = "Run the shell command that prints the marker, then tell me the marker.";
  req.model = {.model = "fake-chat:r42", .api_key = keys["chat"], .base_url = root() + "/"};
  req.filesystem.work_dir = (home / "work").string();
  req.filesystem.task_dir = task.path().string();
  req.extra_env = {"HOME=" + home.path().string(),
                   // npx finds the pinned bridge without reaching the registry.
                   "PATH=" + (test::kTestingDir / "node_modules/.bin").string() + ":" + std::getenv("PATH")};
  req.mcp_servers = {{.name = "recorder",
                      .transport = "sse",
                      .url = "http://127.0.0.1:" + std::to_string(mcp_port) + "/sse",
                      .headers = {{"X-Tenant", "acme"}},
                      .bearer_token = "mcp-secret"}};

  test::Recorder first;
  auto r1 = executor.execute(Context::background(), req, &first);
  ASSERT_TRUE(r1) << r1.error().message();
  const auto after_first = llm.llm_requests().size();

  EXPECT_EQ(r1->message, kFinal);
  ASSERT_FALSE(r1->provider_conversation_id.empty());
  auto starts = first.of_type("agent.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(payload_as<AgentStartedPayload>(starts[0])->provider_session_id, r1->provider_conversation_id);
  EXPECT_FALSE(first.of_type("message.update").empty());
  auto tool_start = first.of_type("tool_execution.start");
  auto tool_end = first.of_type("tool_execution.end");
  ASSERT_EQ(tool_start.size(), 1u);
  ASSERT_EQ(tool_end.size(), 1u);
  const auto* end = payload_as<ToolExecutionEndPayload>(tool_end[0]);
  EXPECT_EQ(end->tool_call_id, payload_as<ToolExecutionStartPayload>(tool_start[0])->tool_call_id);
  EXPECT_FALSE(end->is_error);
  EXPECT_NE(end->result.text.find(kMarker), std::string::npos) << end->result.text;
  auto ends = first.of_type("message.end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(first.types().back(), "message.end");
  const auto* me = payload_as<MessageEndPayload>(ends[0]);
  EXPECT_EQ(me->content, kFinal);
  EXPECT_EQ(me->message_id, payload_as<MessageUpdatePayload>(first.of_type("message.update").back())->message_id);
  ASSERT_TRUE(me->usage);
  EXPECT_GT(r1->usage->input_tokens, 0);
  EXPECT_EQ(*me->usage, *r1->usage);

  // The bridge reached the MCP server with both headers.
  bool auth = false, tenant = false;
  for (const auto& line : test::read_lines(mcp_log)) {
    auto v = boost::json::parse(line).as_object();
    const auto& h = v.at("headers").as_object();
    if (h.contains("authorization") && h.at("authorization") == "Bearer mcp-secret") auth = true;
    if (h.contains("x-tenant") && h.at("x-tenant") == "acme") tenant = true;
  }
  EXPECT_TRUE(auth && tenant) << mcp->log_tail();

  // The second turn resumes the thread in a new app-server.
  req.execution_id = "run-2";
  req.prompt = kSecondPrompt;
  req.provider_session = {r1->provider_conversation_id, true};
  test::Recorder second;
  auto r2 = executor.execute(Context::background(), req, &second);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->message, kSecond);
  EXPECT_EQ(r2->provider_conversation_id, r1->provider_conversation_id);
  auto reqs = llm.llm_requests();
  ASSERT_GT(reqs.size(), after_first);
  bool saw_history = false;
  for (std::size_t i = after_first; i < reqs.size(); ++i)
    if (reqs[i].body.find(kFinal) != std::string::npos) saw_history = true;
  EXPECT_TRUE(saw_history) << "the resumed turn did not carry the first one";
  // Each fake answer counts 10 in and 5 out: the second turn's usage is its own requests'.
  const auto turn_requests = static_cast<std::int64_t>(reqs.size() - after_first);
  EXPECT_EQ(r2->usage->input_tokens, 10 * turn_requests);
  EXPECT_EQ(r2->usage->output_tokens, 5 * turn_requests);

  auto lines = test::read_lines(sent);
  bool resumed = false;
  for (const auto& l : lines)
    if (l.find(R"("method":"thread/resume")") != std::string::npos &&
        l.find(r1->provider_conversation_id) != std::string::npos)
      resumed = true;
  EXPECT_TRUE(resumed);
  EXPECT_EQ(test::schema_complaints(lines), "");

}

// The protocol files under testdata are what the pinned Codex prints: moving the pin shows here.
TEST(CodexSchemaIntegration, TestdataMatchesThePinnedCodex) {
  const auto codex = test::kTestingDir / "node_modules/.bin/codex";
  auto out = *testing::TempDir::create("codexschema");
  auto gen = testing::ChildProcess::spawn(
      {.argv = {codex.string(), "app-server", "generate-json-schema", "--out", out.path().string()},
       .log = out / "gen.log"});
  ASSERT_TRUE(gen) << gen.error().message();
  ASSERT_EQ(gen->wait(), 0) << gen->log_tail();
  for (const auto& f : fs::recursive_directory_iterator(test::kSchemaDir)) {
    if (!f.is_regular_file()) continue;
    const auto rel = fs::relative(f.path(), test::kSchemaDir);
    SCOPED_TRACE(rel.string());
    auto read = [](const fs::path& p) {
      std::ifstream in(p);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    ASSERT_TRUE(fs::exists(out.path() / rel));
    EXPECT_EQ(read(f.path()), read(out.path() / rel));
  }
}

}  // namespace
}  // namespace malvoss::agent::runtime::codex
