/*
 * Runs the automation data functions against a real database, once per SQL dialect, and checks
 * what they return and what they leave in the rows. Helpers on the fixture create automations and
 * executions, and a raw UPDATE puts rows into states such as an expired lease. Times are offsets
 * from one instant taken at set-up, while the clock moves on with each row created. Steps within a
 * test build on each other, so their order matters. Two of the tests run a pair of threads in
 * lockstep to show that a compare-and-set has one winner.
 */
#include "infra/db/automation_dao.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "infra/db/save.hpp"
#include "infra/db/test_support.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using platform::TimePoint;
using types::Automation;
using types::AutomationExecution;

// The creating helpers report through EXPECT and still return a value, because a gtest ASSERT can
// only be used in a function returning void.
class AutomationDaoIntegration : public test::DaoTest {
 protected:
  // The migration covers projects, tasks and session messages too, since the last test links rows
  // of those types to an automation or an execution.
  void SetUp() override {
    open_db("automation_dao");
    migrate<Automation, AutomationExecution, types::Project, types::Task, types::SessionMessage>();
    now_ = clock_.now();
  }

  // The time handed in as next_run is what the tests later pass as the expected value of the
  // compare-and-set, so each caller picks a distinct offset where order matters.
  Automation automation(std::string public_id, std::optional<TimePoint> next_run, bool enabled = true,
                        std::uint64_t owner = 100, std::string name = "daily report") {
    Automation a;
    a.public_id = std::move(public_id);
    a.org_id = 1;
    a.owner_id = owner;
    a.name = std::move(name);
    a.instruction = "summarise the day";
    a.schedule_mode = "calendar";
    a.assistant_id = 5;
    a.next_run_at = next_run;
    if (!enabled) a.set_enabled(false);
    EXPECT_TRUE(create_automation(ctx_, db_, a));
    // Moving the clock a second per row gives each one its own creation time, which the
    // newest-first lists rely on.
    clock_.advance(1s);
    return a;
  }

  // An empty status is stored as queued: the last test creates two executions this way and finds
  // both under "queued". The key also forms the public id, so it must differ between the
  // executions of one test.
  AutomationExecution execution(std::uint64_t automation_id, std::string key, std::string status = "") {
    AutomationExecution e;
    e.public_id = "autoexec_" + key;
    e.automation_id = automation_id;
    e.org_id = 1;
    e.owner_id = 100;
    e.trigger_type = "scheduled";
    e.occurrence_key = std::move(key);
    e.status = std::move(status);
    e.scheduled_at = now_;
    e.name_snapshot = "n";
    e.assistant_id_snapshot = 5;
    auto st = create_automation_execution(ctx_, db_, e);
    EXPECT_TRUE(st) << st.error().message();
    clock_.advance(1s);
    return e;
  }

