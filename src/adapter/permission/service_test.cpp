/*
 * Runs the permission service against a database in each SQL dialect and checks its answers by
 * exact error text. The fixture binds four users to one project in different roles, and each test
 * adds the sessions, files, deployments or further bindings it needs. Calls go through one shared
 * service built on the fixture's database handle. The query counter is read before and after some
 * calls, to check that a decision reads nothing or that a batch stays within a fixed number of
 * queries.
 */
#include "adapter/permission/service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "adapter/permission/test_support.hpp"
#include "api/auth/identity.hpp"
#include "infra/db/session_dao.hpp"

namespace malvoss::adapter::permission {
namespace {

namespace sql = platform::sql;
using test::kOrg;
using test::kOtherOrg;

// kStranger gets no binding in SetUp, so its refusals read "no_binding". kViewer has one that
// grants too little, so its refusals read "policy_denied".
constexpr std::uint64_t kOwner = 11, kAdmin = 12, kMember = 13, kViewer = 14, kStranger = 16;

class ServiceTest : public test::PermissionTest {
 protected:
  // The base SetUp has to run first: the bindings below need the id of project_res_, and the
  // service needs db_.
  void SetUp() override {
    PermissionTest::SetUp();
    bind(project_res_.id, kOwner, "owner");
    bind(project_res_.id, kAdmin, "admin");
    bind(project_res_.id, kMember, "member");
    bind(project_res_.id, kViewer, "viewer");
    // A project in the other organisation, which no caller here is bound to. It backs the cases
    // where an object exists but belongs elsewhere.
    far_ = make_project("prj_far", kOtherOrg);
    svc_ = new_permission_service(db_);
  }

  // Inserts the row before returning it, so the caller can use its id, as the message in Guards
  // does. A session with no project_id is judged by its uin alone.
  types::Session make_session(std::string public_id, std::uint64_t org, std::string type,
                              std::optional<std::uint64_t> project_id, std::uint64_t uin) {
    types::Session s;
    s.public_id = std::move(public_id);
    s.org_id = org;
    s.type = std::move(type);
    s.project_id = project_id;
    s.uin = uin;
    check(infra::db::create_session(ctx_, db_, s));
    return s;
  }

  // Inserts a project file and, if asked, its permission resource. Without the resource the file
  // exists but no role can be resolved for it, which is how the filter test gets a file that must
  // be dropped.
  types::ProjectFile make_file(std::string path, std::string_view kind, bool with_resource) {
    types::ProjectFile f;
    // The counter keeps public ids distinct within a test: the first file is "fil_1", the second
    // "fil_2".
    f.file_public_id = "fil_" + std::to_string(++files_);
    f.org_id = kOrg;
    f.project_id = project_.id;
    f.resource_type = std::string(kind);
    f.relative_path = std::move(path);
    f.initial_file_public_id = f.file_public_id;
    check(sql::create(ctx_, db_, f));
    if (with_resource) {
      types::Resource r;
      r.org_id = kOrg;
      // Every kind but artifact gets a "file" resource, even one the service does not know. So
      // "odd.log" of kind "log" has a resource, and only its kind can be the reason it is dropped.
      r.type = std::string(kind == types::kProjectFileArtifact ? types::kResourceTypeArtifact : types::kResourceTypeFile);
      // The resource points at the file's row id, so the file has to be inserted first.
      r.biz_id = f.id;
      // Hanging the resource under the project's lets the project's bindings decide on the file;
      // no test binds anyone to a file directly.
      r.parent_resource_id = project_res_.id;
      r.parent_resource_path_ids = {project_res_.id};
      check(infra::db::create_resource(ctx_, db_, r));
    }
    return f;
  }

  // Turns a status into its message, or "" on success, so a single string comparison covers both
  // allowed and refused calls.
  static std::string text(const platform::Status& st) { return st ? "" : st.error().message(); }

