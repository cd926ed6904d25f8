// The official marketplace, its installs and the Skill download answer, on a tree seeded by the
// built-in Skill sync with its packages on moto's S3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/db/file_upload_dao.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/http/http_client.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "service/plugin/marketplace.hpp"
#include "service/plugin/skill_seed.hpp"
#include "service/plugin/test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/moto_objects.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::service::plugin {
namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;
namespace db = infra::db;
namespace filestore = infra::filestore;
using test::skill_md;

// Gives each test its own storage bucket, Skill tree and two organisations. Tests publish through
// `seed`, act through the service and then check the rows directly, so both the answers and the
// stored state are covered.
class MarketplaceIntegration : public test::PluginDbTest {
 protected:
  void SetUp() override {
    PluginDbTest::SetUp();
    auto& moto = malvoss::testing::MotoServer::shared();
    // The storage server is shared by the tests, so the process id and this counter keep buckets
    // apart: process 1234 uses "mkt-1234-0", then "mkt-1234-1".
    static int next = 0;
    const std::string bucket = "mkt-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    ASSERT_TRUE(malvoss::testing::create_moto_bucket(moto.endpoint(), bucket));
    config::StorageConfig section;
    section.driver = "minio";
    section.endpoint = moto.endpoint();
    section.access_key = "testing";
    section.secret_key = "testing";
    section.region = "us-east-1";
    section.bucket = bucket;
    // The file store is set up anew for each test, which points later uploads and downloads at the
    // new bucket.
    ASSERT_TRUE(filestore::init(&section));
    auto d = malvoss::testing::TempDir::create("mkt");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    // Alice and Bob share an organisation, so one can observe what the other installed; the second
    // organisation shows what an outsider sees.
    org_ = make_org("acme");
    other_org_ = make_org("other");
    alice_ = add_member(org_, "alice");
    bob_ = add_member(org_, "bob");
    carol_ = add_member(other_org_, "carol");
  }

  // Writes (or rewrites) a server-tree Skill and seeds the tree: a new revision when changed.
  void seed(const std::string& code, const std::string& body = "Do it.") {
    const fs::path dir = tmp_->path() / "server" / code;
    fs::create_directories(dir);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the sync reads it.
    std::ofstream(dir / "SKILL.md", std::ios::binary) << skill_md(code, body);
    // Moves time on so that successive seeds do not carry the same timestamp.
    clock_.advance(std::chrono::seconds(1));
    // The whole tree is synced each time, so Skills seeded earlier are read again along with the
    // new one.
    auto r = sync_builtin_server_skill_marketplace(ctx_, db_, (tmp_->path() / "server").string(), &clock_);
    ASSERT_TRUE(r) << r.error().message();
    // The sync can succeed as a whole and still report single Skills that failed, so both are
    // checked.
    ASSERT_TRUE(r->failures.empty()) << r->failures.front().err.message();
  }

  types::PluginMarketplaceItem item(const std::string& code) {
    // Looks the item up by its source and not by its publication state, so a test can still get
    // the id of an item it has set to draft.
    auto i = db::get_plugin_marketplace_item_by_source(ctx_, db_, "builtin", code);
    EXPECT_TRUE(i && *i) << code;
    // A missing item is recorded as a failure, and an empty one is returned so that the test can
    // run on without dereferencing nothing.
    return i && *i ? **i : types::PluginMarketplaceItem{};
  }

  std::map<std::string, OfficialPluginMarketplaceItemView> listed(std::uint64_t org,
                                                                  ListOfficialPluginMarketplaceItemsRequest req = {}) {
    auto r = service_.list_official_plugin_marketplace_items(ctx_, org, &req);
    EXPECT_TRUE(r) << r.error().message();
    std::map<std::string, OfficialPluginMarketplaceItemView> out;
    // Keyed by code for direct access; the order of the answer is lost here, which is why the
    // ordering test calls the service itself.
    if (r) for (auto& v : r->items) out.emplace(v.code, v);
    return out;
  }

  InstallOfficialPluginResponse install(std::uint64_t org, std::uint64_t uin, const std::string& code) {
    // The blanks around the id check on each install that the service trims it.
    auto r = service_.install_official_plugin(ctx_, org, uin, " " + item(code).public_id + " ");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : InstallOfficialPluginResponse{};
  }

