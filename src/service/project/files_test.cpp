/*
 * Runs the file tree, the downads and the version operations against a test database and a file
 * store in a temporary directory, once for each SQL dialect. Files are added through the shared
 * fixture, and the service is then called as members with different rights. Most tests are tables
 * of cases whose expected value is either the content or the error text. Some tests delete rows
 * with plain SQL between two calls to show how the service answers when an upload or a permission
 * resource is gone.
 */
#include <gtest/gtest.h>

#include "infra/db/task_dao.hpp"
#include "platform/json/json.hpp"
#include "service/project/files_test_support.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::service::project {
namespace {

namespace sql = platform::sql;
using test::err_text;

class FilesTest : public test::ProjectFilesTest {
 protected:
  // The base fixture is set up first. The store is then created anew for each test, since the
  // service reads it through the process-wide default storage and not through an argument.
  void SetUp() override {
    ProjectFilesTest::SetUp();
    auto dir = testing::TempDir::create("project_files_store");
    ASSERT_TRUE(dir) << dir.error().message();
    // Held by the fixture so that the directory outlives SetUp and is there for as long as the
    // test reads from it.
    store_.emplace(std::move(*dir));
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (store_->path() / "store").string();
    section.base_url = "http://127.0.0.1:9";
    ASSERT_TRUE(infra::filestore::init(&section));
  }

  // Folds content and failure into one string, so a case table needs a single expected value for
  // both. Reading is capped at 1 << 20, which is 1048576 bytes, far above the few bytes stored
  // here.
  std::string read(Result<ProjectFileDownload> dl) {
    if (!dl) return dl.error().message();
    auto all = storage::read_all(*dl->body, 1 << 20);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : "";
  }
  // A missing list and an empty one look the same in the result, so a test that cares must check
  // the optional itself.
  static std::vector<std::string> paths(const std::optional<std::vector<FileTreeNode>>& nodes) {
    std::vector<std::string> out;
    if (nodes) {
      for (const auto& n : *nodes) out.push_back(n.path);
    }
    return out;
  }

  std::optional<testing::TempDir> store_;
};

// Covers the filters one at a time, then the cases that give null and those that give an error.
TEST_P(FilesTest, TreeFilters) {
  const auto p = stored(create(owner_, {user(alice_, "member")}));
  const auto other = stored(create(owner_, {}, "Other"));
  types::Task task;
  task.public_id = "task_files";
  task.org_id = 1;
  task.owner_id = owner_.uin();
  task.project_id = p.id;
  task.title = "files";
  ASSERT_TRUE(sql::create(ctx_, db_, task));
  types::Task foreign = task;
  // The copy was taken after the insert and carries the first task's id. It is cleared so that the
  // second insert gets a row of its own.
  foreign.id = 0;
  foreign.public_id = "task_foreign";
  foreign.project_id = other.id;
  ASSERT_TRUE(sql::create(ctx_, db_, foreign));

  add_file(p, types::kProjectFileUserUpload, "uploads/brief.pdf", "pdf", "brief.pdf", "application/pdf");
  // Just this file is tied to the task, which is what the task filter case relies on.
  add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "by the task", "", "text/markdown", task.id);
  add_file(p, types::kProjectFilePlan, "plans/plan.md", "the plan");

