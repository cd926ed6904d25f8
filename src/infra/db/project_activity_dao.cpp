/*
 * Stores project activity rows and reads them back as a feed, one page at a time. The read
 * collects SQL conditions and their arguments in step, joins the conditions with AND and passes a
 * single query to the model layer. Placeholders are positional, so a new condition must push its
 * arguments in the order its question marks appear.
 */
#include "infra/db/project_activity_dao.hpp"

#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::Result;
using platform::Status;
using types::ProjectActivity;

Status create_project_activity(const Context& ctx, const sql::Db& db, ProjectActivity& activity) {
  return sql::create(ctx, db, activity);
}

Result<std::vector<ProjectActivity>> list_project_activities(const Context& ctx, const sql::Db& db, Unscoped,
                                                             const ProjectActivityListOptions& opts) {
  std::vector<std::string> terms;
  sql::Args args;
  if (!opts.project_id.empty()) {
    terms.emplace_back("project_id = ?");
    args.emplace_back(opts.project_id);
  } else if (opts.project_ids) {
    // Returning here keeps a caller with no projects from falling through to a query without a
    // project condition.
    if (opts.project_ids->empty()) return std::vector<ProjectActivity>();
    terms.emplace_back("project_id IN (?)");
    args.push_back(sql::list_of(*opts.project_ids));
  }
  if (opts.operator_ids.size() == 1) {
    terms.emplace_back("operator_id = ?");
    args.emplace_back(opts.operator_ids.front());
  } else if (opts.operator_ids.size() > 1) {
    terms.emplace_back("operator_id IN (?)");
    args.push_back(sql::list_of(opts.operator_ids));
  }
  if (opts.before_time && opts.before_id != 0) {
    const sql::ColumnDef& c = *ProjectActivity::table().def().column("created_at");
    const sql::Value at = sql::column_value(db.dialect(), c, sql::Value(*opts.before_time));
    // Ties on created_at are split by id, as in the sort order: after (10:00, 7), a 10:00 row with
    // id 6 qualifies and one with id 8 does not.
    terms.emplace_back("(created_at < ? OR (created_at = ? AND id < ?))");
    args.push_back(at);
    args.push_back(at);
    args.emplace_back(opts.before_id);
  }
  sql::Query q;
  for (std::size_t i = 0; i < terms.size(); ++i) q.where += (i ? " AND " : "") + terms[i];
  q.args = std::move(args);
  q.order = "created_at DESC, id DESC";
  // For example, 0 becomes 20, 250 becomes 100 and 50 stays 50.
  q.limit = opts.limit <= 0 ? 20 : opts.limit > 100 ? 100 : opts.limit;
  return sql::find<ProjectActivity>(ctx, db, q);
}

}  // namespace malvoss::infra::db
