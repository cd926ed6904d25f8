/*
 * Checks the extension helpers without a database, and the project file and project activity
 * functions against a freshly migrated one in each dialect. Rows are written through the real
 * functions under a test clock that the tests move by hand, which makes creation times and so the
 * expected orders predictable. Within a database test the steps build on each other: later
 * expectations depend on the rows, versions and deletions left by earlier ones. One test uses a
 * second thread and two transactions to show that the path lock makes writers wait.
 */
#include "infra/db/project_file_dao.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "infra/db/migrate.hpp"
#include "infra/db/project_activity_dao.hpp"
#include "infra/db/test_support.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using types::ProjectActivity;
using types::ProjectFile;

TEST(ProjectFileExt, ExtensionsAndGroups) {
  // The cases cover dots that belong to a directory for both kinds of separator, a name that is
  // nothing but an extension, surrounding blanks and upper case.
  struct Case {
    std::string path, ext;
  } cases[] = {{"report.PDF", ".pdf"},   {"x.tar.gz", ".gz"}, {"notes.d/README", ""}, {".env", ".env"},
               {"a.b\\c", ""},           {"  a.md  ", ".md"}, {"noext", ""}};
  for (const auto& c : cases) EXPECT_EQ(project_file_ext(c.path), c.ext) << c.path;

  EXPECT_TRUE(valid_project_file_ext_filter(" image "));
  // Group names are case-sensitive, although the extension taken from a path is lower-cased.
  EXPECT_FALSE(valid_project_file_ext_filter("Image"));
  EXPECT_FALSE(valid_project_file_ext_filter(""));
  EXPECT_TRUE(project_file_matches_ext_group("a/REPORT.PDF", "pdf"));
  EXPECT_TRUE(project_file_matches_ext_group("a/data.csv", "xlsx"));
  // .csv is listed under "xlsx" only.
  EXPECT_FALSE(project_file_matches_ext_group("a/data.csv", "text"));
  EXPECT_TRUE(project_file_matches_ext_group("a/data.csv", "Image"));  // not a group: everything
}

class ProjectFileDaoIntegration : public test::DaoTest {
 protected:
  // Migrations run on the test clock too. A fatal failure here keeps the test body from running on
  // a database without its tables.
  void SetUp() override {
    open_db("project_file_dao");
    MigrationOptions options;
    options.clock = &clock_;
    auto st = run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Builds a row without storing it, in organisation 1 and project 10, where the lookups below
  // search. Version number and chain key are left for the writer to fill in.
  static ProjectFile file(std::string pub, std::string path, std::string type = "user_upload", std::uint64_t task = 0) {
    ProjectFile f;
    f.file_public_id = std::move(pub);
    f.org_id = 1;
    f.project_id = 10;
    f.task_id = task;
    f.resource_type = std::move(type);
    f.relative_path = std::move(path);
    return f;
  }
  // Takes the row by value and returns it as the writer left it, with path, version and chain key
  // set. Moving the clock one second per write gives each row its own creation time, so "newest
  // first" does not hang on the id. The check is an EXPECT because ASSERT macros need a function
  // returning void.
  ProjectFile version(ProjectFile f, std::string_view prev = {}) {
    auto st = create_project_file_version_from_previous_path(ctx_, db_, f, prev);
    EXPECT_TRUE(st) << st.error().message();
    clock_.advance(1s);
    return f;
  }
};

// Keeps the order of the rows, so comparing the result checks sorting as well as content.
std::vector<std::string> pubs(const std::vector<ProjectFile>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.file_public_id);
  return out;
}

