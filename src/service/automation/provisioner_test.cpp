/*
 * Tests project provisioning through the database, on PostgreSQL and on SQLite. The fixture keeps
 * one stored automation, and its ensure helper provisions a project and then reloads that
 * automation, so tests can compare the returned project with the link that was saved. New
 * generations are provoked by removing the owner's binding, clearing the link or deleting
 * projects. A fake HTTP server plays Gitea, so repository requests can be counted, inspected and
 * refused.
 */
#include "service/automation/provisioner.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "infra/db/plugin_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/git/gitea.hpp"
#include "service/automation/test_support.hpp"
#include "testing/fake_http.hpp"
#include "testing/instant_pauses.hpp"
#include "testing/log_capture.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::automation::test {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;

using malvoss::testing::InstantPauses;

// automation_ is a snapshot, not a live view. A test that changes the link directly has to load it
// again with stored() before it looks at the link fields.
class ProvisionerTest : public AutomationTest {
 protected:
  void SetUp() override {
    AutomationTest::SetUp();
    automation_ = stored(create(owner_, request()).public_id);
  }

  // For calls that are expected to succeed. On failure it records the error and returns an empty
  // project, so the test goes on to its other checks without reading a missing value.
  types::Project ensure(const AutomationProjectProvisioner& p) {
    auto project = p.ensure_project(ctx_, automation_);
    EXPECT_TRUE(project) << project.error().message();
    automation_ = stored(automation_.public_id);
    return project ? *project : types::Project{};
  }

  // Finds the resource by the project's id in biz_id. Organisation 1 is the one the automation
  // lives in, as the repository name further down also shows.
  types::Resource resource_of(const types::Project& p) {
    auto r = db::get_resource_by_biz_id(ctx_, db_, 1, types::kResourceTypeProject, p.id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : types::Resource{};
  }

  // Adds a plugin of owner scope "organization" in the automation's organisation. The kind,
  // creator and status are left to the caller because these decide whether a new project is bound
  // to it. The returned plugin carries its stored id.
  types::Plugin add_plugin(const std::string& code, const std::string& kind, std::uint64_t created_by,
                           const std::string& status = "active") {
    types::Plugin p;
    p.public_id = "plugin_" + code;
    p.owner_scope = "organization";
    p.org_id = 1;
    p.code = code;
    p.kind = kind;
    p.name = code;
    p.status = status;
    p.created_by = created_by;
    p.updated_by = created_by;
    check(sql::create(ctx_, db_, p));
    return p;
  }

  // Reads the binding table directly and counts only enabled rows that are not deleted. Sorting by
  // plugin id lets tests list the expected codes in the order in which they added the plugins.
  std::vector<std::string> bound_plugin_codes(const types::Project& p) {
    auto rows = db_.query(ctx_,
                          "SELECT p.code FROM tovrin_project_plugin_binding b JOIN tovrin_plugin p ON p.id = b.plugin_id"
                          " WHERE b.project_id = ? AND b.deleted_at IS NULL AND b.enabled ORDER BY p.id",
                          {p.id});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.get<std::string>(0).value_or("?"));
    }
    return out;
  }

  // ASSERT_TRUE returns from this helper only; the calling test continues after a failed
  // statement, though it is marked as failed.
  void run(const std::string& statement) {
    auto r = db_.exec(ctx_, statement);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Without a client and settings, create_project takes the path that makes no repository.
  AutomationProjectProvisioner without_gitea() const { return AutomationProjectProvisioner(db_, nullptr, std::nullopt, "prod"); }

  types::Automation automation_;
};

TEST_P(ProvisionerTest, TheFirstRunMakesGenerationOneWithItsSessionAndBindings) {
  // One plugin for each side of the visibility rule: a skill made by someone else is bound, an
  // "mcp" plugin only if the automation's owner made it, and an archived plugin not even when the
  // owner did. Of these four, "skill-any" and "mcp-mine" remain.
  add_plugin("skill-any", "skill", alice_.uin());
  add_plugin("mcp-mine", "mcp", owner_.uin());
  add_plugin("mcp-alice", "mcp", alice_.uin());
  add_plugin("skill-archived", "skill", owner_.uin(), "archived");

  const types::Project p = ensure(without_gitea());
  EXPECT_EQ(p.public_id, "prj_" + automation_.public_id + "_1");
  EXPECT_EQ(p.name, "Nightly report");
  EXPECT_EQ(p.owner_id, owner_.uin());
  EXPECT_EQ(p.automation_id, automation_.id);
  EXPECT_EQ(p.automation_generation, 1);
  EXPECT_EQ(p.gitea_default_branch, "main");
  EXPECT_TRUE(p.gitea_repo_full_name.empty());
  EXPECT_EQ(p.gitea_repo_id, 0);
  // These two read the row that ensure loaded again, so they show that the link was stored and not
  // merely returned.
  EXPECT_EQ(automation_.project_id, p.id);
  EXPECT_EQ(automation_.project_generation, 1);

  auto session = db::get_project_session(ctx_, db_, db::unscoped, p.id);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->title, "项目协作");
  EXPECT_EQ((*session)->uin, owner_.uin());
  EXPECT_TRUE((*session)->public_id.starts_with("sess_"));

  const types::Resource r = resource_of(p);
  EXPECT_EQ(r.uin, owner_.uin());
  auto owner = db::get_resource_binding_by_uin(ctx_, db_, db::unscoped, r.id, owner_.uin());
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->role, "owner");
  auto teammate = db::get_resource_binding_by_assistant_id(ctx_, db_, db::unscoped, r.id, def1_.id);
  ASSERT_TRUE(teammate && *teammate);
  EXPECT_EQ((*teammate)->role, "member");

  EXPECT_EQ(bound_plugin_codes(p), (std::vector<std::string>{"skill-any", "mcp-mine"}));

  // Usable, so the next run stays in it.
  EXPECT_EQ(ensure(without_gitea()).id, p.id);
}

