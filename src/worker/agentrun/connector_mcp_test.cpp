/*
 * Checks how plugin snapshots become MCP server configs and connector environment entries, and
 * what gets logged for the refused ones. Small helpers assemble the snapshot definitions as JSON
 * text, and the tables pass them through the same public functions a run uses. Log capture matters
 * as much as the return values here: a refused snapshot must leave a warning, while one that
 * merely has nothing to offer must stay silent.
 */
#include "worker/agentrun/connector_mcp.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace malvoss::worker::agentrun {
namespace {

using domain::PluginSnapshot;
const platform::Context bg = platform::Context::background();

// The braces evaluate their items left to right, so "p-" + code reads the code before the next
// item moves it away. The expected log texts rely on this id and on the fixed revision 2:
// snap("TOVRIN", ...) is logged as plugin_id=p-TOVRIN and revision=2.
PluginSnapshot snap(std::string code, std::string def, std::string kind = "mcp") {
  return PluginSnapshot{"p-" + code, std::move(code), std::move(kind), 2, {std::move(def)}};
}
// Arguments go into the JSON unescaped, so they must not hold quotes or backslashes. The token and
// the command are present for stdio too, which is why a stdio server is later described with
// auth=present.
std::string server(std::string transport, std::string url) {
  return R"({"schema":"mcp/v1","transport":")" + transport + R"(","name":"n","url":")" + url +
         R"(","bearer_token":"tok","command":"run"})";
}
// A connector with a skill and these skill_env bindings over values {token: "t1", other: "t2"}.
std::string connector(std::string skill_env, std::string token = "t1", bool with_mcp = false) {
  // This section carries no bearer token, so a server made from it is described with auth=none.
  std::string mcp = with_mcp ? R"(,"mcp":{"schema":"mcp/v1","transport":"http","name":"c","url":"https://c.example/mcp"})"
                             : "";
  // The mode has to agree with the presence of the MCP section, so both hang on the same flag.
  std::string mode = with_mcp ? "hybrid" : "skill_only";
  // skill_env is pasted in as a JSON object, not as a string: "{}" means a connector that binds
  // nothing.
  return R"({"schema":"connector/v1","channel":"c","mode":")" + mode + R"(","auth":{"type":"","values":{"token":")" + token +
         R"(","other":"t2"},"bindings":{"skill_env":)" + skill_env +
         R"(}},"skill":{"code":"s","revision":1,"artifact":{"file_upload_id":"f","sha256":"x"}})" + mcp + "}";
}

// An empty error marks a row that must succeed; otherwise the message has to match exactly.
TEST(ConnectorMCP, ServerConfigTable) {
  struct Case {
    const char* name;
    PluginSnapshot s;
    std::string error;
  };
  // The first row is used again after the loop through cases[0], so it has to stay first.
  std::vector<Case> cases = {
      {"named from code", snap(" GitHub ", server("http", " https://mcp.example.com/x ")), ""},
      {"sse", snap("s", server("sse", "http://h:8080/sse")), ""},
      {"stdio needs no url", snap("fs", server("stdio", "")), ""},
      {"reserved", snap("TOVRIN", server("stdio", "")), "mcp snapshot uses a reserved code"},
      {"blank code", snap("  ", server("stdio", "")), "mcp snapshot code is required"},
      {"kind", snap("x", server("stdio", ""), "skill"), "snapshot kind is not mcp"},
      {"ftp", snap("x", server("http", "ftp://h/x")), "mcp snapshot has an invalid HTTP URL"},
      {"no host", snap("x", server("http", "https:///x")), "mcp snapshot has an invalid HTTP URL"},
      {"user info", snap("x", server("http", "https://u:p@h/x")), "mcp snapshot has an invalid HTTP URL"},
      {"unparsable", snap("x", server("http", "http://a b")), "mcp snapshot has an invalid HTTP URL"},
      // The decoder refuses it first; its error comes back unchanged.
      {"capital transport", snap("x", server("HTTP", "https://h/x")), "unsupported mcp transport \"HTTP\""},
      {"connector without mcp", snap("x", connector("{}")), "connector snapshot has no mcp capability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ASSERT checks below leave the whole test at the first row that fails them; the trace
    // above names that row.
    auto r = mcp_server_config_from_plugin_snapshot(c.s);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
  }
  // The code " GitHub " is trimmed and lower-cased into the name, and the "n" inside the
  // definition is not used for it.
  auto gh = mcp_server_config_from_plugin_snapshot(cases[0].s);
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->name, "github");
  EXPECT_EQ(gh->url, " https://mcp.example.com/x ");  // kept as written
  EXPECT_EQ(gh->bearer_token, "tok");
  EXPECT_EQ(gh->command, "run");
}

