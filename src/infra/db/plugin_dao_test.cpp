/*
 * Exercises the plugin catalogue functions against the database the fixture opens, once on
 * Postgres and once on SQLite. Rows are written with the catalogue's own create functions, apart
 * from the permission resources and role bindings, which are inserted directly, and then read back
 * through the lookups, lists and run inputs. Expected lists are compared as ordered codes, so
 * sorting is tested along with filtering. Creating a revision and making it current are separate
 * steps, and many cases depend on the two disagreeing. Steps within a test build on one another:
 * archiving, deleting and restoring change what later checks may find.
 */
#include "infra/db/plugin_dao.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "infra/db/test_support.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using ::testing::HasSubstr;
using types::Plugin;
using types::PluginRevision;
using types::PluginRevisionContent;
using types::ProjectPluginBinding;

// The dialect is the test parameter. Helpers and test bodies share the inherited ctx_ and db_, so
// a row a helper writes is visible to the next call. plugin and revision report a failed insert
// with EXPECT and still return their row, so the first reported failure is the one to look at.
class PluginDaoIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("plugin_dao");
    // The two permission tables belong here as well: grant writes them, and the viewer conditions
    // and list_plugin_viewer_roles read them.
    migrate<Plugin, PluginRevision, PluginRevisionContent, ProjectPluginBinding, types::Resource,
            types::ResourceBinding>();
  }

  // The defaults make a skill of organisation 1 and leave scope and visibility empty, so
  // create_plugin has to fill in the scope. A system plugin needs both org 0 and scope "system";
  // one without the other is refused.
  Plugin plugin(std::string code, std::string kind = "skill", std::string visibility = "",
                std::uint64_t org = 1, std::string scope = "") {
    Plugin p;
    // Has to come before `code` is moved from below. The organisation is part of the id:
    // plugin("writer") gets "plugin_writer_1", and the same code in organisation 2 would end in
    // "_2".
    p.public_id = "plugin_" + code + "_" + std::to_string(org);
    p.owner_scope = std::move(scope);
    p.org_id = org;
    p.code = std::move(code);
    p.kind = std::move(kind);
    // Reads p.code because the parameter has been moved from by now. The keyword case "of s"
    // relies on this wording: it matches "name of seen" and "name of shared".
    p.name = "name of " + p.code;
    p.visibility = std::move(visibility);
    auto st = create_plugin(ctx_, db_, p);
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }

  // The member's role on the plugin's resource (created on first use).
  void grant(const Plugin& p, std::uint64_t uin, std::string role) {
    // A plugin has one resource here, however many members hold roles on it. The second grant on
    // "shared" finds the resource the first one made and adds just a binding.
    auto r = sql::first<types::Resource>(ctx_, db_, sql::where("biz_id = ? AND type = 'plugin'", {p.id}));
    ASSERT_TRUE(r);
    std::uint64_t resource_id = *r ? (*r)->id : 0;
    if (!*r) {
      types::Resource res;
      res.org_id = p.org_id;
      res.type = "plugin";
      res.biz_id = p.id;
      ASSERT_TRUE(sql::create(ctx_, db_, res));
      resource_id = res.id;
    }
    types::ResourceBinding b;
    b.org_id = p.org_id;
    b.resource_id = resource_id;
    b.uin = uin;
    b.role = std::move(role);
    // ASSERT leaves this helper, not the test that called it, so after a failed grant the caller
    // goes on without the role.
    ASSERT_TRUE(sql::create(ctx_, db_, b));
  }

  // Does not touch the plugin's current revision; a test that wants the number to be current calls
  // set_plugin_current_revision too. A revision created with an empty status counts as published,
  // as the highest-published lookup later shows.
  PluginRevision revision(const Plugin& p, std::int64_t number, std::string status = "",
                          bool from_marketplace = false) {
    PluginRevision r;
    r.plugin_id = p.id;
    r.revision = number;
    r.status = std::move(status);
    // The number goes into the JSON, so revision 2 holds {"schema":"skill/v1","rev":2}. MCP
    // plugins get the same schema text.
    r.definition.text = R"({"schema":"skill/v1","rev":)" + std::to_string(number) + "}";
    if (from_marketplace) {
      r.source_marketplace_item_id = 70;
      r.source_plugin_revision_id = 71;
    }
    auto st = create_plugin_revision(ctx_, db_, r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // Keeps the order of the rows, so comparing the result with a literal list also checks the
  // query's ordering.
  static std::vector<std::string> codes(const std::vector<Plugin>& rows) {
    std::vector<std::string> out;
    for (const auto& p : rows) out.push_back(p.code);
    return out;
  }
};

TEST_P(PluginDaoIntegration, OwnerScopesLookupsAndLifecycle) {
  // The first case shows that the empty scope is replaced before the check: its message names
  // "organization", not an empty string. "team" fails although its org_id is non-zero, because
  // just the two known scopes are accepted.
  struct Case {
    std::string scope;
    std::uint64_t org;
    std::string err;
  } cases[] = {
      {"", 0, "invalid plugin owner scope \"organization\" for org_id 0"},
      {"system", 5, "invalid plugin owner scope \"system\" for org_id 5"},
      {"team", 5, "invalid plugin owner scope \"team\" for org_id 5"},
      {"organization", 0, "invalid plugin owner scope \"organization\" for org_id 0"},
  };
  for (const auto& c : cases) {
    Plugin p;
    // The cases can share one public id and code because each insert is refused, so no row is left
    // for the next one to collide with.
    p.public_id = "plugin_bad";
    p.owner_scope = c.scope;
    p.org_id = c.org;
    p.code = "bad";
    p.kind = "skill";
    auto st = create_plugin(ctx_, db_, p);
    ASSERT_FALSE(st) << c.scope;
    EXPECT_EQ(st.error().message(), c.err);
  }
  // Must run before the fixtures below are inserted; a count above zero would mean a refused
  // plugin had been written.
  auto n = sql::count<Plugin>(ctx_, db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  auto org = plugin("writer");
  EXPECT_EQ(org.owner_scope, "organization");
  auto sys_b = plugin("b-sys", "skill", "", 0, "system");
  auto sys_a = plugin("a-sys", "skill", "", 0, "system");
  // No revision row with number 3 exists. The active system list below still returns b-sys, so it
  // looks at the number on the plugin and not at the revision itself.
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, sys_b.id, 3, 9));

  auto by_public = get_plugin_by_public_id(ctx_, db_, 1, org.public_id);
  ASSERT_TRUE(by_public && *by_public);
  // The helper sets neither status nor origin, so both values are defaults. System plugins get the
  // same origin, which is why the lists below ask for "org".
  EXPECT_EQ((*by_public)->status, "active");
  EXPECT_EQ((*by_public)->origin, "org");
  EXPECT_FALSE(*get_plugin_by_public_id(ctx_, db_, 2, org.public_id));
  EXPECT_FALSE(*get_plugin_by_public_id(ctx_, db_, 0, sys_a.public_id));  // system plugins are not the org's
  auto system = get_system_plugin_by_code(ctx_, db_, "skill", "a-sys");
  ASSERT_TRUE(system && *system);
  EXPECT_EQ((*system)->id, sys_a.id);

  auto all = list_system_plugins_by_origin(ctx_, db_, "skill", "org");
  ASSERT_TRUE(all);
  EXPECT_EQ(codes(*all), (std::vector<std::string>{"a-sys", "b-sys"}));
  auto active = list_active_system_plugins_by_origin(ctx_, db_, "skill", "org");
  ASSERT_TRUE(active);
  EXPECT_EQ(codes(*active), std::vector<std::string>{"b-sys"});  // the only one with a current revision

  // Archive hides it from the identity lookup; soft delete only once, and only for the org's own.
  ASSERT_TRUE(archive_plugin(ctx_, db_, unscoped, org.id));
  EXPECT_FALSE(*get_organization_plugin_by_identity(ctx_, db_, 1, "skill", "writer"));
  EXPECT_EQ((*get_plugin_by_id(ctx_, db_, unscoped, org.id))->status, "archived");
  // The order of the pairs matters: the second call finds the row already deleted by the first.
  // The plugin is archived at this point, so the first `true` also shows that deletion does not
  // require an active status.
  for (auto [public_id, want] : {std::pair{org.public_id, true}, std::pair{org.public_id, false},
                                 std::pair{sys_a.public_id, false}}) {
    auto deleted = soft_delete_plugin(ctx_, db_, 1, public_id, 7);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, want) << public_id;
  }
  // `unscoped` lifts the organisation condition, not the one on live rows, so a soft-deleted
  // plugin stays hidden here.
  EXPECT_FALSE(*get_plugin_by_id(ctx_, db_, unscoped, org.id));
  // The row is both archived and deleted. The identity lookup wants a live, active plugin, so
  // finding it again proves that one call undid both; updated_by goes from the deleter's 7 to 8.
  ASSERT_TRUE(restore_plugin(ctx_, db_, unscoped, org.id, 8));
  auto back = get_organization_plugin_by_identity(ctx_, db_, 1, "skill", "writer");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->updated_by, 8u);

  // Zeros have to be written like other values. The row held revision 3 and updated_by 9 from
  // above, so an update that skipped zero fields would leave those behind.
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, sys_b.id, 0, 0));
  auto cleared = get_plugin_by_id(ctx_, db_, unscoped, sys_b.id);
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*cleared)->current_revision, 0);
  EXPECT_EQ((*cleared)->updated_by, 0u);
}

