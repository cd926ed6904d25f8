#include "infra/db/task_dao.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using detail::Where;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::PageQuery;
using types::Task;

namespace {

Status done(const Result<std::int64_t>& n) {
  if (!n) return fail(n.error());
  return {};
}

}  // namespace

Status create_task(const Context& ctx, const sql::Db& db, Task& task) { return sql::create(ctx, db, task); }

Result<std::optional<Task>> get_task_by_public_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                  std::string_view public_id) {
  return sql::first<Task>(ctx, db, sql::where("org_id = ? AND public_id = ?", {org_id, public_id}));
}

Result<std::optional<Task>> get_task_by_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                           std::uint64_t id) {
  return sql::first<Task>(ctx, db, sql::where("org_id = ? AND id = ?", {org_id, id}));
}

Status update_task(const Context& ctx, const sql::Db& db, Task& task) { return save_live(ctx, db, task); }

Status delete_task(const Context& ctx, const sql::Db& db, std::uint64_t id) {
  return done(sql::remove<Task>(ctx, db, sql::where("id = ?", {id})));
}

Status delete_tasks_by_project_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                  std::uint64_t project_id) {
  return done(sql::remove<Task>(ctx, db, sql::where("org_id = ? AND project_id = ?", {org_id, project_id})));
}

Result<Page<Task>> list_tasks(const Context& ctx, const sql::Db& db, const CallerScope& caller,
                              const PageQuery& query) {
  Where w;
  w.add("org_id = ?", {caller.org_id});
  w.add("project_id IN (SELECT id FROM tovrin_project WHERE org_id = ? AND deleted_at IS NULL)", {caller.org_id});
  if (!query.project_ids.empty()) w.add("project_id IN (?)", {sql::list_of(query.project_ids)});
  auto strings = [](const std::vector<std::string>& v) { return sql::list_of(v); };
  for (const auto& f : query.filters) {
    if (f.field == "title") {
      if (f.exact_match) {
        w.add("title IN (?)", {strings(f.value)});
      } else if (!f.value.empty()) {
        w.add("title LIKE ?", {detail::contains(f.value.front())});
      }
    } else if (f.field == "status") {
      w.add("status IN (?)", {strings(f.value)});
    } else if (f.field == "keyword") {
      if (!f.value.empty()) {
        const std::string pattern = detail::contains(f.value.front());
        w.add("title LIKE ? OR description LIKE ?", {pattern, pattern});
      }
    } else if (f.field == "task_type") {
      w.add("task_type IN (?)", {strings(f.value)});
    } else if (f.field == "project_id" || f.field == "assignee_id") {
      auto ids = detail::parse_ids(f.field, f.value);
      if (!ids) return fail(ids.error());
      w.add(f.field == "project_id" ? "project_id IN (?)" : "assignee_id IN (?)", {sql::list_of(*ids)});
    } else {
      warn(ctx, fmt::format("[task][ListTasks] invalid filter field: {}", f.field));
    }
  }

  sql::Query q = w.query();
  auto total = sql::count<Task>(ctx, db, q);
  if (!total) return fail(total.error());
  Page<Task> out;
  if (*total == 0) return out;
  auto order = detail::order_by(db.dialect(), Task::table().def(), query.order_by, "created_at DESC");
  if (!order) return fail(order.error());
  q.order = *order;
  q.offset = std::max<std::int64_t>(query.offset, 0);
  q.limit = detail::list_limit(query.list_all, query.limit);
  auto rows = sql::find<Task>(ctx, db, q);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  out.total = *total;
  return out;
}

Result<std::map<std::uint64_t, std::int64_t>> count_tasks_by_project_ids(const Context& ctx, const sql::Db& db,
                                                                         std::uint64_t org_id,
                                                                         std::span<const std::uint64_t> project_ids) {
  std::map<std::uint64_t, std::int64_t> out;
  if (project_ids.empty()) return out;
  auto rows = db.query(ctx,
                       "SELECT project_id, count(*) AS count FROM tovrin_task"
                       " WHERE org_id = ? AND project_id IN (?) AND deleted_at IS NULL GROUP BY project_id",
                       {org_id, sql::list_of(project_ids)});
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    std::uint64_t project = 0;
    std::int64_t n = 0;
    if (auto st = row.scan(project, n); !st) return fail(st.error());
    out[project] = n;
  }
  return out;
}

Result<std::vector<Task>> list_tasks_by_project_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                   std::uint64_t project_id) {
  sql::Query q = sql::where("org_id = ? AND project_id = ?", {org_id, project_id});
  q.order = "created_at DESC, id ASC";
  return sql::find<Task>(ctx, db, q);
}

}  // namespace malvoss::infra::db
