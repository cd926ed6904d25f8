// Permission guards on a real PostgreSQL: GuardProject with two actions, GuardTask (the role
// comes from the project's binding) and FilterProjectFilesByAction over 1,000 files of one
// project. Each runs beside a floor that issues the same minimal queries by hand over raw
// libpq (PQexecParams, text results) and reads only what the decision needs. The counter
// "queries" reports the statements one call issues, counted on one call before the timed loop
// (the statement log stays off while timing, as the floor has none).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/permission/service.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"
#include "postgres_bench_db.hpp"
#include "types/accounts.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
namespace db = infra::db;
namespace perm = adapter::permission;

// Written into every fixture row and into the caller, and bound as $1 in the floor's org filters,
// so both sides look inside the same org.
constexpr std::uint64_t kOrg = 1;
// Members get uins 100 to 100 + kMembers - 1. The caller is 107, so a value below 8 would leave
// the caller without a binding.
constexpr int kMembers = 50;
// Also sets the size of the floor's IN lists, one bound parameter per file. PostgreSQL's protocol
// caps a statement at 65535 parameters, which limits how far this can grow.
constexpr int kFiles = 1000;

using bench::check;
using bench::PgResult;
using bench::run;
using bench::CountingLogger;

// State shared by all benchmarks. Members are destroyed in reverse order, so the service goes
// before the handle it was built from, and the handle before this struct's reference to the
// counter.
struct Fixture {
  std::shared_ptr<CountingLogger> counter = std::make_shared<CountingLogger>(false);
  sql::Db handle;
  std::shared_ptr<const perm::PermissionService> service;
  std::unique_ptr<bench::RawPg> raw;
  std::uint64_t caller_uin = 0;
  std::vector<types::ProjectFile> files;
};

// One project with its resource and kMembers members bound to it (the caller as "member"), one
// task under it, and kFiles upload files each with its resource under the project's.
Fixture& fixture() {
  // Built on the first call and reused afterwards. Each benchmark calls this before its timed
  // loop, so the setup cost stays out of the measurements.
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto ctx = platform::Context::background();
  auto pg = bench::open_counted_postgres("permission_bench", fx->counter);
  fx->handle = pg.db;
  const sql::Db& d = fx->handle;

  types::Project p;
  p.public_id = "prj_bench";
  p.org_id = kOrg;
  p.name = "bench";
  check(db::create_project(ctx, d, p), "project");
  // Bindings and child resources point at the resource's id, not the project's, so this row has to
  // exist before either of them is created.
  types::Resource pr;
  pr.org_id = kOrg;
  pr.type = std::string(types::kResourceTypeProject);
  pr.biz_id = p.id;
  check(db::create_resource(ctx, d, pr), "project resource");
  const std::string_view roles[] = {types::kRoleOwner, types::kRoleAdmin, types::kRoleMember, types::kRoleViewer};
  for (int m = 0; m < kMembers; ++m) {
    types::ResourceBinding b;
    b.org_id = kOrg;
    b.resource_id = pr.id;
    b.uin = 100 + static_cast<std::uint64_t>(m);
    // Roles cycle through the four names, except for member 7: 7 % 4 = 3 would make it a viewer,
    // so it is forced to admin. That member is uin 107, the caller, who needs an update right as
    // well as view.
    b.role = std::string(m == 7 ? types::kRoleAdmin : roles[m % 4]);
    check(db::create_resource_binding(ctx, d, b), "binding");
  }
  fx->caller_uin = 107;  // admin: may view and update the project

  types::Task t;
  t.public_id = "task_bench";
  t.org_id = kOrg;
  t.project_id = p.id;
  t.title = "bench";
  check(db::create_task(ctx, d, t), "task");
  check(perm::sync_task_resource(ctx, d, kOrg, p.id, t.id, fx->caller_uin), "task resource");

  for (int i = 0; i < kFiles; ++i) {
    types::ProjectFile pf;
    pf.file_public_id = "fil_" + std::to_string(i);
    pf.org_id = kOrg;
    pf.project_id = p.id;
    pf.resource_type = std::string(types::kProjectFileUserUpload);
    // Spreads the files over 25 directories, 40 files in each; file 27 becomes dir2/file27.md.
    pf.relative_path = "dir" + std::to_string(i % 25) + "/file" + std::to_string(i) + ".md";
    pf.initial_file_public_id = pf.file_public_id;
    // Has to precede the resource below, which stores the file's id in biz_id.
    check(sql::create(ctx, d, pf), "project file");
    types::Resource r;
    r.org_id = kOrg;
    r.type = std::string(types::kResourceTypeFile);
    r.biz_id = pf.id;
    // Each file hangs directly under the project's resource and gets no binding of its own, so the
    // caller's role on a file can only come from the parent.
    r.parent_resource_id = pr.id;
    r.parent_resource_path_ids = {pr.id};
    check(db::create_resource(ctx, d, r), "file resource");
    // Keeps the row with its id, which the floor later binds as a query parameter. pf is moved
    // from here, so nothing after this may read it.
    fx->files.push_back(std::move(pf));
  }
  // Refreshes the planner's statistics after the bulk insert, so plans do not depend on whether
  // autovacuum has already visited the tables.
  if (auto an = d.exec(ctx, "ANALYZE"); !an) throw std::runtime_error("analyze: " + an.error().message());
  fx->service = perm::new_permission_service(d);
  (void)perm::system_policy();
  fx->raw = std::make_unique<bench::RawPg>(pg.url);
  // Published last: if any step above throws, f stays null and the next call starts the setup
  // again.
  f = std::move(fx);
  return *f;
}

