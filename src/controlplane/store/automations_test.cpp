/*
 * Runs the automation methods of the store against a database and checks scheduling, user scoping
 * and leases. The fixture creates rows through the store, then forces single columns with direct
 * updates to reach states such as a lapsed lease. The tests call the store and compare whole rows
 * or chosen fields with what was expected. The store reads the fixture's clock, which starts at
 * kT0 and moves only when a test moves it, so times are compared exactly.
 */
#include <gtest/gtest.h>

#include "controlplane/store/store.hpp"
#include "controlplane/store/test_support.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::controlplane::store {
namespace {

using namespace std::chrono_literals;
using test::Flavour;
using test::kT0;
namespace sql = platform::sql;

class AutomationsIntegration : public test::StoreTest {
 protected:
  // Leaves next_run_at unset, so the store schedules the row one hour after the fixture's clock
  // and it is not due until due_at moves it. The returned copy includes what the store filled in.
  Automation make(std::string id, std::string user, std::string node = "node_a", bool enabled = true) {
    Automation a;
    a.id = std::move(id);
    a.user_id = std::move(user);
    a.name = "nightly";
    a.node_id = std::move(node);
    a.directory = "/srv/repo";
    a.prompt = "run the checks";
    a.interval_seconds = 3600;
    a.enabled = enabled;
    EXPECT_TRUE(store_->create_automation(ctx_, &a));
    return a;
  }
  // Reads by id without a user filter, so a test can inspect any user's row. A missing row fails
  // the test but yields a default object, which avoids dereferencing an empty optional.
  Automation load(std::string_view id) {
    auto a = sql::first<Automation>(ctx_, store_->db(), sql::where("id = ?", {id}));
    EXPECT_TRUE(a && *a);
    return a && *a ? **a : Automation{};
  }
  // Makes a row due at `at` without touching anything else.
  void due_at(std::string_view id, platform::TimePoint at) {
    ASSERT_TRUE(sql::update<Automation>(ctx_, store_->db(), sql::where("id = ?", {id}), {sql::set("next_run_at", at)}));
  }
  // The default limit of 0 makes the store fall back to its own limit of ten.
  std::vector<std::string> due(platform::TimePoint now, std::int64_t limit = 0) {
    auto ids = store_->due_automation_ids(ctx_, now, limit);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : std::vector<std::string>{};
  }
};

TEST_P(AutomationsIntegration, CreateFillsIdScheduleAndTimes) {
  // The null check comes first, so this call writes no row.
  EXPECT_EQ(store_->create_automation(ctx_, nullptr).error().message(), "create automation: nil automation");

  // An empty id asks the store for a UUID, whose text form has 36 characters: 32 hex digits and
  // four hyphens.
  Automation a = make("", "u1");
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.next_run_at, kT0 + 1h);
  EXPECT_EQ(a.created_at, kT0);
  // Compares the object filled in place with the stored row, which also shows that the times
  // survive the round trip through the database.
  EXPECT_EQ(load(a.id), a);

  Automation b;
  b.id = "b";
  b.user_id = "u1";
  // A preset time is not overwritten by the default schedule, even though it lies in the past.
  b.next_run_at = kT0 - 5min;
  ASSERT_TRUE(store_->create_automation(ctx_, &b));
  EXPECT_EQ(load("b").next_run_at, kT0 - 5min);
  EXPECT_EQ(load("b").last_run_at, std::nullopt);
  EXPECT_EQ(load("b").locked_until, std::nullopt);
}

