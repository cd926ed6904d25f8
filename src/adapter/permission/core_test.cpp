/*
 * Runs the permission core against a seeded database and pins down both its decisions and how many
 * statements it spends on them. The largest test is a table: each row adds bindings inside a
 * transaction, asks one question through explain and again through can, then rolls back so the
 * next row starts from the same seed. The other tests bind directly on the fixture's handle and
 * cover role resolution up the parent chain, callers without an organisation, and batches. The
 * fixture supplies a project, a task under it and a soft-deleted project, and the whole suite
 * repeats for each SQL dialect listed at the end.
 */
#include "adapter/permission/core.hpp"

#include <gtest/gtest.h>

#include "adapter/permission/test_support.hpp"

namespace malvoss::adapter::permission {
namespace {

namespace sql = platform::sql;
using test::kOrg;

// These are only uins: a role exists once a test binds it, so kOwner is bound as viewer or
// "curator" in some cases. kStranger never gets a binding, which makes it both the unbound caller
// and the person being added.
constexpr std::uint64_t kOwner = 11, kAdmin = 12, kMember = 13, kViewer = 14, kOwner2 = 15, kStranger = 16;
// An assistant id, not a uin. It goes in Bind::assistant_id and is compared with the caller's
// assistant_id.
constexpr std::uint64_t kTeammate = 900;

// Names a fixture resource symbolically, because real ids exist only after SetUp. The value none
// means that no match is expected.
enum class On { none, project, task, deleted };

// One binding to create before the question is asked. A person's binding sets uin; a teammate's
// sets uin to 0 and fills assistant_id.
struct Bind {
  On on;
  std::uint64_t uin;
  std::string role;
  std::uint64_t assistant_id = 0;
};

// One question and the full decision expected for it. The defaults after reason describe a
// refusal: a denied decision must report no role and no match, even when a binding was found. The
// viewer asking project:view does hold a binding, yet the row expects an empty role and binding id
// 0.
struct Row {
  std::string name;
  std::vector<Bind> binds;
  PermissionCaller caller;
  std::string action;
  On target;
  std::optional<MemberInput> member;
  bool allowed;
  std::string reason;
  std::string role = {};
  int matched_bind = -1;  // index into binds
  On matched_on = On::none;
  bool inherited = false;
};

// Adds a soft-deleted project to the resources of the base fixture, so that tests can ask about
// something whose row was once valid.
class CoreTest : public test::PermissionTest {
 protected:
  // The base SetUp goes first because the project is created on top of it. The resource is read
  // before it is deleted, since gone_res_ must keep the type and business id that ref_of uses to
  // name it afterwards.
  void SetUp() override {
    PermissionTest::SetUp();
    types::Project gone = make_project("prj_gone", kOrg);
    gone_res_ = resource_of(types::kResourceTypeProject, gone.id, kOrg);
    check(infra::db::delete_resource(ctx_, db_, infra::db::unscoped, gone_res_.id));
  }
  // Any value other than project or task, including none, yields gone_res_. Expectations therefore
  // test for none and deleted before they take an id from here.
  const types::Resource& res(On on) const {
    return on == On::project ? project_res_ : on == On::task ? task_res_ : gone_res_;
  }
  ResourceRef ref_of(On on) const { return ref(res(on).type, res(on).biz_id); }
  types::Resource gone_res_;
};

// Builds the member a request is about. The role matters for rows that add or update a member;
// leaving and removing pass only the uin.
MemberInput target(std::uint64_t uin, std::string role = {}) { return {uin, std::nullopt, std::move(role)}; }

// Compares every field of the explained decision, so a row fails if the answer is right but the
// reason or the matched binding is not.
TEST_P(CoreTest, DecisionTable) {
  const PermissionCaller owner = member(kOwner), admin = member(kAdmin), mem = member(kMember),
                         viewer = member(kViewer);
  const std::vector<Bind> staff = {{On::project, kOwner, "owner"},
                                   {On::project, kAdmin, "admin"},
                                   {On::project, kMember, "member"},
                                   {On::project, kViewer, "viewer"}};
  // Appends to a copy of staff, so the shared list stays at four entries and the indexes used in
  // matched_bind hold: owner 0, admin 1, member 2, viewer 3. A second owner added here lands at
  // index 4.
  auto with = [&](std::vector<Bind> extra) {
    auto all = staff;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // Role and match are separate results. With viewer on the task and owner on the project, the
  // role is owner but the match is binding 0 on the task, so inherited is false. With only the
  // project binding, the same kind of question on the task matches binding 2 on the project and
  // inherited is true. The last-owner rows and the second-owner rows differ only in the extra
  // binding, which shows that the number of owners decides them.
  const std::vector<Row> rows = {
      {"soft-deleted resource", {{On::deleted, kOwner, "owner"}}, owner, "project:view", On::deleted, {}, false,
       "resource_not_found"},
      {"no binding anywhere", staff, member(kStranger), "project:view", On::project, {}, false, "no_binding"},
      {"viewer on the task, owner on the project",
       {{On::task, kOwner, "viewer"}, {On::project, kOwner, "owner"}}, owner, "task:delete", On::task, {}, true,
       "allowed", "owner", 0, On::task, false},
      {"project binding only, asked on its task", staff, mem, "task:update", On::task, {}, true, "allowed", "member",
       2, On::project, true},
      {"viewer asks project:view", staff, viewer, "project:view", On::project, {}, false, "policy_denied"},
      {"admin asks project:delete", staff, admin, "project:delete", On::project, {}, false, "policy_denied"},
      {"teammate bound as admin", {{On::project, 0, "admin", kTeammate}}, teammate(kTeammate), "project:update",
       On::project, {}, true, "allowed", "admin", 0, On::project, false},
      {"uin and teammate: looked up by uin alone", {{On::project, 0, "admin", kTeammate}},
       {kOrg, kStranger, kTeammate}, "project:view", On::project, {}, false, "no_binding"},
      // Member rules.
      {"admin removing itself", staff, admin, "project:member.delete", On::project, target(kAdmin), false,
       "member_context_denied"},
      {"admin adding an owner", staff, admin, "project:member.create", On::project, target(kStranger, "owner"),
       false, "member_context_denied"},
      {"admin adding a member", staff, admin, "project:member.create", On::project, target(kStranger, "member"),
       true, "allowed", "admin", 1, On::project},
      {"admin demoting an owner", staff, admin, "project:member.update", On::project, target(kOwner, "member"), false,
       "member_context_denied"},
      {"admin removing a member", staff, admin, "project:member.delete", On::project, target(kMember), true,
       "allowed", "admin", 1, On::project},
      {"admin leaving", staff, admin, "project:member.leave", On::project, target(kAdmin), true, "allowed", "admin",
       1, On::project},
      {"last owner leaving", staff, owner, "project:member.leave", On::project, target(kOwner), false,
       "member_context_denied"},
      {"last owner removed", staff, owner, "project:member.delete", On::project, target(kOwner), false,
       "member_context_denied"},
      {"last owner demoted", staff, owner, "project:member.update", On::project, target(kOwner, "admin"), false,
       "member_context_denied"},
      {"last owner kept owner", staff, owner, "project:member.update", On::project, target(kOwner, "owner"), true,
       "allowed", "owner", 0, On::project},
      {"second owner: leaving", with({{On::project, kOwner2, "owner"}}), owner, "project:member.leave", On::project,
       target(kOwner), true, "allowed", "owner", 0, On::project},
      {"second owner: removed", with({{On::project, kOwner2, "owner"}}), owner, "project:member.delete",
       On::project, target(kOwner), true, "allowed", "owner", 0, On::project},
      {"second owner: demoted", with({{On::project, kOwner2, "owner"}}), owner, "project:member.update",
       On::project, target(kOwner, "admin"), true, "allowed", "owner", 0, On::project},
      {"leaving names someone else", staff, mem, "project:member.leave", On::project, target(kViewer), false,
       "member_context_denied"},
      {"member leaving", staff, mem, "project:member.leave", On::project, target(kMember), true, "allowed", "member",
       2, On::project},
      {"member adding", staff, mem, "project:member.create", On::project, target(kStranger, "member"), false,
       "policy_denied"},
      {"member listing", staff, mem, "project:member.list", On::project, target(kOwner), true, "allowed", "member", 2,
       On::project},
      {"owner lists without input", staff, owner, "project:member.list", On::project, {}, true, "allowed", "owner", 0,
       On::project},
      {"admin lists without input", staff, admin, "project:member.list", On::project, {}, true, "allowed", "admin", 1,
       On::project},
      {"member lists without input", staff, mem, "project:member.list", On::project, {}, true, "allowed", "member", 2,
       On::project},
      {"viewer lists", staff, viewer, "project:member.list", On::project, {}, false, "policy_denied"},
      // A role outside the four is the effective role when alone, and grants nothing.
      {"unknown role on its own", {{On::project, kOwner, "curator"}}, owner, "project:view", On::project, {}, false,
       "policy_denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own transaction. Without the rollback at the end of the loop, bindings
    // such as the second owner's would still count in later rows.
    auto tx = db_.begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().message();
    // Filled in the same order as row.binds, so matched_bind can index it to find the id the
    // database assigned.
    std::vector<types::ResourceBinding> made;
    for (const auto& b : row.binds) made.push_back(bind(tx->db(), res(b.on).id, b.uin, b.role, b.assistant_id));
    // Built on the transaction's handle so that the core sees the bindings that are not committed.
    auto core = new_permission_core(tx->db());
    auto d = core->explain(ctx_, row.caller, row.action, ref_of(row.target), row.member);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->allowed, row.allowed);
    EXPECT_EQ(d->reason, row.reason);
    EXPECT_EQ(d->role, row.role);
    // A refusal still names the resource that was asked about. Only the deleted one reports 0,
    // because it was not found.
    EXPECT_EQ(d->resource_id, row.target == On::deleted ? 0 : res(row.target).id);
    EXPECT_EQ(d->matched_binding_id, row.matched_bind < 0 ? 0 : made[static_cast<std::size_t>(row.matched_bind)].id);
    EXPECT_EQ(d->matched_resource_id, row.matched_on == On::none ? 0 : res(row.matched_on).id);
    EXPECT_EQ(d->inherited, row.inherited);
    // The short form has to reach the same conclusion as the explained one, so the two paths
    // cannot drift apart.
    auto plain = core->can(ctx_, row.caller, row.action, ref_of(row.target), row.member);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->reason, d->reason);
    ASSERT_TRUE(tx->rollback());
  }
}

// A role name the system does not know is still returned by role resolution when nothing else is
// bound; refusing it is left to the policy lookup.
TEST_P(CoreTest, UnknownRoleIsChosenWhenAlone) {
  bind(task_res_.id, kOwner, "curator");
  auto core = new_permission_core(db_);
  auto alone = core->resolve_effective_role(ctx_, member(kOwner), task_res_);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(alone->role, "curator");
  // A stronger ancestor binding wins; the match stays the nearest binding.
  auto up = bind(project_res_.id, kOwner, "member");
  // The task now has "curator" directly and "member" through its project. The role comes from the
  // project, while resource still points to the task, so role and match come from different
  // bindings.
  auto both = core->resolve_effective_role(ctx_, member(kOwner), task_res_);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->role, "member");
  ASSERT_TRUE(both->resource);
  EXPECT_EQ(both->resource->id, task_res_.id);
  (void)up;
}

// A caller with organisation 0 is refused by can and explain before any lookup, even though its
// uin owns the project. The binding is there to show that the organisation, not a missing role,
// causes the refusal.
TEST_P(CoreTest, OrganisationZero) {
  bind(project_res_.id, kOwner, "owner");
  auto core = new_permission_core(db_);
  const PermissionCaller nobody{0, kOwner, 0};
  // Taken after the binding and the core are set up, so the comparison covers only the two
  // decisions.
  const int before = counter_->count();
  auto d = core->can(ctx_, nobody, "project:view", ref_of(On::project), {});
  auto e = core->explain(ctx_, nobody, "project:view", ref_of(On::project), {});
  ASSERT_TRUE(d && e);
  EXPECT_EQ(counter_->count(), before) << "decided without a statement";
  EXPECT_FALSE(d->allowed);
  EXPECT_EQ(d->reason, "org_mismatch");
  EXPECT_EQ(d->resource_id, 0u);
  EXPECT_EQ(e->reason, "org_mismatch");
  EXPECT_FALSE(e->inherited);

  const std::vector<Action> actions = {"project:view", "task:view"};
  const std::vector<ResourceRef> refs = {ref_of(On::project), ref_of(On::task)};
  // The batch reports a different reason from can for the same caller: resource_not_found for each
  // pair instead of org_mismatch. Callers that compare reasons must allow for both.
  auto batch = core->batch_can(ctx_, nobody, actions, refs, {});
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 2u);
  for (const auto& x : *batch) EXPECT_EQ(x.reason, "resource_not_found");
}

