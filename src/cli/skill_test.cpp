// The skill command: its checks and request shapes against a FakeHttpServer, the table golden,
// and listing, binding and removing against the plugin and project routes served in process by
// the API test assembly (PostgreSQL, the real plugin and project services).
#include "cli/skill.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "adapter/permission/service.hpp"
#include "adapter/user.hpp"
#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/handler/plugin.hpp"
#include "api/handler/project.hpp"
#include "cli/test_support.hpp"
#include "infra/db/plugin_dao.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/service.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cli {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using test::CommandLine;
using test::Ran;

using test::at;

// The fake would answer a request with success, so a missing check would show up as a passing
// command and as a counted request.
TEST(SkillCommand, ChecksSendNothing) {
  FakeHttpServer fake;
  fake.on("POST /v1/{action}", FakeReply::json(200, R"({"code":0,"data":{}})"));
  // Blanks count as missing for the project id and for the code. The third case gives a valid
  // project so that it gets past the first check to the second. A limit of 0 and an offset of -1
  // are the nearest values outside the allowed ranges.
  const std::vector<test::Failing> cases = {
      {{"skill", "remove", "pdf"}, "--project-id is required"},
      {{"skill", "add", "pdf", "--project-id", "  "}, "--project-id is required"},
      {{"skill", "add", " ", "--project-id", "prj_1"}, "skill code is required"},
      {{"skill", "ls", "--limit", "0"}, "--offset must be >= 0 and --limit must be > 0"},
      {{"skill", "ls", "--offset", "-1"}, "--offset must be >= 0 and --limit must be > 0"},
  };
  CommandLine cli(at(fake));
  test::expect_failures(cli, cases, false);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(SkillCommand, Requests) {
  FakeHttpServer fake;
  fake.on("GET /v1/plugins", FakeReply::json(200, R"({"code":0,"data":{"plugins":[]}})"));
  // This route needs its own answer because a project listing is a bare array, while the
  // organisation's wraps its list in `plugins` and the mutations return an object.
  fake.on("POST /v1/ListProjectPlugins", FakeReply::json(200, R"({"code":0,"data":[]})"));
  fake.on("POST /v1/{action}", FakeReply::json(200, R"({"code":0,"data":{"project_id":"prj_1","plugin_code":"pdf",
    "kind":"skill","associated":true,"changed":true}})"));
  struct Case {
    std::vector<std::string> args;
    std::string target;  // method and target as sent
    std::string body;    // "" for none
  };
  // Targets are compared as plain strings, so the query parameters must come in this order, with
  // the keyword trimmed and its inner space sent as a plus sign. A blank project id falls back to
  // the organisation listing. The project listing sends no status and, at 0, no offset. The last
  // case puts the flag before the subcommand, which works because it is persistent.
  const std::vector<Case> cases = {
      // The organisation's active Skills: no offset at 0, the limit always.
      {{"skill", "ls"}, "GET /v1/plugins?keyword=&kind=skill&limit=20&status=active", ""},
      {{"skill", "ls", "--project-id", "   ", "--keyword", " pdf tools ", "--offset", "2", "--limit", "5"},
       "GET /v1/plugins?keyword=pdf+tools&kind=skill&limit=5&offset=2&status=active", ""},
      {{"skill", "ls", "--project-id", " prj_1 ", "--keyword", "pdf"}, "POST /v1/ListProjectPlugins",
       R"({"public_id":"prj_1","kind":"skill","keyword":"pdf","limit":20})"},
      {{"skill", "add", " pdf ", "--project-id", " prj_1 "}, "POST /v1/AddProjectPlugin",
       R"({"public_id":"prj_1","plugin_code":"pdf","kind":"skill"})"},
      {{"skill", "--project-id", "prj_1", "remove", "pdf"}, "POST /v1/RemoveProjectPlugin",
       R"({"public_id":"prj_1","plugin_code":"pdf","kind":"skill"})"},
  };
  CommandLine cli(at(fake));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Forgets the previous case's request, so the count of 1 and the first entry below belong to
    // this run alone.
    fake.clear_requests();
    const Ran r = cli.run(c.args);
    EXPECT_TRUE(r.ok) << r.err;
    // Has to be an ASSERT, because the next line reads element 0.
    ASSERT_EQ(fake.request_count(), 1u);
    const auto req = fake.requests()[0];
    EXPECT_EQ(req.method + " " + req.target, c.target);
    if (c.body.empty()) {
      EXPECT_EQ(req.body, "");
    } else {
      // Both sides are parsed, so the order of keys and the spacing do not matter.
      EXPECT_EQ(boost::json::parse(req.body), boost::json::parse(c.body)) << req.body;
    }
  }
}

