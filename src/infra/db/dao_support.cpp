/*
 * Builds the pieces from which data-access functions assemble SQL: timestamps, time bounds, AND
 * conditions, parsed ids and a full INSERT. SQL text and bound values travel separately, so the
 * order of the arguments must follow the order of the "?" marks throughout. The INSERT takes its
 * columns from the table definition and its timestamps from the handle's clock.
 */
#include "infra/db/dao_support.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::db {

namespace detail {

using platform::fail;
using platform::Result;
using platform::TimePoint;

TimePoint now_of(const sql::Db& db) {
  platform::Clock& clock = db.options().clock ? *db.options().clock : platform::system_clock();
  // Rounds down, so a value kept in memory equals the one read back from a microsecond column.
  return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

sql::Value time_arg(const sql::Db& db, const sql::TableDef& t, std::string_view column, TimePoint v) {
  const sql::ColumnDef* c = t.column(column);
  // A column the table does not define gets the time bound as it is, without conversion for the
  // dialect.
  if (!c) return sql::Value(v);
  return sql::column_value(db.dialect(), *c, sql::Value(v));
}

sql::Value time_arg(const sql::Db& db, const sql::TableDef& t, std::string_view column,
                    const std::optional<TimePoint>& v) {
  if (!v) return sql::Value();
  return time_arg(db, t, column, *v);
}

Where& Where::add(std::string condition, sql::Args args) {
  terms_.push_back(std::move(condition));
  // Arguments are appended in call order, matching the order in which query() joins the terms.
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}

sql::Query Where::query() const {
  sql::Query q;
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    if (i) q.where += " AND ";
    // The parentheses keep a term containing OR intact, since AND binds tighter. Without terms the
    // text stays empty.
    q.where += "(" + terms_[i] + ")";
  }
  q.args = args_;
  return q;
}

std::string contains(std::string_view text) { return "%" + std::string(text) + "%"; }

Result<std::vector<std::uint64_t>> parse_ids(std::string_view field, std::span<const std::string> values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto id = platform::parse_uint(v, 10);
    // One bad value fails the whole list; an empty list gives an empty result.
    if (!id) return fail(fmt::format("invalid {} filter value \"{}\"", field, v));
    out.push_back(*id);
  }
  return out;
}

Result<sql::Rows> insert_with(const platform::Context& ctx, const sql::Db& db, const sql::TableDef& t, void* rec,
                              std::string_view tail, const sql::Args& tail_args) {
  const sql::Dialect d = db.dialect();
  if (d == sql::Dialect::mysql) return fail("insert " + t.name + ": not supported on mysql");
  const TimePoint now = now_of(db);
  std::string cols;
  std::string marks;
  sql::Args args;
  for (const auto& c : t.columns) {
    // Stamping comes before the zero checks and the bind below, which read the record. It writes
    // into the caller's record, so the times stay there even if the insert fails.
    if ((c.role == sql::ColumnRole::created_at || c.role == sql::ColumnRole::updated_at) && c.set_time &&
        c.is_zero(rec)) {
      c.set_time(rec, now);
    }
    // Without an id the column is left out and the database assigns one.
    if (c.role == sql::ColumnRole::primary_key && (!c.get_id || c.get_id(rec) == 0)) continue;
    if (c.omitted_when_zero() && c.is_zero(rec)) continue;
    sql::Value v;
    // When this is skipped, v stays a default Value and the column is written as null.
    if (!(c.null_if_zero && c.is_zero(rec))) {
      auto b = c.bind(rec);
      if (!b) return fail(platform::wrap(b.error(), "bind column " + c.name));
      v = sql::column_value(d, c, std::move(*b));
    }
    if (!cols.empty()) {
      cols += ",";
      marks += ",";
    }
    cols += sql::quote_ident(d, c.name);
    marks += "?";
    args.push_back(std::move(v));
  }
  // The tail follows the VALUES list, so its arguments must come last.
  for (const auto& a : tail_args) args.push_back(a);
  std::string q = "INSERT INTO " + sql::quote_ident(d, t.name) + " (" + cols + ") VALUES (" + marks + ") ";
  q += tail;
  return db.query(ctx, q, args);
}

}  // namespace detail
}  // namespace malvoss::infra::db
