/*
 * Tests the loading of the unified YAML file, the choice of agent settings and default paths, and
 * the server's own config search. Files are written to a temporary folder, while variables and the
 * operating system come from a fake environment, so the results do not hang on the host's
 * settings. Several tests walk a table in one loop and name the failing row through SCOPED_TRACE
 * or a streamed input. Error texts are compared literally, so rewording a message breaks these
 * tests.
 */
#include "cmd/malvoss/unified.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/malvoss/cli_config.hpp"
#include "cmd/malvoss/defaults.hpp"
#include "cmd/malvoss/test_support.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cmd {
namespace {

using namespace std::chrono_literals;
using test::FakeEnv;
using test::Vars;

// The folder belongs to this object, so it has to outlive the paths that write() returns. Writing
// a name again replaces the earlier text, which the agent-settings table relies on for f.yaml.
struct Dir {
  testing::TempDir dir = testing::TempDir::create("unified").value();
  std::string write(const std::string& name, const std::string& text) {
    // A name may contain folders, as in Library/Application Support/Malvoss/agent.yaml, and an
    // ofstream does not create them.
    std::filesystem::create_directories((dir / name).parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a loader opens it.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

// ${PORT} sits inside a value and must turn into 9000 in the decoded record. The keys "unknown"
// and "other" belong to no section and must not make the load fail.
TEST(UnifiedConfig, LoadsItsSections) {
  Dir d;
  auto path = d.write("malvoss.yaml", R"(
controlplane:
  listen: 0.0.0.0:${PORT}
  request_timeout: 1m30s
  heartbeat_timeout: "45s"
  read_body_deadline: 5s
  unknown: kept-out
agent:
  node_name: box
  workspace_roots: [/w]
nats: {url: "nats://n:4222"}
database: {url: postgres://db, debug: true}
other: ignored
)");
  auto c = load_unified_config(path, FakeEnv(Vars{{"PORT", "9000"}}).env());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->controlplane);
  EXPECT_EQ(c->controlplane->listen, "0.0.0.0:9000");
  EXPECT_FALSE(c->controlplane->token_file);
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c->controlplane->request_timeout, 90s);
  EXPECT_EQ(c->controlplane->heartbeat_timeout, 45s);
  EXPECT_EQ(c->controlplane->read_body_deadline, 5s);
  EXPECT_EQ(c->nats->url, "nats://n:4222");
  EXPECT_EQ(c->database, (config::DatabaseConfig{"postgres://db", true}));
  // The raw text is kept after expansion, so it holds the port number and no longer ${PORT}.
  EXPECT_NE(c->raw.find("0.0.0.0:9000"), std::string::npos);
  ASSERT_TRUE(c->agent);
  EXPECT_NE(c->agent->find("node_name: box"), std::string::npos);
}

// Only absence is forgiven: an empty or blank path and a missing file give an empty record, the
// last one only while explicit_path is false. The broken files are also loaded with explicit_path
// false and still have to fail.
TEST(UnifiedConfig, MissingAndBrokenFiles) {
  Dir d;
  const auto missing = (d.dir / "missing.yaml").string();
  const struct {
    std::string path;
    bool explicit_path;
    std::string error;  // empty: an empty record
  } cases[] = {
      {"", true, ""},
      {"  ", false, ""},
      {missing, false, ""},
      {missing, true, "read config " + missing + ": open " + missing + ": no such file or directory"},
      {d.write("number.yaml", "controlplane:\n  request_timeout: 30\n"), false,
       "decode config " + (d.dir / "number.yaml").string() +
           ": yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `30` into time.Duration"},
      {d.write("units.yaml", "controlplane: {heartbeat_timeout: 30 sec}\n"), false,
       "decode config " + (d.dir / "units.yaml").string() +
           ": yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `30 sec` into time.Duration"},
      {d.write("syntax.yaml", "controlplane: [\n"), false, "decode config " + (d.dir / "syntax.yaml").string() + ": yaml: line"},
      {d.write("list.yaml", "- a\n"), false,
       "decode config " + (d.dir / "list.yaml").string() +
           ": yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into cmd.unifiedConfig"},
      {d.write("agent.yaml", "agent: 5\n"), false,
       "decode config " + (d.dir / "agent.yaml").string() +
           ": yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into agentd.Config"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto c = load_config_file(tc.path, tc.explicit_path, FakeEnv().env());
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_FALSE(c->controlplane || c->agent || c->nats || c->database);
      EXPECT_EQ(c->raw, "");
    } else {
      ASSERT_FALSE(c);
      // Compares as many characters as the row expects, so the syntax.yaml row can stop at "yaml:
      // line" and leave the parser's wording open. A message that is too short still fails, since
      // substr then returns just what there is.
      EXPECT_EQ(c.error().message().substr(0, tc.error.size()), tc.error);
    }
  }
}

// An agent section is used when there is one; otherwise a file with agent keys at its top level is
// taken whole. A controlplane section rules out the second reading, so "node_name: top" yields
// nothing.
TEST(UnifiedConfig, AgentSettingsFromUnifiedAndBareFiles) {
  Dir d;
  const struct {
    std::string text;
    std::optional<std::string> contains;  // nullopt: no agent settings
  } cases[] = {
      {"agent: {node_name: box}\ncontrolplane: {listen: ':1'}\n", "node_name: box"},
      {"node_name: bare\nworkspace_roots: [/w]\n", "node_name: bare\nworkspace_roots: [/w]\n"},
      {"opencode: {port: 4097}\n", "opencode: {port: 4097}\n"},
      {"controlplane: {listen: ':1'}\nnode_name: top\n", std::nullopt},
      {"credential_file: /c\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto file = load_unified_config(d.write("f.yaml", tc.text), FakeEnv().env());
    ASSERT_TRUE(file) << file.error().message();
    auto base = agent_base(*file);
    ASSERT_EQ(base.has_value(), tc.contains.has_value());
    if (base) {
      // Looks for a fragment instead of comparing the whole, since the text of an extracted
      // section need not keep the layout of the file.
      EXPECT_NE(base->find(*tc.contains), std::string::npos) << *base;
    }
  }
  const auto path = d.write("cp.yaml", "controlplane: {}\n");
  auto none = load_agent_config(path, FakeEnv().env());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "config " + path + " has no agent section");
  // A missing file is an error here, although load_config_file forgives it for a path that was not
  // explicit.
  EXPECT_FALSE(load_agent_config((d.dir / "gone.yaml").string(), FakeEnv().env()));
}

// Trimming comes first, then a lone "~" or a leading "~/" is expanded and the joined path is
// cleaned: /home/ada with a/../b gives /home/ada/b. "~ada", "~\" and a "~" further inside stay
// untouched, as does "~/tok" when HOME is unset.
TEST(UnifiedConfig, HomeExpansion) {
  const struct {
    std::string in;
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {"~", {{"HOME", "/home/ada"}}, "/home/ada"},
      {" ~/tok ", {{"HOME", "/home/ada"}}, "/home/ada/tok"},
      {"~/a/../b", {{"HOME", "/home/ada"}}, "/home/ada/b"},
      {"~\\tok", {{"HOME", "/home/ada"}}, "~\\tok"},
      {"~ada/tok", {{"HOME", "/home/ada"}}, "~ada/tok"},
      {"/abs/~/x", {{"HOME", "/home/ada"}}, "/abs/~/x"},
      {"~/tok", {}, "~/tok"},
  };
  for (const auto& tc : cases) EXPECT_EQ(expand_home_path(tc.in, FakeEnv(tc.vars).env()), tc.want) << tc.in;
}

// The system is a string handed to the fake environment, so the rows for other systems run on one
// host. They also pin the fallbacks: a relative XDG_CONFIG_HOME is not used, and without HOME the
// token path shrinks to a bare file name.
TEST(Defaults, PathsPerOperatingSystem) {
  const struct {
    std::string os;
    std::map<std::string, std::string> vars;
    std::string agent, unified, token, cli;
  } cases[] = {
      {"linux", {{"HOME", "/home/ada"}}, "/etc/malvoss/agent.yaml", "/etc/malvoss/malvoss.yaml",
       "/home/ada/.config/Malvoss/enrollment.token", "/home/ada/.malvoss/config.yaml"},
      {"linux", {{"HOME", "/home/ada"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/etc/malvoss/agent.yaml",
       "/etc/malvoss/malvoss.yaml", "/xdg/Malvoss/enrollment.token", "/home/ada/.malvoss/config.yaml"},
      {"linux", {{"XDG_CONFIG_HOME", "relative"}}, "/etc/malvoss/agent.yaml", "/etc/malvoss/malvoss.yaml",
       "enrollment.token", ".malvoss/config.yaml"},
      {"windows", {{"ProgramData", "D:\\Data"}, {"AppData", "C:\\Users\\ada\\AppData\\Roaming"}, {"USERPROFILE", "C:\\Users\\ada"}},
       "D:\\Data\\Malvoss\\agent.yaml", "D:\\Data\\Malvoss\\malvoss.yaml",
       "C:\\Users\\ada\\AppData\\Roaming\\Malvoss\\enrollment.token", "C:\\Users\\ada\\.malvoss\\config.yaml"},
      {"windows", {}, "C:\\ProgramData\\Malvoss\\agent.yaml", "C:\\ProgramData\\Malvoss\\malvoss.yaml",
       "enrollment.token", ".\\.malvoss\\config.yaml"},
      {"darwin", {{"HOME", "/Users/ada"}}, "/Users/ada/Library/Application Support/Malvoss/agent.yaml",
       "/Users/ada/Library/Application Support/Malvoss/malvoss.yaml",
       "/Users/ada/Library/Application Support/Malvoss/enrollment.token", "/Users/ada/.malvoss/config.yaml"},
      {"freebsd", {}, "agent.yaml", "malvoss.yaml", "enrollment.token", ".malvoss/config.yaml"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.os);
    const Environment env = FakeEnv(tc.vars, tc.os).env();
    EXPECT_EQ(default_agent_config_path(env), tc.agent);
    EXPECT_EQ(default_unified_config_path(env), tc.unified);
    EXPECT_EQ(controlplane::config::default_token_path(config_host(env)), tc.token);
    EXPECT_EQ(default_cli_config_path(env), tc.cli);
  }
}

// darwin is used because its paths lie under HOME, which can point at the temporary folder, while
// the Linux ones lie in /etc. The steps build on each other: an agent file alone is chosen, but
// once both files exist the unified one wins.
TEST(Defaults, ConfigPathWithoutFlag) {
  Dir d;
  const Environment env = FakeEnv(Vars{{"HOME", d.dir.path().string()}}, "darwin").env();
  const std::string folder = (d.dir / "Library/Application Support/Malvoss").string();
  EXPECT_EQ(resolve_config_path(env), folder + "/malvoss.yaml");  // neither exists
  d.write("Library/Application Support/Malvoss/agent.yaml", "node_name: n\n");
  EXPECT_EQ(resolve_config_path(env), folder + "/agent.yaml");
  d.write("Library/Application Support/Malvoss/malvoss.yaml", "agent: {}\n");
  EXPECT_EQ(resolve_config_path(env), folder + "/malvoss.yaml");
}

// Each block opens its own LogCapture, so the exact message lists hold the lines of that block
// alone.
TEST(ServerConfigLoad, SearchesConfiguresLoggingAndReportsFailures) {
  Dir d;
  test::CoutCapture cout;
  const auto missing = (d.dir / "missing.yaml").string();
  const auto good = d.write("config.yaml", "server: {port: \"8080\"}\nlog: {level: warn}\n");
  const auto bad_logger = d.write("logger.yaml", "log: {level: warn}\nlogger: {main: [{level: loud}]}\n");
  {
    test::LogCapture log;
    // With no path named, the list is searched in order: the missing entry is passed over and the
    // second one is loaded.
    auto c = load_config("", FakeEnv().env(), {missing, good});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->server->port, "8080");
    EXPECT_EQ(test::default_level(), core::logs::Level::Warn);
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Loaded config from: " + good});
  }
  {
    test::LogCapture log;
    auto c = load_config("", FakeEnv().env(), {missing});
    ASSERT_TRUE(c);  // the server goes on with defaults
    EXPECT_FALSE(c->nats);
    const std::string warning = "Could not load config from any path (open " + missing +
                                ": no such file or directory), will proceed without config";
    EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{warning});
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Configuration loaded successfully"});
  }
  {
    test::LogCapture log;
    // A named file has no fallback: the same absence that was only a warning above is now an
    // error.
    auto c = load_config(missing, FakeEnv().env());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "failed to load config from " + missing + ": open " + missing + ": no such file or directory");
  }
  {
    test::LogCapture log;
    auto c = load_config(bad_logger, FakeEnv().env());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), R"(failed to configure logger: logger "main" output 0 has invalid level "loud": )"
                                   R"(unrecognized level: "loud")");
    // The file also asks for level warn; that it is not in force shows that one invalid output
    // keeps the whole logging setup from being applied.
    EXPECT_EQ(test::default_level(), core::logs::Level::Debug) << "the loggers stay as they were";
  }
  EXPECT_NE(cout.text.str().find("[config] laod " + missing + " failed"), std::string::npos);
}

}  // namespace
}  // namespace malvoss::cmd
