/*
 * Tests the path of an automation from a due time to a finished run, against a Postgres database
 * and a clock the tests move by hand. Most cases call the planner, the dispatcher and the run
 * projection directly, one pass at a time, and then read the stored rows back. Each step finds its
 * input in the rows left by the step before: a planned execution, then its task, conversation,
 * message and outbox row, then the status set by run events. One case runs the real loops and a
 * NATS server end to end, and the last ones test the loops alone with passes the test holds open.
 */
#include "service/automation/scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <thread>

#include "adapter/user.hpp"
#include "config/server.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "service/automation/projection.hpp"
#include "service/automation/test_support.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "messaging/commands.hpp"
#include "service/conversation/dispatcher.hpp"
#include "service/conversation/poster.hpp"
#include "testing/log_capture.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::automation::test {
namespace {

using platform::TimePoint;

// A string that does not parse fails the test but does not stop it; the caller then goes on with
// the clock's epoch.
TimePoint at(std::string_view rfc3339) {
  auto t = platform::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : TimePoint{};
}

// Counts wakes; the planner's view of the dispatcher.
class CountingWake final : public WakeSignal {
 public:
  void wake() override { ++wakes; }
  int wakes = 0;
};

// Sets up the database, clock, poster and provisioner that the planner and dispatcher tests share.
// The wake signal only counts, so no dispatcher pass follows from it: a pass runs when a test asks
// for one, at the time the test has set.
class SchedulerTest : public AutomationTest {
 protected:
  void SetUp() override {
    AutomationTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be checked
    // here before its database is used.
    if (HasFatalFailure()) return;
    // Expected times below build on this start: 10:00 UTC is 18:00 in Asia/Shanghai, the zone seen
    // in the task title.
    clock_.set(at("2026-03-02T10:00:00Z"));
    add_model();
    auto poster = std::make_shared<conversation::MessagePoster>();
    poster->db = db_;
    poster->clock = &clock_;
    poster->dispatch_enabled = true;
    poster->user_repo = adapter::new_user(db_);
    poster_ = poster;
    provisioner_ = std::make_shared<AutomationProjectProvisioner>(db_, nullptr, std::nullopt, "test");
    wake_ = std::make_shared<CountingWake>();
  }

  void add_model() {
    types::LLMModel m;
    m.org_id = 1;
    m.code = "gpt";
    m.name = "GPT";
    m.provider = "openai";
    m.model_name = "gpt-4o";
    m.base_url = "https://api.example.com/v1";
    m.base_url_has_v1 = true;
    m.api_key_encrypted = "sk-test";
    m.max_tokens = 4096;
    m.is_default = true;
    check(sql::create(ctx_, db_, m));
  }

  // Planner and dispatcher are built anew on each call, so nothing carries over between passes but
  // the database, the clock and the wake count.
  AutomationPlanner planner() const { return AutomationPlanner(db_, wake_, &clock_); }
  AutomationDispatcher dispatcher() const { return AutomationDispatcher(db_, poster_, provisioner_, {}, &clock_); }

  // An automation of the owner whose next run is `next`.
  types::Automation due(std::string name, api::response::AutomationScheduleInput schedule, TimePoint next) {
    auto a = stored(create(owner_, request(std::move(name), std::move(schedule))).public_id);
    // Creating the automation already set a next run from its schedule; overwriting it lets a test
    // make the automation due at a moment of its choice, the past included.
    a.next_run_at = next;
    check(db::update_automation(ctx_, db_, a));
    return a;
  }