  types::Project far_;
  std::shared_ptr<const PermissionService> svc_;
  int files_ = 0;
};

// Each guard is called with callers that should pass and callers that should not, against fixed
// rows. Wanted texts are compared whole, so a row also pins which check refused: "policy_denied"
// and "no_binding" come from a role decision, while a bare "permission denied" is a session
// refusal made without one.
TEST_P(ServiceTest, Guards) {
  const auto owner = member(kOwner), admin = member(kAdmin), mem = member(kMember), viewer = member(kViewer),
             stranger = member(kStranger);
  // Teammate 900 is bound with uin 0, so the binding belongs to the teammate and to no user.
  // Teammate 901 stays unbound and serves as the refused counterpart.
  bind(project_res_.id, 0, "member", 900);
  auto own = make_session("sess_own", kOrg, "general", std::nullopt, kMember);
  auto in_project = make_session("sess_project", kOrg, "project", project_.id, kOwner);
  // The session's uin is kMember, the same user who later asks for it. The refusal can therefore
  // only come from the organisation, which shows that owning a session does not help across
  // organisations.
  auto far_session = make_session("sess_far", kOtherOrg, "task", far_.id, kMember);
  types::SessionMessage msg;
  msg.session_id = in_project.id;
  msg.role = "user";
  check(infra::db::create_message(ctx_, db_, msg));
  auto artifact = make_file("out/report.md", types::kProjectFileArtifact, true);

  const PermissionService& s = *svc_;
  struct Row {
    std::string name;
    // The call is stored and run later, inside the loop, after the row counts are taken. The
    // lambdas capture locals by reference, so the sessions, message, artifact and callers must
    // stay alive until the loop ends.
    std::function<platform::Status()> call;
    std::string want;  // empty: allowed
  };
  const std::vector<Row> rows = {
      {"project:update then task:create, admin",
       [&] { return s.guard_by_public_id(ctx_, admin, "project", "prj_main", {"project:update", "task:create"}); }, ""},
      {"project:update decided first, on the project",
       [&] { return s.guard_by_public_id(ctx_, viewer, "project", "prj_main", {"task:create", "project:update"}); },
       "permission denied: policy_denied on project:update"},
      // The project resource grants no task action: passing proves the project guard was not asked.
      {"task:create alone, through the project role",
       [&] { return s.guard_by_public_id(ctx_, mem, "project", "prj_main", {"task:create"}); }, ""},
      {"task:create alone, viewer",
       [&] { return s.guard_by_public_id(ctx_, viewer, "project", "prj_main", {"task:create"}); },
       "permission denied: policy_denied"},
      {"unsupported type", [&] { return s.guard_by_public_id(ctx_, owner, "plugin", "plg_1", {"plugin:view"}); },
       "GuardByPublicID: unsupported resource type \"plugin\""},
      {"task by public id", [&] { return s.guard_by_public_id(ctx_, mem, "task", "task_main", {"task:view"}); }, ""},
      {"task, no binding", [&] { return s.guard_task(ctx_, stranger, "task_main", {"task:view"}); },
       "permission denied: no_binding on task:view"},
      {"missing task", [&] { return s.guard_task(ctx_, owner, "task_none", {"task:view"}); }, "task not found"},
      {"no actions, own project", [&] { return s.guard_project(ctx_, stranger, "prj_main", {}); }, ""},
      {"another organisation's project", [&] { return s.guard_project(ctx_, owner, "prj_far", {}); },
       "project not found"},
      {"admin leaving", [&] { return s.guard_project(ctx_, admin, "prj_main", {"project:member.leave"}); }, ""},
      {"last owner leaving", [&] { return s.guard_project(ctx_, owner, "prj_main", {"project:member.leave"}); },
       "permission denied: member_context_denied on project:member.leave"},
      {"guard_all stops at the first refusal",
       [&] {
         // The viewer would be refused on both items, so the action named in the text tells which
         // one ended the run: "task:view" is the first.
         return s.guard_all(ctx_, viewer,
                            {{"task", "task_main", "task:view"}, {"project", "prj_main", "project:view"}});
       },
       "permission denied: policy_denied on task:view"},
      {"member posts a first message", [&] { return s.guard_new_message_request(ctx_, mem, " prj_main ", ""); }, ""},
      {"viewer posts a first message", [&] { return s.guard_new_message_request(ctx_, viewer, "prj_main", " "); },
       "permission denied: policy_denied on project:view"},
      {"message to a task", [&] { return s.guard_new_message_request(ctx_, mem, "", "task_main"); }, ""},
      {"message naming nothing", [&] { return s.guard_new_message_request(ctx_, stranger, "", ""); }, ""},
      {"another organisation's session", [&] { return s.guard_session_access(ctx_, mem, "sess_far"); },
       "permission denied"},
      {"missing session", [&] { return s.guard_session_access(ctx_, mem, "sess_none"); }, "session not found"},
      {"project session, member", [&] { return s.guard_session_access(ctx_, mem, "sess_project"); }, ""},
      {"project session, stranger", [&] { return s.guard_session_access(ctx_, stranger, "sess_project"); },
       "permission denied: no_binding on project:view"},
      {"own session, owner", [&] { return s.guard_session_access(ctx_, mem, "sess_own"); }, ""},
      {"own session, another member", [&] { return s.guard_session_access(ctx_, admin, "sess_own"); },
       "permission denied"},
      {"teammate, session without a project", [&] { return s.guard_session_access(ctx_, teammate(900), "sess_own"); },
       "permission denied"},
      {"teammate bound on the project",
       [&] { return s.guard_session_access(ctx_, teammate(900), "sess_project"); }, ""},
      {"teammate not bound", [&] { return s.guard_session_access(ctx_, teammate(901), "sess_project"); },
       "permission denied"},
      {"by message", [&] { return s.guard_session_access_by_message_id(ctx_, stranger, msg.id); },
       "permission denied: no_binding on project:view"},
      {"message id 0", [&] { return s.guard_session_access_by_message_id(ctx_, mem, 0); }, "message_id is required"},
      {"missing message", [&] { return s.guard_session_access_by_message_id(ctx_, mem, msg.id + 100); },
       "message not found"},
      {"artifact:view on an artifact", [&] { return s.require_project_file(ctx_, mem, &artifact, "artifact:view"); },
       ""},
      {"absent project file", [&] { return s.require_project_file(ctx_, mem, nullptr, "file:view"); },
       "project file not found"},
      {"member removed by an admin",
       [&] { return s.require_project_member(ctx_, admin, project_.id, "project:member.delete", {kMember, {}, {}}); },
       ""},
      {"member change without organisation",
       [&] {
         // The user is the project's owner but comes with organisation 0, so the missing
         // organisation is refused before any role counts.
         return s.require_project_member(ctx_, member(kOwner, 0), project_.id, "project:member.delete",
                                         {kMember, {}, {}});
       },
       "user not authenticated or org not set"},
      {"absent project", [&] { return s.require_project(ctx_, owner, nullptr, {"project:view"}); },
       "project not found"},
      {"project id 0", [&] { return s.require_project_by_id(ctx_, owner, 0, {"project:view"}); },
       "project not found"},
  };
  // The fallback here is -1 and after the loop -2, so two failed counts differ and cannot pass as
  // "nothing changed".
  const auto resources = sql::count<types::Resource>(ctx_, db_).value_or(-1);
  const auto bindings = sql::count<types::ResourceBinding>(ctx_, db_).value_or(-1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
    // the row that failed.
    EXPECT_EQ(text(row.call()), row.want);
  }
  EXPECT_EQ(sql::count<types::Resource>(ctx_, db_).value_or(-2), resources) << "guards change nothing";
  EXPECT_EQ(sql::count<types::ResourceBinding>(ctx_, db_).value_or(-2), bindings) << "guards change nothing";

  // A file action that does not fit the row is refused before any read.
  const int before = counter_->count();
  // The caller is the project's owner, so the refusal comes from pairing "file:view" with an
  // artifact and not from a weak role.
  EXPECT_EQ(text(s.require_project_file(ctx_, owner, &artifact, "file:view")), "permission denied: policy_denied");
  EXPECT_EQ(counter_->count(), before);
}

// Checks when permission_for_db hands back the service it was given and when it builds a new one,
// then that the new one sees rows its transaction has not committed while the base does not.
TEST_P(ServiceTest, TransactionBoundService) {
  EXPECT_EQ(permission_for_db(&svc_->db(), svc_), svc_);
  EXPECT_EQ(permission_for_db(nullptr, svc_), svc_);
  EXPECT_EQ(permission_for_db(&db_, nullptr), nullptr);

  {
    // SQLite opens a connection under the write gate: have a second one idle for the base's
    // read while the transaction holds the gate.
    auto reader = db_.begin(ctx_, {.read_only = true});
    ASSERT_TRUE(reader) << reader.error().message();
    // This read goes through db_ while `reader` still holds its own connection, so it needs a
    // second one. Once the reader commits, both are idle.
    ASSERT_TRUE(infra::db::get_resource_by_id(ctx_, db_, infra::db::unscoped, project_res_.id));
    ASSERT_TRUE(reader->commit());
  }
  auto tx = db_.begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  // Written through the transaction's handle and never committed, so only reads inside the
  // transaction may find this binding.
  bind(tx->db(), project_res_.id, kStranger, "admin");
  auto inner = permission_for_db(&tx->db(), svc_);
  ASSERT_NE(inner, svc_);
  auto seen = inner->can(ctx_, member(kStranger), "project:update", ref("project", project_.id), {});
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_TRUE(seen->allowed);
  // Asking again with the handle the service is already bound to returns the same object instead
  // of another copy.
  EXPECT_EQ(permission_for_db(&tx->db(), inner), inner);
  // Has to run before the rollback: afterwards the binding would be gone for everyone, and
  // "no_binding" would say nothing about isolation.
  auto outside = svc_->can(ctx_, member(kStranger), "project:update", ref("project", project_.id), {});
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_FALSE(outside->allowed);
  EXPECT_EQ(outside->reason, "no_binding");
  ASSERT_TRUE(tx->rollback());
}

// Worker ids and teammate ids are made to overlap on purpose, so that mistaking one for the other
// changes the outcome.
TEST_P(ServiceTest, WorkerCallerIsItsDeploymentsTeammate) {
  auto deploy = [&](std::uint64_t worker_id, std::uint64_t teammate_id) {
    types::WorkerDeployment d;
    d.public_id = "wrk_" + std::to_string(worker_id);
    d.org_id = kOrg;
    d.worker_id = worker_id;
    d.digital_assistant_id = teammate_id;
    d.deployment_name = d.public_id;
    check(sql::create(ctx_, db_, d));
  };
  deploy(3, 900);
  deploy(5, 901);
  bind(project_res_.id, 0, "member", 900);
  // Worker 3 runs teammate 900, a member, while teammate 3 is an admin. If the worker id were
  // taken for the teammate id, "project:update" would pass for worker 3 and "project:view" for
  // worker 5, whose teammate 901 has no binding.
  bind(project_res_.id, 0, "admin", 3);  // teammates whose row ids equal worker ids
  bind(project_res_.id, 0, "admin", 5);
  auto worker = [&](std::uint64_t id) {
    auto c = from_type_caller(ctx_, db_, {0, kOrg, id, std::string(types::kCallerKindWorker), types::kAuthStateSucc});
    // ASSERT cannot be used in a lambda that returns a value, so a failure is recorded here and an
    // empty caller is returned.
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(PermissionCaller{});
  };
  EXPECT_EQ(worker(3).assistant_id, 900u);
  EXPECT_EQ(text(svc_->guard_project(ctx_, worker(3), "prj_main", {"project:view"})), "");
  EXPECT_EQ(text(svc_->guard_project(ctx_, worker(3), "prj_main", {"project:update"})),
            "permission denied: policy_denied on project:update");
  EXPECT_EQ(text(svc_->guard_project(ctx_, worker(5), "prj_main", {"project:view"})),
            "permission denied: no_binding on project:view");
  EXPECT_EQ(worker(4).assistant_id, 0u) << "no deployment, no teammate";

  const int before = counter_->count();
  // The caller carries worker id 3, which has a deployment, but its kind is user. The id must be
  // ignored: teammate 0 and no query.
  auto user = from_type_caller(ctx_, db_, {kMember, kOrg, 3, std::string(types::kCallerKindUser), 1});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uin, kMember);
  EXPECT_EQ(user->assistant_id, 0u);
  EXPECT_EQ(counter_->count(), before);
}

TEST_P(ServiceTest, CallerWithOrganisation) {
  struct Row {
    std::string name;
    api::auth::CallerRef caller;
    bool ok;
  };
  auto c = [](std::uint64_t org, types::AuthState state) {
    return std::make_shared<const types::Caller>(
        types::Caller{kMember, org, 0, std::string(types::kCallerKindUser), state});
  };
  // The middle two rows each break one condition, organisation or authentication, and leave the
  // other intact, so neither check can stand in for the other.
  const std::vector<Row> rows = {{"none", nullptr, false},
                                 {"no organisation", c(0, types::kAuthStateSucc), false},
                                 {"rejected token", c(kOrg, types::kAuthStateFailed), false},
                                 {"signed in", c(kOrg, types::kAuthStateSucc), true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = must_caller_org(api::auth::with_context(ctx_, row.caller, nullptr));
    EXPECT_EQ(got.has_value(), row.ok);
    if (!got) {
      // Checks both the error's identity, which code can compare with is(), and its text.
      EXPECT_TRUE(got.error().is(ErrCallerOrgRequired));
      EXPECT_EQ(got.error().message(), "user not authenticated or org not set");
    }
  }
}

TEST_P(ServiceTest, FilterProjectFiles) {
  // The rows cover each way through the filter: three kinds with a resource, a folder without one,
  // a file lacking its resource and a kind the service rejects. The folder's path has blanks
  // around it, so it must be recognised despite them and come back unchanged.
  std::vector<types::ProjectFile> files = {
      make_file("a.md", types::kProjectFileUserUpload, true),
      make_file(" docs/ ", "folder", false),
      make_file("plan.md", types::kProjectFilePlan, true),
      make_file("out/result.bin", types::kProjectFileArtifact, true),
      make_file("orphan.md", types::kProjectFileUserUpload, false),
      make_file("odd.log", "log", true),
  };
  files.push_back(files[0]);  // a repeated row is kept where it stands
  auto paths = [](const std::vector<types::ProjectFile>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.relative_path);
    return out;
  };
  auto view = [](const types::ProjectFile& f) { return project_file_view_action(&f); };

  const int before = counter_->count();
  auto kept = svc_->filter_project_files_by_action(ctx_, member(kMember), files, view);
  // One resources query per type (file, artifact); the roles of every file in three more.
  EXPECT_EQ(counter_->count() - before, 5);
  EXPECT_EQ(paths(kept), (std::vector<std::string>{"a.md", " docs/ ", "plan.md", "out/result.bin", "a.md"}));

  // Three different reasons to lose every file: no binding, a role that grants too little, and a
  // caller from another organisation. The folder survives each time because it is not checked.
  for (auto who : {member(kStranger), member(kViewer), member(kMember, kOtherOrg)})
    EXPECT_EQ(paths(svc_->filter_project_files_by_action(ctx_, who, files, view)),
              (std::vector<std::string>{" docs/ "}));
  auto download = [](const types::ProjectFile&) { return Action("file:download"); };
  EXPECT_EQ(paths(svc_->filter_project_files_by_action(ctx_, member(kOwner), files, download)),
            (std::vector<std::string>{"a.md", " docs/ ", "plan.md", "a.md"}))
      << "an action that does not fit the artifact drops it";
  // Empty input gives an empty result even for the owner.
  EXPECT_TRUE(svc_->filter_project_files_by_action(ctx_, member(kOwner), {}, view).empty());
}

TEST_P(ServiceTest, TaskResourceSitsUnderTheProjectResource) {
  EXPECT_EQ(task_res_.parent_resource_id.value_or(0), project_res_.id);
  EXPECT_EQ(std::vector<std::uint64_t>(task_res_.parent_resource_path_ids), std::vector<std::uint64_t>{project_res_.id});
  // The last argument leaves the project without a permission resource, so the sync below has no
  // parent to attach the task to and must fail.
  auto bare = make_project("prj_bare", kOrg, false);
  auto st = sync_task_resource(ctx_, db_, kOrg, bare.id, 4242, kOwner);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "project resource not found for project " + std::to_string(bare.id));
  // Rights on the task come from the project's bindings.
  EXPECT_EQ(text(svc_->guard_task(ctx_, member(kMember), "task_main", {"task:update", "task:delete"})), "");
}

// Runs every test above once per dialect, so the six tests give twelve cases.
INSTANTIATE_TEST_SUITE_P(Dialects, ServiceTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::adapter::permission
