// The project, task and session commands against the project, task, session, member and teammate
// routes served in process by the API test assembly (PostgreSQL, nats-server, the real services),
// and their request shapes against a FakeHttpServer.
#include "cli/commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "adapter/permission/service.hpp"
#include "adapter/user.hpp"
#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/apitest/session.hpp"
#include "api/handler/account.hpp"
#include "api/handler/project.hpp"
#include "api/handler/project_file.hpp"
#include "api/handler/session.hpp"
#include "api/handler/task.hpp"
#include "api/handler/teammate.hpp"
#include "service/teammate/assistant.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cli {
namespace {

using api::apitest::Assembly;
using api::apitest::Member;
using api::apitest::parse_answer;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;

// Runs client commands in this thread, as the process would on its background task.
struct Cli {
  // The functions stored here capture this, so a Cli that was copied or moved needs build() before
  // its commands run; run() calls it first for that reason.
  ClientCommands cc;
  std::unique_ptr<platform::Command> root;
  // run() clears both streams at its start, so their text belongs to the latest command line and
  // has to be checked before the next one.
  std::ostringstream out, err;
  // Set by the cc.run hook. It stays false when a command line ends before it hands any work to
  // that hook.
  bool ok = false;

  explicit Cli(Endpoint ep) : endpoint(std::move(ep)) {}
  Endpoint endpoint;
  // Returns zero bytes, which is the end of input, so a chat stops at its first prompt instead of
  // waiting for a terminal.
  platform::ReadFn chat_input = [](std::span<char>) -> platform::Result<std::size_t> { return std::size_t{0}; };

  // Each command line on a fresh tree, as each runs in a process of its own.
  void build() {
    cc = ClientCommands{};
    cc.endpoint = [this] { return endpoint; };
    // Does the work at once in the calling thread and keeps its verdict in `ok`. The returned
    // status is a success either way, so a failed main call shows up in `ok` and not as an error
    // of execute().
    cc.run = [this](Work w) -> platform::Status {
      ok = w(platform::Context::background());
      return {};
    };
    root = std::make_unique<platform::Command>();
    root->use = "malvoss";
    root->add_command(new_project_command(cc));
    root->add_command(new_task_command(cc));
    root->add_command(new_session_command(cc));
    root->add_command(new_chat_command(cc));
    cc.chat_input = chat_input;
    root->set_out(out);
    root->set_err(err);
  }
  // Output and error text of one command line; `ok` tells whether its main call succeeded.
  std::string run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    ok = false;
    build();
    // The arguments begin at the first subcommand, as in {"project", "ls"}; the program name is
    // not among them.
    auto st = root->execute(args);
    // Since the cc.run hook returns success even for failed work, an error here comes from the
    // command line itself, such as a flag that does not parse.
    EXPECT_TRUE(st) << st.error().message();
    return out.str();
  }
};