TEST(SkillCommand, ServerFailuresCarryTheCommandsPrefix) {
  FakeHttpServer fake;
  // The replies have HTTP status 200; it is the nonzero code in the body that makes them failures.
  fake.on("GET /v1/plugins", FakeReply::json(200, R"({"code":50000,"message":"internal error"})"));
  fake.on("POST /v1/{action}", FakeReply::json(200, R"({"code":40401,"message":"project not found"})"));
  // The prefix names the operation, and for ls it depends on whether a project was given. The
  // --json case shows that errors keep their plain text form.
  const std::vector<test::Failing> cases = {
      {{"skill", "ls"}, "list organization skills: api error [50000]: internal error"},
      {{"skill", "ls", "--project-id", "p"}, "list project skills: api error [40401]: project not found"},
      {{"skill", "add", "pdf", "--project-id", "p"}, "add project skill: api error [40401]: project not found"},
      {{"skill", "remove", "pdf", "--project-id", "p", "--json"},
       "remove project skill: api error [40401]: project not found"},
  };
  CommandLine cli(at(fake));
  test::expect_failures(cli, cases, true);
}

TEST(SkillPrinters, TableGolden) {
  // One item for each way to choose the name: a display name that wins, an empty one and one of
  // spaces only, where the last two fall back to the name. The values follow the field order of
  // SkillListItem.
  const std::vector<SkillListItem> items = {
      {"pdf", "pdf", "PDF Tools", "Reads PDFs", "builtin", "active", 3},
      {"notes-long-code", "Notes", "", "", "custom", "active", 12},
      {"blank", "Blank name", "  ", "", "custom", "archived", 0},
  };
  std::ostringstream out, err;
  print_skill_list(Printer{out, err, false}, items);
  EXPECT_EQ(out.str(),
            "CODE              NAME         ORIGIN    REVISION   STATUS\n"
            "pdf               PDF Tools    builtin   3          active\n"
            "notes-long-code   Notes        custom    12         active\n"
            "blank             Blank name   custom    0          archived\n");

  std::ostringstream json;
  print_skill_list(Printer{json, err, true}, {items[1]});
  // The empty display name and description are left out, whereas the other fields are written
  // whatever they hold.
  EXPECT_EQ(json.str(),
            "[\n  {\n    \"code\": \"notes-long-code\",\n    \"name\": \"Notes\",\n    \"origin\": \"custom\",\n"
            "    \"status\": \"active\",\n    \"current_revision\": 12\n  }\n]\n");

  std::ostringstream none, none_json;
  print_skill_list(Printer{none, err, false}, {});
  EXPECT_EQ(none.str(), "No skills found.\n");
  print_skill_list(Printer{none_json, err, true}, {});
  EXPECT_EQ(none_json.str(), "[]\n");
  // One error stream served all four calls, so this covers each of them: unlike the project and
  // session lists, skills print no totals.
  EXPECT_EQ(err.str(), "");
}

// A project switching a plugin on asks the plugin catalogue's access rule, as the server wires it.
class CatalogueAccess final : public service::project::ProjectPluginAccess {
 public:
  // Passes its arguments on and returns the rule's verdict unchanged, which joins the project
  // service to the plugin service's rule.
  platform::Status require_action(const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org,
                                  std::uint64_t uin, const types::Plugin& p, std::string_view action) const override {
    return service::plugin::require_plugin_action(ctx, db, org, uin, p, action);
  }
};