  std::vector<types::AutomationExecution> executions(std::uint64_t automation_id) {
    auto page = db::list_automation_executions(ctx_, db_, db::unscoped, automation_id, "", 0, -1);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->rows : std::vector<types::AutomationExecution>{};
  }
  types::AutomationExecution execution(std::uint64_t id) {
    auto e = db::get_automation_execution_by_id(ctx_, db_, db::unscoped, id);
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : types::AutomationExecution{};
  }
  // One queued execution of a fresh hourly automation, planned at now.
  types::AutomationExecution planned(std::string name = "Digest") {
    auto a = due(std::move(name), hourly(), clock_.now());
    // This scan takes up whatever else is due as well, so the check below counts the rows of the
    // new automation alone.
    planner().scan(ctx_);
    auto rows = executions(a.id);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? types::AutomationExecution{} : rows.front();
  }
  std::vector<types::SessionMessage> messages_of(const types::AutomationExecution& e) {
    auto rows = sql::find<types::SessionMessage>(ctx_, db_, sql::where("automation_execution_id = ?", {e.id}));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<types::SessionMessage>{};
  }
  std::vector<types::ReliableTask> outbox() {
    auto rows = sql::find<types::ReliableTask>(ctx_, db_, sql::Query{});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<types::ReliableTask>{};
  }
  void exec(const std::string& statement, std::vector<sql::Value> args = {}) {
    // The assertion leaves only this helper when the statement fails; the test is marked as failed
    // but runs on.
    auto r = db_.exec(ctx_, statement, std::move(args));
    ASSERT_TRUE(r) << r.error().message();
  }
  types::Task task_of(const types::AutomationExecution& e) {
    auto t = db::get_task_by_automation_execution_id(ctx_, db_, 1, e.id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : types::Task{};
  }

  std::shared_ptr<const conversation::MessagePoster> poster_;
  std::shared_ptr<const AutomationProjectProvisioner> provisioner_;
  std::shared_ptr<CountingWake> wake_;
};

// ---- Planner ----

TEST_P(SchedulerTest, AnOutageYieldsOneExecutionForTheLatestDueTime) {
  struct Case {
    const char* what;
    api::response::AutomationScheduleInput schedule;
    std::int64_t missed;
  } cases[] = {
      {"hourly calendar", hourly(0), 3},
      {"one-hour interval", every(3600), 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the first round the automation is due at 10:00 and the planner is back at 13:10. The due
    // times 10:00, 11:00, 12:00 and 13:00 have passed, and the one execution stands for 13:00, ten
    // minutes before the pass. The second round starts at 14:10 and returns at 17:20, with 17:10
    // as the latest due time.
    auto a = due(c.what, c.schedule, clock_.now());
    auto back = clock_.now() + 3h + 10min;
    clock_.set(back);
    wake_->wakes = 0;
    planner().scan(ctx_);
    auto rows = executions(a.id);
    ASSERT_EQ(rows.size(), 1u);
    const auto& e = rows.front();
    EXPECT_EQ(e.status, "queued");
    EXPECT_EQ(e.trigger_type, "scheduled");
    EXPECT_EQ(e.scheduled_at, back - 10min);
    EXPECT_EQ(e.occurrence_key, platform::format_rfc3339_nano(back - 10min));
    EXPECT_EQ(e.missed_count, c.missed);
    // The start window counts from the pass and not from the due time: planned at 13:10 for 13:00,
    // the execution may start until 13:40.
    EXPECT_EQ(e.not_after, back + 30min);
    EXPECT_EQ(e.name_snapshot, c.what);
    EXPECT_EQ(e.assistant_id_snapshot, def1_.id);
    EXPECT_TRUE(e.public_id.starts_with("autoexec_") && !e.public_id.starts_with("autoexec_autoexec_"));
    // Fifty minutes after 13:10 is 14:00, the first due time still ahead, so the next pass does
    // not go through the outage again.
    EXPECT_EQ(stored(a.public_id).next_run_at, back + 50min);
    EXPECT_EQ(stored(a.public_id).last_run_at, back);
    // In the second round the first automation is due again and planned by the same scan, yet the
    // count is still one, because the wake goes with the pass and not with each execution.
    EXPECT_EQ(wake_->wakes, 1);
    // A queued execution would count as active and turn this automation's next occurrence into a
    // skipped one.
    exec("UPDATE tovrin_automation_execution SET status = 'succeeded' WHERE automation_id = ?", {a.id});
    clock_.advance(1h);
  }
}

TEST_P(SchedulerTest, AnActiveExecutionGetsASkippedOneAndNoWake) {
  auto a = due("Busy", hourly(), clock_.now());
  planner().scan(ctx_);
  ASSERT_EQ(wake_->wakes, 1);
  // The first execution is still queued when the next hour falls due, since no dispatcher pass has
  // run in between.
  clock_.advance(1h);
  planner().scan(ctx_);
  auto rows = executions(a.id);  // newest first
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "skipped");
  EXPECT_EQ(rows[1].status, "queued");
  EXPECT_EQ(wake_->wakes, 1);
  // A skipped occurrence moves the next run on just as a queued one does, so it is not taken up
  // again by the following pass.
  EXPECT_EQ(stored(a.public_id).next_run_at, clock_.now() + 1h);
}

TEST_P(SchedulerTest, APassTakesTheHundredEarliestAndTheNextPassTheRest) {
  std::vector<types::Automation> all;
  // A0 is due 150 minutes ago and A149 one minute ago, so creation order is also due order. The
  // hundredth, A99, is 51 minutes late and the last of the first batch; A100, 50 minutes late, has
  // to wait.
  for (int i = 0; i < 150; ++i) all.push_back(due("A" + std::to_string(i), hourly(), clock_.now() - std::chrono::minutes(150 - i)));
  auto count_planned = [&] {
    auto n = db_.query_row(ctx_, "SELECT COUNT(*) FROM tovrin_automation_execution");
    EXPECT_TRUE(n);
    return n ? n->get<std::int64_t>(0).value_or(-1) : -1;
  };
  planner().scan(ctx_);
  EXPECT_EQ(count_planned(), 100);
  EXPECT_EQ(executions(all[99].id).size(), 1u);
  EXPECT_TRUE(executions(all[100].id).empty());
  // The clock has not moved, and the first hundred now have a next run in the future, so this pass
  // finds just the remaining 50 and the total comes to 150.
  planner().scan(ctx_);
  EXPECT_EQ(count_planned(), 150);
}

TEST_P(SchedulerTest, TwoPlannersOverOneDueAutomationMakeOneExecution) {
  auto a = due("Shared", hourly(), clock_.now());
  // Both planners get the same row as read before either ran, as two processes would. The first
  // call moves next_run_at on in the database, so the second one's guarded update no longer finds
  // the value it expects.
  auto first = planner(), second = planner();
  EXPECT_TRUE(first.process_due(ctx_, a, clock_.now()));
  EXPECT_FALSE(second.process_due(ctx_, a, clock_.now()));  // the same stale row: no change
  EXPECT_EQ(executions(a.id).size(), 1u);
}

// ---- Dispatcher ----

TEST_P(SchedulerTest, ADispatchMakesTheCronTaskItsSessionTheMessageAndTheOutboxRow) {
  auto e = planned("Morning digest");
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  auto d = execution(e.id);
  // A dispatched execution stays queued; it is dispatched_at that tells it from one still waiting,
  // and the status moves to running only with the run's start event.
  EXPECT_EQ(d.status, "queued");
  EXPECT_EQ(d.attempt_count, 1);
  EXPECT_EQ(d.dispatched_at, clock_.now());
  ASSERT_TRUE(d.task_id && d.session_id && d.message_id && d.project_id);

  auto task = task_of(d);
  EXPECT_EQ(task.id, *d.task_id);
  EXPECT_EQ(task.task_type, "cron");
  EXPECT_EQ(task.title, "Morning digest · 2026-03-02 18:00");  // Asia/Shanghai
  EXPECT_EQ(task.description, e.instruction_snapshot);
  EXPECT_EQ(task.assignee_id, def1_.id);
  EXPECT_EQ(task.project_id, *d.project_id);
  EXPECT_EQ(task.session_id, d.session_id);
  auto session = db::get_session_by_id(ctx_, db_, db::unscoped, *d.session_id);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->type, "task");
  EXPECT_EQ((*session)->task_id, task.id);
  EXPECT_EQ((*session)->title, task.title);
  EXPECT_EQ((*session)->allocated_assistant_id, def1_.id);

