/*
 * Runs the access rules against a real database handle, once per SQL dialect. The fixture's add
 * stores a teammate and, when asked, its permission resource with three bindings; run then feeds a
 * table of cases through require and compares role or error text. The first test covers bindings,
 * visibility, status, error identity and role precedence, the second a database opened without the
 * permission tables. Each test has to call open before add, and the two must agree on whether
 * those tables exist.
 */
#include "service/teammate/access.hpp"

#include <gtest/gtest.h>

#include "infra/db/digital_assistant_dao.hpp"
#include "service/teammate/test_support.hpp"

namespace malvoss::service::teammate {
namespace {

namespace db = infra::db;
namespace sql = platform::sql;

constexpr std::uint64_t kOrg = 7;
// kStranger gets no binding from add, so it reaches only what visibility grants; the other three
// are bound when the tables exist.
constexpr std::uint64_t kOwner = 100, kAdmin = 101, kMember = 102, kStranger = 103;

class AccessTest : public test::TeammateTest {
 protected:
  // A teammate owned by kOwner; with the tables, its resource with the owner's binding, an
  // admin and a member.
  types::DigitalAssistant add(const std::string& name, const std::string& visibility, const std::string& status,
                              bool tables = true) {
    types::DigitalAssistant a;
    a.public_id = "assistant_" + name;
    a.org_id = kOrg;
    a.owner_id = kOwner;
    a.name = name;
    a.visibility = visibility;
    a.status = status;
    // The insert fills in a.id, which the resource below needs as its biz_id.
    auto st = db::create_digital_assistant(ctx_, db_, a);
    EXPECT_TRUE(st) << st.error().message();
    // Pass false after open(false), because these inserts need the permission tables.
    if (tables) {
      types::Resource r;
      r.org_id = kOrg;
      r.type = std::string(types::kResourceTypeAssistant);
      r.biz_id = a.id;
      EXPECT_TRUE(db::create_resource(ctx_, db_, r));
      // The owner is bound first; the demotion at the end of the first test takes the front
      // binding as the owner's.
      bind(r, kOwner, "owner");
      bind(r, kAdmin, "admin");
      bind(r, kMember, "member");
    }
    return a;
  }

