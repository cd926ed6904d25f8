/*
 * Checks node visibility and use against a store holding three nodes with different memberships.
 * One table is run through the three functions together, so a rule changed in node_allowed but not
 * in node_grant shows up as a mismatch. The second test covers a null store and a closed one,
 * where the outcome depends on whether the principal's kind needs a lookup.
 */
#include "controlplane/authz/authz.hpp"

#include <gtest/gtest.h>

#include "controlplane/store/test_support.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::controlplane::authz {
namespace {

using authn::Principal;
using store::test::Flavour;
using Ids = std::set<std::string>;

class AuthzIntegration : public store::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The rows go in without members. The calls below then give node_mine two and node_other one,
    // which leaves node_free unclaimed.
    for (const char* id : {"node_mine", "node_free", "node_other"}) {
      store::Node n;
      n.id = id;
      n.name = id;
      ASSERT_TRUE(platform::sql::create(ctx_, store_->db(), n));
    }
    ASSERT_TRUE(store_->add_node_member(ctx_, store::NodeMember{"node_mine", "admin1", "member", "", {}}));
    ASSERT_TRUE(store_->add_node_member(ctx_, store::NodeMember{"node_mine", "user1", "owner", "", {}}));
    ASSERT_TRUE(store_->add_node_member(ctx_, store::NodeMember{"node_other", "user2", "owner", "", {}}));
  }
};

TEST_P(AuthzIntegration, ByKindAndRole) {
  // Only in the admin1 row do `visible` and `allowed` differ: node_free is seen but not usable.
  // The rows after user1 must get nothing, because the user id is empty or the kind is not one the
  // code knows, whatever the role says.
  const struct {
    Principal p;
    Ids visible;
    Ids allowed;
  } cases[] = {
      {{"local", "", "", ""}, {"node_mine", "node_free", "node_other"}, {"node_mine", "node_free", "node_other"}},
      {{"admin_token", "", "", ""}, {"node_mine", "node_free", "node_other"}, {"node_mine", "node_free", "node_other"}},
      {{"user", "admin1", "admin", "s"}, {"node_mine", "node_free"}, {"node_mine"}},
      {{"user", "user1", "user", "s"}, {"node_mine"}, {"node_mine"}},
      {{"user", "", "admin", ""}, {}, {}},
      {{"", "", "admin", ""}, {}, {}},
      {{"robot", "user1", "admin", ""}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.p.kind + "/" + tc.p.user_id + "/" + tc.p.role);
    auto visible = visible_node_ids(ctx_, store_.get(), tc.p);
    ASSERT_TRUE(visible) << visible.error().message();
    EXPECT_EQ(*visible, tc.visible);
    Ids allowed;
    for (const char* id : {"node_mine", "node_free", "node_other"}) {
      auto ok = node_allowed(ctx_, store_.get(), tc.p, id);
      ASSERT_TRUE(ok) << ok.error().message();
      if (*ok) allowed.insert(id);
      // The guard's one call answers the same and brings the row along.
      auto grant = node_grant(ctx_, store_.get(), tc.p, id);
      ASSERT_TRUE(grant) << grant.error().message();
      EXPECT_EQ(grant->allowed, *ok) << id;
      // The empty string stands for no row: a refused principal must get none, an allowed one the
      // row it asked for.
      EXPECT_EQ(grant->node ? grant->node->id : "", *ok ? id : "");
    }
    EXPECT_EQ(allowed, tc.allowed);
  }
  // Allowed to every node, also one that does not exist (its handler answers that).
  auto none = node_grant(ctx_, store_.get(), Principal{"local", "", "", ""}, "node_none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->allowed);
  EXPECT_FALSE(none->node);
  // An administrator account uses an unclaimed node once it claimed it.
  const Principal admin{"user", "admin1", "admin", "s"};
  ASSERT_TRUE(store_->claim_node_to_user(ctx_, "node_free", "admin1"));
  // The same principal was refused node_free in the table above, so the new membership alone
  // changes the answer.
  EXPECT_TRUE(*node_allowed(ctx_, store_.get(), admin, "node_free"));
}

TEST_P(AuthzIntegration, WithoutAStore) {
  EXPECT_TRUE(*node_allowed(ctx_, nullptr, Principal{"admin_token", "", "", ""}, "n"));
  EXPECT_TRUE(*node_allowed(ctx_, nullptr, Principal{"local", "", "", ""}, "n"));
  EXPECT_FALSE(*node_allowed(ctx_, nullptr, Principal{"", "", "", ""}, "n"));
  EXPECT_EQ(node_allowed(ctx_, nullptr, Principal{"user", "u", "user", ""}, "n").error().message(),
            "节点授权: 未配置存储");
  // Visibility needs the store even for the kinds that node_allowed accepts without one.
  for (const char* kind : {"local", "admin_token", "user", ""}) {
    EXPECT_EQ(visible_node_ids(ctx_, nullptr, Principal{kind, "u", "admin", ""}).error().message(),
              "节点可见范围: 未配置存储");
  }
  // Store failures are wrapped.
  ASSERT_TRUE(store_->close());
  auto failed = node_allowed(ctx_, store_.get(), Principal{"user", "u", "user", ""}, "node_x");
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix, so the text that follows may differ between the
  // flavours.
  EXPECT_EQ(failed.error().message().rfind("查询节点 \"node_x\" 的归属: lookup role of user \"u\"", 0), 0u);
  EXPECT_EQ(visible_node_ids(ctx_, store_.get(), Principal{"local", "", "", ""}).error().message().rfind("列出全部节点: ", 0),
            0u);
  store_.reset();
}

// The TEST_P bodies run once for each flavour listed here.
INSTANTIATE_TEST_SUITE_P(Flavours, AuthzIntegration, ::testing::Values(Flavour::file, Flavour::postgres),
                         store::test::flavour_name);

}  // namespace
}  // namespace malvoss::controlplane::authz
