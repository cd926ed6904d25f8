/*
 * Checks the automation service through its public calls, from creation and update to listing,
 * manual runs and deletion, with results compared against both the reply and the stored row. A
 * test builds a request with the fixture's helpers, sends it under a caller Context, and turns the
 * outcome into "ok" or an error text that a case table can hold. Time comes from the fixture's
 * manual clock, so expected run times are exact sums from a captured instant. Where the service
 * offers no way to finish an execution, the tests write its status straight to the database. The
 * parameterised tests run once per SQL dialect, while the JSON decoding test needs no database and
 * runs once.
 */
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "platform/time/time.hpp"
#include "service/automation/test_support.hpp"

namespace malvoss::service::automation::test {
namespace {

using ServiceTest = AutomationTest;

// Both sides of a time comparison go through this, so a mismatch prints readable timestamps and a
// missing time compares as "none" instead of needing its own branch.
std::string text(const std::optional<platform::TimePoint>& t) {
  return t ? platform::format_rfc3339_nano(*t) : "none";
}

TEST(AutomationRecords, RequestsKeepAbsentApartFromEmpty) {
  // An empty string and false are values the client sent, so they must decode to engaged
  // optionals, while keys left out stay disengaged. Updates depend on the difference: a present
  // but blank project clears the link, an absent one leaves it alone.
  auto unlink = json::decode<UpdateAutomationRequest>(R"({"project_public_id":"","enabled":false})");
  ASSERT_TRUE(unlink) << unlink.error().message();
  EXPECT_EQ(unlink->project_public_id, std::optional<std::string>(""));
  EXPECT_EQ(unlink->enabled, std::optional<bool>(false));
  EXPECT_FALSE(unlink->instruction);
  EXPECT_FALSE(unlink->schedule);

  // Leaving out `enabled` must not decode to false, because creation turns a request without it
  // into an enabled automation.
  auto create = json::decode<CreateAutomationRequest>(
      R"({"name":"n","schedule_mode":"interval","schedule":{"interval":{"interval_minutes":5}},"timezone":"UTC"})");
  ASSERT_TRUE(create) << create.error().message();
  EXPECT_FALSE(create->enabled);
  ASSERT_TRUE(create->schedule && create->schedule->interval);
  EXPECT_EQ(create->schedule->interval->interval_minutes, 5);

  auto list = json::decode<ListAutomationsRequest>(R"({"keyword":"k","offset":3,"limit":7,"list_all":true})");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->offset, 3);
  EXPECT_EQ(list->limit, 7);
  EXPECT_TRUE(list->list_all);
}

TEST_P(ServiceTest, TheActingCallerAndItsTargetUser) {
  // SetUp gives teammates to organisations 1 and 2 only, so a member of organisation 3 is a valid
  // caller for whom no default assistant can be found.
  const Member lone = add_member(3, "lone");
  // The worker carries uin 0, so the owner of what it creates can come only from the target user
  // in its Context.
  const auto worker = as_caller(0, 1, types::kCallerKindWorker, 1);
  struct Case {
    std::string name;
    platform::Context ctx;
    std::string want;  // "ok" or the error
    std::uint64_t owner = 0;
  };
  // The same target gives different results by caller kind: a worker of organisation 1 may act for
  // alice, but the owner, a plain user, may not, and may name only itself. A target of zero counts
  // as no target, and a stranger from organisation 2 gets the same refusal as a uin that doesn't
  // exist.
  const std::vector<Case> cases = {
      {"anonymous", ctx_, "user not authenticated or org not set"},
      {"worker without target", worker, "automation target user id is required"},
      {"worker with target zero", targeting(worker, 0), "automation target user id is required"},
      {"worker for a member", targeting(worker, alice_.uin()), "ok", alice_.uin()},
      {"worker for another organisation's member", targeting(worker, stranger_.uin()), "automation forbidden"},
      {"worker for no membership", targeting(worker, 999999), "automation forbidden"},
      {"user naming another uin", targeting(as(owner_), alice_.uin()), "automation forbidden"},
      {"user naming itself", targeting(as(owner_), owner_.uin()), "ok", owner_.uin()},
      {"user", as(owner_), "ok", owner_.uin()},
      {"no default teammate", as(lone), "no default assistant in organization"},
  };
  for (const auto& c : cases) {
    auto a = svc_->create_automation(c.ctx, request());
    EXPECT_EQ(err_text(a), c.want) << c.name;
    // The owner can be compared only on success, since a failed result holds no automation to
    // read.
    if (a) EXPECT_EQ(a->owner_id, c.owner) << c.name;
  }
}

TEST_P(ServiceTest, CreationValidatesAndStoresTheCompiledSchedule) {
  // The clock stands still until it is advanced, so this is also the instant at which the service
  // creates the automation: 3600 seconds later is exactly t0 plus one hour, and the stored origin
  // is t0 itself.
  const platform::TimePoint t0 = clock_.now();
  Automation a = create(owner_, request());
  EXPECT_TRUE(a.public_id.starts_with("auto_"));
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.assistant_id, def1_.id);
  EXPECT_EQ(text(a.next_run_at), text(t0 + std::chrono::hours(1)));
  EXPECT_EQ(a.summary, "每 1 小时 执行一次");
  EXPECT_EQ(a.timezone, "Asia/Shanghai");
  EXPECT_EQ(stored(a.public_id).schedule_spec.spec.origin_at, platform::format_rfc3339_nano(t0));

