/*
 * Runs the task service through its public contract, with each test repeated once per SQL dialect.
 * The fixture prepares assistants, two projects with different members, a messenger that records
 * what it is sent and a clock the tests can move, then builds the service over them. Tests act
 * through the service, while a few helpers go straight to the database to force a state or to see
 * what was stored. Since the service shares the database, messenger and clock with the fixture, a
 * test can change or inspect them between two calls.
 */
#include <gtest/gtest.h>

#include "adapter/permission/service.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "service/project/test_support.hpp"
#include "service/task/task.hpp"

namespace malvoss::service::task {
namespace {

using project::test::err_text;
using project::test::Member;
namespace sql = platform::sql;

// Keeps each call as one string, with session, role and content joined by spaces, so a test can
// compare the whole exchange with a plain list.
class RecordingMessenger final : public TaskMessenger {
 public:
  Status add_message(const Context&, std::string_view session, const AddMessageRequest& req) const override {
    // Recorded before the failure check, so a call that is made to fail still appears in the list.
    sent.push_back(std::string(session) + " " + req.role + " " + req.content);
    if (!fail_with.empty()) return platform::fail(fail_with);
    return {};
  }
  // Mutable because the interface declares add_message const.
  mutable std::vector<std::string> sent;
  // While this is non-empty, calls fail with this text. It can be set after the service is built,
  // since both hold the same object.
  std::string fail_with;
};

class TaskTest : public project::test::ProjectTest {
 protected:
  void SetUp() override {
    // The base goes first: the lines below use the database, users and project helpers inherited
    // from it.
    ProjectTest::SetUp();
    helper_ = add_assistant(1, "helper", "active", "public");
    // Disabled but tied to the owner's uin, so that assigning it as the owner is refused for its
    // status and not as unknown.
    asleep_ = add_assistant(1, "asleep", "disabled", "private", owner_.uin());
    // Lives in organisation 2, while the tasks here belong to organisation 1.
    other_org_ = add_assistant(2, "elsewhere", "active", "public");
    // Alice joins only Apollo and Bob only Hermes. The rights and listing tests depend on the two
    // groups not overlapping.
    apollo_ = create(owner_, {user(alice_)}, "Apollo");
    hermes_ = create(owner_, {user(bob_)}, "Hermes");
    // Must exist before make_tasks, which copies the pointer into the service's dependencies.
    messenger_ = std::make_shared<RecordingMessenger>();
    make_tasks();
  }
  // Leaves the permission service unset, so the service makes its own over the same database.
  // Passing the fixture's clock lets a test compare times exactly.
  void make_tasks() {
    TaskServiceDeps deps;
    deps.db = db_;
    deps.messenger = messenger_;
    deps.clock = &clock_;
    tasks_ = new_task_service(std::move(deps));
  }

  // Returns a value, so a failure can't use ASSERT here: it is recorded and an empty Task comes
  // back, with which the calling test carries on.
  Task make(const std::string& project, std::string title = "Write the report") {
    CreateTaskRequest req;
    req.project_id = project;
    req.title = std::move(title);
    auto t = tasks_->create_task(as(owner_), req);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Task{};
  }
  // Reads the stored row in organisation 1 without passing through the service. The lookup gives a
  // result holding an optional, hence the two checks: the query worked, and a row was found.
  types::Task row(const std::string& public_id) {
    auto t = infra::db::get_task_by_public_id(ctx_, db_, 1, public_id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : types::Task{};
  }
  // Writes the row directly, so the transition table does not apply and a test can start from any
  // status. The note is overwritten too, with an empty one by default. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void set_status(const std::string& public_id, std::string status, std::string note = "") {
    types::Task t = row(public_id);
    t.status = std::move(status);
    t.acceptance_note = std::move(note);
    ASSERT_TRUE(infra::db::update_task(ctx_, db_, t));
  }
  // Links both ways: the session carries the task's id and the task row carries the session's.
  types::Session add_session(const std::string& task_public_id) {
    types::Task t = row(task_public_id);
    types::Session s;
    s.public_id = "sess_" + task_public_id;
    s.type = "task";
    s.uin = owner_.uin();
    s.org_id = 1;
    s.assistant_id = def1_.id;
    s.task_id = t.id;
    s.project_id = t.project_id;
    s.title = "run";
    EXPECT_TRUE(infra::db::create_session(ctx_, db_, s));
    // Has to follow create_session, because the numeric id is taken from the record after the
    // insert.
    t.session_id = s.id;
    EXPECT_TRUE(infra::db::update_task(ctx_, db_, t));
    return s;
  }
  // Asks the permission service directly for "task:view", so the answer does not depend on what
  // the task service itself checks.
  Status can_view(const Member& m, const std::string& task) {
    auto perm = adapter::permission::new_permission_service(db_);
    return perm->guard_task(ctx_, types::PermissionCaller{1, m.uin(), 0}, task, {"task:view"});
  }

