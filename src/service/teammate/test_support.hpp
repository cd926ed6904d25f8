// The fixture of this room's tests: a migrated server database on PostgreSQL or SQLite on a
// manual clock, members of two organisations, caller Contexts, and a recording launcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/auth/identity.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/test_support.hpp"
#include "platform/sql/model.hpp"
#include "types/accounts.hpp"
#include "types/caller.hpp"
#include "worker/scheduler.hpp"

namespace malvoss::service::teammate::test {

namespace sql = platform::sql;

// A user together with one membership in an organisation. The two ids differ, and tests identify a
// caller by the membership.
struct Member {
  types::User user;
  types::UserOrg membership;
  // The uin is the id of the membership row, not that of the user.
  std::uint64_t uin() const { return membership.id; }
  std::uint64_t org() const { return membership.org_id; }
};

// Records every stop; can be told to fail them.
class RecordingLauncher final : public worker::WorkerScheduler {
 public:
  platform::Status health(const platform::Context&, std::string_view) override { return {}; }
  platform::Result<std::vector<worker::WorkerInstance>> list(const platform::Context&) override {
    return std::vector<worker::WorkerInstance>{};
  }
  platform::Status shutdown(const platform::Context&) override { return {}; }
  platform::Result<worker::WorkerInstance> start(const platform::Context&, const worker::WorkerSpec&) override {
    // Makes a test fail visibly when the code under it tries to start a worker.
    return platform::fail("not expected");
  }
  platform::Status stop(const platform::Context&, std::string_view key) override {
    // Stops may arrive from a thread other than the one that reads the list.
    std::lock_guard lk(mu_);
    // Stores an owned string, since the view need not stay valid after the call.
    stops_.emplace_back(key);
    return {};
  }
  // Returns a copy taken under the lock, so the caller can inspect it while further stops arrive.
  std::vector<std::string> stops() {
    std::lock_guard lk(mu_);
    return stops_;
  }

 private:
  // Guards stops_.
  std::mutex mu_;
  std::vector<std::string> stops_;
};

// A test calls open() before any other helper here, as they all work on the database it prepares.
class TeammateTest : public infra::db::test::DaoTest {
 protected:
  // `full`: the whole server schema; else only the teammate, template, deployment and account
  // tables (no permission tables).
  void open(bool full = true) {
    open_db("teammate");
    if (full) {
      infra::db::MigrationOptions options;
      // Gives the migrations the test's manual clock in place of the real time.
      options.clock = &clock_;
      auto st = infra::db::run_migrations(ctx_, db_, options);
      ASSERT_TRUE(st) << st.error().message();
    } else {
      migrate<types::DigitalAssistant, types::AITeammateTemplate, types::WorkerDeployment, types::User,
              types::UserOrg, types::Organization, types::FileUpload>();
    }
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

  platform::Context as(const Member& m) const { return as(m.uin(), m.org()); }
  // Nothing is looked up, so a test can also act as a uin and organisation pair that has no rows.
  platform::Context as(std::uint64_t uin, std::uint64_t org) const {
    types::Caller c{uin, org, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc};
    return api::auth::with_context(ctx_, std::make_shared<const types::Caller>(c), nullptr);
  }

  // Reads only the organisation and the id of the assistant.
  types::Resource resource_of(const types::DigitalAssistant& a) {
    auto r = infra::db::get_resource_by_biz_id(ctx_, db_, a.org_id, types::kResourceTypeAssistant, a.id);
    EXPECT_TRUE(r && *r) << "no resource for assistant " << a.id;
    return r && *r ? **r : types::Resource{};
  }
  // A record with just these two fields set is enough for the lookup.
  types::Resource resource_of_id(std::uint64_t org, std::uint64_t id) {
    types::DigitalAssistant a;
    a.org_id = org;
    a.id = id;
    return resource_of(a);
  }

  // Grants the role to a member, an assistant or both. A zero id leaves its column unset instead
  // of storing 0, so bind(r, 0, role, 7) makes a binding for assistant 7 that roles() does not
  // report.
  types::ResourceBinding bind(const types::Resource& r, std::uint64_t uin, std::string_view role,
                              std::uint64_t assistant_id = 0) {
    types::ResourceBinding b;
    b.org_id = r.org_id;
    b.resource_id = r.id;
    if (uin) b.uin = uin;
    if (assistant_id) b.assistant_id = assistant_id;
    b.role = std::string(role);
    auto st = sql::create(ctx_, db_, b);
    EXPECT_TRUE(st) << st.error().message();
    clock_.advance(std::chrono::seconds(1));  // bindings list oldest first
    return b;
  }

  // Live member bindings of the resource: uin -> role.
  std::map<std::uint64_t, std::string> roles(const types::Resource& r) {
    std::map<std::uint64_t, std::string> out;
    // Searches without an organisation filter, so a binding stored under a different organisation
    // would show up too.
    auto bs = infra::db::list_resource_bindings_by_resource_id(ctx_, db_, infra::db::unscoped, r.id);
    EXPECT_TRUE(bs) << bs.error().message();
    if (bs) {
      for (const auto& b : *bs) {
        // Bindings without a uin are skipped. Should a member have several, the last one listed
        // wins.
        if (b.uin) out[*b.uin] = b.role;
      }
    }
    return out;
  }
};

// Gives "ok" on success, so one comparison with an expected error also prints what came back
// instead.
template <class T>
std::string err_text(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}
inline std::string err_text(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

}  // namespace malvoss::service::teammate::test
