/*
 * Exercises the department service through its public operations, each test once on postgres and
 * once on sqlite. The fixture makes one organisation with its creator and a service over the same
 * database handle. Tests mostly act as that creator, and put rows in directly where the service is
 * not the way to get them, such as another organisation's department or a member link. Messages
 * are compared as literal text, so rewording one in the service breaks a test here.
 */
#include "adapter/department.hpp"

#include <gtest/gtest.h>

#include "adapter/test_support.hpp"

namespace malvoss::adapter {
namespace {

using account::CreateDepartmentInput;
using account::UpdateDepartmentInput;

class DepartmentIntegration : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Fills `org_` through the pointer, so `org_.id` is set before `create()` or a test reads it.
    creator_ = make_org_with_creator("acme", &org_);
    svc_ = new_department(db_);
  }

  // Parent 0 makes a top-level department and sort 0 asks for the default. A failure is recorded
  // without stopping the test, and an empty department with no usable id comes back. The streamed
  // message is evaluated only when the check fails, which is why `d.error()` may stand there.
  account::Department create(const std::string& name, std::uint64_t parent = 0, std::uint64_t sort = 0) {
    auto d = svc_->create_department(as(creator_.caller), CreateDepartmentInput{name, parent, sort, org_.id});
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(account::Department{});
  }
  // Reads the department again, so the chain is the stored one and not a copy from an earlier
  // result. Ids run from the top-level ancestor down to the direct parent.
  std::vector<std::uint64_t> chain_of(std::uint64_t id) {
    auto d = svc_->get_department(as(creator_.caller), id);
    EXPECT_TRUE(d) << d.error().message();
    return d ? d->parent_ids : std::vector<std::uint64_t>{};
  }

  test::Member creator_;
  types::Organization org_;
  std::shared_ptr<const account::DepartmentRepository> svc_;
};

TEST_P(DepartmentIntegration, ChainsFollowTheTreeThroughMoves) {
  const auto a = create(" A ");
  EXPECT_EQ(a.name, "A");
  // The name was trimmed, and the sort of 0 that `create()` passed was stored as 1000.
  EXPECT_EQ(a.sort, 1000u);
  const auto b = create("B", a.id, 7);
  EXPECT_EQ(b.sort, 7u);
  const auto c = create("C", b.id);
  EXPECT_EQ(b.parent_ids, (std::vector<std::uint64_t>{a.id}));
  EXPECT_EQ(c.parent_ids, (std::vector<std::uint64_t>{a.id, b.id}));

  const auto ctx = as(creator_.caller);
  // A is the ancestor of C, so moving A under C, or under itself, would close a loop. Both must be
  // refused with the same text, and the chain read afterwards shows that nothing moved.
  for (std::uint64_t parent : {c.id, a.id}) {
    auto moved = svc_->update_department(ctx, a.id, UpdateDepartmentInput{.parent_id = parent});
    EXPECT_EQ(test::err_text(moved), "部门父级设置形成循环") << parent;
  }
  EXPECT_EQ(chain_of(c.id), (std::vector<std::uint64_t>{a.id, b.id}));

  // An explicit 0 makes B top level. Only B is updated, yet C's chain must shrink from {A, B} to
  // {B}, because every department below a moved one stores its ancestors too.
  auto top = svc_->update_department(ctx, b.id, UpdateDepartmentInput{.parent_id = 0});
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->parent_id, 0u);
  EXPECT_TRUE(top->parent_ids.empty());
  EXPECT_EQ(chain_of(c.id), (std::vector<std::uint64_t>{b.id}));

  // And back under A: the whole subtree follows again.
  ASSERT_TRUE(svc_->update_department(ctx, b.id, UpdateDepartmentInput{.parent_id = a.id}));
  EXPECT_EQ(chain_of(c.id), (std::vector<std::uint64_t>{a.id, b.id}));

  EXPECT_EQ(test::err_text(svc_->create_department(ctx, CreateDepartmentInput{"D", 99999, 0, org_.id})),
            "父部门不存在");
}

TEST_P(DepartmentIntegration, NamesStayUniqueInTheOrganisation) {
  const auto ctx = as(creator_.caller);
  const auto a = create("A");
  const auto b = create("B", a.id);

  // Trimmed, this is the name B already has: the uniqueness check must not count the department
  // itself as a clash.
  auto same = svc_->update_department(ctx, b.id, UpdateDepartmentInput{.name = " B "});
  EXPECT_TRUE(same) << same.error().message();
  // B lies under A and A is top level, so the refusal shows that names are unique across the
  // organisation and not just among siblings.
  auto taken = svc_->update_department(ctx, b.id, UpdateDepartmentInput{.name = "A"});
  ASSERT_FALSE(taken);
  // Raised inside the transaction, it comes out as the value itself.
  EXPECT_TRUE(taken.error().same(account::ErrInvalidArg));
  EXPECT_TRUE(taken.error().is(account::accounterror::ErrInvalidArg));
  EXPECT_FALSE(svc_->create_department(ctx, CreateDepartmentInput{"A", 0, 0, org_.id}));
  EXPECT_TRUE(
      svc_->create_department(ctx, CreateDepartmentInput{"  ", 0, 0, org_.id}).error().same(account::ErrInvalidArg));

  // Deletion is soft, so B's row still holds its name in the unique index while the service's own
  // check sees live rows only. Creating B again therefore passes that check and fails in the
  // database, with a unique violation in place of ErrInvalidArg.
  ASSERT_TRUE(svc_->delete_department(ctx, b.id));
  auto again = svc_->create_department(ctx, CreateDepartmentInput{"B", a.id, 0, org_.id});
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().is(account::ErrInvalidArg)) << again.error().message();
  EXPECT_TRUE(sql::is_unique_violation(again.error())) << again.error().message();
}