  auto msgs = messages_of(d);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].id, *d.message_id);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(msgs[0].content, e.instruction_snapshot);
  EXPECT_EQ(msgs[0].metadata.type, "automation");
  // The extra field holds raw JSON text, so the quotes belong to the expected value.
  EXPECT_EQ(msgs[0].metadata.extra.at("source").text, R"("automation")");
  EXPECT_EQ(msgs[0].sender_uin, owner_.uin());
  EXPECT_EQ(msgs[0].sender_name, "owner");

  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  // The outbox row carries the execution's own limit, so the command's deadline and the start
  // window end at the same moment.
  EXPECT_EQ(rows[0].deadline_at, *e.not_after);
  auto payload = boost::json::parse(rows[0].payload.text);
  const auto* policy = payload.at("body").at("payload").as_object().if_contains("policy");
  // The payload text is parsed before comparing, so spacing and key order do not matter.
  ASSERT_TRUE(policy) << rows[0].payload.text;
  EXPECT_EQ(policy->at("disabled_plugins"), boost::json::parse(R"([{"kind":"skill","code":"tovrin-automation-manager"}])"));
}

TEST(CronTaskTitle, ShowsTheScheduledTimeInTheAutomationsZone) {
  // Half past midnight UTC is 08:30 in Shanghai, eight hours ahead. The unknown zone gives the
  // same text as UTC, so a bad zone name still yields a title.
  const struct {
    const char* zone;
    const char* want;
  } cases[] = {
      {"Asia/Shanghai", "name · 2025-03-01 08:30"},
      {"UTC", "name · 2025-03-01 00:30"},
      {"Nowhere/Else", "name · 2025-03-01 00:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(cron_task_title("name", at("2025-03-01T00:30:00Z"), c.zone), c.want) << c.zone;
}

TEST_P(SchedulerTest, FinalFailuresPostNothing) {
  struct Case {
    const char* what;
    std::function<void(const types::AutomationExecution&)> arrange;
    const char* code;
    const char* message;
  } cases[] = {
      {"leased after not_after", [&](const auto&) { clock_.advance(31min); }, "automation_dispatch_expired",
       "投递超时，命令已过期"},
      {"deleted automation",
       [&](const auto& e) { exec("UPDATE tovrin_automation SET deleted_at = created_at WHERE id = ?", {e.automation_id}); },
       "automation_not_found", "自动化不存在"},
  };
  // Both cases end in a single pass, without the retries an ordinary failed attempt gets. In the
  // first, the execution planned at 10:00 may start until 10:30 and the clock stands at 10:31; in
  // the second, the automation is marked as deleted after its execution was queued.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = planned(c.what);
    c.arrange(e);
    ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
    auto d = execution(e.id);
    EXPECT_EQ(d.status, "failed");
    EXPECT_EQ(d.error_code, c.code);
    EXPECT_EQ(d.error_msg, c.message);
    EXPECT_EQ(d.finished_at, clock_.now());
    EXPECT_TRUE(messages_of(d).empty());
    EXPECT_FALSE(d.dispatched_at);
  }
  // Checked once after both cases, without a filter, so a command queued by either would show
  // here.
  EXPECT_TRUE(outbox().empty());
}

TEST_P(SchedulerTest, AFailingAttemptWaitsTenThenThirtySecondsAndTheThirdFails) {
  auto e = planned();
  // The teammate of the snapshot is no longer in the automation's project.
  auto other = add_assistant(1, "other");
  add_deployment(1, other.id, 2);
  // The dispatch goes by the teammate stored with the execution, so changing this row is enough to
  // make its attempts fail while the automation stays as it was.
  exec("UPDATE tovrin_automation_execution SET assistant_id_snapshot = ? WHERE id = ?", {other.id, e.id});
  malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
  const auto t0 = clock_.now();
  // The first failure at 0 s waits 10 s, so the pass at 9 s leaves the row alone and the one at 10
  // s makes the second attempt. That failure waits 30 s, which puts the third at 40 s and not at
  // 39 s. Three is the default limit, so the third failure is final.
  struct Step {
    platform::Duration at;
    std::int64_t attempts;
    const char* status;
  } steps[] = {
      {0s, 1, "queued"}, {9s, 1, "queued"}, {10s, 2, "queued"}, {39s, 2, "queued"}, {40s, 3, "failed"},
  };
  for (const auto& s : steps) {
    clock_.set(t0 + s.at);
    ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
    auto d = execution(e.id);
    EXPECT_EQ(d.attempt_count, s.attempts) << s.at.count();
    EXPECT_EQ(d.status, s.status) << s.at.count();
  }
  auto d = execution(e.id);
  EXPECT_EQ(d.error_code, "automation_dispatch_failed");
  EXPECT_EQ(d.error_msg, "多次投递失败");
  EXPECT_NE(logs.text().find(fmt::format("assistant {} is not a member of project", other.id)), std::string::npos);
  // Logged by the second failure, whose wait is the second entry of the default backoff list.
  EXPECT_NE(logs.text().find("backoff=30s"), std::string::npos);
  EXPECT_TRUE(messages_of(d).empty());
}

TEST_P(SchedulerTest, ARepeatedDispatchAfterADeathFindsWhatTheFirstLeftAndPostsNothingNew) {
  auto e = planned();
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  auto first = execution(e.id);
  // The first dispatcher died after the post, before it recorded the dispatch.
  exec("UPDATE tovrin_automation_execution SET dispatched_at = NULL, task_id = NULL, session_id = NULL,"
       " message_id = NULL, attempt_count = 0 WHERE id = ?",
       {e.id});
  // The reset above leaves the lease of the first dispatch in place. It lasts 120 s by default, so
  // a pass after 119 s must not touch the row and one a second later may take it over.
  clock_.advance(119s);
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  EXPECT_FALSE(execution(e.id).dispatched_at);  // still leased
  clock_.advance(1s);
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  auto again = execution(e.id);
  EXPECT_EQ(again.dispatched_at, clock_.now());
  // These ids were wiped from the execution, so equal values mean the second dispatch found the
  // existing task, conversation and message instead of making new ones.
  EXPECT_EQ(again.task_id, first.task_id);
  EXPECT_EQ(again.session_id, first.session_id);
  EXPECT_EQ(again.message_id, first.message_id);
  EXPECT_EQ(messages_of(again).size(), 1u);
  EXPECT_EQ(outbox().size(), 1u);
}

TEST_P(SchedulerTest, StaleScansFailDispatchedAndLongRunningExecutions) {
  auto dispatched = planned("Never started");
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  // Both executions are planned and dispatched at the same instant, so their start windows end
  // together and only the start of the second sets them apart.
  auto running = planned("Started late");
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  const auto t0 = clock_.now();
  // The run starts at minute 29, just inside its start window.
  clock_.set(t0 + 29min);
  auto r0 = execution(running.id);
  r0.status = "running";
  r0.started_at = clock_.now();
  check(db::update_automation_execution(ctx_, db_, r0));

  // Exactly at the end of the window the execution without a start event fails, while the started
  // one is exempt from that limit and is held to the run timeout instead.
  clock_.set(t0 + 30min);
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  auto d = execution(dispatched.id);
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(d.error_msg, "已投递但未收到开始事件，命令已过期");
  EXPECT_EQ(execution(running.id).status, "running");

  // The run timeout counts from started_at and not from the dispatch. Started at minute 29 with 4
  // h 5 min allowed, the run is still in time one second before t0 + 4 h 34 min and fails on that
  // second.
  clock_.set(t0 + 29min + 4h + 5min - 1s);
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  EXPECT_EQ(execution(running.id).status, "running");
  clock_.advance(1s);
  ASSERT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
  auto r = execution(running.id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error_code, "automation_run_timeout");
}

TEST_P(SchedulerTest, TheSchedulerStartsUnlessDisabledOrMissingItsDatabaseOrPoster) {
  config::AutomationSchedulerConfig off, absent;
  off.enabled = false;
  struct Case {
    const char* what;
    bool with_db, with_poster;
    const config::AutomationSchedulerConfig* section;
    bool started;
    const char* log;
  } cases[] = {
      {"no database", false, true, nullptr, false, ""},
      {"enabled false", true, true, &off, false, "automation scheduler disabled by config"},
      {"no poster", true, false, nullptr, false, "automation scheduler disabled: poster is nil"},
      {"enabled absent", true, true, &absent, true, "automation scheduler started: planner_interval=30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    malvoss::testing::CapturedLogs logs(core::logs::Level::Info);
    auto [run_ctx, cancel] = platform::with_cancel(ctx_);
    AutomationSchedulerDeps deps;
    if (c.with_db) deps.db = db_;
    if (c.with_poster) deps.poster = poster_;
    deps.section = c.section;
    deps.clock = &clock_;
    auto s = start_automation_scheduler(run_ctx, deps);
    EXPECT_EQ(s != nullptr, c.started);
    // The loops end with their context, so the cancel has to come before the join, which would
    // otherwise wait forever.
    cancel();
    if (s) s->join();
    if (*c.log) EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    else EXPECT_EQ(logs.text(), "");
  }
}

// ---- Run projection ----

TEST_P(SchedulerTest, RunEventsMoveTheExecutionAndItsTask) {
  // Fills in only the org, the task's public id, the run id, the event name and an optional error.
  // The task id is what leads the projection to the execution, so the execution's own id is not
  // needed.
  auto event = [&](const types::Task& t, std::string_view type, std::string run_id = "run_1",
                   std::optional<messaging::RunEventError> error = std::nullopt) {
    messaging::RunEventEnvelope env;
    env.route.org_id = 1;
    env.trace.task_id = t.public_id;
    env.trace.run_id = std::move(run_id);
    env.body.event = std::string(type);
    env.body.error = std::move(error);
    handle_automation_run_event(ctx_, db_, env, &clock_);
  };
  auto dispatched = [&](std::string name) {
    auto e = planned(std::move(name));
    EXPECT_TRUE(dispatcher().dispatch(ctx_, clock_.now()));
    return std::pair{execution(e.id), task_of(e)};
  };

  {
    SCOPED_TRACE("a second start keeps the first start time and run id; completion succeeds");
    auto [e, t] = dispatched("started twice");
    const auto started = clock_.now();
    event(t, "run.started", "run_1");
    clock_.advance(1min);
    // The start arrives again a minute later under another run id. The execution must keep both
    // values from the first event, or its run timeout would begin anew.
    event(t, "run.started", "run_2");
    auto r = execution(e.id);
    EXPECT_EQ(r.status, "running");
    EXPECT_EQ(r.started_at, started);
    EXPECT_EQ(r.run_id, "run_1");
    EXPECT_EQ(task_of(e).status, "in_progress");
    event(t, "run.completed");
    EXPECT_EQ(execution(e.id).status, "succeeded");
    EXPECT_EQ(execution(e.id).finished_at, clock_.now());
    EXPECT_EQ(task_of(e).status, "completed");
  }
  struct Case {
    const char* what;
    const char* event;
    std::optional<messaging::RunEventError> error;
    const char* code;
    const char* message;
    const char* task_status;
  } cases[] = {
      {"cancelled", "run.cancelled", std::nullopt, "run_cancelled", "执行已取消", "cancelled"},
      {"failed without an error", "run.failed", std::nullopt, "earlier", "kept", "failed"},
      {"failed with an error", "run.failed", messaging::RunEventError{"worker_crash", "boom"}, "worker_crash", "boom",
       "failed"},
  };
  // A cancelled run leaves the execution failed with its own code, while the task becomes
  // cancelled. A failure that brings no error must leave the stored code and message alone, and
  // one that brings an error replaces them.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [e, t] = dispatched(c.what);
    // Values set beforehand make it possible to tell fields that were kept from fields that were
    // cleared.
    exec("UPDATE tovrin_automation_execution SET error_code = 'earlier', error_msg = 'kept' WHERE id = ?", {e.id});
    event(t, "run.started");
    event(t, c.event, "run_1", c.error);
    auto r = execution(e.id);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_msg, c.message);
    EXPECT_EQ(task_of(e).status, c.task_status);
  }
  {
    SCOPED_TRACE("a late event after the dispatcher failed the execution");
    auto [e, t] = dispatched("late");
    // Stands in for the timeout scan. Once the execution is final, a completion that arrives later
    // changes neither it nor the task, which therefore still has the status it was created with.
    exec("UPDATE tovrin_automation_execution SET status = 'failed', error_code = 'automation_run_timeout' WHERE id = ?",
         {e.id});
    event(t, "run.completed");
    EXPECT_EQ(execution(e.id).status, "failed");
    EXPECT_EQ(execution(e.id).error_code, "automation_run_timeout");
    EXPECT_EQ(task_of(e).status, "created");
  }
  {
    SCOPED_TRACE("no task id, or a task without execution: nothing, no log");
    malvoss::testing::CapturedLogs logs(core::logs::Level::Debug);
    types::Task plain;
    plain.public_id = "task_plain";
    plain.org_id = 1;
    plain.project_id = 1;
    plain.title = "plain";
    check(db::create_task(ctx_, db_, plain));
    event(plain, "run.completed");
    // A default task has an empty public id, so this event names no task, whereas the one before
    // names a task that no execution belongs to.
    types::Task none;
    event(none, "run.completed");
    EXPECT_EQ(logs.text(), "");
    auto row = db::get_task_by_id(ctx_, db_, 1, plain.id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, "created");
  }
}

