// The project service on a real PostgreSQL: ListProjects (a page of 20 among the caller's 1,000
// projects, with task counts), ListProjectActivities (a page of 100 entries of one project,
// expanded into names) and the task service's ListTasks (a page of 20 among 1,000 tasks of the
// member's project, in an organisation of its own). Each runs beside a floor that issues the same fixed statements by hand
// over raw libpq (PQexecParams, text results) and reads the columns the answer needs. The
// counter "queries" reports the statements one call issues, counted on one call before the
// timed loop. PROJECT_BENCH_SQL=1 prints those statements.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapter/user.hpp"
#include "api/auth/identity.hpp"
#include "infra/db/project_activity_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"
#include "postgres_bench_db.hpp"
#include "service/project/project.hpp"
#include "service/task/task.hpp"
#include "types/accounts.hpp"
#include "types/caller.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
namespace db = infra::db;
namespace prj = service::project;

constexpr std::uint64_t kOrg = 1;
constexpr int kProjects = 1000;
// Activity entry i is operated by user i % kUsers, so 20 consecutive entries name every user once
// and a page of 100 names each of them five times.
constexpr int kUsers = 20;
constexpr int kTeammates = 10;
// Must stay at 100 or more, because both activity benchmarks reject a page that does not hold
// exactly 100 entries.
constexpr int kActivities = 300;
// Kept apart from kOrg, where the projects already carry two tasks each. The ListTasks check
// compares the total with kTasks exactly, so a task seeded here by anything else would break it.
constexpr std::uint64_t kTaskOrg = 2;
constexpr int kTasks = 1000;

using bench::check;
using bench::PgResult;
using bench::run;

// Starts switched off, so enabled() answers false while the fixture migrates and seeds. Only
// counted() turns it on, for the length of one call.
class PrintingLogger final : public bench::CountingLogger {
 public:
  PrintingLogger() : CountingLogger(false) {}
  void write(const platform::Context& ctx, const sql::StatementLine& line) override {
    // The base class does the counting, so the override has to call it whether or not the line is
    // printed; otherwise "queries" would report 0.
    CountingLogger::write(ctx, line);
    if (print) std::cerr << line.message << "\n";
  }
  bool print = false;
};

// State shared by all six benchmarks: one seeded database reached in two ways, through the
// services on `handle` and through `raw` for the floors. The benchmarks only read from it, so the
// order they run in does not change the rows they see.
struct Fixture {
  std::shared_ptr<PrintingLogger> counter = std::make_shared<PrintingLogger>();
  sql::Db handle;
  std::shared_ptr<const prj::ProjectService> service;
  // Statements sent here bypass `handle` and its logger, which is why the floors state their query
  // counts as constants.
  std::unique_ptr<bench::RawPg> raw;
  std::uint64_t caller_uin = 0;
  platform::Context ctx = platform::Context::background();
  // The project's public id, not its row id; activities are stored and looked up by this string.
  std::string feed_project;
  std::shared_ptr<const service::task::TaskService> tasks;
  std::uint64_t task_uin = 0;
  platform::Context task_ctx = platform::Context::background();
};

