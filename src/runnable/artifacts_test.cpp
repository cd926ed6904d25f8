// Declared artifacts and published plans on PostgreSQL: versions by path, de-duplication, names,
// refusals and the permission resource.
#include <gtest/gtest.h>

#include "config/server.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/sql/model.hpp"
#include "runnable/projectors.hpp"
#include "service/conversation/test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::runnable {
namespace {

namespace sql = platform::sql;
namespace msg = messaging;

// Gives each test a database with one member, project, task and session in organisation 1, a local
// file store, and a route that points at that session. Tests copy route_ when they need a
// different one.
class Artifacts : public service::conversation::test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would go on with a database that was not set up.
    if (HasFatalFailure()) return;
    auto dir = malvoss::testing::TempDir::create("artifacts");
    ASSERT_TRUE(dir);
    // The directory is needed after SetUp has returned, so its handle moves into the fixture.
    store_.emplace(std::move(*dir));
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (store_->path() / "store").string();
    ASSERT_TRUE(infra::filestore::init(&section));
    // The order matters: the project needs the member's uin, the task needs the project's id, and
    // the session needs all three.
    alice_ = add_member(1, "alice");
    project_ = add_project(1, "apollo", alice_.uin());
    task_ = add_task(1, project_.project.id, "t");
    session_ = add_session(1, alice_.uin(), "task", project_.project.id, task_.id);
    route_.org_id = 1;
    route_.session_id = session_.public_id;
    // Any value but 0 will do, as the persister refuses a route with worker 0.
    route_.worker_id = 7;
  }

  // Builds a payload that is stored as it stands when it has a name. Leaving out `path` makes the
  // persister derive it from the filename.
  msg::ArtifactPayload artifact(std::string id, std::string filename, std::string path = "") {
    msg::ArtifactPayload a;
    a.artifact_id = std::move(id);
    a.filename = std::move(filename);
    a.relative_path = std::move(path);
    // Reads the member and not the parameter `id`, which has been moved from by now.
    a.storage_uri = "local://dev-bucket/uploads/" + a.artifact_id;
    // The blanks are there on purpose: the version test expects the stored type without them.
    a.mime_type = " text/plain ";
    a.file_size = 12;
    return a;
  }
  // Ordering by id gives the order of insertion, which the tests rely on when they index the list.
  // A failed query reads as an empty list and then shows up in the size check.
  std::vector<types::ProjectFile> files() {
    auto f = sql::find<types::ProjectFile>(ctx_, db_, sql::Query{.order = "id"});
    return f ? *f : std::vector<types::ProjectFile>{};
  }
  // Gives -1 when the query fails or yields no value, so a failure cannot pass for the 0 rows some
  // tests expect.
  std::int64_t rows(const std::string& table) {
    auto r = db_.query_row(ctx_, "SELECT COUNT(*) FROM " + table);
    return r ? r->get<std::int64_t>(0).value_or(-1) : -1;
  }

  std::optional<malvoss::testing::TempDir> store_;
  service::conversation::test::Member alice_;
  service::conversation::test::ProjectRows project_;
  types::Task task_;
  types::Session session_;
  msg::RouteContext route_;
};

