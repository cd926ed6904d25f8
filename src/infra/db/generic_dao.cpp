/*
 * Turns condition objects into the WHERE text, arguments, order and paging of a query, and runs
 * the select, count and delete behind the accessor template. A condition adds its parts to a
 * CondQuery, which checks each column name against the table and collects text and values side by
 * side. The texts and values must stay in step, since placeholders are matched to arguments by
 * position. A bad column is remembered rather than returned, so the caller has to look at error()
 * before using the query.
 */
#include "infra/db/generic_dao.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text/text.hpp"

namespace malvoss::infra::db {

// Keeps a pointer to the table definition, not a copy, so the definition must outlive this object.
CondQuery::CondQuery(sql::Dialect dialect, const sql::TableDef& table) : dialect_(dialect), table_(&table) {}

std::optional<std::string> CondQuery::column(std::string_view name) {
  if (!table_->column(name)) {
    // Only the first bad name is kept; later ones do not overwrite it.
    if (!error_) {
      error_ = platform::Error::make(
          fmt::format("unknown column {} of {}", platform::go_quote(name), table_->name));
    }
    return std::nullopt;
  }
  return sql::quote_ident(dialect_, table_->name) + "." + sql::quote_ident(dialect_, name);
}

std::optional<std::string> CondQuery::term_sql(const Term& term, sql::Args& args) {
  // The column is checked before an argument is pushed, so an unknown name leaves args as it was.
  auto col = column(term.column);
  if (!col) return std::nullopt;
  auto cmp = [&](std::string_view op) {
    args.push_back(term.value);
    return *col + " " + std::string(op) + " ?";
  };
  switch (term.op) {
    case Op::eq:
      return cmp("=");
    case Op::ne:
      return cmp("<>");
    case Op::lt:
      return cmp("<");
    case Op::le:
      return cmp("<=");
    case Op::gt:
      return cmp(">");
    case Op::ge:
      return cmp(">=");
    case Op::like:
      return cmp("LIKE");
    case Op::in:
      // IN takes one list argument for its single placeholder, so a lone value such as 5 is
      // wrapped as [5].
      args.push_back(term.value.kind() == sql::Value::Kind::list ? term.value : sql::list({term.value}));
      return *col + " IN (?)";
    case Op::is_null:
      return *col + " IS NULL";
    case Op::is_not_null:
      return *col + " IS NOT NULL";
  }
  return std::nullopt;
}

CondQuery& CondQuery::where(const Term& term) {
  sql::Args args;
  if (auto text = term_sql(term, args)) {
    terms_.push_back(std::move(*text));
    for (auto& a : args) args_.push_back(std::move(a));
  }
  return *this;
}

CondQuery& CondQuery::where_any(const std::vector<std::vector<Term>>& alternatives) {
  std::vector<std::string> parts;
  // Arguments are gathered locally and appended only when the whole term is complete. An unknown
  // column in a later alternative would otherwise leave values behind that have no placeholder.
  sql::Args args;
  for (const auto& alt : alternatives) {
    if (alt.empty()) continue;
    std::vector<std::string> ands;
    for (const auto& term : alt) {
      auto text = term_sql(term, args);
      if (!text) return *this;
      ands.push_back(std::move(*text));
    }
    parts.push_back(ands.size() == 1 ? ands[0] : "(" + fmt::format("{}", fmt::join(ands, " AND ")) + ")");
  }
  if (parts.empty()) return *this;
  // The outer parentheses keep the alternatives together. Without them, "live AND a OR b" would
  // also select rows that match b but are not live, because AND binds tighter than OR.
  terms_.push_back("(" + fmt::format("{}", fmt::join(parts, " OR ")) + ")");
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}

CondQuery& CondQuery::order_by(const Order& order) {
  if (auto col = column(order.column)) order_.push_back(*col + (order.direction == Direction::desc ? " DESC" : " ASC"));
  return *this;
}

CondQuery& CondQuery::page(std::int64_t offset, std::int64_t limit) {
  offset_ = offset > 0 ? offset : 0;
  limit_ = limit > 0 ? limit : 0;
  return *this;
}

sql::Query CondQuery::query(bool with_order_and_paging) const {
  sql::Query q;
  // With no terms the joined text is empty, which stands for no condition.
  q.where = fmt::format("{}", fmt::join(terms_, " AND "));
  q.args = args_;
  if (with_order_and_paging) {
    q.order = fmt::format("{}", fmt::join(order_, ","));
    q.limit = limit_;
    q.offset = offset_;
  }
  return q;
}

void BaseCond::build_condition(CondQuery& q) const {
  if (id != 0) q.where({"id", Op::eq, id});
  if (!ids.empty()) q.where({"id", Op::in, sql::list_of(ids)});
  if (!is_delete) q.where({"deleted_at", Op::is_null});
  for (const auto& f : filters) {
    if (f.exact_match) {
      q.where({f.field, Op::in, sql::list_of(f.value)});
    } else if (!f.value.empty()) {
      q.where({f.field, Op::like, "%" + f.value.front() + "%"});
    }
  }
  if (!or_conditions.empty()) {
    std::vector<std::vector<Term>> alternatives;
    alternatives.reserve(or_conditions.size());
    for (const auto& oc : or_conditions) alternatives.push_back(oc.cond_groups);
    q.where_any(alternatives);
  }
  for (const auto& o : order_by) q.order_by(o);
  // Pages count from 1: page 3 with size 10 skips 10 * (3 - 1) = 20 rows and returns at most 10.
  if (page > 0 && page_size > 0) q.page(page_size * (page - 1), page_size);
}

namespace detail {

Result<sql::Rows> run_select(const Context& ctx, const sql::Db& db, const sql::TableDef& t, const CondQuery& q,
                             bool first_only) {
  // The query's unscoped flag is left alone here, unlike in run_count, so deleted rows stay hidden
  // even when the condition sets is_delete.
  sql::Query query = q.query(true);
  return db.query(ctx, sql::detail::select_sql(db.dialect(), t, query, first_only), query.args);
}

Result<std::int64_t> run_count(const Context& ctx, const sql::Db& db, const sql::TableDef& t, const CondQuery& q) {
  sql::Query query = q.query(false);
  query.unscoped = true;  // the condition's own terms decide about deleted rows
  return sql::detail::count(ctx, db, t, query);
}

Status run_remove(const Context& ctx, const sql::Db& db, const sql::TableDef& t, std::uint64_t id) {
  auto n = sql::detail::remove(ctx, db, t, sql::where("id = ?", {id}));
  // The number of deleted rows is dropped on purpose: an id that is missing or already deleted
  // counts as success.
  if (!n) return fail(n.error());
  return {};
}

}  // namespace detail
}  // namespace malvoss::infra::db
