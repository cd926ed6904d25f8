/*
 * Runs the login-record functions against real databases, once per SQL dialect. The fixture gives
 * each test its tables, a fixed base time and helpers that insert, soft-delete and count rows, and
 * the tests place their records around that base time to hit the exact expiry boundaries. Threads
 * are used where the outcome depends on concurrent calls: failure counting, and the consumption of
 * one token or code by two transactions.
 */
#include "infra/db/auth_dao.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "infra/db/save.hpp"
#include "infra/db/test_support.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using platform::Result;
using platform::Status;
using platform::TimePoint;
using types::AuthLoginAttempt;
using types::AuthPhoneVerificationCode;
using types::AuthRefreshToken;

class AuthDaoIntegration : public test::DaoTest {
 protected:
  // The tables must exist before a helper inserts, and now_ is read once so that later clock
  // advances do not shift the expected times.
  void SetUp() override {
    open_db("auth_dao");
    migrate<AuthRefreshToken, AuthLoginAttempt, AuthPhoneVerificationCode>();
    now_ = clock_.now();
  }

  // Inserts a token and returns it with the id written back. It checks with EXPECT because the
  // fatal ASSERT macros work only in functions returning void.
  AuthRefreshToken token(std::string hash, TimePoint expires, std::optional<TimePoint> revoked = {}) {
    AuthRefreshToken t;
    t.token_hash = std::move(hash);
    t.uin = 12;
    t.login_way = 1;
    t.expires_at = expires;
    t.revoked_at = revoked;
    EXPECT_TRUE(create_auth_refresh_token(ctx_, db_, t));
    return t;
  }

  AuthPhoneVerificationCode code(std::string phone, std::string hash, TimePoint expires) {
    AuthPhoneVerificationCode c;
    c.phone = std::move(phone);
    c.code_hash = std::move(hash);
    c.expires_at = expires;
    EXPECT_TRUE(create_auth_phone_verification_code(ctx_, db_, c));
    return c;
  }

  // Sets deleted_at through raw SQL, leaving the other columns as they were, so the tests can tell
  // the effect of deletion from that of expiry or revocation.
  void soft_delete(std::string_view table, std::uint64_t id) {
    ASSERT_TRUE(db_.exec(ctx_, "UPDATE " + std::string(table) + " SET deleted_at = ? WHERE id = ?", {now_, id}));
  }

  // Counts through raw SQL, so soft-deleted rows are included; that is how a purge is told apart
  // from a soft delete. A failed query gives -1, which no expected count equals.
  std::int64_t rows(std::string_view table) {
    auto n = db_.query_row(ctx_, "SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(n);
    return n ? *n->get<std::int64_t>(0) : -1;
  }

  // Two requests consume one thing, each in its own transaction: on PostgreSQL both have read
  // it as active before either consumes it. Returns how many were told they won.
  int race(const std::function<Result<bool>(const sql::Db&)>& read_active,
           const std::function<Result<bool>(const sql::Db&)>& consume) {
    // Holds each transaction after its read until the other has read too. Neither can then lose
    // merely by reading late, and the guarded update alone has to pick the winner.
    std::barrier both_read(2);
    // Atomic because both threads may write them.
    std::atomic<int> winners{0}, failures{0};
    auto request = [&] {
      auto st = db_.transaction(ctx_, [&](const sql::Db& tx) -> Status {
        auto active = read_active(tx);
        // The wait comes before the error check on purpose: a request that left early on a failed
        // read would keep the other one waiting for ever. On SQLite the wait is skipped, because
        // the second transaction may not reach its read until the first has ended.
        if (pg()) both_read.arrive_and_wait();  // SQLite runs one writing transaction at a time
        if (!active) return platform::fail(active.error());
        // Finding nothing active is a normal loss, as happens when the other request has already
        // committed, so it does not count as a failure.
        if (!*active) return {};
        auto won = consume(tx);
        if (!won) return platform::fail(won.error());
        if (*won) ++winners;
        return {};
      });
      if (!st) ++failures;
    };
    // Both threads use the locals above by reference, so they must be joined before this function
    // returns.
    std::thread a(request), b(request);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    return winners.load();
  }

  // Base time of the test. It stays put while clock_ moves, which keeps the caller's time and the
  // handle's time distinguishable.
  TimePoint now_;
};

// Places one token on each side of every rule for being active, then follows them through
// revocation and purge.
TEST_P(AuthDaoIntegration, RefreshTokensActiveRevokedAndPurged) {
  auto active = token("h-active", now_ + 1h);
  // Expires exactly at the time of the lookup, which pins the strict comparison: this one must not
  // be found.
  auto at_now = token("h-now", now_);
  auto revoked = token("h-revoked", now_ + 1h, now_ - 1min);
  auto deleted = token("h-deleted", now_ + 1h);
  soft_delete("tovrin_auth_refresh_token", deleted.id);

  struct Case {
    const char* hash;
    bool want;
  } cases[] = {{"h-active", true}, {"h-now", false}, {"h-revoked", false}, {"h-deleted", false}, {"h-none", false}};
  for (const auto& c : cases) {
    auto got = get_active_auth_refresh_token(ctx_, db_, c.hash, now_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), c.want) << c.hash;
    if (*got) {
      EXPECT_EQ((*got)->id, active.id);
      EXPECT_EQ((*got)->uin, 12u);
      EXPECT_EQ((*got)->expires_at, now_ + 1h);
    }
  }

