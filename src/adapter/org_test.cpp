/*
 * Drives the organisation repository against a real database and checks both what it answers and
 * what it leaves in the tables. The fixture seeds one organisation with its creator and builds the
 * service over the same handle the tests read with, so a test acts through svc_ under a caller's
 * context and then queries rows directly with ctx_. A fake worker provisioner stands in for
 * deployment and can be told to fail late. Refusals are matched by error identity or by exact
 * message text, so rewording a message breaks tests here.
 */
#include "adapter/org.hpp"

#include <gtest/gtest.h>

#include "adapter/test_support.hpp"
#include "infra/db/user_org_dao.hpp"

namespace malvoss::adapter {
namespace {

namespace sql = platform::sql;
using account::CreateOrgInput;
using account::CreateOrgMemberInput;
using account::UpdateOrgInput;
using account::UpdateOrgMemberInput;

// Writes the default worker through the handle it is given, then answers as told.
struct FakeProvisioner : account::WorkerProvisioner {
  // Empty means success. A test may set it after the service is built, because the service and the
  // fixture share this object.
  std::optional<platform::Error> fail_with;
  Result<types::WorkerDeployment> ensure_default_worker_for_org(const Context& ctx, const sql::Db& db,
                                                                std::uint64_t org_id,
                                                                std::uint64_t owner_uin) const override {
    // The fields derive from the two ids so that rows stay distinct per organisation: org 7 with
    // owner 3 gives "wrk_7", assistant 70 and "worker-7-3".
    types::WorkerDeployment d;
    d.public_id = "wrk_" + std::to_string(org_id);
    d.org_id = org_id;
    d.digital_assistant_id = org_id * 10;
    d.worker_id = 1;
    d.deployment_name = "worker-" + std::to_string(org_id) + "-" + std::to_string(owner_uin);
    // Writing through the passed handle puts the row in the caller's transaction. Using another
    // handle would leave the row behind after a rollback.
    if (auto st = sql::create(ctx, db, d); !st) return platform::fail(st.error());
    // Checked after the insert on purpose: a failure before it would leave nothing to roll back,
    // and the transaction test would prove nothing.
    if (fail_with) return platform::fail(*fail_with);
    return d;
  }
};

// Gives each test a fresh service with one seeded organisation, "acme", and its creator. The seed
// is made by the base class helpers rather than by create_org, so it adds no worker row and the
// provisioner is first called by the tests themselves.
class OrgIntegration : public test::AccountTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the helpers and new_org below work on db_.
    AccountTest::SetUp();
    creator_ = make_org_with_creator("acme", &org_);
    provisioner_ = std::make_shared<FakeProvisioner>();
    svc_ = new_org(db_, provisioner_);
  }

  template <class T>
  std::int64_t rows() {
    // A failed count becomes -1, which cannot equal a literal count expected by a test.
    return sql::count<T>(ctx_, db_).value_or(-1);
  }
  std::vector<types::MemberDepartment> links_of(std::uint64_t uin) {
    auto q = sql::where("uin = ?", {uin});
    // Ordering by id gives the links in the order they were inserted, which lets tests say which
    // department came first and so should be primary.
    q.order = "id ASC";
    // A failed read looks like no links, so callers check the size before they index.
    return sql::find<types::MemberDepartment>(ctx_, db_, q).value_or(std::vector<types::MemberDepartment>{});
  }
  CreateOrgMemberInput new_member(std::string name, std::string phone, std::vector<std::uint64_t> depts) {
    // user_id and org_id stay unset: this is the input for adding somebody by phone, and the
    // organisation is then taken from the caller.
    CreateOrgMemberInput in;
    in.name = std::move(name);
    in.phone = std::move(phone);
    in.department_ids = std::move(depts);
    return in;
  }

  test::Member creator_;
  types::Organization org_;
  // Held by its concrete type so that a test can reach fail_with, which the provisioner interface
  // does not offer.
  std::shared_ptr<FakeProvisioner> provisioner_;
  std::shared_ptr<const account::OrgRepository> svc_;
};