// ---- End to end: the loops, the outbox on nats-server, the run events ----

class SchedulerNatsIntegration : public SchedulerTest {
 protected:
  // Waits (for the loops' threads) until `ready` holds, at most ten seconds.
  template <class F>
  bool eventually(F ready) {
    // Sleeps in real time, because the loops run on real threads while the manual clock stands
    // still unless the test moves it. The extra check at the end covers a change made during the
    // last sleep.
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ready();
  }
};

TEST_P(SchedulerNatsIntegration, AFiveMinuteAutomationRunsThroughToSucceeded) {
  infra::mq::testing::NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  std::shared_ptr<infra::mq::NatsBus> bus = peer.bus();
  ASSERT_TRUE(bus);
  conversation::ReliableTaskDispatcherOptions outbox_options;
  outbox_options.clock = &clock_;
  conversation::ReliableTaskDispatcher outbox_dispatcher(db_, bus, nullptr, outbox_options);

  // Here the next run comes from the schedule itself: five minutes after 10:00, so nothing is due
  // when the loops make their first pass.
  auto a = stored(create(owner_, request("Every five", every(300))).public_id);
  ASSERT_EQ(a.next_run_at, clock_.now() + 5min);
  auto [run_ctx, cancel] = platform::with_cancel(ctx_);
  AutomationSchedulerDeps deps;
  deps.db = db_;
  deps.poster = poster_;
  deps.clock = &clock_;
  auto scheduler = start_automation_scheduler(run_ctx, deps);
  ASSERT_TRUE(scheduler);
  // Both loops have had their first pass (nothing due) once their tickers are armed.
  ASSERT_TRUE(eventually([&] { return clock_.pending() >= 2; }));
  EXPECT_TRUE(executions(a.id).empty());

  // This one step makes both tickers due. If the dispatcher's pass runs before the planner has
  // queued the execution, the planner's wake brings another; the clock does not move again, so no
  // later tick would.
  clock_.advance(5min);
  ASSERT_TRUE(eventually([&] {
    auto rows = executions(a.id);
    return rows.size() == 1 && rows[0].dispatched_at.has_value();
  }));
  auto e = executions(a.id).front();
  EXPECT_EQ(e.scheduled_at, a.next_run_at);
  EXPECT_EQ(messages_of(e).size(), 1u);

  // The outbox is scanned on the test's thread, so the command has been handed to the bus before
  // the stream is read below.
  outbox_dispatcher.scan(ctx_);
  natsMsg* got = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_GetLastMsg(&got, peer.js(), "WORKER_CMD_STREAM", "org.1.worker.1.cmd.run", nullptr, &jerr), NATS_OK);
  messaging::WorkerCommandEnvelope command;
  // The view points into the message's own buffer, so decoding has to come before the message is
  // destroyed.
  ASSERT_TRUE(platform::json::decode_into(std::string_view(natsMsg_GetData(got), natsMsg_GetDataLength(got)), command));
  natsMsg_Destroy(got);
  auto task = task_of(e);
  EXPECT_EQ(command.trace.task_id, task.public_id);

  for (auto [type, execution_status, task_status] :
       {std::tuple{"run.started", "running", "in_progress"}, std::tuple{"run.completed", "succeeded", "completed"}}) {
    messaging::RunEventEnvelope event;
    // The trace is taken from the command read off the stream, so the events find the execution
    // only if the task id made it through the outbox and the bus.
    event.trace = command.trace;
    event.trace.run_id = "run_e2e";
    event.route.org_id = command.route.org_id;
    event.body.event = type;
    handle_automation_run_event(ctx_, db_, event, &clock_);
    EXPECT_EQ(execution(e.id).status, execution_status);
    EXPECT_EQ(task_of(e).status, task_status);
  }
  EXPECT_EQ(execution(e.id).run_id, "run_e2e");
  // The loops use the clock and the database of the fixture, so their threads have to be gone
  // before the test ends.
  cancel();
  scheduler->join();
}