  // Writes columns directly, for states the creating helpers don't produce. The id is appended
  // after the caller's arguments because its placeholder comes last in the statement. A failing
  // ASSERT here leaves only this helper; the test itself carries on.
  void set(std::string_view assignments, std::uint64_t id, sql::Args args = {}) {
    args.push_back(id);
    auto r = db_.exec(ctx_, "UPDATE tovrin_automation_execution SET " + std::string(assignments) + " WHERE id = ?",
                      args);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Reads the row afresh, since the structs the tests hold don't follow later updates. The result
  // has two layers, an error outside and an absent row inside; either one fails the check and
  // gives back an empty execution.
  AutomationExecution stored(std::uint64_t id) {
    auto got = get_automation_execution_by_id(ctx_, db_, unscoped, id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : AutomationExecution{};
  }

  // Keeps the order of the rows, so comparing with a list checks sorting as well as membership.
  static std::vector<std::string> ids(const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.public_id);
    return out;
  }

  // A naive timestamp bound the way the functions bind it.
  sql::Value naive(TimePoint t) {
    return pg() ? sql::Value(platform::format_time(t, "2006-01-02 15:04:05.999999999")) : sql::Value(t);
  }

  // Fixed at set-up and passed to the functions as their current time. It falls behind clock_,
  // which every created row moves on by a second.
  TimePoint now_;
};

// The disabled and the deleted automation have the earliest next runs, so if either were let
// through it would head the list and take the only place when the limit is 1.
TEST_P(AutomationDaoIntegration, DueAutomationsAndTheNextRunCompareAndSet) {
  automation("auto_due", now_ - 1min);
  automation("auto_at_now", now_);
  automation("auto_later", now_ + 1s);
  automation("auto_unscheduled", std::nullopt);
  automation("auto_disabled", now_ - 2min, false);
  auto deleted = automation("auto_deleted", now_ - 3min);
  ASSERT_TRUE(delete_automation_by_public_id(ctx_, db_, 1, "auto_deleted"));

  struct Case {
    std::int64_t limit;
    std::vector<std::string> want;
  } cases[] = {{10, {"auto_due", "auto_at_now"}}, {1, {"auto_due"}}, {0, {}}, {-1, {"auto_due", "auto_at_now"}}};
  // A next run equal to now is already due, one second later is not, and none at all never is.
  // Limit 0 yields no rows, while -1 lifts the limit.
  for (const auto& c : cases) {
    auto due = list_due_automations(ctx_, db_, unscoped, now_, c.limit);
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(ids(*due), c.want) << "limit " << c.limit;
  }

  auto due = get_automation_by_public_id(ctx_, db_, 1, "auto_due");
  ASSERT_TRUE(due && *due);
  const auto id = (*due)->id;
  EXPECT_EQ((*due)->next_run_at, now_ - 1min);
  EXPECT_TRUE((*due)->is_enabled());

  // The steps share one row and must run in this order. The stored time starts at now - 1min; the
  // second step moves it to now + 1h, which makes the third step's expectation stale and the
  // fourth step's right.
  struct Step {
    const char* what;
    TimePoint expected;
    std::optional<TimePoint> next;
    bool want;
  } steps[] = {
      {"a stale expectation loses", now_ - 2min, now_ + 1h, false},
      {"the value read wins", now_ - 1min, now_ + 1h, true},
      {"the same expectation again loses", now_ - 1min, now_ + 2h, false},
      {"no next run clears it", now_ + 1h, std::nullopt, true},
  };
  for (const auto& s : steps) {
    // The outer result tells whether the statement ran and the inner bool whether this caller won;
    // losing is not an error.
    auto won = advance_automation_next_run(ctx_, db_, unscoped, id, s.expected, s.next, now_);
    ASSERT_TRUE(won) << s.what << ": " << won.error().message();
    EXPECT_EQ(*won, s.want) << s.what;
  }
  auto after = get_automation_by_public_id(ctx_, db_, 1, "auto_due");
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE((*after)->next_run_at);
  // The last argument of the advance is recorded as the last run, here now_ rather than the
  // clock's later time.
  EXPECT_EQ((*after)->last_run_at, now_);
  // An hour on, auto_later has come due as well, but auto_due stays out because its next run was
  // cleared.
  auto still_due = list_due_automations(ctx_, db_, unscoped, now_ + 1h, 10);
  ASSERT_TRUE(still_due);
  EXPECT_EQ(ids(*still_due), (std::vector<std::string>{"auto_at_now", "auto_later"}));

  // Disabled and deleted automations are never advanced.
  auto disabled = get_automation_by_public_id(ctx_, db_, 1, "auto_disabled");
  ASSERT_TRUE(disabled && *disabled);
  // Passes the time the row was created with, so that the refusal is not down to a wrongly chosen
  // expectation.
  auto won = advance_automation_next_run(ctx_, db_, unscoped, (*disabled)->id, now_ - 2min, now_, now_);
  ASSERT_TRUE(won);
  EXPECT_FALSE(*won);
  won = advance_automation_next_run(ctx_, db_, unscoped, deleted.id, now_ - 3min, now_, now_);
  ASSERT_TRUE(won);
  EXPECT_FALSE(*won);
}

// Each round offers both planners the same occurrence. The winner of round i moves the next run
// from now + i min to now + (i + 1) min, which is what both expect in the following round.
TEST_P(AutomationDaoIntegration, TwoPlannersOneWinnerPerOccurrence) {
  auto a = automation("auto_race", now_);
  std::barrier both(2);
  std::atomic<int> wins[2] = {0, 0};
  std::atomic<int> failures{0};
  constexpr int kOccurrences = 25;
  auto planner = [&](int k) {
    for (int i = 0; i < kOccurrences; ++i) {
      // Lets both planners go at the same moment; the wait at the end of the loop body holds them
      // until both attempts of the round are over.
      both.arrive_and_wait();
      const TimePoint expected = now_ + std::chrono::minutes(i);
      auto won = advance_automation_next_run(ctx_, db_, unscoped, a.id, expected, expected + 1min, expected);
      if (!won) {
        // An error is counted instead of ending the loop, because a planner that left early would
        // keep the other waiting at the barrier for good.
        ++failures;
      } else if (*won) {
        ++wins[k];
      }
      both.arrive_and_wait();
    }
  };
  std::thread p(planner, 0), q(planner, 1);
  // The threads use locals and the fixture by reference, so both must be joined before the
  // counters are read and the test ends.
  p.join();
  q.join();
  EXPECT_EQ(failures.load(), 0);
  // Either planner may win any round, so only the sum is fixed. Two winners in a round would push
  // it above 25, and a round without one would leave the stored time behind and make the later
  // rounds lose too.
  EXPECT_EQ(wins[0].load() + wins[1].load(), kOccurrences);
}

// The five executions are the base for everything that follows: leases, then a retry, then the two
// sweeps, each starting from the rows as the part before left them.
TEST_P(AutomationDaoIntegration, ExecutionLeasesRetriesAndSweeps) {
  auto a = automation("auto_a", now_);
  auto free = execution(a.id, "k-free");
  auto at_now = execution(a.id, "k-lease-ends-now");
  set("lease_owner = 'x', lease_until = ?", at_now.id, {naive(now_)});
  auto held = execution(a.id, "k-held");
  set("lease_owner = 'x', lease_until = ?", held.id, {naive(now_ + 1s)});
  auto dispatched = execution(a.id, "k-dispatched");
  set("dispatched_at = ?", dispatched.id, {naive(now_)});
  auto running = execution(a.id, "k-running", "running");

  // A repeated occurrence is refused.
  AutomationExecution dup = free;
  // With the id reset and a new public id, the occurrence key k-free of the same automation is
  // what still collides.
  dup.id = 0;
  dup.public_id = "autoexec_other";
  auto st = create_automation_execution(ctx_, db_, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_violation(st.error()));

  // Listing leaves out the lease that runs past now and the running execution, but still returns
  // the dispatched one; it is the acquire below that turns that one down.
  auto leasable = list_leasable_queued_executions(ctx_, db_, unscoped, now_, 10);
  ASSERT_TRUE(leasable);
  EXPECT_EQ(ids(*leasable),
            (std::vector<std::string>{"autoexec_k-free", "autoexec_k-lease-ends-now", "autoexec_k-dispatched"}));

  struct Case {
    const char* what;
    std::uint64_t id;
    bool want;
  } cases[] = {
      {"free", free.id, true},
      {"lease ending at now is free", at_now.id, true},
      {"lease ending after now holds", held.id, false},
      {"dispatched, though listed", dispatched.id, false},
      {"running", running.id, false},
      {"leased just now", free.id, false},
  };
  // The order counts: the first case leases the free execution until now + 120s, and the last one
  // finds that lease in force. Both use the owner disp-1, so holding a lease gives no right to
  // take it again.
  for (const auto& c : cases) {
    auto got = acquire_execution_lease(ctx_, db_, unscoped, c.id, "disp-1", 120s, now_);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  auto leased = stored(free.id);
  EXPECT_EQ(leased.lease_owner, "disp-1");
  EXPECT_EQ(leased.lease_until, now_ + 120s);

  // A retry a minute ahead holds the execution back until that minute.
  ASSERT_TRUE(set_execution_retry_at(ctx_, db_, unscoped, free.id, now_ + 1min, 2));
  auto retried = stored(free.id);
  EXPECT_EQ(retried.lease_until, now_ + 1min);
  EXPECT_EQ(retried.attempt_count, 2);
  EXPECT_EQ(retried.lease_owner, "disp-1");
  // The caller's time decides, not the clock. At 59s the hold is still in force; at exactly 60s it
  // has ended and another owner may take the execution.
  for (auto [at, want] : {std::pair{now_ + 59s, false}, std::pair{now_ + 1min, true}}) {
    auto got = acquire_execution_lease(ctx_, db_, unscoped, free.id, "disp-2", 120s, at);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  ASSERT_TRUE(set_execution_retry_at(ctx_, db_, unscoped, running.id, now_ + 1h, 9));  // not queued: untouched
  // The call on the running execution succeeded even so, which means a caller can't tell from the
  // status that nothing was written.
  EXPECT_EQ(stored(running.id).attempt_count, 0);

  // Sweeps: a dispatched execution past not_after, a running one past not_after.
  set("not_after = ?", dispatched.id, {naive(now_)});
  set("not_after = ?, started_at = ?", running.id, {naive(now_), naive(now_)});
  // A not_after equal to now counts as expired, and a second earlier it does not. The running
  // execution has the same not_after but belongs to the other sweep.
  auto expired = list_dispatched_expired_executions(ctx_, db_, unscoped, now_, 10);
  ASSERT_TRUE(expired);
  EXPECT_EQ(ids(*expired), std::vector<std::string>{"autoexec_k-dispatched"});
  auto early = list_dispatched_expired_executions(ctx_, db_, unscoped, now_ - 1s, 10);
  ASSERT_TRUE(early && early->empty());
  // A run times out by how long it has run, whatever its not_after says.
  const std::vector<std::string> running_only{"autoexec_k-running"}, none{};
  // It started at now_, so with a timeout of 0s it has just reached the limit and is listed; with
  // 1s it would have had to start a second earlier.
  for (auto [timeout, want] : {std::pair{0s, running_only}, std::pair{1s, none}}) {
    auto timed_out = list_running_timeout_executions(ctx_, db_, unscoped, now_, timeout, 10);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(ids(*timed_out), want) << timeout.count();
  }

  // The mark calls take no time and finished_at is read from the clock. Six rows and this minute
  // put the clock 66 seconds past now_, so the two can't be confused.
  clock_.advance(1min);
  ASSERT_TRUE(mark_execution_dispatch_expired(ctx_, db_, unscoped, dispatched.id));
  auto d = stored(dispatched.id);
  EXPECT_EQ(d.status, kExecutionFailed);
  EXPECT_EQ(d.error_code, "automation_dispatch_expired");
  EXPECT_EQ(d.error_msg, "已投递但未收到开始事件，命令已过期");
  EXPECT_EQ(d.finished_at, clock_.now());

  // The run-timeout sweep leaves an execution that finished meanwhile alone.
  set("status = 'succeeded'", running.id);
  // Marking succeeds without touching the row when it is no longer running, which covers a run
  // that ends between the listing and the marking.
  ASSERT_TRUE(mark_execution_run_timeout(ctx_, db_, unscoped, running.id));
  EXPECT_EQ(stored(running.id).status, "succeeded");
  set("status = 'running'", running.id);
  ASSERT_TRUE(mark_execution_run_timeout(ctx_, db_, unscoped, running.id));
  auto r = stored(running.id);
  EXPECT_EQ(r.status, kExecutionFailed);
  EXPECT_EQ(r.error_code, "automation_run_timeout");
  EXPECT_EQ(r.error_msg, "执行运行超时，已兜底终止");

  auto active = has_active_execution(ctx_, db_, unscoped, a.id);
  ASSERT_TRUE(active);
  EXPECT_TRUE(*active);  // free, at_now and held are still queued
  // No execution was created for this automation id, so the answer must be a plain false and not
  // an error.
  auto idle = has_active_execution(ctx_, db_, unscoped, a.id + 1);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
}

// Both dispatchers walk the same ids in the same order, and the barrier starts each pair of
// attempts together.
TEST_P(AutomationDaoIntegration, TwoDispatchersOneLease) {
  auto a = automation("auto_a", now_);
  constexpr int kExecutions = 20;
  std::vector<std::uint64_t> exec_ids;
  for (int i = 0; i < kExecutions; ++i) exec_ids.push_back(execution(a.id, "k" + std::to_string(i)).id);
  std::barrier both(2);
  std::atomic<int> wins{0}, failures{0};
  auto dispatcher = [&](std::string owner) {
    for (auto id : exec_ids) {
      both.arrive_and_wait();
      // Both pass the same now_, so whoever comes second sees a lease that ends 120 seconds later
      // and is refused.
      auto won = acquire_execution_lease(ctx_, db_, unscoped, id, owner, 120s, now_);
      if (!won) {
        ++failures;
      } else if (*won) {
        ++wins;
      }
    }
  };
  std::thread p(dispatcher, "d1"), q(dispatcher, "d2");
  p.join();
  q.join();
  EXPECT_EQ(failures.load(), 0);
  // One win per execution gives 20; a lease granted twice would raise the sum, and one granted to
  // nobody would lower it.
  EXPECT_EQ(wins.load(), kExecutions);
}

// auto_3 belongs to owner 101 and must stay out of every list below, which all ask for owner 100.
TEST_P(AutomationDaoIntegration, ListsSavesAndLinkedRows) {
  automation("auto_1", now_, true, 100, "Daily report");
  automation("auto_2", now_, false, 100, "Weekly digest");
  automation("auto_3", now_, true, 101, "Other owner");
  automation("auto_4", now_, true, 100, "Nightly build");

  struct Case {
    const char* what;
    ListAutomationOptions options;
    std::vector<std::string> want;
    // A negative value means the total equals the number of rows wanted. Only the paged case
    // differs: offset 1 and limit 1 return one row, yet the total still counts all 3 matches.
    std::int64_t want_total = -1;
  } cases[] = {
      {"the owner's, newest first, limit 0 reads all", {}, {"auto_4", "auto_2", "auto_1"}},
      {"enabled only", {.enabled = true}, {"auto_4", "auto_1"}},
      {"disabled only", {.enabled = false}, {"auto_2"}},
      {"keyword is trimmed", {.keyword = "  ly "}, {"auto_4", "auto_2", "auto_1"}},
      {"keyword in the name", {.keyword = "digest"}, {"auto_2"}},
      {"keyword of blanks matches all", {.keyword = "   "}, {"auto_4", "auto_2", "auto_1"}},
      {"schedule mode", {.schedule_mode = "interval"}, {}},
      {"offset and limit", {.offset = 1, .limit = 1}, {"auto_2"}, 3},
  };
  // An unset enabled filter lets both states through, so auto_2 appears unless the case asks for
  // enabled ones. The trimmed keyword "ly" is found in Daily, Weekly and Nightly.
  for (const auto& c : cases) {
    auto got = list_automations(ctx_, db_, 1, 100, c.options);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(ids(got->rows), c.want) << c.what;
    EXPECT_EQ(got->total, c.want_total < 0 ? static_cast<std::int64_t>(c.want.size()) : c.want_total) << c.what;
  }

  auto one = get_automation_by_public_id(ctx_, db_, 1, "auto_1");
  ASSERT_TRUE(one && *one);
  auto a = **one;
  // The star unwraps the result, so the check is on the inner optional: for organisation 2 the row
  // is simply absent.
  EXPECT_FALSE(*get_automation_by_public_id(ctx_, db_, 2, "auto_1"));
  ASSERT_TRUE(update_automation_project_link(ctx_, db_, unscoped, a.id, 77, 3));
  a = **get_automation_by_public_id(ctx_, db_, 1, "auto_1");
  EXPECT_EQ(a.project_id, std::optional<std::uint64_t>(77));
  EXPECT_EQ(a.project_generation, 3);
  // An empty project id is written as no link rather than being skipped as unset.
  ASSERT_TRUE(update_automation_project_link(ctx_, db_, unscoped, a.id, std::nullopt, 4));
  a = **get_automation_by_public_id(ctx_, db_, 1, "auto_1");
  EXPECT_FALSE(a.project_id);
  a.set_enabled(false);
  // The empty instruction has to reach the row as well; an update that left out empty values would
  // keep the old text.
  a.instruction = "";
  ASSERT_TRUE(update_automation(ctx_, db_, a));
  a = **get_automation_by_public_id(ctx_, db_, 1, "auto_1");
  EXPECT_FALSE(a.is_enabled());
  EXPECT_EQ(a.instruction, "");

  // Executions: newest first, by status, latest with ties to the lowest id.
  auto e1 = execution(a.id, "k1");
  auto e2 = execution(a.id, "k2", "running");
  auto e3 = execution(a.id, "k3");
  set("created_at = ?", e3.id, {e2.created_at});
  // The third execution was given the creation time of the second, so the two tie and the lower
  // id, k2, comes first. The limit cuts the page to two rows but not the total of 3.
  auto page = list_automation_executions(ctx_, db_, unscoped, a.id, "", 0, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 3);
  EXPECT_EQ(ids(page->rows), (std::vector<std::string>{"autoexec_k2", "autoexec_k3"}));
  // Of the queued ones, k3 then k1, offset 1 skips k3, and limit -1 returns the rest.
  auto queued = list_automation_executions(ctx_, db_, unscoped, a.id, "queued", 1, -1);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->total, 2);
  EXPECT_EQ(ids(queued->rows), std::vector<std::string>{"autoexec_k1"});
  auto latest = get_latest_execution_by_automation(ctx_, db_, unscoped, a.id);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, e2.id);
  auto by_public = get_automation_execution_by_public_id(ctx_, db_, 1, "autoexec_k1");
  ASSERT_TRUE(by_public && *by_public);
  EXPECT_FALSE(*get_automation_execution_by_public_id(ctx_, db_, 2, "autoexec_k1"));
  auto e = **by_public;
  e.status = "succeeded";
  e.finished_at = now_ + 1h;
  ASSERT_TRUE(update_automation_execution(ctx_, db_, e));
  EXPECT_EQ(stored(e1.id).finished_at, now_ + 1h);

  // Generations count deleted projects too; the execution's task and message.
  for (auto [gen, del] : {std::pair{1, true}, std::pair{2, true}, std::pair{1, false}}) {
    types::Project p;
    p.public_id = "prj_" + std::to_string(gen) + (del ? "d" : "");
    p.org_id = 1;
    p.name = "p";
    p.automation_id = a.id;
    p.automation_generation = gen;
    ASSERT_TRUE(sql::create(ctx_, db_, p));
    if (del) {
      ASSERT_TRUE(sql::remove<types::Project>(ctx_, db_, sql::where("id = ?", {p.id})));
    }
  }
  auto gen = max_automation_project_generation(ctx_, db_, 1, a.id);
  ASSERT_TRUE(gen);
  EXPECT_EQ(*gen, 2);
  // With no matching project the maximum is 0, not an error or an absent value.
  auto none = max_automation_project_generation(ctx_, db_, 2, a.id);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  types::Task t;
  t.public_id = "task_1";
  t.org_id = 1;
  t.project_id = 1;
  t.title = "t";
  t.automation_execution_id = e1.id;
  ASSERT_TRUE(sql::create(ctx_, db_, t));
  types::SessionMessage m;
  m.session_id = 1;
  m.role = "user";
  m.content = "c";
  m.automation_execution_id = e1.id;
  ASSERT_TRUE(sql::create(ctx_, db_, m));
  auto task = get_task_by_automation_execution_id(ctx_, db_, 1, e1.id);
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->id, t.id);
  // The task lookup is bound to the organisation, while the message lookup below runs unscoped.
  EXPECT_FALSE(*get_task_by_automation_execution_id(ctx_, db_, 2, e1.id));
  auto msg = get_message_by_automation_execution_id(ctx_, db_, unscoped, e1.id);
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ((*msg)->id, m.id);

  ASSERT_TRUE(delete_automation_by_public_id(ctx_, db_, 1, "auto_1"));
  EXPECT_FALSE(*get_automation_by_public_id(ctx_, db_, 1, "auto_1"));
  // The struct was read before the delete and still looks valid; saving it must report the
  // deletion instead of quietly changing nothing.
  auto st = update_automation(ctx_, db_, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::is(st.error(), ErrRecordDeleted));
}

// Each test runs once per dialect, and the naive helper chooses its binding by the same parameter.
INSTANTIATE_TEST_SUITE_P(Dialects, AutomationDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