  PluginInstallationStatusResponse status(std::uint64_t org, std::uint64_t uin, const std::string& code) {
    PluginIdentityRequest req{"skill", code};
    auto r = service_.get_plugin_installation_status(ctx_, org, uin, &req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PluginInstallationStatusResponse{};
  }

  types::Plugin org_skill(std::uint64_t org, const std::string& code) {
    auto p = db::get_organization_plugin_by_identity(ctx_, db_, org, "skill", code);
    EXPECT_TRUE(p && *p) << code;
    return p && *p ? **p : types::Plugin{};
  }

  std::vector<std::int64_t> revision_numbers(const types::Plugin& p) {
    // Reads the revision table and not the Skill's current pointer, so superseded revisions are
    // counted too. The query names no order, hence the sort below.
    auto r = sql::find<types::PluginRevision>(ctx_, db_, sql::where("plugin_id = ?", {p.id}));
    EXPECT_TRUE(r);
    std::vector<std::int64_t> out;
    if (r) for (const auto& x : *r) out.push_back(x.revision);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The system upload behind a seeded Skill's current package.
  types::FileUpload system_upload(const std::string& code) {
    // Follows the chain from the system plugin to its current revision, to the package named in
    // the definition and finally to the upload row.
    auto p = db::get_system_plugin_by_code(ctx_, db_, "skill", code);
    EXPECT_TRUE(p && *p);
    auto rev = db::get_current_plugin_revision(ctx_, db_, &**p);
    EXPECT_TRUE(rev && *rev);
    auto artifact = definition::artifact_from_definition("skill", (*rev)->definition.text);
    EXPECT_TRUE(artifact && *artifact);
    auto u = db::get_system_file_upload_by_public_id(ctx_, db_, (*artifact)->file_upload_id);
    EXPECT_TRUE(u && *u);
    return **u;
  }

  std::optional<malvoss::testing::TempDir> tmp_;
  std::uint64_t org_ = 0, other_org_ = 0;
  test::Member alice_, bob_, carol_;
};

// Follows one Skill through install, repeat, update, deletion and restore. Two numberings run side
// by side: the source's revisions in the marketplace and the revisions of the organisation's copy.
TEST_P(MarketplaceIntegration, InstallUpdateAndVersions) {
  // Seeding twice puts the source at revision 2 while the copy will start at 1, so an answer that
  // mixes up the two numbers is noticed.
  seed("alpha", "one");
  seed("alpha", "two");
  auto views = listed(org_);
  ASSERT_TRUE(views.contains("alpha"));
  EXPECT_FALSE(views["alpha"].installed);
  EXPECT_EQ(views["alpha"].version, "2");
  EXPECT_TRUE(views["alpha"].marketplace_available);

  auto first = install(org_, alice_.uin, "alpha");
  EXPECT_EQ(first.operation, "installed");
  EXPECT_EQ(first.plugin.origin, "marketplace");
  EXPECT_EQ(first.plugin.visibility, "public");
  // The copy's numbering starts from its own empty revision list, although its source is at
  // revision 2.
  EXPECT_EQ(first.plugin.current_revision, 1);
  EXPECT_FALSE(first.plugin.permission);
  // Item, source revision and package all match the newest revision of the copy, so nothing is
  // appended.
  EXPECT_EQ(install(org_, alice_.uin, "alpha").operation, "already_current");

  // The source moves to revision 3 while the copy stays on what was taken from revision 2.
  seed("alpha", "three");
  views = listed(org_);
  const auto& v = views["alpha"];
  EXPECT_TRUE(v.installed);
  EXPECT_EQ(v.installed_plugin_id, first.plugin.public_id);
  // For an organisation with a copy, `version` is the source revision it was made from; what the
  // marketplace now offers is in `latest_version`.
  EXPECT_EQ(v.version, "2");
  EXPECT_EQ(v.latest_version, "3");
  EXPECT_TRUE(v.update_available);
  EXPECT_FALSE(v.organization_override);

  // The installer is shown the text it has installed, "two", not the newer one.
  auto one = service_.get_official_plugin_marketplace_item(ctx_, org_, item("alpha").public_id);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(one->content);
  EXPECT_EQ(one->content->version, "2");
  EXPECT_EQ(one->content->skill_md, "two");
  // An organisation without a copy sees the newest release of the same item.
  auto fresh = service_.get_official_plugin_marketplace_item(ctx_, other_org_, item("alpha").public_id);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->content->skill_md, "three");
  EXPECT_EQ(fresh->content->version, "3");

  // Asked as Bob although Alice installed it: the copy belongs to the organisation and is public
  // within it.
  auto st = status(org_, bob_.uin, "alpha");
  EXPECT_TRUE(st.installed);
  EXPECT_TRUE(st.marketplace_based);
  // Here the numberings part: the copy's own revision is 1, and the marketplace revision behind it
  // is 2.
  EXPECT_EQ(st.current_version, "1");
  EXPECT_EQ(st.installed_marketplace_version, "2");
  EXPECT_EQ(st.latest_marketplace_version, "3");
  EXPECT_TRUE(st.update_available);
  EXPECT_EQ(st.marketplace_item_id, item("alpha").public_id);

  // Kind and code are padded to check that this request is trimmed as well.
  PluginIdentityRequest latest_req{" skill ", " alpha "};
  auto latest = service_.get_official_plugin_latest_version(ctx_, &latest_req);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_TRUE(latest->available);
  EXPECT_EQ(latest->latest_version, "3");
  // An unknown code is a successful answer with `available` false, not an error.
  latest_req.code = "nowhere";
  latest = service_.get_official_plugin_latest_version(ctx_, &latest_req);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_FALSE(latest->available);

  // The front revision names source revision 2 and the item now offers 3, so the copy goes from
  // its own revision 1 to 2.
  auto updated = install(org_, alice_.uin, "alpha");
  EXPECT_EQ(updated.operation, "updated");
  EXPECT_EQ(updated.plugin.current_revision, 2);
  EXPECT_FALSE(status(org_, bob_.uin, "alpha").update_available);

  // A copy has no owner: no member may delete it.
  auto del = service_.delete_plugin(ctx_, org_, alice_.uin, first.plugin.public_id, {});
  ASSERT_FALSE(del);

  // A deleted copy is restored and always gets a new revision, even of the same source.
  auto gone = db::soft_delete_plugin(ctx_, db_, org_, first.plugin.public_id, alice_.uin);
  ASSERT_TRUE(gone && *gone);
  auto restored = install(org_, alice_.uin, "alpha");
  EXPECT_EQ(restored.operation, "updated");
  // The same public id shows that the deleted row was reused and no second one created.
  EXPECT_EQ(restored.plugin.public_id, first.plugin.public_id);
  // Revision 1 came from source 2, revision 2 from source 3, and revision 3 from source 3 once
  // more after the restore.
  EXPECT_EQ(revision_numbers(org_skill(org_, "alpha")), (std::vector<std::int64_t>{1, 2, 3}));
}

// Installing over a Skill the organisation wrote itself replaces its content and origin but must
// leave its visibility and roles alone.
TEST_P(MarketplaceIntegration, InstallOverTheOrganisationsOwnSkillKeepsItsAccess) {
  seed("alpha");
  auto own = make_plugin(org_, "alpha", "skill", "private", {{alice_.uin, "owner"}, {bob_.uin, "viewer"}});
  // This revision carries no source ids, so it cannot pass for a marketplace copy and the install
  // has to append revision 2.
  types::PluginRevision mine;
  mine.plugin_id = own.id;
  mine.revision = 1;
  mine.definition.text = R"({"schema":"skill/v1"})";
  ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, mine));
  ASSERT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, own.id, 1, alice_.uin));
  auto views = listed(org_);
  // Before the install the Skill only shares the item's code: it counts as the organisation's
  // override and not as an installed copy.
  EXPECT_TRUE(views["alpha"].organization_override);
  EXPECT_FALSE(views["alpha"].installed);

  auto r = install(org_, alice_.uin, "alpha");
  // The row already existed, so the operation is "updated" even though this is the first copy from
  // the marketplace.
  EXPECT_EQ(r.operation, "updated");
  const auto now = reload(own);
  EXPECT_EQ(now.origin, "marketplace");
  // A newly created copy would be public; this one keeps the visibility chosen by its owner.
  EXPECT_EQ(now.visibility, "private");
  EXPECT_EQ(now.name, item("alpha").name);
  EXPECT_EQ(now.current_revision, 2);
  EXPECT_EQ(roles_of(own), (std::map<std::uint64_t, std::string>{{alice_.uin, "owner"}, {bob_.uin, "viewer"}}));
}