// Builds everything on the first call and returns the same object afterwards. Callers fetch it
// before their timed loop, so seeding is not part of any measurement. `f` is assigned last: if a
// step throws, the half-built fixture is dropped and the next call starts from the beginning.
Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto ctx = platform::Context::background();
  auto pg = bench::open_counted_postgres("project_bench", fx->counter);
  fx->handle = pg.db;
  const sql::Db& d = fx->handle;

  std::vector<std::string> user_ids;
  for (int i = 0; i < kUsers; ++i) {
    types::User u;
    u.public_id = "usr_" + std::to_string(i);
    u.name = "user " + std::to_string(i);
    u.email = "u" + std::to_string(i) + "@example.com";
    check(sql::create(ctx, d, u), "user");
    // The membership needs the id of the user row, so the user must be created first; create()
    // leaves the new id in the object passed to it. The projects, resources and bindings below are
    // chained the same way.
    types::UserOrg m;
    m.user_id = u.id;
    m.org_id = kOrg;
    check(sql::create(ctx, d, m), "membership");
    // The caller is identified by the id of the membership row, not of the user row. Ownership,
    // bindings and the Caller in the context all use this value.
    if (i == 0) fx->caller_uin = m.id;
    user_ids.push_back(u.public_id);
  }
  std::vector<std::string> teammate_ids;
  for (int i = 0; i < kTeammates; ++i) {
    types::DigitalAssistant a;
    // The activities floor rebuilds these ids from the same prefix and kTeammates instead of
    // reading them, so a change to the pattern has to be made there too.
    a.public_id = "assistant_" + std::to_string(i);
    a.org_id = kOrg;
    a.name = "teammate " + std::to_string(i);
    a.status = "active";
    a.visibility = "public";
    check(sql::create(ctx, d, a), "teammate");
    teammate_ids.push_back(a.public_id);
  }
  // Skills are referred to by code and MCP plugins by public id, so the two lists hold different
  // kinds of string. Even i makes a skill and odd i an MCP plugin, five of each: i = 6 adds
  // "skill6" to the first list, i = 7 adds "plugin_s7" to the second.
  std::vector<std::string> skill_ids, mcp_ids;
  for (int i = 0; i < 10; ++i) {
    types::Plugin p;
    p.public_id = "plugin_s" + std::to_string(i);
    p.org_id = kOrg;
    p.code = "skill" + std::to_string(i);
    p.kind = i % 2 ? "mcp" : "skill";
    p.name = "plugin " + std::to_string(i);
    check(sql::create(ctx, d, p), "plugin");
    (i % 2 ? mcp_ids : skill_ids).push_back(i % 2 ? p.public_id : p.code);
  }

  for (int i = 0; i < kProjects; ++i) {
    types::Project p;
    p.public_id = "prj_" + std::to_string(i);
    p.org_id = kOrg;
    p.owner_id = fx->caller_uin;
    p.name = "project " + std::to_string(i);
    p.status = "active";
    p.metadata.tags = {"a", "b"};
    check(db::create_project(ctx, d, p), "project");
    // A project is reached through two more rows: a resource whose biz_id is the project's id, and
    // a binding that ties the caller to that resource. The floor's first statement joins exactly
    // these, and without them it would find no project ids.
    types::Resource r;
    r.org_id = kOrg;
    r.uin = fx->caller_uin;
    r.type = std::string(types::kResourceTypeProject);
    r.biz_id = p.id;
    check(db::create_resource(ctx, d, r), "resource");
    types::ResourceBinding b;
    b.org_id = kOrg;
    b.uin = fx->caller_uin;
    b.resource_id = r.id;
    b.role = std::string(types::kRoleOwner);
    check(db::create_resource_binding(ctx, d, b), "binding");
    // Two tasks for every project, so the expected task_count is 2 whichever project sorts first
    // on the page.
    for (int t = 0; t < 2; ++t) {
      types::Task task;
      task.public_id = "task_" + std::to_string(i) + "_" + std::to_string(t);
      task.org_id = kOrg;
      task.project_id = p.id;
      task.title = "task";
      check(db::create_task(ctx, d, task), "task");
    }
    if (i == 0) fx->feed_project = p.public_id;
  }
  const auto t0 = platform::system_clock().now();
  for (int i = 0; i < kActivities; ++i) {
    types::ProjectActivity a;
    a.project_id = fx->feed_project;
    // The indexes wrap around: entry 19 is operated by user 19 and adds users 0 and 1. Members
    // named in payloads therefore come from the same 20 users as the operators.
    a.operator_id = user_ids[i % kUsers];
    a.action_type = "project.participants.changed";
    a.payload.added_member_ids = {user_ids[(i + 1) % kUsers], user_ids[(i + 2) % kUsers]};
    a.payload.added_ai_teammate_ids = {teammate_ids[i % kTeammates]};
    a.payload.added_skill_ids = {skill_ids[i % skill_ids.size()]};
    a.payload.removed_mcp_ids = {mcp_ids[i % mcp_ids.size()]};
    // One millisecond apart, so the entries have a definite order by time: newest first, a page of
    // 100 runs from entry 299 down to entry 200.
    a.created_at = t0 + std::chrono::milliseconds(i);
    check(db::create_project_activity(ctx, d, a), "activity");
  }
  {
    types::User u;
    u.public_id = "usr_tasks";
    u.name = "task member";
    u.email = "tasks@example.com";
    check(sql::create(ctx, d, u), "user");
    types::UserOrg m;
    m.user_id = u.id;
    m.org_id = kTaskOrg;
    check(sql::create(ctx, d, m), "membership");
    // Again the membership id, this time in kTaskOrg; it owns the single project and all of its
    // tasks.
    fx->task_uin = m.id;
    types::Project p;
    p.public_id = "prj_tasks";
    p.org_id = kTaskOrg;
    p.owner_id = m.id;
    p.name = "tasks";
    p.status = "active";
    check(db::create_project(ctx, d, p), "project");
    types::Resource r;
    r.org_id = kTaskOrg;
    r.uin = m.id;
    r.type = std::string(types::kResourceTypeProject);
    r.biz_id = p.id;
    check(db::create_resource(ctx, d, r), "resource");
    types::ResourceBinding b;
    b.org_id = kTaskOrg;
    b.uin = m.id;
    b.resource_id = r.id;
    b.role = std::string(types::kRoleOwner);
    check(db::create_resource_binding(ctx, d, b), "binding");
    for (int i = 0; i < kTasks; ++i) {
      types::Task task;
      task.public_id = "task_m" + std::to_string(i);
      task.org_id = kTaskOrg;
      task.owner_id = m.id;
      task.project_id = p.id;
      task.title = "task " + std::to_string(i);
      task.status = "created";
      task.metadata.tags = {"x"};
      check(db::create_task(ctx, d, task), "task");
    }
  }
  // Refreshes the planner's statistics after the bulk inserts. Without it the plans could rest on
  // estimates made for empty tables, or change midway when autovacuum analyses them. It has to
  // follow the last insert.
  if (auto an = d.exec(ctx, "ANALYZE"); !an) throw std::runtime_error("analyze: " + an.error().message());

  prj::ProjectServiceDeps deps;
  deps.db = d;
  deps.user_repo = adapter::new_user(d);
  fx->service = prj::new_project_service(std::move(deps));
  // The list requests carry no user or organisation; those travel in the context. Each context
  // pairs a membership with its own organisation, and the two must match the seeded bindings.
  types::Caller c{fx->caller_uin, kOrg, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc};
  fx->ctx = api::auth::with_context(ctx, std::make_shared<const types::Caller>(c), nullptr);
  service::task::TaskServiceDeps tdeps;
  tdeps.db = d;
  fx->tasks = service::task::new_task_service(std::move(tdeps));
  types::Caller tc{fx->task_uin, kTaskOrg, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc};
  fx->task_ctx = api::auth::with_context(ctx, std::make_shared<const types::Caller>(tc), nullptr);
  // Opened on the same database URL as the handle, so the floors read the very rows the services
  // read.
  fx->raw = std::make_unique<bench::RawPg>(pg.url);
  f = std::move(fx);
  return *f;
}