// A derived fixture does not inherit the tests of its base, and a TEST_P suite runs only where it
// is instantiated, so each of the two suites needs its own line.
INSTANTIATE_TEST_SUITE_P(Postgres, SchedulerNatsIntegration, ::testing::Values(sql::Dialect::postgres),
                         db::test::dialect_param_name);

INSTANTIATE_TEST_SUITE_P(Postgres, SchedulerTest, ::testing::Values(sql::Dialect::postgres),
                         db::test::dialect_param_name);

// ---- Loops ----

TEST(SchedulerLoops, PlannerIntervalFallsBackToThirtySeconds) {
  const struct {
    std::optional<std::int64_t> seconds;
    platform::Duration want;
  } cases[] = {{std::nullopt, 30s}, {0, 30s}, {-5, 30s}, {5, 5s}};
  for (const auto& c : cases) {
    config::AutomationSchedulerConfig section;
    if (c.seconds) section.planner_interval = *c.seconds;
    // The case without a value passes no section at all, while 0 and -5 pass a section whose
    // interval is not usable; all three give 30 s, and 5 gives 5 s.
    EXPECT_EQ(planner_interval(c.seconds ? &section : nullptr), c.want);
  }
}

// Passes that report their start and wait for the test to let them end.
struct GatedPasses {
  // With 16 slots a pass can report its start without waiting for the test, and the test can
  // release a pass before it asks to be let go.
  platform::Chan<TimePoint> started{16};
  platform::Chan<bool> release{16};
  // Waiting with the context lets a cancel free a pass that the test has not released, so the loop
  // can still be joined.
  void run(const platform::Context& ctx, TimePoint now) {
    (void)started.try_send(now);
    (void)release.recv(ctx);
  }
  // Returns the time the next pass reported. Once it returns, that pass is under way and held
  // until the test releases it.
  TimePoint next(const platform::Context& ctx) {
    auto t = started.recv(ctx);
    EXPECT_TRUE(t);
    return t ? *t : TimePoint{};
  }
};