  types::DigitalAssistant helper_, asleep_, other_org_;
  std::string apollo_, hermes_;
  std::shared_ptr<RecordingMessenger> messenger_;
  std::shared_ptr<const TaskService> tasks_;
};

TEST_P(TaskTest, CreateAndUpdateKeepTheirFieldRules) {
  CreateTaskRequest req;
  req.project_id = apollo_;
  req.title = "  Ship it  ";
  // A present but empty type becomes "general" on create. The update further down stores the same
  // empty value unchanged.
  req.task_type = "";
  req.description = " notes ";
  auto t = tasks_->create_task(as(owner_), req);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->task_type, "general");
  EXPECT_EQ(t->title, "Ship it");
  EXPECT_EQ(t->description, "notes");
  EXPECT_EQ(t->status, "created");
  EXPECT_EQ(t->project_id, apollo_);
  EXPECT_EQ(t->project_name, "Apollo");
  EXPECT_TRUE(t->public_id.starts_with("task_"));

  UpdateTaskRequest up;
  up.task_type = "";
  // The status is trimmed before the transition check; with its spaces it would match no edge
  // leading out of "created".
  up.status = " in_progress ";
  auto u = tasks_->update_task(as(owner_), t->public_id, up);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(row(t->public_id).task_type, "");
  EXPECT_EQ(u->status, "in_progress");