// Items that are not live published Skills must all be answered with the same not-found error, so
// the caller cannot tell the cases apart.
TEST_P(MarketplaceIntegration, ItemsThatCannotBeInstalled) {
  seed("alpha");
  seed("beta");
  seed("gamma");
  ASSERT_TRUE(sql::update<types::PluginMarketplaceItem>(ctx_, db_, sql::where("code = ?", {"beta"}),
                                                        {sql::set("status", "draft")}));
  // The row is only marked deleted: the unscoped query further down still finds it.
  ASSERT_TRUE(sql::remove<types::PluginMarketplaceItem>(ctx_, db_, sql::where("code = ?", {"gamma"})));
  // An item of kind "mcp" behind its own system source.
  types::Plugin mcp;
  mcp.public_id = "plugin_sys_mcp";
  mcp.owner_scope = "system";
  mcp.code = "tool";
  mcp.kind = "mcp";
  mcp.name = "tool";
  mcp.origin = "builtin";
  ASSERT_TRUE(db::create_plugin(ctx_, db_, mcp));
  types::PluginMarketplaceItem mcp_item;
  mcp_item.public_id = "mkt_tool";
  // Uses the id that creating the plugin just filled in, so the plugin has to be stored first.
  mcp_item.plugin_id = mcp.id;
  mcp_item.kind = "mcp";
  mcp_item.code = "tool";
  mcp_item.source_type = "builtin";
  mcp_item.source_ref = "tool";
  ASSERT_TRUE(db::create_plugin_marketplace_item_if_absent(ctx_, db_, mcp_item));

  struct Case {
    std::string name, id;
  };
  for (const auto& c : std::vector<Case>{{"mcp", "mkt_tool"},
                                         {"unpublished", item("beta").public_id},
                                         {"deleted", "deleted"},
                                         {"blank", "  "}}) {
    std::string id = c.id;
    if (c.name == "deleted") {
      // The deleted item's id has to come from a query that includes deleted rows, so that the
      // service is given an id that really existed.
      auto i = sql::first<types::PluginMarketplaceItem>(ctx_, db_, [] {
        sql::Query q = sql::where("code = ?", {"gamma"});
        q.unscoped = true;
        return q;
      }());
      ASSERT_TRUE(i && *i);
      id = (*i)->public_id;
    }
    auto r = service_.install_official_plugin(ctx_, org_, alice_.uin, id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrPluginNotFound)) << c.name << ": " << r.error().message();
  }
}

