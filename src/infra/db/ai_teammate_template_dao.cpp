/*
 * Reads and writes a shared catalogue of templates through the sql model layer. Listing turns the
 * caller's filters into conditions on a page query, while single lookups go by id or by code. The
 * upsert builds on the lookup by code: it creates when nothing is found, and otherwise merges the
 * stored row into the caller's record before saving. Counter changes go through one helper that
 * lets the database do the addition.
 */
#include "infra/db/dao_support.hpp"
#include "infra/db/ai_teammate_template_dao.hpp"

#include "infra/db/page_list.hpp"
#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::AITeammateTemplate;

namespace {

using detail::done;

// The column name is joined into the SQL text as an expression, so it must be a fixed name from
// this code, as both callers pass, and never request input.
Status bump(const Context& ctx, const sql::Db& db, std::uint64_t id, const std::string& column) {
  // Adding in the database rather than reading, adding and writing back means two bumps at a count
  // of 7 give 9, not 8.
  return done(sql::update<AITeammateTemplate>(ctx, db, sql::where("id = ?", {id}),
                                              {sql::set_expr(column, column + " + 1")}, {.touch_updated_at = false}));
}

}  // namespace

Result<Page<AITeammateTemplate>> list_ai_teammate_templates(const Context& ctx, const sql::Db& db,
                                                            const types::PageQuery& q) {
  detail::PageList list(db.dialect(), AITeammateTemplate::table().def());
  list.where(list.col("deleted_at") + " IS NULL");
  for (const auto& f : q.filters) {
    // A filter without a value yields null and is skipped, so it does not narrow the list.
    const std::string* v = detail::first_value(f);
    if (!v) continue;
    if (f.field == "keyword") {
      const std::string p = "%" + *v + "%";
      // The outer parentheses keep the four ORs together as one condition, since AND binds tighter
      // in SQL. Each placeholder takes its own copy of the pattern: "sales" becomes "%sales%" and
      // matches anywhere in a column.
      list.where("(" + list.col("name") + " LIKE ? OR " + list.col("code") + " LIKE ? OR " +
                     list.col("description") + " LIKE ? OR " + list.col("system_prompt") + " LIKE ?)",
                 {p, p, p, p});
    } else if (f.field == "category" || f.field == "status") {
      // The field name goes into the SQL as a column, which works because this branch admits just
      // the two names tested above.
      list.where(list.col(f.field) + " = ?", {*v});
    }
  }
  return list.run<AITeammateTemplate>(ctx, db, q,
                                      list.col("sort_order") + " ASC," + list.col("recommend_count") + " DESC," +
                                          list.col("use_count") + " DESC," + list.col("created_at") + " DESC");
}

Result<std::optional<AITeammateTemplate>> get_ai_teammate_template_by_id(const Context& ctx, const sql::Db& db,
                                                                        std::uint64_t id) {
  return sql::first<AITeammateTemplate>(ctx, db, sql::where("id = ?", {id}));
}

Result<std::optional<AITeammateTemplate>> get_ai_teammate_template_by_code(const Context& ctx, const sql::Db& db,
                                                                          std::string_view code) {
  return sql::first<AITeammateTemplate>(ctx, db, sql::where("code = ?", {code}));
}

Status upsert_ai_teammate_template(const Context& ctx, const sql::Db& db, AITeammateTemplate& tmpl) {
  auto existing = get_ai_teammate_template_by_code(ctx, db, tmpl.code);
  // The result has two layers: the outer one says whether the query ran, the inner one whether a
  // row was found. A failed query must not be taken for a missing template and lead to an insert.
  if (!existing) return fail(existing.error());
  if (!*existing) return sql::create(ctx, db, tmpl);
  const AITeammateTemplate& old = **existing;
  // The merge writes into the caller's record before the save, so that record stays changed even
  // when the save fails.
  tmpl.id = old.id;
  tmpl.created_at = old.created_at;
  // A stored avatar beats the incoming one, so replacing it takes
  // update_ai_teammate_template_avatar_by_code.
  if (!old.avatar.empty()) tmpl.avatar = old.avatar;
  // Zero means "not given": with 40 stored, an incoming 0 saves 40 and an incoming 5 saves 5. A
  // counter therefore cannot be reset to 0 this way.
  if (tmpl.use_count == 0) tmpl.use_count = old.use_count;
  if (tmpl.recommend_count == 0) tmpl.recommend_count = old.recommend_count;
  return save_live(ctx, db, tmpl);
}

Status increment_ai_teammate_template_use_count(const Context& ctx, const sql::Db& db, std::uint64_t id) {
  return bump(ctx, db, id, "use_count");
}

Status increment_ai_teammate_template_recommend_count(const Context& ctx, const sql::Db& db, std::uint64_t id) {
  return bump(ctx, db, id, "recommend_count");
}

Status update_ai_teammate_template_avatar_by_code(const Context& ctx, const sql::Db& db, std::string_view code,
                                                  std::string_view avatar) {
  return done(sql::update<AITeammateTemplate>(ctx, db, sql::where("code = ?", {code}),
                                              {sql::set("avatar", avatar)}, {.touch_updated_at = false}));
}

}  // namespace malvoss::infra::db
