/*
 * Checks validation messages, loading with defaults, and the choice of the user configuration
 * folder. Validation is table-driven: each row alters one field of a Config that passes and gives
 * the exact message wanted. The loading test writes small YAML files to a temporary folder and
 * reads them back through load. HOME and XDG_CONFIG_HOME are changed for the whole process, so a
 * test that depends on them has to set them first.
 */
#include "agentd/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agentd/config/userdirs.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::config {
namespace {

// A Config that passes validate, so a row's single change is the only possible cause of a failure.
// apply_defaults is needed here: without it the port would be 0 and the service mode empty, and
// validate refuses both.
Config valid() {
  Config c;
  c.control_plane_url = "ws://127.0.0.1:8787/api/agent/connect";
  c.node_name = "laptop";
  c.workspace_roots = {"/srv/work"};
  c.apply_defaults();
  return c;
}

TEST(AgentConfigTest, Validate) {
  struct Row {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  // The changes run after apply_defaults, so an altered port or service mode reaches validate as
  // written. The tilde row appends to the list instead of replacing it, which shows that roots
  // after the first are checked too.
  const std::vector<Row> rows = {
      {"valid", [](Config&) {}, ""},
      {"wss with capitals", [](Config& c) { c.control_plane_url = "WSS://cp.example/api/agent/connect"; }, ""},
      {"no url", [](Config& c) { c.control_plane_url.clear(); }, "config: control_plane_url is required"},
      {"bad url", [](Config& c) { c.control_plane_url = "ws://a b"; },
       "config: control_plane_url is invalid: parse \"ws://a b\": invalid character \" \" in host name"},
      {"http", [](Config& c) { c.control_plane_url = "http://cp.example"; },
       "config: control_plane_url scheme must be ws or wss, got \"http\""},
      {"no host", [](Config& c) { c.control_plane_url = "ws:///api/agent/connect"; },
       "config: control_plane_url must include a host"},
      {"blank node name", [](Config& c) { c.node_name = "  \t"; }, "config: node_name is required"},
      {"no roots", [](Config& c) { c.workspace_roots.clear(); },
       "config: workspace_roots must list at least one directory"},
      {"tilde root", [](Config& c) { c.workspace_roots.push_back("~/work"); },
       "config: workspace root \"~/work\" must be absolute"},
      {"relative credential file", [](Config& c) { c.credential_file = "node.credential"; },
       "config: credential_file must be an absolute path, got \"node.credential\""},
      {"service mode in capitals", [](Config& c) { c.opencode.service_mode = "Shared"; },
       "config: opencode.service_mode must be shared or per-project, got \"Shared\""},
      {"per-project", [](Config& c) { c.opencode.service_mode = "per-project"; }, ""},
      {"negative port", [](Config& c) { c.opencode.port = -1; },
       "config: opencode.port -1 must be between 1 and 65535"},
      {"port too high", [](Config& c) { c.opencode.port = 65536; },
       "config: opencode.port 65536 must be between 1 and 65535"},
  };
  for (const auto& r : rows) {
    // One loop runs all rows, so the row's name has to be added to the failure output to tell them
    // apart.
    SCOPED_TRACE(r.name);
    // A fresh Config for each row keeps changes from adding up.
    auto c = valid();
    r.change(c);
    auto st = c.validate();
    // Success is mapped to an empty string, so one comparison serves both kinds of row, and
    // error() is read only after a failure.
    EXPECT_EQ(st ? std::string() : st.error().message(), r.want);
  }
}

TEST(AgentConfigTest, LoadAppliesDefaultsAndReportsBadFiles) {
  auto dir = testing::TempDir::create("agentcfg");
  ASSERT_TRUE(dir);
  ::setenv("HOME", "/home/tester", 1);
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before load opens it.
  auto write = [&](const std::string& name, const std::string& text) {
    auto p = (*dir / name).string();
    std::ofstream(p) << text;
    return p;
  };

  auto empty = load(write("empty.yaml", ""));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->opencode.binary, "opencode");
  EXPECT_EQ(empty->opencode.port, 4096);
  EXPECT_EQ(empty->opencode.service_mode, "shared");
  EXPECT_EQ(empty->worktree_root, "/home/tester/.malvoss/worktrees");
  EXPECT_EQ(empty->repo_cache_root, "/home/tester/.malvoss/cache/repos");
  // Loading does not validate: the empty file loaded without error, yet its Config is refused for
  // lack of a URL.
  EXPECT_EQ(empty->validate().error().message(), "config: control_plane_url is required");

  // `Node_Name` comes after `node_name`, so it would replace "laptop" if keys were matched without
  // regard to case. The port and worktree root given here must survive apply_defaults.
  auto full = load(write("full.yaml",
                         "control_plane_url: wss://cp.example/api/agent/connect\n"
                         "node_name: laptop\n"
                         "Node_Name: ignored\n"
                         "unknown: 1\n"
                         "workspace_roots: [/a, /b]\n"
                         "opencode:\n  port: 5000\n  env: {OPENCODE_SERVER_PASSWORD: pw}\n"
                         "worktree_root: /wt\n"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->node_name, "laptop");
  EXPECT_EQ(full->workspace_roots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(full->opencode.port, 5000);
  EXPECT_EQ(full->opencode.env.at("OPENCODE_SERVER_PASSWORD"), "pw");
  EXPECT_EQ(full->worktree_root, "/wt");
  EXPECT_TRUE(full->validate());

  // Well-formed YAML of the wrong kind fails in decode_node, while the unclosed list further down
  // already fails in parse; load gives both the same prefix.
  auto wrong_kind = load(write("kind.yaml", "node_name: [a, b]\n"));
  ASSERT_FALSE(wrong_kind);
  EXPECT_TRUE(wrong_kind.error().message().starts_with("parse agent config " + (*dir / "kind.yaml").string() + ": "))
      << wrong_kind.error().message();
  auto malformed = load(write("bad.yaml", "node_name: [\n"));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().message().starts_with("parse agent config ")) << malformed.error().message();
  auto missing = load((*dir / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read agent config " + (*dir / "none.yaml").string() + ": "));
}

TEST(AgentConfigTest, UserConfigDirFollowsXdgRules) {
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(user_config_dir().value(), "/xdg");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is treated as if it were unset.
  EXPECT_EQ(user_config_dir().value(), "/home/tester/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_config_dir().value(), "/home/tester/.config");
  ::setenv("HOME", "", 1);
  // XDG_CONFIG_HOME is unset by now and an empty HOME counts as undefined, so no source is left.
  EXPECT_FALSE(user_config_dir());
}

}  // namespace
}  // namespace malvoss::agentd::config
