/*
 * Checks the seeding end to end: tests write small Skill folders into a temporary tree, run a sync
 * and then read back rows and stored objects. The fixture gives each test a migrated database and
 * a bucket of its own, and its server() and worker() helpers run a tree with the test's clock, so
 * times can be compared exactly. Many tests run several syncs in a row, where the order of file
 * changes, clock steps and runs is what is being tested. One test at the end only packs a folder
 * and needs no database.
 */
#include "service/plugin/skill_seed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/db/file_upload_dao.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "service/plugin/test_support.hpp"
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

// Replaces a file that already exists, which is how tests change a Skill between runs. The
// temporary stream closes at the end of the statement, so the bytes are written before a sync
// reads them.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Unlike the plain documents from skill_md(), this one carries a category and tags, so a test can
// follow them into the marketplace item.
std::string skill_with_meta(const std::string& name, const std::string& body = "Do it.") {
  return "---\nname: " + name + "\ndescription: About " + name +
         "\nmetadata:\n  category: tools\n  tags: [a, b]\n---\n" + body + "\n";
}

// The seeding against a migrated database with its file store on moto's S3.
class SkillSeedIntegration : public test::PluginDbTest {
 protected:
  void SetUp() override {
    PluginDbTest::SetUp();
    auto& moto = malvoss::testing::MotoServer::shared();
    // The process id and this counter keep buckets apart between processes and between tests: in
    // process 4242 the second test gets "seed-4242-1". An object left by one test therefore cannot
    // satisfy another.
    static int next = 0;
    const std::string bucket = "seed-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    ASSERT_TRUE(malvoss::testing::create_moto_bucket(moto.endpoint(), bucket));
    config::StorageConfig section;
    section.driver = "minio";
    section.endpoint = moto.endpoint();
    section.access_key = "testing";
    section.secret_key = "testing";
    section.region = "us-east-1";
    section.bucket = bucket;
    auto st = filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();
    auto d = malvoss::testing::TempDir::create("skill-seed");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    root_ = tmp_->path();
  }

  fs::path tree(const std::string& name) { return root_ / "backend" / "skills" / name; }

