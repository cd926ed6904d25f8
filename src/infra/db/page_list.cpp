/*
 * Builds and runs the paged SELECT behind the list functions. Callers add joins and terms first,
 * and a term's arguments are appended in the same order as its text, so that placeholders and
 * args_ line up. run_rows then uses one FROM and WHERE text for both the count and the page, so
 * the total and the rows answer the same condition. Order entries cannot be bound as arguments and
 * go into the text, so order() checks them against the table's columns first.
 */
#include "infra/db/page_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "platform/text/text.hpp"

namespace malvoss::infra::db::detail {

namespace sql = platform::sql;
using platform::fail;
using platform::Result;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// A text bound for a boolean column: SQLite keeps booleans as 0/1 and would never equal "true",
// so the texts PostgreSQL reads as booleans are bound as such there. Anything else stays text.
sql::Value filter_value(sql::Dialect d, const sql::ColumnDef* c, const std::string& v) {
  if (d == sql::Dialect::sqlite && c && lower(c->sql_type()) == "boolean") {
    // The trimmed, lowercased copy serves the comparison alone: " Yes " binds true, while "Maybe"
    // matches nothing and is bound below with its own spelling.
    std::string s = lower(platform::trim_space(v));
    if (s == "t" || s == "true" || s == "y" || s == "yes" || s == "on" || s == "1") return true;
    if (s == "f" || s == "false" || s == "n" || s == "no" || s == "off" || s == "0") return false;
  }
  return v;
}

}  // namespace

// Keeps a pointer to the table definition, so the definition must outlive the list.
PageList::PageList(sql::Dialect dialect, const sql::TableDef& table, std::string alias)
    : dialect_(dialect), table_(&table), alias_(alias.empty() ? table.name : std::move(alias)) {}

std::string PageList::col(std::string_view column) const {
  return sql::quote_ident(dialect_, alias_) + "." + sql::quote_ident(dialect_, column);
}

void PageList::where(std::string term, sql::Args args) {
  terms_.push_back(std::move(term));
  for (auto& a : args) args_.push_back(std::move(a));
}

void PageList::in(std::string_view column, const std::vector<std::string>& values) {
  std::vector<sql::Value> items;
  items.reserve(values.size());
  const sql::ColumnDef* c = table_->column(column);
  for (const auto& v : values) items.push_back(filter_value(dialect_, c, v));
  where(col(column) + " IN (?)", {sql::list(std::move(items))});
}

void PageList::like(std::string_view column, const std::string& value) {
  where(col(column) + " LIKE ?", {"%" + value + "%"});
}

// One entry may hold several comma-separated pieces: with alias "u" and both columns declared,
// "u.name desc, id" sorts by name descending, then id. A trailing comma leaves an empty piece,
// which is no valid name and fails the whole list.
Result<std::string> PageList::order(const std::vector<std::string>& entries) const {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string_view rest = entry;
    while (true) {
      const auto comma = rest.find(',');
      std::string_view piece = platform::trim_space(rest.substr(0, comma));
      auto bad = [&] {
        return fail(platform::Error::with_causes(
            fmt::format("{} {}", ErrInvalidOrder.message(), platform::go_quote(entry)), {ErrInvalidOrder}));
      };
      // "column" or "column ASC|DESC", the column optionally qualified with the list's alias.
      std::string_view name = piece, direction;
      if (auto sp = piece.find_first_of(" \t"); sp != std::string_view::npos) {
        name = piece.substr(0, sp);
        direction = platform::trim_space(piece.substr(sp));
      }
      // Cuts at the first dot only, so "u.a.b" leaves "a.b", which is_ident turns down because of
      // the remaining dot.
      if (auto dot = name.find('.'); dot != std::string_view::npos) {
        if (name.substr(0, dot) != alias_) return bad();
        name = name.substr(dot + 1);
      }
      if (!is_ident(name) || !table_->column(name)) return bad();
      const std::string dir = lower(direction);
      if (!dir.empty() && dir != "asc" && dir != "desc") return bad();
      out.push_back(col(name) + (dir.empty() ? "" : dir == "asc" ? " ASC" : " DESC"));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return fmt::format("{}", fmt::join(out, ","));
}

Result<PageList::RawPage> PageList::run_rows(const platform::Context& ctx, const sql::Db& db,
                                             const types::PageQuery& q, std::string_view default_order) const {
  std::string from = " FROM " + sql::quote_ident(dialect_, table_->name);
  if (alias_ != table_->name) from += " AS " + sql::quote_ident(dialect_, alias_);
  // join() takes no arguments, so a placeholder inside a join clause would shift the arguments of
  // the terms after it.
  from += joins_;
  if (!terms_.empty()) from += " WHERE " + fmt::format("{}", fmt::join(terms_, " AND "));

  // Settled before any statement runs, so a bad order entry fails the list even when the condition
  // selects nothing. The default order is the caller's own text and is not checked.
  auto order_text = q.order_by.empty() ? Result<std::string>(std::string(default_order)) : order(q.order_by);
  if (!order_text) return fail(order_text.error());

  auto counted = db.query_row(ctx, "SELECT count(*)" + from, args_);
  if (!counted) return fail(counted.error());
  auto total = counted->get<std::int64_t>(0);
  if (!total) return fail(total.error());
  RawPage out;
  if (*total == 0) return out;

  const std::int64_t limit = (q.list_all || q.limit <= 0) ? types::kPageMaxCount : q.limit;
  std::string stmt = "SELECT " + sql::select_columns(dialect_, *table_, alias_) + from;
  // An empty default order leaves the clause out, and the database then picks the row order.
  if (!order_text->empty()) stmt += " ORDER BY " + *order_text;
  stmt += fmt::format(" LIMIT {}", limit);
  if (q.offset > 0) stmt += fmt::format(" OFFSET {}", q.offset);
  auto rows = db.query(ctx, stmt, args_);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  out.total = *total;
  return out;
}

}  // namespace malvoss::infra::db::detail
