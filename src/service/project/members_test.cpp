/*
 * Checks how a project's member list is parsed, created and synced. Input parsing is tried on its
 * own, while the fixture's cases go through the service and then read back stored roles, binding
 * counts and the activity feed. Creation and sync differ on purpose in these expectations:
 * creation drops users it can't resolve and keeps the first of repeated users, whereas sync fails
 * on an unknown user and lets the later entry win. The fixture seeds one teammate for each
 * outcome, so its setup must finish before a case builds its requests. The fixture's tests run
 * once per SQL dialect.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/project/service_impl.hpp"
#include "service/project/test_support.hpp"

namespace malvoss::service::project::test {
namespace {

using Roles = std::map<std::string, std::string>;

// Covers the parsing helpers without a database, which is why it is a plain TEST and not one of
// the dialect-parameterised cases.
TEST(MemberParsingTest, RolesTypesAndTeammateIds) {
  struct RoleCase {
    std::string in, want;
  };
  // Roles are matched after trimming and lower-casing, so " Admin " gives "admin", and an empty
  // role falls back to "member". The error quotes the input as it was sent: " Boss" keeps its
  // leading space, hence the two spaces in the expected text.
  for (const auto& c : std::vector<RoleCase>{{"", "member"},
                                             {" Admin ", "admin"},
                                             {"OWNER", "owner"},
                                             {"member", "member"},
                                             {"viewer", "err: invalid member role: viewer"},
                                             {" Boss", "err: invalid member role:  Boss"}}) {
    auto got = resolve_resource_role(c.in);
    EXPECT_EQ(got ? *got : "err: " + got.error().message(), c.want) << c.in;
  }
  // Teammates and users are split into separate lists. The blank role of usr_b must come out as
  // "member", so later steps don't have to handle an empty role.
  auto parsed = parse_member_inputs({{"assistant", "assistant_a", "owner"}, {"user", "usr_b", ""}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->assistant_public_ids, std::vector<std::string>{"assistant_a"});
  ASSERT_EQ(parsed->users.size(), 1u);
  EXPECT_EQ(parsed->users[0].role, "member");
  // Unlike roles, the member type is matched with its case: "User" is refused although "user" is
  // accepted.
  EXPECT_EQ(err_text(parse_member_inputs({{"User", "usr_b", ""}})), "invalid member type: User");

  // The second argument is the default teammate's id, here 1. Zero is never a usable id, and the
  // default may not be listed because the project has it anyway.
  EXPECT_EQ(err_text(validate_assistant_ids({3, 0}, 1)), "invalid assistant id");
  EXPECT_EQ(err_text(validate_assistant_ids({3, 1}, 1)), "default assistant 1 cannot be specified as extra");
  // The repeated id need not be adjacent: in {7, 3, 7} the second 7 is found past the 3. The error
  // must also match ErrDuplicateAssistant, so callers can test its kind and not its text.
  auto dup = validate_assistant_ids({7, 3, 7}, 1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate assistant id: 7");
  EXPECT_TRUE(dup.error().is(ErrDuplicateAssistant));
  // Zero and repeats are dropped and the rest is sorted: {5, 0, 2, 5, 1} becomes {1, 2, 5}.
  EXPECT_EQ(unique_uint_slice({5, 0, 2, 5, 1}), (std::vector<std::uint64_t>{1, 2, 5}));
}

class MembersTest : public ProjectTest {
 protected:
  // The base setup has to run first, because paused_ is created with the uin of owner_.
  void SetUp() override {
    ProjectTest::SetUp();
    helper_ = add_assistant(1, "helper", "active", "public");
    spare_ = add_assistant(1, "spare", "active", "public");
    hidden_ = add_assistant(1, "hidden", "active", "private");
    paused_ = add_assistant(1, "paused", "disabled", "public", owner_.uin());  // its owner sees it
  }
  types::DigitalAssistant helper_, spare_, hidden_, paused_;
};

// Each case starts from a project made by owner with alice as admin, bob as member and the
// helper teammate, then syncs the list as the given member.
TEST_P(MembersTest, SyncTable) {
  // Keys carry "u:" for users and "a:" for teammates, so both kinds fit in one map. The default
  // teammate appears here although no case adds it by hand.
  const Roles start = {{"u:owner", "owner"},
                       {"u:alice", "admin"},
                       {"u:bob", "member"},
                       {"a:assistant_default1", "member"},
                       {"a:assistant_helper", "member"}};
  struct Case {
    std::string name;
    const Member* by;
    std::vector<MemberInput> members;
    std::string want_error;  // empty: succeeds
    Roles want;              // after the call; empty: unchanged
    bool writes_activity = false;
  };
  const std::vector<Case> cases = {
      {"invalid type", &owner_, {{"robot", "x", ""}}, "invalid member type: robot"},
      {"invalid role", &owner_, {user(alice_, "viewer")}, "invalid member role: viewer"},
      {"default teammate listed",
       &owner_,
       {teammate(def1_)},
       fmt::format("default assistant {} cannot be specified as extra", def1_.id)},
      {"teammate twice",
       &owner_,
       {teammate(spare_), teammate(spare_)},
       fmt::format("duplicate assistant id: {}", spare_.id)},
      {"unknown user fails and a written teammate rolls back",
       &owner_,
       {teammate(spare_), user(alice_, "admin"), {"user", "usr_x", ""}},
       R"(user not found for member public_id "usr_x")"},
      {"user of another organisation", &owner_, {user(stranger_)}, R"(user not found for member public_id "usr_stranger")"},
      {"teammate of another organisation",
       &owner_,
       {teammate(def2_)},
       "resolve assistant public ids: "},
      {"teammate the caller may not use",
       &owner_,
       {teammate(hidden_)},
       fmt::format("use digital assistant {}: digital assistant not found", hidden_.id)},
      {"inactive teammate",
       &owner_,
       {teammate(paused_)},
       fmt::format("use digital assistant {}: digital assistant is not active", paused_.id)},
      {"admin omitting itself", &alice_, {user(bob_), teammate(helper_)}, "member_context_denied"},
      {"admin demoting an owner",
       &alice_,
       {user(alice_, "admin"), user(bob_), user(owner_, "member"), teammate(helper_)},
       "permission denied"},
      {"caller listing itself with another role",
       &owner_,
       {user(owner_, "member"), user(alice_, "admin"), user(bob_), teammate(helper_)},
       "",
       start},
      {"role-only change writes no activity",
       &owner_,
       {user(alice_, "member"), user(bob_, "admin"), teammate(helper_)},
       "",
       {{"u:owner", "owner"},
        {"u:alice", "member"},
        {"u:bob", "admin"},
        {"a:assistant_default1", "member"},
        {"a:assistant_helper", "member"}}},
      {"empty list keeps owners and the default teammate",
       &owner_,
       {},
       "",
       {{"u:owner", "owner"}, {"a:assistant_default1", "member"}},
       true},
      {"swap teammate, add carol, later entry wins",
       &owner_,
       {user(carol_, "member"), user(carol_, "admin"), teammate(spare_), user(alice_, "admin"), user(bob_)},
       "",
       {{"u:owner", "owner"},
        {"u:alice", "admin"},
        {"u:bob", "member"},
        {"u:carol", "admin"},
        {"a:assistant_default1", "member"},
        {"a:assistant_spare", "member"}},
       true},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh project, so a role changed by one row can't leak into the next.
    const std::string id = create(owner_, {user(alice_, "admin"), user(bob_), teammate(helper_)});
    UpdateProjectRequest req;
    req.members = c.members;
    auto got = svc_->update_project(as(*c.by), id, req);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << err_text(got);
    } else {
      // A substring match is enough here, because the row for the other organisation's teammate
      // gives only the leading part of its message.
      EXPECT_NE(err_text(got).find(c.want_error), std::string::npos) << c.name << ": " << err_text(got);
    }
    // Failing rows leave want empty and are therefore compared with start, which shows that a
    // refused sync changed no member, even when an earlier entry of the same list was valid.
    EXPECT_EQ(members_of(id), c.want.empty() ? start : c.want) << c.name;
    // Creating a project with members leaves two feed entries. A sync that adds or removes someone
    // makes it three; a change of roles alone stays at two.
    EXPECT_EQ(feed_of(id).size(), c.writes_activity ? 3u : 2u) << c.name;
  }
}

TEST_P(MembersTest, SyncPayloadListsAddedAndRemoved) {
  const std::string id = create(owner_, {user(alice_), teammate(helper_)});
  UpdateProjectRequest req;
  req.members = std::vector<MemberInput>{user(carol_), teammate(spare_)};
  // The clock is moved so that the sync is stamped later than the creation; front() below must be
  // the sync's entry.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(svc_->update_project(as(owner_), id, req));
  const auto p = feed_of(id).front().payload;
  // The list replaces the old one: carol and spare are new, while alice and helper are removed
  // merely by being left out.
  EXPECT_EQ(p.added_member_ids, std::vector<std::string>{"usr_carol"});
  EXPECT_EQ(p.removed_member_ids, std::vector<std::string>{"usr_alice"});
  EXPECT_EQ(p.added_ai_teammate_ids, std::vector<std::string>{"assistant_spare"});
  EXPECT_EQ(p.removed_ai_teammate_ids, std::vector<std::string>{"assistant_helper"});
}

TEST_P(MembersTest, CreateIgnoresUnknownUsersTheCallerAndRepeats) {
  const std::string id =
      create(owner_, {user(owner_, "member"), {"user", "usr_x", ""}, user(bob_), user(bob_, "admin"),
                      user(stranger_), {"assistant", "assistant_nobody", ""}, {"assistant", "0", ""}});
  // The owner's own entry doesn't lower its role, and bob stays "member" because his first entry
  // counts, not the later "admin". The unknown user, the stranger and both unresolvable teammates
  // vanish without an error.
  EXPECT_EQ(members_of(id), (Roles{{"u:owner", "owner"}, {"u:bob", "member"}, {"a:assistant_default1", "member"}}));
  EXPECT_EQ(feed_of(id).front().payload.added_member_ids, std::vector<std::string>{"usr_bob"});

  struct Case {
    std::string name;
    std::vector<MemberInput> members;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"default listed", {teammate(def1_)}, fmt::format("default assistant {} cannot be specified as extra", def1_.id)},
      {"teammate twice", {teammate(helper_), teammate(helper_)}, fmt::format("duplicate assistant id: {}", helper_.id)},
      {"inactive teammate",
       {user(bob_), teammate(paused_)},
       fmt::format("use digital assistant {}: digital assistant is not active", paused_.id)},
      {"private teammate",
       {teammate(hidden_)},
       fmt::format("use digital assistant {}: digital assistant not found", hidden_.id)},
  };
  // Unresolvable entries are dropped on creation, but these teammate errors must still fail the
  // whole call.
  for (const auto& c : cases) {
    CreateProjectRequest req;
    req.name = c.name;
    req.members = c.members;
    EXPECT_EQ(err_text(svc_->create_project(as(owner_), req)), c.want) << c.name;
  }
  // The refused creations must leave no rows behind: there is still one project, with three
  // bindings for owner, bob and the default teammate.
  EXPECT_EQ(count_rows("tovrin_project", 1), 1);
  EXPECT_EQ(count_rows("tovrin_resource_binding", 1), 3);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MembersTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::project::test
