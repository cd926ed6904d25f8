/*
 * Checks the task functions against real databases, once per SQL dialect. The fixture creates
 * projects and tasks and advances the clock after each task, so newest first is a definite order
 * and titles are enough to identify rows. The tests cover filtered lists, the cap on list size,
 * and lookups, counts, saves and deletes, with rows of a second organisation mixed in to show that
 * they stay out.
 */
#include "infra/db/task_dao.hpp"

#include <gtest/gtest.h>

#include "infra/db/log.hpp"
#include "infra/db/save.hpp"
#include "infra/db/test_support.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using platform::TimePoint;
using types::PageQuery;
using types::Project;
using types::Task;

// Projects are migrated along with tasks because list_tasks checks that a task's project is live
// and in the organisation.
class TaskDaoIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("task_dao");
    migrate<Task, Project>();
  }

  // Stores a project and returns the id that the insert wrote into the record.
  std::uint64_t project(std::uint64_t org, std::string public_id) {
    Project p;
    p.public_id = std::move(public_id);
    p.org_id = org;
    p.name = "p";
    EXPECT_TRUE(sql::create(ctx_, db_, p));
    return p.id;
  }

  // Stores a task whose public id and description follow from its title: "alpha" gives
  // "task_alpha" and "about alpha".
  Task task(std::uint64_t org, std::uint64_t project_id, std::string title, std::string status = "",
            std::optional<std::uint64_t> assignee = {}, std::string type = "") {
    Task t;
    t.public_id = "task_" + title;
    t.org_id = org;
    t.project_id = project_id;
    t.title = std::move(title);
    // Uses the member because the parameter was moved from on the line above.
    t.description = "about " + t.title;
    t.status = std::move(status);
    t.assignee_id = assignee;
    // An empty type is replaced on insert: the "task type" case finds alpha and gamma as "general"
    // although neither was given a type.
    t.task_type = std::move(type);
    EXPECT_TRUE(create_task(ctx_, db_, t));
    // Separates the creation times, so that lists sorted by created_at have one possible order.
    clock_.advance(1s);
    return t;
  }

  // Keeps the row order, so comparing titles checks sorting too.
  static std::vector<std::string> titles(const std::vector<Task>& rows) {
    std::vector<std::string> out;
    for (const auto& t : rows) out.push_back(t.title);
    return out;
  }
};

TEST_P(TaskDaoIntegration, ListTasksOfLiveProjectsWithFilters) {
  const auto p1 = project(1, "prj_1");
  const auto p2 = project(1, "prj_2");
  const auto gone = project(1, "prj_gone");
  const auto foreign = project(2, "prj_foreign");
  task(1, p1, "alpha", "created", 7);
  task(1, p1, "beta", "running", 8, "cron");
  task(1, p2, "gamma", "done", 7);
  // Stays live itself while its project is deleted below, so only the check on the project can
  // hide it.
  task(1, gone, "orphan");
  task(2, foreign, "foreign");
  // The opposite case: a deleted task in a live project.
  auto deleted = task(1, p1, "deleted");
  ASSERT_TRUE(delete_task(ctx_, db_, unscoped, deleted.id));
  ASSERT_TRUE(sql::remove<Project>(ctx_, db_, sql::where("id = ?", {gone})));

  std::vector<std::string> warnings;
  // The sink refers to the local vector and is removed again after the loop.
  set_warn_sink([&](const platform::Context&, const std::string& m) { warnings.push_back(m); });

  using F = types::Filter;
  const std::string s1 = std::to_string(p1);
  // One list call for organisation 1 and the titles expected, in order.
  struct Case {
    const char* what;
    std::vector<F> filters;
    std::vector<std::string> want;
    // The case with p1, gone and foreign returns only p1's tasks: the other two projects are
    // deleted or belong to organisation 2.
    std::vector<std::uint64_t> project_ids = {};
    std::vector<std::string> order = {};
    // Sorted by title the tasks are alpha, beta, gamma, so offset 1 with limit 1 gives beta.
    std::int64_t offset = 0, limit = 0;
    // -1 stands for the size of want. The paged case sets 3, because the total counts matches
    // before paging.
    std::int64_t want_total = -1;
  } cases[] = {
      {"live projects of the organisation, newest first", {}, {"gamma", "beta", "alpha"}},
      {"project ids of the query", {}, {"gamma"}, {p2}},
      {"project ids keep only live projects of the organisation", {}, {"beta", "alpha"}, {p1, gone, foreign}},
      {"title contains the first value", {F{"title", {"lph", "zzz"}}}, {"alpha"}},
      {"title exact takes all values", {F{"title", {"alpha", "gamma"}, true}}, {"gamma", "alpha"}},
      {"title exact without values matches nothing", {F{"title", {}, true}}, {}},
      {"title like without values adds nothing", {F{"title", {}}}, {"gamma", "beta", "alpha"}},
      {"status any of", {F{"status", {"created", "done"}}}, {"gamma", "alpha"}},
      {"status without values matches nothing", {F{"status", {}}}, {}},
      {"keyword in the description", {F{"keyword", {"about bet"}}}, {"beta"}},
      {"task type", {F{"task_type", {"general"}}}, {"gamma", "alpha"}},
      {"project id filter", {F{"project_id", {s1}}}, {"beta", "alpha"}},
      {"assignee", {F{"assignee_id", {"7"}}}, {"gamma", "alpha"}},
      {"unknown field skipped", {F{"color", {"red"}}}, {"gamma", "beta", "alpha"}},
      {"order and page", {}, {"beta"}, {}, {"title ASC"}, 1, 1, 3},
  };
  for (const auto& c : cases) {
    PageQuery q;
    q.filters = c.filters;
    q.project_ids = c.project_ids;
    q.order_by = c.order;
    q.offset = c.offset;
    q.limit = c.limit;
    auto got = list_tasks(ctx_, db_, 1, q);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(titles(got->rows), c.want) << c.what;
    EXPECT_EQ(got->total, c.want_total < 0 ? static_cast<std::int64_t>(c.want.size()) : c.want_total) << c.what;
  }
  // Filters without values produce no warning; only the unknown field does, and once.
  EXPECT_EQ(warnings, std::vector<std::string>{"[task][ListTasks] invalid filter field: color"});
  set_warn_sink(nullptr);

  PageQuery bad;
  bad.filters = {F{"assignee_id", {"seven"}}};
  auto err = list_tasks(ctx_, db_, 1, bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "invalid assignee_id filter value \"seven\"");
}