// Checks that results line up with their input pairs by position and that repeated resources are
// looked up once.
TEST_P(CoreTest, BatchKeepsInputOrderAndSharesLookups) {
  bind(project_res_.id, kAdmin, "admin");
  auto core = new_permission_core(db_);
  // The project is asked about at positions 0 and 2. The first pair costs 2 statements and the
  // task 4, so the total of 6 leaves none for the third pair; looking the project up again would
  // make it 8.
  const std::vector<Action> actions = {"project:view", "task:view", "project:delete"};
  const std::vector<ResourceRef> refs = {ref_of(On::project), ref_of(On::task), ref_of(On::project)};
  const int before = counter_->count();
  auto out = core->batch_can(ctx_, member(kAdmin), actions, refs, {});
  ASSERT_TRUE(out) << out.error().message();
  // The project: its resource and one binding; the task: its resource, its binding, the parent
  // and the parent's binding.
  EXPECT_EQ(counter_->count() - before, 6);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_TRUE((*out)[0].allowed);
  EXPECT_EQ((*out)[0].resource_id, project_res_.id);
  EXPECT_TRUE((*out)[1].allowed);
  EXPECT_EQ((*out)[1].resource_id, task_res_.id);
  // The task has no binding of its own, so the match must be the project one level up.
  EXPECT_EQ((*out)[1].matched_resource_id, project_res_.id);
  EXPECT_FALSE((*out)[2].allowed);
  EXPECT_EQ((*out)[2].reason, "policy_denied");

  // Nothing asked is a success with no results, not an error.
  auto empty = core->batch_can(ctx_, member(kAdmin), {}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Three actions against two refs. The call must fail as a whole instead of answering the pairs
  // that do line up.
  auto unequal = core->batch_can(ctx_, member(kAdmin), actions, std::span(refs).first(2), {});
  ASSERT_FALSE(unequal);
  EXPECT_EQ(unequal.error().message(), "actions and refs must have the same length");
}

// Uses the single lookup as the reference for the bulk one, over resources that are bound
// directly, through a parent, at both levels or not at all.
TEST_P(CoreTest, ManyRolesAtOnceMatchOneAtATime) {
  // A file under the project, a second project with a file, and a self-parented resource.
  types::Project other = make_project("prj_other", kOrg);
  types::Resource other_res = resource_of(types::kResourceTypeProject, other.id, kOrg);
  // Creates only the resource row, which is all that role resolution is asked about here; the
  // business id is just a number unique within the test.
  auto file_under = [&](const types::Resource& parent, std::uint64_t biz) {
    types::Resource r;
    r.org_id = kOrg;
    r.type = std::string(types::kResourceTypeFile);
    r.biz_id = biz;
    r.parent_resource_id = parent.id;
    r.parent_resource_path_ids = {parent.id};
    check(infra::db::create_resource(ctx_, db_, r));
    return r;
  };
  types::Resource f1 = file_under(project_res_, 501), f2 = file_under(other_res, 502);
  types::Resource loop;
  loop.org_id = kOrg;
  loop.type = std::string(types::kResourceTypeFile);
  loop.biz_id = 503;
  check(infra::db::create_resource(ctx_, db_, loop));
  // The id exists only after the insert, so the cycle needs a second save. Resolution must stop on
  // it and not follow the parent forever.
  loop.parent_resource_id = loop.id;
  check(sql::save(ctx_, db_, loop));
  bind(project_res_.id, kMember, "owner");
  bind(f1.id, kMember, "viewer");
  bind(f2.id, kMember, "admin");
  bind(loop.id, kMember, "member");
  auto core = new_permission_core(db_);
  const std::vector<types::Resource> all = {project_res_, task_res_, f1, f2, other_res, loop};
  auto many = core->resolve_effective_roles(ctx_, member(kMember), all);
  ASSERT_TRUE(many) << many.error().message();
  for (const auto& r : all) {
    auto one = core->resolve_effective_role(ctx_, member(kMember), r);
    ASSERT_TRUE(one) << one.error().message();
    // at() throws for a missing key, so this also requires an entry for every resource asked
    // about, including other_res, which has no binding.
    const auto& m = many->at(r.id);
    EXPECT_EQ(m.role, one->role) << r.id;
    EXPECT_EQ(m.binding ? m.binding->id : 0, one->binding ? one->binding->id : 0) << r.id;
    EXPECT_EQ(m.resource ? m.resource->id : 0, one->resource ? one->resource->id : 0) << r.id;
  }
  // Owner on the project outranks viewer on the file itself.
  EXPECT_EQ(many->at(f1.id).role, "owner");
  // The admin binding sits on f2, a child of this project. Roles pass from parent to child and not
  // back up, so the project has none.
  EXPECT_EQ(many->at(other_res.id).role, "");
}

// Runs every test above once per dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, CoreTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::adapter::permission