  struct Case {
    std::string name;
    // A pointer, so that a case can pass null for an absent teammate. The object must outlive the
    // call to run.
    const types::DigitalAssistant* a;
    std::uint64_t uin;
    std::string_view action;
    std::string want;  // the role, or the error's text
  };
  void run(const std::vector<Case>& cases) {
    DigitalAssistantAccessManager access(db_);
    for (const auto& c : cases) {
      auto got = access.require(ctx_, kOrg, c.uin, c.a, c.action);
      // The "role:" prefix keeps an empty role apart from an error: a stranger viewing a public
      // teammate gives "role:", an admin gives "role:admin".
      EXPECT_EQ(got ? "role:" + *got : got.error().message(), c.want) << c.name;
    }
  }
};

TEST_P(AccessTest, RolesVisibilityAndStatus) {
  open();
  const auto priv = add("private", "private", "active");
  const auto pub = add("public", "public", "active");
  auto inactive = add("inactive", "public", "inactive");
  auto gone = add("gone", "public", "active");
  gone.deleted_at = clock_.now();  // a row read with its soft-deleted ones
  // Only this copy changes: it keeps the id of priv but claims organisation 8, while the caller
  // asks as 7. It is refused on org_id although kOwner is bound to that id.
  auto foreign = priv;
  foreign.org_id = kOrg + 1;

  const std::string nf = "digital assistant not found", denied = "permission denied";
  // An inactive teammate stays visible to its bound members, but use fails even for its owner, and
  // a stranger loses the view that public visibility would give while it is active.
  run({
      {"private, no binding: view", &priv, kStranger, kActionAssistantView, nf},
      {"private, no binding: use", &priv, kStranger, kActionAssistantUse, nf},
      {"private, member: view", &priv, kMember, kActionAssistantView, "role:member"},
      {"private, member: use", &priv, kMember, kActionAssistantUse, "role:member"},
      {"private, member: update", &priv, kMember, kActionAssistantUpdate, denied},
      {"private, admin: status", &priv, kAdmin, kActionAssistantStatusUpdate, "role:admin"},
      {"private, admin: delete", &priv, kAdmin, kActionAssistantDelete, denied},
      {"private, owner: delete", &priv, kOwner, kActionAssistantDelete, "role:owner"},
      {"public, no binding: view", &pub, kStranger, kActionAssistantView, "role:"},
      {"public, no binding: use", &pub, kStranger, kActionAssistantUse, "role:"},
      {"public, no binding: update", &pub, kStranger, kActionAssistantUpdate, denied},
      {"inactive, member: view", &inactive, kMember, kActionAssistantView, "role:member"},
      {"inactive, owner: use", &inactive, kOwner, kActionAssistantUse, "digital assistant is not active"},
      {"inactive, no binding: view", &inactive, kStranger, kActionAssistantView, nf},
      {"uin 0", &pub, 0, kActionAssistantView, nf},
      {"another organisation", &foreign, kOwner, kActionAssistantView, nf},
      {"deleted", &gone, kOwner, kActionAssistantView, nf},
      {"absent", nullptr, kOwner, kActionAssistantView, nf},
  });

  // The shared values match by identity.
  DigitalAssistantAccessManager access(db_);
  auto r = access.require(ctx_, kOrg, kStranger, &priv, kActionAssistantView);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDigitalAssistantNotFound));
  r = access.require(ctx_, kOrg, kMember, &priv, kActionAssistantUpdate);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPermissionDenied));

  // Direct roles: exact, and the empty role never passes.
  const std::vector<std::string_view> managers = {"owner", "admin"};
  // An admin is listed and passes; the member below has a real role that is not listed, and the
  // stranger only the empty role.
  EXPECT_EQ(*access.require_direct_role(ctx_, kOrg, kAdmin, &priv, managers), "admin");
  EXPECT_EQ(test::err_text(access.require_direct_role(ctx_, kOrg, kMember, &priv, managers)), denied);
  EXPECT_EQ(test::err_text(access.require_direct_role(ctx_, kOrg, kStranger, &pub, managers)), denied);

  // A binding outranks the owner column: the column's owner demoted to member is a member.
  auto res = resource_of(pub);
  auto bs = db::list_resource_bindings_by_resource_id(ctx_, db_, db::unscoped, res.id);
  ASSERT_TRUE(bs);
  ASSERT_TRUE(db::update_resource_binding_role(ctx_, db_, db::unscoped, bs->front().id, "member"));
  // pub still carries owner_id 100, so "member" can only come from the changed binding.
  EXPECT_EQ(*access.resolve_role(ctx_, kOrg, kOwner, &pub), "member");
}

TEST_P(AccessTest, WithoutThePermissionTablesTheOwnerColumnDecides) {
  open(false);
  DigitalAssistantAccessManager access(db_);
  // Guards the cases below: were the tables present, they would no longer exercise the owner
  // column.
  ASSERT_FALSE(*access.resource_tables_available(ctx_));
  const auto priv = add("private", "private", "active", false);
  const auto pub = add("public", "public", "active", false);
  const std::string nf = "digital assistant not found";
  // kMember is a stranger here, since add bound nobody. The owner's role comes from the column but
  // still goes through the system policy for delete.
  run({
      {"owner", &priv, kOwner, kActionAssistantDelete, "role:owner"},
      {"anyone else, private", &priv, kMember, kActionAssistantView, nf},
      {"anyone else, public: use", &pub, kMember, kActionAssistantUse, "role:"},
      {"anyone else, public: update", &pub, kMember, kActionAssistantUpdate, "permission denied"},
  });
}

// Two dialects over two tests give four runs.
INSTANTIATE_TEST_SUITE_P(Dialects, AccessTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::teammate
