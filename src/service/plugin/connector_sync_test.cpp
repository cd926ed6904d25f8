/*
 * Runs the connector sync against a real database in two dialects, with a temporary folder for
 * packaged skills and stored artifacts. Small builders make one valid spec per auth style, and the
 * tests change a single setting of it to provoke an update, a refusal or an acceptance. Results
 * are read back through the DAO and the definition decoder, so the tests judge stored rows as well
 * as the returned word. The JSON comparison is tested separately, without a database.
 */
#include "service/plugin/connector_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "infra/db/mcp_channel_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "service/plugin/test_support.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::service::plugin {
namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;
namespace db = infra::db;
using test::skill_md;

// Creates the parent folders first, since an output stream does not; binary mode keeps the bytes
// as given on every platform.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

types::MCPChannelAuthField field(std::string key, std::string label) {
  types::MCPChannelAuthField f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.type = "password";
  f.required = true;
  return f;
}

// A connector with a packaged skill and an MCP server that needs no credentials.
types::MCPConnectorSpec hybrid_spec() {
  types::MCPConnectorSpec s;
  s.channel = "maps";
  s.name = "Maps";
  s.description = "Map search";
  s.status = "active";
  s.skill_code = "maps-guide";
  s.transport = "http";
  s.url = "https://maps.example.com/mcp";
  s.headers = {{"X-Client", "malvoss"}};
  s.auth_type = "none";
  return s;
}

// A connector whose members type a key that goes into a header.
types::MCPConnectorSpec form_spec() {
  types::MCPConnectorSpec s;
  s.channel = "tickets";
  s.name = "Tickets";
  s.status = "active";
  s.transport = "http";
  s.url = "https://tickets.example.com/mcp";
  s.auth_type = "form";
  s.auth_config.fields = {field("api_key", "API key")};
  s.auth_config.bindings.mcp_headers["Authorization"] = "Bearer {{api_key}}";
  return s;
}

// Status and secret are parameters because the cases pair an empty secret with both an active and
// an inactive connector: the first is refused, the second accepted.
types::MCPConnectorSpec oauth_spec(std::string status, std::string secret) {
  types::MCPConnectorSpec s;
  s.channel = "drive";
  s.name = "Drive";
  s.status = std::move(status);
  s.transport = "http";
  s.url = "https://drive.example.com/mcp";
  s.auth_type = "oauth";
  s.auth_config.handler = "baidu-netdisk";
  s.auth_config.oauth = types::MCPChannelOAuthConfig{"key", std::move(secret), "https://app.example.com/cb", {"basic"}};
  s.auth_config.bindings.mcp_headers["Authorization"] = "Bearer {{access_token}}";
  return s;
}

// Gives each test its own artifact store and skill folder, on top of the database, context and
// clock members it uses from the base fixture.
class ConnectorSyncIntegration : public test::PluginDbTest {
 protected:
  void SetUp() override {
    // The base set-up runs first and has to stay first if later steps here come to use its
    // members.
    PluginDbTest::SetUp();
    auto d = malvoss::testing::TempDir::create("connector-sync");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    config::StorageConfig section;
    // Packaged skills are stored as artifacts, so the file store has to be initialized before the
    // first sync of a connector with a skill.
    section.driver = "local";
    section.local_dir = (tmp_->path() / "store").string();
    ASSERT_TRUE(infra::filestore::init(&section));
    skills_ = tmp_->path() / "connectors";
    // The folder name and the name inside SKILL.md must be equal, or packaging the connector skill
    // is refused.
    write(skills_ / "maps-guide" / "SKILL.md", skill_md("maps-guide"));
    write(skills_ / "maps-guide" / "examples.md", "find a cafe");
  }

  // Passes the fixture's clock, so revision times come from the test and not from the system.
  Result<std::string> sync(const types::MCPConnectorSpec& spec) {
    return sync_system_connector_template(ctx_, db_, skills_.string(), spec, &clock_);
  }
  std::string sync_ok(const types::MCPConnectorSpec& spec) {
    // The message is streamed only when the expectation fails, so the error is not read from a
    // successful result.
    auto op = sync(spec);
    EXPECT_TRUE(op) << op.error().message();
    return op ? *op : std::string();
  }
  // Uses EXPECT with an empty fallback because ASSERT macros can only be used in functions
  // returning void; a missing template then fails the test without a bad dereference.
  types::Plugin tmpl(const std::string& code) {
    auto p = db::get_system_plugin_by_code(ctx_, db_, kKindMCP, code);
    EXPECT_TRUE(p && *p) << code;
    return p && *p ? **p : types::Plugin{};
  }
  definition::ConnectorDefinition current_definition(const types::Plugin& p) {
    auto rev = db::get_current_plugin_revision(ctx_, db_, &p);
    EXPECT_TRUE(rev && *rev);
    if (!rev || !*rev) return {};
    auto d = definition::connector_from_definition((*rev)->definition.text);
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : definition::ConnectorDefinition{};
  }
  // Returns row ids instead of a count, so a revision that was deleted and written again would
  // show up as well.
  std::vector<std::uint64_t> revision_ids(const types::Plugin& p) {
    auto r = sql::find<types::PluginRevision>(ctx_, db_, sql::where("plugin_id = ?", {p.id}));
    EXPECT_TRUE(r);
    std::vector<std::uint64_t> out;
    if (r) for (const auto& x : *r) out.push_back(x.id);
    return out;
  }