// Six calls leave five files, because the second "art_1" is a repeat. The files form three chains:
// the report with its move, the summary, and the two plans.
TEST_P(Artifacts, VersionsByPathAndDeduplication) {
  DeclaredArtifactPersister p(db_);
  auto first = p.persist_declared_artifact(ctx_, route_, artifact("art_1", "report.md", "docs/report.md"));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  auto again = p.persist_declared_artifact(ctx_, route_, artifact("art_1", "report.md", "docs/report.md"));
  // Checks both levels, since a Result without an error may still hold no file.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, (*first)->id) << "the same artifact id stores one file";
  EXPECT_EQ(rows("tovrin_file_upload"), 1);

  // Moved: nothing at the new path yet, so the chain of the old path goes on.
  auto moved = artifact("art_2", "report.md", "final/report.md");
  moved.previous_relative_path = "docs/report.md";
  ASSERT_TRUE(p.persist_declared_artifact(ctx_, route_, moved));
  // Only a title: names and path from it.
  auto titled = artifact("art_3", "");
  titled.title = "notes/summary.txt";
  ASSERT_TRUE(p.persist_declared_artifact(ctx_, route_, titled));

  msg::PlanPublishedPayload plan;
  plan.file_id = "plan_1";
  plan.storage_uri = "local://dev-bucket/plans/1";
  // Carries no filename and no type, so the defaults "plan.md" and "text/markdown" apply.
  ASSERT_TRUE(p.persist_published_plan(ctx_, route_, &plan));
  plan.file_id = "plan_2";
  ASSERT_TRUE(p.persist_published_plan(ctx_, route_, &plan));

  const auto f = files();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].relative_path, "docs/report.md");
  EXPECT_EQ(f[0].version_no, 1);
  EXPECT_EQ(f[1].relative_path, "final/report.md");
  EXPECT_EQ(f[1].version_no, 2);
  // The chain keeps the id of its first file even though the path has changed.
  EXPECT_EQ(f[1].initial_file_public_id, "art_1");
  EXPECT_EQ(f[2].relative_path, "summary.txt");
  EXPECT_EQ(f[2].resource_type, "artifact");
  EXPECT_EQ(f[3].relative_path, "plan.md");
  EXPECT_EQ(f[3].resource_type, "plan");
  // Both plans fell back to plan.md, so the second continues the first one's chain although its
  // file id is different.
  EXPECT_EQ(f[4].version_no, 2);
  EXPECT_EQ(f[4].initial_file_public_id, "plan_1");
  for (const auto& file : f) {
    EXPECT_EQ(file.task_id, task_.id);
    EXPECT_EQ(file.project_id, project_.project.id);
  }
  auto uploads = sql::find<types::FileUpload>(ctx_, db_, sql::Query{.order = "id"});
  ASSERT_TRUE(uploads && uploads->size() == 5);
  // The upload keeps the whole title as its name; only the project file's path is cut to the last
  // element, "summary.txt" above.
  EXPECT_EQ((*uploads)[2].filename, "notes/summary.txt");
  EXPECT_EQ((*uploads)[2].original_name, "notes/summary.txt");
  EXPECT_EQ((*uploads)[0].mime_type, "text/plain");
  EXPECT_EQ((*uploads)[3].mime_type, "text/markdown");
  EXPECT_EQ((*uploads)[3].purpose, "plan");
  // Each file has its permission resource under the project's.
  auto resources = sql::find<types::Resource>(ctx_, db_, sql::where("parent_resource_id = ?", {project_.resource.id}));
  ASSERT_TRUE(resources);
  EXPECT_EQ(resources->size(), 5u);
}

// Runs bad payloads against one database and looks at the tables only after the last of them, so a
// row left behind by any case fails the test.
TEST_P(Artifacts, RefusalsLeaveNothing) {
  DeclaredArtifactPersister p(db_);
  // The session stays in organisation 1 while the route claims 2, which leads to the mismatch
  // message and not to "not found".
  auto other_org = route_;
  other_org.org_id = 2;
  // It has no filename, title or path, so the derived path is "." and is refused as leaving the
  // repository.
  auto unnamed = artifact("art_u", "");
  auto parent = artifact("art_p", "x.md", "../x.md");
  auto absolute = artifact("art_a", "x.md", "/etc/x.md");
  auto no_uri = artifact("art_n", "x.md");
  // Trimmed to empty, this takes the skip branch, so the case expects success without a file.
  no_uri.storage_uri = "  ";
  struct Case {
    std::string name;
    msg::RouteContext route;
    msg::ArtifactPayload a;
    // The exact error message, or "ok" for a call that succeeds.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all names empty", route_, unnamed, "normalize artifact relative path: relative path escapes repository"},
      {"leaves the repository", route_, parent, "normalize artifact relative path: relative path escapes repository"},
      {"absolute", route_, absolute, "normalize artifact relative path: relative path must not be absolute"},
      {"another organisation", other_org, artifact("art_o", "x.md"),
       "session " + session_.public_id + " does not belong to org 2"},
      {"no storage uri", route_, no_uri, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.persist_declared_artifact(ctx_, c.route, c.a);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want);
    // The only success in the table is the skipped payload, so a successful result must hold no
    // file.
    if (r) EXPECT_FALSE(*r);
  }
  auto st = p.persist_published_plan(ctx_, route_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plan published payload is nil");
  EXPECT_EQ(rows("tovrin_project_file"), 0);
  EXPECT_EQ(rows("tovrin_file_upload"), 0);
}

// The permission resource is left out when the project has none, but the file itself must still be
// stored and a warning logged.
TEST_P(Artifacts, ProjectWithoutResourceStillGetsItsFile) {
  // Has to exist before the persister runs, or the warning would not be captured.
  malvoss::testing::CapturedLogs logs;
  // Removes the project's own resource, which the fixture has just created, so the lookup inside
  // the transaction finds nothing.
  ASSERT_TRUE(db_.exec(ctx_, "DELETE FROM tovrin_resource"));
  DeclaredArtifactPersister p(db_);
  auto r = p.persist_declared_artifact(ctx_, route_, artifact("art_1", "a.md"));
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
  EXPECT_TRUE(logs.has("project resource not found, skip artifact resource sync, project_id=" +
                       std::to_string(project_.project.id)));
  // Shows that leaving the transaction early with success keeps the project file.
  EXPECT_EQ(rows("tovrin_project_file"), 1);
}

// The suite is parameterized by dialect and runs with PostgreSQL alone; without this line the
// TEST_P bodies would have no instance to run.
INSTANTIATE_TEST_SUITE_P(Postgres, Artifacts, ::testing::Values(sql::Dialect::postgres),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::runnable