TEST_P(ProjectFileDaoIntegration, VersionChains) {
  // A chain left by an earlier release without its key: continued under the row's own id.
  ProjectFile legacy = file("f-old", "old.md");
  // create_project_file stores this number as given; the last step below, "f-new", must therefore
  // come out as version 4 under the key "f-old".
  legacy.version_no = 3;
  ASSERT_TRUE(create_project_file(ctx_, db_, legacy));

  // The order of the steps matters: f3 finds nothing at docs/b.md and continues from f2, version
  // 2, at the previous path, giving 3; f4 then finds f3 at docs/b.md and becomes 4, whatever its
  // previous path says.
  struct Step {
    std::string pub, path, prev, type = "user_upload";
    std::int64_t version;
    std::string initial;
  } steps[] = {
      {"f1", "docs/a.md", "", "user_upload", 1, "f1"},
      {"f2", "  docs/a.md ", "", "user_upload", 2, "f1"},          // stored trimmed
      {"f3", "docs/b.md", " docs/a.md ", "user_upload", 3, "f1"},  // moved: continues the chain
      {"x1", "x.md", "", "user_upload", 1, "x1"},
      {"f4", "docs/b.md", "x.md", "user_upload", 4, "f1"},  // the new path has a chain
      {"y1", "y.md", "y.md", "user_upload", 1, "y1"},       // previous path equal: ignored
      {"f9", "docs/a.md", "", "artifact", 1, "f9"},         // another resource type, another chain
      {"f-new", "old.md", "", "user_upload", 4, "f-old"},
  };
  for (const auto& s : steps) {
    ProjectFile f = version(file(s.pub, s.path, s.type), s.prev);
    EXPECT_EQ(f.version_no, s.version) << s.pub;
    EXPECT_EQ(f.initial_file_public_id, s.initial) << s.pub;
    auto got = get_project_file_by_file_public_id(ctx_, db_, 1, s.pub);
    ASSERT_TRUE(got && *got) << s.pub;
    EXPECT_EQ((*got)->relative_path, platform::trim_space(s.path));
  }

  ProjectFile blank = file("z", "   ");
  auto st = create_project_file_version(ctx_, db_, blank);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "project file relative_path is required");

  // The previous path may be the row's own (padded, longer than a short string) path.
  ProjectFile own = file("w1", "  reports/quarterly-summary-final.md ");
  auto own_st = create_project_file_version_from_previous_path(ctx_, db_, own, own.relative_path);
  ASSERT_TRUE(own_st) << own_st.error().message();
  EXPECT_EQ(own.relative_path, "reports/quarterly-summary-final.md");
  // Once trimmed, the previous path equals the new one and no row exists there, so a new chain
  // starts.
  EXPECT_EQ(own.version_no, 1);

  // f1 and f2 lie at docs/a.md, f3 and f4 at docs/b.md; the shared chain key brings them together.
  auto versions = list_project_file_versions(ctx_, db_, 1, 10, "f1");
  ASSERT_TRUE(versions);
  EXPECT_EQ(pubs(*versions), (std::vector<std::string>{"f4", "f3", "f2", "f1"}));

  // Organisation and project belong to the lookups.
  EXPECT_FALSE(*get_project_file_by_file_public_id(ctx_, db_, 2, "f1"));
  // The star unwraps the Result, so what is tested is whether the optional inside holds a row: the
  // wrong project finds none, and that is not an error.
  EXPECT_FALSE(*get_project_file_by_project_and_file_public_id(ctx_, db_, 1, 11, "f1"));
  EXPECT_TRUE(*get_project_file_by_project_and_file_public_id(ctx_, db_, 1, 10, "f1"));

  // A deleted latest version is not seen: the next writer continues from the live one.
  auto latest = get_latest_project_file_by_relative_path(ctx_, db_, 1, 10, "user_upload", "docs/b.md");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->file_public_id, "f4");
  ASSERT_TRUE(sql::remove<ProjectFile>(ctx_, db_, sql::where("file_public_id = ?", {"f4"})));
  latest = get_latest_project_file_by_relative_path(ctx_, db_, 1, 10, "user_upload", "docs/b.md");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->file_public_id, "f3");
  // The number is one above the latest live version, f3 at 3, so f5 takes the 4 that the deleted
  // f4 also carries.
  EXPECT_EQ(version(file("f5", "docs/b.md")).version_no, 4);
  EXPECT_FALSE(*get_project_file_by_file_public_id(ctx_, db_, 1, "f4"));
}