  struct Case {
    std::string name;
    const test::Member* who;
    ProjectFileTreeQuery query;
    std::vector<std::string> want;  // paths, newest first
    std::string want_err = "ok";
    // Needed beside the wanted paths, because an empty expectation alone would accept an empty
    // list as well.
    bool want_null = false;
  };
  // The query fields stand in the order type, task, extension. The blanks around "plan" and
  // "task_files" show that the filters are trimmed. For carol the rows exist but are filtered out
  // by rights, while "pptx" matches no row at all; both must end in null.
  const std::vector<Case> cases = {
      {"no type leaves plans out", &owner_, {}, {"artifacts/report.md", "uploads/brief.pdf"}},
      {"plans only", &owner_, {" plan ", "", ""}, {"plans/plan.md"}},
      {"one type", &owner_, {"user_upload", "", ""}, {"uploads/brief.pdf"}},
      {"the task's files", &owner_, {"", " task_files ", ""}, {"artifacts/report.md"}},
      {"an extension group", &owner_, {"", "", "pdf"}, {"uploads/brief.pdf"}},
      {"a member sees the files", &alice_, {}, {"artifacts/report.md", "uploads/brief.pdf"}},
      {"nothing visible is null", &carol_, {}, {}, "ok", true},
      {"nothing matching is null", &owner_, {"", "", "pptx"}, {}, "ok", true},
      {"a task of another project", &owner_, {"", "task_foreign", ""}, {}, "task does not belong to this project"},
      {"an unknown task", &owner_, {"", "task_nope", ""}, {}, "task not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = svc_->get_project_file_tree(as(*c.who), p.public_id, c.query);
    ASSERT_EQ(err_text(tree), c.want_err);
    // An expected error has been compared by now, and there is no tree to look into.
    if (!tree) continue;
    EXPECT_EQ(paths(*tree), c.want);
    EXPECT_EQ(!tree->has_value(), c.want_null);
    if (c.want_null) {
      // The missing list has to reach the client as null, not as an empty array.
      EXPECT_EQ(platform::json::encode(*tree).value_or(""), "null");
    }
  }
}

// Stores one path three times and expects a single node that carries the latest version and still
// names the first.
TEST_P(FilesTest, NodeOfTheThirdVersion) {
  const auto p = stored(create(owner_));
  const auto v1 = add_file(p, types::kProjectFileArtifact, "artifacts/out/report.md", "one");
  // Moving the clock between versions gives each its own time, so the modification time below can
  // belong to the third one alone.
  clock_.advance(std::chrono::seconds(10));
  add_file(p, types::kProjectFileArtifact, "artifacts/out/report.md", "two");
  clock_.advance(std::chrono::seconds(10));
  const auto v3 = add_file(p, types::kProjectFileArtifact, "artifacts/out/report.md", "three!");
  auto tree = svc_->get_project_file_tree(as(owner_), p.public_id, {});
  ASSERT_TRUE(tree && *tree) << err_text(tree);
  ASSERT_EQ((*tree)->size(), 1u);
  const FileTreeNode& n = (**tree)[0];
  EXPECT_EQ(n.name, "report.md");
  EXPECT_EQ(n.public_id, v3.file_public_id);
  // The id of the first version stays the same through the chain, while public_id moves on with
  // each new version.
  EXPECT_EQ(n.initial_file_public_id, v1.file_public_id);
  EXPECT_EQ(n.version_no, 3);
  EXPECT_EQ(n.version_count, 3);
  EXPECT_EQ(n.version_label, "第 3 版");
  // The content "three!" has six bytes; the earlier two have three each, so the size also shows
  // which upload was used.
  EXPECT_EQ(n.size, 6);
  EXPECT_EQ(n.resource_type, "artifact");
  // The clock has not moved since the third version was added.
  EXPECT_EQ(n.mod_time, platform::unix_seconds(clock_.now()));
  auto text = platform::json::encode(n);
  ASSERT_TRUE(text);
  // Compares the start and the end of the encoded text, which pins the order of the fields as well
  // as their values.
  EXPECT_TRUE(text->starts_with(R"({"name":"report.md","path":"artifacts/out/report.md","type":"file","size":6,)"))
      << *text;
  EXPECT_NE(text->find(R"("version_no":3,"version_label":"第 3 版","version_count":3,"resource_type":"artifact"})"),
            std::string::npos)
      << *text;

  // A row whose upload is gone keeps its node without the upload's values.
  ASSERT_TRUE(db_.exec(ctx_, "DELETE FROM tovrin_file_upload WHERE public_id = ?", {v3.file_public_id}));
  tree = svc_->get_project_file_tree(as(owner_), p.public_id, {});
  ASSERT_TRUE(tree && *tree);
  EXPECT_EQ((**tree)[0].size, 0);
  EXPECT_EQ((**tree)[0].storage_uri, "");
  EXPECT_EQ((**tree)[0].version_no, 3);
}

// The files are laid out so that each step of the search is reached: exact path, order of kinds,
// and names of the uploads.
TEST_P(FilesTest, DownloadByPath) {
  const auto p = stored(create(owner_, {user(alice_, "member")}));
  add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "v1");
  add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "v2");
  add_file(p, types::kProjectFileArtifact, "artifacts/.gitkeep", "keep");
  // The path and the original name differ on purpose, so asking for photo.png can succeed only
  // through the upload's names.
  add_file(p, types::kProjectFileUserUpload, "uploads/7Hq2.png", "png bytes", "photo.png", "image/png");
  add_file(p, types::kProjectFileArtifact, "artifacts/both.md", "the artifact");
  // An upload stored at an artifact's path, which makes the order of the kinds visible.
  add_file(p, types::kProjectFileUserUpload, "artifacts/both.md", "the upload");
  // A plan placed in a visible folder. Under plans/ the folder rule would refuse it before the
  // search.
  add_file(p, types::kProjectFilePlan, "artifacts/plan.md", "the plan");

  struct Case {
    std::string name;
    const test::Member* who;
    std::string path;
    std::string want;  // the body, or the error
  };
  // The leading blank is refused as denied and not trimmed away, since the folder rule sees the
  // path as sent. The climbing path does pass that rule by its prefix and is then stopped by the
  // cleaning, hence the different error. For bob the file is found first, so the refusal names the
  // action on the file.
  const std::vector<Case> cases = {
      {"the latest version", &owner_, "artifacts/report.md", "v2"},
      {"a member", &alice_, "artifacts/report.md", "v2"},
      {"cleaned inside the folder", &owner_, "artifacts/x/../report.md", "v2"},
      {"by the upload's original name", &owner_, "uploads/photo.png", "png bytes"},
      {"by the upload's stored name", &owner_, "uploads/nested/7Hq2.png", "png bytes"},
      {"uploads before artifacts", &owner_, "artifacts/both.md", "the upload"},
      {"plans are found by path", &owner_, "artifacts/plan.md", "the plan"},
      {"ignored name", &owner_, "artifacts/.gitkeep", "file access denied"},
      {"outside the visible folders", &owner_, "docs/report.md", "file access denied"},
      {"checked as sent", &owner_, " artifacts/report.md", "file access denied"},
      {"climbing out", &owner_, "artifacts/../../etc/passwd", "file path is required"},
      {"blank path", &owner_, "  ", "file path is required"},
      {"nothing there", &owner_, "artifacts/none.md", "file not found"},
      {"no right on the file", &bob_, "artifacts/report.md", "permission denied: no_binding on artifact:download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(svc_->download_project_file(as(*c.who), p.public_id, c.path)), c.want);
  }
  // These errors come from the project id, so the path given is a valid one.
  EXPECT_EQ(err_text(svc_->download_project_file(as(owner_), " ", "artifacts/report.md")), "public_id is required");
  EXPECT_EQ(err_text(svc_->download_project_file(as(owner_), "prj_nope", "artifacts/report.md")),
            "project not found");
}

