// Worker resolution on a real PostgreSQL: resolve_task_assignee_worker (a task whose assignee is
// bound to the task's project) and resolve_project_assistant_worker with no teammate named (the
// project's bound teammate, the organisation default not bound). Each runs beside a floor that
// issues the same reads by hand over raw libpq (PQexecParams, text results) and checks only what
// the decision needs. The counter "queries" reports the statements one call issues.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/sql/db.hpp"
#include "postgres_bench_db.hpp"
#include "service/deployment/resolution.hpp"
#include "types/accounts.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
namespace db = infra::db;
namespace dep = service::deployment;

constexpr std::uint64_t kOrg = 1;
constexpr std::uint64_t kProject = 10;
// Odd indexes are bound to the project, so 20 teammates give 10 bound ones and the newest
// teammate, index 19, is among them.
constexpr int kTeammates = 20;

using bench::check;
using bench::PgResult;
using bench::run;
using bench::CountingLogger;

struct Fixture {
  // Shared with the database handle, which reports its statements to it; statements_of reads the
  // same object.
  std::shared_ptr<CountingLogger> counter = std::make_shared<CountingLogger>(false);
  sql::Db handle;
  // A separate connection for the floor, so its statements bypass the handle and its counter.
  std::unique_ptr<bench::RawPg> raw;
  std::uint64_t task_id = 0;
  std::uint64_t assignee = 0;
  std::uint64_t bound = 0;  // the newest teammate bound to the project
};

// kTeammates ready teammates with deployments (the first is the default, worker 1, not bound to
// the project), a project resource with member bindings and every other teammate bound, and a
// task of the project assigned to one bound teammate.
Fixture& fixture() {
  // Set only once everything is loaded. If a step throws, it stays null and the next call starts
  // afresh instead of returning a partly filled fixture.
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto pg = bench::open_counted_postgres("resolution_bench", fx->counter);
  fx->handle = pg.db;
  auto ctx = platform::Context::background();
  const auto& d = fx->handle;
  types::Resource pr;
  pr.org_id = kOrg;
  pr.type = std::string(types::kResourceTypeProject);
  pr.biz_id = kProject;
  check(db::create_resource(ctx, d, pr), "project resource");
  for (int i = 0; i < kTeammates; ++i) {
    types::DigitalAssistant a;
    a.public_id = i == 0 ? "assistant_default_o1" : "assistant_" + std::to_string(i);
    a.org_id = kOrg;
    a.name = "teammate " + std::to_string(i);
    a.status = "active";
    check(db::create_digital_assistant(ctx, d, a), "assistant");
    types::WorkerDeployment w;
    w.public_id = "wrk_" + std::to_string(i);
    w.org_id = kOrg;
    w.digital_assistant_id = a.id;
    // Worker ids are the index plus one: teammate 0 runs as worker 1, the id the floor looks up as
    // the default, and teammate 19 as worker 20.
    w.worker_id = static_cast<std::uint64_t>(i) + 1;
    w.deployment_name = "tovrin-worker-o1-w" + std::to_string(w.worker_id);
    w.namespace_ = "default";
    w.status = "ready";
    w.workspace_path = "/data/workspace";
    check(db::create_worker_deployment(ctx, d, w), "deployment");
    // Member rows carry a uin and no assistant. These 20 rows share the resource with the teammate
    // bindings, so a reader of all 30 has to skip them.
    types::ResourceBinding member;
    member.org_id = kOrg;
    member.resource_id = pr.id;
    member.uin = 1000 + static_cast<std::uint64_t>(i);
    member.role = std::string(types::kRoleMember);
    check(db::create_resource_binding(ctx, d, member), "member binding");
    if (i % 2 == 1) {
      types::ResourceBinding b;
      b.org_id = kOrg;
      b.resource_id = pr.id;
      b.assistant_id = a.id;
      b.role = std::string(types::kRoleMember);
      check(db::create_resource_binding(ctx, d, b), "teammate binding");
      // Overwritten on each bound teammate, so it ends as the id of index 19, the one
      // BM_ProjectAssistant expects.
      fx->bound = a.id;
      // The index must be odd to get here at all; with an even one, the assignee would stay 0 and
      // the task would have nobody to resolve.
      if (i == 5) fx->assignee = a.id;
    }
  }
  types::Task t;
  t.public_id = "task_bench";
  t.org_id = kOrg;
  t.project_id = kProject;
  t.assignee_id = fx->assignee;
  t.title = "bench";
  check(db::create_task(ctx, d, t), "task");
  fx->task_id = t.id;
  // Refreshes the planner's statistics after the bulk load, so that both sides are planned with
  // the real table sizes.
  if (auto an = d.exec(ctx, "ANALYZE"); !an) throw std::runtime_error("analyze: " + an.error().message());
  fx->raw = std::make_unique<bench::RawPg>(pg.url);
  f = std::move(fx);
  return *f;
}

// ---- The floor ----

const char* kTask = "SELECT * FROM tovrin_task WHERE org_id = $1 AND id = $2 AND deleted_at IS NULL LIMIT 1";
const char* kResourceByBiz =
    "SELECT * FROM tovrin_resource WHERE org_id = $1 AND type = $2 AND biz_id = $3 AND deleted_at IS NULL LIMIT 1";
const char* kBindingByAssistant =
    "SELECT * FROM tovrin_resource_binding WHERE resource_id = $1 AND assistant_id = $2 AND deleted_at IS NULL "
    "ORDER BY id ASC LIMIT 1";
// The ascending order matters: the floor keeps the last teammate it meets, which is then the one
// with the highest binding id.
const char* kBindings =
    "SELECT * FROM tovrin_resource_binding WHERE resource_id = $1 AND deleted_at IS NULL ORDER BY id ASC";
