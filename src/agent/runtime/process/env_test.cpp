/*
 * Checks how environments are layered and how MCP header values travel through variables. The Env
 * tests cover which source wins, which entries are dropped and that the worker's own variables
 * stay out. The McpBridge tests go from the variable names to the arguments that refer to them,
 * then to the combined environment and the log text. Expected lists are compared whole, so their
 * order matters as much as their content.
 */
#include "agent/runtime/process/env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace malvoss::agent::runtime::process {
namespace {

using Entries = std::vector<std::string>;
using ::testing::Contains;
using ::testing::Not;

// The wanted lists follow byte order, in which capitals come before "_" and "_" before small
// letters; that is why "PATH" precedes "Path".
TEST(Env, RunEnvTable) {
  struct Row {
    const char* name;
    Entries base, extra;
    EnvMap model;
    Entries want;
  } rows[] = {
      {"model map wins over extra, extra over base", {"PATH=a"}, {"PATH=b"}, {{"PATH", "c"}}, {"PATH=c"}},
      {"names compared exactly", {"Path=x"}, {"PATH=y"}, {}, {"PATH=y", "Path=x"}},
      {"trimmed name, value as written", {}, {"  NAME \t= v = w "}, {}, {"NAME= v = w "}},
      {"no '=' or a blank name is dropped", {"=C:=C:\\", "JUSTTEXT", " =x"}, {"A=1"}, {}, {"A=1"}},
      {"an empty map value clears nothing", {"KEEP=1"}, {}, {{"KEEP", ""}, {"  ", "v"}, {" NEW ", "2"}},
       {"KEEP=1", "NEW=2"}},
      {"sorted by name in byte order", {"b=2", "a=1"}, {"_=3", "B=4"}, {}, {"B=4", "_=3", "a=1", "b=2"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(build_run_env(r.base, r.extra, r.model), r.want);
  }
}

// The probe variable is set in the process and again in the extra map, so that one name shows both
// that the process environment is read and that the extra map replaces it.
TEST(Env, BaseEnvLeavesOutOwnSecrets) {
  ::setenv("MALVOSS_AUTH_TOKEN", "worker-secret", 1);
  ::setenv("I49_BASE_ENV_PROBE", "from-process", 1);
  const Entries env = build_base_env({{"I49_BASE_ENV_PROBE", "from-extra"}, {"I49_ADDED", "1"}});
  ::unsetenv("MALVOSS_AUTH_TOKEN");
  ::unsetenv("I49_BASE_ENV_PROBE");
  // A position of 0 from rfind with start 0 means the entry begins with the prefix.
  for (const auto& e : env) EXPECT_NE(e.rfind("MALVOSS_", 0), 0u) << e;
  EXPECT_THAT(env, Contains("I49_BASE_ENV_PROBE=from-extra"));
  EXPECT_THAT(env, Contains("I49_ADDED=1"));
  EXPECT_THAT(env, Not(Contains("I49_BASE_ENV_PROBE=from-process")));
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
}

MCPServerConfig server(std::string name, std::string url = "", std::map<std::string, std::string> headers = {},
                       std::string token = "", std::string transport = "") {
  MCPServerConfig s;
  s.name = std::move(name);
  s.url = std::move(url);
  s.headers = std::move(headers);
  s.bearer_token = std::move(token);
  s.transport = std::move(transport);
  return s;
}

// The digits depend on the server name alone, so the rows for "web" here and in the next test
// share 4B5E57F6 whatever the header is. The names are pinned in full: a change to the cut, the
// digest or the sanitizing shows up here.
TEST(McpBridge, HeaderEnvNames) {
  struct Row {
    const char* header;
    const char* server;
    const char* want;
  } rows[] = {
      {"Authorization", "github", "MALVOSS_MCP_HEADER_AUTHORIZATION_GITHUB_C0B0109D"},
      {"X-Api-Key", "My Server!", "MALVOSS_MCP_HEADER_X_API_KEY_MY_SERVER_35749F40"},
      {"x-api-key", "web", "MALVOSS_MCP_HEADER_X_API_KEY_WEB_4B5E57F6"},
      // Cut to 24 characters; the digits still tell the two apart.
      {"Token", "a-very-long-mcp-server-name-number-one", "MALVOSS_MCP_HEADER_TOKEN_A_VERY_LONG_MCP_SERVER_N_67192673"},
      {"Token", "a-very-long-mcp-server-name-number-two", "MALVOSS_MCP_HEADER_TOKEN_A_VERY_LONG_MCP_SERVER_N_AA472D84"},
  };
  for (const auto& r : rows) EXPECT_EQ(mcp_header_env_name(r.header, r.server), r.want) << r.server;
  // Runs of "_" stay; only the ends are stripped; non-ASCII runes are one "_" each.
  EXPECT_EQ(mcp_header_env_name(" -X-é-Y- ", "web"), "MALVOSS_MCP_HEADER_X___Y_WEB_4B5E57F6");
}

TEST(McpBridge, HeaderArgsAndEnvironment) {
  // The blanks around the token must be gone from the "Bearer t0k" value. Authorization comes
  // first because the headers are kept in name order.
  const auto both = build_mcp_remote_header_args(server("web", "https://mcp.example.com", {{"X-Api-Key", "k1"}}, " t0k "));
  EXPECT_EQ(both.args, (Entries{"--header", "Authorization:${MALVOSS_MCP_HEADER_AUTHORIZATION_WEB_4B5E57F6}",
                                "--header", "X-Api-Key:${MALVOSS_MCP_HEADER_X_API_KEY_WEB_4B5E57F6}"}));
  EXPECT_EQ(both.env, (EnvMap{{"MALVOSS_MCP_HEADER_AUTHORIZATION_WEB_4B5E57F6", "Bearer t0k"},
                              {"MALVOSS_MCP_HEADER_X_API_KEY_WEB_4B5E57F6", "k1"}}));
  for (const auto& a : both.args) EXPECT_EQ(a.find("k1"), std::string::npos) << "values stay off the command line";

  const auto own = build_mcp_remote_header_args(server("web", "u", {{"AUTHORIZATION", "Basic x"}}, "t0k"));
  // Two arguments are one "--header" pair: the configured header stays and no second one is added
  // for the token.
  EXPECT_EQ(own.args.size(), 2u) << "an authorization header in any case keeps the token out";
  EXPECT_TRUE(build_mcp_remote_header_args(server("web", "u")).args.empty());

  // Only "web" has a URL. The header of "local" and that of "b", whose URL is blank, must leave no
  // variable behind.
  const auto env = build_mcp_remote_header_env_for_url(
      {server("local", "", {{"A", "1"}}), server("web", "https://x", {}, "t"), server("b", " ", {{"B", "2"}})});
  EXPECT_EQ(env, (Entries{"MALVOSS_MCP_HEADER_AUTHORIZATION_WEB_4B5E57F6=Bearer t"}));
}

TEST(McpBridge, SseBridgeAndDescription) {
  EXPECT_TRUE(needs_sse_bridge(server("w", " https://x ", {}, "", " SSE ")));
  // The transport alone is not enough: a blank URL counts as none.
  EXPECT_FALSE(needs_sse_bridge(server("w", "  ", {}, "", "sse")));
  EXPECT_FALSE(needs_sse_bridge(server("w", "https://x", {}, "", "http")));

  // The row with the unparsable URL also shows that a blank transport is printed as "stdio" even
  // when a URL is configured. The "secret" and "tok" values must not appear in the text.
  struct Row {
    const char* name;
    std::vector<MCPServerConfig> servers;
    const char* want;
  } rows[] = {
      {"stdio default", {server("fs")}, "fs[stdio,auth=none]"},
      {"host with port, header names only",
       {server("web", "https://mcp.example.com:8443/sse", {{"X-Key", "secret"}}, "tok", " sse ")},
       "web[sse,host=mcp.example.com:8443,auth=Authorization,X-Key]"},
      {"unparsable URL has no host", {server("bad", "http://a b/")}, "bad[stdio,auth=none]"},
      {"joined by blanks", {server("fs"), server("db", "", {}, "", "http")}, "fs[stdio,auth=none] db[http,auth=none]"},
      {"empty list", {}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(describe_mcp_servers(r.servers), r.want) << r.name;
}

}  // namespace
}  // namespace malvoss::agent::runtime::process