// Starts a server in process with the project and plugin routes, and signs up one owner whose
// token the command line uses. The ASSERTs in SetUp matter: after a fatal failure there, the test
// body is not run, so it cannot use a server that never started.
class SkillCommandIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = malvoss::testing::TempDir::create("cli_skill");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    // The storage is pointed at the temporary directory before the assembly starts.
    ASSERT_TRUE(api::apitest::use_local_storage(dir_->path()));

    auto a = api::apitest::Assembly::start({.name = "cli_skill"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    const auto& db = a_->db();
    auto perm = adapter::permission::new_permission_service(db);
    api::handler::PermGuards guards(perm, a_->pool(), api::handler::perm_caller_via_db(db));
    service::project::ProjectServiceDeps pd;
    pd.db = db;
    pd.perm = perm;
    pd.user_repo = adapter::new_user(db);
    pd.clock = &a_->clock();
    pd.plugin_access = std::make_shared<CatalogueAccess>();
    // The dependencies are moved into the service here, so pd must be complete by now. Both
    // handlers register their routes before serve() is called.
    api::handler::ProjectHandler(service::project::new_project_service(std::move(pd)), guards, a_->pool())
        .register_routes(a_->engine().org());
    auto plugins = std::make_shared<service::plugin::PluginServiceImpl>();
    plugins->db = db;
    plugins->user_repo = a_->edition()->user();
    plugins->clock = &a_->clock();
    api::handler::PluginHandler(plugins, a_->pool()).register_routes(a_->engine().org());
    ASSERT_TRUE(a_->serve());
    ASSERT_TRUE(a_->add_teammate("default"));
    auto owner = a_->sign_up("owner@example.com");
    ASSERT_TRUE(owner) << owner.error().message();
    owner_ = *owner;
  }
  // Environment variables belong to the whole process, so removing this one keeps its value from
  // reaching later tests.
  void TearDown() override { ::unsetenv("MALVOSS_WORKSPACE_ROOT"); }

  // Needs a finished SetUp, as both the port and the token come from it.
  Endpoint endpoint() const {
    return {.server_addr = "127.0.0.1:" + std::to_string(a_->port()), .auth_token = owner_.token};
  }

  // A public Skill of the default organisation; it has no display name, so its name is shown.
  void add_skill(const std::string& code, const std::string& status = "active") {
    types::Plugin p;
    p.public_id = "plugin_" + code;
    p.org_id = a_->default_org().id;
    p.code = code;
    p.kind = "skill";
    p.name = code + "-name";
    p.visibility = "public";
    p.status = status;
    p.origin = "custom";
    // The plugin is created before the ownership call, which takes p.id; this helper sets no id
    // itself. The owner recorded is the signed-up member, the same one the commands run as.
    auto st = infra::db::create_plugin(a_->ctx(), a_->db(), p);
    ASSERT_TRUE(st) << st.error().message();
    st = service::plugin::PluginAccessManager(a_->db()).ensure_plugin_resource_owner(a_->ctx(), p.org_id, p.id,
                                                                                     owner_.uin);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Members are destroyed in reverse order of declaration, so the assembly goes before the
  // directory it was started on. Keep dir_ ahead of a_.
  std::optional<malvoss::testing::TempDir> dir_;
  std::unique_ptr<api::apitest::Assembly> a_;
  api::apitest::Member owner_;
};

// Follows a skill through its life with a project: nothing listed, three skills created, one bound
// twice, then removed twice. Each step relies on the state left by the one before, so the order
// matters.
TEST_F(SkillCommandIntegration, ListAddRemove) {
  CommandLine cli(endpoint());
  auto created = a_->post("/v1/CreateProject", R"({"name":"Launch"})", owner_.token);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string project(api::apitest::parse_answer(created)["data"].as_object()["public_id"].as_string());

  auto r = cli.run({"skill", "ls", "--json"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  // The run before this one used --json on the same CommandLine; text output here shows that flags
  // do not carry over between runs.
  r = cli.run({"skill", "ls"});
  EXPECT_EQ(r.out, "No skills found.\n");

  add_skill("pdf");
  add_skill("notes");
  // The archived skill is there to be filtered out: the organisation listing asks for active ones
  // only.
  add_skill("old", "archived");

  // The organisation's active Skills; a blank project id lists them too.
  for (const std::string& pid : {std::string(), std::string("   ")}) {
    r = cli.run({"skill", "ls", "--project-id", pid});
    ASSERT_TRUE(r.ok) << r.err;
    // The header is matched at the start and the rows are searched for one by one, so the test
    // does not depend on the order in which skills are listed.
    EXPECT_TRUE(r.out.starts_with("CODE    NAME         ORIGIN   REVISION   STATUS\n")) << r.out;
    EXPECT_NE(r.out.find("\npdf     pdf-name     custom   0          active\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nnotes   notes-name   custom   0          active\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("old"), std::string::npos) << r.out;
  }

  // The organisation has active skills by now, but none is bound to the project, so its own list
  // is still empty.
  r = cli.run({"skill", "ls", "--project-id", project, "--json"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  r = cli.run({"skill", "add", "pdf", "--project-id", project});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "Skill pdf associated with project " + project + " (changed).\n");
  // Adding the same skill again is no error; the answer reports it as associated but unchanged.
  r = cli.run({"skill", "add", "pdf", "--project-id", project});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "Skill pdf associated with project " + project + " (no change).\n");

  r = cli.run({"skill", "ls", "--project-id", project});
  ASSERT_TRUE(r.ok) << r.err;
  // With one row the whole output can be compared. The columns have shrunk to fit it: "pdf-name"
  // plus three gives 11, where the organisation's list needed 13 for "notes-name".
  EXPECT_EQ(r.out,
            "CODE   NAME       ORIGIN   REVISION   STATUS\n"
            "pdf    pdf-name   custom   0          active\n");

  r = cli.run({"skill", "remove", "pdf", "--project-id", project, "--json"});
  ASSERT_TRUE(r.ok) << r.err;
  auto out = boost::json::parse(r.out).as_object();
  // The result reports the state after the call, so a successful removal has associated false and
  // changed true. Objects compare equal whatever the order of their keys.
  EXPECT_EQ(out, (boost::json::object{{"project_id", project}, {"skill_code", "pdf"}, {"associated", false},
                                      {"changed", true}}));
  // Removing what is already gone succeeds as well, with "no change".
  r = cli.run({"skill", "remove", "pdf", "--project-id", project});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "Skill pdf removed from project " + project + " (no change).\n");

  // An unknown code fails with the command's own prefix. Only the start of the message is
  // compared, which leaves the status and the text after it open.
  r = cli.run({"skill", "add", "missing", "--project-id", project});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.err.starts_with("Error: add project skill: unexpected status ")) << r.err;
}

}  // namespace
}  // namespace malvoss::cli
