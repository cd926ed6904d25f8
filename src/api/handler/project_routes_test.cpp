// The project, task and project file routes through the API test assembly: PostgreSQL, the
// real permission, project and task services, the engine on loopback, the local file store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/permission/service.hpp"
#include "adapter/user.hpp"
#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/handler/project.hpp"
#include "api/handler/project_file.hpp"
#include "api/handler/task.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/commands.hpp"
#include "messaging/subjects.hpp"
#include "platform/fs/paths.hpp"
#include "platform/sql/model.hpp"
#include "testing/nats_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::api::handler {
namespace {

using apitest::Answer;
using apitest::answers;
using apitest::Assembly;
using apitest::Member;
using apitest::parse_answer;
namespace sql = platform::sql;

// A value that is no string gives "", so a missing or null field shows up as a failed comparison
// and not as an exception.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// The real guards, except that a flagged caller lacks "project:member.list" (no role of the
// policy lacks it) and the store can be made to fail.
class SwitchGuarder final : public PermGuarder {
 public:
  explicit SwitchGuarder(std::shared_ptr<const PermGuarder> real) : real_(std::move(real)) {}
  // Holds one caller at a time: a second call replaces the first.
  void deny_member_list_to(std::uint64_t uin) { no_member_list_ = uin; }
  // Touches only the two guards that read fail_, guard_by_public_id and guard_project_task_action.
  // The others keep asking the real guarder.
  void fail_store(bool on) { fail_ = on; }

  // The store failure comes first, then the flagged caller, then the real guards. So while the
  // store is failing, even a caller who would be denied gets the failure and not "permission
  // denied".
  platform::Status guard_by_public_id(const platform::Context& ctx, const PermissionCaller& c, std::string_view type,
                                      std::string_view id, const std::vector<Action>& actions) const override {
    if (fail_) return platform::fail("load resource: connection refused");
    // One "project:member.list" among the actions is enough to deny the flagged caller. Checks
    // that don't name it go on to the real guards, so the same caller can still view the project.
    for (const auto& a : actions)
      if (a == "project:member.list" && c.uin == no_member_list_) return platform::fail("permission denied");
    return real_->guard_by_public_id(ctx, c, type, id, actions);
  }
  // Passed straight on, as are guard_project, guard_task and the two session guards: neither
  // switch has an effect on them.
  platform::Status guard_new_message_request(const platform::Context& ctx, const PermissionCaller& c,
                                             std::string_view p, std::string_view t) const override {
    return real_->guard_new_message_request(ctx, c, p, t);
  }
  platform::Status guard_project(const platform::Context& ctx, const PermissionCaller& c, std::string_view id,
                                 const std::vector<Action>& a) const override {
    return real_->guard_project(ctx, c, id, a);
  }
  platform::Status guard_project_task_action(const platform::Context& ctx, const PermissionCaller& c,
                                             std::string_view id, std::string_view a) const override {
    // The same text as in guard_by_public_id. It doesn't contain "permission denied", so the
    // routes can tell a broken store from a refusal.
    if (fail_) return platform::fail("load resource: connection refused");
    return real_->guard_project_task_action(ctx, c, id, a);
  }
  platform::Status guard_session_access(const platform::Context& ctx, const PermissionCaller& c,
                                        std::string_view id) const override {
    return real_->guard_session_access(ctx, c, id);
  }
  platform::Status guard_session_access_by_message_id(const platform::Context& ctx, const PermissionCaller& c,
                                                      std::uint64_t id) const override {
    return real_->guard_session_access_by_message_id(ctx, c, id);
  }
  platform::Status guard_task(const platform::Context& ctx, const PermissionCaller& c, std::string_view id,
                              const std::vector<Action>& a) const override {
    return real_->guard_task(ctx, c, id, a);
  }