  // Each call sits in a closure so that it runs when the loop reaches it, and not while the table
  // is being built.
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  // Order matters: the last case leaves the task completed, and the check after the loop starts
  // from that status.
  const std::vector<Case> cases = {
      {"blank title on create", [&] { return err_text(tasks_->create_task(as(owner_), {apollo_, " "})); },
       "title is required"},
      {"unknown project", [&] { return err_text(tasks_->create_task(as(owner_), {"prj_nope", "x"})); },
       "project not found"},
      {"blank title on update",
       [&] { return err_text(tasks_->update_task(as(owner_), t->public_id, {.title = " "})); }, "title cannot be empty"},
      {"blank id", [&] { return err_text(tasks_->get_task(as(owner_), " ")); }, "public_id is required"},
      {"unknown task", [&] { return err_text(tasks_->get_task(as(owner_), "task_nope")); }, "task not found"},
      {"backwards from completed",
       [&] {
         set_status(t->public_id, "completed");
         return err_text(tasks_->update_task(as(owner_), t->public_id, {.status = "in_progress"}));
       },
       "invalid task status transition: completed -> in_progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
  // The same status passes even from a final one.
  EXPECT_TRUE(tasks_->update_task(as(owner_), t->public_id, {.status = "completed"}));

  // After deletion the task answers just like an id that never existed, with "task not found".
  ASSERT_TRUE(tasks_->delete_task(as(owner_), t->public_id));
  EXPECT_EQ(err_text(tasks_->get_task(as(owner_), t->public_id)), "task not found");
}

// Metadata is filtered by key and by shape, and what doesn't fit is dropped without an error. If
// nothing remains, the whole field is absent from the task.
TEST_P(TaskTest, MetadataKeepsOnlyTagsTypeAndExtra) {
  struct Case {
    const char* name;
    std::string create, update;  // update "": none
    std::string want;            // the task's "metadata", "" when left out
  };
  // In the first case the number 1 is dropped from the tags and the key "bucket" disappears. In
  // the last, the update names only tags, so the earlier type and extra are gone: nothing is
  // merged.
  const std::vector<Case> cases = {
      {"all three", R"({"tags":["a",1,"b"],"type":"brief","extra":{"k":1},"bucket":"x"})", "",
       R"({"tags":["a","b"],"type":"brief","extra":{"k":1}})"},
      {"wrong shapes", R"({"tags":"a","type":5,"extra":[1]})", "", ""},
      {"update replaces the whole", R"({"type":"brief","extra":{"k":1}})", R"({"tags":["x","y",3]})",
       R"({"tags":["x","y"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTaskRequest req{apollo_, "t"};
    req.metadata = json::RawJson{c.create};
    auto t = tasks_->create_task(as(owner_), req);
    ASSERT_TRUE(t) << t.error().message();
    if (!c.update.empty()) {
      auto u = tasks_->update_task(as(owner_), t->public_id, {.metadata = json::RawJson{c.update}});
      ASSERT_TRUE(u) << u.error().message();
    }
    // Reads the task again and doesn't trust the reply of the write, so the check covers what was
    // stored.
    auto got = tasks_->get_task(as(owner_), t->public_id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->metadata ? *json::encode(*got->metadata) : std::string(), c.want);
  }
}

TEST_P(TaskTest, AssigneesAreBoundToTheirProjects) {
  Task t = make(apollo_);
  // A clear needs no checks, even of a teammate that no longer exists.
  types::Task r = row(t.public_id);
  // Written through the database layer because the service refuses an assignee it can't find, as
  // the "unknown" case below shows.
  r.assignee_id = 999999;
  ASSERT_TRUE(infra::db::update_task(ctx_, db_, r));
  auto cleared = tasks_->update_task(as(owner_), t.public_id, {.assignee_id = 0});
  ASSERT_TRUE(cleared) << cleared.error().message();
  // A clear leaves the column without a value; it does not store 0.
  EXPECT_FALSE(row(t.public_id).assignee_id);

  // A new assignee with a new project: bound to the old project first, then to the new.
  auto moved = tasks_->update_task(as(owner_), t.public_id, {.project_id = hermes_, .assignee_id = helper_.id});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->project_id, hermes_);
  EXPECT_EQ(moved->assignee_id, helper_.id);
  // The assistant becomes a member of both projects, although the task ends up in Hermes only.
  EXPECT_EQ(members_of(apollo_)["a:assistant_helper"], "member");
  EXPECT_EQ(members_of(hermes_)["a:assistant_helper"], "member");
  // Finds the project's resource first, then the assistant's binding to it. The same is done for
  // both projects so that the two binding ids can be compared.
  auto old_b = infra::db::get_resource_binding_by_assistant_id(
      ctx_, db_, infra::db::unscoped,
      (*infra::db::get_resource_by_biz_id(ctx_, db_, 1, types::kResourceTypeProject, stored(apollo_).id))->id,
      helper_.id);
  auto new_b = infra::db::get_resource_binding_by_assistant_id(
      ctx_, db_, infra::db::unscoped,
      (*infra::db::get_resource_by_biz_id(ctx_, db_, 1, types::kResourceTypeProject, stored(hermes_).id))->id,
      helper_.id);
  ASSERT_TRUE(old_b && *old_b && new_b && *new_b);
  // Ids grow with each insert, so the smaller one shows that Apollo was bound first.
  EXPECT_LT((*old_b)->id, (*new_b)->id);

  struct Case {
    const char* name;
    std::uint64_t assignee;
    std::string want;
  };
  // An assistant of another organisation gives the same text as an unknown id, so the reply does
  // not reveal that it exists.
  const std::vector<Case> cases = {
      {"other organisation", other_org_.id, "digital assistant not found"},
      {"unknown", 424242, "digital assistant not found"},
      {"not active", asleep_.id, "digital assistant is not active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTaskRequest req{apollo_, "t"};
    req.assignee_id = c.assignee;
    EXPECT_EQ(err_text(tasks_->create_task(as(owner_), req)), c.want);
  }
}

// A task has no member list of its own in this test: who may view it changes as soon as its
// project does, with no other step.
TEST_P(TaskTest, AMovedTaskTakesItsRightsFromTheNewProject) {
  Task t = make(apollo_);
  EXPECT_TRUE(can_view(alice_, t.public_id));
  EXPECT_FALSE(can_view(bob_, t.public_id));
  // The owner created both projects, so this move is allowed.
  ASSERT_TRUE(tasks_->update_task(as(owner_), t.public_id, {.project_id = hermes_}));
  EXPECT_TRUE(can_view(bob_, t.public_id));
  EXPECT_FALSE(can_view(alice_, t.public_id));
  // Moving needs "project:view" on the target.
  EXPECT_FALSE(tasks_->update_task(as(alice_), t.public_id, {.project_id = hermes_}));
}

TEST_P(TaskTest, ListPagesWithFixedStatementsAndAnEmptyAnswerForTheUnbound) {
  for (int i = 0; i < 12; ++i) {
    // One second between tasks gives each its own creation time, which makes the newest-first
    // order certain.
    clock_.advance(std::chrono::seconds(1));
    // Odd numbers go to Apollo and even ones to Hermes, six each, so the newest, "task 11",
    // belongs to Apollo.
    make(i % 2 ? apollo_ : hermes_, fmt::format("task {}", i));
  }
  struct Case {
    const char* name;
    ListTasksRequest req;
    std::int64_t offset, limit;
    std::size_t items;
  };
  // A limit of 0 or 151 falls back to 10, list_all replaces the given 3 with 150, and offset -4
  // becomes 0. From offset 10, only 2 of the 12 tasks are left.
  const std::vector<Case> cases = {
      {"limit 0", ListTasksRequest{{0, 0, false}}, 0, 10, 10},
      {"limit 151", ListTasksRequest{{0, 151, false}}, 0, 10, 10},
      {"list_all", ListTasksRequest{{0, 3, true}}, 0, 150, 12},
      {"negative offset", ListTasksRequest{{-4, 5, false}}, 0, 5, 5},
      {"last page", ListTasksRequest{{10, 5, false}}, 10, 5, 2},
  };
  std::vector<int> statements;
  // Taken by copy because list_tasks rewrites the paging of the request it is given.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const int before = counter_->count();
    auto got = tasks_->list_tasks(as(owner_), c.req);
    statements.push_back(counter_->count() - before);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->total, 12);
    EXPECT_EQ(got->offset, c.offset);
    EXPECT_EQ(got->limit, c.limit);
    EXPECT_EQ(got->items.size(), c.items);
  }
  // Pages of 2, 5, 10 and 12 items must cost the same number of statements, which rules out a
  // lookup per task.
  for (int n : statements) EXPECT_EQ(n, statements.front());

  ListTasksRequest newest{{0, 1, false}};
  auto first = tasks_->list_tasks(as(owner_), newest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items[0].title, "task 11");
  EXPECT_EQ(first->items[0].project_name, "Apollo");

  ListTasksRequest one;
  one.project_id = hermes_;
  auto in_hermes = tasks_->list_tasks(as(bob_), one);
  ASSERT_TRUE(in_hermes) << in_hermes.error().message();
  EXPECT_EQ(in_hermes->total, 6);
  // Naming a project the caller is not in is an error, unlike the unfiltered list below, which is
  // merely empty.
  EXPECT_FALSE(tasks_->list_tasks(as(alice_), one));

  const int before = counter_->count();
  ListTasksRequest none;
  auto empty = tasks_->list_tasks(as(carol_), none);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->total, 0);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(counter_->count() - before, 1);  // the member's projects only: no task is read
}

TEST_P(TaskTest, AcceptAndRejectFollowTheAcceptanceRules) {
  Task t = make(apollo_);
  EXPECT_EQ(err_text(tasks_->accept_task(as(owner_), t.public_id, "ok")), "task is not pending acceptance");
  set_status(t.public_id, "in_progress");
  auto not_yet = tasks_->accept_task(as(owner_), t.public_id, "");
  ASSERT_FALSE(not_yet);
  // Matches the error by identity, so callers can branch on it without comparing text.
  EXPECT_TRUE(not_yet.error().is(ErrTaskNotPendingAcceptance));

  set_status(t.public_id, "pending_acceptance");
  // A blank note is fine when accepting and is stored as empty; rejecting demands a real one.
  auto accepted = tasks_->accept_task(as(owner_), t.public_id, "   ");
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->status, "completed");
  EXPECT_EQ(accepted->acceptance_note, "");
  EXPECT_EQ(accepted->accepted_by, owner_.uin());
  EXPECT_EQ(accepted->accepted_at, clock_.now());