// u1 and u2 share the path a.md and form one chain, version 1 for task 5 and version 2 for task 7;
// the other three files are chains of a single version.
TEST_P(ProjectFileDaoIntegration, ListsLatestOfEachChain) {
  version(file("u1", "a.md", "user_upload", 5));
  version(file("p1", "plan.md", "plan"));
  version(file("r1", "out/report.PDF", "artifact", 7));
  version(file("c1", "out/data.csv", "artifact", 8));
  version(file("u2", "a.md", "user_upload", 7));

  // Fields a case leaves out keep their defaults and so set no condition, apart from the empty
  // resource type, which hides plans. Task 5 must still list u1, because the highest version is
  // sought among that task's rows only.
  struct Case {
    std::string name;
    ProjectFileListFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"no filter: no plans, newest first", {}, {"u2", "c1", "r1"}},
      {"plans", {.resource_type = "plan"}, {"p1"}},
      {"artifacts", {.resource_type = "artifact"}, {"c1", "r1"}},
      {"task 7", {.task_id = 7}, {"u2", "r1"}},
      {"latest among the task's rows", {.task_id = 5}, {"u1"}},
      {"pdf group, upper-case extension", {.file_ext = "pdf"}, {"r1"}},
      {"trimmed group", {.file_ext = " xlsx "}, {"c1"}},
      {"known group, nothing matches", {.file_ext = "image"}, {}},
      {"not a group: every file", {.file_ext = "Image"}, {"u2", "c1", "r1"}},
  };
  for (const auto& c : cases) {
    auto got = list_project_files_filtered(ctx_, db_, 1, 10, c.filter);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(pubs(*got), c.want) << c.name;
  }
  EXPECT_EQ(pubs(*list_project_files(ctx_, db_, 1, 10, "artifact")), (std::vector<std::string>{"c1", "r1"}));
  EXPECT_EQ(pubs(*list_project_files_by_task(ctx_, db_, 1, 10, 7, "artifact")), (std::vector<std::string>{"r1"}));
  // An organisation without files gets an empty list, not an error.
  EXPECT_TRUE(list_project_files(ctx_, db_, 2, 10, "")->empty());

  // With the latest version deleted, the live one before it leads its chain.
  ASSERT_TRUE(sql::remove<ProjectFile>(ctx_, db_, sql::where("file_public_id = ?", {"u2"})));
  // u1 comes last because a chain is placed by the creation time of the row shown, and u1 was
  // written first.
  EXPECT_EQ(pubs(*list_project_files_filtered(ctx_, db_, 1, 10, {})), (std::vector<std::string>{"c1", "r1", "u1"}));
}