// Gives "" for anything that is not a string. Looking up a missing key in a mutable boost::json
// object yields null, so an absent field also ends up as "" and fails the comparison or the
// emptiness check that follows, without throwing.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// Builds a full server for each test: storage, assembly, services, routes, then one teammate and
// one signed-up user whose token the commands send. Tests therefore start with no projects, tasks
// or sessions, which the first `ls` of each relies on.
class ClientCommandsIntegration : public ::testing::Test {
 protected:
  // The steps depend on each other, so they use ASSERT: a fatal failure here ends SetUp and
  // GoogleTest skips the test body, which would otherwise use an empty a_ or sessions_.
  void SetUp() override {
    auto dir = malvoss::testing::TempDir::create("cli_commands");
    ASSERT_TRUE(dir);
    // Moved into the member so that the directory lasts for the whole test and not just for SetUp.
    dir_.emplace(std::move(*dir));
    // Storage is pointed at the temporary directory before the assembly and the services start.
    ASSERT_TRUE(api::apitest::use_local_storage(dir_->path()));

    auto a = Assembly::start({.name = "cli_commands"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    const auto& db = a_->db();
    const auto& ed = a_->edition();
    // One permission service is shared by the route guards, the project service and the task
    // service, so they judge access by the same rules and data. It is copied into each user and
    // not moved, as the later ones still need it.
    auto perm = adapter::permission::new_permission_service(db);
    api::handler::PermGuards guards(perm, a_->pool(), api::handler::perm_caller_via_db(db));
    service::project::ProjectServiceDeps pd;
    pd.db = db;
    pd.perm = perm;
    pd.user_repo = adapter::new_user(db);
    // A plain pointer into the assembly, as is the task service's below, so a_ has to outlive the
    // use of these services.
    pd.clock = &a_->clock();
    auto projects = service::project::new_project_service(std::move(pd));
    service::task::TaskServiceDeps td;
    td.db = db;
    td.perm = perm;
    td.clock = &a_->clock();
    auto& org = a_->engine().org();
    // The handlers here are temporaries that end with their own statement, so what register_routes
    // leaves in the engine must not refer back to the handler object.
    api::handler::ProjectHandler(projects, guards, a_->pool()).register_routes(org);
    api::handler::TaskHandler(service::task::new_task_service(std::move(td)), guards, a_->pool()).register_routes(org);
    api::handler::ProjectFileHandler(projects, guards, a_->pool()).register_routes(org);
    api::handler::OrgHandler(ed->org(), a_->pool()).register_routes(org);
    api::handler::DigitalAssistantHandler(
        service::teammate::new_digital_assistant_service(db, nullptr, nullptr, ed->user()), a_->pool())
        .register_routes(org);
    // Started without its default teammate, because SetUp adds one itself once the server is up.
    auto sessions = api::apitest::SessionFixture::start(*a_, {.default_teammate = false});
    ASSERT_TRUE(sessions) << sessions.error().message();
    sessions_ = std::move(*sessions);
    api::handler::SessionHandler(sessions_->service(), guards, a_->pool()).register_routes(org);
    // Called after the last route is registered. The port that endpoint() puts in the address is
    // read after this point.
    ASSERT_TRUE(a_->serve());
    auto teammate = a_->add_teammate("default");
    ASSERT_TRUE(teammate) << teammate.error().message();
    teammate_ = *teammate;
    // The display name given here is what the owner and user rows of the detail output are
    // compared with.
    auto owner = a_->sign_up("owner@example.com", api::apitest::kDefaultPassword, "Olga");
    ASSERT_TRUE(owner) << owner.error().message();
    owner_ = *owner;
  }
  // An environment variable belongs to the process, so a value left behind would reach later tests
  // in the same binary.
  void TearDown() override { ::unsetenv("MALVOSS_WORKSPACE_ROOT"); }

  // Valid once SetUp has finished, because it needs both the port of the running server and the
  // owner's token.
  Endpoint endpoint() const { return {.server_addr = "127.0.0.1:" + std::to_string(a_->port()), .auth_token = owner_.token}; }

  // Posts as the owner and returns data.public_id. A bad status is recorded without stopping the
  // test and may leave the id empty, which is why callers assert that it is not.
  std::string create(std::string_view path, const std::string& body) {
    auto r = a_->post(path, body, owner_.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return str(parse_answer(r)["data"].as_object()["public_id"]);
  }

  // Members are destroyed in reverse order: the session fixture goes before the assembly it was
  // started on, and the directory goes last, after the services that store files in it.
  std::optional<malvoss::testing::TempDir> dir_;
  std::unique_ptr<Assembly> a_;
  std::unique_ptr<api::apitest::SessionFixture> sessions_;
  types::DigitalAssistant teammate_;
  Member owner_;
};

// Follows one project with one task from the empty list through list, detail and missing id, in
// text and in JSON. The ids returned by create() are looked for in the printed output, so the data
// has to be made before the commands that show it.
TEST_F(ClientCommandsIntegration, ProjectsAndTasks) {
  Cli cli(endpoint());
  // An empty result is a success: the notice goes to standard output and no totals line is
  // written.
  EXPECT_EQ(cli.run({"project", "ls"}), "No projects found.\n");
  EXPECT_TRUE(cli.ok);
  EXPECT_EQ(cli.err.str(), "");

  const std::string project = create("/v1/CreateProject", R"({"name":"Launch <beta>","description":"d"})");
  ASSERT_FALSE(project.empty());
  const std::string task =
      create("/v1/CreateTask", R"({"project_id":")" + project + R"(","title":"Write the notes"})");
  ASSERT_FALSE(task.empty());

  // The table on standard output, the totals on standard error only.
  const std::string table = cli.run({"project", "ls", "--limit", "151"});
  EXPECT_TRUE(cli.ok);
  EXPECT_TRUE(table.starts_with("PUBLIC_ID   ")) << table;
  // The id and the name are wider than their headings, so they set the column widths and are
  // followed by exactly the three spaces of padding.
  EXPECT_NE(table.find(project + "   Launch <beta>   "), std::string::npos) << table;
  EXPECT_EQ(table.find("Total"), std::string::npos);
  // The command line asked for 151, one past the largest accepted limit, and the totals show the
  // 10 that took its place.
  EXPECT_EQ(cli.err.str(), "\nTotal: 1, Offset: 0, Limit: 10\n");

  // JSON: the items alone.
  const std::string json = cli.run({"project", "ls", "--json"});
  auto items = boost::json::parse(json);
  ASSERT_TRUE(items.is_array()) << json;
  ASSERT_EQ(items.as_array().size(), 1u);
  EXPECT_EQ(str(items.as_array()[0].as_object()["public_id"]), project);
  // Checked on the raw text, because parsing turns the escapes back into angle brackets and would
  // hide the difference.
  EXPECT_NE(json.find("Launch \\u003cbeta\\u003e"), std::string::npos) << json;
  EXPECT_TRUE(json.starts_with("[\n  {\n    \"public_id\": ")) << json;
  EXPECT_EQ(cli.err.str(), "");

  const std::string detail = cli.run({"project", "get", project});
  EXPECT_TRUE(cli.ok);
  EXPECT_TRUE(detail.starts_with("PublicID:")) << detail;
  EXPECT_NE(detail.find("Name:"), std::string::npos);
  EXPECT_NE(detail.find("--- Tasks (1) ---"), std::string::npos) << detail;
  EXPECT_NE(detail.find("  [1] Write the notes"), std::string::npos) << detail;
  // Stops before the number, so the test does not depend on how many members a new project has.
  EXPECT_NE(detail.find("--- Members ("), std::string::npos) << detail;

  // A failed main call prints nothing and reports failure.
  EXPECT_EQ(cli.run({"project", "get", "prj_missing"}), "");
  EXPECT_FALSE(cli.ok);

  const std::string tasks = cli.run({"task", "ls", "--project-id", project});
  EXPECT_TRUE(cli.ok);
  EXPECT_NE(tasks.find(task), std::string::npos) << tasks;
  EXPECT_NE(tasks.find("Write the notes"), std::string::npos) << tasks;

  const std::string t = cli.run({"task", "get", task});
  EXPECT_TRUE(cli.ok);
  // `Description:` is the longest label with 12 characters, and three of padding put the values 15
  // columns in. `PublicID:` has 9 characters, hence the six spaces; a longer label would shift all
  // these expected strings.
  EXPECT_NE(t.find("PublicID:      " + task + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Owner:         Olga (id=" + std::to_string(owner_.uin) + ")\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Project:       Launch <beta> (" + project + ")\n"), std::string::npos) << t;
  // Matches the start of both `Assignee:` and `AssigneeID:`, so neither row may appear for a task
  // that has no assignee.
  EXPECT_EQ(t.find("Assignee"), std::string::npos) << t;
  const std::string tj = cli.run({"task", "get", task, "--json"});
  auto out = boost::json::parse(tj).as_object();
  EXPECT_EQ(str(out["task"].as_object()["public_id"]), task);
  EXPECT_EQ(str(out["project"].as_object()["public_id"]), project);
  EXPECT_EQ(str(out["owner_name"]), "Olga");
  // Optional parts are left out of the JSON object instead of being written as null or as an empty
  // array.
  EXPECT_FALSE(out.contains("assignee"));
  EXPECT_FALSE(out.contains("files"));

  EXPECT_EQ(cli.run({"task", "get", "tsk_missing"}), "");
  EXPECT_FALSE(cli.ok);
}

// Checks the session list, detail and message pages against one session with two messages, the
// second long enough to be cut in the tables but not in the JSON output.
TEST_F(ClientCommandsIntegration, Sessions) {
  Cli cli(endpoint());
  EXPECT_EQ(cli.run({"session", "ls"}), "No sessions found.\n");
  EXPECT_TRUE(cli.ok);
  EXPECT_EQ(cli.err.str(), "");

  // A first message makes a project, a task and the task's session; a second message of 150
  // bytes of Chinese text follows.
  auto first = a_->post("/v1/CreateInitialMessage", R"({"content":"Write the <release> notes"})", owner_.token);
  ASSERT_EQ(first.status, 200) << first.body;
  // This id comes from data.session_id, unlike the public_id that create() reads, so the post is
  // made directly.
  const std::string session = str(parse_answer(first)["data"].as_object()["session_id"]);
  ASSERT_FALSE(session.empty()) << first.body;
  std::string chinese;
  for (int i = 0; i < 50; ++i) chinese += "中";
  auto second = a_->post("/v1/AddMessage",
                         R"({"session_id":")" + session + R"(","role":"user","content":")" + chinese + R"("})",
                         owner_.token);
  ASSERT_EQ(second.status, 200) << second.body;
  // The tables cut content at 120 bytes. The character takes three bytes in UTF-8, so 40 of the 50
  // remain and the cut falls exactly between two characters.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "中";

  const std::string table = cli.run({"session", "ls", "--limit", "151"});
  EXPECT_TRUE(cli.ok);
  EXPECT_TRUE(table.starts_with("PUBLIC_ID   ")) << table;
  // The leading line break ties the id to the start of a row, so a match in another column does
  // not count.
  EXPECT_NE(table.find("\n" + session + " "), std::string::npos) << table;
  EXPECT_EQ(table.find("Total"), std::string::npos);
  // The number itself is left open for the unfiltered list; the list filtered by type below has to
  // hold exactly one session.
  EXPECT_TRUE(cli.err.str().starts_with("\nTotal: ")) << cli.err.str();
  EXPECT_TRUE(cli.err.str().ends_with(", Offset: 0, Limit: 10\n")) << cli.err.str();
  const std::string listed = cli.run({"session", "ls", "--json", "--type", "task"});
  auto items = boost::json::parse(listed);
  ASSERT_TRUE(items.is_array()) << listed;
  ASSERT_EQ(items.as_array().size(), 1u) << listed;
  EXPECT_EQ(str(items.as_array()[0].as_object()["session_id"]), session);
  EXPECT_EQ(cli.err.str(), "");

  const std::string detail = cli.run({"session", "get", session});
  EXPECT_TRUE(cli.ok);
  // Values start 30 columns in, because the heading `--- Messages (last 2/2) ---` is the widest
  // first cell with 27 characters and three of padding follow. More digits in the heading would
  // move them.
  EXPECT_TRUE(detail.starts_with("SessionID:                    " + session + "\n")) << detail;
  EXPECT_NE(detail.find("\nUser:                         Olga (uin=" + std::to_string(owner_.uin) + ")\n"),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("\nMessageCount:                 2\n"), std::string::npos) << detail;
  // The heading has an empty second cell, so it is padded like any other row and ends in three
  // spaces before the line break.
  EXPECT_NE(detail.find("\n--- Messages (last 2/2) ---   \n  [1] user                    Write the <release> notes\n"
                        "  [2] user                    " + forty + "...\n"),
            std::string::npos)
      << detail;
  auto dj = boost::json::parse(cli.run({"session", "get", session, "--json"})).as_object();
  EXPECT_EQ(str(dj["session"].as_object()["session_id"]), session);
  EXPECT_EQ(dj["messages"].as_object()["items"].as_array().size(), 2u);
  EXPECT_EQ(str(dj["user_name"]), "Olga");

  const std::string page = cli.run({"session", "messages", session});
  EXPECT_TRUE(cli.ok);
  EXPECT_TRUE(page.starts_with("SEQ   ROLE   CONTENT   ")) << page;
  // `SEQ` sets a width of 3 + 3 = 6, so the one-digit number is followed by five spaces, and
  // `user` is as wide as `ROLE`.
  EXPECT_NE(page.find("\n2     user   " + forty + "...   "), std::string::npos) << page;
  EXPECT_EQ(cli.err.str(), "\nTotal: 2, Page: 1\n");
  // With one message per page, page 2 holds the second message. The total still counts both, and
  // the content comes back with its full 150 bytes.
  const std::string second_page = cli.run({"session", "messages", session, "--json", "--page", "2", "--per-page", "1"});
  auto pj = boost::json::parse(second_page).as_object();
  EXPECT_EQ(pj["total"].as_int64(), 2);
  EXPECT_EQ(pj["page"].as_int64(), 2);
  ASSERT_EQ(pj["items"].as_array().size(), 1u) << second_page;
  EXPECT_EQ(str(pj["items"].as_array()[0].as_object()["content"]), chinese);
  EXPECT_EQ(str(pj["items"].as_array()[0].as_object()["role"]), "user");
  // A page past the end is a success with an empty array, not null and not the text notice.
  EXPECT_NE(cli.run({"session", "messages", session, "--json", "--page", "9"}).find("\"items\": []\n"), std::string::npos);

  EXPECT_EQ(cli.run({"session", "get", "ses_missing"}), "");
  EXPECT_FALSE(cli.ok);
  EXPECT_EQ(cli.run({"session", "messages", "ses_missing"}), "");
  EXPECT_FALSE(cli.ok);
}

// Pins the exact request body for each set of flags. Bodies are compared as strings, so the order
// of the keys counts as well as their values.
TEST(ClientCommands, ListFlagsAsSent) {
  FakeHttpServer fake;
  // Both replies hold no items, so a case prints just the notice and the comparison rests on the
  // request.
  fake.on("POST /v1/ListProjects", FakeReply::json(200, R"({"code":0,"data":{"total":0,"items":[]}})"));
  fake.on("POST /v1/ListTasks", FakeReply::json(200, R"({"code":0,"data":{"total":0,"items":[]}})"));
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  // Without --limit 20 is sent; 0 and 151 become 10, while 150 passes. An offset of -5 is dropped
  // and 3 is kept. An empty --keyword is dropped too, yet an empty --project-id and an
  // --assignee-id of 0 are sent once the flag is given.
  const std::vector<Case> cases = {
      {{"project", "ls"}, R"({"limit":20})"},
      {{"project", "ls", "--limit", "0", "--offset", "-5"}, R"({"limit":10})"},
      {{"project", "ls", "--limit", "151", "--keyword", "k", "--status", "s"}, R"({"keyword":"k","status":"s","limit":10})"},
      {{"project", "ls", "--limit", "150", "--offset", "3"}, R"({"offset":3,"limit":150})"},
      {{"task", "ls"}, R"({"limit":20})"},
      {{"task", "ls", "--project-id", "", "--assignee-id", "0"}, R"({"project_id":"","assignee_id":0,"limit":20})"},
      {{"task", "ls", "--keyword", "", "--type", "cron", "--status", "open"}, R"({"status":"open","task_type":"cron","limit":20})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The server is shared by the cases, so earlier requests are dropped to make the count and
    // requests()[0] belong to this one.
    fake.clear_requests();
    Cli cli(Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())});
    EXPECT_EQ(cli.run(c.args), c.args[0] == "project" ? "No projects found.\n" : "No tasks found.\n");
    EXPECT_TRUE(cli.ok);
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].body, c.body);
  }
}

// A detail command makes one main call and several that just add names or sections. Here most of
// the added calls fail, and the command still has to succeed and print what it knows.
TEST(ClientCommands, SecondaryFailuresKeepTheOutput) {
  FakeHttpServer fake;
  fake.on("POST /v1/DetailProject",
          FakeReply::json(200, R"({"code":0,"data":{"public_id":"p1","name":"P","owner_id":1,"members":[]}})"));
  fake.on("GET /v1/projects/{id}/files", FakeReply::json(500, "boom"));
  fake.on("POST /v1/GetTask", FakeReply::json(200, R"({"code":0,"data":{"public_id":"t1","owner_id":7,"project_id":"p1",
            "assignee_id":8}})"));
  // An error code inside an HTTP 200 answer has to count as a failure just like the 500 and 404
  // replies around it.
  fake.on("POST /v1/GetProject", FakeReply::json(200, R"({"code":40401,"message":"project not found"})"));
  fake.on("POST /v1/GetDigitalAssistant", FakeReply::json(404, R"({"code":40401})"));
  // Answers for user 8 and fails for user 7, so one run shows both results: the assignee gets a
  // name and the owner is left with a bare number.
  fake.on("POST /v1/GetOrgMember", [](const malvoss::testing::RecordedRequest& r) {
    return r.body == R"({"uin":8})" ? FakeReply::json(200, R"({"code":0,"data":{"user_login":"bob"}})")
                                    : FakeReply::json(500, "down");
  });
  Cli cli(Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())});
  const std::string p = cli.run({"project", "get", "p1"});
  EXPECT_TRUE(cli.ok);
  EXPECT_TRUE(p.starts_with("PublicID:")) << p;
  // With the file list unavailable, the section is missing altogether, heading included.
  EXPECT_EQ(p.find("Project Files"), std::string::npos) << p;

  const std::string t = cli.run({"task", "get", "t1"});
  EXPECT_TRUE(cli.ok);
  EXPECT_NE(t.find("\nOwnerID:       7\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nProjectID:     p1\n"), std::string::npos) << t;
  // The teammate lookup fails first, so the id is then tried as a member. That answer has no
  // user_name, and the login is shown.
  EXPECT_NE(t.find("\nAssignee:      bob (id=8)\n"), std::string::npos) << t;
  std::vector<std::string> targets;
  for (const auto& r : fake.requests()) targets.push_back(r.target);
  // The order of the calls is part of the check. For the task it is owner, project, files,
  // teammate, member; the files are still requested after GetProject failed, since the project id
  // comes from the task.
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/DetailProject", "/v1/projects/p1/files?resource_type=artifact",
                                               "/v1/GetTask", "/v1/GetOrgMember", "/v1/GetProject",
                                               "/v1/projects/p1/files?resource_type=artifact&task_id=t1",
                                               "/v1/GetDigitalAssistant", "/v1/GetOrgMember"}));
}