TEST_P(OrgIntegration, CreateOrgMakesRootDepartmentAndWorkerInOneTransaction) {
  const auto ctx = as(creator_.caller);
  // The blanks around name and code are there to show that both are trimmed before they are
  // stored.
  auto made = svc_->create_org(ctx, CreateOrgInput{.name = "  New Co ", .code = " newco "});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "New Co");
  EXPECT_EQ(made->code, "newco");
  EXPECT_EQ(made->type, "company");
  EXPECT_EQ(made->status, "active");
  EXPECT_TRUE(made->public_id.starts_with("org_"));
  // The answer is looked up again by public id because the checks below need the row's numeric id
  // and its created_by_uin.
  auto org = sql::first<types::Organization>(ctx_, db_, sql::where("public_id = ?", {made->public_id}));
  // Two conditions in one: the query succeeded, and it found a row.
  ASSERT_TRUE(org && *org);
  // The uin recorded as creator is the id of the caller's membership, not the id of the user.
  EXPECT_EQ((*org)->created_by_uin, creator_.membership.id);
  auto root = sql::find<types::Department>(ctx_, db_, sql::where("org_id = ?", {(*org)->id}));
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "New Co");
  EXPECT_EQ((*root)[0].parent_id, 0u);
  EXPECT_EQ((*root)[0].sort, 1000u);
  EXPECT_EQ(rows<types::WorkerDeployment>(), 1);
  EXPECT_EQ(rows<types::UserOrg>(), 1);  // no membership for the creator

  // Baseline for the rollback check further down. It also covers the two refused calls that
  // follow, as neither may add an organisation.
  const auto orgs = rows<types::Organization>();
  // The trimmed code "newco" is already taken, so a different name does not help.
  auto again = svc_->create_org(ctx, CreateOrgInput{.name = "Other", .code = "newco"});
  EXPECT_TRUE(again.error().same(account::ErrInvalidArg)) << test::err_text(again);
  EXPECT_TRUE(svc_->create_org(ctx, CreateOrgInput{.name = " ", .code = "x"}).error().same(account::ErrInvalidArg));

  // The provisioner fails after writing: its rows go with the organisation.
  const auto departments = rows<types::Department>();
  provisioner_->fail_with = platform::Error::make("launcher down");
  auto failed = svc_->create_org(ctx, CreateOrgInput{.name = "Doomed", .code = "doomed"});
  // The cause keeps its text behind a prefix that names the step, and the next check still
  // recognises the original error beneath that prefix.
  EXPECT_EQ(test::err_text(failed), "ensure default worker deployment: launcher down");
  EXPECT_TRUE(failed.error().is(*provisioner_->fail_with));
  EXPECT_EQ(rows<types::Organization>(), orgs);
  EXPECT_EQ(rows<types::Department>(), departments);
  // The fake had inserted a second worker before it failed, so a count of 1 shows that its write
  // was undone along with the organisation and its root department.
  EXPECT_EQ(rows<types::WorkerDeployment>(), 1);

  // ctx_ carries no caller, unlike the contexts made by as().
  auto no_caller = svc_->create_org(ctx_, CreateOrgInput{.name = "A", .code = "a"});
  EXPECT_TRUE(no_caller.error().same(account::ErrLoginRequired));
}