// Makes two installed items unavailable in different ways, then compares what the installing
// organisation and another one can still see.
TEST_P(MarketplaceIntegration, WithdrawnAndBrokenItemsStayOnlyWithTheirInstallers) {
  seed("alpha");
  seed("beta");
  install(org_, alice_.uin, "alpha");
  install(org_, alice_.uin, "beta");
  const auto beta_id = item("beta").public_id;
  // Alpha is withdrawn by deleting its item. Beta's item stays, but its package upload is deleted
  // below, so its source no longer validates.
  ASSERT_TRUE(sql::remove<types::PluginMarketplaceItem>(ctx_, db_, sql::where("code = ?", {"alpha"})));
  const auto upload = system_upload("beta");
  ASSERT_TRUE(sql::remove<types::FileUpload>(ctx_, db_, sql::where("id = ?", {upload.id})));

  auto mine = listed(org_);
  ASSERT_TRUE(mine.contains("alpha"));
  // The installed copy does not depend on the item being live, so it stays listed but is marked as
  // not available.
  EXPECT_TRUE(mine["alpha"].installed);
  EXPECT_FALSE(mine["alpha"].marketplace_available);
  ASSERT_TRUE(mine.contains("beta"));
  EXPECT_FALSE(mine["beta"].marketplace_available);
  // Without a valid source there is no release to update to, while the version still comes from
  // the copy.
  EXPECT_FALSE(mine["beta"].update_available);
  EXPECT_EQ(mine["beta"].version, "1");
  // The filter applies to withdrawn items too.
  ListOfficialPluginMarketplaceItemsRequest filtered;
  filtered.keyword = "BET";
  // The upper-case fragment matches "beta" regardless of case and drops "alpha", which leaves one
  // entry.
  EXPECT_EQ(listed(org_, filtered).size(), 1u);

  // This organisation installed neither item, so neither the list nor a direct request by id may
  // reveal them.
  EXPECT_TRUE(listed(other_org_).empty());
  auto hidden = service_.get_official_plugin_marketplace_item(ctx_, other_org_, beta_id);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().is(ErrPluginNotFound));
  // The same id that was refused above is served to the organisation that holds a copy, with the
  // content of that copy.
  auto shown = service_.get_official_plugin_marketplace_item(ctx_, org_, beta_id);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_TRUE(shown->installed);
  ASSERT_TRUE(shown->content);
  EXPECT_EQ(shown->content->version, "1");
}