  // A disabled automation gets no next run, yet its schedule is still compiled, as the summary for
  // minute 5 of the hour shows.
  auto disabled = request("Paused", hourly(5));
  disabled.enabled = false;
  Automation d = create(owner_, disabled);
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(text(d.next_run_at), "none");
  EXPECT_EQ(d.summary, "每小时的 05 分执行");

  // Each of these characters takes three bytes in UTF-8, so 49 of them are 147 bytes. Accepting
  // them while refusing 51 shows that the name limit counts characters and not bytes.
  std::string forty_nine;
  for (int i = 0; i < 49; ++i) forty_nine += "字";
  struct Case {
    std::string name;
    CreateAutomationRequest req;
    std::string want;
  };
  // An interval of 299 seconds is refused, and being disabled doesn't excuse it. Otherwise a bad
  // schedule could be stored and surface only when somebody enables it.
  auto bad_disabled = request("Bad", every(299));
  bad_disabled.enabled = false;
  auto no_instruction = request();
  no_instruction.instruction = " \n";
  auto blank_zone = request();
  blank_zone.timezone = "  ";
  // The request keeps its interval schedule while the outer mode says calendar, so the two
  // disagree and creation must refuse instead of picking one.
  auto mismatch = request();
  mismatch.schedule_mode = "calendar";
  const std::vector<Case> cases = {
      {"49 runes inside blanks", request(" " + forty_nine + " "), "ok"},
      {"51 runes", request(forty_nine + "字字"), "invalid automation name"},
      {"blank name", request("   "), "invalid automation name"},
      {"blank instruction", no_instruction, "invalid automation instruction"},
      {"disabled still validated", bad_disabled, "invalid_automation_schedule"},
      {"blank zones", blank_zone, "invalid_automation_timezone"},
      {"mode conflict", mismatch, "invalid_automation_schedule"},
  };
  // The first case really creates an automation, with its blanks trimmed: 51 characters as sent,
  // 49 as counted.
  for (const auto& c : cases) EXPECT_EQ(err_text(svc_->create_automation(as(owner_), c.req)), c.want) << c.name;

  // The same name that creation accepts is too long for an update, which counts the blanks.
  UpdateAutomationRequest rename;
  rename.name = " " + forty_nine + " ";
  EXPECT_EQ(err_text(svc_->update_automation(as(owner_), a.public_id, rename)), "invalid automation name");
}