// Does for the session commands what ListFlagsAsSent does for projects and tasks, and compares the
// output too, because messages print a different notice and, as JSON, a whole object.
TEST(ClientCommands, SessionRequestsAsSent) {
  FakeHttpServer fake;
  fake.on("POST /v1/ListSessions", FakeReply::json(200, R"({"code":0,"data":{"total":0,"items":[]}})"));
  fake.on("POST /v1/GetSessionMessages", FakeReply::json(200, R"({"code":0,"data":{"total":0,"page":1,"items":[]}})"));
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string out;
  };
  const std::string none = "No sessions found.\n";
  // An empty --assistant-id is sent but an empty --keyword or --type is not. For messages, page 0
  // is left out of the body while a --per-page of -1 goes out unchanged, so unlike --limit it is
  // not replaced on this side.
  const std::vector<Case> cases = {
      {{"session", "ls"}, R"({"limit":20})", none},
      {{"session", "ls", "--limit", "0", "--offset", "-5"}, R"({"limit":10})", none},
      {{"session", "ls", "--limit", "151", "--assistant-id", ""}, R"({"assistant_id":"","limit":10})", none},
      {{"session", "ls", "--limit", "150", "--offset", "3", "--keyword", "k", "--status", "active", "--type", "task",
        "--assistant-id", "da_1"},
       R"({"type":"task","status":"active","assistant_id":"da_1","keyword":"k","offset":3,"limit":150})", none},
      {{"session", "ls", "--keyword", "", "--type", ""}, R"({"limit":20})", none},
      {{"session", "messages", "ses_1"}, R"({"session_id":"ses_1","page":1,"per_page":20})", "No messages found.\n"},
      {{"session", "messages", "ses_1", "--page", "0", "--per-page", "-1"}, R"({"session_id":"ses_1","per_page":-1})",
       "No messages found.\n"},
      {{"session", "messages", "ses_1", "--json"}, R"({"session_id":"ses_1","page":1,"per_page":20})",
       "{\n  \"total\": 0,\n  \"page\": 1,\n  \"items\": []\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.clear_requests();
    Cli cli(Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())});
    EXPECT_EQ(cli.run(c.args), c.out);
    EXPECT_TRUE(cli.ok);
    EXPECT_EQ(cli.err.str(), "");
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].body, c.body);
  }
}

