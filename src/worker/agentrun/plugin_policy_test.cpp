/*
 * Checks how a run's disabled-plugin entries are normalised and applied to its plugin snapshots,
 * and how a skill is read out of a single snapshot. Small helpers write the definition JSON, snap
 * wraps it in a snapshot, and kinds_codes and codes flatten results into lists that compare in one
 * assertion. The policy function is judged by the sets it returns, the request it rewrites in
 * place and the lines it logs. The snapshot reader is driven by a table whose rows give either an
 * error prefix or the expected sync policy.
 */
#include "worker/agentrun/plugin_policy.hpp"

#include <gtest/gtest.h>

#include "platform/text/text.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::worker::agentrun {
namespace {

using domain::DisabledPlugin;
using domain::PluginSnapshot;
const platform::Context bg = platform::Context::background();
// Sixty-four hexadecimal digits, the length the digest check demands, so definitions built with
// the default pass it.
const std::string kSha(64, 'a');

PluginSnapshot snap(std::string kind, std::string code, std::string def, std::int64_t rev = 1) {
  // Braced initialisers are evaluated left to right, so "p-" + code is built before code is moved
  // from. Keep that order when adding fields.
  return PluginSnapshot{"p-" + code, std::move(code), std::move(kind), rev, {std::move(def)}};
}
std::string skill_def(std::string sha = kSha) {
  return R"({"schema":"skill/v1","artifact":{"file_upload_id":"f","sha256":")" + sha + R"("}})";
}
// The embedded skill has the fixed revision 3, so a test can tell it from the revision of the
// surrounding snapshot.
std::string connector_def(std::string skill_code, std::string sha = kSha) {
  return R"({"schema":"connector/v1","channel":"gh","mode":"skill_only","auth":{"type":"","bindings":{}},)"
         R"("skill":{"code":")" + skill_code + R"(","revision":3,"artifact":{"file_upload_id":"f","sha256":")" + sha +
         R"("}}})";
}
std::vector<std::pair<std::string, std::string>> kinds_codes(const std::vector<DisabledPlugin>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : v) out.emplace_back(d.kind, d.code);
  return out;
}
// Kind and code are joined as they stand, so a comparison also shows that surviving snapshots keep
// their own spelling, as in "skill:GitHub".
std::vector<std::string> codes(const std::vector<PluginSnapshot>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.kind + ":" + s.code);
  return out;
}

TEST(DisabledPluginPolicy, NormalisesEntriesAndDropsBadOnes) {
  ::malvoss::testing::CapturedLogs logs;
  domain::RunRequest req;
  // The first entry needs trimming and lower-casing, the third has a code that trims to nothing,
  // and the fourth has an unsupported kind.
  req.policy.disabled_plugins = {{" MCP ", " GitHub "}, {"skill", "pdf"}, {"skill", "  "}, {"tool", "X"}};
  auto p = apply_disabled_plugin_policy(bg, &req);
  EXPECT_EQ(p.mcp_codes, (std::set<std::string, std::less<>>{"github"}));
  EXPECT_EQ(p.skill_codes, (std::set<std::string, std::less<>>{"pdf"}));
  using KC = std::vector<std::pair<std::string, std::string>>;
  // The list in the request is rewritten too: it holds the normalised entries, and the two bad
  // ones are gone.
  EXPECT_EQ(kinds_codes(req.policy.disabled_plugins), (KC{{"mcp", "github"}, {"skill", "pdf"}}));
  EXPECT_TRUE(logs.has("skip disabled plugin policy with empty code"));
  EXPECT_TRUE(logs.has(R"(skip disabled plugin policy with unsupported kind="tool" code="x")"));
  // Queries are normalised like the entries, and the kinds are kept apart: "github" is disabled as
  // mcp, not as skill.
  EXPECT_TRUE(p.skill_disabled(" PDF ") && p.mcp_disabled("GITHUB") && !p.skill_disabled("github"));
}

TEST(DisabledPluginPolicy, RemovesSnapshotsByKindInOnePass) {
  ::malvoss::testing::CapturedLogs logs;
  domain::RunRequest req;
  req.policy.disabled_plugins = {{"mcp", "github"}, {"mcp", "zconn"}};
  // Order matters here. Removing a connector also disables the skill it carries, but only for
  // snapshots that come after it in the walk.
  req.plugins = {snap("skill", "GitHub", skill_def()), snap("mcp", "GitHub", connector_def("gh-skill")),
                 snap("skill", "late", skill_def()), snap("MCP", "zconn", connector_def("late")),
                 snap("mcp", "other", connector_def("kept"))};
  auto p = apply_disabled_plugin_policy(bg, &req);
  // The skill snapshot "late" was walked before its connector disabled it, so it stays.
  EXPECT_EQ(codes(req.plugins), (std::vector<std::string>{"skill:GitHub", "skill:late", "mcp:other"}));
  using KC = std::vector<std::pair<std::string, std::string>>;
  // The skills of the two removed connectors are appended behind the original entries, in the
  // order the connectors were met.
  EXPECT_EQ(kinds_codes(req.policy.disabled_plugins),
            (KC{{"mcp", "github"}, {"mcp", "zconn"}, {"skill", "gh-skill"}, {"skill", "late"}}));
  EXPECT_TRUE(p.skill_disabled("gh-skill"));
  EXPECT_TRUE(logs.has("disabled MCP plugin for run: code=GitHub"));
}

