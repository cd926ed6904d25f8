// The fixture of the permission tests: a fresh database per test (PostgreSQL or SQLite, see
// infra/db/test_support.hpp) with the resource, binding, project, task, session, file and
// worker tables; one organisation with a project and a task; and a count of the statements run.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "adapter/permission/service.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/test_support.hpp"
#include "platform/sql/model.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::adapter::permission::test {

namespace sql = platform::sql;

// Tallies statements as the database handle logs them. The handle may log from several threads, so
// write() and count() take the same mutex and the total stays exact.
struct StatementCounter : sql::StatementLogger {
  // Accepts every level, so that no statement goes uncounted because of the level it is logged at.
  bool enabled(sql::LogLevel) const override { return true; }
  bool placeholders_only() const override { return true; }
  void write(const platform::Context&, const sql::StatementLine&) override {
    std::lock_guard lk(mu);
    ++n;
  }
  int count() {
    std::lock_guard lk(mu);
    return n;
  }
  std::mutex mu;
  int n = 0;
};

// Used only as org_id values: SetUp creates no organisation row for either. The seeded project and
// task belong to kOrg, which leaves kOtherOrg for cases that cross organisations.
inline constexpr std::uint64_t kOrg = 7;
inline constexpr std::uint64_t kOtherOrg = 8;

class PermissionTest : public infra::db::test::DaoTest {
 protected:
  void SetUp() override {
    // Set before open_db, so statements of the migration and the seeding may be in the total
    // already. Measure a call by the difference of two counts, not against zero.
    statement_logger_ = counter_;
    open_db("permission");
    migrate<types::Resource, types::ResourceBinding, types::Project, types::Task, types::Session,
            types::SessionMessage, types::ProjectFile, types::WorkerDeployment>();
    // The order matters: make_task copies the id and organisation of project_, and each resource
    // can be looked up only once its row has been written.
    project_ = make_project("prj_main", kOrg);
    project_res_ = resource_of(types::kResourceTypeProject, project_.id, kOrg);
    task_ = make_task("task_main", project_);
    task_res_ = resource_of(types::kResourceTypeTask, task_.id, kOrg);
  }

  // ASSERT_TRUE returns from this helper alone. After a failure the test is marked failed, but the
  // calling helper carries on with whatever it has.
  void check(const platform::Status& st) { ASSERT_TRUE(st) << st.error().message(); }

  // A project with its resource (none when `with_resource` is false).
  types::Project make_project(std::string public_id, std::uint64_t org, bool with_resource = true) {
    types::Project p;
    p.public_id = std::move(public_id);
    p.org_id = org;
    p.name = p.public_id;
    check(infra::db::create_project(ctx_, db_, p));
    if (with_resource) {
      types::Resource r;
      r.org_id = org;
      r.type = std::string(types::kResourceTypeProject);
      // p.id is read only after create_project has run, since the stored row's id is what ties the
      // resource to the project.
      r.biz_id = p.id;
      check(infra::db::create_resource(ctx_, db_, r));
    }
    return p;
  }

  // A task of the project with its resource under the project's.
  types::Task make_task(std::string public_id, const types::Project& project) {
    types::Task t;
    t.public_id = std::move(public_id);
    t.org_id = project.org_id;
    t.project_id = project.id;
    t.title = t.public_id;
    check(infra::db::create_task(ctx_, db_, t));
    check(sync_task_resource(ctx_, db_, project.org_id, project.id, t.id, 0));
    return t;
  }

  // The lookup has two layers: `r` is false when the query failed, `*r` is empty when there is no
  // such row. Either one records a failure and yields a default Resource, so the caller goes on
  // without dereferencing nothing.
  types::Resource resource_of(std::string_view type, std::uint64_t biz_id, std::uint64_t org) {
    auto r = infra::db::get_resource_by_biz_id(ctx_, db_, org, type, biz_id);
    EXPECT_TRUE(r && *r) << "no resource " << type << " " << biz_id;
    return r && *r ? **r : types::Resource{};
  }

  // A binding written as given (any role text), through `handle`.
  types::ResourceBinding bind(const sql::Db& handle, std::uint64_t resource_id, std::uint64_t uin,
                              std::string_view role, std::uint64_t assistant_id = 0) {
    // The binding goes into kOrg whatever organisation the resource has. An id of 0 leaves its
    // column unset: uin 0 with assistant_id 9 gives a binding for the teammate alone.
    types::ResourceBinding b;
    b.org_id = kOrg;
    b.resource_id = resource_id;
    if (uin != 0) b.uin = uin;
    if (assistant_id != 0) b.assistant_id = assistant_id;
    b.role = std::string(role);
    check(sql::create(ctx_, handle, b));
    return b;
  }
  types::ResourceBinding bind(std::uint64_t resource_id, std::uint64_t uin, std::string_view role,
                              std::uint64_t assistant_id = 0) {
    return bind(db_, resource_id, uin, role, assistant_id);
  }

  // Both ids are plain integers, so swapping them would still compile. A member has assistant id 0
  // and a teammate has uin 0.
  static PermissionCaller member(std::uint64_t uin, std::uint64_t org = kOrg) { return {org, uin, 0}; }
  static PermissionCaller teammate(std::uint64_t assistant_id, std::uint64_t org = kOrg) {
    return {org, 0, assistant_id};
  }
  static ResourceRef ref(std::string_view type, std::uint64_t biz_id) { return {std::string(type), biz_id}; }

  std::shared_ptr<StatementCounter> counter_ = std::make_shared<StatementCounter>();
  types::Project project_;
  types::Resource project_res_;
  types::Task task_;
  types::Resource task_res_;
};

}  // namespace malvoss::adapter::permission::test
