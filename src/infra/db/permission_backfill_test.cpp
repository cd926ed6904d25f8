/*
 * Checks that the permission backfills give existing projects, tasks, files, plugins and
 * assistants their resource rows and role bindings. SetUp migrates a database without test rows
 * and has the backfill steps put into options_.later; a test then inserts rows through the helpers
 * and calls those steps itself, in order, because task resources build on the project resources.
 * Logged warnings are collected on the way and compared as whole lists. Both tests run their steps
 * twice, so a repeat that adds rows or shifts roles shows up.
 */
#include "infra/db/permission_backfill.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/test_support.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {
namespace {

namespace sql = platform::sql;
using types::Resource;
using types::ResourceBinding;

// "uin:role" or "a<assistant>:role" of each live binding of a resource, by id.
std::vector<std::string> bindings_of(const Context& ctx, const sql::Db& db, std::uint64_t resource_id) {
  // A failed query is recorded by the expectation and then read as no bindings, so the loop does
  // not dereference an empty result.
  auto all = list_resource_bindings_by_resource_id(ctx, db, unscoped, resource_id);
  EXPECT_TRUE(all);
  std::vector<std::string> out;
  for (const auto& b : all ? *all : std::vector<ResourceBinding>{}) {
    // A binding belongs to a user or to an assistant: uin 3 as member gives "3:member", assistant
    // 20 as owner gives "a20:owner".
    out.push_back(b.uin ? std::to_string(*b.uin) + ":" + b.role
                        : "a" + std::to_string(b.assistant_id.value_or(0)) + ":" + b.role);
  }
  return out;
}

class PermissionBackfillIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("permission_backfill");
    env_.clock = &clock_;
    env_.log = [this](sql::LogLevel level, const std::string& line) {
      std::lock_guard lk(mu_);
      if (level == sql::LogLevel::warn) warnings_.push_back(line);
    };
    install_permission_backfills(options_.later, env_);
    options_.clock = &clock_;
    // No test rows exist yet, so rows inserted later are still without resources when a test calls
    // a step.
    auto st = run_migrations(ctx_, db_, options_);
    ASSERT_TRUE(st) << st.error().message();
    // Drops what the migration run itself logged, so the first comparison in a test sees just its
    // own warnings.
    take_warnings();
  }

  // Returns the warnings since the previous call and leaves the list empty; each comparison
  // therefore covers one stretch of the test.
  std::vector<std::string> take_warnings() {
    std::lock_guard lk(mu_);
    return std::exchange(warnings_, {});
  }

  // Inserts past the DAO functions and returns the stored copy, whose id the tests use. For
  // plugins this means that create_plugin's default scope and scope check do not apply.
  template <class T>
  T add(T rec) {
    auto st = sql::create(ctx_, db_, rec);
    EXPECT_TRUE(st) << st.error().message();
    return rec;
  }
  types::Project project(std::uint64_t org, std::uint64_t owner) {
    types::Project p;
    p.public_id = "prj_" + std::to_string(++n_);
    p.org_id = org;
    p.owner_id = owner;
    p.name = p.public_id;
    return add(p);
  }
  void member(const types::Project& p, std::uint64_t id, std::string type, std::string role) {
    types::ProjectMember m;
    m.project_id = p.id;
    m.member_id = id;
    m.member_type = std::move(type);
    m.member_role = std::move(role);
    add(m);
  }
  // The organisation comes from the project but project_id is passed separately, which lets a test
  // point a task at a project that does not exist.
  types::Task task(const types::Project& p, std::uint64_t project_id, std::optional<std::uint64_t> assignee) {
    types::Task t;
    t.public_id = "task_" + std::to_string(++n_);
    t.org_id = p.org_id;
    t.owner_id = 3;
    t.project_id = project_id;
    t.assignee_id = assignee;
    return add(t);
  }
  types::ProjectFile file(const types::Project& p, std::string type, std::uint64_t uin) {
    types::ProjectFile f;
    f.file_public_id = "file_" + std::to_string(++n_);
    f.initial_file_public_id = f.file_public_id;
    f.org_id = p.org_id;
    f.project_id = p.id;
    f.resource_type = std::move(type);
    f.uin = uin;
    f.relative_path = f.file_public_id;
    return add(f);
  }
  types::Plugin plugin(std::uint64_t org, std::uint64_t created_by, std::string scope = "", std::string origin = "") {
    types::Plugin p;
    p.public_id = "plugin_" + std::to_string(++n_);
    p.org_id = org;
    p.code = p.public_id;
    p.kind = "skill";
    p.name = p.public_id;
    p.created_by = created_by;
    p.owner_scope = std::move(scope);
    p.origin = std::move(origin);
    return add(p);
  }
  types::DigitalAssistant assistant(std::uint64_t org, std::uint64_t owner, std::string public_id = "") {
    types::DigitalAssistant a;
    a.public_id = public_id.empty() ? "assistant_" + std::to_string(++n_) : std::move(public_id);
    a.org_id = org;
    a.owner_id = owner;
    a.name = a.public_id;
    a.status = "active";
    return add(a);
  }
  ResourceBinding binding(const Resource& r, std::optional<std::uint64_t> uin, std::optional<std::uint64_t> assistant,
                          std::string role) {
    ResourceBinding b;
    b.org_id = r.org_id;
    b.resource_id = r.id;
    b.uin = uin;
    b.assistant_id = assistant;
    b.role = std::move(role);
    return add(b);
  }
  // A missing resource fails the expectation but yields an empty record, so the remaining checks
  // of the test still run.
  Resource resource_of(std::uint64_t org, std::string_view type, std::uint64_t biz_id) {
    auto r = get_resource_by_biz_id(ctx_, db_, org, type, biz_id);
    EXPECT_TRUE(r && *r) << type << " " << biz_id;
    return r && *r ? **r : Resource{};
  }
  // Checks that the query worked apart from its answer, so that an error cannot pass for an absent
  // resource.
  bool has_resource(std::uint64_t org, std::string_view type, std::uint64_t biz_id) {
    auto r = get_resource_by_biz_id(ctx_, db_, org, type, biz_id);
    EXPECT_TRUE(r);
    return r && *r;
  }
  // Counts soft-deleted rows too, as the SQL has no deleted_at condition. The -1 after a failed
  // query cannot equal a real count.
  std::int64_t count(std::string_view table) {
    auto n = db_.query_row(ctx_, "SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(n);
    return n ? *n->get<std::int64_t>(0) : -1;
  }

  // Shared by the helpers that make public ids, which keeps the ids and the codes, names and paths
  // copied from them distinct within a test.
  int n_ = 0;
  BackfillEnv env_;
  MigrationOptions options_;
  // Guards warnings_, which the log callback appends to and take_warnings empties.
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST_P(PermissionBackfillIntegration, ProjectsTasksAndFiles) {
  auto p1 = project(1, 3);  // owner listed as a plain member
  member(p1, 3, "user", "member");
  member(p1, 4, "user", "admin");
  member(p1, 20, "assistant", "owner");
  auto p2 = project(1, 0);  // no owner, no members
  auto p3 = project(1, 5);  // owner only
  auto gone = project(1, 6);
  // Soft-deletes the project; the report and the backfill must both pass over it, hence three
  // projects in the counts below and not four.
  ASSERT_TRUE(db_.exec(ctx_, "UPDATE tovrin_project SET deleted_at = updated_at WHERE id = ?", {gone.id}));
  assistant(1, 3);  // id known below through the tasks
  auto a21 = assistant(1, 0);
  auto foreign = assistant(2, 4);

  auto t1 = task(p1, p1.id, std::nullopt);
  auto t2 = task(p3, p3.id, a21.id);
  auto t3 = task(p3, p3.id, a21.id);
  auto orphan = task(p1, 999, a21.id);  // its project has no resource
  auto t5 = task(p3, p3.id, foreign.id);  // assistant of another organisation
  auto upload = file(p1, "user_upload", 0);
  auto plan = file(p1, "plan", 8);
  auto artifact = file(p1, "artifact", 0);
  auto other = file(p1, "scratch", 0);

  // Called before any backfill step, so all three live projects are still without a resource.
  ASSERT_TRUE(verify_project_resource_bindings(ctx_, db_, env_));
  const std::string ids = "[" + std::to_string(p1.id) + " " + std::to_string(p2.id) + " " + std::to_string(p3.id) + "]";
  EXPECT_EQ(take_warnings(), std::vector<std::string>{"[migration] verifyProjectResourceBindings: 3+ projects missing "
                                                      "tovrin_resource, sample project_ids=" + ids});

  for (int run = 0; run < 2; ++run) {  // the second run adds nothing
    // Projects come first because a task takes its parent from the project's resource; the orphan
    // task shows that without one it gets no resource.
    for (const auto& step : {options_.later.project_resources, options_.later.project_resource_report,
                             options_.later.task_resources, options_.later.task_assignee_bindings,
                             options_.later.file_resources}) {
      auto st = step(ctx_, db_);
      ASSERT_TRUE(st) << st.error().message();
    }
    // Project p1 is reported although assistant 20 holds "owner" on it, since its owner, user 3,
    // is bound as a member. Project p3 is absent because user 5 received an owner binding.
    EXPECT_EQ(take_warnings(), std::vector<std::string>{"[migration] verifyProjectResourceBindings: 2+ projects "
                                                        "missing owner binding, sample project_ids=[" +
                                                        std::to_string(p1.id) + " " + std::to_string(p2.id) + "]"});
    // The four tasks are t1, t2, t3 and t5, and the three files are upload, plan and artifact.
    EXPECT_EQ(count("tovrin_resource"), 3 + 4 + 3) << run;  // projects, tasks, files
    // Three bindings on p1 and two on p3. Tasks t2 and t3 share assistant a21 and add one binding
    // between them; t5 adds none, as its assistant is from organisation 2.
    EXPECT_EQ(count("tovrin_resource_binding"), 5) << run;
  }

  auto r1 = resource_of(1, "project", p1.id);
  // The resource's uin follows the project's owner_id even though that user's binding says member.
  EXPECT_EQ(r1.uin, 3u);
  EXPECT_EQ(bindings_of(ctx_, db_, r1.id), (std::vector<std::string>{"3:member", "4:admin", "a20:owner"}));
  auto r2 = resource_of(1, "project", p2.id);
  EXPECT_EQ(r2.uin, 0u);
  EXPECT_TRUE(bindings_of(ctx_, db_, r2.id).empty());
  auto r3 = resource_of(1, "project", p3.id);
  EXPECT_EQ(bindings_of(ctx_, db_, r3.id),
            (std::vector<std::string>{"5:owner", "a" + std::to_string(a21.id) + ":member"}));
  EXPECT_FALSE(has_resource(1, "project", gone.id));

  auto tr = resource_of(1, "task", t1.id);
  EXPECT_EQ(tr.parent_resource_id, r1.id);
  EXPECT_EQ(std::vector<std::uint64_t>(tr.parent_resource_path_ids), std::vector<std::uint64_t>{r1.id});
  EXPECT_TRUE(has_resource(1, "task", t2.id) && has_resource(1, "task", t3.id) && has_resource(1, "task", t5.id));
  EXPECT_FALSE(has_resource(1, "task", orphan.id));

  auto fr = resource_of(1, "file", upload.id);
  EXPECT_EQ(fr.uin, 3u);  // the project's owner for a file without uploader
  EXPECT_EQ(std::vector<std::uint64_t>(fr.parent_resource_path_ids), std::vector<std::uint64_t>{r1.id});
  EXPECT_EQ(resource_of(1, "file", plan.id).uin, 8u);
  // The file's resource_type picks the type of the resource: "user_upload" and "plan" become
  // "file", "artifact" keeps its own, and "scratch" gets none.
  EXPECT_TRUE(has_resource(1, "artifact", artifact.id));
  EXPECT_FALSE(has_resource(1, "file", other.id));
}

TEST_P(PermissionBackfillIntegration, PluginAndAssistantOwners) {
  types::Organization org1;
  org1.public_id = "org_1";
  org1.code = "o1";
  org1.name = "o1";
  // The organisation's creator, 50, is the fallback owner for a plugin without created_by. The
  // second organisation names no creator, so its plugin falls back to the member row added below.
  org1.created_by_uin = 50;
  org1 = add(org1);
  types::Organization org2;
  org2.public_id = "org_2";
  org2.code = "o2";
  org2.name = "o2";
  org2 = add(org2);
  types::UserOrg first;
  first.user_id = 1;
  first.org_id = org2.id;
  first = add(first);

  auto pl1 = plugin(org1.id, 9);
  Resource r1;
  r1.org_id = org1.id;
  r1.type = "plugin";
  r1.biz_id = pl1.id;
  r1 = add(r1);
  binding(r1, 7, std::nullopt, "owner");
  binding(r1, 9, std::nullopt, "member");  // an existing binding of the owner keeps its role
  binding(r1, std::nullopt, 30, "owner");
  auto pl2 = plugin(org1.id, 0);
  auto pl3 = plugin(org2.id, 0);
  // No organisation 777 is inserted, so neither a creator nor a member can stand in as owner.
  auto pl_none = plugin(777, 0);
  auto market = plugin(org1.id, 9, "", "marketplace");
  auto system = plugin(0, 9, "system");

  auto a1 = assistant(org1.id, 3);
  auto a2 = assistant(org2.id, 4);
  Resource ra2;
  ra2.org_id = org2.id;
  ra2.type = "assistant";
  ra2.biz_id = a2.id;
  ra2 = add(ra2);
  binding(ra2, 4, std::nullopt, "admin");
  binding(ra2, 8, std::nullopt, "owner");
  auto ownerless = assistant(org1.id, 0);
  // Differs from a1 in its public id and the name copied from it, and that is enough for it to be
  // skipped without a warning.
  auto builtin = assistant(org1.id, 3, "assistant_default_o1");

  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(options_.later.plugin_resources(ctx_, db_));
    ASSERT_TRUE(options_.later.assistant_resources(ctx_, db_));
    auto warnings = take_warnings();
    // Plugin warnings precede assistant warnings because the steps run in that order. Both cases
    // stay unresolved, so the second run reports them again.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "[migration] backfillPluginResources plugin " + std::to_string(pl_none.id) +
                                " has no valid owner candidate",
                            "[migration] digital assistant " + std::to_string(ownerless.id) + " has no owner"}))
        << run;
  }

  // User 7 and assistant 30 drop from owner to admin because the plugin's owner is 9, who
  // nevertheless stays a member.
  EXPECT_EQ(bindings_of(ctx_, db_, r1.id), (std::vector<std::string>{"7:admin", "9:member", "a30:admin"}));
  EXPECT_EQ(bindings_of(ctx_, db_, resource_of(org1.id, "plugin", pl2.id).id), std::vector<std::string>{"50:owner"});
  // The expected uin is the id of the membership row, not its user_id.
  EXPECT_EQ(bindings_of(ctx_, db_, resource_of(org2.id, "plugin", pl3.id).id),
            std::vector<std::string>{std::to_string(first.id) + ":owner"});
  // A plugin without an owner candidate still gets its resource, just no binding; an assistant
  // without an owner gets no resource at all.
  EXPECT_TRUE(bindings_of(ctx_, db_, resource_of(777, "plugin", pl_none.id).id).empty());
  EXPECT_FALSE(has_resource(org1.id, "plugin", market.id));
  EXPECT_FALSE(has_resource(0, "plugin", system.id));

  EXPECT_EQ(bindings_of(ctx_, db_, resource_of(org1.id, "assistant", a1.id).id), std::vector<std::string>{"3:owner"});
  // Unlike the plugin case, the assistant's owner is raised from the existing admin binding to
  // owner, while the former owner 8 becomes admin.
  EXPECT_EQ(bindings_of(ctx_, db_, ra2.id), (std::vector<std::string>{"4:owner", "8:admin"}));
  EXPECT_FALSE(has_resource(org1.id, "assistant", ownerless.id));
  EXPECT_FALSE(has_resource(org1.id, "assistant", builtin.id));
}

INSTANTIATE_TEST_SUITE_P(Dialects, PermissionBackfillIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