  // A run that fails as a whole is reported by the expectation and yields an empty report, so the
  // calling test goes on to its own checks instead of reading a missing value.
  BuiltinSkillSyncReport server(const std::string& source = "") {
    auto r = sync_builtin_server_skill_marketplace(ctx_, db_, source.empty() ? tree("server").string() : source,
                                                   &clock_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : BuiltinSkillSyncReport{};
  }
  BuiltinSkillSyncReport worker() {
    auto r = sync_builtin_worker_skills(ctx_, db_, tree("worker").string(), &clock_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : BuiltinSkillSyncReport{};
  }

  // Doubles as a check that the Skill exists; on a miss the test fails and gets an empty plugin.
  types::Plugin system_skill(const std::string& code) {
    auto p = db::get_system_plugin_by_code(ctx_, db_, kKindSkill, code);
    EXPECT_TRUE(p && *p) << code;
    return p && *p ? **p : types::Plugin{};
  }
  // Comparing these ids before and after a run shows whether a revision was written, even where
  // the report says "unchanged".
  std::vector<std::uint64_t> revision_ids(const types::Plugin& p) {
    auto r = sql::find<types::PluginRevision>(ctx_, db_, sql::where("plugin_id = ?", {p.id}));
    EXPECT_TRUE(r);
    std::vector<std::uint64_t> out;
    if (r) for (const auto& x : *r) out.push_back(x.id);
    return out;
  }
  // Sorted, because the query asks for no order and two lists are compared as a whole.
  std::vector<std::string> system_uploads() {
    auto r = sql::find<types::FileUpload>(ctx_, db_, sql::where("owner_scope = ?", {"system"}));
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r) for (const auto& f : *r) out.push_back(f.public_id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keyed by folder, so expected failures can be written as a map without regard to their order in
  // the report.
  static std::map<std::string, std::string> failures(const BuiltinSkillSyncReport& r) {
    std::map<std::string, std::string> out;
    for (const auto& f : r.failures) out[f.code] = f.err.message();
    return out;
  }

  // Has to stay alive for the whole test, as `root_` is a path inside it.
  std::optional<malvoss::testing::TempDir> tmp_;
  fs::path root_;
};

TEST_P(SkillSeedIntegration, ServerTreeSecondRunIsUnchangedAndAChangeIsUpdated) {
  write(tree("server") / "alpha" / "SKILL.md", skill_with_meta("alpha"));
  write(tree("server") / "alpha" / "docs" / "guide.md", "guide");
  write(tree("server") / "alpha" / ".hidden", "kept");
  write(tree("server") / "beta" / "SKILL.md", skill_md("beta"));
  // A document the standard form rewrites (line endings, blanks) is still unchanged next time.
  write(tree("server") / "gamma" / "SKILL.md", "---\r\nname: gamma  \r\ndescription: Windows lines\r\n---\r\n\r\nBody\r\n\r\n");
  write(tree("server") / "README.md", "a top-level file is skipped");
  write(tree("server") / ".git" / "SKILL.md", skill_md("git"));

  auto first = server();
  // alpha, beta and gamma count; the loose README.md and the .git folder do not, although the
  // latter holds a valid document.
  EXPECT_EQ(first.scanned, 3);
  EXPECT_EQ(first.created, 3);
  EXPECT_TRUE(first.failures.empty()) << first.failures.front().err.message();

  const auto alpha = system_skill("alpha");
  EXPECT_EQ(alpha.origin, "builtin");
  EXPECT_EQ(alpha.current_revision, 1u);
  auto item = db::get_plugin_marketplace_item_by_source(ctx_, db_, "builtin", "alpha");
  ASSERT_TRUE(item && *item);
  EXPECT_TRUE((*item)->public_id.starts_with("mkt_"));
  EXPECT_EQ((*item)->plugin_id, alpha.id);
  EXPECT_EQ((*item)->author, "Tovrin");
  EXPECT_EQ((*item)->status, "published");
  EXPECT_EQ((*item)->category, "tools");
  EXPECT_EQ(std::vector<std::string>((*item)->tags.begin(), (*item)->tags.end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*item)->verified);
  const auto first_published = (*item)->published_at;

  // The artifact is content-addressed, recorded and stored on S3.
  auto rev = db::get_current_plugin_revision(ctx_, db_, &alpha);
  // Follows the chain from the current revision through its definition to the artifact, and from
  // the artifact's digest to the upload record, which must be the one the definition names.
  ASSERT_TRUE(rev && *rev);
  auto artifact = definition::artifact_from_definition(kKindSkill, (*rev)->definition.text);
  ASSERT_TRUE(artifact && *artifact);
  auto upload = db::get_system_file_upload_by_sha256(ctx_, db_, (*artifact)->sha256);
  ASSERT_TRUE(upload && *upload);
  EXPECT_EQ((*upload)->public_id, (*artifact)->file_upload_id);
  EXPECT_EQ((*upload)->filename, "alpha-" + (*artifact)->sha256.substr(0, 12) + ".zip");
  EXPECT_EQ((*upload)->original_name, "alpha.zip");
  auto head = filestore::default_storage()->head_object(ctx_, filestore::default_bucket(),
                                                        "plugins/system/artifacts/" + (*artifact)->sha256 + ".zip");
  EXPECT_TRUE(head) << head.error().message();
  auto content = db::get_plugin_revision_content(ctx_, db_, (*rev)->id);
  ASSERT_TRUE(content && *content);
  std::vector<std::string> paths;
  for (const auto& f : (*content)->file_index) paths.push_back(f.path);
  // Byte order: '.' (0x2E) comes before 'S' (0x53), which comes before 'd' (0x64). The hidden file
  // is part of the package.
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "SKILL.md", "docs/guide.md"}));

  const auto revisions = revision_ids(alpha);
  const auto uploads = system_uploads();
  // Without this step a run that wrongly stamped published_at again would write the same time and
  // go unnoticed.
  clock_.advance(std::chrono::hours(1));
  auto second = server();
  EXPECT_EQ(second.scanned, 3);
  EXPECT_EQ(second.unchanged, 3);
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(revision_ids(alpha), revisions);
  EXPECT_EQ(system_uploads(), uploads);
  item = db::get_plugin_marketplace_item_by_source(ctx_, db_, "builtin", "alpha");
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->published_at, first_published);

  // Only a file beside the document changes, so the update has to come from the digest of the
  // whole package.
  write(tree("server") / "alpha" / "docs" / "guide.md", "a better guide");
  clock_.advance(std::chrono::hours(1));
  auto third = server();
  EXPECT_EQ(third.updated, 1);
  EXPECT_EQ(third.unchanged, 2);
  // Still the first revision after three runs. Its document is not in standard form, so each run
  // goes through full preparation and has to arrive at the same digest.
  EXPECT_EQ(system_skill("gamma").current_revision, 1u);
  EXPECT_EQ(system_skill("alpha").current_revision, 2u);
  item = db::get_plugin_marketplace_item_by_source(ctx_, db_, "builtin", "alpha");
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->published_at, clock_.now());
}