// The statements of one call of `fn`.
perm::PermissionCaller caller(const Fixture& f) { return {kOrg, f.caller_uin, 0}; }

// ---- The floor: the same statements over raw libpq ----

std::string placeholders(int from, std::size_t n) {
  // Builds a comma-separated run of numbered parameters: from 3 with n 2 gives "$3,$4". With n 0
  // the result is empty, and "IN ()" is a syntax error in PostgreSQL, so callers need at least one
  // id.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '$' + std::to_string(from + static_cast<int>(i));
  }
  return out;
}

// The type filter is needed because biz_id holds ids from separate tables, so a project and a task
// can carry the same number.
const char* kResourceByBiz =
    "SELECT * FROM tovrin_resource WHERE org_id = $1 AND type = $2 AND biz_id = $3 AND deleted_at IS NULL LIMIT 1";
const char* kResourceByID = "SELECT * FROM tovrin_resource WHERE id = $1 AND deleted_at IS NULL LIMIT 1";
// Should a member have several live bindings on one resource, the one with the lowest id is taken.
const char* kBindingByUin =
    "SELECT * FROM tovrin_resource_binding WHERE resource_id = $1 AND uin = $2 AND deleted_at IS NULL "
    "ORDER BY id ASC LIMIT 1";

bool floor_role_allows(std::string_view type, std::string_view role, std::string_view action) {
  // The floor borrows the adapter's policy check instead of a hand-written table, so a change to
  // the policy reaches the floor too.
  return perm::system_policy_allows(type, role, action);
}

// The strongest role on the resource or its parent, by hand.
std::string floor_role(PGconn* c, const PgResult& resource, const std::string& uin) {
  // Needs a resource result with at least one row. Only one level up is examined, not the whole
  // chain of ancestors.
  const std::string rid(resource.at(0, "id"));
  auto own = run(c, kBindingByUin, {rid, uin});
  std::string role = own.rows() ? std::string(own.at(0, "resource_role")) : std::string();
  const auto parent = resource.at(0, "parent_resource_id");
  // Values arrive as text, so a missing parent is recognised either as an empty string or as "0".
  if (!parent.empty() && parent != "0") {
    auto up = run(c, kResourceByID, {std::string(parent)});
    if (up.rows()) {
      auto b = run(c, kBindingByUin, {std::string(up.at(0, "id")), uin});
      if (b.rows()) {
        std::string r(b.at(0, "resource_role"));
        const auto& s = types::resource_role_strength();
        auto rs = s.find(r), cs = s.find(role);
        // A role absent from the strength table counts as 0, and a tie keeps the resource's own
        // role. The empty test comes first so that a parent's role with no listed strength still
        // beats having no role.
        if (role.empty() || (rs != s.end() ? rs->second : 0) > (cs != s.end() ? cs->second : 0)) role = r;
      }
    }
  }
  return role;
}