TEST(ConnectorMCP, PrepareSortsAndSkipsSilentConnectors) {
  ::malvoss::testing::CapturedLogs logs;
  // Of six snapshots three come out: "conn" has no MCP section, "TOVRIN" is reserved, and "k" is
  // of another kind. Sorting by the lowered name puts "Alpha" before "both", though it was passed
  // after "zeta".
  auto out = prepare_mcp_servers(bg, {snap("zeta", server("stdio", "")), snap("Alpha", server("http", "https://a.example/m")),
                                      snap("conn", connector("{}")), snap("TOVRIN", server("stdio", "")),
                                      snap("both", connector("{}", "t1", true)), snap("k", "{}", "skill")});
  std::vector<std::string> names;
  for (const auto& s : out) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "both", "zeta"}));
  auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);  // the connector without MCP section says nothing
  // The warning shows the code as the snapshot spells it, not lower-cased.
  EXPECT_EQ(lines[0],
            "skip invalid MCP plugin snapshot: plugin_id=p-TOVRIN code=TOVRIN revision=2 error=mcp snapshot uses a reserved code");
  // The host c.example comes from the connector's MCP section, but the name "both" comes from the
  // snapshot code and not from that section's "c". A stdio server gets no host part.
  EXPECT_EQ(describe_connector_mcp(out), "alpha[http,auth=present,host=a.example] both[http,auth=none,host=c.example] "
                                         "zeta[stdio,auth=present]");
  // A config with nothing but a name is still described, as stdio without credentials.
  agent::MCPServerConfig fs{.name = "fs"};
  EXPECT_EQ(describe_connector_mcp({fs}), "fs[stdio,auth=none]");
  // Counting goes by the trimmed, case-blind kind; the definition "{}" need not be a usable
  // server.
  EXPECT_EQ(count_mcp_plugin_snapshots({snap("a", "{}", " MCP "), snap("b", "{}", "skill")}), 1u);
}

TEST(ConnectorMCP, RuntimeKinds) {
  EXPECT_TRUE(runtime_supports_mcp_connectors(" Claude "));
  EXPECT_TRUE(runtime_supports_mcp_connectors("codex"));
  EXPECT_TRUE(runtime_supports_mcp_connectors("OpenCode"));
  EXPECT_FALSE(runtime_supports_mcp_connectors("tovrin"));
  EXPECT_FALSE(runtime_supports_mcp_connectors(""));
}

TEST(ConnectorEnv, AllowList) {
  // The refused names are case-sensitive, so "path" passes where "PATH" does not, and the reserved
  // prefix includes its underscore, so "MALVOSS" alone passes.
  for (const char* ok : {"FOO", "_x", "Api_Key2", "MALVOSS", "path"}) EXPECT_TRUE(connector_runtime_env_allowed(ok)) << ok;
  for (const char* bad : {"PATH", "HOME", "OPENCODE_DISABLE_PROJECT_CONFIG", "MALVOSS_X", "1FOO", "A-B", "", "A B"})
    EXPECT_FALSE(connector_runtime_env_allowed(bad)) << bad;
}

TEST(ConnectorEnv, Table) {
  struct Case {
    const char* name;
    std::vector<PluginSnapshot> snaps;
    std::vector<std::string> env;
    std::vector<std::string> warned;  // codes
  };
  // In the first row "other" names a value and gives t2, "Bearer {{token}}" is a template filled
  // with t1, and "missing" finds no value, so EMPTY is dropped without a warning. In "later code
  // loses all" connector a goes first by code although b is passed first; b then wants FOO=t9
  // against FOO=t1 and loses BAR as well.
  std::vector<Case> cases = {
      {"bindings sorted, empty left out",
       {snap("a", connector(R"({"ZED":"Bearer {{token}}","ALPHA":"other","EMPTY":"missing"})"))},
       {"ALPHA=t2", "ZED=Bearer t1"},
       {}},
      {"PATH drops the connector", {snap("a", connector(R"({"FOO":"token","PATH":"other"})"))}, {}, {"a"}},
      {"MALVOSS_ prefix", {snap("a", connector(R"({"MALVOSS_X":"token"})"))}, {}, {"a"}},
      // The definition decoder already refuses such a name (warned without code, below).
      {"digit first", {snap("a", connector(R"({"1FOO":"token"})")), snap("b", connector(R"({"OK":"token"})"))},
       {"OK=t1"},
       {}},
      {"equal twice kept once",
       {snap("b", connector(R"({"FOO":"token"})")), snap("a", connector(R"({"FOO":"token"})"))},
       {"FOO=t1"},
       {}},
      {"later code loses all",
       {snap("b", connector(R"({"FOO":"token","BAR":"other"})", "t9")), snap("a", connector(R"({"FOO":"token"})"))},
       {"FOO=t1"},
       {"b"}},
      {"connector without mcp still binds", {snap("a", connector(R"({"K":"token"})"))}, {"K=t1"}, {}},
      {"mcp server and other kinds ignored",
       {snap("m", server("stdio", "")), snap("s", connector(R"({"K":"token"})"), "skill")},
       {},
       {}},
  };
  // The capture is made anew for each row, so one row's warnings cannot satisfy or spoil the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::malvoss::testing::CapturedLogs logs;
    EXPECT_EQ(prepare_connector_runtime_env(bg, c.snaps), c.env);
    std::vector<std::string> warned;
    for (const auto& code : c.warned)
      EXPECT_TRUE(logs.has("skip invalid connector environment: plugin_id=p-" + code + " code=" + code)) << code;
    // "digit first" lists no warned code yet does log a warning, so it is exempt from the silence
    // check.
    if (c.warned.empty() && std::string(c.name) != "digit first") {
      EXPECT_TRUE(logs.messages().empty());
    }
  }
  ::malvoss::testing::CapturedLogs logs;
  EXPECT_TRUE(prepare_connector_runtime_env(bg, {snap("bad", connector(R"({"1FOO":"token"})"))}).empty());
  // When the definition cannot be decoded the message goes from plugin_id straight to error=, with
  // no code. Matching the prefix leaves the decoder's wording open.
  EXPECT_TRUE(logs.has_prefix("skip invalid connector environment: plugin_id=p-bad error="));
}

}  // namespace
}  // namespace malvoss::worker::agentrun
