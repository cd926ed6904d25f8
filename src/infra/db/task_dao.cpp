/*
 * Turns task operations into SQL conditions and passes them to the shared helpers, which run them
 * on the handle they are given. Single lookups, saves and deletes are one call each, while
 * list_tasks collects conditions in a PageList that adds the order and page and runs the query.
 * The conditions written here bind values through placeholders and take column names from
 * literals, so request text does not become part of a statement. Errors pass straight up to the
 * caller.
 */
#include "infra/db/task_dao.hpp"

#include "infra/db/dao_support.hpp"
#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"
#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::PageQuery;
using types::Task;

namespace {

using detail::done;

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

// Uses save_live so that a copy read before the task was deleted cannot bring the row back.
Status update_task(const Context& ctx, const sql::Db& db, Task& task) { return save_live(ctx, db, task); }

Status delete_task(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  // The Status tells only whether the statement succeeded, not whether a row matched the id.
  return done(sql::remove<Task>(ctx, db, sql::where("id = ?", {id})));
}

Status delete_tasks_by_project_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                  std::uint64_t project_id) {
  return done(sql::remove<Task>(ctx, db, sql::where("org_id = ? AND project_id = ?", {org_id, project_id})));
}

// Conditions add up with AND, so a "project_id" filter narrows query.project_ids further and never
// widens it.
Result<Page<Task>> list_tasks(const Context& ctx, const sql::Db& db, std::uint64_t org_id, const PageQuery& query) {
  detail::PageList list(db.dialect(), Task::table().def());
  list.where(list.col("org_id") + " = ? AND " + list.col("deleted_at") + " IS NULL", {org_id});
  if (query.project_ids.empty()) {
    // The subquery compares the organisation again, so a task pointing at another organisation's
    // project is left out as well.
    list.where(list.col("project_id") + " IN (SELECT id FROM tovrin_project WHERE org_id = ? AND deleted_at IS NULL)",
               {org_id});
  } else if (db.dialect() == sql::Dialect::postgres) {
    // The live projects among the ids, read once into an array. As a semi join, the generic
    // plan a prepared statement settles on guesses a task or two per project and probes the
    // project once per task row, which costs a large project thousands of buffer reads.
    list.where(list.col("project_id") +
                   " = ANY(ARRAY(SELECT id FROM tovrin_project WHERE org_id = ? AND deleted_at IS NULL AND id IN (?)))",
               {org_id, sql::list_of(query.project_ids)});
  } else {
    // Selects the same rows as the array form above, with the live projects and the requested ids
    // as two separate conditions.
    list.where(list.col("project_id") + " IN (SELECT id FROM tovrin_project WHERE org_id = ? AND deleted_at IS NULL)",
               {org_id});
    list.where(list.col("project_id") + " IN (?)", {sql::list_of(query.project_ids)});
  }
  for (const auto& f : query.filters) {
    // Null when the filter has no values; the substring filters then add no condition, while the
    // list filters below match nothing.
    const std::string* first = detail::first_value(f);
    if (f.field == "title") {
      if (f.exact_match) {
        list.in("title", f.value);
      } else if (first) {
        list.like("title", *first);
      }
    } else if (f.field == "status" || f.field == "task_type") {
      // Picks a literal instead of passing f.field on, so the column name never comes from the
      // request.
      list.in(f.field == "status" ? "status" : "task_type", f.value);
    } else if (f.field == "keyword") {
      if (first) {
        const std::string pattern = detail::contains(*first);
        // The parentheses keep the OR to these two columns; without them it would loosen the
        // organisation and project conditions joined by AND.
        list.where("(" + list.col("title") + " LIKE ? OR " + list.col("description") + " LIKE ?)", {pattern, pattern});
      }
    } else if (f.field == "project_id" || f.field == "assignee_id") {
      // One malformed id fails the whole list: dropping it would quietly change which tasks the
      // caller sees.
      auto ids = detail::parse_ids(f.field, f.value);
      if (!ids) return fail(ids.error());
      list.where(list.col(f.field == "project_id" ? "project_id" : "assignee_id") + " IN (?)", {sql::list_of(*ids)});
    } else {
      warn_context(ctx, "[task][ListTasks] invalid filter field: " + f.field);
    }
  }
  return list.run<Task>(ctx, db, query, list.col("created_at") + " DESC");
}

Result<std::map<std::uint64_t, std::int64_t>> count_tasks_by_project_ids(const Context& ctx, const sql::Db& db,
                                                                         std::uint64_t org_id,
                                                                         std::span<const std::uint64_t> project_ids) {
  std::map<std::uint64_t, std::int64_t> out;
  if (project_ids.empty()) return out;
  // Written out in full, so the condition on deleted_at has to be stated here.
  auto rows = db.query(ctx,
                       "SELECT project_id, count(*) AS count FROM tovrin_task"
                       " WHERE org_id = ? AND project_id IN (?) AND deleted_at IS NULL GROUP BY project_id",
                       {org_id, sql::list_of(project_ids)});
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    std::uint64_t project = 0;
    std::int64_t n = 0;
    // The targets follow the order of the selected columns: project id first, then the count.
    if (auto st = row.scan(project, n); !st) return fail(st.error());
    out[project] = n;
  }
  return out;
}

Result<std::vector<Task>> list_tasks_by_project_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                   std::uint64_t project_id) {
  sql::Query q = sql::where("org_id = ? AND project_id = ?", {org_id, project_id});
  // The id settles ties between tasks created at the same instant, which keeps the order stable
  // from call to call.
  q.order = "created_at DESC, id ASC";
  return sql::find<Task>(ctx, db, q);
}

}  // namespace malvoss::infra::db
