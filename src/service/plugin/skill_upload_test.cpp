/*
 * Exercises adding a Skill end to end, against a real database and a local file store in a
 * temporary directory, and checks the parser of GitHub links by itself. The fixture puts a file
 * into the store as a member would, adds it through the service by its id, then follows the
 * published revision's definition back to the stored archive to see what was kept. Counting
 * artifact uploads tells a reused package from a second copy. The database tests run once per SQL
 * dialect, and a local fake HTTP server takes the place of GitHub.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/response/error_map.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "service/definition/plugin_definition.hpp"
#include "infra/filestore/filestore.hpp"
#include "service/plugin/skill_github.hpp"
#include "service/plugin/test_support.hpp"
#include "skill/archive/zip_reader.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::service::plugin {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
namespace filestore = infra::filestore;
using test::Member;
using test::skill_md;
using test::stored_zip;

// Adds a file store, one organisation and one member to the database fixture. Tests compare
// results through the helpers below, which read back from the database and the store rather than
// trusting the service's answer.
class SkillUploadIntegration : public test::PluginDbTest {
 protected:
  // The base comes first because make_org and add_member write to the database it opens and
  // migrates. The organisation precedes the member, whose link row needs its id.
  void SetUp() override {
    PluginDbTest::SetUp();
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (dir_path() / "store").string();
    auto st = filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();
    org_ = make_org("acme");
    alice_ = add_member(org_, "alice");
  }

  // Created on first use and kept for the rest of the test, so the file store and the GitHub
  // import's temporary files share one directory.
  std::filesystem::path dir_path() {
    if (!tmp_) {
      auto d = ::malvoss::testing::TempDir::create("plugin-store");
      EXPECT_TRUE(d);
      tmp_.emplace(std::move(*d));
    }
    return tmp_->path();
  }

  // A file a member uploaded before naming it.
  std::string upload(const std::string& original_name, const std::string& bytes) {
    filestore::UploadParams p;
    p.data = bytes;
    p.filename = original_name;
    // add_skill_plugin judges the file by this name, so a test picks the zip or document branch
    // through its ending.
    p.original_name = original_name;
    p.mime_type = "application/octet-stream";
    p.org_id = org_;
    p.owner_id = alice_.uin;
    p.object_key = "uploads/" + platform::crypto::uuid_v4();
    // Neither this purpose nor the MIME type above matches a standard package, so a file uploaded
    // here is stored again even if its bytes are already standard.
    p.purpose = "attachment";
    auto f = filestore::upload(ctx_, db_, p);
    EXPECT_TRUE(f) << f.error().message();
    return f ? f->public_id : std::string();
  }

  Result<AddSkillPluginResponse> add_file(const std::string& id) {
    AddSkillPluginRequest r;
    r.mode = "file";
    // The blanks around the id check that the service trims it.
    r.file_upload_id = "  " + id + " ";
    return service_.add_skill_plugin(ctx_, org_, alice_.uin, &r);
  }

  std::int64_t artifact_uploads() {
    auto n = sql::count<types::FileUpload>(ctx_, db_, sql::where("purpose = ?", {"artifact"}));
    EXPECT_TRUE(n);
    // On a failed count, -1 cannot be mistaken for an expected number of uploads.
    return n ? *n : -1;
  }

  // Goes through the plugin row because the current revision is looked up from it, not from the
  // public id.
  types::PluginRevision current_revision(const std::string& public_id) {
    auto p = db::get_plugin_by_public_id(ctx_, db_, org_, public_id);
    EXPECT_TRUE(p && *p);
    auto r = db::get_current_plugin_revision(ctx_, db_, &**p);
    EXPECT_TRUE(r && *r);
    return **r;
  }

  // The names inside the package the revision's definition names.
  std::vector<std::string> stored_entries(const types::PluginRevision& rev) {
    // The path is definition text, then artifact, then upload id, then archive bytes, so this also
    // proves that the published definition leads to a file that can be opened.
    auto artifact = definition::artifact_from_definition("skill", rev.definition.text);
    EXPECT_TRUE(artifact && *artifact);
    auto opened = filestore::open_file_by_public_id(ctx_, db_, org_, (*artifact)->file_upload_id);
    EXPECT_TRUE(opened) << opened.error().message();
    std::string bytes;
    char buf[4096];
    for (;;) {
      auto n = opened->body->read(std::span<char>(buf, sizeof buf));
      // A read error ends the loop just as the end of the file does; a cut archive would then show
      // up when the reader opens it or in the names compared.
      if (!n || *n == 0) break;
      bytes.append(buf, *n);
    }
    auto reader = skill::archive::ZipReader::open(bytes);
    EXPECT_TRUE(reader);
    std::vector<std::string> names;
    // Names keep the reader's order, and the tests compare them in that order.
    for (const auto& e : reader->entries()) names.push_back(e.name);
    return names;
  }

  std::optional<::malvoss::testing::TempDir> tmp_;
  // Both are set in SetUp and used by the helpers as the caller's organisation and identity.
  std::uint64_t org_ = 0;
  Member alice_;
};

// One story in order: the upload counts and revision numbers checked later depend on the steps
// before them.
TEST_P(SkillUploadIntegration, FolderPackageStandardisedStoredAndRepublished) {
  // The README lies outside the folder that holds SKILL.md, so it must be dropped, and the
  // my-skill/ prefix must go: my-skill/ref/a.txt ends up as ref/a.txt.
  const std::string raw = stored_zip({{"README.md", "top"},
                                      {"my-skill/SKILL.md", skill_md("my-skill")},
                                      {"my-skill/ref/a.txt", "a"}});
  // The upper-case ending checks that the extension is matched in any case.
  const std::string id = upload("My-Skill.ZIP", raw);
  auto created = add_file(id);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->operation, "created");
  EXPECT_EQ(created->plugin.code, "my-skill");
  EXPECT_EQ(created->plugin.name, "my-skill");
  EXPECT_EQ(created->plugin.description, "A skill named my-skill");
  ASSERT_TRUE(created->plugin.permission);
  EXPECT_EQ(created->plugin.permission->role, "owner");
  // The first publish gives revision 1, the base for the unchanged and updated checks below.
  EXPECT_EQ(created->plugin.current_revision, 1);
  const auto rev1 = current_revision(created->plugin.public_id);
  EXPECT_EQ(stored_entries(rev1), (std::vector<std::string>{"SKILL.md", "ref/a.txt"}));
  EXPECT_EQ(artifact_uploads(), 1);
  auto artifact = definition::artifact_from_definition("skill", rev1.definition.text);
  ASSERT_TRUE(artifact && *artifact);
  // The revision must name the standardised copy, not the raw upload the member sent.
  EXPECT_NE((*artifact)->file_upload_id, id);
  EXPECT_EQ((*artifact)->content_type, "application/zip");
  auto stored = db::get_file_upload_by_public_id(ctx_, db_, org_, (*artifact)->file_upload_id);
  ASSERT_TRUE(stored && *stored);
  // Named after the manifest, not after My-Skill.ZIP.
  EXPECT_EQ((*stored)->original_name, "my-skill.zip");
  // The definition and the upload row record digest and size separately, so both pairs are
  // compared.
  EXPECT_EQ((*stored)->sha256, (*artifact)->sha256);
  EXPECT_EQ((*artifact)->size_bytes, (*stored)->file_size);
  EXPECT_TRUE((*stored)->storage_uri.find("plugins/" + std::to_string(org_) + "/skills/") != std::string::npos);

  // The same upload again: a second stored copy, nothing published.
  auto again = add_file(id);
  // The raw upload has purpose attachment, so the reuse check fails and the count rises from 1 to
  // 2; the package content is the same, so the operation is unchanged.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->operation, "unchanged");
  EXPECT_EQ(artifact_uploads(), 2);
  // The stored standard package itself is reused.
  auto reuse = add_file((*artifact)->file_upload_id);
  // This works only if standardising a standard package gives the same bytes back: digest and size
  // must match the recorded ones for the count to stay at 2.
  ASSERT_TRUE(reuse) << reuse.error().message();
  EXPECT_EQ(reuse->operation, "unchanged");
  EXPECT_EQ(artifact_uploads(), 2);

  // A changed package is the next revision.
  auto changed = add_file(upload("my-skill.zip", stored_zip({{"SKILL.md", skill_md("my-skill", "Better.")}})));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->operation, "updated");
  // Revision 2, not 4: the two unchanged adds in between did not use up a number.
  EXPECT_EQ(changed->plugin.current_revision, 2);

  // A lone document, its name ending in upper-case .MD, becomes a package of its own.
  auto doc = add_file(upload("Notes.MD", skill_md("9tools")));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->operation, "created");
  // The code comes from the frontmatter, not from the file name Notes, and may start with a digit.
  EXPECT_EQ(doc->plugin.code, "9tools");
  EXPECT_EQ(stored_entries(current_revision(doc->plugin.public_id)), (std::vector<std::string>{"SKILL.md"}));
}

// Each case must fail with its exact message, carry the invalid package mark and leave no plugin
// behind.
TEST_P(SkillUploadIntegration, CallerMistakesAreInvalidPackages) {
  struct Case {
    std::string name;
    AddSkillPluginRequest req;
    std::string message;
  };
  auto file = [](std::string id) { return AddSkillPluginRequest{"file", std::move(id), ""}; };
  // One character over the limit of 64.
  const std::string long_name(65, 'a');
  // The uploads happen while this table is built, so every file is in the store before the first
  // request is sent. The expected messages include the prefix of the step that refused, such as
  // validate SKILL.md or prepare Skill package.
  const std::vector<Case> cases = {
      {"mode", {"zip", "file_1", ""}, "mode must be file or github"},
      {"file with link", {"file", "file_1", "a/b"}, "file mode requires file_upload_id only"},
      {"github with file", {" github ", "file_1", "a/b"}, "github mode requires github_url only"},
      {"no file", {"file", "  ", ""}, "file_upload_id is required"},
      {"no such upload", file("file_missing"), "file not found"},
      {"text file", file(upload("skill.txt", skill_md("a"))),
       "skill package must be a .zip archive or a SKILL.md file"},
      {"name too long", file(upload("SKILL.md", skill_md(long_name))),
       "validate SKILL.md: skill name exceeds 64 characters"},
      {"name pattern", file(upload("SKILL.md", skill_md("My-Skill"))),
       "validate SKILL.md: invalid skill name: use lowercase letters, numbers, hyphens, dots, underscores; start "
       "with letter or digit"},
      {"no description", file(upload("SKILL.md", "---\nname: a\n---\nbody\n")),
       "validate SKILL.md: frontmatter must include description"},
      {"two documents", file(upload("x.zip", stored_zip({{"SKILL.md", skill_md("a")}, {"b/SKILL.md", skill_md("b")}}))),
       "prepare Skill package: zip contains duplicate SKILL.md"},
      {"not a zip", file(upload("x.zip", "plain")), "prepare Skill package: open zip: Not a zip archive"},
      {"no link", {"github", "", "  "}, "github_url is required"},
      {"other host", {"github", "", "https://gitlab.com/a/b"}, "unsupported GitHub URL host \"gitlab.com\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service_.add_skill_plugin(ctx_, org_, alice_.uin, &c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The text alone is not enough: the sentinel must survive the wrapping, and the answer's code
    // on the next line is checked alongside it.
    EXPECT_TRUE(r.error().is(ErrInvalidSkillPackage));
    EXPECT_EQ(plugin_error_map().answer(r.error()).code, 40001);
  }
  // A null request does not fit the table, which holds its requests by value.
  auto none = service_.add_skill_plugin(ctx_, org_, alice_.uin, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "add skill request is required");
  // Counts all plugins, so a case that failed only after writing its row would show here.
  auto count = sql::count<types::Plugin>(ctx_, db_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

// A GitHub archive as the web host serves it: everything under "<repo>-<ref>/".
std::string github_archive(const std::string& top, const std::string& skill_dir, const std::string& name) {
  // The README sits outside skill_dir, so an import that took the whole repository would be caught
  // by the entry names.
  return stored_zip({{top + "/README.md", "repo"},
                     {top + "/" + skill_dir + "/SKILL.md", skill_md(name)},
                     {top + "/" + skill_dir + "/scripts/run.sh", "echo hi"}});
}

TEST_P(SkillUploadIntegration, ImportsFromTheGitHubHost) {
  ::malvoss::testing::FakeHttpServer fake;
  // No branch "main": the import falls back to "master". The tag v1 exists only as a tag.
  fake.on("GET /acme/tools/archive/refs/heads/master.zip",
          ::malvoss::testing::FakeReply{200, {{"Content-Type", "application/zip"}},
                                        github_archive("tools-master", "skills/pdf", "pdf")});
  fake.on("GET /acme/tools/archive/refs/tags/v1.zip",
          ::malvoss::testing::FakeReply{200, {{"Content-Type", "application/zip"}},
                                        github_archive("tools-1", "skills/pdf", "pdf-v1")});
  // Set after the server has started, since its address holds the port. No request leaves the
  // machine for the web host.
  service_.github.github_host = fake.url();
  service_.github.raw_content_host = "raw.example.test";
  // The same directory that the scan at the end of the test looks through.
  service_.github.temp_dir = dir_path().string();

  // No ref is given, and the trailing SKILL.md is dropped, leaving skills/pdf as the directory to
  // import.
  AddSkillPluginRequest short_form{"github", "", "acme/tools/skills/pdf/SKILL.md"};
  auto master = service_.add_skill_plugin(ctx_, org_, alice_.uin, &short_form);
  ASSERT_TRUE(master) << master.error().message();
  EXPECT_EQ(master->operation, "created");
  EXPECT_EQ(master->plugin.code, "pdf");
  // Paths are relative to the skill directory: both tools-master/ and skills/pdf/ are gone.
  EXPECT_EQ(stored_entries(current_revision(master->plugin.public_id)),
            (std::vector<std::string>{"SKILL.md", "scripts/run.sh"}));

  // A tree link on the web host (any case, with its port) at the tag.
  AddSkillPluginRequest tree{"github", "", "HTTP://127.0.0.1:" + std::to_string(fake.port()) +
                                                "/acme/tools/tree/v1/skills/pdf?tab=readme"};
  auto tagged = service_.add_skill_plugin(ctx_, org_, alice_.uin, &tree);
  ASSERT_TRUE(tagged) << tagged.error().message();
  // Only the tag's archive holds the name pdf-v1, so the code shows which archive was used.
  EXPECT_EQ(tagged->plugin.code, "pdf-v1");
  std::vector<std::string> paths;
  // Both imports share this list, so it pins the order of attempts: main before master without a
  // ref, and a branch named v1 before the tag v1.
  for (const auto& r : fake.requests()) paths.push_back(r.path);
  EXPECT_THAT(paths, ::testing::ElementsAre("/acme/tools/archive/refs/heads/main.zip",
                                            "/acme/tools/archive/refs/heads/master.zip",
                                            "/acme/tools/archive/refs/heads/v1.zip",
                                            "/acme/tools/archive/refs/tags/v1.zip"));
  // The unpacked archives are gone.
  std::vector<std::string> left;
  // Looks only at direct children with this prefix, because the file store lives here too and is
  // meant to stay.
  for (const auto& e : std::filesystem::directory_iterator(dir_path())) {
    if (e.path().filename().string().starts_with("tovrin-skill-")) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty());
}

// Needs neither database nor server, so it is a plain test that runs once.
TEST(GitHubSkillLinks, FormsAndRefusals) {
  // An empty error means the link must parse; otherwise identifier and ref are not looked at.
  struct Case {
    std::string link;
    std::string identifier;
    std::string ref;
    std::string error;
  };
  // A repository root is written as owner/repo/. and a missing ref stays empty. The ref is a
  // single path segment: tree/feature/x/skills gives ref feature and directory x/skills, even if a
  // branch were called feature/x. Host case and port are ignored when matching, but error messages
  // repeat the host's case as typed.
  const std::vector<Case> cases = {
      {"owner/repo", "owner/repo/.", "", ""},
      {" owner/repo.git ", "owner/repo/.", "", ""},
      {"owner/repo/skills/pdf/skill.md", "owner/repo/skills/pdf", "", ""},
      {"https://github.com/owner/repo", "owner/repo/.", "", ""},
      {"https://www.github.com/owner/repo.git/", "owner/repo/.", "", ""},
      {"https://github.com/owner/repo/tree/v1.2", "owner/repo/.", "v1.2", ""},
      {"https://github.com/owner/repo/tree/v1.2/skills/pdf", "owner/repo/skills/pdf", "v1.2", ""},
      {"https://github.com/owner/repo/blob/v1.2/skills/pdf/SKILL.md", "owner/repo/skills/pdf", "v1.2", ""},
      {"https://GitHub.COM:8443/owner/repo/blob/main/SKILL.md#top", "owner/repo/.", "main", ""},
      {"https://github.com/owner/repo/tree/feature/x/skills", "owner/repo/x/skills", "feature", ""},
      {"https://raw.githubusercontent.com/owner/repo/main/SKILL.md", "owner/repo/.", "main", ""},
      {"https://raw.githubusercontent.com/owner/repo/main/a/b/SKILL.md", "owner/repo/a/b", "main", ""},
      {"https://github.com/owner/repo/blob/main/README.md", "", "", "GitHub blob/raw link must point to SKILL.md"},
      {"https://github.com/owner/repo/blob/main", "", "",
       "unsupported GitHub URL \"https://github.com/owner/repo/blob/main\": use a repository root, a tree link to a "
       "skill directory, or a blob link to SKILL.md"},
      {"https://github.com/owner/repo/issues", "", "",
       "unsupported GitHub URL \"https://github.com/owner/repo/issues\": use a repository root, a tree link to a "
       "skill directory, or a blob link to SKILL.md"},
      {"https://github.com/owner", "", "", "invalid GitHub URL \"https://github.com/owner\": expected owner/repo path"},
      {"https://raw.githubusercontent.com/owner/repo/SKILL.md", "", "",
       "invalid raw GitHub URL \"https://raw.githubusercontent.com/owner/repo/SKILL.md\": expected "
       "owner/repo/ref/path/SKILL.md"},
      {"https://GitLab.com:99/a/b", "", "", "unsupported GitHub URL host \"GitLab.com\""},
      {"owner", "", "", "invalid GitHub skill path \"owner\": expected owner/repo/path"},
      {"owner/ repo /", "owner/repo/.", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // The hosts are arguments, so the table does not depend on any service settings.
    auto r = parse_github_skill_import_url(c.link, "github.com", "raw.githubusercontent.com");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->identifier, c.identifier);
    EXPECT_EQ(r->ref, c.ref);
  }
}

// Gives each parameterised test its runs, one on PostgreSQL and one on SQLite; without it their
// bodies would not run.
INSTANTIATE_TEST_SUITE_P(Dialects, SkillUploadIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