TEST_P(PluginDaoIntegration, ListPluginsByRelationAndFilters) {
  // Most plugins below have an empty visibility, which behaves as private: the "another viewer"
  // case does not list "mine" or "seen" for member 11. "foreign" is public but belongs to
  // organisation 2, so no list may contain it.
  const std::uint64_t me = 10, other = 11;
  auto pub = plugin("pub", "skill", "public");
  auto mine = plugin("mine");
  auto shared = plugin("shared");
  auto theirs = plugin("theirs");
  auto seen = plugin("seen");
  auto mcp_mine = plugin("mcp-mine", "mcp");
  auto mcp_admin = plugin("mcp-admin", "mcp");
  auto foreign = plugin("foreign", "skill", "public", 2);
  grant(mine, me, "owner");
  grant(shared, me, "owner");
  // This second binding is what puts "shared" under the "shared" relation. "mine" has just its
  // owner's binding and is therefore missing there.
  grant(shared, other, "viewer");
  grant(theirs, other, "owner");
  grant(seen, me, "viewer");
  grant(mcp_mine, me, "owner");
  grant(mcp_admin, me, "admin");
  (void)pub, (void)foreign;

  // A revision from the marketplace as the current one of "pub".
  revision(pub, 1, "", true);
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, pub.id, 1, 0));
  // Archived plugins are still live rows: "theirs" stays in the unfiltered list and drops out when
  // a status filter or viewer condition excludes it.
  ASSERT_TRUE(archive_plugin(ctx_, db_, unscoped, theirs.id));

  // Wanted codes stand in kind, then code order, so "mcp" rows precede "skill" rows. Offset 2 with
  // limit 2 skips mcp-admin and mcp-mine and yields mine and pub; offset 6 leaves the last of
  // seven.
  struct Case {
    const char* what;
    // Fields not named keep their "no condition" defaults. The padded " admin " and " mcp " show
    // that relation and kind are trimmed before use.
    PluginListFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"no viewer: every live plugin",
       {},
       {"mcp-admin", "mcp-mine", "mine", "pub", "seen", "shared", "theirs"}},
      {"owner", {.viewer_uin = me, .relation = "owner"}, {"mcp-mine", "mine", "shared"}},
      {"admin", {.viewer_uin = me, .relation = " admin "}, {"mcp-admin"}},
      {"viewer", {.viewer_uin = me, .relation = "viewer"}, {"seen"}},
      {"shared", {.viewer_uin = me, .relation = "shared"}, {"mcp-mine", "pub", "seen", "shared"}},
      {"default", {.viewer_uin = me, .relation = ""}, {"mcp-mine", "mine", "pub", "seen", "shared"}},
      {"unknown relation is the default", {.viewer_uin = me, .relation = "friends"},
       {"mcp-mine", "mine", "pub", "seen", "shared"}},
      {"another viewer", {.viewer_uin = other}, {"pub", "shared", "theirs"}},
      {"kind", {.kind = " mcp "}, {"mcp-admin", "mcp-mine"}},
      {"status", {.status = "archived"}, {"theirs"}},
      {"keyword", {.keyword = "of s"}, {"seen", "shared"}},
      {"without marketplace-based", {.exclude_marketplace_based = true},
       {"mcp-admin", "mcp-mine", "mine", "seen", "shared", "theirs"}},
      {"offset and limit", {.offset = 2, .limit = 2}, {"mine", "pub"}},
      {"offset alone", {.offset = 6}, {"theirs"}},
  };
  for (const auto& c : cases) {
    auto got = list_plugins(ctx_, db_, 1, c.filter);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(codes(*got), c.want) << c.what;
  }

  // Member 10 holds no role on "theirs", so that id is absent from the result rather than mapped
  // to an empty role.
  std::vector<std::uint64_t> ids = {mine.id, shared.id, theirs.id, mcp_admin.id};
  auto roles = list_plugin_viewer_roles(ctx_, db_, 1, me, ids);
  ASSERT_TRUE(roles) << roles.error().message();
  EXPECT_EQ(*roles, (std::map<std::uint64_t, std::string>{{mine.id, "owner"}, {shared.id, "owner"},
                                                           {mcp_admin.id, "admin"}}));
  auto none = list_plugin_viewer_roles(ctx_, db_, 1, 0, ids);
  ASSERT_TRUE(none && none->empty());
  // The same member and ids under organisation 2 find nothing, because grant stored the bindings
  // under the plugin's own organisation, 1.
  auto other_org = list_plugin_viewer_roles(ctx_, db_, 2, me, ids);
  ASSERT_TRUE(other_org && other_org->empty());
}