// Covers the three calls behind `session get`: a failure of the message call costs just that
// section, whereas a failure of GetSession ends the command.
TEST(ClientCommands, SessionGetCallsAndFailures) {
  FakeHttpServer fake;
  fake.on("POST /v1/GetSession", [](const malvoss::testing::RecordedRequest& r) {
    if (r.body != R"({"session_id":"ses_1"})") return FakeReply::json(200, R"({"code":40401,"message":"session not found"})");
    return FakeReply::json(200, R"({"code":0,"data":{"session_id":"ses_1","type":"task","uin":7,"org_id":1,
      "status":"active","title":"T","title_manually_set":false,"message_count":2,
      "created_at":"2025-01-31T08:05:09Z","updated_at":"2025-01-31T08:05:09Z"}})");
  });
  fake.on("POST /v1/GetOrgMember", FakeReply::json(200, R"({"code":0,"data":{"user_name":"Ann"}})"));
  fake.on("POST /v1/GetSessionMessages", FakeReply::json(500, "down"));
  Cli cli(Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())});
  const std::string out = cli.run({"session", "get", "ses_1"});
  EXPECT_TRUE(cli.ok);
  // Without a message section `TitleManuallySet:` is the widest label, 17 characters, so values
  // start 20 columns in and not 30 as in the Sessions test.
  EXPECT_TRUE(out.starts_with("SessionID:          ses_1\n")) << out;
  EXPECT_NE(out.find("\nUser:               Ann (uin=7)\n"), std::string::npos) << out;
  // The plural matters: the `MessageCount:` row is still printed and does not contain this word.
  EXPECT_EQ(out.find("Messages"), std::string::npos) << out;
  std::vector<std::string> calls;
  for (const auto& r : fake.requests()) calls.push_back(r.target + " " + r.body);
  // The user is looked up with the uin from the first answer, so GetSession has to come first. The
  // detail asks for one page of ten messages.
  EXPECT_EQ(calls, (std::vector<std::string>{R"(/v1/GetSession {"session_id":"ses_1"})", R"(/v1/GetOrgMember {"uin":7})",
                                             R"(/v1/GetSessionMessages {"session_id":"ses_1","page":1,"per_page":10})"}));

  // A failed main call prints nothing and reports failure.
  fake.clear_requests();
  EXPECT_EQ(cli.run({"session", "get", "ses_missing"}), "");
  EXPECT_FALSE(cli.ok);
  // One request means that the user and message calls are not made once the session itself is not
  // found.
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(cli.run({"session", "messages", "ses_1"}), "");
  EXPECT_FALSE(cli.ok);
  // No reply is set up for ListSessions on this server, and the command has to report that as a
  // failure as well.
  EXPECT_EQ(cli.run({"session", "ls"}), "");
  EXPECT_FALSE(cli.ok);
}