  // A hash is stored once.
  AuthRefreshToken dup;
  // Even an already expired token may not reuse a stored hash; uniqueness does not depend on the
  // row being active.
  dup.token_hash = "h-active";
  dup.expires_at = now_;
  auto st = create_auth_refresh_token(ctx_, db_, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_violation(st.error()));

  // The first revocation wins and keeps its time.
  clock_.advance(5min);
  // The clock now stands at five minutes past the base while the revocation times passed in are
  // one and two minutes past it, so the check below can tell which time landed in which column.
  auto first = revoke_auth_refresh_token(ctx_, db_, "h-active", now_ + 1min);
  auto second = revoke_auth_refresh_token(ctx_, db_, "h-active", now_ + 2min);
  auto none = revoke_auth_refresh_token(ctx_, db_, "h-none", now_);
  ASSERT_TRUE(first && second && none);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(*none);
  auto row = db_.query_row(ctx_, "SELECT revoked_at, updated_at FROM tovrin_auth_refresh_token WHERE id = ?",
                           {active.id});
  ASSERT_TRUE(row);
  // The revocation keeps the first caller's time, while updated_at follows the handle's clock.
  EXPECT_EQ(*row->get<TimePoint>(0), now_ + 1min);
  EXPECT_EQ(*row->get<TimePoint>(1), clock_.now());

  // Expired at now, revoked and deleted-but-expired rows go; a live future one stays.
  auto later = token("h-later", now_ + 2h);
  auto deleted_expired = token("h-deleted-expired", now_ - 1h);
  soft_delete("tovrin_auth_refresh_token", deleted_expired.id);
  ASSERT_TRUE(delete_expired_auth_refresh_tokens(ctx_, db_, now_));
  // Six tokens are stored by now. The purge takes h-active and h-revoked as revoked, and h-now and
  // h-deleted-expired as expired, which leaves two.
  EXPECT_EQ(rows("tovrin_auth_refresh_token"), 2);  // h-later and the deleted but unexpired one
  auto still = get_active_auth_refresh_token(ctx_, db_, "h-later", now_);
  ASSERT_TRUE(still && *still);
  (void)at_now, (void)revoked;
}