TEST(SchedulerLoops, ThePlannerRunsAtOnceThenOnEachTick) {
  platform::ManualClock clock;
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  GatedPasses passes;
  std::thread loop([&, ctx = ctx] {
    run_planner_loop(ctx, clock, 30s, [&](const platform::Context& c) { passes.run(c, clock.now()); });
  });
  const auto t0 = clock.now();
  // The loop builds its ticker before the first pass, so once that pass has reported, the ticker
  // is armed and the advance below counts from t0.
  EXPECT_EQ(passes.next(ctx), t0);
  // A tick falling due during a pass starts one more pass when it ends.
  clock.advance(30s);
  passes.release.try_send(true);
  EXPECT_EQ(passes.next(ctx), t0 + 30s);
  passes.release.try_send(true);
  // Whether the loop is still finishing its pass or already waiting, the tick is held for it, so
  // the next pass reports t0 + 60 s either way.
  clock.advance(30s);
  EXPECT_EQ(passes.next(ctx), t0 + 60s);
  // The third pass is still held; the cancel frees it and then ends the loop.
  cancel();
  loop.join();
}

TEST(SchedulerLoops, WakesDuringADispatcherPassCauseOneMorePass) {
  platform::ManualClock clock;
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  GatedPasses passes;
  SchedulerWakeSignal wake;
  std::thread loop([&, ctx = ctx] {
    run_dispatcher_loop(ctx, clock, 15s, wake.chan(),
                        [&](const platform::Context& c, TimePoint now) { passes.run(c, now); });
  });
  const auto t0 = clock.now();
  EXPECT_EQ(passes.next(ctx), t0);
  // All three wakes fall into the held first pass. The first fills the single slot and the other
  // two are dropped.
  for (int i = 0; i < 3; ++i) wake.wake();
  passes.release.try_send(true);
  // The clock has not moved since the start, so no tick can be the cause of this pass.
  EXPECT_EQ(passes.next(ctx), t0);  // the wake pass
  EXPECT_FALSE(wake.chan().try_recv());  // nothing more is pending
  passes.release.try_send(true);
  clock.advance(15s);
  EXPECT_EQ(passes.next(ctx), t0 + 15s);  // the next pass is the tick's
  cancel();
  loop.join();
}

}  // namespace
}  // namespace malvoss::service::automation::test