// ---- Benchmarks ----

void BM_GuardProject(benchmark::State& state) {
  Fixture& f = fixture();
  auto ctx = platform::Context::background();
  const std::vector<perm::Action> actions = {"project:view", "project:update"};
  // The result is dropped here because this call only counts statements; a refusal surfaces in the
  // loop below.
  state.counters["queries"] = bench::statements_of(*f.counter, [&] { (void)f.service->guard_project(ctx, caller(f), "prj_bench", actions); });
  for (auto _ : state) {
    auto st = f.service->guard_project(ctx, caller(f), "prj_bench", actions);
    if (!st) {
      // SkipWithError does not leave a range-for loop by itself, hence the return.
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
}

void BM_GuardProjectFloor(benchmark::State& state) {
  Fixture& f = fixture();
  // Converted once outside the loop, so the floor's timing excludes this formatting.
  const std::string org = std::to_string(kOrg), uin = std::to_string(f.caller_uin);
  for (auto _ : state) {
    auto p = run(f.raw->get(),
                 "SELECT * FROM tovrin_project WHERE org_id = $1 AND public_id = $2 AND deleted_at IS NULL LIMIT 1",
                 {org, "prj_bench"});
    // Each statement feeds its id to the next: public id to project, project to resource, resource
    // to binding. The caller is bound to the project itself, so no parent lookup follows.
    auto r = run(f.raw->get(), kResourceByBiz, {org, "project", std::string(p.at(0, "id"))});
    auto b = run(f.raw->get(), kBindingByUin, {std::string(r.at(0, "id")), uin});
    const std::string role(b.at(0, "resource_role"));
    if (!floor_role_allows("project", role, "project:view") || !floor_role_allows("project", role, "project:update")) {
      state.SkipWithError("refused");
      return;
    }
  }
  // Written by hand, not counted, so it must be updated whenever the loop's statements change.
  state.counters["queries"] = 3;
}

void BM_GuardTask(benchmark::State& state) {
  Fixture& f = fixture();
  auto ctx = platform::Context::background();
  const std::vector<perm::Action> actions = {"task:view"};
  state.counters["queries"] = bench::statements_of(*f.counter, [&] { (void)f.service->guard_task(ctx, caller(f), "task_bench", actions); });
  for (auto _ : state) {
    auto st = f.service->guard_task(ctx, caller(f), "task_bench", actions);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
}

void BM_GuardTaskFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string org = std::to_string(kOrg), uin = std::to_string(f.caller_uin);
  for (auto _ : state) {
    auto t = run(f.raw->get(),
                 "SELECT * FROM tovrin_task WHERE org_id = $1 AND public_id = $2 AND deleted_at IS NULL LIMIT 1",
                 {org, "task_bench"});
    auto r = run(f.raw->get(), kResourceByBiz, {org, "task", std::string(t.at(0, "id"))});
    if (!floor_role_allows("task", floor_role(f.raw->get(), r, uin), "task:view")) {
      state.SkipWithError("refused");
      return;
    }
  }
  // Two statements in the loop plus three in floor_role: the task's own binding, its parent
  // resource and the parent's binding.
  state.counters["queries"] = 5;
}

void BM_FilterProjectFiles(benchmark::State& state) {
  Fixture& f = fixture();
  auto ctx = platform::Context::background();
  auto view = [](const types::ProjectFile& file) { return perm::project_file_view_action(&file); };
  state.counters["queries"] =
      bench::statements_of(*f.counter, [&] { (void)f.service->filter_project_files_by_action(ctx, caller(f), f.files, view); });
  for (auto _ : state) {
    auto kept = f.service->filter_project_files_by_action(ctx, caller(f), f.files, view);
    // The caller is an admin of the project that holds every file, so a shorter result means the
    // run measured something other than the full list.
    if (kept.size() != f.files.size()) {
      state.SkipWithError("the filter dropped files the caller may view");
      return;
    }
  }
}

void BM_FilterProjectFilesFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string org = std::to_string(kOrg), uin = std::to_string(f.caller_uin);
  for (auto _ : state) {
    // Org and type take $1 and $2, so the ids start at $3; 1,000 distinct files give $3 to $1002.
    std::vector<std::string> args = {org, "file"};
    std::set<std::uint64_t> seen;
    for (const auto& file : f.files)
      if (seen.insert(file.id).second) args.push_back(std::to_string(file.id));
    auto rs = run(f.raw->get(),
                  "SELECT * FROM tovrin_resource WHERE org_id = $1 AND type = $2 AND biz_id IN (" +
                      placeholders(3, args.size() - 2) + ") AND deleted_at IS NULL",
                  args);
    // Only the presence of a key is used later, to confirm that a file has a resource.
    std::map<std::uint64_t, int> by_biz;  // biz id -> row
    std::vector<std::string> rids;
    std::set<std::string> parents;
    for (int i = 0; i < rs.rows(); ++i) {
      by_biz.emplace(rs.id(i, "biz_id"), i);
      rids.emplace_back(rs.at(i, "id"));
      parents.emplace(rs.at(i, "parent_resource_id"));
    }
    // The uin goes after the ids, so its number is the id count plus one: $1001 for 1,000
    // resources.
    auto with_uin = rids;
    with_uin.push_back(uin);
    auto own = run(f.raw->get(),
                   "SELECT * FROM tovrin_resource_binding WHERE resource_id IN (" + placeholders(1, rids.size()) +
                       ") AND uin = $" + std::to_string(rids.size() + 1) + " AND deleted_at IS NULL ORDER BY id ASC",
                   with_uin);
    // The set has folded the parents shared by all files into one id, so the next two statements
    // bind a single resource however many files there are.
    std::vector<std::string> pids(parents.begin(), parents.end());
    auto up = run(f.raw->get(),
                  "SELECT * FROM tovrin_resource WHERE id IN (" + placeholders(1, pids.size()) +
                      ") AND deleted_at IS NULL",
                  pids);
    std::vector<std::string> up_args;
    for (int i = 0; i < up.rows(); ++i) up_args.emplace_back(up.at(i, "id"));
    // Taken before the uin is appended; otherwise the IN list would cover the uin as well.
    const std::size_t n_up = up_args.size();
    up_args.push_back(uin);
    auto up_b = run(f.raw->get(),
                    "SELECT * FROM tovrin_resource_binding WHERE resource_id IN (" + placeholders(1, n_up) +
                        ") AND uin = $" + std::to_string(n_up + 1) + " AND deleted_at IS NULL ORDER BY id ASC",
                    up_args);
    // Every file's resource shares the project's parent: its binding decides (no file binding).
    const std::string role = up_b.rows() ? std::string(up_b.at(0, "resource_role")) : std::string();
    // Any binding found directly on a file makes the count stay at 0 and the run end as refused,
    // since the role used here comes from the parent alone.
    std::size_t kept = 0;
    for (const auto& file : f.files)
      if (by_biz.contains(file.id) && own.rows() == 0 && floor_role_allows("file", role, "file:view")) ++kept;
    if (kept != f.files.size()) {
      state.SkipWithError("refused");
      return;
    }
  }
  // Stays at four whatever the number of files, because each lookup is batched into one IN list.
  state.counters["queries"] = 4;
}

BENCHMARK(BM_GuardProject);
BENCHMARK(BM_GuardProjectFloor);
BENCHMARK(BM_GuardTask);
BENCHMARK(BM_GuardTaskFloor);
// One iteration here handles all the files, so times are shown in microseconds instead of the
// library's default nanoseconds.
BENCHMARK(BM_FilterProjectFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterProjectFilesFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