TEST_P(SkillSeedIntegration, EachBadSkillFailsAloneWithItsReason) {
  const auto dir = tree("server");
  write(dir / "good" / "SKILL.md", skill_md("good"));
  write(dir / "linked" / "SKILL.md", skill_md("linked"));
  // The link points to an existing regular file, so it can only be refused for being a link.
  fs::create_symlink(dir / "good" / "SKILL.md", dir / "linked" / "other.md");
  write(dir / "misnamed" / "SKILL.md", skill_md("someone-else"));
  write(dir / "huge" / "SKILL.md", skill_md("huge"));
  write(dir / "huge" / "big.bin", "");
  // Grows the empty file to one byte over the limit, 67108865 bytes, without writing them from the
  // test.
  fs::resize_file(dir / "huge" / "big.bin", kMaxBuiltinSkillBytes + 1);
  write(dir / "nested" / "inner" / "SKILL.md", skill_md("nested"));
  write(dir / "piped" / "SKILL.md", skill_md("piped"));
  // Opening a FIFO for reading waits for a writer, so this folder would hang the run if the type
  // were not checked before the read.
  ASSERT_EQ(::mkfifo((dir / "piped" / "queue").c_str(), 0600), 0);

  auto report = server();
  // Six folders: one is created and five fail, each with a reason of its own.
  EXPECT_EQ(report.scanned, 6);
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(failures(report), (std::map<std::string, std::string>{
                                  {"huge", "file \"big.bin\" exceeds size limit"},
                                  {"linked", "symbolic link \"other.md\" is not allowed"},
                                  {"misnamed", "SKILL.md name \"someone-else\" must match directory \"misnamed\""},
                                  {"nested", "root SKILL.md is required"},
                                  {"piped", "non-regular file \"queue\" is not allowed"},
                              }));
  // Called for its check alone: the good Skill exists although its neighbours failed.
  system_skill("good");
}

TEST_P(SkillSeedIntegration, WorkerSkillsAreArchivedAndRestored) {
  const auto dir = tree("worker");
  write(dir / "keep" / "SKILL.md", skill_md("keep"));
  write(dir / "gone" / "SKILL.md", skill_md("gone"));
  auto first = worker();
  EXPECT_EQ(first.created, 2);
  EXPECT_EQ(system_skill("gone").origin, "builtin_worker");

  // Moved out of the worker tree but kept with its content, so that the same folder can return
  // later.
  fs::rename(dir / "gone", root_ / "gone-away");
  auto second = worker();
  // Only "keep" is scanned now. Archiving has no counter in the report, so the status below is
  // what shows it.
  EXPECT_EQ(second.unchanged, 1);
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(system_skill("gone").status, "archived");
  // Taken while the Skill is archived, to show further down that restoring it adds no revision.
  const auto revisions = revision_ids(system_skill("gone"));

  fs::rename(root_ / "gone-away", dir / "gone");
  // A Skill that fails this run is still current and is not archived.
  write(dir / "keep" / "SKILL.md", skill_md("renamed"));
  auto third = worker();
  EXPECT_EQ(third.restored, 1);
  EXPECT_EQ(failures(third),
            (std::map<std::string, std::string>{{"keep", "SKILL.md name \"renamed\" must match directory \"keep\""}}));
  // The folder came back with the same content, so its digest matches the current revision and
  // only the status had to change.
  EXPECT_EQ(system_skill("gone").status, "active");
  EXPECT_EQ(revision_ids(system_skill("gone")), revisions);
  EXPECT_EQ(system_skill("keep").status, "active");
}

TEST_P(SkillSeedIntegration, OneCodeInBothTreesIsAConflict) {
  write(tree("server") / "shared" / "SKILL.md", skill_md("shared"));
  write(tree("worker") / "shared" / "SKILL.md", skill_md("shared"));
  // The order decides who is refused: the server tree comes first and owns the code, so the worker
  // run fails and leaves the origin alone.
  EXPECT_EQ(server().created, 1);
  EXPECT_EQ(failures(worker()),
            (std::map<std::string, std::string>{
                {"shared", "worker skill code \"shared\" conflicts with existing server builtin skill"}}));
  EXPECT_EQ(system_skill("shared").origin, "builtin");
}

