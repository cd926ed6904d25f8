/*
 * Checks the account records at two levels. The first tests need no database: they run tables of
 * cases through the id list conversions and the binding check, where an empty err means success is
 * expected. The AccountsIntegration tests migrate the tables into a PostgreSQL database before
 * each test, then write and read rows to prove defaults, unique indexes and JSON storage as the
 * server applies them.
 */
#include "types/accounts.hpp"

#include <gtest/gtest.h>

#include "platform/sql/model.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::types {
namespace {

using platform::Context;
using sql::Value;

// Covers none, one and several ids, since the comma logic differs between them.
TEST(ResourcePathIDsTest, WritesArrayLiterals) {
  struct Case {
    ResourcePathIDs ids;
    std::string want;
  } cases[] = {{{}, "{}"}, {{1, 22, 333}, "{1,22,333}"}, {{7}, "{7}"}};
  for (const auto& c : cases) {
    auto v = c.ids.db_value();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_string(), c.want);
  }
}

// The accepted inputs include NULL, bytes, blank text and a list with spaces and an empty piece;
// the refused ones fail at three different points: the kind, the braces and the number.
TEST(ResourcePathIDsTest, ReadsArrayLiterals) {
  struct Case {
    Value src;
    std::vector<std::uint64_t> want;
    std::string err;
  } cases[] = {
      {Value(), {}, ""},
      {Value("  { 4 , , 5 }  "), {4, 5}, ""},
      {Value(sql::Blob{"{1,2}"}), {1, 2}, ""},
      {Value(""), {}, ""},
      {Value("{}"), {}, ""},
      {Value("[1,2]"), {}, R"(invalid ResourcePathIDs value "[1,2]")"},
      {Value("{1,x}"), {}, R"(parse resource path id "x": strconv.ParseUint: parsing "x": invalid syntax)"},
      {Value(std::int64_t{5}), {}, "cannot scan int64 into ResourcePathIDs"},
  };
  for (const auto& c : cases) {
    // Starting with a 9 in the list shows that scanning replaces old contents; from an empty list
    // a missing clear() would go unnoticed.
    ResourcePathIDs got{9};
    auto st = got.db_scan(c.src);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(std::vector<std::uint64_t>(got), c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// The cases separate an id of 0 from an absent one, which must fail alike, and check that "Owner"
// is refused for its capital letter. An assistant alone is enough, and both holders together pass.
TEST(ResourceBindingTest, Validate) {
  struct Case {
    std::optional<std::uint64_t> uin, assistant;
    std::string role;
    std::string err;
  } cases[] = {
      {0, std::nullopt, "owner", "uin and assistant_id cannot both be zero or empty"},
      {std::nullopt, 0, "owner", "uin and assistant_id cannot both be zero or empty"},
      {7, std::nullopt, "Owner", "invalid resource role"},
      {std::nullopt, 3, "viewer", ""},
      {7, 3, "admin", ""},
  };
  for (const auto& c : cases) {
    ResourceBinding b;
    b.uin = c.uin;
    b.assistant_id = c.assistant;
    b.role = c.role;
    auto st = b.validate();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.role;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  ResourceBinding none;
  none.role = "owner";
  // Compares the error itself, not only its text, because callers tell this case apart with is().
  EXPECT_TRUE(is(none.validate().error(), ErrBindingIdentityRequired));
  EXPECT_EQ(resource_role_strength().at("owner"), 3);
  EXPECT_EQ(resource_role_strength().at("viewer"), 0);
}

// Holds the database handle and context shared by the steps of one test. GoogleTest makes a new
// fixture object for each test, so db_ is opened again every time.
class AccountsIntegration : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so the tests can use
  // db_ without checking it.
  void SetUp() override {
    auto pg = testing::PostgresServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    auto url = (*pg)->create_database("accounts");
    ASSERT_TRUE(url) << url.error().message();
    auto db = sql::open_postgres(ctx_, *url);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    // Addresses can be taken because the tables are function-local statics that outlive the loop.
    // A new table in accounts.cpp must be added to this list to be migrated here.
    for (const sql::TableDef* t :
         {&User::table().def(), &Organization::table().def(), &UserOrg::table().def(), &Department::table().def(),
          &MemberDepartment::table().def(), &AuthRefreshToken::table().def(), &AuthLoginAttempt::table().def(),
          &AuthPhoneVerificationCode::table().def(), &Resource::table().def(), &ResourceBinding::table().def()}) {
      auto st = sql::auto_migrate(ctx_, db_, *t);
      ASSERT_TRUE(st) << t->name << ": " << st.error().message();
    }
  }

  Context ctx_ = Context::background();
  sql::Db db_;
};

TEST_F(AccountsIntegration, EmptyFieldsTakeTheirDefaults) {
  // Organisation kind and state: an empty text is no kind or state, so the default applies.
  struct Case {
    std::string type, status, want_type, want_status;
  } cases[] = {{"", "", "company", "active"}, {"team", "disabled", "team", "disabled"}};
  for (const auto& c : cases) {
    Organization o;
    // public_id is unique, so it is built from the type: "org_" and "org_team". The code is the
    // same "c" in both rows on purpose, for the count at the end.
    o.public_id = "org_" + c.type;
    o.code = "c";
    o.name = "n";
    o.type = c.type;
    o.status = c.status;
    auto st = sql::create(ctx_, db_, o);
    ASSERT_TRUE(st) << st.error().message();
    auto got = sql::first<Organization>(ctx_, db_, sql::where("id = ?", {o.id}));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->type, c.want_type);
    EXPECT_EQ((*got)->status, c.want_status);
  }
  // Codes repeat: no unique index on them.
  auto n = sql::count<Organization>(ctx_, db_, sql::where("code = ?", {"c"}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

// Two users without a phone must both be stored, while two with the same number must clash. This
// works because empty phones become NULL, and PostgreSQL does not treat NULLs as equal in a unique
// index.
TEST_F(AccountsIntegration, UsersWithoutPhoneShareTheUniqueIndex) {
  for (const char* id : {"usr_a", "usr_b"}) {
    User u;
    u.public_id = id;
    u.email = std::string(id) + "@example.com";
    auto st = sql::create(ctx_, db_, u);
    ASSERT_TRUE(st) << st.error().message();
  }
  User a;
  a.public_id = "usr_c";
  a.phone = "13800000000";
  ASSERT_TRUE(sql::create(ctx_, db_, a));
  User b;
  b.public_id = "usr_d";
  b.phone = "13800000000";
  auto dup = sql::create(ctx_, db_, b);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sql::is_unique_violation(dup.error()));
  auto got = sql::first<User>(ctx_, db_, sql::where("public_id = ?", {"usr_a"}));
  ASSERT_TRUE(got && *got);
  // NULL comes back as an empty string, so readers of the record do not see the difference.
  EXPECT_EQ((*got)->phone, "");
}

TEST_F(AccountsIntegration, PartialUniqueIndexesCountLiveRowsOnly) {
  Resource r;
  r.org_id = 1;
  r.type = "project";
  r.biz_id = 10;
  r.parent_resource_path_ids = {3, 4};
  ASSERT_TRUE(sql::create(ctx_, db_, r));
  auto got = sql::first<Resource>(ctx_, db_, sql::where("id = ?", {r.id}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::vector<std::uint64_t>((*got)->parent_resource_path_ids), (std::vector<std::uint64_t>{3, 4}));

  // The copy keeps organisation, type and biz_id but drops the id, so the clash comes from the
  // business key and not from the primary key.
  Resource same = r;
  same.id = 0;
  auto dup = sql::create(ctx_, db_, same);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().as<sql::DbError>()->constraint, "ux_tovrin_resource_active_biz");

  ResourceBinding b;
  b.org_id = 1;
  b.uin = 5;
  b.resource_id = r.id;
  b.role = "owner";
  ASSERT_TRUE(sql::create(ctx_, db_, b));
  ResourceBinding again = b;
  again.id = 0;
  auto twice = sql::create(ctx_, db_, again);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().as<sql::DbError>()->constraint, "ux_tovrin_resource_binding_uin");
  // Once the first binding is removed it no longer counts in the partial index, and the same
  // member can be bound to the resource again.
  ASSERT_TRUE(sql::remove<ResourceBinding>(ctx_, db_, sql::where("id = ?", {b.id})));
  // Reset once more, so the retry is a fresh insert whatever the failed create left in the field.
  again.id = 0;
  EXPECT_TRUE(sql::create(ctx_, db_, again));
}

// Stores a parent and a child to see both an empty and a filled ancestor chain.
TEST_F(AccountsIntegration, DepartmentChainIsAJsonList) {
  Department top;
  top.name = "root";
  top.org_id = 1;
  ASSERT_TRUE(sql::create(ctx_, db_, top));
  Department child;
  child.name = "child";
  child.org_id = 1;
  child.parent_id = top.id;
  child.parent_ids = {top.id};
  ASSERT_TRUE(sql::create(ctx_, db_, child));
  // Reads the column as raw text, because the record would hide the stored form: an empty chain is
  // the JSON value null, not SQL NULL and not [].
  auto raw = db_.query_row(ctx_, "SELECT parent_ids::text FROM tovrin_department WHERE id = ?", {top.id});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw->get<std::string>(0), "null");
  auto got = sql::first<Department>(ctx_, db_, sql::where("id = ?", {child.id}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->parent_ids, std::vector<std::uint64_t>{top.id});
}

}  // namespace
}  // namespace malvoss::types