// Sets the download by id apart from the one by path, which asks for a right on the file.
TEST_P(FilesTest, DownloadByPublicIDNeedsOnlyProjectView) {
  const auto p = stored(create(owner_, {user(alice_, "member")}));
  const auto f = add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "bytes");
  // Belongs to the same owner, so the refusal below comes from the project not matching and not
  // from a lack of rights.
  const auto elsewhere = add_file(stored(create(owner_, {}, "Other")), types::kProjectFileArtifact,
                                  "artifacts/x.md", "other");
  // A file-level refusal does not matter here: the member's file rights are taken away.
  ASSERT_TRUE(db_.exec(ctx_, "DELETE FROM tovrin_resource WHERE type = 'artifact'"));
  struct Case {
    std::string name;
    const test::Member* who;
    std::string project;
    std::string file;
    std::string want;
  };
  // The blanks around the file id are trimmed. A blank project id is reported as a project not
  // found, where the download by path says that the id is required.
  const std::vector<Case> cases = {
      {"member", &alice_, p.public_id, " " + f.file_public_id + " ", "bytes"},
      {"no project view", &bob_, p.public_id, f.file_public_id, "permission denied: no_binding on project:view"},
      {"blank project", &alice_, "  ", f.file_public_id, "project not found"},
      {"a file of another project", &owner_, p.public_id, elsewhere.file_public_id, "file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(svc_->download_project_file_by_public_id(as(*c.who), c.project, c.file)), c.want);
  }
}