  // A blank note fails before anything is read.
  const int before = counter_->count();
  // The task is completed by now, so getting the note error, and not the status error, shows which
  // check comes first.
  EXPECT_EQ(err_text(tasks_->reject_task(as(owner_), t.public_id, " ")), "acceptance note is required");
  EXPECT_EQ(counter_->count(), before);
  EXPECT_EQ(err_text(tasks_->accept_task(as(owner_), " ", "x")), "task_id is required");

  // Without a session: rejected, no message.
  set_status(t.public_id, "pending_acceptance", "first look");
  auto rejected = tasks_->reject_task(as(owner_), t.public_id, " redo the charts ");
  ASSERT_TRUE(rejected) << rejected.error().message();
  EXPECT_EQ(rejected->status, "in_progress");
  EXPECT_EQ(rejected->acceptance_note, "redo the charts");
  EXPECT_FALSE(rejected->accepted_by);
  EXPECT_TRUE(messenger_->sent.empty());

  // With a session: the rework message; when it fails the rejection is undone.
  Task s = make(apollo_);
  types::Session sess = add_session(s.public_id);
  set_status(s.public_id, "pending_acceptance", "first look");
  ASSERT_TRUE(tasks_->reject_task(as(owner_), s.public_id, "fix typos"));
  // Comparing the full list also proves that exactly one message went out. The note stands between
  // a fixed heading and a fixed request to revise and deliver again.
  EXPECT_EQ(messenger_->sent,
            std::vector<std::string>{sess.public_id + " user 【验收未通过】fix typos\n请根据以上意见修改并重新交付。"});