// Checks the default and the maximum page size, and that items published at the same moment come
// in order of their public id.
TEST_P(MarketplaceIntegration, ListLimitsAndOrderOfEqualTimes) {
  seed("alpha");
  const auto up = system_upload("alpha");
  // All the generated Skills share this one real package, so each passes source validation without
  // an upload of its own.
  auto def = skill_package_definition(up.public_id, up.sha256, up.file_size);
  ASSERT_TRUE(def);
  // An hour ahead of the clock, so these items are newer than "alpha" and fill the page before it.
  const auto published = clock_.now() + std::chrono::hours(1);
  // One more than the largest page of 150, so the cap has something to cut off.
  for (int i = 0; i < 151; ++i) {
    types::Plugin p;
    p.public_id = fmt::format("plugin_sys_{:03}", i);
    p.owner_scope = "system";
    p.code = fmt::format("s{:03}", i);
    p.kind = "skill";
    p.name = p.code;
    p.origin = "builtin";
    ASSERT_TRUE(db::create_plugin(ctx_, db_, p));
    types::PluginRevision r;
    r.plugin_id = p.id;
    r.revision = 1;
    r.definition.text = *def;
    r.published_by_type = "system";
    ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, r));
    ASSERT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, p.id, 1, 0));
    types::PluginMarketplaceItem it;
    // 37 and 151 share no factor, so the ids run through 000 to 150 once each but out of step with
    // insertion: i = 1 gives 037, i = 4 gives 148, i = 5 gives 034. Rows returned in insertion
    // order would fail the sort check.
    it.public_id = fmt::format("mkt_{:03}", (i * 37) % 151);
    it.plugin_id = p.id;
    it.kind = "skill";
    it.code = p.code;
    it.source_type = "test";
    it.source_ref = p.code;
    it.published_at = published;
    ASSERT_TRUE(db::create_plugin_marketplace_item_if_absent(ctx_, db_, it));
  }
  // A limit of 0 stands for the default of 50, and 300 is cut to 150.
  for (const auto& [limit, want] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 50}, {300, 150}}) {
    ListOfficialPluginMarketplaceItemsRequest req;
    req.limit = limit;
    auto r = service_.list_official_plugin_marketplace_items(ctx_, org_, &req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->items.size(), want) << limit;
    std::vector<std::string> ids;
    for (const auto& v : r->items) ids.push_back(v.public_id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Together with the sort check this shows that the page starts at the lowest id and not
    // somewhere in the middle.
    EXPECT_EQ(ids.front(), "mkt_000");
  }
}

TEST_P(MarketplaceIntegration, InstallationStatusEdges) {
  seed("alpha");
  // The Skill has the item's code but is private to Bob, so for Alice it must not count as
  // installed.
  make_plugin(org_, "alpha", "skill", "private", {{bob_.uin, "owner"}});
  auto st = status(org_, alice_.uin, "alpha");
  EXPECT_FALSE(st.installed) << "another member's private Skill";
  EXPECT_TRUE(st.marketplace_available);

  auto half = make_plugin(org_, "half", "skill", "public", {{alice_.uin, "owner"}});
  types::PluginRevision r;
  r.plugin_id = half.id;
  r.revision = 1;
  r.definition.text = R"({"schema":"skill/v1"})";
  // Sets the item id but leaves out the source revision id. A marketplace copy needs both, so the
  // status request must fail instead of reporting a half-known origin.
  r.source_marketplace_item_id = item("alpha").id;
  ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, r));
  ASSERT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, half.id, 1, alice_.uin));
  PluginIdentityRequest req{"skill", "half"};
  auto bad = service_.get_plugin_installation_status(ctx_, org_, alice_.uin, &req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "installed plugin marketplace lineage is incomplete");
}

