/*
 * Runs the project, resource and binding functions against a real database, once for each listed
 * dialect. The fixture creates the tables, captures logged warnings and offers helpers that insert
 * rows and return them with their ids filled in. The first test covers project rows and listing,
 * the second resources and bindings, and the third the membership and assistant questions that
 * combine them. Steps inside a test build on each other, since later expectations depend on rows
 * created, bound or deleted earlier, so reordering them changes the results.
 */
#include "infra/db/project_dao.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "infra/db/log.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/save.hpp"
#include "infra/db/test_support.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using types::PageQuery;
using types::Project;
using types::Resource;
using types::ResourceBinding;

// Fixture shared by the tests below. The context, database and clock come from the base class;
// this class adds the tables, the warning capture and the row builders.
class ProjectDaoIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("project_dao");
    // Sessions and worker deployments are included because get_project_session reads the former
    // and the default assistant lookup depends on the latter.
    migrate<Project, Resource, ResourceBinding, types::Session, types::WorkerDeployment>();
    // The sink captures this fixture by pointer and is installed for the whole process, so
    // TearDown has to remove it before the fixture is destroyed.
    set_warn_sink([this](const platform::Context&, const std::string& m) {
      std::lock_guard lk(mu_);
      warnings_.push_back(m);
    });
  }
  void TearDown() override { set_warn_sink(nullptr); }

  // Hands over the collected warnings and leaves the list empty, so each call reports only what
  // was logged since the previous one.
  std::vector<std::string> take_warnings() {
    std::lock_guard lk(mu_);
    return std::exchange(warnings_, {});
  }

  // Inserts a project and returns it with its id. The public id joins name and organisation, so
  // "alpha" in organisations 1 and 2 gives prj_alpha1 and prj_alpha2. An empty status leaves the
  // column to its default.
  Project project(std::uint64_t org, std::string name, std::string status = "") {
    Project p;
    p.public_id = "prj_" + name + std::to_string(org);
    p.org_id = org;
    p.owner_id = 3;
    p.name = std::move(name);
    p.status = std::move(status);
    auto st = create_project(ctx_, db_, p);
    EXPECT_TRUE(st) << st.error().message();
    // Moving the clock gives successive projects different timestamps; without it the expected
    // list order would rest on ties.
    clock_.advance(1s);
    return p;
  }
  // Inserts the resource row that stands for a business row, by default a project. Passing a
  // project's id as biz_id is what links the two.
  Resource resource(std::uint64_t org, std::uint64_t biz_id, std::string type = "project") {
    Resource r;
    r.org_id = org;
    r.type = std::move(type);
    r.biz_id = biz_id;
    auto st = create_resource(ctx_, db_, r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }
  // Binds a user, an assistant or both to a resource, taking the organisation from the resource so
  // the two rows agree. Null and 0 are distinct inputs here: nullopt leaves the column null, 0 is
  // stored as a value.
  ResourceBinding bind(const Resource& r, std::optional<std::uint64_t> uin, std::optional<std::uint64_t> assistant,
                       std::string role) {
    ResourceBinding b;
    b.org_id = r.org_id;
    b.resource_id = r.id;
    b.uin = uin;
    b.assistant_id = assistant;
    b.role = std::move(role);
    auto st = create_resource_binding(ctx_, db_, b);
    EXPECT_TRUE(st) << st.error().message();
    return b;
  }

  // Guards warnings_, which the sink appends to and take_warnings empties.
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// Reduces a page to its project names in row order, so one comparison checks both content and
// sorting.
std::vector<std::string> names(const Page<Project>& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rows) out.push_back(r.name);
  return out;
}