TEST_P(PluginDaoIntegration, ListPluginsVisibilityMatrix) {
  const std::uint64_t me = 10, other = 11;
  // Each plugin with the viewer's role and another member's role on it (empty: none), and the
  // relations under which the viewer sees it.
  struct Row {
    std::string code, kind, visibility, mine, others;
    // For a private skill, "shared" needs a role of the viewer plus some admin or viewer binding:
    // s-priv-alone has just an owner and fails, while s-priv-admin passes on the viewer's own
    // admin binding. For MCP plugins an admin or viewer role counts under that exact relation and
    // not under "shared" or the default.
    std::set<std::string> seen_under;
  } rows[] = {
      {"s-pub", "skill", "public", "", "owner", {"shared", ""}},
      {"s-pub-own", "skill", "public", "owner", "", {"owner", "shared", ""}},
      {"s-priv-alone", "skill", "private", "owner", "", {"owner", ""}},
      {"s-priv-viewed", "skill", "private", "owner", "viewer", {"owner", "shared", ""}},
      {"s-priv-admined", "skill", "private", "owner", "admin", {"owner", "shared", ""}},
      {"s-priv-admin", "skill", "private", "admin", "owner", {"admin", "shared", ""}},
      {"s-priv-viewer", "skill", "private", "viewer", "owner", {"viewer", "shared", ""}},
      {"s-priv-theirs", "skill", "private", "", "owner", {}},
      {"m-priv-own", "mcp", "private", "owner", "", {"owner", "shared", ""}},
      {"m-priv-admin", "mcp", "private", "admin", "owner", {"admin"}},
      {"m-priv-viewer", "mcp", "private", "viewer", "owner", {"viewer"}},
  };
  // The public × mcp cells cannot exist: the table keeps every MCP plugin private.
  Plugin public_mcp;
  public_mcp.public_id = "plugin_m_pub";
  public_mcp.org_id = 1;
  public_mcp.code = "m-pub";
  public_mcp.kind = "mcp";
  public_mcp.visibility = "public";
  auto refused = create_plugin(ctx_, db_, public_mcp);
  ASSERT_FALSE(refused);
  // The check names the table constraint, so renaming it in the schema means changing this text.
  // It holds on both dialects because the database's error is passed through.
  EXPECT_THAT(refused.error().message(), HasSubstr("chk_plugin_mcp_private"));
  for (const auto& r : rows) {
    auto p = plugin(r.code, r.kind, r.visibility);
    if (!r.mine.empty()) grant(p, me, r.mine);
    if (!r.others.empty()) grant(p, other, r.others);
  }
  for (std::string relation : {"owner", "admin", "viewer", "shared", ""}) {
    std::vector<std::pair<std::string, std::string>> want;  // listed by kind, then code
    for (const auto& r : rows) {
      if (r.seen_under.contains(relation)) want.emplace_back(r.kind, r.code);
    }
    // Pairs compare by kind first and code second, the order list_plugins uses. For "shared",
    // m-priv-own therefore comes ahead of the skills.
    std::sort(want.begin(), want.end());
    std::vector<std::string> want_codes;
    for (auto& [kind, code] : want) want_codes.push_back(code);
    auto got = list_plugins(ctx_, db_, 1, {.viewer_uin = me, .relation = relation});
    ASSERT_TRUE(got) << relation << ": " << got.error().message();
    EXPECT_EQ(codes(*got), want_codes) << "relation \"" << relation << "\"";
  }
}