// Covers the two refusals of the automatic install, then two workers racing for the same missing
// Skill.
TEST_P(MarketplaceIntegration, AutomaticInstalls) {
  seed("alpha");
  // Worker 0 is refused although "alpha" exists, because the identity check comes before the lock
  // and the lookups.
  auto zero = service_.try_auto_install_skill(ctx_, org_, "alpha", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "worker identity is required");
  auto none = service_.try_auto_install_skill(ctx_, org_, "nope", 7);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(skill "nope" not found in marketplace)");

  // Holds both threads until each is ready, so that their calls overlap as far as possible.
  std::barrier start(2);
  std::vector<Status> results(2);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes to its own element of a vector sized beforehand, so the results need no
      // lock; they are read only after the joins.
      results[i] = service_.try_auto_install_skill(ctx_, org_, "alpha", 7 + i);
    });
  }
  for (auto& t : workers) t.join();
  // The worker that comes second must succeed too: it finds the copy already there and has nothing
  // to do.
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  const auto copy = org_skill(org_, "alpha");
  // A single revision proves that the copy was made once. Either worker may have won, so only the
  // publisher's type is checked below and not its id.
  EXPECT_EQ(revision_numbers(copy), (std::vector<std::int64_t>{1}));
  auto rev = db::get_current_plugin_revision(ctx_, db_, &copy);
  ASSERT_TRUE(rev && *rev);
  EXPECT_EQ((*rev)->published_by_type, "worker");
}

// Runs each test of this fixture once on PostgreSQL and once on SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, MarketplaceIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

// ---- Skill download URLs ----

class SkillDownloadIntegration : public MarketplaceIntegration {
 protected:
  // An organisation Skill whose package is the organisation's own upload.
  types::Plugin own_skill(const std::string& code, const std::string& visibility,
                          const std::vector<std::pair<std::uint64_t, std::string>>& roles) {
    // The code goes into both the SKILL.md and the extra file, so packages of different Skills
    // have different hashes and a swapped download is noticed.
    auto pkg = test::package_of(skill_md(code), {{"notes.txt", "notes of " + code}});
    filestore::UploadParams up;
    up.data = pkg.zip;
    up.filename = code + ".zip";
    up.mime_type = "application/zip";
    up.org_id = org_;
    up.owner_id = alice_.uin;
    up.object_key = "skills/" + code + ".zip";
    up.purpose = "skill_package";
    auto f = filestore::upload(ctx_, db_, up);
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return {};
    // The hash recorded for the upload must equal the package's own, because the definition below
    // names the latter and a mismatch would get the Skill skipped.
    EXPECT_EQ(f->sha256, pkg.sha256);
    auto p = make_plugin(org_, code, "skill", visibility, roles);
    types::PluginRevision r;
    r.plugin_id = p.id;
    r.revision = 1;
    r.definition.text = *skill_package_definition(f->public_id, pkg.sha256, static_cast<std::int64_t>(pkg.zip.size()));
    EXPECT_TRUE(db::create_plugin_revision(ctx_, db_, r));
    EXPECT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, p.id, 1, alice_.uin));
    // Kept so that a test can later change the upload row behind a given Skill.
    uploads_[code] = *f;
    // `p` was read before the current revision was set, so the row is fetched again.
    return reload(p);
  }

  Result<ResolveSkillDownloadURLsResponse> resolve(std::string_view kind, std::uint64_t id,
                                                   const ResolveSkillDownloadURLsRequest& req) {
    return service_.resolve_skill_download_urls(ctx_, org_, kind, id, &req);
  }

  // Keeps the order of the answer, so comparing the result also checks that the Skills come sorted
  // by code.
  std::vector<std::string> codes_of(const ResolveSkillDownloadURLsResponse& r) {
    std::vector<std::string> out;
    for (const auto& s : r.skills) out.push_back(s.code);
    return out;
  }

  // Every URL fetched with a plain GET gives the package its entry names.
  void expect_packages_match(const ResolveSkillDownloadURLsResponse& r) {
    // The requests below carry nothing but the URL, so the URL alone must be enough for the store
    // to hand out the package.
    platform::http::Client client(platform::http::ClientOptions{.proxy = {}});
    for (const auto& s : r.skills) {
      platform::http::Request get;
      get.url = s.download_url;
      auto resp = client.send(ctx_, get);
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200) << s.code;
      EXPECT_EQ(platform::crypto::sha256_hex(resp->body), s.sha256) << s.code;
    }
  }

  types::Project make_project(const std::string& id) {
    types::Project p;
    p.public_id = id;
    p.org_id = org_;
    p.owner_id = alice_.uin;
    p.name = id;
    EXPECT_TRUE(db::create_project(ctx_, db_, p));
    return p;
  }

  // The uploads made by own_skill, by Skill code.
  std::map<std::string, types::FileUpload> uploads_;
};