// Runs `fn` once with the logger on and returns how many statements it wrote. The logger is off
// again on return, so the timed loop that follows is neither counted nor printed.
double counted(Fixture& f, const std::function<void()>& fn) {
  static bool printed = false;  // Google Benchmark runs a function more than once
  f.counter->print = !printed && std::getenv("PROJECT_BENCH_SQL") != nullptr;
  const double n = bench::statements_of(*f.counter, fn);
  printed = printed || f.counter->print;
  f.counter->print = false;
  return n;
}

// Builds the inside of an IN list: placeholders(2, 3) gives "$2,$3,$4". `n` must be at least 1,
// since zero gives an empty string and PostgreSQL rejects "IN ()". `from` is 2 where $1 is already
// taken by the organisation.
std::string placeholders(int from, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '$' + std::to_string(from + static_cast<int>(i));
  }
  return out;
}

// ---- ListProjects ----

void BM_ListProjects(benchmark::State& state) {
  Fixture& f = fixture();
  prj::ListProjectsRequest req;
  req.limit = 20;
  // The result is dropped here because only the count matters; a failing call is caught by the
  // check inside the loop.
  state.counters["queries"] = counted(f, [&] { (void)f.service->list_projects(f.ctx, req); });
  for (auto _ : state) {
    auto got = f.service->list_projects(f.ctx, req);
    // The size is tested before items[0] is touched, so an empty page is reported instead of read
    // out of bounds. The task count shows that the counts were really joined to the projects.
    if (!got || got->items.size() != 20 || got->items[0].task_count != 2) {
      state.SkipWithError(got ? "wrong page" : got.error().message().c_str());
      return;
    }
  }
}