TEST(DisabledPluginPolicy, NoEntriesLeavesPluginsAlone) {
  domain::RunRequest req;
  req.plugins = {snap("skill", "a", skill_def()), snap("mcp", "b", "{}")};
  apply_disabled_plugin_policy(bg, &req);
  EXPECT_EQ(req.plugins.size(), 2u);
  EXPECT_TRUE(req.policy.disabled_plugins.empty());
  // A null request is accepted and yields an empty policy.
  EXPECT_TRUE(apply_disabled_plugin_policy(bg, nullptr).skill_codes.empty());
}

TEST(PluginSnapshotSkill, Table) {
  // A row with no error and has left false expects success without a skill.
  struct Case {
    const char* name;
    PluginSnapshot s;
    std::string error;  // prefix; empty: no error
    bool has = false;
    std::string policy{};
  };
  // Upper-case digits let the first row show that the digest comes back in lower case.
  const std::string upper(64, 'B');
  std::vector<Case> cases = {
      {"skill", snap("Skill", "pdf", skill_def(upper), 4), "", true, "publish"},
      {"skill revision 0", snap("skill", "pdf", skill_def(), 0), "Skill revision must be positive"},
      {"skill bad json", snap("skill", "pdf", "{", 1), "parse Skill artifact definition: "},
      {"skill github source", snap("skill", "pdf", R"({"schema":"skill/v1","source":{"type":"github","url":"u"}})"),
       "Skill snapshot is not backed by a downloadable artifact"},
      {"skill bad digest", snap("skill", "pdf", skill_def("abc")),
       "normalize Skill artifact sha256: must be a 64-character hexadecimal value"},
      {"connector", snap("mcp", "gh", connector_def("gh-skill"), 9), "", true, "local_only"},
      {"connector without skill",
       snap("mcp", "gh",
            R"({"schema":"connector/v1","channel":"c","mode":"mcp_only","auth":{"type":"","bindings":{}},)"
            R"("mcp":{"schema":"mcp/v1","transport":"stdio","name":"x","command":"x"}})"),
       ""},
      {"mcp server", snap("mcp", "fs", R"({"schema":"mcp/v1","transport":"stdio","name":"fs","command":"x"})"), ""},
      {"connector bad digest", snap("mcp", "gh", connector_def("s", "zz")),
       "normalize Connector Skill artifact sha256: must be a 64-character hexadecimal value"},
      // The decoder refuses a connector skill without artifact before this reader sees it.
      {"connector skill without artifact",
       snap("mcp", "gh",
            R"({"schema":"connector/v1","channel":"c","mode":"skill_only","auth":{"type":"","bindings":{}},"skill":{"code":"s","revision":1}})"),
       "parse Connector definition: connector skill artifact is incomplete"},
      {"other kind", snap("workflow", "w", "{"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plugin_snapshot_skill(c.s);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // Only the start is compared, because the JSON parser's own detail follows the "parse Skill
      // artifact definition: " prefix.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // The result wraps an optional: success with no value means the snapshot carries no skill,
    // which is not an error.
    ASSERT_EQ(r->has_value(), c.has);
    if (!c.has) continue;
    EXPECT_EQ((*r)->sync_policy, c.policy);
    EXPECT_EQ((*r)->sha256.size(), 64u);
    EXPECT_EQ(platform::to_lower((*r)->sha256), (*r)->sha256);
    // For a connector, code and revision 3 come from the embedded skill, while connector_ref holds
    // the plugin id and revision 9 of the snapshot itself.
    if (c.policy == "local_only") {
      EXPECT_EQ((*r)->code, "gh-skill");
      EXPECT_EQ((*r)->revision, 3);
      ASSERT_TRUE((*r)->connector_ref);
      EXPECT_EQ((*r)->connector_ref->plugin_id, "p-gh");
      EXPECT_EQ((*r)->connector_ref->revision, 9);
    } else {
      // A plain skill takes the revision of its snapshot, 4 in the first row, and refers to no
      // connector.
      EXPECT_EQ((*r)->revision, 4);
      EXPECT_FALSE((*r)->connector_ref);
    }
  }
}

}  // namespace
}  // namespace malvoss::worker::agentrun