// Covers which of several codes counts for a phone, that a code can be used once, and what the
// purge removes.
TEST_P(AuthDaoIntegration, PhoneCodesNewestCountsAndAreUsedOnce) {
  auto old = code("13800000000", "c-old", now_ + 5min);
  // Moves the clock so the next code gets a later created_at; otherwise the two would tie and the
  // lower id, the older code, would win.
  clock_.advance(1s);
  auto newer = code("13800000000", "c-new", now_ + 5min);
  auto same_a = code("13900000000", "c-a", now_ + 5min);  // same created_at: lower id counts
  auto same_b = code("13900000000", "c-b", now_ + 5min);
  auto expired = code("13700000000", "c-exp", now_);

  struct Case {
    const char* phone;
    std::optional<std::uint64_t> want;
  } cases[] = {{"13800000000", newer.id}, {"13900000000", same_a.id}, {"13700000000", std::nullopt}};
  for (const auto& c : cases) {
    auto got = get_active_auth_phone_verification_code(ctx_, db_, c.phone, now_);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.phone;
    if (c.want) {
      EXPECT_EQ((*got)->id, *c.want) << c.phone;
    }
  }

  // The second call passes a later time, so a changed used_at would show up in the row read below.
  auto first = mark_auth_phone_verification_code_used(ctx_, db_, newer.id, now_ + 10s);
  auto second = mark_auth_phone_verification_code_used(ctx_, db_, newer.id, now_ + 20s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  auto row = db_.query_row(ctx_, "SELECT used_at FROM tovrin_auth_phone_verification_code WHERE id = ?", {newer.id});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->get<TimePoint>(0), now_ + 10s);
  // The used newest code hides nothing: the older one is still active and is found now.
  auto next = get_active_auth_phone_verification_code(ctx_, db_, "13800000000", now_);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->id, old.id);

  // A soft-deleted code is never found, but the purge removes it once expired.
  soft_delete("tovrin_auth_phone_verification_code", same_a.id);
  auto after_delete = get_active_auth_phone_verification_code(ctx_, db_, "13900000000", now_);
  ASSERT_TRUE(after_delete && *after_delete);
  EXPECT_EQ((*after_delete)->id, same_b.id);
  // Purging at the exact expiry of the remaining codes removes them all: the used one, the
  // soft-deleted one and those never touched.
  ASSERT_TRUE(delete_expired_auth_phone_verification_codes(ctx_, db_, now_ + 5min));
  EXPECT_EQ(rows("tovrin_auth_phone_verification_code"), 0);
  (void)expired;
}

// Walks one counter through its window step by step, then checks concurrent counting, restarting
// and purging.
TEST_P(AuthDaoIntegration, LoginFailuresCountInTheStatement) {
  const TimePoint window = now_ + 300s;
  struct Step {
    const char* what;
    TimePoint now;
    std::int64_t want_count;
    TimePoint want_window;
  } steps[] = {
      {"first failure starts a window", now_, 1, window},
      {"inside the window counts on", now_ + 10s, 2, window},
      {"still inside", now_ + 299s, 3, window},
      {"a window ending at now is over", window, 1, window + 300s},
  };
  // Each step offers a window of its own, 300 seconds from its now. At +10s that would be +310s,
  // yet the stored end must stay at +300s, because an open window is not extended. At +300s the
  // window is over, so the count returns to 1 and the end moves to +600s.
  for (const auto& s : steps) {
    auto got = record_auth_login_failure(ctx_, db_, "a@b.c", s.now, s.now + 300s);
    ASSERT_TRUE(got) << s.what << ": " << got.error().message();
    EXPECT_EQ(got->failure_count, s.want_count) << s.what;
    EXPECT_EQ(got->window_expires_at, s.want_window) << s.what;
    EXPECT_EQ(got->identifier, "a@b.c");
  }
  auto stored = get_auth_login_attempt(ctx_, db_, "a@b.c");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->failure_count, 1);

  // Concurrent failures are all counted.
  std::vector<std::thread> ts;
  // Six threads fail at once on an identifier without a row: one insert starts the count at 1 and
  // the other five must each add to it. A lost update would leave fewer than 6.
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] { EXPECT_TRUE(record_auth_login_failure(ctx_, db_, "x@y.z", now_, window)); });
  }
  for (auto& t : ts) t.join();
  stored = get_auth_login_attempt(ctx_, db_, "x@y.z");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->failure_count, 6);

  // Clear, then count again; a soft-deleted counter restarts instead of going on.
  ASSERT_TRUE(delete_auth_login_attempt(ctx_, db_, "x@y.z"));
  auto cleared = get_auth_login_attempt(ctx_, db_, "x@y.z");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  auto again = record_auth_login_failure(ctx_, db_, "x@y.z", now_, window);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->failure_count, 1);
  // Brings the count to 2 before the soft delete, so that a restart at 1 differs from going on to
  // 3.
  ASSERT_TRUE(record_auth_login_failure(ctx_, db_, "x@y.z", now_, window));
  soft_delete("tovrin_auth_login_attempt", again->id);
  auto restarted = record_auth_login_failure(ctx_, db_, "x@y.z", now_, window);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->failure_count, 1);
  EXPECT_FALSE(restarted->deleted_at);

  // Purge by window end.
  ASSERT_TRUE(delete_expired_auth_login_attempts(ctx_, db_, window));
  EXPECT_EQ(rows("tovrin_auth_login_attempt"), 1);  // a@b.c's window ends later
}