TEST_P(PluginDaoIntegration, RevisionsBindingsAndRunInputs) {
  auto writer = plugin("writer");
  auto reader = plugin("reader");
  auto mcp = plugin("search", "mcp");
  auto archived = plugin("old");
  auto no_rev = plugin("norev");
  // Writer's three revisions give three different answers: 1 is current, 2 is the highest
  // published, 3 is the highest of any status but a draft. A lookup that confuses these notions
  // returns the wrong row.
  auto w1 = revision(writer, 1);
  auto w2 = revision(writer, 2, "", true);
  revision(writer, 3, "draft");
  auto r1 = revision(reader, 1);
  revision(mcp, 1);
  revision(archived, 1);
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, writer.id, 1, 0));
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, reader.id, 1, 0));
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, mcp.id, 1, 0));
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, archived.id, 1, 0));
  // Points at revision 4, which is never created. The plugin still appears in the project's plugin
  // list but has to be left out of the snapshots.
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, no_rev.id, 4, 0));
  ASSERT_TRUE(archive_plugin(ctx_, db_, unscoped, archived.id));
  // The local copy dates from before the current revision was set. get_current_plugin_revision
  // takes the number from the struct it is given, so without this reload it would not look for
  // revision 1.
  writer = **get_plugin_by_id(ctx_, db_, unscoped, writer.id);

  // Revisions: by number, current, newest published per plugin, the organisation's list.
  auto current = get_current_plugin_revision(ctx_, db_, &writer);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->id, w1.id);
  Plugin unset = writer;
  unset.current_revision = 0;
  auto nothing = get_current_plugin_revision(ctx_, db_, &unset);
  ASSERT_TRUE(nothing && !*nothing);
  ASSERT_TRUE(get_current_plugin_revision(ctx_, db_, nullptr) && !*get_current_plugin_revision(ctx_, db_, nullptr));
  // 999 matches no plugin; unknown ids are left out of the map and cause no error, hence the size
  // of 2.
  std::vector<std::uint64_t> ids = {writer.id, reader.id, 999};
  auto newest = list_current_plugin_revisions_by_plugin_ids(ctx_, db_, ids);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ(newest->at(writer.id).id, w2.id);  // published and highest, though not current
  EXPECT_EQ(newest->at(reader.id).id, r1.id);
  auto listed = list_plugin_revisions(ctx_, db_, 1, writer.public_id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].revision, 3);
  EXPECT_EQ((*listed)[0].status, "draft");
  EXPECT_TRUE(list_plugin_revisions(ctx_, db_, 2, writer.public_id)->empty());
  auto by_id = get_plugin_revision_by_id(ctx_, db_, w2.id);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->source_marketplace_item_id, std::optional<std::uint64_t>(70));

  PluginRevisionContent content;
  content.plugin_revision_id = w1.id;
  content.schema = "skill/v1";
  content.entrypoint_path = "SKILL.md";
  ASSERT_TRUE(create_plugin_revision_content(ctx_, db_, content));
  auto got_content = get_plugin_revision_content(ctx_, db_, w1.id);
  ASSERT_TRUE(got_content && *got_content);
  EXPECT_EQ((*got_content)->entrypoint_path, "SKILL.md");
  // Content belongs to a single revision, not to the plugin: w2 has none although w1 of the same
  // plugin does.
  EXPECT_FALSE(*get_plugin_revision_content(ctx_, db_, w2.id));

  // Bindings of project 5.
  auto bind = [&](const Plugin& p, bool enabled) {
    ProjectPluginBinding b;
    b.project_id = 5;
    b.plugin_id = p.id;
    b.enabled = enabled;
    b.config.text = "{}";
    EXPECT_TRUE(create_project_plugin_binding(ctx_, db_, b));
  };
  // Reader fails by its disabled binding, archived by its status and no_rev by its missing
  // revision; writer and mcp meet all conditions for a run.
  bind(writer, true);
  bind(reader, false);
  bind(mcp, true);
  bind(archived, true);
  bind(no_rev, true);

  auto bound = is_plugin_bound_to_project(ctx_, db_, 5, writer.id);
  ASSERT_TRUE(bound && *bound);
  bound = is_plugin_bound_to_project(ctx_, db_, 5, reader.id);
  ASSERT_TRUE(bound && !*bound);  // disabled

  struct ListCase {
    std::string kind;
    std::vector<std::string> want;
  } lists[] = {{"", {"search", "norev", "writer"}}, {"skill", {"norev", "writer"}}};
  for (const auto& c : lists) {
    auto got = list_project_plugins(ctx_, db_, 1, 5, c.kind);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(codes(*got), c.want) << c.kind;
  }
  EXPECT_TRUE(list_project_plugins(ctx_, db_, 2, 5, "")->empty());

  auto snapshots = list_project_plugin_snapshots(ctx_, db_, 1, 5);
  ASSERT_TRUE(snapshots) << snapshots.error().message();
  ASSERT_EQ(snapshots->size(), 2u);  // "norev" has no current revision row
  EXPECT_EQ((*snapshots)[0].code, "search");
  EXPECT_EQ((*snapshots)[0].kind, "mcp");
  EXPECT_EQ((*snapshots)[1].plugin_public_id, writer.public_id);
  // The snapshot follows the current revision, 1, and not the published revision 2.
  EXPECT_EQ((*snapshots)[1].revision, 1);
  EXPECT_THAT((*snapshots)[1].definition.text, HasSubstr("skill/v1"));

  // This lookup takes no project, so reader is returned despite its disabled binding. "search" is
  // dropped for being an MCP plugin and "old" for being archived.
  std::vector<std::string> skill_codes = {"writer", "reader", "search", "old"};
  auto artifacts = list_current_skill_artifacts(ctx_, db_, 1, skill_codes);
  ASSERT_TRUE(artifacts) << artifacts.error().message();
  ASSERT_EQ(artifacts->size(), 2u);  // skills only, archived left out
  EXPECT_EQ((*artifacts)[0].code, "reader");
  EXPECT_EQ((*artifacts)[1].code, "writer");
  // Writer's current revision is w1, which has no marketplace source; a value of 70 here would
  // mean w2 had been picked.
  EXPECT_FALSE((*artifacts)[1].source_marketplace_item_id);
  EXPECT_TRUE(list_current_skill_artifacts(ctx_, db_, 1, {})->empty());

  // Removing bindings.
  auto removed = remove_project_plugin_binding(ctx_, db_, 5, writer.id);
  ASSERT_TRUE(removed && *removed);
  removed = remove_project_plugin_binding(ctx_, db_, 5, writer.id);
  ASSERT_TRUE(removed && !*removed);
  // Takes no project id, so it removes the plugin's bindings wherever they are.
  ASSERT_TRUE(remove_project_plugin_bindings_by_plugin(ctx_, db_, mcp.id));
  auto left = list_project_plugins(ctx_, db_, 1, 5, "");
  ASSERT_TRUE(left);
  // Writer and search have just been removed, reader's binding is disabled and "old" is archived,
  // which leaves norev.
  EXPECT_EQ(codes(*left), std::vector<std::string>{"norev"});
}

