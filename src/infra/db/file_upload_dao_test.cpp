/*
 * Runs the file-upload functions against a real database, once for each SQL dialect. The first
 * test feeds one table of owner and artifact cases through the insert and counts the rows after
 * each. The second stores a few rows of both kinds, deletes one, and checks which lookups can see
 * which row. The fixture migrates the table and adds the partial unique index by hand, since the
 * artifact rule depends on it.
 */
#include "infra/db/file_upload_dao.hpp"

#include <gtest/gtest.h>

#include <set>

#include "infra/db/test_support.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {
namespace {

namespace sql = platform::sql;
using types::FileUpload;

class FileUploadDaoIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("file_upload_dao");
    migrate<FileUpload>();
    // The migration run's partial index behind the system-artifact rule.
    auto r = db_.exec(ctx_,
                      "CREATE UNIQUE INDEX IF NOT EXISTS ux_file_upload_system_artifact_sha ON tovrin_file_upload "
                      "(sha256) WHERE owner_scope = 'system' AND purpose = 'artifact' AND deleted_at IS NULL");
    ASSERT_TRUE(r) << r.error().message();
  }

  static FileUpload file(std::string public_id, std::string scope, std::uint64_t org, std::uint64_t owner,
                         std::string sha = "aa", std::string purpose = "upload") {
    FileUpload f;
    f.public_id = std::move(public_id);
    f.owner_scope = std::move(scope);
    f.org_id = org;
    f.owner_id = owner;
    f.storage_uri = "file:///dev-bucket/" + f.public_id;
    f.sha256 = std::move(sha);
    f.purpose = std::move(purpose);
    return f;
  }

  std::int64_t rows() {
    auto n = sql::count<FileUpload>(ctx_, db_);
    EXPECT_TRUE(n) << n.error().message();
    // The fallback of -1 can never equal an expected count, so a failed count also fails the
    // comparison in the caller.
    return n.value_or(-1);
  }
};

TEST_P(FileUploadDaoIntegration, CreateChecksOwnerAndDeduplicatesSystemArtifacts) {
  struct Case {
    std::string name;
    FileUpload file;
    std::string want_err;  // empty: stored
    std::string want_scope;
  };
  // The cases share one table and depend on their order. file_g stores digest "cafe"; file_h then
  // clashes on that digest, and the second file_g clashes on the public id although its digest
  // "beef" is new. file_i shows that "cafe" may be stored again under another purpose.
  const std::vector<Case> cases = {
      {"empty scope is organization", file("file_a", "", 5, 9), "", "organization"},
      {"empty scope without org", file("file_b", "", 0, 9), R"(invalid file upload owner scope "organization" for org_id 0)", ""},
      {"system with owner", file("file_c", "system", 0, 3), "system file upload owner_id must be zero", ""},
      {"system with org", file("file_d", "system", 2, 0), R"(invalid file upload owner scope "system" for org_id 2)", ""},
      {"unknown scope", file("file_e", "team", 2, 1), R"(invalid file upload owner scope "team" for org_id 2)", ""},
      {"organization without owner", file("file_f", "organization", 2, 0),
       "organization file upload owner_id is required", ""},
      {"system artifact", file("file_g", "system", 0, 0, "cafe", "artifact"), "", "system"},
      {"same artifact again", file("file_h", "system", 0, 0, "cafe", "artifact"), "system artifact already exists", ""},
      {"artifact reusing a public id", file("file_g", "system", 0, 0, "beef", "artifact"),
       "system artifact already exists", ""},
      {"same digest, other purpose", file("file_i", "system", 0, 0, "cafe", "avatar"), "", "system"},
  };
  std::int64_t stored = 0;
  // Each case is copied because the insert writes the scope and the id back into the record, and
  // the list itself is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto st = create_file_upload(ctx_, db_, c.file);
    if (c.want_err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_NE(c.file.id, 0u);
      EXPECT_EQ(c.file.owner_scope, c.want_scope);
      ++stored;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_err);
      if (c.want_err == "system artifact already exists") {
        EXPECT_TRUE(st.error().is(ErrSystemArtifactAlreadyExists));
      }
      // A refused record keeps id 0, so a caller cannot mistake it for a stored one.
      EXPECT_EQ(c.file.id, 0u);
    }
    // Compared after refusals as well as successes, which proves that a refused insert left no row
    // behind.
    EXPECT_EQ(rows(), stored);
  }

  // A duplicate public id of an ordinary file is the database's own error.
  auto dup = file("file_a", "organization", 5, 9);
  auto st = create_file_upload(ctx_, db_, dup);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(ErrSystemArtifactAlreadyExists));
}