  // The rejection above moved the task to "in_progress", so it must be put back before it can be
  // rejected again.
  set_status(s.public_id, "pending_acceptance", "first look");
  messenger_->fail_with = "session busy";
  EXPECT_EQ(err_text(tasks_->reject_task(as(owner_), s.public_id, "again")),
            "task rejected but rework message failed: session busy");
  // Both status and note are back at their earlier values, so a failed message leaves no half-made
  // rejection.
  EXPECT_EQ(row(s.public_id).status, "pending_acceptance");
  EXPECT_EQ(row(s.public_id).acceptance_note, "first look");

  auto got = tasks_->get_task(as(owner_), s.public_id);
  ASSERT_TRUE(got && got->session);
  EXPECT_EQ(got->session->session_id, sess.public_id);
}

TEST_P(TaskTest, DeliverablesCollectEachArtifactOnce) {
  Task bare = make(apollo_);
  auto none = tasks_->get_task_deliverables(as(owner_), bare.public_id);
  ASSERT_TRUE(none) << none.error().message();
  // With nothing to deliver, lists are encoded as [] and texts as "", so a reader of the JSON
  // finds the same keys every time.
  EXPECT_EQ(*json::encode(*none),
            R"({"task_id":")" + bare.public_id + R"(","artifacts":[],"files":[],"git_commit":"","result_summary":""})");

  Task t = make(apollo_);
  types::Session sess = add_session(t.public_id);
  auto art = [](std::string id, std::string uri, std::string file, std::string title) {
    types::MessageArtifact a;
    a.artifact_id = std::move(id);
    a.storage_uri = std::move(uri);
    a.filename = std::move(file);
    a.title = std::move(title);
    return a;
  };
  const std::vector<std::pair<std::string, types::MessageArtifactSlice>> messages = {
      {"assistant", {art("a1", "", "x.md", "X"), art("", "s3://b/k", "y.md", "Y")}},
      {"user", {art("u1", "", "mine.md", "Mine")}},
      {"assistant", {art("a1", "", "x2.md", "X again"), art("", "", "z.md", "Z"), art("", "", "z.md", "Z"),
                     art("", "s3://b/k", "y2.md", "Y2"), art("", "", "z.md", "Z2")}},
  };
  std::int64_t seq = 0;
  for (const auto& [role, artifacts] : messages) {
    types::SessionMessage m;
    m.session_id = sess.id;
    m.role = role;
    m.artifacts = artifacts;
    m.sequence = ++seq;
    ASSERT_TRUE(infra::db::create_message(ctx_, db_, m));
  }
  auto got = tasks_->get_task_deliverables(as(owner_), t.public_id);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> titles;
  for (const auto& a : got->artifacts) titles.push_back(a.title);
  // The first occurrence wins and message order is kept.
  EXPECT_EQ(titles, (std::vector<std::string>{"X", "Y", "Z", "Z2"}));
  EXPECT_EQ(got->git_commit, "");
  // Someone without access is told the task doesn't exist, not that it is forbidden.
  EXPECT_EQ(err_text(tasks_->get_task_deliverables(as(stranger_), t.public_id)), "task not found");
}

INSTANTIATE_TEST_SUITE_P(Dialects, TaskTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::task
