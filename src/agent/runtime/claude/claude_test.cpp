// The CLI's command line, the settings file and the MCP configuration file.
#include "agent/runtime/claude/claude.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::claude {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks, without starting the CLI, what the runtime hands to it: the argument list, the settings
// document and its file name, and the MCP configuration, and last how a runtime is built. Files
// are written under temporary directories and read back, so their modes and layout are checked
// along with their content. The ten arguments here come first whatever the request says; `cat`
// joins them to the tail each case expects.
const Args kAlways{"--verbose",
                   "--output-format",
                   "stream-json",
                   "--input-format",
                   "stream-json",
                   "--include-partial-messages",
                   "--permission-prompt-tool",
                   "stdio",
                   "--disallowedTools",
                   "EnterPlanMode,ExitPlanMode,WebSearch"};
// Expected for the empty mode and for "bypass".
const Args kBypass{"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"};
// Expected for the two modes that ask before a tool runs. Other modes, such as "plan", get neither
// this group nor `kBypass`.
const Args kDefault{"--permission-mode", "default"};

Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the permission bits, with the file type masked off. If `stat` fails, the zeroed structure
// gives 0 beside the reported failure.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ClaudeArgs, PermissionModesSessionsAndOrder) {
  struct Case {
    const char* name;
    cli::InvocationRequest req;
    Args tail;  // after the ten that are always there
    bool approval;
  };
  // The tails fix the order: permission group, model, system prompt, session, "--print". Modes are
  // matched exactly, so "Auto " passes no permission flag and asks for nothing. The system prompt
  // is trimmed, and a blank one drops its flag. One session id becomes "--resume s1" or
  // "--session-id s2", depending on `resume`.
  const std::vector<Case> cases{
      {"empty mode", {}, cat({kBypass, {"--print"}}), false},
      {"bypass", {.permission_mode = "bypass"}, cat({kBypass, {"--print"}}), false},
      {"auto", {.permission_mode = "auto"}, cat({kDefault, {"--print"}}), true},
      {"case and blanks count", {.permission_mode = "Auto "}, {"--print"}, false},
      {"on-request", {.permission_mode = "on-request"}, cat({kDefault, {"--print"}}), true},
      {"resume",
       {.session_id = "s1", .resume = true, .system_prompt = "  be brief \n", .model = {.model = "m1"},
        .permission_mode = "on-request"},
       cat({kDefault, {"--model", "m1", "--append-system-prompt", "be brief", "--resume", "s1", "--print"}}), true},
      {"new session, blank prompt",
       {.session_id = "s2", .system_prompt = " \t ", .permission_mode = "plan"},
       {"--session-id", "s2", "--print"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_args(c.req), cat({kAlways, c.tail}));
    EXPECT_EQ(approval_mode(c.req.permission_mode), c.approval);
  }
}

TEST(ClaudeFiles, BaseURLWithoutV1) {
  // Only one "/v1" goes, so "/v1/v1/" would keep its first. Case counts ("/V1" stays), and the
  // slash belongs to the suffix, so "/xv1" is left alone. Blanks go before slashes: "/api//  "
  // becomes "/api//" and then "/api".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://llm.example/v1/", "https://llm.example"},
      {"https://llm.example/v1/v1", "https://llm.example/v1"},
      {"https://llm.example/V1/", "https://llm.example/V1"},
      {"  http://127.0.0.1:8081/api//  ", "http://127.0.0.1:8081/api"},
      {"https://llm.example/xv1", "https://llm.example/xv1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(without_v1_suffix(in), want) << in;
}

TEST(ClaudeFiles, SettingsDocument) {
  auto home = *testing::TempDir::create("claudehome");
  // Neither "deep" nor ".claude" exists yet, so the write has to make both.
  const auto path = (home / "deep" / ".claude" / "settings.tovrin.s1.json").string();

  cli::InvocationRequest full{.model = {.model = " m1 ", .api_key = " key-1\n", .base_url = "http://r/v1/"}};
  ASSERT_TRUE(write_tovrin_settings(path, build_tovrin_settings(full)));
  // Compared as text, which also fixes the layout. The "env" members come out sorted by name
  // because they are held in a `std::map`.
  EXPECT_EQ(read(path), R"({
  "model": "m1",
  "env": {
    "ANTHROPIC_API_KEY": "key-1",
    "ANTHROPIC_AUTH_TOKEN": "key-1",
    "ANTHROPIC_BASE_URL": "http://r",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL": "m1",
    "ANTHROPIC_DEFAULT_OPUS_MODEL": "m1",
    "ANTHROPIC_DEFAULT_SONNET_MODEL": "m1",
    "API_TIMEOUT_MS": "3000000",
    "CLAUDE_CODE_ATTRIBUTION_HEADER": "0",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"
  }
})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home / "deep" / ".claude"), 0755u);

  // No model: no "model" member, the model entries and the base URL still written, empty.
  ASSERT_TRUE(write_tovrin_settings(path, build_tovrin_settings({})));
  // This document is shorter than the one it replaces; if the old file were not cut off, its
  // remains would make the parse fail.
  auto doc = boost::json::parse(read(path)).as_object();
  EXPECT_FALSE(doc.contains("model"));
  const auto& env = doc.at("env").as_object();
  // Six entries taken from the request and three with fixed values; the count stays the same when
  // the request is empty.
  EXPECT_EQ(env.size(), 9u);
  for (const char* k : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                        "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}) {
    EXPECT_EQ(env.at(k), "") << k;
  }
}

