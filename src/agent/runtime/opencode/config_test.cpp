/*
 * Checks how the OpenCode configuration text is built, how it is masked for the log, and which
 * data directory and environment a run gets. The table tests parse or sanitize one input per row
 * and compare the result, with the row's name in the failure trace. The plan-mode test compares
 * the raw text with a stored file instead, so there member order and spacing count too. The last
 * test works on real directories under a temporary one.
 */
#include "agent/runtime/opencode/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent/runtime/opencode/plan.hpp"
#include "platform/json/json.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::opencode {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Taken from the path the compiler recorded for this source, so the stored file is read from the
// source tree and not from a copy beside the test binary.
const fs::path kTestdata = fs::path(__FILE__).parent_path() / "testdata";

// Builds the text and parses it back, so the rows compare JSON values: object equality in
// Boost.JSON ignores member order, and a row need not repeat the written order.
bj::object document(const std::vector<MCPServerConfig>& servers, std::string_view skills, const ModelConfig& model,
                    std::vector<ConfigOption> options = {}) {
  auto text = build_config_content(servers, skills, options, model);
  EXPECT_TRUE(text) << text.error().message();
  return bj::parse(*text).as_object();
}

// The value at a "/"-separated path of object keys; null when any step is missing.
bj::value at(const bj::value& v, std::string_view path) {
  // A member that is present but null looks the same as a missing one here, so a test that must
  // tell them apart uses contains() on the object. A key that itself holds a "/" cannot be
  // reached.
  const bj::value* cur = &v;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string key(path.substr(0, slash));
    // Without a further slash the rest must be set to empty by hand: npos + 1 wraps to 0, so
    // substr would return the whole path again and the loop would look up the same key once more.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // The type and the key are tested first because as_object() and at() throw on a mismatch,
    // which would end the test instead of giving null.
    if (!cur->is_object() || !cur->as_object().contains(key)) return nullptr;
    cur = &cur->as_object().at(key);
  }
  return *cur;
}

