// Real agent programs (pinned npm packages) at the router, the fake provider behind it: each one
// finishes a scripted turn with one tool call, which it really runs, through the router.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "modelrouter/fake_llm_router_test_support.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_llm.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::modelrouter {
namespace {

namespace fs = std::filesystem;
using testing::FakeLlm;
using testing::FakeTurn;
using testing::RecordedRequest;

const fs::path& kTesting = kTestingDir;

// The command the model asks for; only a shell that really ran it prints the marker's "42".
constexpr const char* kCommand = "echo agent-marker-$((6*7))";
constexpr const char* kMarker = "agent-marker-42";
constexpr const char* kFinal = "The marker is agent-marker-42.";

// Names of the tools a model request offers, in chat ("function.name") or Anthropic ("name") form.
std::vector<std::string> tool_names(const RecordedRequest& r) {
  std::vector<std::string> out;
  auto v = platform::json::parse(r.body);
  if (!v || !v->is_object()) return out;
  const auto* tools = v->as_object().if_contains("tools");
  if (!tools || !tools->is_array()) return out;
  for (const auto& t : tools->as_array()) {
    if (!t.is_object()) continue;
    const auto* name = t.as_object().if_contains("name");
    if (const auto* fn = t.as_object().if_contains("function"); fn && fn->is_object())
      name = fn->as_object().if_contains("name");
    if (name && name->is_string()) out.emplace_back(name->as_string());
  }
  return out;
}

bool offers(const RecordedRequest& r, std::string_view name) {
  auto names = tool_names(r);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The scripted model: a request that already holds the command's output gets the final text; one
// offering the shell tool gets the tool call; anything else the program asks on the side, "ok".
FakeTurn scripted(const RecordedRequest& r) {
  if (r.body.find(kMarker) != std::string::npos) return FakeTurn::say(kFinal);
  if (offers(r, "Bash"))  // Claude Code
    return FakeTurn::tool_call("Bash", boost::json::serialize(boost::json::object{
                                           {"command", kCommand}, {"description", "Print the marker"}}));
  if (offers(r, "exec_command"))  // Codex
    return FakeTurn::tool_call("exec_command", boost::json::serialize(boost::json::object{{"cmd", kCommand}}));
  return FakeTurn::say("ok");
}

struct AgentProgramsIntegration : FakeLlmRouter {
  void SetUp() override {
    start({{"chat", "openai"}, {"anthropic", "Anthropic"}});
    llm.on_chat(scripted);
  }

  // Runs the program to its end; returns its output (stdout and stderr).
  std::string run(testing::ChildProcess::Options opts) {
    auto child = testing::ChildProcess::spawn(std::move(opts));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return "";
    int status = child->wait();
    auto log = child->log_tail(1 << 16);
    EXPECT_EQ(status, 0) << testing::describe_wait_status(status) << "\n" << log;
    return log;
  }

  // The tool round trip went through the router: a request answered with the tool call, and a
  // later one carrying what the tool printed.
  void expect_tool_round_trip(const std::string& tool, const std::string& upstream_model) {
    auto reqs = llm.llm_requests();
    auto call = std::find_if(reqs.begin(), reqs.end(), [&](const RecordedRequest& r) {
      return offers(r, tool) && r.body.find(kMarker) == std::string::npos;
    });
    ASSERT_NE(call, reqs.end()) << "no request offered " << tool;
    auto result = std::find_if(call + 1, reqs.end(), [](const RecordedRequest& r) {
      return r.body.find(kMarker) != std::string::npos;
    });
    ASSERT_NE(result, reqs.end()) << "the tool's output never went upstream";
    // Every request left with the upstream's own name (the prompt itself may quote the proxy name).
    for (const auto& r : reqs) EXPECT_EQ(FakeLlm::model_of(r), upstream_model);
    // The strict provider took every request as sent.
    for (const auto& c : llm.calls()) {
      EXPECT_EQ(c.refused, "");
      EXPECT_FALSE(c.system_as_user);
    }
  }
};

TEST_F(AgentProgramsIntegration, ClaudeCodeFinishesAToolTurn) {
  const auto claude = kTesting / "node_modules/.bin/claude";
  ASSERT_TRUE(fs::exists(claude)) << "run scripts/setup.sh (npm install in testing/)";
  // Conversion (chat upstream) and pass-through (Anthropic upstream).
  for (std::string upstream : {"chat", "anthropic"}) {
    SCOPED_TRACE(upstream);
    llm.http().clear_requests();
    auto home = *testing::TempDir::create("claude");
    fs::create_directories(home / "work");
    const std::string proxy = "fake-" + upstream + ":r42";
    auto out = run({.argv = {claude.string(), "--print", "--permission-mode", "bypassPermissions", "--model", proxy,
                             "Run the shell command that prints the marker, then tell me the marker."},
                    .env = {{"HOME", home.path().string()},
                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                            {"ANTHROPIC_BASE_URL", root()},
                            {"ANTHROPIC_API_KEY", keys[upstream]},
                            {"ANTHROPIC_MODEL", proxy},
                            {"ANTHROPIC_SMALL_FAST_MODEL", proxy},
                            {"ANTHROPIC_DEFAULT_HAIKU_MODEL", proxy},
                            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                            {"DISABLE_AUTOUPDATER", "1"},
                            {"IS_SANDBOX", "1"}},
                    .cwd = home / "work",
                    .log = home / "claude.log"});
    EXPECT_NE(out.find(kFinal), std::string::npos) << out;
    expect_tool_round_trip("Bash", "fake-" + upstream);
  }
}

TEST_F(AgentProgramsIntegration, CodexFinishesAToolTurnThroughResponsesToChat) {
  const auto codex = kTesting / "node_modules/.bin/codex";
  ASSERT_TRUE(fs::exists(codex)) << "run scripts/setup.sh (npm install in testing/)";
  auto home = *testing::TempDir::create("codex");
  // Codex wants its home outside the system temp dir; the test's working folder will do.
  auto codex_home = *testing::TempDir::create("codexhome", fs::current_path());
  fs::create_directories(home / "work");
  {
    std::ofstream cfg(codex_home / "config.toml");
    cfg << "model = \"fake-chat:r42\"\n"
           "model_provider = \"malvoss\"\n"
           "[model_providers.malvoss]\n"
           "name = \"malvoss\"\n"
           "base_url = \"" << root() << "/v1\"\n"
           "env_key = \"MALVOSS_ROUTER_KEY\"\n"
           "wire_api = \"responses\"\n";
  }
  auto out = run({.argv = {codex.string(), "exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
                           "Run the shell command that prints the marker, then tell me the marker."},
                  .env = {{"HOME", home.path().string()},
                          {"CODEX_HOME", codex_home.path().string()},
                          {"MALVOSS_ROUTER_KEY", keys["chat"]}},
                  .cwd = home / "work",
                  .log = home / "codex.log"});
  EXPECT_NE(out.find(kFinal), std::string::npos) << out;
  // Two requests: the tool call, then the command's output.
  expect_tool_round_trip("exec_command", "fake-chat");
}

}  // namespace
}  // namespace malvoss::modelrouter