// Only a plain token names the file; anything else gets a random name of its own, so no id
// leads out of ~/.claude and runs without an id never share a file.
TEST(ClaudeFiles, SettingsFileNames) {
  auto home = *testing::TempDir::create("claudehome");
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string dir = (home / ".claude").string() + "/";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(*tovrin_settings_path(uuid), dir + "settings.tovrin." + uuid + ".json");
  EXPECT_EQ(*tovrin_settings_path("run_1.a"), dir + "settings.tovrin.run_1.a.json");

  // The directory is put into the pattern literally, so its special characters are escaped first:
  // `$&` stands for the matched character, and ".claude" becomes "\.claude".
  const std::regex random(std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"(settings\.tovrin\.[0-9a-f]{16}\.json)");
  // One id for each reason to refuse: empty, a slash, the two dot names, a blank, and 129 bytes,
  // one over the limit. The id of 128 bytes below is still used as it is.
  for (const std::string& id : std::vector<std::string>{"", "../x", "a/b", ".", "..", "s p", std::string(129, 'a')}) {
    auto p = tovrin_settings_path(id);
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::regex_match(*p, random)) << id << " -> " << *p;
  }
  // Two runs without an id must not get the same name, or one would overwrite and then remove the
  // other's settings.
  EXPECT_NE(*tovrin_settings_path(""), *tovrin_settings_path(""));
  EXPECT_EQ(*tovrin_settings_path(std::string(128, 'a')), dir + "settings.tovrin." + std::string(128, 'a') + ".json");
}

TEST(ClaudeFiles, MCPConfig) {
  auto tmp = *testing::TempDir::create("claudemcp");
  const auto dir = (tmp / "task" / ".claude").string();
  // One server for each rule. Names are trimmed, but arguments are not: " fs " becomes "fs" while
  // " /w" keeps its blank.
  const std::vector<MCPServerConfig> servers{
      {.name = " fs ", .command = "mcp-fs", .args = {"--root", " /w"}, .env = {{"LEVEL", "debug"}}},
      {.name = "bare-local", .command = "mcp-x"},
      {.name = "events",
       .transport = "SSE",
       .url = "https://mcp.example/sse",
       .headers = {{"X-Tenant", "acme"}},
       .bearer_token = "tok"},
      {.name = "keeps", .url = "https://mcp.example/mcp", .headers = {{"AUTHORIZATION", "Basic x"}},
       .bearer_token = "tok"},
      {.name = "plain", .transport = "stdio", .url = "https://mcp.example/plain"},
      {.name = "both", .url = "https://ignored", .command = "local-mcp"},
      {.name = "neither"},
      {.name = "", .command = "first-blank"},
      {.name = "  ", .command = "second-blank"},
  };
  auto path = write_mcp_config(dir, servers);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir + "/mcp_config.json");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(dir), 0755u);
  const auto got = boost::json::parse(read(*path));
  // A command wins over a URL ("both"). A URL without a command is "http" unless the transport
  // says SSE, even when it says "stdio" ("plain"). The bearer token becomes an Authorization
  // header only if there is none yet in any letter case, so "keeps" holds on to its own. The two
  // blank names both turn into "tovrin", and the second replaces the first.
  const auto want = boost::json::parse(R"({"mcpServers":{
    "fs":{"command":"mcp-fs","args":["--root"," /w"],"env":{"LEVEL":"debug"}},
    "bare-local":{"command":"mcp-x"},
    "events":{"type":"sse","url":"https://mcp.example/sse",
              "headers":{"X-Tenant":"acme","Authorization":"Bearer tok"}},
    "keeps":{"type":"http","url":"https://mcp.example/mcp","headers":{"AUTHORIZATION":"Basic x"}},
    "plain":{"type":"http","url":"https://mcp.example/plain"},
    "both":{"command":"local-mcp"},
    "neither":{},
    "tovrin":{"command":"second-blank"}}})");
  // Compares parsed values, where the order of members does not count; the raw text is printed on
  // a mismatch.
  EXPECT_EQ(got, want) << read(*path);
  // Parsing drops the white space, so the indentation has to be looked for in the raw text.
  EXPECT_NE(read(*path).find("\n  \"mcpServers\": {\n"), std::string::npos) << "two-space layout";
}

TEST(ClaudeRuntime, Construction) {
  auto rt = new_runtime("", {});
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->name(), "claude");
  EXPECT_EQ(new_adapter("")->claude_invoker().binary(), "claude");
  // Only an empty path falls back to "claude"; any other is kept as given, leading blank included.
  EXPECT_EQ(new_adapter(" /opt/claude")->claude_invoker().binary(), " /opt/claude");
  // A missing invoker is reported when the runtime is built, not at its first run.
  EXPECT_EQ(new_with_invoker(nullptr, {}).error().message(), "runtime \"claude\" invoker is nil");

  // A default-constructed runtime has no driver set up, so `execute` must return an error before
  // it needs one or the null observer.
  Runtime unset;
  auto r = unset.execute(Context::background(), {.execution_id = "e"}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude runtime is not initialized");
}

}  // namespace
}  // namespace malvoss::agent::runtime::claude
