// The fixture of the account service tests: a fresh database per test (PostgreSQL or SQLite,
// see infra/db/test_support.hpp) with the account tables, helpers that seed organisations and
// members, a caller Context, and a count of the statements the handle ran.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/account/errors.hpp"
#include "api/auth/identity.hpp"
#include "infra/db/test_support.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/sql/model.hpp"
#include "testing/tempdir.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::adapter::test {

namespace sql = platform::sql;

// Keeps the message of every logged statement and takes the size of that list as the count, so a
// failing test can also look at what ran. The mutex guards the list against statements logged from
// several threads.
struct StatementCounter : sql::StatementLogger {
  bool enabled(sql::LogLevel) const override { return true; }
  bool placeholders_only() const override { return true; }
  void write(const platform::Context&, const sql::StatementLine& line) override {
    std::lock_guard lk(mu);
    lines.push_back(line.message);
  }
  int count() {
    std::lock_guard lk(mu);
    return static_cast<int>(lines.size());
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A signed-in member.
inline types::Caller caller_of(std::uint64_t uin, std::uint64_t org_id) {
  // The 0 is the worker id, which a signed-in user does not have.
  return types::Caller{uin, org_id, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc};
}

// One person as the tests need them: the user row, its membership in an organisation, and the
// caller made from the two. The caller's uin is the membership's id, not the user's, so the same
// user in two organisations would have two uins.
struct Member {
  types::User user;
  types::UserOrg membership;
  types::Caller caller;
};

class AccountTest : public infra::db::test::DaoTest {
 protected:
  // The logger is set before the database opens, and the tables exist before a test seeds
  // anything. A derived fixture calls this first and then migrates the further tables it needs.
  void SetUp() override {
    statement_logger_ = counter_;
    open_db("adapter");
    migrate<types::Organization, types::User, types::UserOrg, types::Department, types::MemberDepartment,
            types::FileUpload, types::WorkerDeployment>();
  }

  // The caller is copied into shared storage, so the Context does not depend on the argument
  // staying alive.
  platform::Context as(const types::Caller& c) const {
    return api::auth::with_context(ctx_, std::make_shared<const types::Caller>(c), nullptr);
  }

  // Everything is derived from the code: "acme" gives the public id "org_acme" and the name "Org
  // acme". Codes should therefore differ within a test.
  types::Organization make_org(const std::string& code) {
    types::Organization o;
    o.public_id = "org_" + code;
    o.code = code;
    o.name = "Org " + code;
    auto st = sql::create(ctx_, db_, o);
    EXPECT_TRUE(st) << st.error().message();
    clock_.advance(std::chrono::seconds(1));  // lists order newest first
    return o;
  }
  types::User make_user(const std::string& name, const std::string& phone = "", const std::string& email = "") {
    types::User u;
    u.public_id = "usr_" + name;
    u.name = name;
    u.phone = phone;
    u.email = email;
    auto st = sql::create(ctx_, db_, u);
    EXPECT_TRUE(st) << st.error().message();
    clock_.advance(std::chrono::seconds(1));  // lists order newest first
    return u;
  }
  // The id of the returned row is what the rest of the code uses as the member's uin.
  types::UserOrg join(const types::User& u, std::uint64_t org_id, bool is_default = false) {
    types::UserOrg m;
    m.user_id = u.id;
    m.org_id = org_id;
    m.is_default = is_default;
    auto st = sql::create(ctx_, db_, m);
    EXPECT_TRUE(st) << st.error().message();
    clock_.advance(std::chrono::seconds(1));  // lists order newest first
    return m;
  }
  Member add_member(const types::Organization& org, const std::string& name, const std::string& phone = "") {
    Member m;
    m.user = make_user(name, phone);
    // The membership is made the default one, unlike a plain join().
    m.membership = join(m.user, org.id, true);
    m.caller = caller_of(m.membership.id, org.id);
    return m;
  }
  // The organisation with a first member recorded as its creator.
  Member make_org_with_creator(const std::string& code, types::Organization* out = nullptr) {
    // Organisation and creator need each other's id, so this takes two writes: the organisation is
    // created first, the member joins it, and a save then records the member as creator.
    types::Organization org = make_org(code);
    Member creator = add_member(org, "creator_" + code);
    org.created_by_uin = creator.membership.id;
    auto st = sql::save(ctx_, db_, org);
    EXPECT_TRUE(st) << st.error().message();
    // Copied after the save, so the caller's organisation already carries created_by_uin.
    if (out) *out = org;
    return creator;
  }
  // `chain` is stored as given and not worked out from parent_id. For a nested department the
  // caller has to pass both, and they have to agree.
  types::Department make_department(std::uint64_t org_id, const std::string& name, std::uint64_t parent_id = 0,
                                    std::vector<std::uint64_t> chain = {}) {
    types::Department d;
    d.name = name;
    d.org_id = org_id;
    d.parent_id = parent_id;
    d.parent_ids = std::move(chain);
    d.sort = 1000;
    auto st = sql::create(ctx_, db_, d);
    EXPECT_TRUE(st) << st.error().message();
    clock_.advance(std::chrono::seconds(1));  // lists order newest first
    return d;
  }

  // The local object store in a temp dir, as the process-wide default storage.
  void init_local_store() {
    auto dir = testing::TempDir::create("adapter_store");
    ASSERT_TRUE(dir) << dir.error().message();
    // Moved into the fixture so that the directory object outlives this function; uploads made
    // later in the test still write there.
    store_dir_.emplace(std::move(*dir));
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (store_dir_->path() / "store").string();
    auto st = infra::filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();
  }
  // An uploaded image of the organisation: its object and its row.
  types::FileUpload upload_image(std::uint64_t org_id, const std::string& key) {
    infra::filestore::UploadParams p;
    // Just the eight-byte PNG signature, with no picture behind it.
    p.data = "\x89PNG\r\n\x1a\n";
    p.filename = key;
    p.mime_type = "image/png";
    p.org_id = org_id;
    p.owner_id = 1;
    p.object_key = key;
    p.purpose = "avatar";
    // Needs init_local_store() to have run. A failure is recorded without ending the test, and the
    // caller gets a default FileUpload.
    auto up = infra::filestore::upload(ctx_, db_, p);
    EXPECT_TRUE(up) << up.error().message();
    return up.value_or(types::FileUpload{});
  }

  int statements() { return counter_->count(); }

  std::shared_ptr<StatementCounter> counter_ = std::make_shared<StatementCounter>();
  std::optional<testing::TempDir> store_dir_;
};

// Gives "" for a success, so comparing with an expected message fails both on a wrong error and on
// a call that should have failed but did not.
template <class T>
std::string err_text(const platform::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace malvoss::adapter::test