  // Optional because the folder is made in SetUp; holding it here keeps it for the whole test.
  std::optional<malvoss::testing::TempDir> tmp_;
  fs::path skills_;
};

TEST_P(ConnectorSyncIntegration, SecondSyncIsUnchangedAndAHeaderChangeIsANewRevision) {
  EXPECT_EQ(sync_ok(hybrid_spec()), "created");
  EXPECT_EQ(sync_ok(form_spec()), "created");
  const auto maps = tmpl("maps");
  EXPECT_EQ(maps.origin, "builtin_connector");
  EXPECT_EQ(maps.current_revision, 1u);
  auto d = current_definition(maps);
  EXPECT_EQ(d.mode, "hybrid");
  ASSERT_TRUE(d.skill && d.skill->artifact && d.mcp);
  EXPECT_EQ(d.skill->code, "maps-guide");
  // The skill's revision follows the plugin's: both are 1 after the first sync.
  EXPECT_EQ(d.skill->revision, 1);
  EXPECT_EQ(d.mcp->name, "maps");
  EXPECT_EQ(d.mcp->headers, (std::map<std::string, std::string>{{"X-Client", "malvoss"}}));
  auto form = current_definition(tmpl("tickets"));
  EXPECT_EQ(form.mode, "mcp_only");
  EXPECT_EQ(form.auth.type, "form");
  // The placeholder stays as written, since a template holds bindings but no member's value.
  EXPECT_EQ(form.auth.bindings.mcp_headers.at("Authorization"), "Bearer {{api_key}}");
  EXPECT_TRUE(form.auth.values.empty());
  auto channel = db::get_active_mcp_channel_by_channel(ctx_, db_, "tickets");
  ASSERT_TRUE(channel && *channel);
  EXPECT_EQ((*channel)->auth_config.fields.at(0).label, "API key");

  // Taken before the repeated sync, so the comparison proves that "unchanged" left the revision
  // rows alone.
  const auto maps_revisions = revision_ids(maps);
  const auto form_revisions = revision_ids(tmpl("tickets"));
  EXPECT_EQ(sync_ok(hybrid_spec()), "unchanged");
  EXPECT_EQ(sync_ok(form_spec()), "unchanged");
  EXPECT_EQ(revision_ids(maps), maps_revisions);
  EXPECT_EQ(revision_ids(tmpl("tickets")), form_revisions);

  auto changed = hybrid_spec();
  // Headers are part of the definition, so this one value is enough to make revision 2.
  changed.headers["X-Client"] = "malvoss-2";
  EXPECT_EQ(sync_ok(changed), "updated");
  const auto after = tmpl("maps");
  EXPECT_EQ(after.current_revision, 2u);
  d = current_definition(after);
  ASSERT_TRUE(d.skill && d.mcp);
  // The skill files did not change, yet the number moves from 1 to 2 because it names the revision
  // that carries the skill.
  EXPECT_EQ(d.skill->revision, 2);
  EXPECT_EQ(d.mcp->headers.at("X-Client"), "malvoss-2");
  auto rev = db::get_current_plugin_revision(ctx_, db_, &after);
  ASSERT_TRUE(rev && *rev);
  auto content = db::get_plugin_revision_content(ctx_, db_, (*rev)->id);
  ASSERT_TRUE(content && *content);
  EXPECT_EQ((*content)->entrypoint_path, "SKILL.md");
  // The content row and the definition have to point at the same archive.
  EXPECT_EQ((*content)->artifact_sha256, d.skill->artifact->sha256);
}

// The configuration is the same in both syncs, so the second revision comes from the restore
// alone.
TEST_P(ConnectorSyncIntegration, ASoftDeletedTemplateIsRestored) {
  ASSERT_EQ(sync_ok(form_spec()), "created");
  // Sets only the deletion time and leaves the status active, which exercises the soft-delete half
  // of the restore condition.
  auto st = db_.exec(ctx_, "UPDATE tovrin_plugin SET deleted_at = ? WHERE code = ?",
                      {clock_.now(), std::string("tickets")});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(sync_ok(form_spec()), "restored");
  const auto p = tmpl("tickets");
  EXPECT_EQ(p.status, "active");
  EXPECT_EQ(p.current_revision, 2u);
}