TEST_P(OrgIntegration, UpdateAndDeleteOnlyTheCallersOrganisation) {
  const auto ctx = as(creator_.caller);
  types::Organization other;
  make_org_with_creator("other", &other);
  // Fields left out of UpdateOrgInput are absent rather than empty, so this changes the logo and
  // leaves the name alone.
  auto logo = svc_->update_org(ctx, org_.public_id, UpdateOrgInput{.logo = " https://cdn/x.png "});
  ASSERT_TRUE(logo) << logo.error().message();
  EXPECT_EQ(logo->logo, "https://cdn/x.png");

  EXPECT_EQ(test::err_text(svc_->update_org(ctx, org_.public_id, UpdateOrgInput{.name = "  "})), "组织名称不可为空");
  // A present empty logo clears the stored one, while a blank name was refused just above. The
  // code is not given and therefore stays "acme".
  auto cleared = svc_->update_org(ctx, org_.public_id, UpdateOrgInput{.name = " Acme ", .logo = ""});
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(cleared->name, "Acme");
  EXPECT_EQ(cleared->logo, "");
  EXPECT_EQ(cleared->code, "acme");

  // Writing to an organisation that exists but belongs to others is a permission error, while an
  // unknown id is not found. Reads differ: get_org reports both as not found.
  auto foreign = svc_->update_org(ctx, other.public_id, UpdateOrgInput{.name = "Mine"});
  EXPECT_TRUE(foreign.error().same(account::ErrPermissionDenied)) << test::err_text(foreign);
  EXPECT_TRUE(svc_->delete_org(ctx, other.public_id).error().same(account::ErrPermissionDenied));
  // Reads the row straight from the table to show that neither the refused update nor the refused
  // delete touched it.
  auto still = sql::first<types::Organization>(ctx_, db_, sql::where("id = ?", {other.id}));
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->name, "Org other");
  EXPECT_TRUE(svc_->update_org(ctx, "org_none", UpdateOrgInput{}).error().same(account::ErrOrgNotFound));
  // A blank id is treated like a missing one, before any lookup could report it as not found.
  EXPECT_TRUE(svc_->update_org(ctx, " ", UpdateOrgInput{}).error().same(account::ErrOrgIDRequired));
}

TEST_P(OrgIntegration, OtherTenantsStayHidden) {
  const auto ctx = as(creator_.caller);
  types::Organization other;
  auto outsider = make_org_with_creator("other", &other);
  // Shared with the outsider through the creator's user: visible to both.
  types::Organization shared = make_org("shared");
  // A second membership of the same user. The caller's context still names the membership in
  // "acme", so seeing "shared" depends on the user and not on the current membership.
  join(creator_.user, shared.id);
  // Created by the caller, without a membership.
  auto mine = svc_->create_org(ctx, CreateOrgInput{.name = "Mine", .code = "mine"});
  ASSERT_TRUE(mine);

  // By id or by code, a foreign organisation gives the same answer as one that does not exist, so
  // a caller cannot tell the two apart.
  EXPECT_TRUE(svc_->get_org(ctx, other.public_id, "").error().same(account::ErrOrgNotFound));
  EXPECT_TRUE(svc_->get_org(ctx, "", "other").error().same(account::ErrOrgNotFound));
  EXPECT_TRUE(svc_->get_org(ctx, "", "").error().same(account::ErrInvalidArg));
  // One code for each way to see an organisation: the current membership, another membership of
  // the same user, and having created it.
  for (const auto& code : {"acme", "shared", "mine"}) {
    auto got = svc_->get_org(ctx, "", code);
    EXPECT_TRUE(got) << code << ": " << test::err_text(got);
  }

  account::ListOrgsInput all;
  all.list_all = true;
  auto list = svc_->list_orgs(ctx, all);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> codes;
  for (const auto& o : list->items) codes.push_back(o.code);
  // The order is newest first. "other" was created between "acme" and "shared", so its absence
  // comes from filtering and not from its place in the list.
  EXPECT_EQ(codes, (std::vector<std::string>{"mine", "shared", "acme"}));
  EXPECT_EQ(list->total, 3);
  // list_all raises the page limit to 150, whereas the keyword query below, without it, gets the
  // default of 10.
  EXPECT_EQ(list->limit, 150);

  account::ListOrgsInput keyword;
  keyword.keyword = "sha";
  list = svc_->list_orgs(ctx, keyword);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->total, 1);
  EXPECT_EQ(list->limit, 10);

  // The same input under the other caller yields one organisation, since joining creator_.user to
  // "shared" gave the outsider no membership there.
  list = svc_->list_orgs(as(outsider.caller), all);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].code, "other");
}

