// The fixture of this room's tests: a migrated server database on PostgreSQL or SQLite on a
// manual clock, members of two organisations with their default teammates, projects with role
// bindings, caller Contexts, and the automation service over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "adapter/permission/service.hpp"
#include "api/auth/identity.hpp"
#include "infra/db/automation_dao.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/test_support.hpp"
#include "platform/sql/model.hpp"
#include "service/automation/automation.hpp"
#include "types/accounts.hpp"
#include "types/caller.hpp"
#include "types/work.hpp"

namespace malvoss::service::automation::test {

namespace sql = platform::sql;
namespace db = infra::db;

// A person as the service sees them, a user within one organisation. The uin is the id of the
// membership and not of the user, so it already implies the organisation; passing `user.id` where
// a uin is expected would name the wrong record.
struct Member {
  types::User user;
  types::UserOrg membership;
  std::uint64_t uin() const { return membership.id; }
  std::uint64_t org() const { return membership.org_id; }
};

class AutomationTest : public db::test::DaoTest {
 protected:
  // Order matters here: tables exist only after the migrations, deployments need the ids of stored
  // assistants, and the service is built last over the finished database. A failed migration ends
  // SetUp with a fatal failure, and GoogleTest then skips the test body.
  void SetUp() override {
    open_db("automation");
    db::MigrationOptions options;
    options.clock = &clock_;
    auto st = db::run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
    // Organisations 1 and 2 each get one active assistant with a ready deployment. Tests use any
    // other organisation to stand for one without a default teammate.
    def1_ = add_assistant(1, "default1");
    add_deployment(1, def1_.id, 1);
    def2_ = add_assistant(2, "default2");
    add_deployment(2, def2_.id, 1);
    owner_ = add_member(1, "owner");
    alice_ = add_member(1, "alice");
    stranger_ = add_member(2, "stranger");
    svc_ = new_automation_service({db_, adapter::permission::new_permission_service(db_), &clock_});
  }

  // The user is stored first because the membership needs the id that the insert fills in. Names
  // must differ within a test if public ids and emails are to stay distinct, as both are built
  // from them.
  Member add_member(std::uint64_t org, const std::string& name) {
    Member m;
    m.user.public_id = "usr_" + name;
    m.user.name = name;
    m.user.email = name + "@example.com";
    check(sql::create(ctx_, db_, m.user));
    m.membership.user_id = m.user.id;
    m.membership.org_id = org;
    check(sql::create(ctx_, db_, m.membership));
    return m;
  }

  types::DigitalAssistant add_assistant(std::uint64_t org, const std::string& name) {
    types::DigitalAssistant a;
    a.public_id = "assistant_" + name;
    a.org_id = org;
    a.name = name;
    a.status = "active";
    a.visibility = "private";
    check(sql::create(ctx_, db_, a));
    return a;
  }

  void add_deployment(std::uint64_t org, std::uint64_t assistant_id, std::uint64_t worker_id) {
    types::WorkerDeployment d;
    // Organisation 1 with worker 1 gives "wrk_1_1", so a second deployment for the same pair would
    // repeat the public id.
    d.public_id = "wrk_" + std::to_string(org) + "_" + std::to_string(worker_id);
    d.org_id = org;
    d.digital_assistant_id = assistant_id;
    d.worker_id = worker_id;
    d.deployment_name = d.public_id;
    d.status = "ready";
    check(sql::create(ctx_, db_, d));
  }

  // A project with its resource; the owner (when given) holds "owner", the teammate (when
  // given) "member".
  types::Project add_project(const std::string& public_id, std::uint64_t org, const Member* owner,
                             std::uint64_t teammate, std::optional<std::uint64_t> automation_id = std::nullopt,
                             std::int64_t generation = 0) {
    types::Project p;
    p.public_id = public_id;
    p.org_id = org;
    // Without an owner the project and its resource carry uin 0, and no owner binding is made.
    p.owner_id = owner ? owner->uin() : 0;
    p.name = public_id;
    p.automation_id = automation_id;
    p.automation_generation = generation;
    check(db::create_project(ctx_, db_, p));
    types::Resource r;
    r.org_id = org;
    r.uin = p.owner_id;
    r.type = std::string(types::kResourceTypeProject);
    // The resource points back to the project by its id, so the project has to be stored first.
    // The bindings in turn need the id of the stored resource.
    r.biz_id = p.id;
    check(db::create_resource(ctx_, db_, r));
    if (owner) bind(r.id, org, owner->uin(), 0, types::kRoleOwner);
    if (teammate) bind(r.id, org, 0, teammate, types::kRoleMember);
    return p;
  }

