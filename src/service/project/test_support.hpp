// The fixture of this room's tests: a migrated server database on PostgreSQL or SQLite on a
// manual clock, members of two organisations with their default teammates, caller Contexts, and
// the project service over them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/permission/test_support.hpp"
#include "adapter/user.hpp"
#include "api/auth/identity.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/project_activity_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/test_support.hpp"
#include "platform/sql/model.hpp"
#include "service/project/project.hpp"
#include "types/accounts.hpp"
#include "types/caller.hpp"

namespace malvoss::service::project::test {

namespace sql = platform::sql;

// A user together with its membership in one organisation. The uin is the membership's id, not the
// user's, so permissions and bindings refer to a person within an organisation.
struct Member {
  types::User user;
  types::UserOrg membership;
  std::uint64_t uin() const { return membership.id; }
  std::uint64_t org() const { return membership.org_id; }
  const std::string& pid() const { return user.public_id; }
};

using adapter::permission::test::StatementCounter;

// The protected fields from gitea_ to restore_timeout_ are the service's adjustable dependencies.
// A test sets them and calls make_service again, since the service works on copies.
class ProjectTest : public infra::db::test::DaoTest {
 protected:
  void SetUp() override {
    statement_logger_ = counter_;
    open_db("project");
    infra::db::MigrationOptions options;
    options.clock = &clock_;
    auto st = infra::db::run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
    // Each teammate is created before its deployment, which needs the generated id. Both
    // organisations use worker id 1, so a worker is identified only by organisation and worker id
    // together.
    def1_ = add_assistant(1, "default1", "active", "private");
    add_deployment(1, def1_.id, 1);
    def2_ = add_assistant(2, "default2", "active", "private");
    add_deployment(2, def2_.id, 1);
    owner_ = add_member(1, "owner");
    alice_ = add_member(1, "alice");
    bob_ = add_member(1, "bob");
    carol_ = add_member(1, "carol");
    // The only member of organisation 2, for checks across the organisation boundary.
    stranger_ = add_member(2, "stranger");
    make_service();
  }

  // Replaces svc_ with a service built from the current fields. Dependencies that a test has not
  // set are passed as null or empty.
  void make_service() {
    ProjectServiceDeps deps;
    deps.db = db_;
    deps.user_repo = adapter::new_user(db_);
    // Passed by address, so advancing clock_ later also moves the time of a service already built.
    deps.clock = &clock_;
    deps.gitea_client = gitea_;
    deps.gitea_cfg = gitea_cfg_;
    deps.env = env_;
    deps.plugin_access = plugin_access_;
    deps.display_translation = display_translation_;
    deps.publisher = publisher_;
    deps.restore_timeout = restore_timeout_;
    svc_ = new_project_service(std::move(deps));
  }

  Member add_member(std::uint64_t org, const std::string& name) {
    Member m;
    m.user.public_id = "usr_" + name;
    m.user.name = name;
    m.user.email = name + "@example.com";
    auto st = sql::create(ctx_, db_, m.user);
    EXPECT_TRUE(st) << st.error().message();
    m.membership.user_id = m.user.id;
    m.membership.org_id = org;
    st = sql::create(ctx_, db_, m.membership);
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }

  types::DigitalAssistant add_assistant(std::uint64_t org, const std::string& name, const std::string& status,
                                        const std::string& visibility, std::uint64_t owner = 0) {
    types::DigitalAssistant a;
    a.public_id = "assistant_" + name;
    a.org_id = org;
    a.owner_id = owner;
    a.name = name;
    a.status = status;
    a.visibility = visibility;
    auto st = sql::create(ctx_, db_, a);
    EXPECT_TRUE(st) << st.error().message();
    return a;
  }

  // The public id joins both numbers: organisation 2 with worker 1 gives "wrk_2_1".
  void add_deployment(std::uint64_t org, std::uint64_t assistant_id, std::uint64_t worker_id) {
    types::WorkerDeployment d;
    d.public_id = "wrk_" + std::to_string(org) + "_" + std::to_string(worker_id);
    d.org_id = org;
    d.digital_assistant_id = assistant_id;
    d.worker_id = worker_id;
    d.deployment_name = d.public_id;
    d.status = "ready";
    auto st = sql::create(ctx_, db_, d);
    EXPECT_TRUE(st) << st.error().message();
  }

  platform::Context as(const Member& m) const { return as(m.uin(), m.org()); }
  // For a worker caller pass both the kind and the worker id; the defaults describe a user, with
  // worker id 0.
  platform::Context as(std::uint64_t uin, std::uint64_t org, std::string_view kind = types::kCallerKindUser,
                       std::uint64_t worker_id = 0) const {
    // Filled by position: uin, organisation, worker id, kind, state. The first three are integers,
    // so swapping them would still compile.
    types::Caller c{uin, org, worker_id, std::string(kind), types::kAuthStateSucc};
    return api::auth::with_context(ctx_, std::make_shared<const types::Caller>(c), nullptr);
  }