TEST_P(ProvisionerTest, AFailedPluginBindingLeavesTheRestOfTheProvisioning) {
  add_plugin("skill-a", "skill", owner_.uin());
  // The refused plugin stands between two good ones, so the test shows both that an earlier
  // binding survives the failure and that a later one is still tried.
  const types::Plugin refused = add_plugin("skill-refused", "skill", owner_.uin());
  add_plugin("skill-c", "skill", owner_.uin());
  const std::string id = std::to_string(refused.id);
  // The refusal comes from a database trigger, so the insert fails inside the transaction as a
  // real one would. PostgreSQL needs a function for the trigger to call, while SQLite raises the
  // error in the trigger body. On PostgreSQL the test would fail without the savepoint around each
  // binding.
  if (pg()) {
    run("CREATE FUNCTION refuse_binding() RETURNS trigger AS $$ BEGIN IF NEW.plugin_id = " + id +
        " THEN RAISE EXCEPTION 'binding refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    run("CREATE TRIGGER refuse_binding BEFORE INSERT ON tovrin_project_plugin_binding FOR EACH ROW "
        "EXECUTE FUNCTION refuse_binding()");
  } else {
    run("CREATE TRIGGER refuse_binding BEFORE INSERT ON tovrin_project_plugin_binding WHEN NEW.plugin_id = " + id +
        " BEGIN SELECT RAISE(ABORT, 'binding refused'); END");
  }
  malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
  const types::Project p = ensure(without_gitea());
  EXPECT_EQ(p.automation_generation, 1);
  EXPECT_EQ(automation_.project_id, p.id);
  EXPECT_EQ(bound_plugin_codes(p), (std::vector<std::string>{"skill-a", "skill-c"}));
  EXPECT_NE(logs.text().find("provisioner bind plugin " + id + " to project " + std::to_string(p.id) + " failed: "),
            std::string::npos)
      << logs.text();
}

TEST_P(ProvisionerTest, AnUnusableLinkMovesToTheNextGeneration) {
  // A project the owner chose stays while both are bound to it.
  const types::Project chosen = add_project("prj_chosen", 1, &owner_, def1_.id);
  // Generation 0 goes with a project that the automation did not make, so its first own project is
  // still number 1.
  check(db::update_automation_project_link(ctx_, db_, db::unscoped, automation_.id, chosen.id, 0));
  automation_ = stored(automation_.public_id);
  EXPECT_EQ(ensure(without_gitea()).id, chosen.id);

  // The owner leaves it: a project of the automation's own replaces it.
  const auto leave = [&](const types::Project& p) {
    // Removes only the owner's binding. The project and the teammate's binding stay, so it is the
    // membership check in project_usable that turns the project down.
    auto owner = db::get_resource_binding_by_uin(ctx_, db_, db::unscoped, resource_of(p).id, owner_.uin());
    ASSERT_TRUE(owner && *owner);
    check(db::delete_resource_binding(ctx_, db_, db::unscoped, (*owner)->id));
  };
  leave(chosen);
  const types::Project g1 = ensure(without_gitea());
  EXPECT_EQ(g1.automation_generation, 1);
  EXPECT_EQ(automation_.project_id, g1.id);

  // The same for its own project: the next generation, and the link moves.
  leave(g1);
  const types::Project g2 = ensure(without_gitea());
  EXPECT_EQ(g2.public_id, "prj_" + automation_.public_id + "_2");
  EXPECT_EQ(automation_.project_id, g2.id);
  EXPECT_EQ(automation_.project_generation, 2);

  // A cleared link is never taken up again, though generation 2 is still usable.
  check(db::update_automation_project_link(ctx_, db_, db::unscoped, automation_.id, std::nullopt, 2));
  automation_ = stored(automation_.public_id);
  const types::Project g3 = ensure(without_gitea());
  EXPECT_EQ(g3.automation_generation, 3);
  EXPECT_NE(g3.id, g2.id);

  // Deleted generations still count.
  for (const auto* p : {&g1, &g2, &g3}) check(db::delete_project(ctx_, db_, db::unscoped, p->id));
  // The link still names the deleted g3 at this point, so this also covers a linked project that
  // can no longer be used. The highest generation stays 3, which gives 4.
  const types::Project g4 = ensure(without_gitea());
  EXPECT_EQ(g4.automation_generation, 4);
  EXPECT_EQ(automation_.project_generation, 4);
}