TEST_P(OrgIntegration, NewMembersByPhoneWithDepartments) {
  const auto ctx = as(creator_.caller);
  const auto d3 = make_department(org_.id, "Three");
  const auto d5 = make_department(org_.id, "Five");
  const auto foreign = make_department(make_org("x").id, "Foreign");

  // A member without a managing role, used to show that valid input is still refused for lack of
  // permission.
  auto plain = add_member(org_, "plain");
  auto refused = svc_->create_org_member(as(plain.caller), new_member("Ann", "13800138000", {d3.id}));
  EXPECT_TRUE(refused.error().same(account::ErrPermissionDenied)) << test::err_text(refused);

  // Each row breaks one rule. "+8610800138000" loses its prefix and leaves 10800138000, whose
  // second digit is not accepted. A list of just {0} counts as empty because zeros are dropped. A
  // department of another organisation and an unknown one get different messages, even when the
  // first id in the list is valid.
  struct Case {
    std::string phone;
    std::vector<std::uint64_t> depts;
    std::string want_err;
  } bad[] = {
      {"   ", {d3.id}, "手机号不能为空"},
      {"12800138000", {d3.id}, "手机号格式不正确"},
      {"+8610800138000", {d3.id}, "手机号格式不正确"},
      {"13800138000", {0}, "部门ID列表不能为空"},
      {"13800138000", {d3.id, foreign.id}, "部门不属于该组织"},
      {"13800138000", {d3.id, 999999}, "部门不存在"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(test::err_text(svc_->create_org_member(ctx, new_member("Ann", c.phone, c.depts))), c.want_err) << c.phone;
  }
  // The two users are the creator and "plain", so none of the refused calls left a user behind.
  EXPECT_EQ(rows<types::User>(), 2);

  auto ann = svc_->create_org_member(ctx, new_member(" Ann ", " +86 13800138000 ", {0, d3.id, d3.id, d5.id}));
  ASSERT_FALSE(ann) << "a blank inside the number is not trimmed away";
  // Normalising happens in steps: outer blanks go, then the +86 prefix, which leaves 13800138000.
  // The departments {0, d3, d3, d5} become {d3, d5}, with the zero dropped and the repeat merged.
  ann = svc_->create_org_member(ctx, new_member(" Ann ", " +8613800138000 ", {0, d3.id, d3.id, d5.id}));
  ASSERT_TRUE(ann) << ann.error().message();
  EXPECT_EQ(ann->user_phone, "13800138000");
  EXPECT_EQ(ann->user_name, "Ann");
  EXPECT_EQ(ann->org_id, org_.public_id);
  EXPECT_TRUE(ann->is_default);  // her first membership
  ASSERT_EQ(ann->departments.size(), 2u);
  const auto links = links_of(ann->id);
  ASSERT_EQ(links.size(), 2u);
  // The first department kept becomes the primary one, so the order in the input matters.
  EXPECT_EQ(links[0].department_id, d3.id);
  EXPECT_TRUE(links[0].is_primary);
  EXPECT_EQ(links[1].department_id, d5.id);
  EXPECT_FALSE(links[1].is_primary);

  // Written without the plus sign, the number still normalises to 13800138000 and collides with
  // Ann's membership.
  EXPECT_EQ(test::err_text(svc_->create_org_member(ctx, new_member("Again", "8613800138000", {d3.id}))),
            "手机号已存在于该组织");

  // A user who already belongs elsewhere keeps its name and gets a membership that is not default.
  types::Organization other;
  auto elsewhere = make_org_with_creator("other", &other);
  auto existing = make_user("Bo", "13900139000");
  join(existing, other.id, true);
  // The phone matches an existing user, so the name in the input is ignored and Bo is not renamed.
  auto bo = svc_->create_org_member(ctx, new_member("Renamed", "13900139000", {d5.id}));
  ASSERT_TRUE(bo) << bo.error().message();
  EXPECT_FALSE(bo->is_default);
  EXPECT_EQ(bo->user_name, "Bo");
}

TEST_P(OrgIntegration, ExistingUsersAndMemberUpdates) {
  const auto ctx = as(creator_.caller);
  const auto d3 = make_department(org_.id, "Three");
  const auto d5 = make_department(org_.id, "Five");
  auto lone = make_user("lone");

  // Adding by user id needs neither phone, name nor departments, but unlike the phone form it does
  // need org_id, as the empty case below shows.
  CreateOrgMemberInput existing;
  existing.user_id = lone.public_id;
  existing.org_id = org_.public_id;
  auto added = svc_->create_org_member(ctx, existing);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->user_id, lone.public_id);
  // This is the user's first membership and still not the default one. The phone form differs
  // there: Ann's first membership became default.
  EXPECT_FALSE(added->is_default);
  EXPECT_EQ(test::err_text(svc_->create_org_member(ctx, existing)), "组织成员已存在");
  existing.org_id = "";
  EXPECT_EQ(test::err_text(svc_->create_org_member(ctx, existing)), "org_id is required");
  // The shared input has to be repaired before the next case, or the missing org_id would be
  // reported instead of the unknown user.
  existing.org_id = org_.public_id;
  existing.user_id = "usr_nobody";
  EXPECT_EQ(test::err_text(svc_->create_org_member(ctx, existing)), "用户不存在");

  const std::uint64_t id = added->id;
  // An update refuses repeated departments, whereas creating a member merges them.
  EXPECT_EQ(test::err_text(svc_->update_org_member(ctx, id, UpdateOrgMemberInput{.department_ids = {{d3.id, d3.id}}})),
            "部门ID重复");
  EXPECT_EQ(test::err_text(svc_->update_org_member(ctx, id, UpdateOrgMemberInput{.department_ids = {{}}})),
            "部门ID列表不可为空");
  // Zeros are dropped first, so {0} ends up as an empty list and gets the same message.
  EXPECT_EQ(test::err_text(svc_->update_org_member(ctx, id, UpdateOrgMemberInput{.department_ids = {{0}}})),
            "部门ID列表不可为空");
  // Changes the membership, the user's name and the links in one call. The 0 is skipped, which
  // makes d5 the first department kept and therefore primary.
  auto updated = svc_->update_org_member(
      ctx, id, UpdateOrgMemberInput{.is_default = true, .name = " Lone ", .department_ids = {{0, d5.id}}});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_TRUE(updated->is_default);
  EXPECT_EQ(updated->user_name, "Lone");
  auto links = links_of(id);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].department_id, d5.id);
  EXPECT_TRUE(links[0].is_primary);

  // Absent department_ids keep the links.
  ASSERT_TRUE(svc_->update_org_member(ctx, id, UpdateOrgMemberInput{.is_default = false}));
  EXPECT_EQ(links_of(id).size(), 1u);
  auto plain = add_member(org_, "plain");
  EXPECT_TRUE(svc_->update_org_member(as(plain.caller), id, UpdateOrgMemberInput{.is_default = true})
                  .error()
                  .same(account::ErrPermissionDenied));

  // GetOrgMember: the id wins over the uin; a uin of another organisation is not found.
  auto by_id = svc_->get_org_member(ctx, id, creator_.membership.id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->uin, id);
  // An id of 0 means not given, and the lookup falls back to the uin.
  auto by_uin = svc_->get_org_member(ctx, 0, creator_.membership.id);
  ASSERT_TRUE(by_uin);
  EXPECT_EQ(by_uin->user_id, creator_.user.public_id);
  types::Organization other;
  auto outsider = make_org_with_creator("other", &other);
  EXPECT_EQ(test::err_text(svc_->get_org_member(ctx, 0, outsider.membership.id)), "组织成员不存在");
  // The same outsider looked up by id is a permission error rather than not found, so the two ways
  // of asking must be kept apart.
  EXPECT_TRUE(svc_->get_org_member(ctx, outsider.membership.id, 0).error().same(account::ErrPermissionDenied));
  EXPECT_EQ(test::err_text(svc_->get_org_member(ctx, 0, 0)), "id或uin不能为空");

  // Being a member is not enough, and zero ids or an unknown organisation answer false rather than
  // fail. The calls use ctx_, which has no caller, so the answer rests on the two ids alone.
  struct Creator {
    std::uint64_t org, uin;
    bool want;
  } creators[] = {{org_.id, creator_.membership.id, true},
                  {org_.id, plain.membership.id, false},
                  {0, 0, false},
                  {999999, creator_.membership.id, false}};
  for (const auto& c : creators) {
    auto got = svc_->is_org_creator(ctx_, c.org, c.uin);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.org << "/" << c.uin;
  }
}