// Follows a handful of projects through lookup, touch, listing, saving and deletion. Organisation
// 2 and the deleted project exist to show what the scoped and live-only reads must leave out.
TEST_P(ProjectDaoIntegration, ProjectsReadWriteAndList) {
  auto alpha = project(1, "alpha");
  auto beta = project(1, "beta", "archived");
  auto gamma = project(1, "gamma");
  // Same name as the first project but in organisation 2, so it would show up in the name cases if
  // the organisation condition were lost.
  auto other = project(2, "alpha");
  auto gone = project(1, "gone");
  ASSERT_TRUE(delete_project(ctx_, db_, unscoped, gone.id));
  ASSERT_TRUE(delete_project(ctx_, db_, unscoped, 424242));  // nothing to delete: no error

  auto by_public = get_project_by_public_id(ctx_, db_, 1, alpha.public_id);
  ASSERT_TRUE(by_public && *by_public);
  EXPECT_EQ((*by_public)->id, alpha.id);
  EXPECT_EQ((*by_public)->status, "active");  // the column's default
  auto wrong_org = get_project_by_public_id(ctx_, db_, 2, alpha.public_id);
  ASSERT_TRUE(wrong_org);
  EXPECT_FALSE(*wrong_org);
  auto deleted = get_project_by_id(ctx_, db_, unscoped, gone.id);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  std::vector<std::uint64_t> ids{alpha.id, gone.id, other.id};
  auto many = get_projects_by_ids(ctx_, db_, unscoped, ids);
  ASSERT_TRUE(many);
  // Three ids go in and two rows come out: the deleted project is dropped, while the one from
  // organisation 2 stays because this read is unscoped.
  EXPECT_EQ(many->size(), 2u);
  auto none = get_projects_by_ids(ctx_, db_, unscoped, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Touch stores the given time; the newest update comes first in the default order.
  ASSERT_TRUE(touch_project_updated_at(ctx_, db_, unscoped, alpha.id, clock_.now() + 1h));
  auto touched = get_project_by_id(ctx_, db_, unscoped, alpha.id);
  ASSERT_TRUE(touched && *touched);
  // The clock has not moved since the touch, so the same expression gives the stored time again.
  EXPECT_EQ((*touched)->updated_at, clock_.now() + 1h);

  using V = std::vector<std::string>;
  PageQuery within;
  // Includes a project of organisation 2, which must not appear: listing by ids does not lift the
  // organisation condition.
  within.project_ids = {beta.id, gamma.id, other.id};
  // One listing query with the names it must return, in order, and the warnings it must log. By
  // default alpha leads because it was touched an hour ahead, then gamma, which was created after
  // beta.
  struct Case {
    const char* what;
    PageQuery q;
    V want;
    V warnings = {};
  } cases[] = {
      {"default order, live rows of the organisation", {}, V{"alpha", "gamma", "beta"}},
      {"status without values", [] { PageQuery q; q.add_filter("status", {}); return q; }(), V{}},
      {"unknown field is ignored", [] { PageQuery q; q.add_filter("colour", {"red"}); return q; }(),
       V{"alpha", "gamma", "beta"}, V{"[project][ListProjects] invalid filter field: colour"}},
      {"name contains", [] { PageQuery q; q.add_filter("name", {"mm", "x"}); return q; }(), V{"gamma"}},
      {"exact names and status",
       [] { PageQuery q; q.add_exact_filter("name", {"alpha", "beta"}).add_filter("status", {"active"}); return q; }(),
       V{"alpha"}},
      {"within project ids", within, V{"gamma", "beta"}},
      {"order entries", [] { PageQuery q; q.order_by = {"name DESC"}; return q; }(), V{"gamma", "beta", "alpha"}},
  };
  for (const auto& c : cases) {
    auto got = list_projects(ctx_, db_, 1, c.q);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(names(*got), c.want) << c.what;
    // Every case fits on one page, so the total must equal the number of names returned.
    EXPECT_EQ(got->total, static_cast<std::int64_t>(c.want.size())) << c.what;
    // Taking the warnings in each round also clears them, so one case cannot affect the next;
    // cases that list none assert that nothing was logged.
    EXPECT_EQ(take_warnings(), c.warnings) << c.what;
  }
  PageQuery injected;
  // The entry is more than a column and a direction, so the call must fail with an order error
  // instead of passing the text into SQL.
  injected.order_by = {"name; DELETE FROM tovrin_project"};
  auto refused = list_projects(ctx_, db_, 1, injected);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platform::is(refused.error(), ErrInvalidOrder));

  // A save writes zero values; a project deleted meanwhile stays deleted.
  Project p = **by_public;
  p.description = "";
  p.automation_generation = 0;
  p.name = "alpha2";
  ASSERT_TRUE(update_project(ctx_, db_, p));
  ASSERT_TRUE(delete_project(ctx_, db_, unscoped, p.id));
  // p still carries its id, so this save aims at the deleted row and does not insert a new one. It
  // must fail, and the read that follows checks that the row did not come back.
  p.name = "alpha3";
  auto revived = update_project(ctx_, db_, p);
  ASSERT_FALSE(revived);
  EXPECT_TRUE(platform::is(revived.error(), ErrRecordDeleted));
  auto after = get_project_by_id(ctx_, db_, unscoped, p.id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  // The session is written directly through the model layer; its type and project_id are the two
  // values get_project_session matches on.
  types::Session s;
  s.public_id = "sess_p";
  s.type = "project";
  s.org_id = 1;
  s.project_id = gamma.id;
  ASSERT_TRUE(sql::create(ctx_, db_, s));
  auto session = get_project_session(ctx_, db_, unscoped, gamma.id);
  ASSERT_TRUE(session && *session) << (session ? "none" : session.error().message());
  EXPECT_EQ((*session)->id, s.id);
  auto no_session = get_project_session(ctx_, db_, unscoped, beta.id);
  ASSERT_TRUE(no_session);
  EXPECT_FALSE(*no_session);
}

// Covers the tables behind membership: which rows count as duplicates, what is rejected before
// insertion, and how lookups and counts treat null, zero and deleted rows.
TEST_P(ProjectDaoIntegration, ResourcesAndBindings) {
  auto r = resource(1, 10);
  // Repeats the organisation, type and biz_id of r, which together must be unique among live
  // resources. The two resources created after it differ in type or organisation alone and are
  // accepted.
  Resource twin;
  twin.org_id = 1;
  twin.type = "project";
  twin.biz_id = 10;
  auto dup = create_resource(ctx_, db_, twin);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sql::is_unique_violation(dup.error()));
  auto other_type = resource(1, 10, "task");
  auto other_org = resource(2, 10);

  auto by_biz = get_resource_by_biz_id(ctx_, db_, 1, "project", 10);
  ASSERT_TRUE(by_biz && *by_biz);
  EXPECT_EQ((*by_biz)->id, r.id);
  EXPECT_TRUE((*by_biz)->parent_resource_path_ids.empty());
  // No resource exists for 11, so it adds nothing and causes no error. The project resource for 10
  // is left out by the type.
  std::vector<std::uint64_t> biz{10, 11};
  auto listed = list_resources_by_biz_ids(ctx_, db_, 1, "task", biz);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, other_type.id);
  ASSERT_TRUE(delete_resource(ctx_, db_, unscoped, other_org.id));
  auto gone = get_resource_by_id(ctx_, db_, unscoped, other_org.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  resource(2, 10);  // a deleted resource frees its business row

  // Validation happens before any statement.
  struct Invalid {
    // Null and 0 both count as absent for this check, so the first two cases give the same
    // message. The third has a valid user and fails on the role alone.
    std::optional<std::uint64_t> uin, assistant;
    const char* role;
    const char* err;
  } invalid[] = {
      {std::nullopt, std::nullopt, "owner", "uin and assistant_id cannot both be zero or empty"},
      {0, 0, "owner", "uin and assistant_id cannot both be zero or empty"},
      {5, std::nullopt, "boss", "invalid resource role"},
  };
  for (const auto& c : invalid) {
    ResourceBinding b;
    b.org_id = 1;
    b.resource_id = r.id;
    b.uin = c.uin;
    b.assistant_id = c.assistant;
    b.role = c.role;
    auto st = create_resource_binding(ctx_, db_, b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    // An id still at 0 shows that no row was inserted.
    EXPECT_EQ(b.id, 0u);
  }

  auto owner = bind(r, 5, 0, "owner");  // an assistant id of 0 is still "not null"
  auto both = bind(r, 6, 77, "admin");
  auto viewer = bind(r, std::nullopt, 78, "viewer");
  // Clashes with the owner binding on the resource and uin 5 alone: the role differs and the
  // assistant is null instead of 0, yet it is still a duplicate.
  ResourceBinding again;
  again.org_id = 1;
  again.resource_id = r.id;
  again.uin = 5;
  again.role = "member";
  auto dup_binding = create_resource_binding(ctx_, db_, again);
  ASSERT_FALSE(dup_binding);
  EXPECT_TRUE(sql::is_unique_violation(dup_binding.error()));

  auto first_assistant = get_first_resource_assistant_binding(ctx_, db_, unscoped, r.id);
  ASSERT_TRUE(first_assistant && *first_assistant);
  // The owner binding wins although its assistant is 0, because the lookup asks only for a
  // non-null assistant and this binding was created first.
  EXPECT_EQ((*first_assistant)->id, owner.id);
  auto by_uin = get_resource_binding_by_uin(ctx_, db_, unscoped, r.id, 6);
  ASSERT_TRUE(by_uin && *by_uin);
  EXPECT_EQ((*by_uin)->id, both.id);
  auto by_assistant = get_resource_binding_by_assistant_id(ctx_, db_, unscoped, r.id, 78);
  ASSERT_TRUE(by_assistant && *by_assistant);
  EXPECT_EQ((*by_assistant)->id, viewer.id);

  ASSERT_TRUE(update_resource_binding_role(ctx_, db_, unscoped, both.id, "anything"));  // not validated here
  ASSERT_TRUE(delete_resource_binding(ctx_, db_, unscoped, owner.id));
  auto all = list_resource_bindings_by_resource_id(ctx_, db_, unscoped, r.id);
  ASSERT_TRUE(all);
  // Three bindings were made and one deleted. The remaining two are expected in creation order,
  // which resolve_bound_project_assistant_id relies on to find the latest assistant.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, both.id);
  EXPECT_EQ((*all)[0].role, "anything");
  EXPECT_EQ((*all)[1].id, viewer.id);
  auto users = count_resource_user_bindings(ctx_, db_, unscoped, r.id);
  auto viewers = count_resource_bindings_by_role(ctx_, db_, unscoped, r.id, "viewer");
  ASSERT_TRUE(users && viewers);
  // Only the binding for user 6 is left to count: the owner's was deleted and the viewer's has no
  // user.
  EXPECT_EQ(*users, 1);
  EXPECT_EQ(*viewers, 1);
}

// Joins projects, resources and bindings to check membership, then walks through the assistant
// choice one binding at a time.
TEST_P(ProjectDaoIntegration, MembershipAndTheProjectsAssistant) {
  auto p = project(1, "p");
  auto q = project(1, "q");
  auto r = resource(1, p.id);
  auto rq = resource(1, q.id);
  auto member = bind(r, 7, std::nullopt, "viewer");
  // A second project for the same user, so the id list has more than one entry to return.
  bind(rq, 7, std::nullopt, "owner");

  // In order: the bound user, a user with no binding, the right user asked for under another
  // organisation, and a project id with no resource.
  struct MemberCase {
    std::uint64_t org, uin, project;
    bool want;
  } member_cases[] = {{1, 7, p.id, true}, {1, 8, p.id, false}, {2, 7, p.id, false}, {1, 7, 999, false}};
  for (const auto& c : member_cases) {
    auto got = is_project_user_member(ctx_, db_, c.org, c.uin, c.project);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.org << "/" << c.uin << "/" << c.project;
  }
  auto ids = list_project_ids_by_user(ctx_, db_, 1, 7);
  ASSERT_TRUE(ids);
  // The query sets no order, so the ids are sorted before comparing.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{p.id, q.id}));
  // Removing the binding must end membership at once, even though the project and its resource
  // remain live.
  ASSERT_TRUE(delete_resource_binding(ctx_, db_, unscoped, member.id));
  auto after = is_project_user_member(ctx_, db_, 1, 7, p.id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  // No project resource, or no assistant bound: 0.
  auto nothing = resolve_bound_project_assistant_id(ctx_, db_, 1, 999);
  // By now the resource has no live bindings, so this reaches the end of the search, while project
  // 999 stops at the missing resource.
  auto unbound = resolve_bound_project_assistant_id(ctx_, db_, 1, p.id);
  ASSERT_TRUE(nothing && unbound);
  EXPECT_EQ(*nothing, 0u);
  EXPECT_EQ(*unbound, 0u);

  // The most recent binding wins over an older, stronger one.
  bind(r, std::nullopt, 40, "owner");
  bind(r, std::nullopt, 41, "viewer");
  auto latest = resolve_bound_project_assistant_id(ctx_, db_, 1, p.id);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 41u);
  // Assistant 40 is no longer the one resolved, but it is still bound; being bound and being
  // chosen are separate questions.
  auto bound = is_project_assistant_bound(ctx_, db_, 1, p.id, 40);
  auto not_bound = is_project_assistant_bound(ctx_, db_, 1, p.id, 42);
  ASSERT_TRUE(bound && not_bound);
  EXPECT_TRUE(*bound);
  EXPECT_FALSE(*not_bound);

  // The organisation's default assistant (worker 1) counts only once it is bound.
  types::WorkerDeployment dep;
  dep.public_id = "wrk_1";
  dep.org_id = 1;
  dep.worker_id = 1;
  dep.digital_assistant_id = 42;
  ASSERT_TRUE(sql::create(ctx_, db_, dep));
  latest = resolve_bound_project_assistant_id(ctx_, db_, 1, p.id);
  ASSERT_TRUE(latest);
  // Assistant 42 is now the default but has no binding on this project, so the latest bound
  // assistant, 41, is still the answer.
  EXPECT_EQ(*latest, 41u);
  bind(r, std::nullopt, 42, "member");
  // Bound after 42 on purpose: picking the latest would now give 43, so a result of 42 can only
  // come from the default being preferred.
  bind(r, std::nullopt, 43, "member");
  latest = resolve_bound_project_assistant_id(ctx_, db_, 1, p.id);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 42u);
}

// Each test above runs once per dialect, which checks the hand-written joins and the uniqueness
// rules on both engines.
INSTANTIATE_TEST_SUITE_P(Dialects, ProjectDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
