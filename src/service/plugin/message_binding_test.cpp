/*
 * Runs the binding of connectors and invoked Skills to a project against a real database, under
 * the Postgres and the SQLite dialect, and checks how an error text maps to a failure stage. The
 * fixture makes one organisation with alice and bob and a caller acting as alice. A test stores
 * plugins first, then makes a project with a role binding, calls the function and reads the
 * project's bindings and activity rows back. The helpers write straight through the DAOs, so the
 * rights a test relies on are exactly the rows it made.
 */
#include "service/plugin/message_binding.hpp"

#include <gtest/gtest.h>

#include "adapter/permission/service.hpp"
#include "infra/db/project_activity_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "service/plugin/test_support.hpp"

namespace malvoss::service::plugin {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;

// Each code goes unescaped into both the attribute and the visible text, so codes passed here must
// hold no quotes or angle brackets.
std::string chips(const std::vector<std::string>& codes) {
  std::string out = "please ";
  for (const auto& c : codes) out += "<skill-chip data-code=\"" + c + "\">" + c + "</skill-chip> ";
  return out;
}

class MessageBinding : public test::PluginDbTest {
 protected:
  void SetUp() override {
    PluginDbTest::SetUp();
    org_ = make_org("acme");
    alice_ = add_member(org_, "alice");
    bob_ = add_member(org_, "bob");
    caller_.org_id = org_;
    caller_.uin = alice_.uin;
    caller_.kind = "user";
    caller_.state = 1;
    // The recorder resolves the operator through the service's user repository, which is why the
    // activity rows checked below carry alice's public id and not her uin.
    record_ = user_repo_activity_recorder(service_.user_repo);
  }

  // A project on which `uin` (or the assistant) is admin.
  types::Project make_project(const std::string& id, std::uint64_t uin, std::uint64_t assistant = 0) {
    // The inserts must keep this order: `p.id` is read as the resource's `biz_id` after the
    // project is created, and `r.id` goes into the role binding after the resource is created.
    types::Project p;
    p.public_id = id;
    p.org_id = org_;
    // The owner column is alice for whichever `uin` is passed; the right to the project comes from
    // the admin binding further down.
    p.owner_id = alice_.uin;
    p.name = id;
    EXPECT_TRUE(db::create_project(ctx_, db_, p));
    types::Resource r;
    r.org_id = org_;
    r.uin = alice_.uin;
    r.type = std::string(types::kResourceTypeProject);
    r.biz_id = p.id;
    EXPECT_TRUE(db::create_resource(ctx_, db_, r));
    types::ResourceBinding b;
    b.org_id = org_;
    // Zero means "no such subject" and leaves the column unset, so (0, 42) grants admin to
    // assistant 42 and to no user.
    if (uin) b.uin = uin;
    if (assistant) b.assistant_id = assistant;
    b.resource_id = r.id;
    b.role = "admin";
    EXPECT_TRUE(db::create_resource_binding(ctx_, db_, b));
    return p;
  }

  // The creator is overwritten after the insert and the row read again, so the returned plugin
  // holds the stored `created_by`, which decides whether a connector is the caller's own.
  types::Plugin connector(const std::string& code, std::uint64_t creator, const std::string& kind = "mcp") {
    auto p = make_plugin(org_, code, kind, "private", {});
    EXPECT_TRUE(sql::update<types::Plugin>(ctx_, db_, sql::where("id = ?", {p.id}), {sql::set("created_by", creator)}));
    return reload(p);
  }

  std::vector<std::string> bound(const types::Project& p, std::string_view kind) {
    auto r = db::list_project_plugins(ctx_, db_, org_, p.id, kind);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r) for (const auto& x : *r) out.push_back(x.code);
    return out;
  }

  // A failed read is recorded as a test failure but still returns an empty list, so the calling
  // test runs on to its own checks.
  std::vector<types::ProjectActivity> activities(const types::Project& p) {
    db::ProjectActivityListOptions o;
    o.project_id = p.public_id;
    auto r = db::list_project_activities(ctx_, db_, db::unscoped, o);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<types::ProjectActivity>{};
  }