TEST_P(FileUploadDaoIntegration, LookupsKeepOrganisationAndSystemApart) {
  // The loop variable is a copy, because the elements of an initializer list are const and the
  // insert needs a record it can write to.
  for (auto f : {file("file_o5", "organization", 5, 9), file("file_o6", "organization", 6, 9),
                 file("file_sys", "system", 0, 0, "d1", "artifact"), file("file_gone", "organization", 5, 9)}) {
    ASSERT_TRUE(create_file_upload(ctx_, db_, f));
  }
  // file_gone belongs to organisation 5, the same one the lookups below ask for, so only its
  // deletion can explain why it is not found.
  ASSERT_TRUE(sql::remove<FileUpload>(ctx_, db_, sql::where("public_id = ?", {"file_gone"})));

  // Reduces a result to one string so that the table can compare all outcomes alike: the public
  // id, "-" for no row, or the error text. A failed query thus never passes for a missing row.
  auto public_id = [](const platform::Result<std::optional<FileUpload>>& r) -> std::string {
    if (!r) return "err: " + r.error().message();
    return *r ? (*r)->public_id : "-";
  };
  struct Case {
    std::string name;
    platform::Result<std::optional<FileUpload>> got;
    std::string want;
  };
  // The lookups run while this list is being built, so the loop below only compares. In "by uri
  // system" the org_id 0 does match the system row, which leaves the scope term as the one that
  // excludes it.
  const std::vector<Case> cases = {
      {"own org", get_file_upload_by_public_id(ctx_, db_, 5, "file_o5"), "file_o5"},
      {"other org", get_file_upload_by_public_id(ctx_, db_, 6, "file_o5"), "-"},
      {"org 0 is no wildcard", get_file_upload_by_public_id(ctx_, db_, 0, "file_o6"), "-"},
      {"unscoped any org", get_file_upload_by_public_id(ctx_, db_, unscoped, "file_o6"), "file_o6"},
      {"unscoped never system", get_file_upload_by_public_id(ctx_, db_, unscoped, "file_sys"), "-"},
      {"deleted", get_file_upload_by_public_id(ctx_, db_, 5, "file_gone"), "-"},
      {"by uri", get_file_upload_by_storage_uri(ctx_, db_, 6, "file:///dev-bucket/file_o6"), "file_o6"},
      {"by uri other org", get_file_upload_by_storage_uri(ctx_, db_, 5, "file:///dev-bucket/file_o6"), "-"},
      {"by uri system", get_file_upload_by_storage_uri(ctx_, db_, 0, "file:///dev-bucket/file_sys"), "-"},
      {"system by id", get_system_file_upload_by_public_id(ctx_, db_, "file_sys"), "file_sys"},
      {"system never org", get_system_file_upload_by_public_id(ctx_, db_, "file_o5"), "-"},
      {"system by digest", get_system_file_upload_by_sha256(ctx_, db_, "d1"), "file_sys"},
      {"org digest is no artifact", get_system_file_upload_by_sha256(ctx_, db_, "aa"), "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(public_id(c.got), c.want) << c.name;

  // Collects into a set because the batch lookup promises no order. A failed query gives an empty
  // set, which then differs from the expected ids.
  auto ids = [](const platform::Result<std::vector<FileUpload>>& r) {
    std::set<std::string> out;
    if (r) {
      for (const auto& f : *r) out.insert(f.public_id);
    }
    return out;
  };
  // One id for each outcome: own organisation, other organisation, system and deleted. The scoped
  // call must keep only the first, the unscoped call the first two.
  const std::vector<std::string> wanted = {"file_o5", "file_o6", "file_sys", "file_gone"};
  EXPECT_EQ(ids(get_file_uploads_by_public_ids(ctx_, db_, 5, wanted)), std::set<std::string>{"file_o5"});
  EXPECT_EQ(ids(get_file_uploads_by_public_ids(ctx_, db_, unscoped, wanted)),
            (std::set<std::string>{"file_o5", "file_o6"}));

  // No ids: no query, so even a canceled context answers.
  auto [canceled, cancel] = platform::with_cancel(ctx_);
  cancel();
  // The control for the check that follows: it shows that a query on this context really fails, so
  // the success with no ids can only mean that no query ran.
  ASSERT_FALSE(get_file_uploads_by_public_ids(canceled, db_, 5, wanted)) << "a canceled query must fail";
  auto none = get_file_uploads_by_public_ids(canceled, db_, 5, std::span<const std::string>{});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, FileUploadDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