// Sends a mix of usable, forbidden and broken Skills as a member, then as a worker. Unusable
// entries are left out with a warning and do not fail the request.
TEST_P(SkillDownloadIntegration, MembersGetWhatTheyMayUseAndWorkersGetInstalls) {
  seed("alpha");
  own_skill("open", "public", {{alice_.uin, "owner"}});
  own_skill("mine", "private", {{alice_.uin, "owner"}});
  auto bobs = own_skill("bobs", "private", {{bob_.uin, "owner"}});
  own_skill("tampered", "public", {{alice_.uin, "owner"}});
  own_skill("inactive", "public", {{alice_.uin, "owner"}});
  // Changes only the upload row, so its hash no longer agrees with the one in the Skill's
  // definition.
  ASSERT_TRUE(sql::update<types::FileUpload>(ctx_, db_, sql::where("id = ?", {uploads_["tampered"].id}),
                                             {sql::set("sha256", std::string(64, 'f'))}));
  ASSERT_TRUE(sql::update<types::FileUpload>(ctx_, db_, sql::where("id = ?", {uploads_["inactive"].id}),
                                             {sql::set("status", "archived")}));
  // The binding links Bob's private Skill to the project, which is what later lets a worker on
  // that project have it.
  auto project = make_project("prj_run");
  types::ProjectPluginBinding b;
  b.project_id = project.id;
  b.plugin_id = bobs.id;
  b.config.text = "{}";
  ASSERT_TRUE(db::create_project_plugin_binding(ctx_, db_, b));

  ResolveSkillDownloadURLsRequest req;
  // "open" appears twice with different padding and must come back once. "alpha" exists only in
  // the marketplace, where a member's request does not fetch it.
  req.skill_codes = {" open", "mine", "bobs", "tampered", "inactive", "alpha", "open "};
  req.project_id = "prj_run";  // ignored for members
  req.actor_uin = bob_.uin;    // ignored for members
  {
    ::malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
    auto r = resolve("user", alice_.uin, req);
    ASSERT_TRUE(r) << r.error().message();
    // Bob's Skill is refused to Alice, two have bad uploads and "alpha" is not installed, which
    // leaves two entries sorted by code.
    EXPECT_EQ(codes_of(*r), (std::vector<std::string>{"mine", "open"}));
    expect_packages_match(*r);
    const auto text = logs.text();
    // The logged actor is Alice, the caller, although the request named Bob.
    EXPECT_NE(text.find(fmt::format("skip Skill download URL: permission denied code=bobs caller_kind=user "
                                    "actor_uin={} project_id=prj_run",
                                    alice_.uin)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("code=tampered error=Skill artifact SHA-256 does not match definition"), std::string::npos);
    EXPECT_NE(text.find("code=inactive error=Skill artifact is not active"), std::string::npos);
  }
  EXPECT_FALSE(db::get_organization_plugin_by_identity(ctx_, db_, org_, "skill", "alpha")->has_value())
      << "members never install";

  // Bob may not have alice's private Skill; made public, he may.
  ResolveSkillDownloadURLsRequest just_mine;
  just_mine.skill_codes = {"mine"};
  // A refusal shows as an empty list in a successful answer, not as an error.
  auto denied = resolve("user", bob_.uin, just_mine);
  ASSERT_TRUE(denied);
  EXPECT_TRUE(denied->skills.empty());
  auto mine = org_skill(org_, "mine");
  ASSERT_TRUE(db::set_plugin_visibility(ctx_, db_, db::unscoped, mine.id, "public"));
  auto served = resolve("user", bob_.uin, just_mine);
  ASSERT_TRUE(served);
  EXPECT_EQ(codes_of(*served), (std::vector<std::string>{"mine"}));

  // A worker at actor 0 gets the project's Skill and the marketplace's, installed on the way.
  ResolveSkillDownloadURLsRequest run;
  // One Skill reached through the project binding, one to be installed on the way and one that
  // exists nowhere.
  run.skill_codes = {"bobs", "alpha", "ghost"};
  run.project_id = " prj_run ";
  ::malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
  auto r = resolve("worker", 9, run);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(codes_of(*r), (std::vector<std::string>{"alpha", "bobs"}));
  expect_packages_match(*r);
  // The inner quotes are escaped because the message is itself quoted in the log line.
  EXPECT_NE(logs.text().find(R"(auto-install skill \"ghost\" failed: skill \"ghost\" not found in marketplace)"),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(org_skill(org_, "alpha").origin, "marketplace");
}

// The two limits count differently: Skill codes after trimming and removing duplicates, connector
// references as they were sent.
TEST_P(SkillDownloadIntegration, RequestLimits) {
  ResolveSkillDownloadURLsRequest req;
  for (int i = 0; i < 101; ++i) req.skill_codes.push_back(fmt::format("c{}", i));
  auto r = resolve("user", alice_.uin, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "at most 100 skill_codes are allowed");

  // Keeps c0 to c99 and adds padded repeats of c0 to c49: 150 entries but only 100 distinct codes,
  // which is allowed.
  req.skill_codes.resize(100);
  for (int i = 0; i < 50; ++i) req.skill_codes.push_back(fmt::format(" c{} ", i));
  r = resolve("user", alice_.uin, req);
  EXPECT_TRUE(r) << r.error().message();

  ResolveSkillDownloadURLsRequest refs;
  // All 101 references are identical and are still refused, so duplicates do count towards this
  // limit.
  refs.connector_skills.assign(101, ConnectorSkillRef{"plugin_same", 1});
  r = resolve("worker", 9, refs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "at most 100 connector_skills are allowed");
  EXPECT_FALSE(service_.resolve_skill_download_urls(ctx_, org_, "user", alice_.uin, nullptr));
}

// Resolves the Skill packaged inside a connector. The connector's revision must lead back to a
// system template revision, and only workers are served.
TEST_P(SkillDownloadIntegration, ConnectorSkillsForWorkersOnly) {
  seed("alpha");
  const auto up = system_upload("alpha");
  const std::string def = fmt::format(
      R"({{"schema":"connector/v1","channel":"docs","mode":"skill_only","auth":{{"type":"none"}},)"
      R"("skill":{{"code":"docs-skill","revision":4,"artifact":{{"file_upload_id":"{}","sha256":"{}","size_bytes":{}}}}}}})",
      up.public_id, platform::to_upper(up.sha256), up.file_size);
  types::Plugin tmpl;
  tmpl.public_id = "plugin_tmpl_docs";
  tmpl.owner_scope = "system";
  tmpl.code = "docs";
  tmpl.kind = "mcp";
  tmpl.name = "docs";
  tmpl.origin = "builtin_connector";
  ASSERT_TRUE(db::create_plugin(ctx_, db_, tmpl));
  types::PluginRevision tr;
  tr.plugin_id = tmpl.id;
  tr.revision = 1;
  tr.definition.text = def;
  ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, tr));

  auto conn = make_plugin(org_, "docs_conn", "mcp", "private", {{alice_.uin, "owner"}});
  types::PluginRevision cr;
  cr.plugin_id = conn.id;
  cr.revision = 1;
  cr.definition.text = def;
  // The link from the organisation's connector to the template revision; the connector below
  // differs by lacking it.
  cr.source_plugin_revision_id = tr.id;
  ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, cr));
  ASSERT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, conn.id, 1, alice_.uin));
  // A connector whose revision names no template is refused silently.
  auto loose = make_plugin(org_, "loose_conn", "mcp", "private", {{alice_.uin, "owner"}});
  types::PluginRevision lr = cr;
  // Clears the id copied from `cr`, so that this is stored as a new row and not under an id
  // already taken.
  lr.id = 0;
  lr.plugin_id = loose.id;
  lr.source_plugin_revision_id.reset();
  ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, lr));
  ASSERT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, loose.id, 1, alice_.uin));

  ResolveSkillDownloadURLsRequest req;
  // In order: a revision the connector does not have, an empty id, the connector without a
  // template, and the same valid reference twice, once padded. Only that last pair may give an
  // entry, and only one.
  req.connector_skills = {{conn.public_id, 2}, {"", 1}, {loose.public_id, 1}, {" " + conn.public_id, 1},
                          {conn.public_id, 1}};
  auto r = resolve("worker", 9, req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(codes_of(*r), (std::vector<std::string>{"docs-skill"}));
  // The number comes from the Skill inside the definition, not from the connector's own revision
  // 1.
  EXPECT_EQ(r->skills[0].revision, 4);
  EXPECT_EQ(r->skills[0].sha256, up.sha256);
  expect_packages_match(*r);

  // The same request from a member succeeds but yields nothing, even though Alice owns the
  // connector.
  r = resolve("user", alice_.uin, req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->skills.empty());
}

// Parameterised tests belong to the fixture they name, so this derived one needs its own
// instantiation; the marketplace tests are not run again through it.
INSTANTIATE_TEST_SUITE_P(Dialects, SkillDownloadIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