  void bind(std::uint64_t resource, std::uint64_t org, std::uint64_t uin, std::uint64_t assistant,
            std::string_view role) {
    types::ResourceBinding b;
    b.org_id = org;
    // Zero means that this side is not part of the binding, and its field is left unset instead of
    // being stored as 0. Callers pass either a uin or an assistant.
    if (uin) b.uin = uin;
    if (assistant) b.assistant_id = assistant;
    b.resource_id = resource;
    b.role = std::string(role);
    check(db::create_resource_binding(ctx_, db_, b));
  }

  platform::Context as(const Member& m) const { return as_caller(m.uin(), m.org(), types::kCallerKindUser); }
  platform::Context as_caller(std::uint64_t uin, std::uint64_t org, std::string_view kind,
                              std::uint64_t worker_id = 0) const {
    // The caller is marked as already authenticated, so tests start behind the login step and
    // exercise only the service's own checks.
    types::Caller c{uin, org, worker_id, std::string(kind), types::kAuthStateSucc};
    return api::auth::with_context(ctx_, std::make_shared<const types::Caller>(c), nullptr);
  }
  // Adds the user a worker acts for. The given Context is left as it is, so one worker Context can
  // serve several targets.
  static platform::Context targeting(const platform::Context& ctx, std::uint64_t target) {
    return platform::with_value(ctx, kAutomationTargetUserIDKey, target);
  }

  static api::response::AutomationScheduleInput hourly(int minute = 0) {
    api::response::AutomationScheduleInput in;
    in.mode = "calendar";
    in.calendar = types::AutomationCalendarConfig{"hourly", 0, minute, {}, {}};
    return in;
  }
  // The interval is given in seconds, so 3600 means one hour. The minutes field stays 0.
  static api::response::AutomationScheduleInput every(std::int64_t seconds) {
    api::response::AutomationScheduleInput in;
    in.mode = "interval";
    in.interval = api::response::AutomationIntervalInput{seconds, 0, ""};
    return in;
  }

  CreateAutomationRequest request(std::string name = "Nightly report",
                                  api::response::AutomationScheduleInput schedule = every(3600)) const {
    CreateAutomationRequest r;
    r.name = std::move(name);
    r.instruction = "Summarise yesterday's commits";
    // The mode is copied before the schedule is moved from on the next line; the other way round
    // it could be read as empty. `enabled` stays unset, which creation takes as enabled.
    r.schedule_mode = schedule.mode;
    r.schedule = std::move(schedule);
    r.timezone = "Asia/Shanghai";
    return r;
  }

  Automation create(const Member& by, CreateAutomationRequest req) {
    auto a = svc_->create_automation(as(by), req);
    // ASSERT_TRUE works only in functions that return void, so a failure is recorded here and the
    // test goes on with an empty Automation.
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Automation{};
  }

  types::Automation stored(const std::string& public_id, std::uint64_t org = 1) {
    auto a = db::get_automation_by_public_id(ctx_, db_, org, public_id);
    // There are two layers to check: the query may fail, or it may succeed and find no row. Either
    // one fails the test and yields an empty row.
    EXPECT_TRUE(a && *a) << public_id;
    return a && *a ? **a : types::Automation{};
  }

  // A fatal failure returns from this function only, so the calling helper continues after it
  // although the test is already marked as failed.
  static void check(const platform::Status& st) { ASSERT_TRUE(st) << st.error().message(); }

  std::shared_ptr<const AutomationService> svc_;
  types::DigitalAssistant def1_, def2_;
  Member owner_, alice_, stranger_;
};

// Reduces a result to one string, so that a single equality check covers success as well as the
// exact error.
template <class T>
std::string err_text(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}
inline std::string err_text(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

}  // namespace malvoss::service::automation::test
