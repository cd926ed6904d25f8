// Data access on a real PostgreSQL: the guarded project list (the caller's project ids from its
// role bindings, then the organisation's page within them) and the project file tree (latest
// version of each chain) at 1,000 files. Besides the time per call, the counter "queries"
// reports the statements one call issues, counted by a statement logger on the handle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/project_dao.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/save.hpp"
#include "platform/sql/db.hpp"
#include "postgres_bench_db.hpp"
#include "types/accounts.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
namespace db = infra::db;

// Both benchmarks read one organisation that fixture() seeds on its first call, so either may run
// first and neither times the seeding. The statement counter on the shared handle only grows, so
// each benchmark takes its value after fixture() returns and report_queries() turns the difference
// into a figure per iteration. Each iteration also compares its result with a number known from
// the seeding, so a query that returns the wrong set ends the benchmark with an error instead of a
// time.
constexpr int kProjects = 200;
constexpr int kMembers = 50;
constexpr int kFiles = 1000;

using bench::check;
using bench::CountingLogger;

// The counter is shared with the handle's logger, so reading it here shows the statements issued
// through the handle. caller_projects is tallied during seeding and serves as the expected total
// for the guarded list.
struct Fixture {
  std::shared_ptr<CountingLogger> counter = std::make_shared<CountingLogger>();
  sql::Db handle;
  std::uint64_t org_id = 0;
  std::uint64_t caller_uin = 0;
  std::uint64_t tree_project_id = 0;
  std::int64_t caller_projects = 0;
};

// An organisation with kProjects projects, each with its permission resource; kMembers members,
// each bound to every third project (rotating roles), the caller to every other one. The first
// project holds kFiles files, every tenth with three versions.
Fixture& fixture() {
  // Set only at the very end, so a throw while seeding leaves it null and no benchmark sees a
  // half-filled fixture. There is no lock: the benchmarks here run on one thread.
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto ctx = platform::Context::background();
  fx->handle = bench::open_counted_postgres("dao_bench", fx->counter).db;
  const sql::Db& d = fx->handle;

  types::Organization org;
  org.public_id = "org_bench";
  org.name = "Bench";
  check(db::save_live(ctx, d, org), "organisation");
  fx->org_id = org.id;

  std::vector<std::uint64_t> uins;
  for (int m = 0; m < kMembers; ++m) {
    types::User u;
    u.public_id = "usr_bench" + std::to_string(m);
    u.name = "member " + std::to_string(m);
    u.email = "m" + std::to_string(m) + "@bench.test";
    check(db::save_live(ctx, d, u), "user");
    types::UserOrg uo;
    uo.user_id = u.id;
    uo.org_id = org.id;
    uo.is_default = true;
    check(db::save_live(ctx, d, uo), "membership");
    // The id kept is that of the membership row, not of the user. Project owners, bindings and
    // file uploaders below all refer to it.
    uins.push_back(uo.id);
  }
  fx->caller_uin = uins.front();

  const std::string_view roles[] = {types::kRoleOwner, types::kRoleAdmin, types::kRoleMember, types::kRoleViewer};
  for (int p = 0; p < kProjects; ++p) {
    types::Project pr;
    pr.public_id = "prj_bench" + std::to_string(p);
    pr.org_id = org.id;
    // Owners go round the members: with 200 projects and 50 members, each owns four.
    pr.owner_id = uins[static_cast<std::size_t>(p % kMembers)];
    pr.name = "project " + std::to_string(p);
    check(db::create_project(ctx, d, pr), "project");
    if (p == 0) fx->tree_project_id = pr.id;
    types::Resource r;
    r.org_id = org.id;
    r.type = types::kResourceTypeProject;
    r.biz_id = pr.id;
    check(db::create_resource(ctx, d, r), "resource");
    for (int m = 0; m < kMembers; ++m) {
      const bool caller = m == 0;
      // The caller is member 0 and keeps even p, 100 of the 200 projects. Another member keeps p
      // where p + m divides by 3: member 1 gets 2, 5, 8 and so on up to 197, 66 in all.
      if (caller ? p % 2 != 0 : (p + m) % 3 != 0) continue;
      types::ResourceBinding b;
      b.org_id = org.id;
      b.resource_id = r.id;
      b.uin = uins[static_cast<std::size_t>(m)];
      // For other members p + m is a multiple of 3, so 0, 3, 6, 9 pick indexes 0, 3, 2, 1 and all
      // four roles occur. The caller's p is even, so it is only ever owner or member.
      b.role = std::string(roles[(p + m) % 4]);
      check(db::create_resource_binding(ctx, d, b), "binding");
      if (caller) ++fx->caller_projects;
    }
  }

  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "dir" + std::to_string(i % 25) + "/file" + std::to_string(i) + (i % 2 ? ".md" : ".pdf");
    // 100 of the 1,000 paths get two extra versions, which makes 1,200 rows for 1,000 chains.
    // Versions of one file share the path and differ in file_public_id.
    const int versions = i % 10 == 0 ? 3 : 1;
    for (int v = 0; v < versions; ++v) {
      types::ProjectFile pf;
      pf.file_public_id = "fil_" + std::to_string(i) + "_" + std::to_string(v);
      pf.org_id = org.id;
      pf.project_id = fx->tree_project_id;
      pf.resource_type = "user_upload";
      pf.uin = fx->caller_uin;
      pf.relative_path = path;
      check(db::create_project_file_version(ctx, d, pf), "project file");
    }
  }
  // Refreshes the planner's statistics after the bulk inserts, so that query plans do not depend
  // on whether autovacuum has reached the new tables yet.
  if (auto an = d.exec(ctx, "ANALYZE"); !an) throw std::runtime_error("analyze: " + an.error().message());
  f = std::move(fx);
  return *f;
}