TEST_P(DepartmentIntegration, OnlyLeavesAreDeletedAndTheirLinksStay) {
  const auto ctx = as(creator_.caller);
  const auto a = create("A");
  const auto b = create("B", a.id);
  // Written straight to the table, with the membership id as `uin`, since the two are the same
  // number.
  types::MemberDepartment link;
  link.uin = creator_.membership.id;
  link.org_id = org_.id;
  link.department_id = b.id;
  ASSERT_TRUE(sql::create(ctx_, db_, link));

  // Lonely has no children, but it is top level and so cannot be deleted.
  const auto lonely = create("Lonely");
  EXPECT_EQ(test::err_text(svc_->delete_department(ctx, lonely.id)), "禁止删除根部门");
  ASSERT_TRUE(svc_->delete_department(ctx, b.id));
  EXPECT_TRUE(svc_->get_department(ctx, b.id).error().same(account::ErrInvalidArg));
  // The link must outlive its department: still one row, with no deletion time.
  auto links = sql::find<types::MemberDepartment>(ctx_, db_);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_FALSE((*links)[0].deleted_at.has_value());

  const auto c = create("C", a.id);
  create("D", c.id);
  EXPECT_EQ(test::err_text(svc_->delete_department(ctx, c.id)), "部门下存在子部门");
  EXPECT_EQ(test::err_text(svc_->delete_department(ctx, 0)), "id不能为空");
}

TEST_P(DepartmentIntegration, CallerAndOrganisationRules) {
  types::Organization other;
  const auto outsider = make_org_with_creator("other", &other);
  const auto theirs = make_department(other.id, "Theirs");
  const auto ours = create("Ours");

  // The calls run while the array is being initialised, so all seven results exist before the
  // first check. Creation without an organisation is refused although the caller has one: the
  // service does not fill it in from the caller.
  struct Case {
    std::string name;
    platform::Result<account::Department> got;
    const platform::Error& want;
  } cases[] = {
      {"no caller", svc_->get_department(ctx_, ours.id), account::ErrLoginRequired},
      {"no organisation", svc_->get_department(as(test::caller_of(creator_.membership.id, 0)), ours.id),
       account::ErrOrgIDRequired},
      {"another organisation's department", svc_->get_department(as(creator_.caller), theirs.id),
       account::ErrPermissionDenied},
      {"creation for another organisation",
       svc_->create_department(as(creator_.caller), CreateDepartmentInput{"X", 0, 0, other.id}),
       account::ErrPermissionDenied},
      {"creation without organisation", svc_->create_department(as(creator_.caller), CreateDepartmentInput{"X"}),
       account::ErrOrgIDRequired},
      {"parent of another organisation",
       svc_->create_department(as(creator_.caller), CreateDepartmentInput{"X", theirs.id, 0, org_.id}),
       account::ErrPermissionDenied},
      {"moved to another organisation",
       svc_->update_department(as(creator_.caller), ours.id, UpdateDepartmentInput{.org_id = other.id}),
       account::ErrPermissionDenied},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().same(c.want)) << c.name << ": " << c.got.error().message();
  }
  // Naming the organisation the department is already in is accepted, while an explicit 0 is
  // refused with a text of its own.
  auto kept = svc_->update_department(as(creator_.caller), ours.id, UpdateDepartmentInput{.org_id = org_.id});
  EXPECT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(test::err_text(svc_->update_department(as(creator_.caller), ours.id, UpdateDepartmentInput{.org_id = 0})),
            "组织ID不能为空");
}

TEST_P(DepartmentIntegration, ListPagesAndFilters) {
  const auto ctx = as(creator_.caller);
  const auto eng = create("Engineering");
  create("Sales");
  create("Platform Engineering", eng.id);
  // Belongs to another organisation, so none of the totals below may include it.
  make_department(make_org("x").id, "Engineering Elsewhere");

  // A limit of 151 is over the maximum of 150 and falls back to 10 instead of being cut to 150,
  // while `list_all` overrides the requested 5 with 150. The trimmed keyword finds Engineering and
  // Platform Engineering, the exact name only the first; top level leaves out Platform
  // Engineering.
  struct Case {
    std::string name;
    account::ListDepartmentInput in;
    std::int64_t want_total, want_limit;
  } cases[] = {
      {"limit 0 uses 10", {}, 3, 10},
      {"limit 151 uses 10",
       [] {
         account::ListDepartmentInput i;
         i.limit = 151;
         return i;
       }(),
       3, 10},
      {"list all uses 150",
       [] {
         account::ListDepartmentInput i;
         i.limit = 5;
         i.list_all = true;
         return i;
       }(),
       3, 150},
      {"keyword inside the name",
       [] {
         account::ListDepartmentInput i;
         i.keyword = " Engineering ";
         return i;
       }(),
       2, 10},
      {"exact name",
       [] {
         account::ListDepartmentInput i;
         i.name = "Engineering";
         return i;
       }(),
       1, 10},
      {"top level",
       [] {
         account::ListDepartmentInput i;
         i.parent_id = 0;
         return i;
       }(),
       2, 10},
  };
  for (const auto& c : cases) {
    auto got = svc_->list_department(ctx, c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->total, c.want_total) << c.name;
    EXPECT_EQ(got->limit, c.want_limit) << c.name;
    // Each total here is below its limit, so one page has to hold every match.
    EXPECT_EQ(static_cast<std::int64_t>(got->items.size()), c.want_total) << c.name;
  }
  account::ListDepartmentInput foreign;
  foreign.org_id = org_.id + 100;
  EXPECT_EQ(test::err_text(svc_->list_department(ctx, foreign)), "permission denied");
}

INSTANTIATE_TEST_SUITE_P(Dialects, DepartmentIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::adapter