// The clock runs through t0, t1 = t0 + 10 min, a rename at t1 + 5 min and t2 = t1 + 12 min. Each
// expected next run names the instant it was counted from, which tells a recomputed time from a
// kept one.
TEST_P(ServiceTest, UpdatesRecomputeTheNextRunOnlyWhenTheScheduleMoves) {
  const platform::TimePoint t0 = clock_.now();
  Automation a = create(owner_, request());
  // Saved now, because the later change of interval overwrites the origin in the row.
  const std::string origin0 = stored(a.public_id).schedule_spec.spec.origin_at;

  // Without this step a recomputed time would equal the kept one. With it, restarting the interval
  // would give t0 + 1 h 10 min, and the check below would fail.
  clock_.advance(std::chrono::minutes(10));
  UpdateAutomationRequest same;
  same.schedule = every(3600);
  auto u = svc_->update_automation(as(owner_), a.public_id, same);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(stored(a.public_id).schedule_spec.spec.origin_at, origin0);
  EXPECT_EQ(text(u->next_run_at), text(t0 + std::chrono::hours(1)));

  // A different interval does restart the count: the origin moves to t1 and the next run becomes
  // t1 + 2 h, not t0 + 2 h.
  const platform::TimePoint t1 = clock_.now();
  UpdateAutomationRequest longer;
  longer.schedule = every(7200);
  u = svc_->update_automation(as(owner_), a.public_id, longer);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(stored(a.public_id).schedule_spec.spec.origin_at, platform::format_rfc3339_nano(t1));
  EXPECT_EQ(text(u->next_run_at), text(t1 + std::chrono::hours(2)));

  // A blank zone that was sent is an error. It is not treated like an absent one, which would keep
  // the current zone.
  UpdateAutomationRequest blank_zone;
  blank_zone.timezone = "   ";
  EXPECT_EQ(err_text(svc_->update_automation(as(owner_), a.public_id, blank_zone)), "invalid_automation_timezone");

  // Only the name changes here, so the next run must stay at t1 + 2 h although the clock now reads
  // t1 + 5 min.
  clock_.advance(std::chrono::minutes(5));
  UpdateAutomationRequest rename;
  rename.name = "Renamed";
  u = svc_->update_automation(as(owner_), a.public_id, rename);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->name, "Renamed");
  EXPECT_EQ(text(u->next_run_at), text(t1 + std::chrono::hours(2)));

  UpdateAutomationRequest off;
  off.enabled = false;
  u = svc_->update_automation(as(owner_), a.public_id, off);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_FALSE(u->enabled);
  EXPECT_EQ(text(u->next_run_at), "none");

  // Enabling again counts from the present: t2 + 2 h, which is t1 + 2 h 12 min, and not the t1 + 2
  // h that was dropped when the automation was disabled.
  clock_.advance(std::chrono::minutes(7));
  const platform::TimePoint t2 = clock_.now();
  UpdateAutomationRequest on;
  on.enabled = true;
  u = svc_->update_automation(as(owner_), a.public_id, on);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(text(u->next_run_at), text(t2 + std::chrono::hours(2)));

  // The zone is trimmed and then held in three places, the row, the compiled spec and the form
  // config. All three must change together, or the schedule and the form that shows it would
  // disagree.
  UpdateAutomationRequest zone;
  zone.timezone = " Europe/Berlin ";
  u = svc_->update_automation(as(owner_), a.public_id, zone);
  ASSERT_TRUE(u) << u.error().message();
  const types::Automation row = stored(a.public_id);
  EXPECT_EQ(row.timezone, "Europe/Berlin");
  EXPECT_EQ(row.schedule_spec.spec.timezone, "Europe/Berlin");
  ASSERT_TRUE(row.schedule_spec.form_config);
  EXPECT_EQ(row.schedule_spec.form_config->timezone, "Europe/Berlin");

  // Alice belongs to the same organisation, so the automation is found and the refusal is about
  // ownership. An unknown id gives a different error.
  EXPECT_EQ(err_text(svc_->update_automation(as(alice_), a.public_id, rename)), "automation forbidden");
  EXPECT_EQ(err_text(svc_->update_automation(as(owner_), "auto_missing", rename)), "automation not found");
}