const char* kDefaultDeployment =
    "SELECT * FROM tovrin_worker_deployment WHERE org_id = $1 AND worker_id = $2 AND deleted_at IS NULL "
    "ORDER BY id ASC LIMIT 1";
const char* kAssistant =
    "SELECT * FROM tovrin_digital_assistant WHERE id = $1 AND deleted_at IS NULL ORDER BY id ASC LIMIT 1";
const char* kDeploymentByAssistant =
    "SELECT * FROM tovrin_worker_deployment WHERE digital_assistant_id = $1 AND deleted_at IS NULL "
    "ORDER BY id ASC LIMIT 1";

// The readiness check by hand: active teammate of the organisation, ready deployment.
std::string floor_runtime_worker(PGconn* c, const std::string& org, const std::string& assistant) {
  // Returns the worker id, or an empty string as soon as a check fails; the deployment is read
  // only if the teammate passed. A full pass costs two statements. Values are compared as text, so
  // `org` must be the plain decimal form.
  auto a = run(c, kAssistant, {assistant});
  if (!a.rows() || a.at(0, "org_id") != org || a.at(0, "status") != "active") return {};
  auto w = run(c, kDeploymentByAssistant, {assistant});
  if (!w.rows() || w.at(0, "org_id") != org || w.at(0, "status") != "ready") return {};
  return std::string(w.at(0, "worker_id"));
}

// ---- Benchmarks ----

void BM_TaskAssignee(benchmark::State& state) {
  Fixture& f = fixture();
  auto ctx = platform::Context::background();
  // One extra call before the loop does the counting, so it is not part of the timing.
  state.counters["queries"] =
      bench::statements_of(*f.counter, [&] { (void)dep::resolve_task_assignee_worker(ctx, f.handle, kOrg, f.task_id, nullptr); });
  for (auto _ : state) {
    auto r = dep::resolve_task_assignee_worker(ctx, f.handle, kOrg, f.task_id, nullptr);
    // Checked on every iteration, so a quick wrong answer cannot pass as a good time. After
    // SkipWithError the loop must be left, hence the return.
    if (!r.found || r.error || r.target.assistant_id != f.assignee) {
      state.SkipWithError(r.error ? r.error->message().c_str() : "wrong teammate");
      return;
    }
  }
}

void BM_TaskAssigneeFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string org = std::to_string(kOrg), task = std::to_string(f.task_id);
  for (auto _ : state) {
    auto t = run(f.raw->get(), kTask, {org, task});
    const std::string assignee(t.at(0, "assignee_id")), project(t.at(0, "project_id"));
    auto r = run(f.raw->get(), kResourceByBiz, {org, "project", project});
    // A row here proves that the assignee is bound to the project; the task row alone does not
    // show it.
    auto b = run(f.raw->get(), kBindingByAssistant, {std::string(r.at(0, "id")), assignee});
    if (!b.rows() || floor_runtime_worker(f.raw->get(), org, assignee).empty()) {
      state.SkipWithError("not resolved");
      return;
    }
  }
  // Counted by hand: task, resource and binding, then the teammate and deployment reads of
  // floor_runtime_worker. It must be changed along with the statements above.
  state.counters["queries"] = 5;
}

void BM_ProjectAssistant(benchmark::State& state) {
  Fixture& f = fixture();
  auto ctx = platform::Context::background();
  // A list holding a single 0, not an empty list, is what stands for no named teammate in this
  // call.
  const std::vector<std::uint64_t> none{0};
  state.counters["queries"] = bench::statements_of(
      *f.counter, [&] { (void)dep::resolve_project_assistant_worker(ctx, f.handle, kOrg, kProject, none, nullptr); });
  for (auto _ : state) {
    auto r = dep::resolve_project_assistant_worker(ctx, f.handle, kOrg, kProject, none, nullptr);
    if (!r || r->assistant_id != f.bound) {
      state.SkipWithError(r ? "wrong teammate" : r.error().message().c_str());
      return;
    }
  }
}

void BM_ProjectAssistantFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string org = std::to_string(kOrg), project = std::to_string(kProject);
  for (auto _ : state) {
    auto r = run(f.raw->get(), kResourceByBiz, {org, "project", project});
    const std::string rid(r.at(0, "id"));
    auto def = run(f.raw->get(), kDefaultDeployment, {org, "1"});
    // Finds no row in this fixture, since teammate 0 is left unbound, so the loop goes on to read
    // all bindings.
    auto def_bound = run(f.raw->get(), kBindingByAssistant, {rid, std::string(def.at(0, "digital_assistant_id"))});
    std::string chosen;
    if (def_bound.rows()) {
      chosen = std::string(def.at(0, "digital_assistant_id"));
    } else {
      auto all = run(f.raw->get(), kBindings, {rid});
      for (int i = 0; i < all.rows(); ++i) {
        auto a = all.at(i, "assistant_id");
        // Later rows overwrite earlier ones, so among teammates 1, 3, up to 19 the last wins.
        // Member rows show up as an empty text or "0" and are passed over.
        if (!a.empty() && a != "0") chosen = std::string(a);
      }
    }
    if (chosen.empty() || floor_runtime_worker(f.raw->get(), org, chosen).empty()) {
      state.SkipWithError("not resolved");
      return;
    }
  }
  // Resource, default deployment, its binding, all bindings, teammate, deployment. The number fits
  // the path this fixture takes; with a bound default the fourth read would drop out and leave 5.
  state.counters["queries"] = 6;
}

// All four share the one fixture, which is built by whichever runs first and outside its timed
// loop.
BENCHMARK(BM_TaskAssignee);
BENCHMARK(BM_TaskAssigneeFloor);
BENCHMARK(BM_ProjectAssistant);
BENCHMARK(BM_ProjectAssistantFloor);

}  // namespace
