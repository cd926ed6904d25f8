#include "infra/db/save.hpp"

#include <chrono>

namespace malvoss::infra::db::detail {

namespace sql = platform::sql;
using platform::fail;
using platform::Status;
using platform::TimePoint;

namespace {

// The handle's clock, to the microsecond as PostgreSQL keeps it (as the record layer does).
TimePoint now_of(const sql::Db& db) {
  platform::Clock& clock = db.options().clock ? *db.options().clock : platform::system_clock();
  return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

platform::Result<sql::Value> bound(sql::Dialect d, const sql::ColumnDef& c, const void* rec) {
  if (c.null_if_zero && c.is_zero(rec)) return sql::Value();
  auto v = c.bind(rec);
  if (!v) return fail(platform::wrap(v.error(), "bind column " + c.name));
  return sql::column_value(d, c, std::move(*v));
}

}  // namespace

Status save_live(const platform::Context& ctx, const sql::Db& db, const sql::TableDef& t, void* rec) {
  const sql::ColumnDef* pk = t.role(sql::ColumnRole::primary_key);
  if (!pk) return fail("save of " + t.name + ": the table has no id column");
  const std::uint64_t id = pk->get_id(rec);
  if (id == 0) {
    auto n = sql::detail::insert(ctx, db, t, {rec, 1, 0}, nullptr, true);
    if (!n) return fail(n.error());
    return {};
  }

  const sql::Dialect d = db.dialect();
  const TimePoint now = now_of(db);
  if (const sql::ColumnDef* up = t.role(sql::ColumnRole::updated_at); up && up->set_time) up->set_time(rec, now);

  std::string q = "UPDATE " + sql::quote_ident(d, t.name) + " SET ";
  sql::Args args;
  bool first = true;
  for (const auto& c : t.columns) {
    if (c.role == sql::ColumnRole::primary_key) continue;
    if (c.role == sql::ColumnRole::created_at && c.is_zero(rec)) continue;
    auto v = bound(d, c, rec);
    if (!v) return fail(v.error());
    if (!first) q += ",";
    first = false;
    if (v->is_null() && c.not_null && c.default_sql) {
      // A required column whose field holds nothing (an empty document) gets its default.
      q += sql::quote_ident(d, c.name) + "=" + *c.default_sql;
      continue;
    }
    q += sql::quote_ident(d, c.name) + "=?";
    args.push_back(std::move(*v));
  }
  q += " WHERE " + sql::quote_ident(d, pk->name) + " = ?";
  args.push_back(id);
  const std::string_view soft = t.soft_delete_column();
  if (!soft.empty()) q += " AND " + sql::quote_ident(d, soft) + " IS NULL";
  auto res = db.exec(ctx, q, args);
  if (!res) return fail(res.error());
  if (res->rows_affected > 0) return {};

  // No live row changed: a deleted row keeps its id to itself; a missing one is inserted. (A
  // live row can also report no change where the database counts changed rows only.)
  const std::string probe = sql::quote_ident(d, soft.empty() ? std::string_view(pk->name) : soft);
  auto row = db.query(ctx,
                      "SELECT " + probe + " FROM " + sql::quote_ident(d, t.name) + " WHERE " +
                          sql::quote_ident(d, pk->name) + " = ?",
                      {id});
  if (!row) return fail(row.error());
  if (!row->empty()) {
    if (!soft.empty() && !(*row)[0].is_null(0)) return fail(ErrRecordDeleted);
    return {};
  }
  auto n = sql::detail::insert(ctx, db, t, {rec, 1, 0}, nullptr, true);
  if (!n) return fail(n.error());
  return {};
}

}  // namespace malvoss::infra::db::detail