  // Reads the row afresh, and the result is a snapshot: call it again after a service call to see
  // changes. A missing project fails the test but returns a blank Project, so the caller goes on
  // without dereferencing nothing.
  types::Project stored(const std::string& public_id, std::uint64_t org = 1) {
    auto p = infra::db::get_project_by_public_id(ctx_, db_, org, public_id);
    EXPECT_TRUE(p && *p) << public_id;
    return p && *p ? **p : types::Project{};
  }

  // Live bindings of the project: "u:<name>" or "a:<teammate public id>" -> role.
  std::map<std::string, std::string> members_of(const std::string& public_id, std::uint64_t org = 1) {
    std::map<std::string, std::string> out;
    const types::Project p = stored(public_id, org);
    // Bindings belong to the project's resource row, so the project id is first translated into
    // that resource.
    auto r = infra::db::get_resource_by_biz_id(ctx_, db_, org, types::kResourceTypeProject, p.id);
    EXPECT_TRUE(r && *r);
    // EXPECT_TRUE does not stop the function, so this return protects the dereference below.
    if (!r || !*r) return out;
    auto bs = infra::db::list_resource_bindings_by_resource_id(ctx_, db_, infra::db::unscoped, (*r)->id);
    EXPECT_TRUE(bs);
    for (const auto& b : *bs) {
      // A binding whose uin is null or 0 is not a user's and is tried as a teammate's.
      if (b.uin && *b.uin) {
        // Only the fixture's five members can be named; a binding of a member added by the test
        // itself is left out of the map.
        for (const Member* m : {&owner_, &alice_, &bob_, &carol_, &stranger_}) {
          if (m->uin() == *b.uin) out["u:" + m->user.name] = b.role;
        }
      } else if (b.assistant_id) {
        auto a = infra::db::get_digital_assistant_by_id(ctx_, db_, infra::db::unscoped, *b.assistant_id);
        // A teammate that cannot be loaded appears under its number, for example "a:12", so the
        // binding still shows up.
        out["a:" + (a && *a ? (*a)->public_id : std::to_string(*b.assistant_id))] = b.role;
      }
    }
    return out;
  }

  std::vector<types::ProjectActivity> feed_of(const std::string& public_id) {
    infra::db::ProjectActivityListOptions o;
    // The activity filter takes the project's public id, not its numeric one.
    o.project_id = public_id;
    // Longer feeds are cut at 100 entries.
    o.limit = 100;
    auto rows = infra::db::list_project_activities(ctx_, db_, infra::db::unscoped, o);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<types::ProjectActivity>{};
  }

  std::string create(const Member& by, std::vector<MemberInput> members = {}, std::string name = "Apollo") {
    CreateProjectRequest req;
    req.name = std::move(name);
    // Without members the field stays unset, so the service sees an absent list and not an empty
    // one.
    if (!members.empty()) req.members = std::move(members);
    auto p = svc_->create_project(as(by), req);
    EXPECT_TRUE(p) << p.error().message();
    // A failed creation is reported above and yields an empty id.
    return p ? p->public_id : std::string();
  }

  // An empty role leaves the choice of role to the service.
  static MemberInput user(const Member& m, std::string role = "") { return MemberInput{"user", m.pid(), std::move(role)}; }
  static MemberInput teammate(const types::DigitalAssistant& a) { return MemberInput{"assistant", a.public_id, ""}; }

  std::int64_t count_rows(std::string_view table, std::uint64_t org) {
    // A table name cannot be a bound parameter, so it is joined into the text; pass only literals
    // from the tests.
    auto row = db_.query_row(ctx_, "SELECT count(*) FROM " + std::string(table) + " WHERE org_id = ?", {org});
    EXPECT_TRUE(row) << row.error().message();
    // A failed query or read gives -1, which no real count can equal.
    return row ? row->get<std::int64_t>(0).value_or(-1) : -1;
  }

  std::shared_ptr<StatementCounter> counter_ = std::make_shared<StatementCounter>();
  std::shared_ptr<const ProjectRepositoryClient> gitea_;
  std::optional<config::GiteaConfig> gitea_cfg_;
  std::string env_ = "test";
  std::shared_ptr<const ProjectPluginAccess> plugin_access_;
  std::shared_ptr<const SkillDisplayTranslator> display_translation_;
  std::shared_ptr<infra::mq::Publisher> publisher_;
  // Long enough that ordinary restores do not run into it; a test that waits for the timeout
  // should lower it and rebuild the service.
  platform::Duration restore_timeout_ = std::chrono::seconds(300);
  std::shared_ptr<const ProjectService> svc_;
  types::DigitalAssistant def1_, def2_;
  Member owner_, alice_, bob_, carol_, stranger_;
};

template <class T>
std::string err_text(const platform::Result<T>& r) {
  // Handles success too, so it can follow a check such as "tree && *tree", where the result may be
  // fine and only the inner value absent.
  return r ? std::string("ok") : r.error().message();
}
inline std::string err_text(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

}  // namespace malvoss::service::project::test