// The other plugin shares scope, kind and code with the template and differs in origin, the one
// thing the sync checks before overwriting.
TEST_P(ConnectorSyncIntegration, AnotherSystemPluginOfTheCodeIsAConflict) {
  types::Plugin other;
  other.public_id = "plugin_other";
  other.owner_scope = "system";
  other.code = "tickets";
  other.kind = "mcp";
  other.name = "Someone else's";
  other.status = "active";
  other.origin = "builtin";
  ASSERT_TRUE(db::create_plugin(ctx_, db_, other));
  auto op = sync(form_spec());
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().message(), "connector channel \"tickets\" conflicts with system plugin origin \"builtin\"");
  // The channel row of the failed sync was rolled back with it.
  auto channel = db::get_active_mcp_channel_by_channel(ctx_, db_, "tickets");
  // The outer check says the lookup worked; the inner one that no row was found.
  ASSERT_TRUE(channel);
  EXPECT_FALSE(*channel);
}

TEST_P(ConnectorSyncIntegration, ConfiguredConnectorsItRefusesOrAccepts) {
  auto capital = form_spec();
  capital.status = "Active";
  auto blank = form_spec();
  blank.status = " active";
  auto misnamed = hybrid_spec();
  misnamed.skill_code = "other-guide";
  // This folder exists and holds a skill, so the refusal comes from the name check and not from a
  // missing directory.
  write(skills_ / "other-guide" / "SKILL.md", skill_md("maps-guide"));
  auto spaced_handler = oauth_spec("active", "secret");
  spaced_handler.auth_config.handler = " baidu-netdisk";
  struct Case {
    std::string name;
    types::MCPConnectorSpec spec;
    std::string error;  // empty: accepted
  } cases[] = {
      {"capital status", capital, "configured MCP channel \"tickets\" status must be active or inactive"},
      {"status with a blank", blank, "configured MCP channel \"tickets\" status must be active or inactive"},
      {"active oauth with incomplete app settings", oauth_spec("active", ""),
       "configured MCP channel \"drive\" is invalid"},
      {"oauth handler with blanks", spaced_handler, "oauth authorization only supports handler \"baidu-netdisk\""},
      {"skill named otherwise", misnamed, "SKILL.md name \"maps-guide\" must match directory \"other-guide\""},
      {"inactive oauth with incomplete app settings", oauth_spec("inactive", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = sync(c.spec);
    if (c.error.empty()) {
      ASSERT_TRUE(op) << op.error().message();
      EXPECT_EQ(*op, "created");
      // The dereference relies on the one accepted case being OAuth; another accepted case of a
      // different auth type would need its own check.
      EXPECT_EQ(current_definition(tmpl(c.spec.channel)).auth.oauth->status, "pending");
      continue;
    }
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().message(), c.error);
    // Refused before any write: no channel row, no template.
    auto rows = sql::find<types::MCPChannel>(ctx_, db_, sql::where("channel = ?", {c.spec.channel}));
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
  }
}

// Normalization turns auth type "none" into "managed" for this channel and sets its handler; both
// the channel row and the template must show the result.
TEST_P(ConnectorSyncIntegration, QuelboWithoutAuthIsAManagedTemplate) {
  types::MCPConnectorSpec s;
  s.channel = "quelbo";
  s.name = "Quelbo";
  s.status = "active";
  s.transport = "http";
  s.url = "https://quelbo.example.com/mcp";
  s.auth_type = "none";
  ASSERT_EQ(sync_ok(s), "created");
  EXPECT_EQ(current_definition(tmpl("quelbo")).auth.type, "managed");
  auto channel = db::get_active_mcp_channel_by_channel(ctx_, db_, "quelbo");
  ASSERT_TRUE(channel && *channel);
  EXPECT_EQ((*channel)->auth_type, "managed");
  EXPECT_EQ((*channel)->auth_config.handler, "quelbo");
}

// Member order is ignored but array order is not, and two identical texts that are not JSON do not
// match.
TEST(SameJson, MemberOrderAndBlanksDoNotCount) {
  EXPECT_TRUE(same_json(R"({"a":1,"b":{"c":[1,2]}})", R"({ "b": {"c": [1, 2]}, "a": 1 })"));
  EXPECT_FALSE(same_json(R"({"a":1})", R"({"a":2})"));
  EXPECT_FALSE(same_json(R"({"a":[1,2]})", R"({"a":[2,1]})"));
  EXPECT_FALSE(same_json("not json", "not json"));
}

// Runs each fixture test once on Postgres and once on SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, ConnectorSyncIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
