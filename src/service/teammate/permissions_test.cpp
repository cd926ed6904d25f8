/*
 * Exercises reading and updating a teammate's member settings through the service interface, with
 * a database behind it. The fixture creates one teammate with an owner, two admins, a member and a
 * binding that belongs to no user; each test then calls the service as one of these people and
 * compares the returned view or the stored bindings. Most checks run on both dialects, while the
 * locking test needs PostgreSQL and drives two overlapping transactions from two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter/user.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "service/teammate/assistant.hpp"
#include "service/teammate/test_support.hpp"

namespace malvoss::service::teammate {
namespace {

namespace db = infra::db;
namespace sql = platform::sql;
using test::err_text;
using test::Member;

// Two organizations, so that a caller or member from outside the teammate's own can be tried.
constexpr std::uint64_t kOrg = 7, kOtherOrg = 8;

class MemberSettingsTest : public test::TeammateTest {
 protected:
  // The order of steps matters: members must exist before the teammate is created, and its
  // resource must exist before anyone can be bound to it. The owner's binding is not added here,
  // as creating the teammate as olivia already produces it.
  void SetUp() override {
    open();
    owner_ = add_member(kOrg, "olivia");
    admin_ = add_member(kOrg, "adam");
    admin2_ = add_member(kOrg, "abby");
    member_ = add_member(kOrg, "mia");
    newcomer_ = add_member(kOrg, "nora");
    foreigner_ = add_member(kOtherOrg, "fred");
    // Only the user repository is supplied. Creating a teammate and managing its members work here
    // without a scheduler or a provisioning service.
    svc_ = new_digital_assistant_service(db_, nullptr, nullptr, adapter::new_user(db_));
    CreateDigitalAssistantRequest req;
    req.name = "Helper";
    auto made = svc_->create_digital_assistant(as(owner_), req);
    ASSERT_TRUE(made) << made.error().message();
    assistant_ = *made;
    res_ = resource_of_id(kOrg, assistant_.id);
    clock_.advance(std::chrono::seconds(1));
    // Members bound before admins: the settings order by role, then by binding age.
    bind(res_, member_.uin(), "member");
    bind(res_, admin2_.uin(), "admin");
    bind(res_, admin_.uin(), "admin");
    // A binding with uin 0 and assistant id 4242 stands beside the members. It must stay out of
    // the listed settings and survive updates that drop members.
    teammate_binding_ = bind(res_, 0, "member", 4242);
  }

  // Builds a request for the fixture's teammate from members and role names. The roles are passed
  // on unchecked, so tests can also send invalid ones.
  UpdateDigitalAssistantPermissionsRequest request(std::string visibility,
                                                   std::vector<std::pair<const Member*, std::string>> members) {
    UpdateDigitalAssistantPermissionsRequest r;
    r.public_id = assistant_.public_id;
    r.visibility = std::move(visibility);
    for (const auto& [m, role] : members) r.members.push_back({{m->user.public_id}, role});
    return r;
  }

  // Flattens the view to "name:role" texts in the returned order, so that one comparison covers
  // membership, roles and sorting.
  static std::vector<std::string> listed(const DigitalAssistantPermissionSettingsView& v) {
    std::vector<std::string> out;
    for (const auto& m : v.members) out.push_back(m.user.name + ":" + m.role);
    return out;
  }

  // The live bindings as (id, uin, role, updated_at) texts, to see that nothing was written.
  std::vector<std::string> binding_rows() {
    std::vector<std::string> out;
    auto bs = db::list_resource_bindings_by_resource_id(ctx_, db_, db::unscoped, res_.id);
    EXPECT_TRUE(bs);
    for (const auto& b : *bs) {
      // Including updated_at reveals a rewrite that left the role as it was; a null uin is written
      // as 0.
      out.push_back(std::to_string(b.id) + "/" + std::to_string(b.uin.value_or(0)) + "/" + b.role + "/" +
                    std::to_string(b.updated_at.time_since_epoch().count()));
    }
    return out;
  }

  Member owner_, admin_, admin2_, member_, newcomer_, foreigner_;
  std::shared_ptr<const DigitalAssistantService> svc_;
  DigitalAssistant assistant_;
  types::Resource res_;
  types::ResourceBinding teammate_binding_;
};

using Names = std::vector<std::string>;

TEST_P(MemberSettingsTest, Reading) {
  // A binding whose user is gone is not listed.
  const Member gone = add_member(kOrg, "ghost");
  bind(res_, gone.uin(), "member");
  // Removes the user row but leaves the binding, so the read meets a uin that the user repository
  // no longer resolves.
  ASSERT_TRUE(sql::remove<types::User>(ctx_, db_, sql::where("id = ?", {gone.user.id})));

  auto got = svc_->get_digital_assistant_permissions(as(admin_), assistant_.public_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->visibility, "private");
  // Mia was bound before both admins yet comes last, because role strength goes first. Abby
  // precedes adam because her binding is older. The ghost and the binding with uin 0 are absent.
  EXPECT_EQ(listed(*got), (Names{"olivia:owner", "abby:admin", "adam:admin", "mia:member"}));
  EXPECT_EQ(got->members[0].user.public_id, "usr_olivia");
  EXPECT_EQ(got->members[0].user.email, "olivia@example.com");

  // Mia belongs to the organization but lacks a managing role, so she is denied. Fred, from the
  // other organization, gets the same answer as for an id that does not exist, which does not
  // reveal the teammate to him.
  EXPECT_EQ(err_text(svc_->get_digital_assistant_permissions(as(member_), assistant_.public_id)), "permission denied");
  EXPECT_EQ(err_text(svc_->get_digital_assistant_permissions(as(foreigner_), assistant_.public_id)),
            "digital assistant not found");
  EXPECT_EQ(err_text(svc_->get_digital_assistant_permissions(as(owner_), "assistant_nope")),
            "digital assistant not found");
  auto bare = new_digital_assistant_service(db_, nullptr, nullptr, nullptr);
  // The missing repository is reported before the caller or the teammate is looked at.
  EXPECT_EQ(err_text(bare->get_digital_assistant_permissions(as(owner_), assistant_.public_id)),
            "digital assistant user repository is not configured");
}

TEST_P(MemberSettingsTest, RefusedUpdatesChangeNothing) {
  const auto before = binding_rows();
  auto req = [&](std::string vis, std::vector<std::pair<const Member*, std::string>> m) { return request(vis, m); };
  // The owner entry is valid, so the blank second member is what causes the refusal.
  auto blank_id = req("private", {{&owner_, "owner"}});
  blank_id.members.push_back({{"  "}, "member"});
  auto duplicate = req("private", {{&owner_, "owner"}});
  // The spaces around the id show that duplicates are found after trimming.
  duplicate.members.push_back({{" usr_olivia "}, "member"});
  auto no_id = req("private", {{&owner_, "owner"}});
  no_id.public_id = "  ";
  // Each case is built to fail at one particular check, and the message tells which. The cases
  // down to "no owner" are stopped by the request checks alone; those from "another user as owner"
  // onwards get as far as the transaction.
  struct Case {
    std::string name;
    const Member* caller;
    UpdateDigitalAssistantPermissionsRequest r;
    std::string want;
  } cases[] = {
      {"blank public id", &owner_, no_id, "public_id is required"},
      {"empty visibility", &owner_, req("", {{&owner_, "owner"}}), "visibility must be public or private"},
      {"blank member", &owner_, blank_id, "member user_public_id is required"},
      {"duplicate member", &owner_, duplicate, "duplicate member user_public_id"},
      {"second owner", &owner_, req("private", {{&owner_, "owner"}, {&admin_, "owner"}}),
       "only the current owner may hold the owner role"},
      {"viewer", &owner_, req("private", {{&owner_, "owner"}, {&member_, "viewer"}}), "invalid member role"},
      {"no owner", &owner_, req("private", {{&admin_, "admin"}}), "owner must be present in members"},
      {"another user as owner", &owner_, req("private", {{&admin_, "owner"}}),
       "owner must be the current digital assistant owner"},
      {"admin changes visibility", &admin_, req("public", {{&owner_, "owner"}, {&admin_, "admin"}}),
       "permission denied"},
      {"member may not manage", &member_, req("private", {{&owner_, "owner"}}), "permission denied"},
      {"outsider as member", &owner_, req("private", {{&owner_, "owner"}, {&foreigner_, "member"}}),
       "member is not an active organization member"},
  };
  for (const auto& c : cases) {
    // Moving the clock lets a write that should not happen show up as a new updated_at in the
    // final comparison.
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(err_text(svc_->update_digital_assistant_permissions(as(*c.caller), &c.r)), c.want) << c.name;
  }
  // A null request gets the same error as one with a blank id.
  EXPECT_EQ(err_text(svc_->update_digital_assistant_permissions(as(owner_), nullptr)), "public_id is required");
  // One comparison after all the refusals is enough, since a write by any of them would still be
  // visible here.
  EXPECT_EQ(binding_rows(), before);
  EXPECT_EQ((*db::get_digital_assistant_by_id(ctx_, db_, db::unscoped, assistant_.id))->visibility, "private");
}

TEST_P(MemberSettingsTest, AppliedUpdates) {
  // Repeating the current members writes nothing.
  const auto before = binding_rows();
  // Without this step a needless rewrite could carry the same timestamp and go unnoticed.
  clock_.advance(std::chrono::seconds(5));
  // The members are listed in another order than they are stored, which must make no difference.
  auto same = request("private", {{&admin_, "admin"}, {&owner_, "owner"}, {&member_, "member"}, {&admin2_, "admin"}});
  auto got = svc_->update_digital_assistant_permissions(as(owner_), &same);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(binding_rows(), before);

  // An admin keeping the visibility: drops an admin, promotes the member, adds a newcomer.
  auto change = request("private", {{&owner_, "owner"}, {&admin_, "admin"}, {&member_, "admin"}, {&newcomer_, "member"}});
  got = svc_->update_digital_assistant_permissions(as(admin_), &change);
  ASSERT_TRUE(got) << got.error().message();
  // Mia now stands before adam: her promotion updated her existing binding, which is older than
  // his. Had it been deleted and created anew, she would follow him.
  EXPECT_EQ(listed(*got), (Names{"olivia:owner", "mia:admin", "adam:admin", "nora:member"}));
  EXPECT_EQ(roles(res_), (std::map<std::uint64_t, std::string>{{owner_.uin(), "owner"},
                                                                {admin_.uin(), "admin"},
                                                                {member_.uin(), "admin"},
                                                                {newcomer_.uin(), "member"}}));
  // The teammate's binding survives.
  auto kept = db::get_resource_binding_by_assistant_id(ctx_, db_, db::unscoped, res_.id, 4242);
  ASSERT_TRUE(kept && *kept);
  // The same id shows that the row was kept, not removed and inserted again.
  EXPECT_EQ((*kept)->id, teammate_binding_.id);

  // The owner makes it public.
  auto pub = request("public", {{&owner_, "owner"}});
  got = svc_->update_digital_assistant_permissions(as(owner_), &pub);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->visibility, "public");
  // The member list is a full replacement, so naming the owner alone removes everybody else.
  EXPECT_EQ(listed(*got), Names{"olivia:owner"});
  EXPECT_EQ((*db::get_digital_assistant_by_id(ctx_, db_, db::unscoped, assistant_.id))->visibility, "public");
}

// A second update of the same teammate waits for the first's transaction and reads the
// bindings it wrote. PostgreSQL only: SQLite serialises every writing transaction.
using MemberSettingsLockTest = MemberSettingsTest;

TEST_P(MemberSettingsLockTest, UpdatesOfOneTeammateRunOneAfterTheOther) {
  auto held = db_.begin(ctx_);
  ASSERT_TRUE(held) << held.error().message();
  // Takes by hand the row lock that an update takes on the resource, so this transaction plays the
  // part of a first update still in progress.
  ASSERT_TRUE(held->db().exec(ctx_, "SELECT id FROM tovrin_resource WHERE id = ? FOR UPDATE", {res_.id}));
  types::ResourceBinding b;
  b.org_id = kOrg;
  b.resource_id = res_.id;
  b.uin = newcomer_.uin();
  b.role = "member";
  // Not yet committed, so the other transaction cannot see this binding until the commit below.
  ASSERT_TRUE(db::create_resource_binding(ctx_, held->db(), b));

  // Shared by both threads, hence atomic. The result itself is read only after join, which makes
  // the plain variable sufficient there.
  std::atomic<bool> done{false};
  platform::Result<DigitalAssistantPermissionSettingsView> second = platform::fail("unset");
  auto req = request("private", {{&owner_, "owner"}, {&admin_, "admin"}, {&admin2_, "admin"}, {&member_, "member"},
                                 {&newcomer_, "member"}});
  std::thread t([&] {
    second = svc_->update_digital_assistant_permissions(as(owner_), &req);
    done = true;
  });
  // Wait until the second update is blocked on the row lock (a state, polled; generous bound).
  bool waiting = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends when a lock wait is seen, when the update finishes early or after 30 seconds; the two
  // expectations after the loop tell these outcomes apart.
  while (!waiting && !done && std::chrono::steady_clock::now() < deadline) {
    auto rows = db_.query(ctx_,
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                          " AND wait_event_type = 'Lock'");
    ASSERT_TRUE(rows) << rows.error().message();
    // Counts sessions of this database that wait on a lock; one is enough.
    waiting = (*rows)[0].get<std::int64_t>(0).value_or(0) > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(done);
  // Committing releases the row lock and makes the newcomer's binding visible in a single step, so
  // the waiting update continues with the full list.
  ASSERT_TRUE(held->commit());
  t.join();
  // Had it read before the lock, it would have inserted the newcomer again and met the index.
  ASSERT_TRUE(second) << second.error().message();
  auto newcomer = db::get_resource_binding_by_uin(ctx_, db_, db::unscoped, res_.id, newcomer_.uin());
  ASSERT_TRUE(newcomer && *newcomer);
  // The second update found the first one's row and left it in place, as the requested role was
  // already "member".
  EXPECT_EQ((*newcomer)->id, b.id);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemberSettingsTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);
// Kept separate because the test relies on FOR UPDATE and pg_stat_activity, which SQLite does not
// have.
INSTANTIATE_TEST_SUITE_P(Postgres, MemberSettingsLockTest, ::testing::Values(sql::Dialect::postgres),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::teammate