// Runs a chat whose first message is accepted, then one whose first message is refused, each
// against its own server.
TEST(ClientCommands, ChatReportsAFailedFirstMessage) {
  FakeHttpServer fake;
  fake.on("POST /v1/CreateInitialMessage",
          FakeReply::json(200, R"({"code":0,"data":{"project_id":"p","task_id":"t","session_id":"s"}})"));
  // The stream carries one piece of text and then the event that completes the run, after which
  // the chat shows its prompt again.
  fake.on("POST /v1/SessionEvents", FakeReply::sse({"event: message.delta\ndata: ok\n\n", "event: run.completed\n\n"}));
  Cli cli(Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())});
  // The output is the reply `ok`, the next prompt, and the line break written when the input turns
  // out to be at its end.
  EXPECT_EQ(cli.run({"chat", "hi", "ignored"}), "\nok\n\n> \n");
  EXPECT_TRUE(cli.ok);
  // Just the first argument becomes the message; the second one leaves no trace in the request.
  EXPECT_EQ(fake.requests()[0].body, R"({"content":"hi"})");

  FakeHttpServer refusing;
  refusing.on("POST /v1/CreateInitialMessage", FakeReply::json(200, R"({"code":40001,"message":"content is required"})"));
  Cli refused(Endpoint{.server_addr = "127.0.0.1:" + std::to_string(refusing.port())});
  // Refusal of the first message ends the command before any prompt is printed.
  EXPECT_EQ(refused.run({"chat", "hi"}), "");
  EXPECT_FALSE(refused.ok);
}

}  // namespace
}  // namespace malvoss::cli
