/*
 * Runs the account queries for organisations, users, memberships and departments against a real
 * database, once per SQL dialect. For each integration test the fixture opens the database,
 * creates the tables, installs a sink that collects warnings and inserts one small set of rows,
 * some of them deleted again. The tests then compare listings, lookups and counts with
 * expectations built from the ids of those rows. Most checks are table-driven, so a new case is
 * usually one more row. Changing the seed shifts expected names, totals and counts in several
 * tests at once.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "infra/db/department_dao.hpp"
#include "infra/db/log.hpp"
#include "infra/db/organization_dao.hpp"
#include "infra/db/rel_user_org_department_dao.hpp"
#include "infra/db/test_support.hpp"
#include "infra/db/user_dao.hpp"
#include "infra/db/user_org_dao.hpp"

namespace malvoss::infra::db {
namespace {

using types::Department;
using types::MemberDepartment;
using types::Organization;
using types::PageQuery;
using types::User;
using types::UserOrg;

// The country code goes only when the digits are longer than 11: "+86 138-0013-8000" has 13 digits
// and loses its 86, while "86 1380013" has 9 and keeps it.
TEST(PhoneSearchDigitsTest, KeepsDecimalDigitsAndDropsTheCountryCode) {
  struct Case {
    const char* keyword;
    const char* want;
  } cases[] = {
      {"1-2-3", "123"},
      {"ab12", "12"},
      {"+86 138-0013-8000", "13800138000"},
      {"86 1380013", "861380013"},          // not longer than 11: kept
      {"٣٤٥x6", "٣٤٥6"},                    // Arabic-Indic digits stay as they are
      {"①②③", ""},                          // circled numbers are not decimal digits
  };
  for (const auto& c : cases) EXPECT_EQ(phone_search_digits(c.keyword), c.want) << c.keyword;
}

// Leaves list_all, limit and offset at their PageQuery defaults; a test that needs paging sets
// them on the returned object.
PageQuery query(std::vector<types::Filter> filters, std::vector<std::string> order = {}) {
  PageQuery q;
  q.filters = std::move(filters);
  q.order_by = std::move(order);
  return q;
}

class AccountsDaoIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("accounts_dao");
    migrate<Organization, User, UserOrg, Department, MemberDepartment>();
    // The sink captures this fixture, so TearDown must clear it before the fixture is destroyed.
    // It is installed before seed(), so a warning raised while seeding would show up in the first
    // take_warnings() of the test.
    set_warn_sink([this](const platform::Context&, const std::string& m) {
      std::lock_guard lk(mu_);
      warnings_.push_back(m);
    });
    seed();
  }
  void TearDown() override { set_warn_sink(nullptr); }

  // Empties the list as it returns it, so each case in a loop sees just the warnings raised since
  // the previous call.
  std::vector<std::string> take_warnings() {
    std::lock_guard lk(mu_);
    return std::exchange(warnings_, {});
  }

  Organization org(std::string code, std::string name) {
    Organization o;
    // The public id has to be built before the code is moved from on the next line.
    o.public_id = "org_" + code;
    o.code = std::move(code);
    o.name = std::move(name);
    auto st = OrgEntityDao(db_).insert(ctx_, o);
    // The helpers use EXPECT because ASSERT macros return without a value and so do not compile in
    // a function that returns one. A failed insert here therefore does not stop the test by
    // itself.
    EXPECT_TRUE(st) << st.error().message();
    // Moves the clock on, so the next row is inserted at a later reading; the newest-first cases
    // expect the reverse of the insertion order.
    clock_.advance(std::chrono::seconds(1));
    return o;
  }
  User user(std::string name, std::string email, std::string phone) {
    User u;
    u.public_id = "usr_" + name;
    u.name = std::move(name);
    u.email = std::move(email);
    u.phone = std::move(phone);
    EXPECT_TRUE(UserEntityDao(db_).insert(ctx_, u));
    clock_.advance(std::chrono::seconds(1));
    return u;
  }
  // The id of the returned row is the uin that the lookups and department links use. One user has
  // a different uin in each organisation.
  UserOrg member(const User& u, const Organization& o, bool is_default = false) {
    UserOrg m;
    m.user_id = u.id;
    m.org_id = o.id;
    m.is_default = is_default;
    EXPECT_TRUE(UserOrgEntityDao(db_).insert(ctx_, m));
    clock_.advance(std::chrono::seconds(1));
    return m;
  }
  // The parent must already be inserted, because its id is copied into the child. There is no
  // clock step here, as departments are listed by sort and id.
  Department dept(std::string name, const Organization& o, std::uint64_t sort, const Department* parent = nullptr) {
    Department d;
    d.name = std::move(name);
    d.org_id = o.id;
    d.sort = sort;
    if (parent) {
      d.parent_id = parent->id;
      // The path is the parent's own path plus the parent: Sales gets {Root} and East gets {Root,
      // Sales}. The subtree lookup is tested against departments stored this way.
      d.parent_ids = parent->parent_ids;
      d.parent_ids.push_back(parent->id);
    }
    EXPECT_TRUE(DepartmentEntityDao(db_).insert(ctx_, d));
    return d;
  }
  MemberDepartment link(const UserOrg& m, const Department& d, bool primary) {
    MemberDepartment l;
    // A link names the membership and not the user, so m.id is used here rather than m.user_id.
    l.uin = m.id;
    l.org_id = m.org_id;
    l.department_id = d.id;
    l.is_primary = primary;
    EXPECT_TRUE(MemberDepartmentEntityDao(db_).insert(ctx_, l));
    return l;
  }

  // Two organisations (and a deleted one); in acme: the built-in administrator, alice, bob, carol
  // (user deleted) and dave (membership deleted); alice also in beta. Departments of acme:
  // root > sales > east, and ops; beta: x.
  void seed() {
    acme_ = org("acme", "Acme Corp");
    beta_ = org("beta", "Beta");
    auto gone = org("gone", "Gone");
    // ASSERT works here because seed() returns nothing. A fatal failure during SetUp makes
    // GoogleTest skip the test body.
    ASSERT_TRUE(OrgEntityDao(db_).remove(ctx_, gone.id));

    admin_ = user("admin", std::string(kBuiltinAdminEmail), "");
    alice_ = user("alice", "alice@x.io", "13800138000");
    bob_ = user("bob", "bob@x.io", "13912345678");
    carol_ = user("carol", "carol@x.io", "13700000000");
    dave_ = user("dave", "dave@x.io", "");
    loner_ = user("loner", "loner@x.io", "");

    m_admin_ = member(admin_, acme_, true);
    m_alice_ = member(alice_, acme_, true);
    m_bob_ = member(bob_, acme_);
    m_carol_ = member(carol_, acme_);
    m_dave_ = member(dave_, acme_);
    m_alice_beta_ = member(alice_, beta_);
    // Carol and Dave are deleted from opposite sides: her user row goes but her membership stays,
    // while his membership goes but his user row stays. Queries that join both tables must drop
    // both, whereas a listing of one table still shows the half that is live.
    ASSERT_TRUE(UserEntityDao(db_).remove(ctx_, carol_.id));
    ASSERT_TRUE(UserOrgEntityDao(db_).remove(ctx_, m_dave_.id));

    // Root is inserted first but has the highest sort, so a listing by sort puts it last, while a
    // listing by id alone would put it first.
    root_ = dept("Root", acme_, 1);
    sales_ = dept("Sales", acme_, 0, &root_);
    east_ = dept("East", acme_, 0, &sales_);
    ops_ = dept("Ops", acme_, 0, &root_);
    x_ = dept("X", beta_, 0);

    // The secondary link is inserted before the primary one on purpose of the lookup test:
    // insertion order would give Ops first, so finding Sales first shows that the primary flag
    // decides.
    link(m_alice_, ops_, false);
    link(m_alice_, sales_, true);
    link(m_bob_, east_, true);
  }

  std::mutex mu_;
  std::vector<std::string> warnings_;
  // Kept as whole rows because the tests derive filter values and expected results from their ids.
  Organization acme_, beta_;
  User admin_, alice_, bob_, carol_, dave_, loner_;
  UserOrg m_admin_, m_alice_, m_bob_, m_carol_, m_dave_, m_alice_beta_;
  Department root_, sales_, east_, ops_, x_;
};

// Keeps the row order, so comparing the result checks sorting as well as membership. T needs a
// name field; memberships are compared by id instead.
template <class T>
std::vector<std::string> names(const Page<T>& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rows) out.push_back(r.name);
  return out;
}

TEST_P(AccountsDaoIntegration, ListDepartmentAndOrgs) {
  using V = std::vector<std::string>;
  const std::string acme = std::to_string(acme_.id);
  // A filter is a field, its values and an optional exact flag. Without the flag, name matches a
  // substring of the first value alone: {"a", "O"} finds Sales and East but not Ops. With the
  // flag, any of the values may match. An empty value list differs too: an exact filter then
  // matches nothing, while a keyword is left out of the query.
  struct Case {
    const char* what;
    std::function<Result<Page<Department>>()> list;
    V want;
    std::int64_t total;
    V warnings = {};
  } dept_cases[] = {
      {"no query: by sort then id", [&] { return list_department(ctx_, db_, {}); },
       V{"Sales", "East", "Ops", "X", "Root"}, 5},
      {"exact names", [&] { return list_department(ctx_, db_, query({{"name", {"Ops", "East"}, true}})); },
       V{"East", "Ops"}, 2},
      {"name contains the first value", [&] { return list_department(ctx_, db_, query({{"name", {"a", "O"}}})); },
       V{"Sales", "East"}, 2},
      {"keyword without values adds nothing",
       [&] { return list_department(ctx_, db_, query({{"keyword", {}}, {"org_id", {acme}}})); },
       V{"Sales", "East", "Ops", "Root"}, 4},
      {"unknown field is warned and ignored",
       [&] { return list_department(ctx_, db_, query({{"colour", {"red"}}, {"parent_id", {std::to_string(root_.id)}}})); },
       V{"Sales", "Ops"}, 2, V{"[department][ListDepartment] invalid filter field: colour"}},
      {"order entries from the service",
       [&] { return list_department(ctx_, db_, query({{"org_id", {acme}}}, {"sort DESC", "tovrin_department.id desc"})); },
       V{"Root", "Ops", "East", "Sales"}, 4},
      {"an exact filter without values matches nothing",
       [&] { return list_department(ctx_, db_, query({{"id", {}, true}})); }, V{}, 0},
  };
  for (const auto& c : dept_cases) {
    auto got = c.list();
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(names(*got), c.want) << c.what;
    EXPECT_EQ(got->total, c.total) << c.what;
    // Cases that list no warnings expect an empty list, so an unexpected warning fails them as
    // well.
    EXPECT_EQ(take_warnings(), c.warnings) << c.what;
  }

  // org() sets no status, so the status case also relies on a new organisation being stored as
  // active.
  struct OrgCase {
    const char* what;
    PageQuery q;
    V want;
    V warnings = {};
  } org_cases[] = {
      {"newest first, deleted left out", {}, V{"Beta", "Acme Corp"}},
      {"keyword in name or code", query({{"keyword", {"cm"}}}), V{"Acme Corp"}},
      {"code contains", query({{"code", {"et"}}}), V{"Beta"}},
      {"status exact", query({{"status", {"active"}}, {"name", {"Beta"}, true}}), V{"Beta"}},
      {"unknown field", query({{"owner", {"1"}}}), V{"Beta", "Acme Corp"}, V{"[org][ListOrgs] invalid filter field: owner"}},
  };
  for (const auto& c : org_cases) {
    auto got = list_orgs(ctx_, db_, c.q);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(names(*got), c.want) << c.what;
    EXPECT_EQ(take_warnings(), c.warnings) << c.what;
  }

  // Order entries are column names and directions, nothing else.
  for (const char* bad : {"sort; DROP TABLE tovrin_department", "(SELECT 1)", "sort DESC NULLS FIRST", "u.sort",
                          "missing ASC", "sort ASC, id) --"}) {
    // An unknown filter field is warned about and ignored, but a bad order entry fails the whole
    // call. The alias in "u.sort" is refused here, although list_user accepts "u.name".
    auto got = list_department(ctx_, db_, query({}, {bad}));
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(platform::is(got.error(), ErrInvalidOrder)) << got.error().message();
  }

  // Page limits: the query's limit and offset; list-all and no limit read at most 150.
  std::vector<Department> many;
  for (int i = 0; i < 160; ++i) {
    Department d;
    d.name = "bulk" + std::to_string(i);
    // No seeded row uses organisation 99 in this test's expectations, so the filter on it must
    // count exactly these 160 rows.
    d.org_id = 99;
    many.push_back(d);
  }
  ASSERT_TRUE(sql::create_batch<Department>(ctx_, db_, many));
  PageQuery bulk = query({{"org_id", {"99"}}}, {"id"});
  bulk.list_all = true;
  // With list_all set, the limit of 500 does not lift the cap: 150 rows come back, while total
  // still counts all 160 matches.
  bulk.limit = 500;
  auto all = list_department(ctx_, db_, bulk);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows.size(), 150u);
  EXPECT_EQ(all->total, 160);
  bulk.list_all = false;
  bulk.limit = 5;
  // Only two rows remain after skipping 158 of 160, so a limit of 5 returns a short page.
  bulk.offset = 158;
  auto tail = list_department(ctx_, db_, bulk);
  ASSERT_TRUE(tail);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(names(*tail), (V{"bulk158", "bulk159"}));
}

TEST_P(AccountsDaoIntegration, ListUsersAndMemberships) {
  using V = std::vector<std::string>;
  // Within acme, Carol is missing as a deleted user and Dave for his deleted membership. Unscoped,
  // Dave returns and Loner appears without any membership, while Alice is listed once despite
  // having two. In the keyword cases " 1-2-3 " becomes 123, which occurs inside Bob's 13912345678.
  struct Case {
    const char* what;
    std::function<Result<Page<User>>()> list;
    V want;
    V warnings = {};
  } user_cases[] = {
      {"members of acme, newest first", [&] { return list_user(ctx_, db_, acme_.id, {}); }, V{"bob", "alice", "admin"}},
      {"every live user", [&] { return list_user(ctx_, db_, unscoped, {}); },
       V{"loner", "dave", "bob", "alice", "admin"}},
      {"keyword digits match phones",
       [&] { return list_user(ctx_, db_, acme_.id, query({{"keyword", {" 1-2-3 "}}})); }, V{"bob"}},
      {"keyword with country code",
       [&] { return list_user(ctx_, db_, acme_.id, query({{"keyword", {"+86 138 0013 8000"}}})); }, V{"alice"}},
      {"keyword in name or e-mail", [&] { return list_user(ctx_, db_, unscoped, query({{"keyword", {"LON"}}})); },
       pg() ? V{} : V{"loner"}},  // LIKE is case-sensitive on PostgreSQL only
      {"blank keyword adds nothing", [&] { return list_user(ctx_, db_, beta_.id, query({{"keyword", {"  "}}})); },
       V{"alice"}},
      {"department", [&] { return list_user(ctx_, db_, acme_.id, query({{"department_id", {std::to_string(east_.id)}}})); },
       V{"bob"}},
      {"name and unknown field",
       [&] { return list_user(ctx_, db_, acme_.id, query({{"name", {"li"}}, {"age", {"3"}}}, {"u.name"})); },
       V{"alice"}, V{"[user][ListUsers] invalid filter field: age"}},
  };
  for (const auto& c : user_cases) {
    auto got = c.list();
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(names(*got), c.want) << c.what;
    EXPECT_EQ(take_warnings(), c.warnings) << c.what;
  }
  // Organisation 0 is an error and is not taken to mean every organisation; that has to be asked
  // for with unscoped.
  EXPECT_FALSE(list_user(ctx_, db_, 0, {}));
  // A department filter needs an organisation to go with it, so the unscoped call must fail.
  EXPECT_FALSE(list_user(ctx_, db_, unscoped, query({{"department_id", {"1"}}})));

  // Carol's membership is listed because only her user row was deleted. The administrator's
  // membership is left out even of the default ones, though it is stored with is_default set.
  // Several department ids select members of any of them.
  struct OrgCase {
    const char* what;
    PageQuery q;
    std::vector<std::uint64_t> want;
  } member_cases[] = {
      {"every live membership but the administrator's", {},
       {m_alice_beta_.id, m_carol_.id, m_bob_.id, m_alice_.id}},
      {"default memberships of acme",
       query({{"org_id", {std::to_string(acme_.id)}}, {"is_default", {"true"}}}), {m_alice_.id}},
      {"in one of the departments",
       query({{"department_id", {std::to_string(ops_.id), std::to_string(east_.id)}}}, {"id"}),
       {m_alice_.id, m_bob_.id}},
      {"user filter", query({{"user_id", {std::to_string(alice_.id)}}}, {"id ASC"}), {m_alice_.id, m_alice_beta_.id}},
  };
  for (const auto& c : member_cases) {
    auto got = list_user_orgs(ctx_, db_, c.q);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    // Alice has two memberships, so ids are compared to tell her rows apart.
    std::vector<std::uint64_t> ids;
    for (const auto& m : got->rows) ids.push_back(m.id);
    EXPECT_EQ(ids, c.want) << c.what;
  }
}

TEST_P(AccountsDaoIntegration, LookupsByUinPublicIdAndSubtree) {
  // Alice is found through either of her uins. A deleted user, a deleted membership and an unknown
  // uin all give a successful call with no user, not an error.
  struct UinCase {
    std::uint64_t uin;
    const char* want;  // "" when none
  } uin_cases[] = {{m_alice_.id, "alice"}, {m_alice_beta_.id, "alice"}, {m_carol_.id, ""}, {m_dave_.id, ""}, {9999, ""}};
  std::vector<std::uint64_t> uins;
  for (const auto& c : uin_cases) {
    auto got = get_user_by_uin(ctx_, db_, unscoped, c.uin);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got ? (*got)->name : "", c.want) << c.uin;
    uins.push_back(c.uin);
  }
  auto many = get_users_by_uins(ctx_, db_, unscoped, uins);
  ASSERT_TRUE(many) << many.error().message();
  // Of the five uins asked for, only Alice's two have a live user and membership; the others have
  // no entry in the map.
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ(many->at(m_alice_.id).id, alice_.id);
  EXPECT_EQ(many->at(m_alice_beta_.id).email, "alice@x.io");
  auto none = get_users_by_uins(ctx_, db_, unscoped, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Carol is deleted and Loner is not in acme, so neither gets an entry. Alice must map to her
  // acme uin and not to the one in beta.
  std::vector<std::string> public_ids{"usr_alice", "usr_bob", "usr_carol", "usr_loner"};
  auto by_public = get_public_id_uin_map_by_public_ids(ctx_, db_, acme_.id, public_ids);
  ASSERT_TRUE(by_public) << by_public.error().message();
  EXPECT_EQ(*by_public, (std::map<std::string, std::uint64_t>{{"usr_alice", m_alice_.id}, {"usr_bob", m_bob_.id}}));

  std::vector<std::uint64_t> linked{m_alice_.id, m_bob_.id, m_admin_.id};
  auto links = list_member_departments_by_uins_and_org_id(ctx_, db_, linked, acme_.id);
  ASSERT_TRUE(links) << links.error().message();
  // The administrator has no department, so there is no key for that uin instead of a key with an
  // empty list.
  ASSERT_EQ(links->size(), 2u);
  ASSERT_EQ(links->at(m_alice_.id).size(), 2u);
  EXPECT_EQ(links->at(m_alice_.id)[0].department_id, sales_.id);  // the primary one first
  EXPECT_EQ(links->at(m_alice_.id)[1].department_id, ops_.id);
  auto elsewhere = list_member_departments_by_uins_and_org_id(ctx_, db_, linked, beta_.id);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());

  // The cases check which ids come back, not their order. The expected lists are written in
  // insertion order, which must match ascending ids.
  auto sorted = [](std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Has to happen before the cases below: the root case expects Ops to be skipped as a descendant,
  // and another case asks for Ops itself and expects nothing.
  ASSERT_TRUE(DepartmentEntityDao(db_).remove(ctx_, ops_.id));
  struct TreeCase {
    const char* what;
    std::uint64_t dept, org;
    std::vector<std::uint64_t> want;
  } tree_cases[] = {
      {"root: every live descendant", root_.id, acme_.id, {root_.id, sales_.id, east_.id}},
      {"a leaf alone", east_.id, acme_.id, {east_.id}},
      {"another organisation", root_.id, beta_.id, {}},
      {"a deleted department", ops_.id, acme_.id, {}},
  };
  for (const auto& c : tree_cases) {
    auto got = list_department_and_descendant_ids(ctx_, db_, c.dept, c.org);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(sorted(*got), c.want) << c.what;
  }
}

TEST_P(AccountsDaoIntegration, EntityConditions) {
  UserOrgEntityDao members(db_);
  // A uin is the membership row itself.
  auto by_uin = members.get_by_cond(ctx_, UserOrgCond{.uin = m_bob_.id});
  // The first test checks that the call succeeded, the second that it found a row; reading the row
  // needs both.
  ASSERT_TRUE(by_uin && *by_uin);
  EXPECT_EQ((*by_uin)->user_id, bob_.id);
  // With or without an explicit BaseCond the live row is read.
  for (const auto& base : {std::optional<BaseCond>(), std::optional<BaseCond>(BaseCond{})}) {
    auto got = members.get_by_cond(ctx_, UserOrgCond{.base = base, .user_id = alice_.id, .org_id = beta_.id});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->id, m_alice_beta_.id);
  }
  auto defaults = members.count_by_cond(ctx_, UserOrgCond{.base = BaseCond{}, .org_id = acme_.id, .is_default = true});
  ASSERT_TRUE(defaults);
  // These are the administrator's and Alice's memberships. Conditions on the entity do not leave
  // the administrator out, as list_user_orgs does.
  EXPECT_EQ(*defaults, 2);
  // Without a BaseCond a count includes the deleted membership.
  auto with_deleted = members.count_by_cond(ctx_, UserOrgCond{.org_id = acme_.id});
  ASSERT_TRUE(with_deleted);
  // Admin, Alice, Bob, Carol and the deleted Dave make five; with a BaseCond the last would not
  // count.
  EXPECT_EQ(*with_deleted, 5);

  auto secondary = MemberDepartmentEntityDao(db_).list_by_cond(
      ctx_, MemberDeptCond{.base = BaseCond{}, .org_id = acme_.id, .is_primary = false});
  ASSERT_TRUE(secondary);
  // An explicit false does select. If it were treated as unset, all three links in acme would come
  // back instead of the one between Alice and Ops.
  ASSERT_EQ(secondary->size(), 1u);
  EXPECT_EQ((*secondary)[0].department_id, ops_.id);

  // Zero values never select: parent_id 0 is "any parent".
  auto any_parent = DepartmentEntityDao(db_).count_by_cond(ctx_, DepartmentCond{.base = BaseCond{}, .org_id = acme_.id});
  ASSERT_TRUE(any_parent);
  // Root, Sales, East and Ops. Had the unset parent_id been compared with 0, Root alone would have
  // matched.
  EXPECT_EQ(*any_parent, 4);
  auto by_code = OrgEntityDao(db_).get_by_cond(ctx_, OrgCond{.code = "beta"});
  ASSERT_TRUE(by_code && *by_code);
  EXPECT_EQ((*by_code)->id, beta_.id);
  auto by_email = UserEntityDao(db_).get_by_cond(ctx_, UserCond{.base = BaseCond{}, .email = "carol@x.io"});
  // A missing row is a successful call with an empty result, so the call and the result are
  // checked separately.
  ASSERT_TRUE(by_email);
  EXPECT_FALSE(*by_email);  // deleted

  // A second membership of one user in one organisation is refused by the database.
  UserOrg twin;
  // Alice's first membership in acme is still live, so this insert repeats an existing pair of
  // user and organisation.
  twin.user_id = alice_.id;
  twin.org_id = acme_.id;
  auto st = members.insert(ctx_, twin);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_constraint_error(st.error()));
}

// Each TEST_P above runs once per dialect, so an expectation that differs between them has to
// branch on pg(), as the upper-case keyword case does.
INSTANTIATE_TEST_SUITE_P(Dialects, AccountsDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