void BM_ListProjectsFloor(benchmark::State& state) {
  Fixture& f = fixture();
  // libpq takes the parameters as text and the server infers their types, so the numeric ids are
  // turned into strings once, outside the loop.
  const std::string org = std::to_string(kOrg), uin = std::to_string(f.caller_uin);
  PGconn* c = f.raw->get();
  for (auto _ : state) {
    auto ids = run(c,
                   "SELECT r.biz_id FROM tovrin_resource_binding AS rb INNER JOIN tovrin_resource AS r ON r.id = "
                   "rb.resource_id WHERE rb.org_id = $1 AND rb.uin = $2 AND r.type = $3 AND rb.deleted_at IS NULL "
                   "AND r.deleted_at IS NULL",
                   {org, uin, "project"});
    // The organisation sits at index 0 and becomes $1, so the project ids start at $2. With 1,000
    // projects the list ends at $1001. The count and the page share both this vector and the `in`
    // text, and the two must stay in step.
    std::vector<std::string> args = {org};
    for (int i = 0; i < ids.rows(); ++i) args.emplace_back(ids.at(i, "biz_id"));
    const std::string in = placeholders(2, args.size() - 1);
    auto total = run(c,
                     "SELECT count(*) FROM tovrin_project WHERE org_id = $1 AND deleted_at IS NULL AND id IN (" + in +
                         ")",
                     args);
    auto page = run(c,
                    "SELECT * FROM tovrin_project WHERE org_id = $1 AND deleted_at IS NULL AND id IN (" + in +
                        ") ORDER BY updated_at DESC, created_at DESC LIMIT 20",
                    args);
    // Filled in page order behind the organisation, so items[i] belongs to targs[i + 1]. The
    // assignment of the counts below depends on that offset.
    std::vector<std::string> targs = {org};
    std::vector<prj::Project> items;
    for (int i = 0; i < page.rows(); ++i) {
      targs.emplace_back(page.at(i, "id"));
      prj::Project p;
      p.public_id = page.at(i, "public_id");
      p.name = page.at(i, "name");
      p.description = page.at(i, "description");
      p.status = page.at(i, "status");
      p.owner_id = page.id(i, "owner_id");
      items.push_back(std::move(p));
    }
    // One grouped statement covers the whole page instead of one count per project. Projects
    // without tasks return no row, and the map lookup then yields 0 for them.
    auto counts = run(c,
                      "SELECT project_id, count(*) AS n FROM tovrin_task WHERE org_id = $1 AND deleted_at IS NULL "
                      "AND project_id IN (" +
                          placeholders(2, targs.size() - 1) + ") GROUP BY project_id",
                      targs);
    std::map<std::string, std::int64_t> n;
    for (int i = 0; i < counts.rows(); ++i) n[std::string(counts.at(i, "project_id"))] = counts.id(i, "n");
    for (std::size_t i = 0; i < items.size(); ++i) items[i].task_count = n[targs[i + 1]];
    benchmark::DoNotOptimize(total.rows());
    if (items.size() != 20 || items[0].task_count != 2) {
      state.SkipWithError("wrong page");
      return;
    }
  }
  // Counted by hand: bindings, total, page, task counts. Update it whenever a statement is added
  // to or removed from the loop.
  state.counters["queries"] = 4;
}

// ---- ListProjectActivities ----

