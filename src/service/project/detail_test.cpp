/*
 * Runs the project detail and project memory calls against a test database, once for each SQL
 * dialect. The fixture writes tasks, sessions, messages and bindings straight into the tables, and
 * the tests then call the service as different members and compare what each one gets back. Rows
 * and service share one adjustable clock, so task order and the runtime status can be steered
 * without waiting. The memory test also points the workspace root at a temporary directory and
 * writes the memory file itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "adapter/permission/service.hpp"
#include "infra/db/resource_dao.hpp"
#include "platform/json/json.hpp"
#include "service/project/test_support.hpp"
#include "workspace/workspace.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::service::project {
namespace {

namespace db = infra::db;
namespace sql = platform::sql;
using test::err_text;
using namespace std::chrono_literals;

// The helpers use EXPECT or ASSERT inside ordinary functions, so a failed step marks the test as
// failed but does not stop the test body that called them.
class DetailTest : public test::ProjectTest {
 protected:
  // A task of the project with its resource, created `age` before now, optionally with a
  // session (and a user message in `message_status`, when given).
  types::Task add_task(const types::Project& p, const std::string& title, std::chrono::seconds age,
                       bool with_session = false, const std::string& message_status = "") {
    types::Task t;
    t.public_id = "task_" + title;
    t.org_id = p.org_id;
    t.owner_id = owner_.uin();
    t.project_id = p.id;
    t.title = title;
    // Set by hand, so the newest first order follows from the ages given and not from the order of
    // insertion.
    t.created_at = clock_.now() - age;
    EXPECT_TRUE(sql::create(ctx_, db_, t));
    // Registers the task as a permission resource under the project. Without it bind_on_task would
    // find no resource to bind to.
    EXPECT_TRUE(adapter::permission::sync_task_resource(ctx_, db_, p.org_id, p.id, t.id, owner_.uin()));
    if (with_session) {
      types::Session s;
      s.public_id = "sess_" + title;
      s.type = std::string(types::kSessionTypeTask);
      s.uin = owner_.uin();
      s.org_id = p.org_id;
      s.task_id = t.id;
      s.project_id = p.id;
      s.title = title;
      EXPECT_TRUE(sql::create(ctx_, db_, s));
      // Session and task point at each other. The session needs the task's id, so the task is
      // stored first and gets its session id by a later update; the copy returned to the test is
      // kept in step here.
      t.session_id = s.id;
      EXPECT_TRUE(sql::update<types::Task>(ctx_, db_, sql::where("id = ?", {t.id}), {sql::set("session_id", s.id)}));
      if (!message_status.empty()) {
        types::SessionMessage m;
        m.session_id = s.id;
        m.role = "user";
        m.content = "hi";
        m.status = message_status;
        m.sequence = 1;
        EXPECT_TRUE(sql::create(ctx_, db_, m));
      }
    }
    return t;
  }

  // Grants a role on the single task, not on the project. The task must come from add_task, which
  // creates the resource looked up here.
  void bind_on_task(const types::Task& t, const test::Member& m) {
    auto r = db::get_resource_by_biz_id(ctx_, db_, t.org_id, types::kResourceTypeTask, t.id);
    ASSERT_TRUE(r && *r);
    types::ResourceBinding b;
    b.org_id = t.org_id;
    b.uin = m.uin();
    b.resource_id = (*r)->id;
    b.role = std::string(types::kRoleMember);
    ASSERT_TRUE(sql::create(ctx_, db_, b));
  }

  // Keeps the order of the answer, so comparing the titles checks sorting as well as visibility.
  static std::vector<std::string> titles(const ProjectDetail& d) {
    std::vector<std::string> out;
    for (const auto& t : d.tasks) out.push_back(t.title);
    return out;
  }
};

// The three tasks cover the three session states: a finished message, no session at all, and a
// message still processing.
TEST_P(DetailTest, TasksTheCallerMayViewNewestFirstWithRuntimeStatus) {
  const auto p = stored(create(owner_, {user(alice_, "member")}));
  add_task(p, "oldest", 300s, true, "complete");
  const auto middle = add_task(p, "middle", 200s);
  add_task(p, "newest", 100s, true, "processing");
  bind_on_task(middle, bob_);  // bob is no project member, but may view this one task

  struct Case {
    std::string name;
    const test::Member* who;
    std::vector<std::string> want;
  };
  // The owner and alice pass the check made once for the project, while bob passes the check on
  // the middle task alone. For carol both checks refuse, and she still gets the project with an
  // empty task list.
  const std::vector<Case> cases = {
      {"owner through the project", &owner_, {"newest", "middle", "oldest"}},
      {"member through the project", &alice_, {"newest", "middle", "oldest"}},
      {"one task by its own binding", &bob_, {"middle"}},
      {"nothing, silently", &carol_, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blanks around the id show that it is trimmed before the lookup.
    auto d = svc_->detail_project(as(*c.who), "  " + p.public_id + " ");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(titles(*d), c.want);
    EXPECT_EQ(d->public_id, p.public_id);
  }

  auto d = svc_->detail_project(as(owner_), p.public_id);
  ASSERT_TRUE(d);
  // Stops here on a wrong count, since the lines below index the list directly.
  ASSERT_EQ(d->tasks.size(), 3u);
  ASSERT_TRUE(d->tasks[0].session);
  EXPECT_EQ(d->tasks[0].session->session_id, "sess_newest");
  EXPECT_EQ(d->tasks[0].session->runtime_status, "responding");
  EXPECT_EQ(d->tasks[0].project_id, p.public_id);
  EXPECT_FALSE(d->tasks[1].session);
  ASSERT_TRUE(d->tasks[2].session);
  EXPECT_EQ(d->tasks[2].session->runtime_status, "idle");

  // A message still processing but untouched for over 30 minutes no longer counts.
  clock_.advance(31min);
  // No row has changed since the first call. The cutoff has moved 31 minutes on and passed the
  // message, which turns responding into idle.
  d = svc_->detail_project(as(owner_), p.public_id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tasks[0].session->runtime_status, "idle");
}

// Looks at a default assistant, an assistant whose row is gone, an admin and the owner, then at a
// project whose resource is missing.
TEST_P(DetailTest, Members) {
  auto helper = add_assistant(1, "helper", "active", "public");
  add_deployment(1, helper.id, 2);
  const auto p = stored(create(owner_, {user(alice_, "admin"), teammate(helper)}));
  // Removes the assistant but leaves its binding, so the member list must cope with an id it
  // cannot resolve.
  ASSERT_TRUE(db_.exec(ctx_, "DELETE FROM tovrin_digital_assistant WHERE id = ?", {helper.id}));

  auto d = svc_->detail_project(as(owner_), p.public_id);
  ASSERT_TRUE(d) << d.error().message();
  std::map<std::string, ProjectMemberItem> by_key;
  // The type is part of the key because a user and an assistant may have the same number as id.
  for (const auto& m : d->members) by_key[m.member_type + ":" + std::to_string(m.member_id)] = m;
  // The four are the owner, alice, helper and the default assistant, which joins although the
  // create call does not name it.
  ASSERT_EQ(by_key.size(), 4u) << platform::json::encode(*d).value_or("");
  const auto& def = by_key.at("assistant:" + std::to_string(def1_.id));
  EXPECT_TRUE(def.is_default);
  EXPECT_EQ(def.name, "default1");
  EXPECT_EQ(def.public_id, "assistant_default1");
  const auto& gone = by_key.at("assistant:" + std::to_string(helper.id));
  EXPECT_FALSE(gone.is_default);
  EXPECT_EQ(gone.member_role, "member");
  EXPECT_EQ(gone.name, "");
  EXPECT_EQ(gone.public_id, "");
  const auto& a = by_key.at("user:" + std::to_string(alice_.uin()));
  EXPECT_EQ(a.member_role, "admin");
  EXPECT_EQ(a.name, "alice");
  EXPECT_EQ(a.public_id, alice_.pid());
  EXPECT_FALSE(a.is_default);
  EXPECT_EQ(by_key.at("user:" + std::to_string(owner_.uin())).member_role, "owner");

  // Without its permission resource the project still answers, with no members.
  ASSERT_TRUE(db_.exec(ctx_, "DELETE FROM tovrin_resource WHERE type = 'project' AND biz_id = ?", {p.id}));
  d = svc_->detail_project(as(owner_), p.public_id);
  ASSERT_TRUE(d) << d.error().message();
  auto text = platform::json::encode(*d);
  ASSERT_TRUE(text);
  // Compares the encoded text to show that empty lists are written as [] and not as null.
  EXPECT_NE(text->find(R"("tasks":[],"members":[])"), std::string::npos) << *text;
}

// A stranger gets the same answer as for an unknown id, because the project is searched under the
// caller's own org. The last call uses a context without a caller.
TEST_P(DetailTest, Refusals) {
  const auto p = stored(create(owner_));
  EXPECT_EQ(err_text(svc_->detail_project(as(owner_), "  ")), "public_id is required");
  EXPECT_EQ(err_text(svc_->detail_project(as(owner_), "prj_nope")), "project not found");
  EXPECT_EQ(err_text(svc_->detail_project(as(stranger_), p.public_id)), "project not found");
  EXPECT_EQ(err_text(svc_->detail_project(ctx_, p.public_id)), "user not authenticated or org not set");
}

TEST_P(DetailTest, MemoryFromTheWorkersRepository) {
  auto dir = testing::TempDir::create("project_memory");
  ASSERT_TRUE(dir);
  // Must be in place before a repository path is built, so that the service and the test both
  // resolve it below the temporary directory.
  workspace::test::ScopedEnv root("MALVOSS_WORKSPACE_ROOT", dir->path().string());
  const auto p = stored(create(owner_));

  auto m = svc_->get_project_memory(as(owner_), p.public_id);
  ASSERT_TRUE(m) << m.error().message();
  // No memory file has been written yet, and that reads as an empty memory.
  EXPECT_EQ(m->total, 0);
  EXPECT_EQ(platform::json::encode(*m).value_or(""), R"({"entries":[],"total":0})");

  auto repo = workspace::project_repo_path(1, 1, p.public_id);  // the default teammate's worker
  ASSERT_TRUE(repo);
  // The separator lines cut this text into five pieces. Trimming makes the third equal to the
  // first, so it is dropped, and the fourth is blank and dropped too, which leaves three entries.
  workspace::test::write_file(workspace::project_memory_path(*repo),
                              "  first fact \n§\nsecond\n§\n first fact\n§\n\n§\nthird  \n");
  m = svc_->get_project_memory(as(owner_), p.public_id);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->entries, (std::vector<std::string>{"first fact", "second", "third"}));
  EXPECT_EQ(m->total, 3);

  // A memory path that cannot be read as a file is an error, not an empty memory.
  std::filesystem::remove(workspace::project_memory_path(*repo));
  // The file had to be removed first, since a directory cannot be created where a file of that
  // name exists.
  std::filesystem::create_directories(workspace::project_memory_path(*repo));
  EXPECT_TRUE(err_text(svc_->get_project_memory(as(owner_), p.public_id)).starts_with("read project memory: "));
}

// Each test runs twice, once for each dialect, so the queries behind the service are exercised on
// both.
INSTANTIATE_TEST_SUITE_P(Dialects, DetailTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::project