// Asks with the id of a version in the middle and then of the first, to show that any of them
// leads to the whole chain, newest first.
TEST_P(FilesTest, Versions) {
  const auto p = stored(create(owner_));
  const auto v1 = add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "one", "Report.md");
  const auto v2 = add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "two!");
  const auto v3 = add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "three");

  auto list = svc_->get_project_file_versions(as(owner_), p.public_id, v2.file_public_id);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->initial_file_public_id, v1.file_public_id);
  EXPECT_EQ(list->current_file_public_id, v3.file_public_id);
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_EQ(list->items[0].public_id, v3.file_public_id);
  EXPECT_EQ(list->items[1].public_id, v2.file_public_id);
  EXPECT_EQ(list->items[2].public_id, v1.file_public_id);
  EXPECT_EQ(list->items[1].version_no, 2);
  EXPECT_EQ(list->items[1].version_label, "第 2 版");
  // The content "two!" has four bytes, so the size belongs to the second version's own upload.
  EXPECT_EQ(list->items[1].size, 4);
  EXPECT_EQ(list->items[1].name, "report.md");
  EXPECT_EQ(list->items[1].initial_file_public_id, v1.file_public_id);

  // The newest version's upload is gone: it is left out and the next one is current.
  ASSERT_TRUE(db_.exec(ctx_, "DELETE FROM tovrin_file_upload WHERE public_id = ?", {v3.file_public_id}));
  // Asked through the first version, as the third is the one losing its upload. Two items remain,
  // and the current id falls back to the second version.
  list = svc_->get_project_file_versions(as(owner_), p.public_id, v1.file_public_id);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].public_id, v2.file_public_id);
  EXPECT_EQ(list->current_file_public_id, v2.file_public_id);

  EXPECT_EQ(err_text(svc_->get_project_file_versions(as(owner_), p.public_id, "file_nope")), "file not found");
  EXPECT_EQ(err_text(svc_->get_project_file_versions(as(bob_), p.public_id, v1.file_public_id)),
            "permission denied: no_binding on project:view");
}

// The kind of file is checked before the worker is needed. Uploads and plans are therefore refused
// for what they are, and just the artifact gets as far as the missing publisher.
TEST_P(FilesTest, RestoreRefusalsBeforeTheWorker) {
  const auto p = stored(create(owner_));
  const auto upload = add_file(p, types::kProjectFileUserUpload, "uploads/a.txt", "a");
  const auto plan = add_file(p, types::kProjectFilePlan, "plans/p.md", "p");
  const auto artifact = add_file(p, types::kProjectFileArtifact, "artifacts/r.md", "r");
  EXPECT_EQ(err_text(svc_->restore_project_file_version(as(owner_), p.public_id, upload.file_public_id)),
            "only artifact versions can be restored");
  EXPECT_EQ(err_text(svc_->restore_project_file_version(as(owner_), p.public_id, plan.file_public_id)),
            "only artifact versions can be restored");
  // The service here has no bus.
  EXPECT_EQ(err_text(svc_->restore_project_file_version(as(owner_), p.public_id, artifact.file_public_id)),
            "worker command publisher is unavailable");
}

// Each test runs once for each dialect, with the dialect in its name.
INSTANTIATE_TEST_SUITE_P(Dialects, FilesTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::project