TEST_P(AutomationsIntegration, ScopedOperationsTreatForeignRowsAsAbsent) {
  make("a1", "u1", "node_a");
  clock_.advance(1s);
  make("a2", "u1", "node_b");
  make("a3", "u2", "node_a");
  // Without this a1 would come first, at kT0 + 1h against a2's kT0 + 1h + 1s. Moving a2 to kT0
  // makes due order differ from creation order, so the listing below proves the sort.
  due_at("a2", kT0);

  auto all = store_->list_automations_for(ctx_, "u1", "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "a2");  // soonest due first
  EXPECT_EQ((*all)[1].id, "a1");
  auto on_a = store_->list_automations_for(ctx_, "u1", "node_a");
  ASSERT_TRUE(on_a);
  ASSERT_EQ(on_a->size(), 1u);
  EXPECT_EQ((*on_a)[0].id, "a1");

  // The snapshot is compared after four calls made as the wrong user. Each call must succeed with
  // an empty or false result, and the row, updated_at included, must not change.
  const Automation before = load("a3");
  auto got = store_->automation_by_id_for(ctx_, "a3", "u1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto upd = store_->update_automation_for(ctx_, "a3", "u1", AutomationUpdate{.name = "mine"}, kT0 + 1min);
  ASSERT_TRUE(upd);
  EXPECT_FALSE(*upd);
  auto trig = store_->trigger_automation_for(ctx_, "a3", "u1", kT0 + 1min);
  ASSERT_TRUE(trig);
  EXPECT_FALSE(*trig);
  auto del = store_->delete_automation_for(ctx_, "a3", "u1");
  ASSERT_TRUE(del);
  EXPECT_FALSE(*del);
  EXPECT_EQ(load("a3"), before);

  // The same call with the right user deletes the row, so the earlier false came from the user
  // filter alone.
  del = store_->delete_automation_for(ctx_, "a3", "u2");
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
}

TEST_P(AutomationsIntegration, UpdateReschedulesOnlyOnEnableOrNewIntervalWhileEnabled) {
  // Ten minutes after creation, so a kept schedule (kT0 + 1h) differs from one restarted with the
  // same interval (kT0 + 1h 10min).
  const auto now = kT0 + 10min;
  struct Case {
    const char* name;
    bool enabled;
    AutomationUpdate patch;
    platform::TimePoint next_run_at;
  };
  // Rows start with an interval of 3600 seconds. The last case changes the interval and disables
  // at once: the disabling wins, and the next run stays where it was.
  const Case cases[] = {
      {"rename only", true, {.name = "renamed"}, kT0 + 1h},
      {"same interval", true, {.interval_seconds = 3600}, kT0 + 1h},
      {"new interval while enabled", true, {.interval_seconds = 60}, now + 60s},
      {"new interval while disabled", false, {.interval_seconds = 60}, kT0 + 1h},
      {"enable with new interval", false, {.interval_seconds = 120, .enabled = true}, now + 120s},
      {"enable", false, {.enabled = true}, now + 1h},
      {"disable", true, {.interval_seconds = 60, .enabled = false}, kT0 + 1h},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a" + std::to_string(i++);
    // Each case gets its own row, a0 upwards in table order; a0 is the rename checked after the
    // loop.
    make(id, "u1", "node_a", c.enabled);
    // A lease and a last run that the update must leave alone.
    ASSERT_TRUE(sql::update<Automation>(ctx_, store_->db(), sql::where("id = ?", {id}),
                                        {sql::set("lock_owner", "r1"), sql::set("locked_until", kT0 + 2min),
                                         sql::set("last_status", "ok")}));
    auto got = store_->update_automation_for(ctx_, id, "u1", c.patch, now);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->next_run_at, c.next_run_at);
    EXPECT_EQ((*got)->updated_at, now);
    const Automation stored = load(id);
    // The store returns its patched copy without reading it back, so this comparison catches a
    // field changed in memory but left out of the update.
    EXPECT_EQ(stored, **got);
    EXPECT_EQ(stored.lock_owner, "r1");
    EXPECT_EQ(stored.locked_until, kT0 + 2min);
    EXPECT_EQ(stored.last_status, "ok");
  }
  EXPECT_EQ(load("a0").name, "renamed");
}

TEST_P(AutomationsIntegration, DueListingAndLeases) {
  // Next runs go from kT0 - 100s for a100 to kT0 - 89s for a111, so id order is also due order.
  for (int i = 0; i < 12; ++i) {
    make("a" + std::to_string(100 + i), "u1");
    due_at("a" + std::to_string(100 + i), kT0 - std::chrono::seconds(100 - i));
  }
  // Twelve rows are due, but the default limit cuts the list to ten.
  EXPECT_EQ(due(kT0).size(), 10u);
  EXPECT_EQ(due(kT0, 3), (std::vector<std::string>{"a100", "a101", "a102"}));

  // Leased until exactly now: still held. Lapsed lease with an owner left: due again.
  ASSERT_TRUE(sql::update<Automation>(ctx_, store_->db(), sql::where("id = ?", {"a100"}),
                                      {sql::set("lock_owner", "r1"), sql::set("locked_until", kT0)}));
  ASSERT_TRUE(sql::update<Automation>(ctx_, store_->db(), sql::where("id = ?", {"a101"}),
                                      {sql::set("lock_owner", "r1"), sql::set("locked_until", kT0 - 1s)}));
  // Disabled, and not yet due.
  ASSERT_TRUE(sql::update<Automation>(ctx_, store_->db(), sql::where("id = ?", {"a102"}), {sql::set("enabled", false)}));
  // One second past the bound time is enough to keep a row out.
  due_at("a103", kT0 + 1s);
  clock_.set(kT0);
  // a100 is held, a102 is disabled and a103 lies in the future. The limit of three is filled from
  // the rows that remain, so a104 and a105 move up.
  EXPECT_EQ(due(kT0, 3), (std::vector<std::string>{"a101", "a104", "a105"}));
  // Claiming tests the due condition itself, so knowing the id of an unlisted row is not enough to
  // lease it.
  auto disabled = store_->claim_automation(ctx_, "a102", "r2", kT0, kT0 + 3min);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(*disabled);
  auto held = store_->claim_automation(ctx_, "a100", "r2", kT0, kT0 + 3min);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  // The user is the right one here; the trigger is refused because the row is disabled.
  auto trig = store_->trigger_automation_for(ctx_, "a102", "u1", kT0);
  ASSERT_TRUE(trig);
  EXPECT_FALSE(*trig);

  // a101 still names r1 as owner, but its lease ended a second ago, so r2 may replace it.
  auto first = store_->claim_automation(ctx_, "a101", "r2", kT0, kT0 + 3min);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->lock_owner, "r2");
  EXPECT_EQ((*first)->locked_until, kT0 + 3min);
  // Claiming leaves the schedule alone: a101 was set to kT0 - (100 - 1)s.
  EXPECT_EQ((*first)->next_run_at, kT0 - 99s);
  // The new lease runs to kT0 + 3min, so at kT0 the row is no longer due for r3.
  auto second = store_->claim_automation(ctx_, "a101", "r3", kT0, kT0 + 3min);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST_P(AutomationsIntegration, CompleteOnlyByTheLeaseOwner) {
  make("a1", "u1");
  due_at("a1", kT0);
  ASSERT_TRUE(*store_->claim_automation(ctx_, "a1", "r1", kT0, kT0 + 3min));
  const Automation leased = load("a1");

  // In order: the run time, the next run, the status, the error text and the session id. The next
  // run is the test's own choice, as the store does not derive it from the interval.
  AutomationResult r{kT0 + 30s, kT0 + 30s + 1h, "error", "node offline", "s1"};
  auto foreign = store_->complete_automation(ctx_, "a1", "r2", r);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  // A completion by the wrong owner must leave the lease and every other column as they were.
  EXPECT_EQ(load("a1"), leased);

  auto own = store_->complete_automation(ctx_, "a1", "r1", r);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(*own);
  const Automation done = load("a1");
  EXPECT_EQ(done.lock_owner, "");
  EXPECT_EQ(done.locked_until, std::nullopt);
  EXPECT_EQ(done.next_run_at, kT0 + 30s + 1h);
  EXPECT_EQ(done.last_run_at, kT0 + 30s);
  // updated_at follows the reported run time, not the store's clock, which still stands at kT0.
  EXPECT_EQ(done.updated_at, kT0 + 30s);
  EXPECT_EQ(done.last_status, "error");
  EXPECT_EQ(done.last_error, "node offline");
  EXPECT_EQ(done.last_session_id, "s1");

  // An automation deleted during a run gives the late completion a plain false rather than an
  // error.
  ASSERT_TRUE(*store_->delete_automation_for(ctx_, "a1", "u1"));
  auto gone = store_->complete_automation(ctx_, "a1", "r1", r);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// Repeats each test above for both flavours, so the conditional updates are checked on the file
// database and on Postgres.
INSTANTIATE_TEST_SUITE_P(Flavours, AutomationsIntegration, ::testing::Values(Flavour::file, Flavour::postgres),
                         test::flavour_name);

}  // namespace
}  // namespace malvoss::controlplane::store