// A recorded artifact of the same digest that is not a usable zip of that size is refused, and
// the Skill fails alone; one that is, is reused.
TEST_P(SkillSeedIntegration, RecordedArtifactsAreReusedOnlyWhenUsable) {
  write(tree("worker") / "odd" / "SKILL.md", skill_md("odd"));
  write(tree("worker") / "fine" / "SKILL.md", skill_md("fine"));
  // Plants an upload record before the first run. The folder is really packed, so digest and size
  // are those the sync will look up, and only the MIME type differs between the two cases.
  auto record = [&](const std::string& name, const std::string& mime) {
    auto pkg = package_builtin_skill_directory((tree("worker") / name).string());
    ASSERT_TRUE(pkg) << pkg.error().message();
    types::FileUpload f;
    f.public_id = "file_" + name;
    f.owner_scope = "system";
    f.filename = name + ".zip";
    f.mime_type = mime;
    f.file_size = static_cast<std::int64_t>(pkg->archive.size());
    // No object is stored there. Reuse is decided from the record's status, type and size, not
    // from the bytes behind it.
    f.storage_uri = "s3://elsewhere/" + name;
    f.sha256 = pkg->sha256;
    f.purpose = "artifact";
    // Upper case on purpose of the check: the status is compared without regard to case, so "fine"
    // is still reusable.
    f.status = "ACTIVE";
    ASSERT_TRUE(db::create_file_upload(ctx_, db_, f));
  };
  record("odd", "text/plain");
  record("fine", "application/zip");
  auto report = worker();
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(failures(report),
            (std::map<std::string, std::string>{
                {"odd", "store system Skill artifact: content-addressed system artifact is not reusable"}}));
  const auto fine = system_skill("fine");
  auto rev = db::get_current_plugin_revision(ctx_, db_, &fine);
  ASSERT_TRUE(rev && *rev);
  auto artifact = definition::artifact_from_definition(kKindSkill, (*rev)->definition.text);
  ASSERT_TRUE(artifact && *artifact);
  // The published revision points to the planted record, so no second upload was made for the same
  // digest.
  EXPECT_EQ((*artifact)->file_upload_id, "file_fine");
}

TEST_P(SkillSeedIntegration, RunsThatCannotStart) {
  // A default Db is not open, which is checked before the tree is looked for. The clock is left
  // out here, so its null default is used.
  auto no_db = sync_builtin_server_skill_marketplace(ctx_, sql::Db{}, tree("server").string());
  ASSERT_FALSE(no_db);
  EXPECT_EQ(no_db.error().message(), "database is required");
  // A tree that cannot be found keeps the resolver's error.
  auto missing = sync_builtin_worker_skills(ctx_, db_, (root_ / "nowhere").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "built-in skills directory not found");
}

// Two instances seeding one database at once (the process lock bypassed) end in one plugin, one
// item and one artifact.
TEST_P(SkillSeedIntegration, ConcurrentSeedersEndInTheSameRows) {
  const auto dir = tree("server") / "racer";
  write(dir / "SKILL.md", skill_with_meta("racer"));
  // Sized before the threads start, so each one writes only its own element and needs no lock.
  std::vector<Result<std::string>> ops(2, std::string());
  {
    // The inner block ends the threads' life: a std::jthread joins when destroyed, so both results
    // are complete before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // Each thread has its own service object; what they share is the database, the clock and
        // the folder.
        PluginServiceImpl s;
        s.db = db_;
        s.clock = &clock_;
        ops[i] = s.sync_builtin_skill(ctx_, dir.string(), "racer");
      });
    }
  }
  std::multiset<std::string> got;
  for (const auto& op : ops) {
    ASSERT_TRUE(op) << op.error().message();
    got.insert(*op);
  }
  // At least one run must have inserted the item. What the other reports depends on the timing, so
  // it is not pinned down.
  EXPECT_TRUE(got.contains("created")) << *ops[0] << " " << *ops[1];
  auto plugins = sql::find<types::Plugin>(ctx_, db_, sql::where("code = ?", {"racer"}));
  ASSERT_TRUE(plugins);
  ASSERT_EQ(plugins->size(), 1u);
  // Still revision 1, so the slower run did not publish the same content a second time.
  EXPECT_EQ((*plugins)[0].current_revision, 1u);
  auto items = sql::find<types::PluginMarketplaceItem>(ctx_, db_, sql::where("source_ref = ?", {"racer"}));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(system_uploads().size(), 1u);
}

TEST(PackageBuiltinSkillDirectory, AFileOfExactlyTheLimitIsAccepted) {
  auto d = malvoss::testing::TempDir::create("skill-pack");
  ASSERT_TRUE(d);
  write(d->path() / "SKILL.md", skill_md("big"));
  write(d->path() / "data.bin", "");
  // The file is filled with zero bytes, which compress to a small fraction. The input is exactly
  // at the limit of 67108864 bytes while the archive stays far below the same limit.
  fs::resize_file(d->path() / "data.bin", kMaxBuiltinSkillBytes);
  auto first = package_builtin_skill_directory(d->path().string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->manifest.name, "big");
  // Packing is deterministic: the same folder, the same digest.
  auto again = package_builtin_skill_directory(d->path().string());
  ASSERT_TRUE(again);
  // The syncs compare digests from separate runs, so a digest that varied for the same folder
  // would publish a new revision each time.
  EXPECT_EQ(again->sha256, first->sha256);
}

// Runs each TEST_P above once per database, since transactions, duplicate keys and concurrent
// writers behave differently in the two.
INSTANTIATE_TEST_SUITE_P(Dialects, SkillSeedIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