TEST_P(ProvisionerTest, GiteaRepositoriesAreMadeWhenEnabled) {
  FakeHttpServer fake;
  // Handed to the client for its waits between attempts, so that retries against the failing
  // replies do not slow the test.
  InstantPauses pauses;
  auto client = infra::git::new_client(infra::git::ClientOptions{fake.url(), "tok-9", &pauses});
  ASSERT_TRUE(client) << client.error().message();
  // Atomic because the handler may run on a server thread while the test changes the flag.
  std::atomic<bool> refuse{false};
  fake.on("POST /api/v1/user/repos", [&refuse](const malvoss::testing::RecordedRequest& r) {
    if (refuse) return FakeReply::json(422, R"({"message":"repository already exists"})");
    // The reply repeats the requested name, so the full name checked below proves what the
    // provisioner asked for. The doubled braces are fmt escapes: a request for "r" is answered
    // with the full name "bot/r".
    const auto name = boost::json::parse(r.body).as_object().at("name").as_string();
    return FakeReply::json(201, fmt::format(R"({{"id":41,"full_name":"bot/{}"}})", std::string_view(name)));
  });
  // Initial files cannot be written: provisioning goes on.
  fake.on("POST /api/v1/repos/{rest...}", FakeReply::json(500, R"({"message":"disk full"})"));
  malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);

  // Disabled settings make no repository.
  const config::GiteaConfig off{false, fake.url(), "tok-9", "bot"};
  types::Project p = ensure(AutomationProjectProvisioner(db_, *client, off, "prod"));
  EXPECT_TRUE(p.gitea_repo_full_name.empty());
  EXPECT_EQ(fake.request_count(), 0u);

  // Clearing the link makes the next call create a project. The disabled run used generation 1, so
  // this one is 2, which is why the expected repository name ends in "_2".
  check(db::update_automation_project_link(ctx_, db_, db::unscoped, automation_.id, std::nullopt, 1));
  automation_ = stored(automation_.public_id);
  const config::GiteaConfig on{true, fake.url(), "tok-9", "bot"};
  p = ensure(AutomationProjectProvisioner(db_, *client, on, "prod"));
  const std::string repo = "prod-1-prj_" + automation_.public_id + "_2";
  EXPECT_EQ(p.gitea_repo_full_name, "bot/" + repo);
  EXPECT_EQ(p.gitea_repo_id, 41);
  // Read back from the database, since the returned object alone would not show that the
  // repository name was stored.
  auto linked = db::get_project_by_id(ctx_, db_, db::unscoped, p.id);
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->gitea_repo_full_name, "bot/" + repo);
  auto session = db::get_project_session(ctx_, db_, db::unscoped, p.id);
  EXPECT_TRUE(session && *session);

  const auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  // The creation is the first request, as the initial files are written only after the project row
  // exists.
  const auto body = boost::json::parse(reqs[0].body).as_object();
  EXPECT_EQ(body.at("name").as_string(), repo);
  EXPECT_TRUE(body.at("private").as_bool());
  EXPECT_NE(logs.text().find("provisioner init gitea repo structure: "), std::string::npos) << logs.text();

  // A failed creation fails the provisioning and leaves the link as it was.
  refuse = true;
  check(db::update_automation_project_link(ctx_, db_, db::unscoped, automation_.id, std::nullopt, 2));
  automation_ = stored(automation_.public_id);
  // Calls ensure_project directly, because the ensure helper would count the expected error as a
  // test failure.
  auto failed = AutomationProjectProvisioner(db_, *client, on, "prod").ensure_project(ctx_, automation_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("create gitea repo: ")) << failed.error().message();
  // The creation fails before the link is updated, so the cleared project id and generation 2 must
  // both still be there.
  EXPECT_FALSE(stored(automation_.public_id).project_id.has_value());
  EXPECT_EQ(stored(automation_.public_id).project_generation, 2);
}

// Runs each test once per dialect; pg() tells a test which of the two it is on.
INSTANTIATE_TEST_SUITE_P(Dialects, ProvisionerTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::automation::test