TEST_P(TaskDaoIntegration, ListAllReadsAtMost150) {
  const auto p = project(1, "prj_1");
  // Ten more than the cap of 150. The tasks share everything but the public id, since only the row
  // counts are compared.
  std::vector<Task> many(160);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].public_id = "task_" + std::to_string(i);
    many[i].org_id = 1;
    many[i].project_id = p;
    many[i].title = "t";
  }
  ASSERT_TRUE(sql::create_batch(ctx_, db_, many));
  PageQuery q;
  q.list_all = true;
  // A limit above the cap does not raise it, and list_all does not lift it; the total still
  // reports all 160.
  q.limit = 500;
  auto got = list_tasks(ctx_, db_, 1, q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rows.size(), 150u);
  EXPECT_EQ(got->total, 160);
}

TEST_P(TaskDaoIntegration, LookupsCountsSavesAndDeletes) {
  const auto p1 = project(1, "prj_1");
  const auto p2 = project(1, "prj_2");
  const auto p3 = project(1, "prj_3");
  auto a = task(1, p1, "a");
  auto b = task(1, p1, "b");
  auto c = task(1, p2, "c");
  // Belongs to organisation 2 but points at a project of organisation 1, so the checks below pass
  // only if each function compares the task's own organisation.
  task(2, p1, "other-org");

  // The "other organisation" row uses a real id and public id, so only the organisation can make
  // it miss.
  struct Lookup {
    const char* what;
    std::uint64_t org;
    std::string public_id;
    std::uint64_t id;
    bool want;
  } lookups[] = {
      {"own organisation", 1, "task_a", a.id, true},
      {"other organisation", 2, "task_a", a.id, false},
      {"missing", 1, "task_zz", 9999, false},
  };
  for (const auto& l : lookups) {
    auto by_public = get_task_by_public_id(ctx_, db_, l.org, l.public_id);
    auto by_id = get_task_by_id(ctx_, db_, l.org, l.id);
    // A miss is a successful call with an empty optional, so both calls must succeed in every row.
    ASSERT_TRUE(by_public && by_id) << l.what;
    EXPECT_EQ(by_public->has_value(), l.want) << l.what;
    EXPECT_EQ(by_id->has_value(), l.want) << l.what;
  }

  std::vector<std::uint64_t> ids = {p1, p2, p3};
  auto counts = count_tasks_by_project_ids(ctx_, db_, 1, ids);
  ASSERT_TRUE(counts) << counts.error().message();
  // The task of organisation 2 is not counted in p1, and p3 has no entry instead of a zero.
  EXPECT_EQ(*counts, (std::map<std::uint64_t, std::int64_t>{{p1, 2}, {p2, 1}}));
  auto none = count_tasks_by_project_ids(ctx_, db_, 1, {});
  ASSERT_TRUE(none && none->empty());

  auto listed = list_tasks_by_project_id(ctx_, db_, 1, p1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(titles(*listed), (std::vector<std::string>{"b", "a"}));

  // A whole-record save writes zero values; a deleted task is not brought back.
  a.description = "";
  a.assignee_id.reset();
  ASSERT_TRUE(update_task(ctx_, db_, a));
  auto saved = get_task_by_id(ctx_, db_, 1, a.id);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->description, "");

  // Deleting a project's tasks keeps earlier deletion times.
  ASSERT_TRUE(delete_task(ctx_, db_, unscoped, b.id));
  // The clock has not moved since b was deleted, so this is b's deletion time; the next line moves
  // it on an hour to tell the two deletions apart.
  const TimePoint first_deleted = clock_.now();
  clock_.advance(1h);
  ASSERT_TRUE(delete_tasks_by_project_id(ctx_, db_, 1, p1));
  // A direct query is needed to see deleted rows. Ordered by title they are a, b and other-org.
  auto rows = db_.query(ctx_, "SELECT title, deleted_at FROM tovrin_task WHERE project_id = ? ORDER BY title", {p1});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(*(*rows)[0].get<TimePoint>(1), clock_.now());  // a
  EXPECT_EQ(*(*rows)[1].get<TimePoint>(1), first_deleted);  // b
  // Same project but another organisation, so the bulk delete left it live.
  EXPECT_TRUE((*rows)[2].is_null(1));                       // other-org
  // The copy in a dates from before the deletion, yet the save is judged by the state of the row
  // and refused.
  auto st = update_task(ctx_, db_, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::is(st.error(), ErrRecordDeleted));
  (void)c;
}

INSTANTIATE_TEST_SUITE_P(Dialects, TaskDaoIntegration, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