void report_queries(benchmark::State& state, const Fixture& f, std::int64_t before) {
  state.counters["queries"] =
      static_cast<double>(f.counter->count.load() - before) / static_cast<double>(state.iterations());
}

void BM_GuardedProjectList(benchmark::State& state) {
  Fixture& f = fixture();
  auto ctx = platform::Context::background();
  std::size_t rows = 0;
  const std::int64_t before = f.counter->count.load();
  for (auto _ : state) {
    auto ids = db::list_project_ids_by_user(ctx, f.handle, f.org_id, f.caller_uin);
    if (!ids) {
      state.SkipWithError(ids.error().message().c_str());
      return;
    }
    types::PageQuery q;
    // The ids from the first call limit the second, so one iteration times both steps of the
    // guard.
    q.project_ids = std::move(*ids);
    q.limit = 20;
    auto page = db::list_projects(ctx, f.handle, f.org_id, q);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
    // The total covers all pages, so it must be 100 here although the limit allows at most 20 rows
    // back.
    if (page->total != f.caller_projects) {
      state.SkipWithError("the guarded list does not show exactly the caller's projects");
      return;
    }
    rows = page->rows.size();
  }
  report_queries(state, f, before);
  state.counters["visible"] = static_cast<double>(f.caller_projects);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ProjectFileTree(benchmark::State& state) {
  Fixture& f = fixture();
  auto ctx = platform::Context::background();
  std::size_t rows = 0;
  const std::int64_t before = f.counter->count.load();
  for (auto _ : state) {
    auto files = db::list_project_files(ctx, f.handle, f.org_id, f.tree_project_id, "");
    if (!files) {
      state.SkipWithError(files.error().message().c_str());
      return;
    }
    // Expects 1,000, not 1,200: a query that let older versions through would fail here.
    if (files->size() != static_cast<std::size_t>(kFiles)) {
      state.SkipWithError("the file tree does not hold one row per chain");
      return;
    }
    rows = files->size();
  }
  report_queries(state, f, before);
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

BENCHMARK(BM_GuardedProjectList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectFileTree)->Unit(benchmark::kMillisecond);