TEST_P(OrgIntegration, ListOrgMembersFiltersBySubtree) {
  const auto ctx = as(creator_.caller);
  const auto top = make_department(org_.id, "Top");
  // The last argument lists the ancestors from the top down, and the one before it is the direct
  // parent. Both must agree for the subtree filter to find the department.
  const auto mid = make_department(org_.id, "Mid", top.id, {top.id});
  const auto leaf = make_department(org_.id, "Leaf", mid.id, {top.id, mid.id});
  const auto aside = make_department(org_.id, "Aside");
  // Writes the link row directly, because add_member takes no departments.
  auto link = [&](std::uint64_t uin, std::uint64_t dept) {
    types::MemberDepartment l;
    l.uin = uin;
    l.org_id = org_.id;
    l.department_id = dept;
    // On failure ASSERT_TRUE returns from the lambda alone and the test runs on, so a missing link
    // shows up later as a wrong list.
    ASSERT_TRUE(sql::create(ctx_, db_, l));
  };
  auto in_leaf = add_member(org_, "in_leaf");
  auto in_mid = add_member(org_, "in_mid");
  auto in_aside = add_member(org_, "in_aside");
  link(in_leaf.membership.id, leaf.id);
  link(in_mid.membership.id, mid.id);
  link(in_aside.membership.id, aside.id);
  // Joined to the organisation like the others but recognised by its email. The lists below must
  // leave this account out.
  auto admin = make_user("admin", "", std::string(infra::db::kBuiltinAdminEmail));
  join(admin, org_.id);
  add_member(make_org("other"), "stranger");

  auto names = [&](const account::ListOrgMembersInput& in) {
    std::vector<std::string> out;
    auto got = svc_->list_org_members(ctx, in);
    EXPECT_TRUE(got) << got.error().message();
    if (got) {
      for (const auto& m : got->items) out.push_back(m.user_name);
      // Compares the total with the items on this page, which holds as long as the result fits on
      // one page.
      EXPECT_EQ(got->total, static_cast<std::int64_t>(out.size()));
    }
    return out;
  };
  account::ListOrgMembersInput all;
  // Newest membership first, without the built-in admin and without the member of the other
  // organisation.
  EXPECT_EQ(names(all), (std::vector<std::string>{"in_aside", "in_mid", "in_leaf", "creator_acme"}));
  // An unknown user id drops the filter instead of matching nobody, so the four members come back.
  account::ListOrgMembersInput unknown_user;
  unknown_user.user_id = "usr_nobody";
  EXPECT_EQ(names(unknown_user).size(), 4u);
  account::ListOrgMembersInput one_user;
  one_user.user_id = in_mid.user.public_id;
  EXPECT_EQ(names(one_user), (std::vector<std::string>{"in_mid"}));
  account::ListOrgMembersInput subtree;
  // The filter takes the department itself and what lies below it: mid and leaf match, aside does
  // not. A department_id of 0 means no filter.
  subtree.department_id = mid.id;
  EXPECT_EQ(names(subtree), (std::vector<std::string>{"in_mid", "in_leaf"}));
  subtree.department_id = 0;
  EXPECT_EQ(names(subtree).size(), 4u);

  account::ListOrgMembersInput foreign;
  // An organisation id other than the caller's own is refused outright rather than answered with
  // an empty list.
  foreign.org_id = org_.id + 100;
  EXPECT_TRUE(svc_->list_org_members(ctx, foreign).error().same(account::ErrPermissionDenied));
}

// Runs the six tests once per dialect, twelve runs in all, with the dialect in the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, OrgIntegration, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::adapter