 private:
  std::shared_ptr<const PermGuarder> real_;
  // Both switches are atomic because the tests set them after the engine has started serving.
  std::atomic<std::uint64_t> no_member_list_{0};
  std::atomic<bool> fail_{false};
};

// Gives each test its own engine with the project, task and file routes on one organisation group,
// plus a NATS server and three signed-up accounts. The tests talk to it over HTTP and use the
// fixture directly only to flip the guard switches, store files and stand in for the worker.
class ProjectRoutes : public ::testing::Test {
 protected:
  // The order matters: services need the database and the bus, routes need the services, and
  // accounts are signed up once the engine serves. A failed ASSERT_ ends the set-up and skips the
  // test body, but TearDown still runs.
  void SetUp() override {
    auto dir = malvoss::testing::TempDir::create("project_routes");
    ASSERT_TRUE(dir);
    // Moved into the fixture so that the directory lasts as long as the test and not just as long
    // as the set-up.
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(apitest::use_local_storage(dir_->path()));

    auto a = Assembly::start({.name = "project_routes"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    // Restores ask the project's worker over NATS; a test answers for the worker.
    auto nats = malvoss::testing::NatsServer::start();
    ASSERT_TRUE(nats) << nats.error().message();
    nats_.emplace(std::move(*nats));
    auto bus = infra::mq::new_nats(nats_->url());
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    const auto& db = a_->db();
    perm_ = adapter::permission::new_permission_service(db);
    guarder_ = std::make_shared<SwitchGuarder>(perm_);
    // The handlers share guards built around guarder_, so a switch flipped during a test reaches
    // routes that are already registered.
    PermGuards guards(guarder_, a_->pool(), perm_caller_via_db(db));

    service::project::ProjectServiceDeps pd;
    pd.db = db;
    pd.perm = perm_;
    pd.user_repo = adapter::new_user(db);
    pd.clock = &a_->clock();
    // The deleter does nothing because bus_ owns the bus. The service must therefore not publish
    // once bus_ has been destroyed.
    pd.publisher = std::shared_ptr<infra::mq::Publisher>(bus_.get(), [](infra::mq::Publisher*) {});
    projects_ = service::project::new_project_service(std::move(pd));
    service::task::TaskServiceDeps td;
    td.db = db;
    td.perm = perm_;
    td.clock = &a_->clock();
    auto tasks = service::task::new_task_service(std::move(td));

    auto& org = a_->engine().org();
    ProjectHandler(projects_, guards, a_->pool()).register_routes(org);
    TaskHandler(tasks, guards, a_->pool()).register_routes(org);
    // The handler is a temporary, which works because its routes hold their own copies of the
    // service pointer and the pool pointer.
    ProjectFileHandler(projects_, guards, a_->pool()).register_routes(org);
    ASSERT_TRUE(a_->serve());
    auto teammate = a_->add_teammate("default");
    ASSERT_TRUE(teammate) << teammate.error().message();
    // The three differ in standing: the owner creates the projects, alice is added to each as a
    // member, and the outsider has a valid token but belongs to none, which is what the 403 rows
    // rely on.
    owner_ = member("owner@example.com");
    alice_ = member("alice@example.com");
    outsider_ = member("outsider@example.com");
  }
  // Also clears the workspace variable, since the environment belongs to the whole process and
  // would carry over into the next test.
  void TearDown() override {
    // Empty unless the test called answer_restores. Without a subscription worker_ended_ is never
    // set, and waiting for it would hang.
    if (stop_worker_) {
      (*stop_worker_)();
      worker_ended_.get_future().wait();  // the subscription is over before the bus goes
    }
    ::unsetenv("MALVOSS_WORKSPACE_ROOT");
  }

  // Answers the file lane of worker 1 with `reply`, recording the commands it got.
  void answer_restores(std::string reply) {
    // The command subject is made from the organisation, the worker number and the lane, so an
    // answer reaches only restores for the owner's organisation sent to worker 1.
    auto subject = messaging::worker_command_subject(owner_.org_id, 1, messaging::kLaneFile);
    ASSERT_TRUE(subject);
    auto [ctx, cancel] = platform::with_cancel(a_->ctx());
    // Kept for TearDown, which cancels the subscription through it.
    stop_worker_.emplace(std::move(cancel));
    // A local captured by reference in the callback below; it stays valid because this function
    // doesn't return before the promise is set.
    std::promise<void> ready;
    bus_->subscribe_core_detached(
        ctx, *subject, "",
        [this, reply](const platform::Context& c, std::string_view payload) -> std::optional<std::string> {
          {
            // The test thread reads commands_ as well, so the append is locked. The payload is a
            // view and is copied; the lock is released before the reply is published.
            std::lock_guard lock(mu_);
            commands_.emplace_back(payload);
          }
          // The worker answers on the inbox the command names.
          auto env = platform::json::decode<messaging::WorkerCommandEnvelope>(payload);
          EXPECT_TRUE(env) << payload;
          // A payload that can't be decoded names no inbox, so it gets no reply and only the
          // failed check is recorded.
          if (env) EXPECT_TRUE(bus_->publish_core(c, env->body.reply_to, reply));
          return std::nullopt;
        },
        [&ready] { ready.set_value(); }, [this] { worker_ended_.set_value(); });
    // Core NATS drops a message that nobody is subscribed to, so a restore posted before the
    // subscription is ready would lose its command.
    ready.get_future().wait();
  }

  // On a failed sign-up the failure is recorded and an empty Member returned. ASSERT_ can't be
  // used here, since it needs a function that returns void; the helpers below use EXPECT_ for the
  // same reason.
  Member member(const std::string& email) {
    auto m = a_->sign_up(email);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Member{};
  }

  // A project of the owner's with alice as a member; its public id.
  std::string create_project(const std::string& name) {
    auto r = a_->post("/v1/CreateProject",
                      R"({"name":")" + name + R"(","members":[{"type":"user","id":")" + alice_.public_id + R"("}]})",
                      owner_.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return str(parse_answer(r)["data"].as_object()["public_id"]);
  }

  // The next version of the file at `path`, stored with its permission resource; `size` < 0
  // records the data's length.
  std::string add_file(const std::string& project_public_id, std::string_view kind, const std::string& path,
                       const std::string& data, std::int64_t recorded_size = -1) {
    const auto& db = a_->db();
    auto p = infra::db::get_project_by_public_id(a_->ctx(), db, owner_.org_id, project_public_id);
    EXPECT_TRUE(p && *p);
    // The outer check is for a failed query, the inner one for a project that wasn't found; either
    // way there is nothing to attach the file to.
    if (!p || !*p) return {};
    infra::filestore::UploadParams up;
    up.data = data;
    up.filename = std::string(platform::path::base(path));
    up.mime_type = "text/markdown";
    up.org_id = owner_.org_id;
    up.owner_id = owner_.uin;
    // The fresh id keeps the versions of one path apart in the store: the second "report.md" gets
    // its own object and doesn't replace the bytes of the first.
    up.object_key = "projects/" + core::snowflake::generate_id_base58() + "-" + path;
    up.purpose = std::string(kind);
    auto stored = infra::filestore::upload(a_->ctx(), db, up);
    EXPECT_TRUE(stored) << stored.error().message();
    if (!stored) return {};
    // Changes only the size in the stored record, after the upload. The bytes stay as they are,
    // which gives a file that is recorded as empty and yet has content.
    if (recorded_size >= 0) {
      stored->file_size = recorded_size;
      EXPECT_TRUE(sql::save(a_->ctx(), db, *stored));
    }
    types::ProjectFile row;
    // The file is known by the upload's public id, the same value that add_file returns and the
    // tests put into the URLs.
    row.file_public_id = stored->public_id;
    row.org_id = owner_.org_id;
    row.project_id = (*p)->id;
    row.resource_id = stored->id;
    row.resource_type = std::string(kind);
    row.uin = owner_.uin;
    row.relative_path = path;
    // Has to come before the permission resource below, which takes row.id as its biz_id; nothing
    // sets that id before this call.
    EXPECT_TRUE(infra::db::create_project_file_version_from_previous_path(a_->ctx(), db, row, path));
    // The project's own permission resource becomes the parent of the file's.
    auto parent = infra::db::get_resource_by_biz_id(a_->ctx(), db, owner_.org_id, types::kResourceTypeProject, (*p)->id);
    EXPECT_TRUE(parent && *parent);
    if (parent && *parent) {
      types::Resource r;
      r.org_id = owner_.org_id;
      r.uin = owner_.uin;
      // An artifact gets the artifact resource type, and any other kind the plain file type.
      r.type = std::string(kind == types::kProjectFileArtifact ? types::kResourceTypeArtifact : types::kResourceTypeFile);
      r.biz_id = row.id;
      r.parent_resource_id = (*parent)->id;
      // The file sits directly under the project, so the path to it holds that one parent.
      r.parent_resource_path_ids = {(*parent)->id};
      EXPECT_TRUE(infra::db::create_resource(a_->ctx(), db, r));
    }
    return stored->public_id;
  }

  // Members are destroyed from the last to the first: the services and the engine go before the
  // bus, the bus before its NATS server, and the directory after all of them. Keep that order when
  // adding a member.
  std::optional<malvoss::testing::TempDir> dir_;
  std::optional<malvoss::testing::NatsServer> nats_;
  std::unique_ptr<infra::mq::NatsBus> bus_;
  std::optional<platform::CancelFunc> stop_worker_;
  // A promise can be set only once, so a test may call answer_restores once.
  std::promise<void> worker_ended_;
  std::mutex mu_;
  // Payloads in the order they arrived; guarded by mu_.
  std::vector<std::string> commands_;
  std::unique_ptr<Assembly> a_;
  std::shared_ptr<const adapter::permission::PermissionService> perm_;
  std::shared_ptr<SwitchGuarder> guarder_;
  std::shared_ptr<const service::project::ProjectService> projects_;
  Member owner_, alice_, outsider_;
};

// One POST and the answer it must get. The caller is a pointer into the fixture, which outlives
// the rows.
struct Row {
  std::string path;
  std::string body;
  const Member* who;
  Answer want;
};

// Rows are sent one after another, and a row that fails doesn't stop the rest. They share one
// database, so a row that changes state would affect the rows after it.
void run_rows(const Assembly& a, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " " + row.body);
    EXPECT_TRUE(answers(a.post(row.path, row.body, row.who->token), row.want));
  }
}

// Checks the refusals of the project routes side by side: request refusals, missing projects,
// denied callers, and the plugin routes, where a missing project is a 500 and not a 404.
TEST_F(ProjectRoutes, ProjectAnswers) {
  const std::string p = create_project("Apollo");
  const std::string id = R"({"public_id":")" + p + R"("})";
  // Alice is a member, so GetProject lets her in, while DetailProject also asks for the member
  // list and is refused.
  guarder_->deny_member_list_to(alice_.uin);
  const Answer ok{};
  run_rows(*a_, {
      {"/v1/GetProject", "{}", &owner_, {400, 40001, "public_id is required"}},
      {"/v1/GetProject", "not json", &owner_, {400, 40001, ""}},
      {"/v1/GetProject", R"({"public_id":"prj_nope"})", &owner_, {404, 40401, "project not found"}},
      {"/v1/GetProject", id, &outsider_, {403, 40301, "permission denied"}},
      {"/v1/GetProject", id, &alice_, ok},
      // Viewing is not listing the members.
      {"/v1/DetailProject", id, &alice_, {403, 40301, "permission denied"}},
      {"/v1/DetailProject", id, &owner_, ok},
      {"/v1/UpdateProject", R"({"public_id":")" + p + R"(","name":"   "})", &owner_,
       {400, 40001, "name cannot be empty"}},
      {"/v1/UpdateProject", R"({"public_id":")" + p + R"(","name":"x"})", &alice_, {403, 40301, "permission denied"}},
      {"/v1/CreateProject", R"({"name":""})", &owner_, {400, 40001, ""}},
      {"/v1/AddProjectPlugin", R"({"public_id":")" + p + R"(","plugin_id":"plg_1","plugin_code":"c","kind":"skill"})",
       &owner_, {400, 40001, "plugin_id and plugin_code cannot be used together"}},
      {"/v1/AddProjectPlugin", R"({"public_id":")" + p + R"(","plugin_code":"c","kind":"  "})", &owner_,
       {400, 40001, "kind is required with plugin_code"}},
      {"/v1/RemoveProjectPlugin", R"({"public_id":")" + p + R"("})", &owner_,
       {400, 40001, "plugin_id or plugin_code is required"}},
      // The plugin routes answer every service failure as an internal one.
      {"/v1/AddProjectPlugin", R"({"public_id":"prj_nope","plugin_id":"plg_1"})", &owner_,
       {500, 50001, std::string(response::kInternalMessage)}},
      {"/v1/ListProjectPlugins", R"({"public_id":"prj_nope"})", &owner_,
       {500, 50001, std::string(response::kInternalMessage)}},
      {"/v1/ListProjectActivities", "{}", &owner_, ok},
      {"/v1/ListProjectActivities", R"({"project_id":"prj_nope"})", &owner_, {404, 40401, "project not found"}},
      {"/v1/SaveWorkbenchRecentContext", "{}", &owner_, {400, 40001, "project_id is required"}},
  });
  // Flipped last, because the guarded rows above would otherwise answer 500. The owner was let in
  // before, so this shows that a broken store is neither a pass nor a 403.
  guarder_->fail_store(true);
  EXPECT_TRUE(answers(a_->post("/v1/GetProject", id, owner_.token), {500, 50001, "permission check unavailable"}));
}

// One project's life in sequence, from no saved context to deletion. Each step builds on the ones
// before it, so they can't be reordered freely.
TEST_F(ProjectRoutes, ProjectRoad) {
  // No context saved yet: data null.
  auto none = a_->post("/v1/GetWorkbenchRecentContext", "", owner_.token);
  ASSERT_TRUE(answers(none, {}));
  EXPECT_TRUE(parse_answer(none).at("data").is_null());

  const std::string p = create_project("Apollo");
  // Eleven more projects and Apollo make 12, enough to overflow the default page of 10.
  for (int i = 0; i < 11; ++i) create_project("P" + std::to_string(i));
  // Sends the description without a name, to show that an absent field is left alone, unlike a
  // blank name, which is refused.
  auto upd = a_->post("/v1/UpdateProject", R"({"public_id":")" + p + R"(","description":"moon"})", owner_.token);
  ASSERT_TRUE(answers(upd, {}));
  EXPECT_EQ(str(parse_answer(upd)["data"].as_object()["name"]), "Apollo");  // absent: unchanged
  EXPECT_EQ(str(parse_answer(upd)["data"].as_object()["description"]), "moon");

  // The body to send, the offset and limit the answer must report, and the number of items on the
  // page.
  struct Paging {
    std::string body;
    std::int64_t offset, limit;
    std::size_t items;
  };
  // Limits 0 and 151 are out of range and fall back to 10, while 150 is kept. list_all overrides
  // the limit of 5 with 150, and an offset of -3 becomes 0.
  for (const auto& row : {Paging{R"({"limit":0})", 0, 10, 10}, Paging{R"({"limit":151})", 0, 10, 10},
                          Paging{R"({"limit":150})", 0, 150, 12}, Paging{R"({"list_all":true,"limit":5})", 0, 150, 12},
                          Paging{R"({"offset":-3,"limit":2})", 0, 2, 2}}) {
    SCOPED_TRACE(row.body);
    auto r = a_->post("/v1/ListProjects", row.body, owner_.token);
    ASSERT_TRUE(answers(r, {}));
    auto d = parse_answer(r)["data"].as_object();
    EXPECT_EQ(d["offset"].to_number<std::int64_t>(), row.offset);
    EXPECT_EQ(d["limit"].to_number<std::int64_t>(), row.limit);
    EXPECT_EQ(d["items"].as_array().size(), row.items);
    // The total counts the owner's 12 projects whatever the page size, even on the page with 2
    // items.
    EXPECT_EQ(d["total"].to_number<std::int64_t>(), 12);
  }

  ASSERT_TRUE(answers(a_->post("/v1/SaveWorkbenchRecentContext", R"({"project_id":")" + p + R"("})", owner_.token), {}));
  auto ctx = a_->post("/v1/GetWorkbenchRecentContext", "", owner_.token);
  ASSERT_TRUE(answers(ctx, {}));
  // Only the id was saved; the name in the answer is looked up for it.
  EXPECT_EQ(str(parse_answer(ctx)["data"].as_object()["project_name"]), "Apollo");

  // Leave and delete answer without data.
  const std::string id = R"({"public_id":")" + p + R"("})";
  // Alice leaves while the project still exists, so her next request is a 403. After the deletion
  // even the owner gets a 404.
  auto left = a_->post("/v1/LeaveProject", id, alice_.token);
  ASSERT_TRUE(answers(left, {}));
  EXPECT_FALSE(parse_answer(left).contains("data"));
  EXPECT_TRUE(answers(a_->post("/v1/GetProject", id, alice_.token), {403, 40301, "permission denied"}));
  auto deleted = a_->post("/v1/DeleteProject", id, owner_.token);
  ASSERT_TRUE(answers(deleted, {}));
  EXPECT_FALSE(parse_answer(deleted).contains("data"));
  EXPECT_TRUE(answers(a_->post("/v1/GetProject", id, owner_.token), {404, 40401, "project not found"}));
}

// Follows one task from creation to deletion. The rows in the middle are refusals or plain reads,
// so the task stays "created" and the later counts hold.
TEST_F(ProjectRoutes, TaskAnswers) {
  const std::string p = create_project("Apollo");
  auto made = a_->post("/v1/CreateTask", R"({"project_id":")" + p + R"(","title":"Write"})", owner_.token);
  ASSERT_TRUE(answers(made, {}));
  const std::string t = str(parse_answer(made)["data"].as_object()["public_id"]);
  EXPECT_EQ(str(parse_answer(made)["data"].as_object()["status"]), "created");
  // The object is left open on purpose: a row closes it with "}" or adds further fields first.
  const std::string tid = R"({"task_id":")" + t + R"(")";
  run_rows(*a_, {
      {"/v1/CreateTask", R"({"project_id":")" + p + R"(","title":"   "})", &owner_, {400, 40001, "title is required"}},
      {"/v1/CreateTask", R"({"title":"Write"})", &owner_, {400, 40001, "project_id is required"}},
      {"/v1/CreateTask", R"({"project_id":")" + p + R"(","title":"x"})", &outsider_, {403, 40301, "permission denied"}},
      {"/v1/GetTask", "{}", &owner_, {400, 40001, "public_id is required"}},
      {"/v1/GetTask", R"({"public_id":"tsk_nope"})", &owner_, {404, 40401, "task not found"}},
      {"/v1/GetTask", R"({"public_id":")" + t + R"("})", &outsider_, {403, 40301, "permission denied"}},
      {"/v1/GetTask", R"({"public_id":")" + t + R"("})", &alice_, {}},
      {"/v1/AcceptTask", tid + "}", &owner_, {409, 40901, "task is not pending acceptance"}},
      {"/v1/RejectTask", tid + R"(,"note":""})", &owner_, {400, 40001, "acceptance note is required"}},
      {"/v1/GetTaskDeliverables", "{}", &owner_, {400, 40001, "task_id is required"}},
      {"/v1/GetTaskDeliverables", tid + "}", &owner_, {}},
      // A wrapped transition error names both statuses.
      {"/v1/UpdateTask", R"({"public_id":")" + t + R"(","status":"completed"})", &owner_,
       {409, 40901, "invalid task status transition: created -> completed"}},
  });
  // The owner may create tasks, so the 500 comes from the failing guard alone.
  guarder_->fail_store(true);
  EXPECT_TRUE(answers(a_->post("/v1/CreateTask", R"({"project_id":")" + p + R"(","title":"x"})", owner_.token),
                      {500, 50001, "permission check unavailable"}));
  // Back on before the creations below, which need the guard to pass.
  guarder_->fail_store(false);

  // Together with the first task these make 4, since the refused creations above stored nothing.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(a_->post("/v1/CreateTask", R"({"project_id":")" + p + R"(","title":"T"})", owner_.token).status, 200);
  // list_all wins over the limit of 2: the answer reports 150 and holds all 4 tasks.
  auto all = a_->post("/v1/ListTasks", R"({"list_all":true,"limit":2})", owner_.token);
  ASSERT_TRUE(answers(all, {}));
  EXPECT_EQ(parse_answer(all)["data"].as_object()["limit"].to_number<std::int64_t>(), 150);
  EXPECT_EQ(parse_answer(all)["data"].as_object()["items"].as_array().size(), 4u);

  // Comes after the list check, which still counts this task.
  auto del = a_->post("/v1/DeleteTask", R"({"public_id":")" + t + R"("})", owner_.token);
  ASSERT_TRUE(answers(del, {}));
  EXPECT_FALSE(parse_answer(del).contains("data"));
  EXPECT_TRUE(answers(a_->post("/v1/GetTask", R"({"public_id":")" + t + R"("})", owner_.token),
                      {404, 40401, "task not found"}));
}

// Covers the file list, versions, both downloads and the memory with two user uploads, one of them
// with a wrong recorded size.
TEST_F(ProjectRoutes, ProjectFiles) {
  const std::string p = create_project("Apollo");
  const std::string base = "/v1/projects/" + p;
  const std::string body = "# Plan\nfirst draft\n";
  const std::string plan = add_file(p, types::kProjectFileUserUpload, "uploads/plan.md", body);
  // One byte of data recorded with size 0, for the download without a length further down.
  const std::string empty = add_file(p, types::kProjectFileUserUpload, "uploads/empty.md", "x", 0);

  struct GetRow {
    std::string path;
    const Member* who;
    Answer want;
  };
  // "PDF" is refused because the filter compares by case, while "%20pdf%20" passes once it is
  // trimmed. An id of "%20" is empty after trimming and counts as absent.
  for (const auto& row : std::vector<GetRow>{
           {base + "/files?file_ext=PDF", &owner_, {400, 40001, "file_ext is invalid"}},
           {base + "/files?file_ext=%20pdf%20", &owner_, {}},
           {base + "/files", &outsider_, {403, 40301, "permission denied"}},
           {"/v1/projects/%20/files", &owner_, {400, 40001, "project_id is required"}},
           {base + "/files/download", &owner_, {400, 40001, "file path is required"}},
           {base + "/files/download?path=uploads/missing.md", &owner_, {404, 40401, "file not found"}},
           {base + "/files/" + plan + "/versions", &owner_, {}},
           {base + "/files/%20/versions", &owner_, {400, 40001, "project_id and file_public_id are required"}},
       }) {
    SCOPED_TRACE(row.path);
    EXPECT_TRUE(answers(a_->get(row.path, row.who->token), row.want));
  }
  // The plan is a user upload and not an artifact. No worker answers in this test, so the refusal
  // has to come without one.
  EXPECT_TRUE(answers(a_->post(base + "/files/" + plan + "/restore", "", owner_.token),
                      {400, 40001, "only artifact versions can be restored"}));

  auto tree = a_->get(base + "/files", owner_.token);
  ASSERT_TRUE(answers(tree, {}));
  // Two stored files give two entries; the "uploads" directory they share adds none.
  EXPECT_EQ(parse_answer(tree)["data"].as_array().size(), 2u);

  // Streamed downloads: the length when one is recorded, none for a recorded size of 0.
  for (const auto& path : {base + "/files/download?path=uploads/plan.md", base + "/files/" + plan + "/download"}) {
    // By path and by public id the same file must come back with the same bytes and headers.
    SCOPED_TRACE(path);
    auto r = a_->get(path, owner_.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    // "# Plan\n" is 7 bytes and "first draft\n" is 12, so the header must say 19.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.header("Content-Type"), "text/markdown");
  }
  auto zero = a_->get(base + "/files/" + empty + "/download", owner_.token);
  EXPECT_EQ(zero.status, 200);
  // The recorded size of 0 suppresses the header, and the "x" still arrives because the writer
  // reads to the end of the stream whatever the size says.
  EXPECT_FALSE(zero.has_header("Content-Length"));
  EXPECT_EQ(zero.body, "x");

  auto memory = a_->get(base + "/memory", owner_.token);
  ASSERT_TRUE(answers(memory, {}));
  // Compared as serialized text, so a project without memory must give an empty list and not null,
  // with the keys in this order.
  EXPECT_EQ(boost::json::serialize(parse_answer(memory)["data"]), R"({"entries":[],"total":0})");
}

// Runs a restore from the HTTP call through NATS to a worker played by the test, then checks the
// new version that comes out of it.
TEST_F(ProjectRoutes, RestoreAsksTheWorker) {
  const std::string p = create_project("Apollo");
  // The first version's public id is what gets restored. The second call stores version 2 at the
  // same path, and its id isn't needed.
  const std::string v1 = add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "version one\n");
  add_file(p, types::kProjectFileArtifact, "artifacts/report.md", "version two\n");
  // Has to come before the restore is posted, so that someone is there to take the command. The
  // reply names the same path that the new version must have.
  answer_restores(R"({"success":true,"relative_path":"artifacts/report.md","commit_sha":"abc"})");

  auto r = a_->post("/v1/projects/" + p + "/files/" + v1 + "/restore", "", owner_.token);
  ASSERT_TRUE(answers(r, {}));
  auto node = parse_answer(r)["data"].as_object();
  // Versions 1 and 2 are stored already; restoring adds a third on top and doesn't move the file
  // back to version 1.
  EXPECT_EQ(node["version_no"].to_number<std::int64_t>(), 3);
  EXPECT_EQ(str(node["path"]), "artifacts/report.md");
  // The new version still points to the first one of its line, here the same version that was
  // restored.
  EXPECT_EQ(str(node["initial_file_public_id"]), v1);
  {
    // The worker callback writes this list from elsewhere, so it is read under the lock. Exactly
    // one command shows that the request was sent once.
    std::lock_guard lock(mu_);
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_NE(commands_[0].find("artifacts/report.md"), std::string::npos) << commands_[0];
  }
  // The new version downloads with version one's bytes.
  auto bytes = a_->get("/v1/projects/" + p + "/files/" + str(node["public_id"]) + "/download", owner_.token);
  EXPECT_EQ(bytes.status, 200);
  // The worker's canned reply carries no content, so these bytes show that the new version serves
  // what version 1 had stored.
  EXPECT_EQ(bytes.body, "version one\n");
}

}  // namespace
}  // namespace malvoss::api::handler