// Covers the plain save path, which writes the fields as given instead of counting.
TEST_P(AuthDaoIntegration, SavedCountersAreWholeRecordsAndStayDeleted) {
  AuthLoginAttempt a;
  a.identifier = "p@q.r";
  a.failure_count = 2;
  a.window_expires_at = now_ + 300s;
  ASSERT_TRUE(save_auth_login_attempt(ctx_, db_, a));  // id 0 inserts
  ASSERT_NE(a.id, 0u);
  // Zero has to be stored like any other value; a save that skipped zero fields would leave the
  // count at 2.
  a.failure_count = 0;
  ASSERT_TRUE(save_auth_login_attempt(ctx_, db_, a));
  auto got = get_auth_login_attempt(ctx_, db_, "p@q.r");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->failure_count, 0);

  // A fresh record has id 0, so saving it inserts and runs into the unique identifier instead of
  // overwriting the first counter.
  AuthLoginAttempt twin;
  twin.identifier = "p@q.r";
  twin.window_expires_at = now_;
  auto dup = save_auth_login_attempt(ctx_, db_, twin);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sql::is_unique_violation(dup.error()));

  // The record in memory still holds its id and knows nothing of the deletion. Saving it must fail
  // with ErrRecordDeleted and leave the row hidden.
  soft_delete("tovrin_auth_login_attempt", a.id);
  a.failure_count = 3;
  auto revived = save_auth_login_attempt(ctx_, db_, a);
  ASSERT_FALSE(revived);
  EXPECT_TRUE(platform::is(revived.error(), ErrRecordDeleted));
  got = get_auth_login_attempt(ctx_, db_, "p@q.r");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// Races two transactions for one phone code and then for one token; in both cases a single request
// may be told it won.
TEST_P(AuthDaoIntegration, OneCodeAndOneTokenAreConsumedOnce) {
  auto c = code("13800000000", "c-race", now_ + 5min);
  int winners = race(
      [&](const sql::Db& tx) -> Result<bool> {
        // Reads through tx and not db_, so the read and the consumption belong to the same
        // transaction.
        auto got = get_active_auth_phone_verification_code(ctx_, tx, "13800000000", now_);
        if (!got) return platform::fail(got.error());
        return got->has_value();
      },
      [&](const sql::Db& tx) { return mark_auth_phone_verification_code_used(ctx_, tx, c.id, now_); });
  EXPECT_EQ(winners, 1);

  // The returned token is not needed, since revocation goes by hash, whereas a code is consumed by
  // its id.
  token("t-race", now_ + 1h);
  winners = race(
      [&](const sql::Db& tx) -> Result<bool> {
        auto got = get_active_auth_refresh_token(ctx_, tx, "t-race", now_);
        if (!got) return platform::fail(got.error());
        return got->has_value();
      },
      [&](const sql::Db& tx) { return revoke_auth_refresh_token(ctx_, tx, "t-race", now_); });
  EXPECT_EQ(winners, 1);
}

// MySQL is left out, as record_auth_login_failure refuses that dialect and the counter test could
// not pass there.
INSTANTIATE_TEST_SUITE_P(Dialects, AuthDaoIntegration, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