  std::uint64_t org_ = 0;
  test::Member alice_, bob_;
  types::Caller caller_;
  ActivityRecorder record_;
};

TEST_P(MessageBinding, ConnectorsAreStrictAndOneTransaction) {
  auto c1 = connector("c1", alice_.uin);
  auto upper = connector("c2", alice_.uin, "MCP");
  auto skill = connector("sk", alice_.uin, "skill");
  auto bobs = connector("bc", bob_.uin);
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    int want_added;
    std::string want_error;  // empty: success
    std::vector<std::string> want_bound;
  };
  // In the first case three ids shrink to one: the padded one is trimmed, its repeat skipped and
  // the blank dropped. In the third, `c1` is valid and comes first, yet nothing may stay bound,
  // which proves the rollback.
  const std::vector<Case> cases = {
      {"trimmed repeats", {" " + c1.public_id + " ", c1.public_id, ""}, 1, "", {"c1"}},
      {"upper-case kind", {upper.public_id}, 1, "", {"c2"}},
      {"a skill fails the call",
       {c1.public_id, skill.public_id},
       0,
       fmt::format("plugin {} is not an mcp connector (kind=skill)", skill.public_id),
       {}},
      {"another member's", {bobs.public_id}, 0, fmt::format("connector {} is not visible to the current user", bobs.public_id), {}},
      {"unknown", {"plugin_none"}, 0, "connector not found or not accessible: plugin_none", {}},
  };
  // The counter gives each case a fresh project (prj_0 to prj_4), so what one case binds cannot
  // show up in the next.
  int n = 0;
  for (const auto& c : cases) {
    auto project = make_project("prj_" + std::to_string(n++), alice_.uin);
    auto r = bind_connectors_to_project(ctx_, db_, nullptr, &caller_, &project, c.ids, record_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want_added) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
    }
    EXPECT_EQ(bound(project, ""), c.want_bound) << c.name;
    // The sizes can be compared because a successful case here binds one connector in one call and
    // so leaves one activity, while a refused case must leave neither.
    EXPECT_EQ(activities(project).size(), c.want_bound.size()) << c.name;
  }

  // Everything already bound: nothing added, no activity written.
  auto project = make_project("prj_again", alice_.uin);
  ASSERT_TRUE(bind_connectors_to_project(ctx_, db_, nullptr, &caller_, &project, {c1.public_id}, record_));
  auto again = bind_connectors_to_project(ctx_, db_, nullptr, &caller_, &project, {c1.public_id}, record_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0);
  const auto acts = activities(project);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].action_type, "project.mcps.changed");
  EXPECT_EQ(acts[0].operator_id, alice_.user.public_id);
  EXPECT_EQ(acts[0].payload.added_mcp_ids, (std::vector<std::string>{c1.public_id}));

  // Without the project right the call is refused before any connector is read.
  auto theirs = make_project("prj_bob", bob_.uin);
  // Alice stands in this project's owner column but has no role binding on it, so the refusal also
  // shows that the column alone grants nothing. Just the prefix is compared, as the rest is the
  // underlying cause.
  auto refused = bind_connectors_to_project(ctx_, db_, nullptr, &caller_, &theirs, {c1.public_id}, record_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("project update permission: ")) << refused.error().message();
}

TEST_P(MessageBinding, WorkersAreJudgedAsTheirDeploymentsTeammate) {
  types::WorkerDeployment d;
  d.public_id = "wrk_one";
  d.org_id = org_;
  // The deployment maps worker 5 to assistant 42, and permission is judged on 42. The two numbers
  // differ on purpose, so that a mix-up would make one of the two calls below come out wrong.
  d.digital_assistant_id = 42;
  d.worker_id = 5;
  ASSERT_TRUE(db::create_worker_deployment(ctx_, db_, d));
  auto shared = connector("shared", 0);
  types::Caller worker;
  worker.org_id = org_;
  worker.worker_id = 5;
  worker.kind = "worker";
  worker.state = 1;
  auto project = make_project("prj_team", 0, 42);
  // A null recorder becomes an empty function; the call must still succeed and bind without it.
  auto r = bind_connectors_to_project(ctx_, db_, nullptr, &worker, &project, {shared.public_id}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1);
  // The worker id itself is no teammate: a binding for assistant 5 grants nothing.
  auto elsewhere = make_project("prj_five", 0, 5);
  r = bind_connectors_to_project(ctx_, db_, nullptr, &worker, &elsewhere, {shared.public_id}, nullptr);
  ASSERT_FALSE(r);
}

