/*
 * Runs the upload binding against real databases and reads the results back. One test follows a
 * mixed parameter list through naming, skipping and the insert; the other checks that errors and a
 * rolled-back caller transaction leave the table empty. Both build their input with upload and
 * param and count rows with stored.
 */
#include "projectfile/projectfile.hpp"

#include <gtest/gtest.h>

#include "infra/db/test_support.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::projectfile {
namespace {

namespace sql = platform::sql;
using types::FileUpload;
using types::ProjectFile;

// Sets just the three fields the binding reads from an upload.
FileUpload upload(std::uint64_t id, std::string public_id, std::string original_name) {
  FileUpload u;
  u.id = id;
  u.public_id = std::move(public_id);
  u.original_name = std::move(original_name);
  return u;
}

// Each test starts by opening the database and migrating the ProjectFile table. Upload rows are
// not stored, because the binding reads them through the pointer only.
class BindUploadsIntegration : public infra::db::test::DaoTest {
 protected:
  void SetUp() override {
    open_db("projectfile_bind");
    migrate<ProjectFile>();
  }
  std::int64_t stored() { return sql::count<ProjectFile>(ctx_, db_).value(); }
  // Org, project and member get different numbers (4, 40, 400), so a mix-up between those columns
  // shows in the checks. The upload must outlive the parameter, which keeps only its address.
  BindUserUploadParams param(const FileUpload* u, std::string display = "", std::string rel = "") const {
    return {.org_id = 4, .project_id = 40, .uin = 400, .file_upload = u, .display_name = std::move(display),
            .relative_path = std::move(rel)};
  }
};

TEST_P(BindUploadsIntegration, RowsOfOneInsert) {
  const FileUpload a = upload(11, "file_a", "a.pdf");
  const FileUpload b = upload(12, "file_b", "ignored.txt");
  const FileUpload c = upload(13, "file_c", "c.png");
  const FileUpload blank = upload(14, "file_x", "  ");
  std::vector<BindUserUploadParams> params = {
      param(&a),                                      // the upload's own name
      param(nullptr, "no upload.txt"),                // skipped
      param(&b, " shown.txt ", " docs\\sub/../b.md "),  // the relative path first
      param(&blank),                                  // no name at all: skipped
      param(&c, "../c.png"),                          // one level up ends at the root
  };
  // Only this parameter has a task, so the checks below see both a given task id and the default
  // 0.
  params[2].task_id = 77;
  auto rows = bind_user_uploads_to_project(ctx_, db_, params);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // The uploads expected to survive, in parameter order; the parameter without an upload and the
  // blank one leave no gap.
  const std::vector<const FileUpload*> ups = {&a, &b, &c};
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const ProjectFile& r = (*rows)[i];
    SCOPED_TRACE(r.relative_path);
    EXPECT_NE(r.id, 0u);
    EXPECT_EQ(r.file_public_id, ups[i]->public_id);
    EXPECT_EQ(r.initial_file_public_id, ups[i]->public_id);
    EXPECT_EQ(r.resource_id, ups[i]->id);
    EXPECT_EQ(r.resource_type, "user_upload");
    EXPECT_EQ(r.version_no, 1);
    EXPECT_EQ(r.org_id, 4u);
    EXPECT_EQ(r.project_id, 40u);
    EXPECT_EQ(r.uin, 400u);
    // Reads the row back by its assigned id, which shows that the id in the returned row is the
    // stored one.
    auto back = sql::first<ProjectFile>(ctx_, db_, sql::where("id = ?", {r.id}));
    ASSERT_TRUE(back && *back) << (back ? "missing" : back.error().message());
    EXPECT_EQ((*back)->relative_path, r.relative_path);
    EXPECT_EQ((*back)->version_no, 1);
    EXPECT_EQ((*back)->task_id, r.task_id);
  }
  // A backslash is a name character here; the path is cleaned.
  EXPECT_EQ((*rows)[0].relative_path, "uploads/a.pdf");
  // "docs\sub" counts as one path element, so the ".." after it removes all of it. With the
  // backslash as a separator the result would be "uploads/docs/b.md".
  EXPECT_EQ((*rows)[1].relative_path, "uploads/b.md");
  EXPECT_EQ((*rows)[2].relative_path, "c.png");
  EXPECT_EQ((*rows)[0].task_id, 0u);
  EXPECT_EQ((*rows)[1].task_id, 77u);
  EXPECT_EQ(stored(), 3);
}

TEST_P(BindUploadsIntegration, FailuresWriteNothing) {
  const FileUpload a = upload(11, "file_a", "a.pdf");
  const FileUpload b = upload(12, "file_b", "b.pdf");
  EXPECT_TRUE(bind_user_uploads_to_project(ctx_, db_, {})->empty());

  // The first parameter is valid and its row is already built when the second fails, so the empty
  // table checked below shows that the insert waits for the whole loop.
  const std::vector<BindUserUploadParams> climbing = {param(&a), param(&b, "../../b.pdf")};
  auto up = bind_user_uploads_to_project(ctx_, db_, climbing);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "normalize relative path \"uploads/../../b.pdf\": relative path escapes repository");

  const std::vector<BindUserUploadParams> skipped = {param(nullptr, "x.txt"), param(nullptr)};
  auto none = bind_user_uploads_to_project(ctx_, db_, skipped);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no valid project files to create");
  EXPECT_EQ(stored(), 0);

  // The caller's transaction decides what survives.
  const std::vector<BindUserUploadParams> one = {param(&a)};
  // The non-zero id shows that the insert ran inside the transaction; the failed status then makes
  // the transaction roll it back, and the count returns to 0.
  auto st = db_.transaction(ctx_, [&](const sql::Db& tx) -> platform::Status {
    auto rows = bind_user_uploads_to_project(ctx_, tx, one);
    if (!rows) return platform::fail(rows.error());
    EXPECT_NE(rows->at(0).id, 0u);
    return platform::fail("caller gives up");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(stored(), 0);
}

// Runs each test once per dialect, so id assignment and rollback are checked on both PostgreSQL
// and SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, BindUploadsIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::projectfile