void BM_ListProjectActivities(benchmark::State& state) {
  Fixture& f = fixture();
  prj::ListProjectActivitiesRequest req;
  req.project_id = f.feed_project;
  req.limit = 100;
  state.counters["queries"] = counted(f, [&] { (void)f.service->list_project_activities(f.ctx, &req); });
  for (auto _ : state) {
    auto got = f.service->list_project_activities(f.ctx, &req);
    // A non-empty operator name shows that ids were expanded into names, not merely copied from
    // the activity row.
    if (!got || got->items.size() != 100 || got->items[0].operator_.name.empty()) {
      state.SkipWithError(got ? "wrong page" : got.error().message().c_str());
      return;
    }
  }
}

void BM_ListProjectActivitiesFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string org = std::to_string(kOrg);
  PGconn* c = f.raw->get();
  for (auto _ : state) {
    // Row 0 is read below without a check, so this relies on the fixture having created the feed
    // project.
    auto p = run(c, "SELECT * FROM tovrin_project WHERE org_id = $1 AND public_id = $2 AND deleted_at IS NULL LIMIT 1",
                 {org, f.feed_project});
    auto rows = run(c,
                    "SELECT * FROM tovrin_project_activity WHERE project_id = $1 ORDER BY created_at DESC, id DESC "
                    "LIMIT 100",
                    {std::string(p.at(0, "public_id"))});
    // The payloads name users, teammates and plugins; the floor reads the same three kinds of
    // rows by the ids the fixture wrote, one statement each, as the service does.
    std::set<std::string> users;
    // The set removes repeats: the 100 entries of the page share 20 operators, so the statement
    // binds 20 ids rather than 100. As the members in the payloads are those same users, the
    // payloads need no parsing to find them.
    for (int i = 0; i < rows.rows(); ++i) users.emplace(rows.at(i, "operator_id"));
    std::vector<std::string> uargs(users.begin(), users.end());
    auto us = run(c, "SELECT * FROM tovrin_user WHERE public_id IN (" + placeholders(1, uargs.size()) +
                         ") AND deleted_at IS NULL",
                  uargs);
    std::vector<std::string> targs;
    for (int i = 0; i < kTeammates; ++i) targs.push_back("assistant_" + std::to_string(i));
    auto ts = run(c, "SELECT * FROM tovrin_digital_assistant WHERE public_id IN (" + placeholders(1, targs.size()) +
                         ") AND deleted_at IS NULL",
                  targs);
    auto skills = run(c, "SELECT * FROM tovrin_plugin WHERE org_id = $1 AND kind = $2 AND deleted_at IS NULL",
                      {org, "skill"});
    auto mcps = run(c, "SELECT * FROM tovrin_plugin WHERE org_id = $1 AND kind = $2 AND deleted_at IS NULL",
                    {org, "mcp"});
    // Only operator names are joined into the items. The teammates and plugins are fetched, but of
    // them just the row counts are used.
    std::map<std::string, std::string> names;
    for (int i = 0; i < us.rows(); ++i) names[std::string(us.at(i, "public_id"))] = us.at(i, "name");
    std::vector<prj::ProjectActivityItem> items;
    for (int i = 0; i < rows.rows(); ++i) {
      prj::ProjectActivityItem it;
      it.id = rows.id(i, "id");
      it.operator_id = rows.at(i, "operator_id");
      it.operator_ = {it.operator_id, names[it.operator_id], ""};
      it.action_type = rows.at(i, "action_type");
      benchmark::DoNotOptimize(rows.at(i, "payload"));
      items.push_back(std::move(it));
    }
    benchmark::DoNotOptimize(ts.rows() + skills.rows() + mcps.rows());
    if (items.size() != 100 || items[0].operator_.name.empty()) {
      state.SkipWithError("wrong page");
      return;
    }
  }
  // Project, activities, users, teammates, skills and MCP plugins, one statement each.
  state.counters["queries"] = 6;
}

// ---- ListTasks ----

void BM_ListTasks(benchmark::State& state) {
  Fixture& f = fixture();
  service::task::ListTasksRequest req;
  req.limit = 20;
  state.counters["queries"] = counted(f, [&] { (void)f.tasks->list_tasks(f.task_ctx, req); });
  for (auto _ : state) {
    auto got = f.tasks->list_tasks(f.task_ctx, req);
    // The exact total also proves the scoping: tasks seeded under kOrg would push it above kTasks.
    if (!got || got->items.size() != 20 || got->total != kTasks || got->items[0].project_name != "tasks") {
      state.SkipWithError(got ? "wrong page" : got.error().message().c_str());
      return;
    }
  }
}