TEST_P(ServiceTest, ProjectLinksAndTheirConflicts) {
  // The owner and the default teammate both hold roles on this project. The next one has no
  // teammate binding, which is enough to make it unavailable even to its owner.
  const types::Project chosen = add_project("prj_chosen", 1, &owner_, def1_.id);
  add_project("prj_no_teammate", 1, &owner_, 0);
  struct Case {
    std::string name;
    const Member* by;
    std::string project;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown", &owner_, "prj_missing", "automation link project not found"},
      {"no task rights", &alice_, "prj_chosen", "automation link project forbidden"},
      {"teammate not bound", &owner_, "prj_no_teammate", "automation link project unavailable"},
      {"linkable", &owner_, "prj_chosen", "ok"},
  };
  for (const auto& c : cases) {
    auto req = request();
    req.project_public_id = c.project;
    EXPECT_EQ(err_text(svc_->create_automation(as(*c.by), req)), c.want) << c.name;
  }

  auto req = request();
  req.project_public_id = "prj_chosen";
  Automation a = create(owner_, req);
  EXPECT_EQ(a.project_id, chosen.id);
  EXPECT_EQ(a.project_public_id, "prj_chosen");
  EXPECT_EQ(a.project_name, "prj_chosen");

  // While a run is queued the link stays, and so does every other field of the request.
  ASSERT_TRUE(svc_->run_automation_now(as(owner_), a.public_id));
  UpdateAutomationRequest unlink;
  unlink.name = "Renamed";
  unlink.project_public_id = "  ";
  EXPECT_EQ(err_text(svc_->update_automation(as(owner_), a.public_id, unlink)), "automation_project_change_conflict");
  types::Automation row = stored(a.public_id);
  EXPECT_EQ(row.name, "Nightly report");
  EXPECT_EQ(row.project_id, chosen.id);

  // The queued execution is what blocks the change of project, so it is marked as succeeded before
  // the same request is sent again.
  auto execs = db::list_automation_executions(ctx_, db_, db::unscoped, row.id, "", 0, 10);
  ASSERT_TRUE(execs && execs->rows.size() == 1);
  execs->rows[0].status = "succeeded";
  check(db::update_automation_execution(ctx_, db_, execs->rows[0]));

  // Its own projects reached generation 3 (one of them deleted): the cleared link keeps 3.
  add_project("prj_own_1", 1, &owner_, def1_.id, row.id, 1);
  // Only generation 1 is left among the live projects after the delete, so an expected 3 proves
  // that deleted ones are counted too.
  const types::Project own3 = add_project("prj_own_3", 1, &owner_, def1_.id, row.id, 3);
  check(db::delete_project(ctx_, db_, db::unscoped, own3.id));
  auto u = svc_->update_automation(as(owner_), a.public_id, unlink);
  ASSERT_TRUE(u) << u.error().message();
  row = stored(a.public_id);
  EXPECT_EQ(row.name, "Renamed");
  // A null and a zero project id both mean that there is no link, so either passes.
  EXPECT_FALSE(row.project_id && *row.project_id);
  EXPECT_EQ(row.project_generation, 3);
  EXPECT_TRUE(u->project_public_id.empty());

  // Linking a chosen project sets the generation back from 3 to 0.
  UpdateAutomationRequest relink;
  relink.project_public_id = "prj_chosen";
  u = svc_->update_automation(as(owner_), a.public_id, relink);
  ASSERT_TRUE(u) << u.error().message();
  row = stored(a.public_id);
  EXPECT_EQ(row.project_id, chosen.id);
  EXPECT_EQ(row.project_generation, 0);
}