TEST(OpenCodeConfig, DocumentTable) {
  struct Row {
    const char* name;
    ModelConfig model;
    std::vector<MCPServerConfig> servers;
    std::string skills;
    std::function<void(const bj::object&)> check;
  };
  const Row rows[] = {
      {"an empty model is \"default\"", {}, {}, "",
       [](const bj::object& d) {
         // The model reference is the provider's key, a slash and the model's key; the same
         // "default" must therefore appear as key under "models", as checked below.
         EXPECT_EQ(at(d, "model"), "tovrin-provider/default");
         EXPECT_EQ(at(d, "provider/tovrin-provider/models/default/id"), "default");
         EXPECT_EQ(at(d, "provider/tovrin-provider/models/default/name"), "default");
         // Key and URL are written even when empty; no timeout.
         EXPECT_EQ(at(d, "provider/tovrin-provider/options"), bj::parse(R"({"apiKey":"","baseURL":""})"));
       }},
      {"limits 0 take the defaults", {.model = "m", .context_limit = 0, .output_limit = 0}, {}, "",
       [](const bj::object& d) {
         EXPECT_EQ(at(d, "provider/tovrin-provider/models/m/limit"), bj::parse(R"({"context":200000,"output":16384})"));
       }},
      {"negative limits too", {.model = "m", .context_limit = -5, .output_limit = -1}, {}, "",
       [](const bj::object& d) {
         EXPECT_EQ(at(d, "provider/tovrin-provider/models/m/limit"), bj::parse(R"({"context":200000,"output":16384})"));
       }},
      {"no sampling options, no member", {.provider = "acme", .model = "m"}, {}, "",
       [](const bj::object& d) {
         // The configured provider "acme" shows up only in the display name "acme/m"; the entry is
         // still keyed by the bare model "m" under the one provider key.
         EXPECT_EQ(at(d, "provider/tovrin-provider/models/m/name"), "acme/m");
         EXPECT_TRUE(at(d, "provider/tovrin-provider/models/m/options").is_null());
         EXPECT_TRUE(at(d, "provider/tovrin-provider/models/m/modalities").is_null());
       }},
      {"only TopP", {.model = "m", .top_p = 0.25}, {}, "",
       [](const bj::object& d) {
         EXPECT_EQ(at(d, "provider/tovrin-provider/models/m/options"), bj::parse(R"({"top_p":0.25})"));
       }},
      {"an authorization header is kept, no second one",
       {.model = "m"},
       {{.name = "docs", .url = "https://mcp.example/x", .headers = {{"authorization", "Token mine"}},
         .bearer_token = "tok"},
        {.name = "web", .url = "https://mcp.example/y", .bearer_token = "tok"}},
       "",
       [](const bj::object& d) {
         // The lower-case name counts as an authorization header, so "Bearer tok" is not added
         // although a token is configured. The second server has the token alone and gets the
         // header made from it.
         EXPECT_EQ(at(d, "mcp/docs"),
                   bj::parse(R"({"type":"remote","url":"https://mcp.example/x","headers":{"authorization":"Token mine"}})"));
         EXPECT_EQ(at(d, "mcp/web/headers"), bj::parse(R"({"Authorization":"Bearer tok"})"));
       }},
      {"an unnamed server is keyed \"tovrin\", one without URL or command is left out",
       {.model = "m"},
       {{.command = "mcp-fs", .args = {"--root", "/w"}, .env = {{"K", "v"}}}, {.name = "nothing"}},
       "",
       [](const bj::object& d) {
         // The whole "mcp" object is compared, so the server called "nothing" would fail the row
         // if it appeared under its key. The program comes first in "command", followed by its
         // arguments.
         EXPECT_EQ(at(d, "mcp"), bj::parse(R"({"tovrin":{"type":"local","command":["mcp-fs","--root","/w"],)"
                                            R"("environment":{"K":"v"}}})"));
       }},
      {"no servers, no skills: neither member", {.model = "m"}, {}, "  ",
       [](const bj::object& d) {
         // contains() is used here because at() would also accept a member written as null. The
         // skills path of two blanks counts as no path.
         EXPECT_FALSE(d.contains("mcp"));
         EXPECT_FALSE(d.contains("skills"));
         EXPECT_FALSE(d.contains("default_agent"));
         EXPECT_EQ(at(d, "agents"), bj::parse(R"({"build":{"mode":"primary","system":)"
                                              R"("Follow the system instructions supplied with each task."}})"));
       }},
  };
  for (const auto& row : rows) {
    // The name is attached to a failure inside the row's lambda, whose own line would not tell
    // which input was used.
    SCOPED_TRACE(row.name);
    row.check(document(row.servers, row.skills, row.model));
  }
}

// A plan-mode run with every member filled, byte for byte. A bridged server with headers is
// only in the session's list (its header values travel in its environment there).
TEST(OpenCodeConfig, PlanModeGolden) {
  // The values differ from each other on purpose of the comparison: 999 against 8192, or 0.5
  // against -0.5, makes a mixed-up pair of members visible in the text.
  ModelConfig model{.provider = "acme",
                    .model = "fake-chat:r42",
                    .api_key = "k-123",
                    .base_url = "http://127.0.0.1:9/v1",
                    .vision = true,
                    .max_tokens = 999,
                    .temperature = 0.7,
                    .top_p = 0.9,
                    .frequency_penalty = 0.5,
                    .presence_penalty = -0.5,
                    .context_limit = 128000,
                    .output_limit = 8192};
  // The four servers cover a remote one with both a header and a token, a local command, and two
  // "sse" ones, with and without a token.
  std::vector<MCPServerConfig> servers{
      {.name = "web", .url = "https://mcp.example/mcp?page=1", .headers = {{"X-Tenant", "acme"}}, .bearer_token = "t"},
      {.name = "fs", .command = "mcp-fs", .args = {"/w"}},
      {.name = "old", .transport = "sse", .url = "https://sse.example/sse", .bearer_token = "t"},
      {.name = "open-sse", .transport = "sse", .url = "https://sse.example/open"},
  };
  auto text = build_config_content(servers, " /w/.skills ", {with_plan_mode()}, model);
  // An assertion and not an expectation, since the text is dereferenced further down.
  ASSERT_TRUE(text) << text.error().message();
  // When the file cannot be opened nothing is copied, so the test fails on the comparison with an
  // empty string and not on the open.
  std::ifstream in(kTestdata / "plan_document.json");
  std::stringstream want;
  want << in.rdbuf();
  // Editors end a file with a newline while the built text has none, so trailing newlines are
  // dropped before comparing.
  std::string golden = want.str();
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(*text, golden);
}

TEST(OpenCodeConfig, PlanAgentTexts) {
  // Ten newlines with none at the end, as checked below, make eleven lines of text.
  EXPECT_EQ(std::count(kPlanAgentInstructions.begin(), kPlanAgentInstructions.end(), '\n'), 10);
  EXPECT_NE(kPlanAgentInstructions.find("\n\nMANDATORY FINAL STEP"), std::string::npos);
  EXPECT_NE(kPlanAgentInstructions.back(), '\n');
  EXPECT_EQ(std::count(kPlanRetryInstruction.begin(), kPlanRetryInstruction.end(), '\n'), 6);
  // The newlines on both sides of the searched text prove that the rule stands on a line of its
  // own and is not the last one.
  EXPECT_NE(kPlanRetryInstruction.find("\n- options: exactly two options, in this order: \"Yes\" then \"No\"\n"),
            std::string::npos);
}

// The log's copy is encoded by the platform writer, which writes "&" as \u0026.
TEST(OpenCodeConfig, RedactionTable) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // Key members under "options" and "settings" vanish, while header and environment values become
  // "***" and keep their names. Expected objects have sorted keys. In a URL the mask is
  // percent-encoded, so "***" reads %2A%2A%2A, and a query with a secret is written anew in key
  // order: page, api-key, x_secret_id becomes api-key, page, x_secret_id. A query without one
  // keeps its order and even its "%41".
  const Row rows[] = {
      {"provider keys deleted, header values masked",
       R"({"provider":{"p":{"options":{"apiKey":"s","api_key":"s","api-key":"s","baseURL":"u","headers":{"X":"s"}},)"
       R"("headers":{"Y":"s"}}},"providers":{"q":{"settings":{"apiKey":"s","keep":1}}}})",
       R"({"provider":{"p":{"headers":{"Y":"***"},"options":{"baseURL":"u","headers":{"X":"***"}}}},)"
       R"("providers":{"q":{"settings":{"keep":1}}}})"},
      {"api-key and x_secret_id queries replaced, page kept",
       R"({"mcp":{"m":{"url":"https://h/p?page=2&api-key=s1&x_secret_id=s2"}}})",
       R"({"mcp":{"m":{"url":"https://h/p?api-key=%2A%2A%2A\u0026page=2\u0026x_secret_id=%2A%2A%2A"}}})"},
      {"a query without secrets stays exactly as it was", R"({"mcp":{"m":{"url":"https://h/p?z=1&a=%41"}}})",
       R"({"mcp":{"m":{"url":"https://h/p?z=1\u0026a=%41"}}})"},
      {"user kept, password masked; headers and environment masked",
       R"({"mcp":{"m":{"url":"https://user:pw@h/p","headers":{"A":"s"},"environment":{"E":"s"}}}})",
       R"({"mcp":{"m":{"environment":{"E":"***"},"headers":{"A":"***"},"url":"https://user:%2A%2A%2A@h/p"}}})"},
      {"not JSON", "{\"provider\":", std::string(kConfigNotShown)},
      {"not an object", "[1,2]", std::string(kConfigNotShown)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sanitize_config_content(row.in), row.want);
  }
  // Text that does not parse as a URL comes back unchanged and raises no error.
  EXPECT_EQ(redact_url_credentials("::not a url"), "::not a url");
  // Case does not matter, and a prefix joined by "-" or "_" is accepted, as in "refresh-token".
  for (const char* key : {"key", "Token", "API-KEY", "access_token", "refresh-token", "client_secret", "password"}) {
    EXPECT_TRUE(is_sensitive_query_key(key)) << key;
  }
  // Containing a sensitive word is not enough: "monkey" ends in "key" without a separator, and
  // "keys" only begins with it.
  for (const char* key : {"page", "keys", "pass", "monkey"}) EXPECT_FALSE(is_sensitive_query_key(key)) << key;
}

TEST(OpenCodeConfig, DataDirectoryAndEnvironment) {
  auto tmp = *testing::TempDir::create("oc-data");
  // Neither "a" nor "b" exists yet, so the call has to create more than one level.
  const std::string dir = (tmp / "a" / "b").string();
  auto db = ensure_opencode_db_path("  " + dir + " ");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(*db, dir + "/opencode.db");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask 077 selects the group and other bits; none may be set, whatever the owner's bits are.
  EXPECT_EQ(st.st_mode & 077, 0);
  // A blank directory is a success with an empty path, not an error.
  EXPECT_EQ(*ensure_opencode_db_path(" "), "");
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the next call meets it as a path component.
  std::ofstream(tmp / "file") << "x";
  auto blocked = ensure_opencode_db_path((tmp / "file" / "sub").string());
  ASSERT_FALSE(blocked);
  // Two paths are named: the directory that was asked for, and the component at which creation
  // stopped.
  EXPECT_EQ(blocked.error().message(),
            "create opencode data directory " + (tmp / "file" / "sub").string() + ": mkdir " +
                (tmp / "file").string() + ": not a directory");

  // Vectors compare element by element, so the order of the entries is fixed here as well.
  EXPECT_EQ(opencode_env("{}", dir + "/opencode.db", dir),
            (std::vector<std::string>{"OPENCODE_CONFIG_CONTENT={}", "OPENCODE_DISABLE_PROJECT_CONFIG=1",
                                      "OPENCODE_DISABLE_CLAUDE_CODE=1", "OPENCODE_PURE=1",
                                      "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DB=" + dir + "/opencode.db",
                                      "OPENCODE_CONFIG_DIR=" + dir}));
  // The empty database path and the blank directory each drop their own entry, which leaves five
  // of the seven.
  EXPECT_EQ(opencode_env("{}", "", " ").size(), 5u);
}

}  // namespace
}  // namespace malvoss::agent::runtime::opencode