TEST_P(MessageBinding, InvokedSkillsEachAlone) {
  auto report = make_plugin(org_, "Report", "skill", "public", {});
  make_plugin(org_, "off", "skill", "public", {}, "disabled");
  auto quiet = make_plugin(org_, "quiet", "skill", "public", {});
  // The organisation has its own "helper" beside the built-in worker Skill of that code. The
  // result must list it under `system`, so the built-in one wins and nothing is bound.
  make_plugin(org_, "helper", "skill", "public", {});
  types::Plugin builtin;
  builtin.public_id = "plugin_sys_helper";
  builtin.owner_scope = "system";
  builtin.code = "helper";
  builtin.kind = "skill";
  builtin.name = "helper";
  builtin.origin = "builtin_worker";
  builtin.current_revision = 1;
  ASSERT_TRUE(db::create_plugin(ctx_, db_, builtin));
  auto project = make_project("prj_chat", alice_.uin);
  // A disabled binding made beforehand: invoking "quiet" must report it as already bound and must
  // not switch it on again.
  types::ProjectPluginBinding off_binding;
  off_binding.project_id = project.id;
  off_binding.plugin_id = quiet.id;
  off_binding.enabled = false;
  off_binding.config.text = "{}";
  ASSERT_TRUE(db::create_project_plugin_binding(ctx_, db_, off_binding));

  // Six chips give five outcomes: "Report" and "report" count once under the first spelling,
  // "helper" is system, "quiet" is already bound, and "off" and "nowhere" fail without stopping
  // the others.
  const auto msg = chips({"Report", "report", "helper", "off", "nowhere", "quiet"});
  auto r = bind_invoked_skills_to_project(ctx_, db_, &project, &caller_, msg, record_, clock_);
  EXPECT_EQ(r.added, (std::vector<std::string>{"Report"}));
  EXPECT_EQ(r.system, (std::vector<std::string>{"helper"}));
  EXPECT_EQ(r.already_bound, (std::vector<std::string>{"quiet"}));
  std::map<std::string, std::string> stages;
  for (const auto& f : r.failures) stages[f.code] = f.stage;
  EXPECT_EQ(stages, (std::map<std::string, std::string>{{"nowhere", "marketplace"}, {"off", "resolve"}}));
  // "quiet" is missing here although it has a binding, since the listing is expected to leave
  // disabled ones out.
  EXPECT_EQ(bound(project, "skill"), (std::vector<std::string>{"Report"}));
  auto latest = db::get_latest_project_plugin_binding(ctx_, db_, project.id, quiet.id);
  ASSERT_TRUE(latest && *latest);
  EXPECT_FALSE((*latest)->enabled);
  const auto acts = activities(project);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].payload.added_skill_ids, (std::vector<std::string>{report.public_id}));

  // Bound already: the second message adds nothing.
  r = bind_invoked_skills_to_project(ctx_, db_, &project, &caller_, chips({"Report"}), record_, clock_);
  EXPECT_EQ(r.already_bound, (std::vector<std::string>{"Report"}));
}

TEST(InvokedSkillFailureStage, FromTheErrorText) {
  struct Case {
    std::string text, want;
  };
  // "Project gone" reaches "binding" only if the text is lower-cased before matching. The last
  // text holds none of the keywords and falls through to "unknown".
  for (const auto& c : std::vector<Case>{
           {"resolve marketplace Skill: boom", "marketplace"},
           {"create project Skill binding: x", "binding"},
           {"Project gone", "binding"},
           {"organization Skill is not active (status=off)", "resolve"},
           {"resolve system Skill: db", "resolve"},
           {"context canceled", "unknown"},
       }) {
    EXPECT_EQ(invoked_skill_failure_stage(platform::Error::make(c.text)), c.want) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, MessageBinding, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