void BM_ListTasksFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string org = std::to_string(kTaskOrg), uin = std::to_string(f.task_uin);
  PGconn* c = f.raw->get();
  for (auto _ : state) {
    // The task member has one binding, so this returns a single id and the IN list built from it
    // is just "$2".
    auto ids = run(c,
                   "SELECT r.biz_id FROM tovrin_resource_binding AS rb INNER JOIN tovrin_resource AS r ON r.id = "
                   "rb.resource_id WHERE rb.org_id = $1 AND rb.uin = $2 AND r.type = $3 AND rb.deleted_at IS NULL "
                   "AND r.deleted_at IS NULL",
                   {org, uin, "project"});
    std::vector<std::string> args = {org};
    for (int i = 0; i < ids.rows(); ++i) args.emplace_back(ids.at(i, "biz_id"));
    const std::string in = placeholders(2, args.size() - 1);
    // The inner SELECT does not depend on the task row, so PostgreSQL can evaluate it once into an
    // array and compare each project_id with that. It also leaves out tasks whose project is
    // deleted.
    auto total = run(c,
                     "SELECT count(*) FROM tovrin_task WHERE org_id = $1 AND deleted_at IS NULL AND project_id = "
                     "ANY(ARRAY(SELECT id FROM tovrin_project WHERE org_id = $1 AND deleted_at IS NULL AND id IN (" +
                         in + ")))",
                     args);
    auto page = run(c,
                    "SELECT * FROM tovrin_task WHERE org_id = $1 AND deleted_at IS NULL AND project_id = "
                    "ANY(ARRAY(SELECT id FROM tovrin_project WHERE org_id = $1 AND deleted_at IS NULL AND id IN (" +
                        in + "))) ORDER BY created_at DESC LIMIT 20",
                    args);
    // Distinct project ids of the page. All 20 tasks belong to one project here, so the lookup
    // binds one id.
    std::set<std::string> pids;
    for (int i = 0; i < page.rows(); ++i) pids.emplace(page.at(i, "project_id"));
    std::vector<std::string> pargs(pids.begin(), pids.end());
    auto briefs = run(c, "SELECT * FROM tovrin_project WHERE id IN (" + placeholders(1, pargs.size()) +
                             ") AND deleted_at IS NULL",
                      pargs);
    // Maps a project's row id to its public id and name. Task rows hold the row id, while the
    // answer's project_id is the public one, so each task is translated through this map.
    std::map<std::string, std::pair<std::string, std::string>> by_id;
    for (int i = 0; i < briefs.rows(); ++i) {
      by_id[std::string(briefs.at(i, "id"))] = {std::string(briefs.at(i, "public_id")), std::string(briefs.at(i, "name"))};
    }
    std::vector<service::task::Task> items;
    for (int i = 0; i < page.rows(); ++i) {
      service::task::Task t;
      t.public_id = page.at(i, "public_id");
      t.title = page.at(i, "title");
      t.status = page.at(i, "status");
      t.task_type = page.at(i, "task_type");
      t.description = page.at(i, "description");
      benchmark::DoNotOptimize(page.at(i, "metadata"));
      const auto& b = by_id[std::string(page.at(i, "project_id"))];
      t.project_id = b.first;
      t.project_name = b.second;
      items.push_back(std::move(t));
    }
    benchmark::DoNotOptimize(total.rows());
    if (items.size() != 20 || items[0].project_name != "tasks") {
      state.SkipWithError("wrong page");
      return;
    }
  }
  // Bindings, total, page and the projects' names.
  state.counters["queries"] = 4;
}

// No iteration count is fixed, so the library calls each function repeatedly while it searches for
// a stable one; the static fixture keeps those calls from seeding again. Each benchmark is
// registered next to its floor so that the two appear together in the report.
BENCHMARK(BM_ListProjects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListProjectsFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListProjectActivities)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListProjectActivitiesFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListTasks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListTasksFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