// The publishers' identity lock sees deleted rows, newest first; the tolerant insert reports
// whether it wrote, and a lost race leaves the winner's row alone.
TEST_P(PluginDaoIntegration, IdentityLockAndTolerantInsert) {
  // The tolerant insert needs a unique index to run into. This one covers live organisation rows,
  // so a soft-deleted "pdf" does not block a new one, while a second live "pdf" does.
  ASSERT_TRUE(db_.exec(ctx_, "CREATE UNIQUE INDEX ux_t_org_code ON tovrin_plugin (org_id, kind, code) "
                              "WHERE owner_scope = 'organization' AND deleted_at IS NULL"));
  auto old = plugin("pdf");
  ASSERT_TRUE(soft_delete_plugin(ctx_, db_, 1, old.public_id, 9));
  Plugin fresh;
  fresh.public_id = "plugin_pdf_new";
  fresh.org_id = 1;
  fresh.code = "pdf";
  fresh.kind = "skill";
  fresh.name = "pdf";
  auto inserted = create_plugin_if_absent(ctx_, db_, fresh);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_TRUE(*inserted);
  Plugin again = fresh;
  // With the id cleared and a new public id, the identity index is the one left to refuse this
  // row, so `false` can be put down to it.
  again.id = 0;
  again.public_id = "plugin_pdf_other";
  inserted = create_plugin_if_absent(ctx_, db_, again);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_FALSE(*inserted);

  // The row lock lasts as long as the transaction, so the call is made on `tx`, not db_. The
  // lambda uses EXPECT because ASSERT returns without a value, which does not compile where a
  // Status is returned.
  platform::Status st = db_.transaction(ctx_, [&](const sql::Db& tx) -> platform::Status {
    auto locked = lock_plugin_identity(ctx_, tx, "organization", 1, "skill", "pdf");
    if (!locked) return platform::fail(locked.error());
    EXPECT_TRUE(*locked);
    // The deleted `old` has the same identity but a lower id, so the newer row must come back.
    if (*locked) EXPECT_EQ((*locked)->id, fresh.id);
    auto none = lock_plugin_identity(ctx_, tx, "organization", 2, "skill", "pdf");
    EXPECT_TRUE(none && !*none);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  // Now both "pdf" rows are deleted, so the next lock has to choose between deleted rows; the
  // higher id wins.
  ASSERT_TRUE(sql::update<Plugin>(ctx_, db_, sql::where("id = ?", {fresh.id}),
                                  {sql::set("deleted_at", platform::TimePoint{} + std::chrono::seconds(5))}));
  st = db_.transaction(ctx_, [&](const sql::Db& tx) -> platform::Status {
    auto locked = lock_plugin_identity(ctx_, tx, "organization", 1, "skill", "pdf");
    EXPECT_TRUE(locked && *locked && (*locked)->id == fresh.id) << "the newest deleted row";
    return {};
  });
  ASSERT_TRUE(st);

  // A binding removed from the project comes back enabled.
  ProjectPluginBinding b;
  b.project_id = 4;
  b.plugin_id = fresh.id;
  // Starts disabled so that the final check proves restoring also switches the binding on, rather
  // than just undeleting it.
  b.enabled = false;
  ASSERT_TRUE(create_project_plugin_binding(ctx_, db_, b));
  ASSERT_TRUE(remove_project_plugin_binding(ctx_, db_, 4, fresh.id));
  auto latest = get_latest_project_plugin_binding(ctx_, db_, 4, fresh.id);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, b.id);
  ASSERT_TRUE(restore_project_plugin_binding(ctx_, db_, unscoped, b.id, 12));
  auto bound = is_plugin_bound_to_project(ctx_, db_, 4, fresh.id);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(*bound);
}

// Without this the TEST_P bodies would not run. A test added to the fixture runs on both dialects,
// so its SQL and expected error texts have to hold for each.
INSTANTIATE_TEST_SUITE_P(Dialects, PluginDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