TEST_P(ServiceTest, ListsPageTheOwnersAutomations) {
  const types::Project chosen = add_project("prj_chosen", 1, &owner_, def1_.id);
  // One second between creations gives each job its own creation time, which makes newest first a
  // definite order. Only the last job, "Job 11", has a project.
  for (int i = 0; i < 12; ++i) {
    auto req = request("Job " + std::to_string(i));
    if (i == 11) req.project_public_id = "prj_chosen";
    create(owner_, req);
    clock_.advance(std::chrono::seconds(1));
  }
  // Alice shares the organisation with the owner, so the total of 12 below also shows that lists
  // are cut by owner and not by organisation.
  create(alice_, request("Alice's"));
  struct Case {
    std::int64_t offset, limit;
    bool list_all;
    std::int64_t want_offset, want_limit;
    std::size_t want_items;
  };
  // A limit of 0 or 151 falls back to 10, while 150 is still accepted. A negative offset becomes
  // 0, list_all replaces the limit of 3 with 150, and offset 10 of 12 leaves two items although
  // the page could hold five.
  const std::vector<Case> cases = {
      {0, 0, false, 0, 10, 10}, {0, 151, false, 0, 10, 10}, {-5, 150, false, 0, 150, 12},
      {0, 3, true, 0, 150, 12}, {10, 5, false, 10, 5, 2},
  };
  for (const auto& c : cases) {
    ListAutomationsRequest req;
    req.offset = c.offset;
    req.limit = c.limit;
    req.list_all = c.list_all;
    auto l = svc_->list_automations(as(owner_), req);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->total, 12) << c.limit;
    EXPECT_EQ(l->offset, c.want_offset) << c.limit;
    EXPECT_EQ(l->limit, c.want_limit) << c.limit;
    EXPECT_EQ(l->items.size(), c.want_items) << c.limit;
  }
  auto l = svc_->list_automations(as(owner_), {});
  ASSERT_TRUE(l && !l->items.empty());
  EXPECT_EQ(l->items[0].name, "Job 11");  // newest first, with its project summary
  EXPECT_EQ(l->items[0].project_public_id, chosen.public_id);
  l = svc_->list_automations(as(alice_), {});
  ASSERT_TRUE(l);
  ASSERT_EQ(l->items.size(), 1u);
  EXPECT_EQ(l->items[0].name, "Alice's");
}

