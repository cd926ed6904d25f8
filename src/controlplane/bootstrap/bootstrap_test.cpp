/*
 * Tests password generation and the creation of the first administrator against real stores. The
 * suites take their store flavour as a parameter: the general cases run on the file and PostgreSQL
 * flavours, the race between two instances on PostgreSQL alone. The tests check the returned
 * result and then read the store, so a wrong `created` flag and a wrong row are both noticed.
 */
#include "controlplane/bootstrap/bootstrap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controlplane/authn/password.hpp"
#include "controlplane/store/test_support.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::controlplane::bootstrap {
namespace {

using store::test::Flavour;

TEST(Bootstrap, NewPassword) {
  for (const auto& [ask, want] : std::vector<std::pair<int, std::size_t>>{{0, 24}, {-3, 24}, {40, 40}, {1, 1}}) {
    auto p = new_password(ask);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), want);
    // Finds the first character outside the alphabet; npos means there is none.
    EXPECT_EQ(p->find_first_not_of(kPasswordAlphabet), std::string::npos) << *p;
  }
  EXPECT_EQ(kPasswordAlphabet.size(), 56u);
  EXPECT_NE(*new_password(), *new_password());
}

class BootstrapIntegration : public store::test::StoreTest {};

TEST_P(BootstrapIntegration, CreatesTheAdministratorOnce) {
  EXPECT_EQ(ensure_admin_with_password(ctx_, nullptr, "pw").error().message(), "bootstrap: store is required");
  auto first = ensure_admin_with_password(ctx_, store_.get(), "first password");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->user.email, "admin");
  EXPECT_EQ(first->user.role, "admin");
  EXPECT_EQ(first->user.status, "active");
  EXPECT_TRUE(authn::verify_password(first->user.password_hash, "first password"));

  auto second = ensure_admin_with_password(ctx_, store_.get(), "second password");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  // An empty id shows that the second call stopped at the count and returned a default result,
  // without loading the existing administrator.
  EXPECT_TRUE(second->user.id.empty());
  auto admin = store_->user_by_email(ctx_, "admin");
  ASSERT_TRUE(admin && *admin);
  EXPECT_TRUE(authn::verify_password((*admin)->password_hash, "first password"));

  // The password is checked before the store is touched.
  ASSERT_TRUE(store_->close());
  auto empty = ensure_admin_with_password(ctx_, store_.get(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().same(ErrEmptyPassword));
  auto closed = ensure_admin_with_password(ctx_, store_.get(), "pw");
  ASSERT_FALSE(closed);
  // A prefix check, because the cause after it depends on the store flavour. The first "count
  // users: " is added by ensure_admin_with_password, the second comes from the store.
  EXPECT_EQ(closed.error().message().rfind("bootstrap: count users: count users: ", 0), 0u);
  store_.reset();
}

TEST_P(BootstrapIntegration, AnyAccountMeansNoAdministrator) {
  store::User u;
  u.email = "someone@example.com";
  u.role = "user";
  ASSERT_TRUE(store_->create_user(ctx_, u));
  auto r = ensure_admin_with_password(ctx_, store_.get(), "pw");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->created);
  EXPECT_FALSE(*store_->user_by_email(ctx_, "admin"));
}

INSTANTIATE_TEST_SUITE_P(Flavours, BootstrapIntegration, ::testing::Values(Flavour::file, Flavour::postgres),
                         store::test::flavour_name);

class BootstrapPostgresIntegration : public store::test::StoreTest {};

// The threads may interleave in two ways. If one counts after the other's insert, it sees 1 and
// returns an empty result; if both count 0, the losing insert fails and the winner's row is looked
// up. Either way both calls succeed and one reports created.
TEST_P(BootstrapPostgresIntegration, TwoInstancesCreateOneAdministrator) {
  auto other = reopen();
  ASSERT_TRUE(other) << other.error().message();
  std::vector<std::shared_ptr<store::Store>> stores = {store_, *other};
  std::atomic<int> created{0}, ok{0};
  std::vector<std::string> ids(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the thread runs; the rest can be
    // references, as the threads are joined before those locals end.
    threads.emplace_back([&, i] {
      auto r = ensure_admin_with_password(ctx_, stores[i].get(), "pw-" + std::to_string(i));
      if (!r) return;
      ++ok;
      if (r->created) ++created;
      ids[i] = r->user.id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(*platform::sql::count<store::User>(ctx_, store_->db()), 1);
  ASSERT_TRUE((*other)->close());
}

INSTANTIATE_TEST_SUITE_P(Flavours, BootstrapPostgresIntegration, ::testing::Values(Flavour::postgres),
                         store::test::flavour_name);

}  // namespace
}  // namespace malvoss::controlplane::bootstrap
