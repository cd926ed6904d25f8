/*
 * Checks the service's plugin lists, single views, version lists, deletes and project unbinding
 * against a database in two SQL dialects. Each test seeds rows with helpers that partly call the
 * DAO functions directly, then calls the service as alice, bob or uin 0 and compares codes, roles
 * or errors. The organisation, members and clock live in the fixture, so its set-up has to run
 * before the helpers. Revisions are numbered from the plugin object the test holds, so a test that
 * publishes twice must pass the same object both times.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "infra/db/project_dao.hpp"
#include "service/plugin/test_support.hpp"

namespace malvoss::service::plugin {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using test::skill_md;

// One member can own a plugin while the other plays the stranger. The helpers write below the
// service, so a test can build a state without passing the service's permission checks.
class CatalogueReads : public test::PluginDbTest {
 protected:
  void SetUp() override {
    PluginDbTest::SetUp();
    org_ = make_org("acme");
    alice_ = add_member(org_, "alice");
    bob_ = add_member(org_, "bob");
  }

  // A revision with a content row holding `md`.
  types::PluginRevision publish(types::Plugin& p, const std::string& definition, const std::string& md = "") {
    types::PluginRevision r;
    r.plugin_id = p.id;
    // Counts from the caller's object: a new plugin at 0 gets revision 1, the next call gets 2. A
    // stale copy would repeat a number already taken.
    r.revision = p.current_revision + 1;
    r.definition.text = definition;
    r.published_by_type = "user";
    r.published_by_id = alice_.uin;
    r.published_at = clock_.now();
    EXPECT_TRUE(db::create_plugin_revision(ctx_, db_, r));
    // The revision goes in first because the content row carries its id. With an empty `md` no
    // content row is written, as for the connector below.
    if (!md.empty()) {
      types::PluginRevisionContent c;
      c.plugin_revision_id = r.id;
      c.schema = "skill-content/v1";
      c.entrypoint_path = "SKILL.md";
      c.entrypoint_content = md;
      c.file_index = {{"SKILL.md", static_cast<std::int64_t>(md.size()), std::string(64, 'a')}};
      EXPECT_TRUE(db::create_plugin_revision_content(ctx_, db_, c));
    }
    EXPECT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, p.id, r.revision, alice_.uin));
    p.current_revision = r.revision;
    return r;
  }

  // Makes `admin_uin` an administrator in three rows: the project, a resource whose biz_id is the
  // project's id, and an "admin" binding on that resource. The order is forced, since each row
  // stores the id of the one before.
  types::Project make_project(const std::string& id, std::uint64_t admin_uin) {
    types::Project p;
    p.public_id = id;
    p.org_id = org_;
    p.owner_id = admin_uin;
    p.name = id;
    EXPECT_TRUE(db::create_project(ctx_, db_, p));
    types::Resource r;
    r.org_id = org_;
    r.uin = admin_uin;
    r.type = std::string(types::kResourceTypeProject);
    r.biz_id = p.id;
    EXPECT_TRUE(db::create_resource(ctx_, db_, r));
    types::ResourceBinding b;
    b.org_id = org_;
    b.uin = admin_uin;
    b.resource_id = r.id;
    b.role = "admin";
    EXPECT_TRUE(db::create_resource_binding(ctx_, db_, b));
    return p;
  }

  // May be called again after an unbind; the last test relies on that.
  void bind(const types::Project& project, const types::Plugin& plugin) {
    types::ProjectPluginBinding b;
    b.project_id = project.id;
    b.plugin_id = plugin.id;
    b.config.text = "{}";
    EXPECT_TRUE(db::create_project_plugin_binding(ctx_, db_, b));
  }

  // Keeps the order the service returned, so the comparisons check sorting as well as visibility.
  // A failed call is reported here and gives an empty list, so it can't pass for a legitimate
  // empty result.
  std::vector<std::string> codes(std::uint64_t uin, ListPluginsRequest req = {}) {
    auto r = service_.list_plugins(ctx_, org_, uin, req);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) for (const auto& p : r->plugins) out.push_back(p.code);
    return out;
  }

  std::uint64_t org_ = 0;
  test::Member alice_, bob_;
};

// With 151 Skills, one above the cap, limit 0 falls back to 50 and 500 is cut to 150. Offset -3
// counts as 0, and offset 149 leaves s149 and s150, so 2 rows instead of 10.
TEST_P(CatalogueReads, PagingLimitsAndOffset) {
  for (int i = 0; i < 151; ++i) {
    // Padding to three digits makes code order equal creation order; unpadded, s10 would sort
    // before s2.
    make_plugin(org_, fmt::format("s{:03}", i), "skill", "public", {});
  }
  struct Case {
    std::int64_t limit, offset;
    std::size_t want;
    std::string first;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 50, "s000"}, {500, 0, 150, "s000"}, {10, -3, 10, "s000"},
                                         {10, 149, 2, "s149"}}) {
    ListPluginsRequest req;
    req.limit = c.limit;
    req.offset = c.offset;
    req.category = "ignored-category";
    const auto got = codes(alice_.uin, req);
    // Must stop the test on a mismatch, as front() on an empty vector is undefined.
    ASSERT_EQ(got.size(), c.want) << c.limit << "/" << c.offset;
    EXPECT_EQ(got.front(), c.first);
  }
}

TEST_P(CatalogueReads, RelationsAndWorkerCallers) {
  make_plugin(org_, "pub", "skill", "public", {});
  auto solo = make_plugin(org_, "solo", "skill", "private", {{alice_.uin, "owner"}});
  make_plugin(org_, "bobs", "skill", "private", {{bob_.uin, "owner"}});
  make_plugin(org_, "viewed", "skill", "private", {{bob_.uin, "owner"}, {alice_.uin, "viewer"}});
  make_plugin(org_, "mine-mcp", "mcp", "private", {{alice_.uin, "owner"}});
  make_plugin(org_, "bobs-mcp", "mcp", "private", {{bob_.uin, "owner"}});

  struct Case {
    std::string relation;
    std::vector<std::string> want;  // by kind, then code
  };
  // Kind sorts before code, so mine-mcp leads. The padded " owner " expects trimming, and an
  // unknown relation acts as no filter. A private connector counts as shared even when alice alone
  // has a role on it, while solo, a Skill with the same roles, does not.
  const std::vector<Case> cases = {
      {"", {"mine-mcp", "pub", "solo", "viewed"}},
      {" owner ", {"mine-mcp", "solo"}},
      {"viewer", {"viewed"}},
      {"admin", {}},
      {"shared", {"mine-mcp", "pub", "viewed"}},
      {"anything", {"mine-mcp", "pub", "solo", "viewed"}},
  };
  for (const auto& c : cases) {
    ListPluginsRequest req;
    req.relation = c.relation;
    EXPECT_EQ(codes(alice_.uin, req), c.want) << "relation " << c.relation;
  }

  // The owner's private Skill joins the owner's "shared" list once someone else may see it.
  auto res = db::get_resource_by_biz_id(ctx_, db_, org_, "plugin", solo.id);
  // The outer value tells whether the query worked, the inner one whether a resource was found.
  ASSERT_TRUE(res && *res);
  types::ResourceBinding b;
  b.org_id = org_;
  b.uin = bob_.uin;
  b.resource_id = (*res)->id;
  b.role = "viewer";
  ASSERT_TRUE(db::create_resource_binding(ctx_, db_, b));
  ListPluginsRequest shared;
  shared.relation = "shared";
  EXPECT_EQ(codes(alice_.uin, shared), (std::vector<std::string>{"mine-mcp", "pub", "solo", "viewed"}));

  // A worker sees every plugin of the organisation, whatever the relation.
  ListPluginsRequest owner_only;
  owner_only.relation = "owner";
  // Bob's two private plugins are included; the same relation gave alice two codes.
  EXPECT_EQ(codes(0, owner_only),
            (std::vector<std::string>{"bobs-mcp", "mine-mcp", "bobs", "pub", "solo", "viewed"}));

  // The caller's own role travels with each view.
  auto r = service_.list_plugins(ctx_, org_, alice_.uin, {});
  ASSERT_TRUE(r);
  std::map<std::string, std::string> roles;
  // "-" stands for a view without a permission, as with pub, which was created with no roles.
  for (const auto& p : r->plugins) roles[p.code] = p.permission ? p.permission->role : "-";
  EXPECT_EQ(roles, (std::map<std::string, std::string>{
                       {"mine-mcp", "owner"}, {"pub", "-"}, {"solo", "owner"}, {"viewed", "viewer"}}));
}

// Another member's private Skill or connector, an archived plugin and an id never created must
// give the same error, so the answer doesn't reveal that a hidden plugin exists.
TEST_P(CatalogueReads, HiddenPluginsAreNotFound) {
  make_plugin(org_, "bobs", "skill", "private", {{bob_.uin, "owner"}});
  make_plugin(org_, "bobs-mcp", "mcp", "private", {{bob_.uin, "owner"}});
  make_plugin(org_, "old", "skill", "public", {{alice_.uin, "owner"}}, "archived");
  // These prefixes have to match the ids make_plugin gives. On a mismatch each case would be just
  // another unknown id and would pass without testing visibility.
  for (const std::string id : {"plugin_bobs_", "plugin_bobs-mcp_", "plugin_old_", "plugin_nothing_"}) {
    auto r = service_.get_plugin(ctx_, org_, alice_.uin, id + std::to_string(org_));
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is(ErrPluginNotFound)) << id << ": " << r.error().message();
  }
}

TEST_P(CatalogueReads, ContentViewsAndDefinitions) {
  auto skill = make_plugin(org_, "doc", "skill", "public", {{alice_.uin, "owner"}});
  auto bare = make_plugin(org_, "bare", "skill", "public", {{alice_.uin, "owner"}});
  auto broken = make_plugin(org_, "broken", "skill", "public", {{alice_.uin, "owner"}});
  publish(skill, R"({"schema":"skill/v1"})", skill_md("doc", "  The body.  "));
  // The YAML list is never closed, so the front matter can't be parsed. The DAO stores it as it
  // is, and the failure shows only on reading.
  publish(broken, R"({"schema":"skill/v1"})", "---\nname: [unclosed\n---\nbody\n");

  auto got = service_.get_plugin(ctx_, org_, alice_.uin, skill.public_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->plugin.permission->role, "owner");
  ASSERT_TRUE(got->content);
  EXPECT_EQ(got->content->version, "1");
  EXPECT_EQ(got->content->skill_md, "The body.");
  EXPECT_EQ(got->content->entrypoint_path, "SKILL.md");
  ASSERT_EQ(got->content->files.size(), 1u);
  EXPECT_FALSE(got->definition);
  

  // Bob may read bare because it is public, but he has no role on it, and without a revision there
  // is no content.
  got = service_.get_plugin(ctx_, org_, bob_.uin, bare.public_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->content);
  EXPECT_FALSE(got->plugin.permission);
  // Missing content is encoded as an explicit null, so the key stays in the JSON.
  EXPECT_NE(platform::json::encode(*got)->find(R"("content":null)"), std::string::npos);

  got = service_.get_plugin(ctx_, org_, alice_.uin, broken.public_id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("parse stored SKILL.md: ")) << got.error().message();

  // A connector's definition is shown without its credentials or OAuth state.
  auto connector = make_plugin(org_, "conn", "mcp", "private", {{alice_.uin, "owner"}});
  publish(connector,
          R"({"schema":"connector/v1","channel":"docs","mode":"mcp_only",)"
          R"("auth":{"type":"form","values":{"token":"s3cret"}},)"
          R"("mcp":{"schema":"mcp/v1","transport":"http","name":"docs","url":"https://mcp.example.com/mcp"}})");
  got = service_.get_plugin(ctx_, org_, alice_.uin, connector.public_id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->definition);
  EXPECT_EQ(got->definition->text.find("s3cret"), std::string::npos) << got->definition->text;
  EXPECT_NE(got->definition->text.find("mcp.example.com"), std::string::npos) << got->definition->text;
}

TEST_P(CatalogueReads, VersionsDeletesAndProjectUnbinding) {
  auto pub = make_plugin(org_, "pub", "skill", "public", {{alice_.uin, "owner"}});
  publish(pub, R"({"schema":"skill/v1"})");
  // Separates the two publishing times, so the published_at check can tell revision 2 from
  // revision 1.
  clock_.advance(std::chrono::seconds(5));
  publish(pub, R"({"schema":"skill/v1"})");

  auto versions = service_.list_plugin_versions(ctx_, org_, bob_.uin, pub.public_id);
  ASSERT_TRUE(versions) << versions.error().message();
  ASSERT_EQ(versions->versions.size(), 2u);
  EXPECT_EQ(versions->versions[0].revision, 2);
  EXPECT_EQ(versions->versions[0].published_at, clock_.now());

  // Bob can see this public plugin, so the refusal is "forbidden" and not "not found".
  auto del = service_.delete_plugin(ctx_, org_, bob_.uin, pub.public_id, {});
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().is(ErrPluginForbidden)) << del.error().message();

  // Unbinding needs the project right only: bob administers the project, not alice's Skill.
  auto secret = make_plugin(org_, "secret", "skill", "private", {{alice_.uin, "owner"}});
  auto project = make_project("prj_one", bob_.uin);
  bind(project, secret);
  // The spaces around the id expect the service to trim it.
  DeletePluginRequest unbind{" prj_one "};
  auto r = service_.delete_plugin(ctx_, org_, bob_.uin, secret.public_id, unbind);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->operation, "project_unbound");
  r = service_.delete_plugin(ctx_, org_, bob_.uin, secret.public_id, unbind);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPluginNotFound));
  // Bound again so that alice's refusal can't be put down to a missing binding.
  bind(project, secret);
  r = service_.delete_plugin(ctx_, org_, alice_.uin, secret.public_id, unbind);
  ASSERT_FALSE(r) << "alice holds no project right";
  // A refused unbind must not fall through to deleting the plugin, which alice as its owner could
  // do.
  EXPECT_TRUE(reload(secret).deleted_at == std::nullopt);

  // The owner's delete removes the plugin, its roles and its project bindings together.
  r = service_.delete_plugin(ctx_, org_, alice_.uin, secret.public_id, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->operation, "deleted");
  auto bound = db::is_plugin_bound_to_project(ctx_, db_, project.id, secret.id);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(*bound);
  EXPECT_TRUE(roles_of(secret).empty());
  r = service_.delete_plugin(ctx_, org_, alice_.uin, secret.public_id, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPluginNotFound));
}

// The expected orders must hold in both dialects, so a list can't lean on one database's default
// row order.
INSTANTIATE_TEST_SUITE_P(Dialects, CatalogueReads, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