// Two transactions writing the first version at one path: the second waits for the first and
// continues its chain instead of starting another version 1.
TEST_P(ProjectFileDaoIntegration, FirstVersionWritersRunOneAfterTheOther) {
  if (!pg()) GTEST_SKIP() << "SQLite transactions hold the write lock from BEGIN";
  // This transaction stays open with its row uncommitted, so it keeps holding the path's lock
  // while the second writer starts.
  auto tx1 = db_.begin(ctx_);
  ASSERT_TRUE(tx1);
  ProjectFile first = file("w1", "new.md");
  ASSERT_TRUE(create_project_file_version(ctx_, tx1->db(), first));

  ProjectFile second = file("w2", "new.md");
  // The thread writes this status and `second`; the test reads them only after join, so they need
  // no lock of their own.
  platform::Status second_st;
  std::thread writer([&] {
    auto tx2 = db_.begin(ctx_);
    if (!tx2) {
      second_st = platform::fail(tx2.error());
      return;
    }
    second_st = create_project_file_version(ctx_, tx2->db(), second);
    // The commit's outcome replaces the status, so a failed commit is reported like a failed
    // write.
    if (second_st) second_st = tx2->commit();
  });
  // Wait until the second writer is blocked on the path's lock.
  bool waiting = false;
  // The number of rounds is limited, so a writer that never blocks leads to a failed expectation
  // instead of an endless loop.
  for (int i = 0; i < 20000 && !waiting; ++i) {
    auto row = db_.query_row(ctx_, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    ASSERT_TRUE(row) << row.error().message();
    waiting = *row->get<std::int64_t>(0) > 0;
    if (!waiting) std::this_thread::yield();
  }
  // An EXPECT, so that the test goes on to the commit below, which releases the second writer and
  // lets join return.
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(tx1->commit());
  writer.join();
  ASSERT_TRUE(second_st) << second_st.error().message();

  EXPECT_EQ(first.version_no, 1);
  // The second writer reads the latest row only after getting the lock, so it sees w1 at version 1
  // and continues from it.
  EXPECT_EQ(second.version_no, 2);
  EXPECT_EQ(second.initial_file_public_id, "w1");
  EXPECT_EQ(pubs(*list_project_file_versions(ctx_, db_, 1, 10, "w1")), (std::vector<std::string>{"w2", "w1"}));
}

TEST_P(ProjectFileDaoIntegration, ActivityPages) {
  const platform::TimePoint t0 = clock_.now();
  // The tag is stored as the request id, by which the cases below name their rows. The returned
  // copy carries the id of the stored row, needed for the keyset cases.
  auto add = [&](std::string tag, std::string project, std::string op, platform::TimePoint at) {
    ProjectActivity a;
    a.project_id = std::move(project);
    a.operator_id = std::move(op);
    a.action_type = std::string(types::kActivityProjectCreated);
    a.request_id = std::move(tag);
    a.created_at = at;
    auto st = create_project_activity(ctx_, db_, a);
    EXPECT_TRUE(st) << st.error().message();
    return a;
  };
  // One row more than the page cap of 100, so the cap shows. Their times run from an hour before
  // t0 to 100 seconds later, so they are older than A to D and stay behind them in newest-first
  // order.
  for (int i = 0; i < 101; ++i) add("bulk" + std::to_string(i), "bulk", "u9", t0 - std::chrono::hours(1) + i * 1s);
  const ProjectActivity a = add("A", "p1", "u1", t0);
  const ProjectActivity b = add("B", "p1", "u2", t0);  // same time as A, higher id
  add("C", "p2", "u1", t0 + 10s);
  add("D", "p1", "u3", t0 - 10s);

  using Ids = std::vector<std::string>;
  // A keyset position is the pair of time and id: before (t0, id of B) still leaves A, which has
  // the same time and a lower id, while before (t0, id of A) leaves only D. An empty project list
  // selects nothing, whereas leaving the list out sets no condition.
  struct Case {
    std::string name;
    ProjectActivityListOptions opts;
    std::optional<Ids> want;  // nullopt: only the count
    std::size_t count = 0;
  } cases[] = {
      {"one project, ties by id", {.project_id = "p1"}, Ids{"B", "A", "D"}},
      {"project list", {.project_ids = Ids{"p1", "p2"}}, Ids{"C", "B", "A", "D"}},
      {"project id wins over the list", {.project_id = "p2", .project_ids = Ids{}}, Ids{"C"}},
      {"empty project list", {.project_ids = Ids{}}, Ids{}},
      {"one operator", {.project_id = "p1", .operator_ids = {"u1"}}, Ids{"A"}},
      {"operators", {.project_id = "p1", .operator_ids = {"u1", "u3"}}, Ids{"A", "D"}},
      {"keyset between ties", {.project_id = "p1", .before_time = t0, .before_id = b.id}, Ids{"A", "D"}},
      {"keyset past the tie", {.project_id = "p1", .before_time = t0, .before_id = a.id}, Ids{"D"}},
      {"keyset without an id is ignored", {.project_id = "p1", .before_time = t0}, Ids{"B", "A", "D"}},
      {"limit", {.project_id = "p1", .limit = 1}, Ids{"B"}},
      {"no project condition, default page", {}, std::nullopt, 20},
      {"page capped at 100", {.limit = 500}, std::nullopt, 100},
  };
  for (const auto& c : cases) {
    auto got = list_project_activities(ctx_, db_, unscoped, c.opts);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // These cases span all projects, so only the page size and the first row are checked; C is
    // first, being ten seconds newer than A and B.
    if (!c.want) {
      EXPECT_EQ(got->size(), c.count) << c.name;
      EXPECT_EQ(got->front().request_id, "C") << c.name;
      continue;
    }
    Ids ids;
    for (const auto& x : *got) ids.push_back(x.request_id.value_or(""));
    EXPECT_EQ(ids, *c.want) << c.name;
  }

  // Repeats the project, operator and request id of A and must be refused as a unique violation,
  // not with some other error.
  ProjectActivity again;
  again.project_id = "p1";
  again.operator_id = "u1";
  again.action_type = "project.created";
  again.request_id = "A";
  auto st = create_project_activity(ctx_, db_, again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_violation(st.error())) << st.error().message();

  // Leaves created_at unset, so the stored time has to come from the test clock.
  ProjectActivity unset;
  unset.project_id = "p3";
  unset.operator_id = "u1";
  unset.action_type = "project.created";
  ASSERT_TRUE(create_project_activity(ctx_, db_, unset));
  EXPECT_EQ(unset.created_at, clock_.now());
}

// Runs each TEST_P above once per dialect; the test with two writers skips itself on SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, ProjectFileDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