TEST_P(ServiceTest, RunNowQueuesOneManualExecution) {
  Automation a = create(owner_, request());
  const platform::TimePoint t = clock_.now();
  auto e = svc_->run_automation_now(as(owner_), a.public_id);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->public_id.starts_with("autoexec_autoexec_")) << e->public_id;
  EXPECT_EQ(e->trigger_type, "manual");
  EXPECT_EQ(e->status, "queued");
  EXPECT_EQ(text(e->scheduled_at), text(t));
  ASSERT_TRUE(e->not_after);
  // The execution may start up to 30 minutes after its scheduled time, and both ends are counted
  // from the moment of the call.
  EXPECT_EQ(*e->not_after - e->scheduled_at, std::chrono::minutes(30));
  EXPECT_EQ(e->name_snapshot, "Nightly report");
  EXPECT_EQ(e->instruction_snapshot, "Summarise yesterday's commits");
  EXPECT_EQ(e->assistant_id_snapshot, def1_.id);
  // The row is read directly because the occurrence key is checked on it, and it is kept so that
  // the steps below can change its status and links.
  auto row = db::get_automation_execution_by_public_id(ctx_, db_, 1, e->public_id);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->occurrence_key.starts_with("manual_autoexec_")) << (*row)->occurrence_key;

  EXPECT_EQ(err_text(svc_->run_automation_now(as(owner_), a.public_id)), "automation_run_in_progress");
  (*row)->status = "running";
  // A running execution must block a second run just as a queued one does.
  check(db::update_automation_execution(ctx_, db_, **row));
  EXPECT_EQ(err_text(svc_->run_automation_now(as(owner_), a.public_id)), "automation_run_in_progress");
  // An execution is active here, yet alice sees the refusal and not the progress error, so she
  // learns nothing about the state of somebody else's automation.
  EXPECT_EQ(err_text(svc_->run_automation_now(as(alice_), a.public_id)), "automation forbidden");

  auto view = svc_->get_automation(as(owner_), a.public_id);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_TRUE(view->has_active_execution);
  EXPECT_EQ(view->last_execution_public_id, e->public_id);
  EXPECT_EQ(view->last_execution_status, "running");

  // Links of an execution that reached a task: the task's session stands in for its own.
  const types::Project p = add_project("prj_run", 1, &owner_, def1_.id);
  // The create calls fill in the ids, so the session has to be stored before the task that points
  // to it, and the task before the execution that points to the task.
  types::Session s;
  s.public_id = "sess_run";
  s.type = "task";
  s.org_id = 1;
  s.project_id = p.id;
  check(db::create_session(ctx_, db_, s));
  types::Task task;
  task.public_id = "task_run";
  task.org_id = 1;
  task.project_id = p.id;
  task.session_id = s.id;
  check(db::create_task(ctx_, db_, task));
  (*row)->project_id = p.id;
  (*row)->task_id = task.id;
  // Only the project and the task are set on the execution. The session in the reply must
  // therefore have been reached through the task.
  check(db::update_automation_execution(ctx_, db_, **row));
  auto got = svc_->get_automation_execution(as(owner_), e->public_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->project_public_id, "prj_run");
  EXPECT_EQ(got->task_public_id, "task_run");
  EXPECT_EQ(got->session_public_id, "sess_run");
  EXPECT_EQ(got->session_id, s.id);

  EXPECT_EQ(err_text(svc_->get_automation_execution(as(alice_), e->public_id)), "automation forbidden");
  EXPECT_EQ(err_text(svc_->get_automation_execution(as(owner_), "autoexec_missing")),
            "automation_execution_not_found");
  ListAutomationExecutionsRequest list;
  list.public_id = a.public_id;
  auto l = svc_->list_automation_executions(as(owner_), list);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->items.size(), 1u);
  EXPECT_EQ(l->items[0].task_public_id, "task_run");
  EXPECT_EQ(err_text(svc_->list_automation_executions(as(alice_), list)), "automation forbidden");

  EXPECT_EQ(err_text(svc_->delete_automation(as(alice_), a.public_id)), "automation forbidden");
  // The execution is still marked as running at this point, and the deletion succeeds all the
  // same.
  EXPECT_EQ(err_text(svc_->delete_automation(as(owner_), a.public_id)), "ok");
  EXPECT_EQ(err_text(svc_->get_automation(as(owner_), a.public_id)), "automation not found");
}

TEST_P(ServiceTest, ConcurrentRunNowCallsMakeOneExecution) {
  Automation a = create(owner_, request());
  const std::uint64_t id = stored(a.public_id).id;
  for (int round = 0; round < 8; ++round) {
    // The latch holds each thread until both have arrived, so the two calls overlap as closely as
    // possible. Repeating this for eight rounds gives a race more chances to show.
    std::latch start(2);
    std::string results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own slot, and the slots are read after both joins, so no
        // lock is needed.
        results[i] = err_text(svc_->run_automation_now(as(owner_), a.public_id));
      });
    }
    for (auto& t : threads) t.join();
    // Either thread may win, so the results are compared without regard to order: exactly one
    // success and one refusal.
    std::multiset<std::string> got(std::begin(results), std::end(results));
    EXPECT_EQ(got, (std::multiset<std::string>{"automation_run_in_progress", "ok"})) << "round " << round;
    // The round's execution has to be finished, or both calls of the next round would be refused.
    auto done = db_.exec(ctx_, "UPDATE tovrin_automation_execution SET status = 'succeeded' WHERE automation_id = ?",
                         {id});
    ASSERT_TRUE(done) << done.error().message();
  }
  auto all = db::list_automation_executions(ctx_, db_, db::unscoped, id, "", 0, 100);
  ASSERT_TRUE(all);
  // Eight rounds leave eight rows, so a refused call stored nothing.
  EXPECT_EQ(all->total, 8);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServiceTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::automation::test
