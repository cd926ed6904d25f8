// The generic accessor of one table: insert, get, list, page, count, update and delete, driven
// by a condition object.
//
// A condition (anything with `void build_condition(CondQuery&) const`) adds its terms, order
// and paging to the query under construction. Nothing a condition hands over becomes statement
// text except column names and sort directions, and those are checked against the columns that
// the record type declares: a name that is not one of them fails the operation. Every value
// travels as a bound parameter. So a condition filled from request data can select different
// rows, but can never change the statement.
//
//   db::GenericDao<types::User> users(handle);
//   auto user = users.get_by_cond(ctx, db::BaseCond{.filters = {{"email", {e}, true}}});
//
// Reads (get, list, page rows) see live rows only. Counts (count, page total) apply the
// condition's terms alone: a condition that carries a BaseCond with is_delete false adds the
// live-row test, others count soft-deleted rows as well. Delete is soft. Update is a
// whole-record save that never revives a deleted row (save.hpp).
//
// The accessor adds no organisation condition of its own: a condition that should stay inside
// one organisation names its org_id.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/page.hpp"
#include "infra/db/save.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

// ---- The query under construction ----

enum class Op { eq, ne, lt, le, gt, ge, like, in, is_null, is_not_null };

// One comparison of a column with a bound value. Op::in takes a list (sql::list / list_of) and
// matches no row when it is empty; the null tests take no value.
struct Term {
  std::string column{};
  Op op = Op::eq;
  sql::Value value{};
};

enum class Direction { asc, desc };

struct Order {
  std::string column{};
  Direction direction = Direction::asc;
};
inline Order asc(std::string column) { return Order{std::move(column), Direction::asc}; }
inline Order desc(std::string column) { return Order{std::move(column), Direction::desc}; }

// Collects terms (ANDed), order and paging for one table. Columns are qualified with the table
// name the accessor hands in; a name that the table does not declare is recorded as the
// query's error and the operation fails with it.
class CondQuery {
 public:
  CondQuery(sql::Dialect dialect, const sql::TableDef& table);

  // The name of the table being accessed.
  const std::string& table() const noexcept { return table_->name; }

  CondQuery& where(const Term& term);
  // Alternatives joined by OR into one term, each alternative the AND of its terms. Empty
  // alternatives are skipped; with none left nothing is added.
  CondQuery& where_any(const std::vector<std::vector<Term>>& alternatives);
  CondQuery& order_by(const Order& order);
  // Skip `offset` rows and return at most `limit` (each ignored when 0 or less).
  CondQuery& page(std::int64_t offset, std::int64_t limit);

  // The first bad column name, if any.
  const std::optional<platform::Error>& error() const noexcept { return error_; }

  // The collected query; counts take it without order and paging.
  sql::Query query(bool with_order_and_paging) const;

 private:
  std::optional<std::string> column(std::string_view name);
  std::optional<std::string> term_sql(const Term& term, sql::Args& args);

  sql::Dialect dialect_;
  const sql::TableDef* table_;
  std::vector<std::string> terms_;
  sql::Args args_;
  std::vector<std::string> order_;
  std::int64_t offset_ = 0;
  std::int64_t limit_ = 0;
  std::optional<platform::Error> error_;
};

template <class C>
concept Cond = requires(const C& c, CondQuery& q) { c.build_condition(q); };

// ---- The common condition ----

// A column filter: exact_match selects the column IN all values (none: no row); otherwise the
// column LIKE "%" + the first value + "%" (the value is not escaped, so % and _ inside it act as
// wildcards), and a filter without values adds nothing.
struct Filter {
  std::string field{};  // a column of the table
  std::vector<std::string> value{};
  bool exact_match = false;
};

// One alternative of an OR condition: all its groups must hold.
using OrCondGroup = Term;
struct OrCond {
  std::vector<OrCondGroup> cond_groups{};
};

struct BaseCond {
  std::uint64_t id = 0;            // 0: unset
  std::vector<std::uint64_t> ids{};  // empty: unset
  bool is_delete = false;          // false keeps the condition to live rows
  std::int64_t page = 0;           // from 1; 0 or less: no paging
  std::int64_t page_size = 0;      // 0 or less: no paging
  std::vector<Order> order_by{};
  std::vector<Filter> filters{};
  std::vector<OrCond> or_conditions{};

  // In this order, each when set: id, ids, the live-row test, the filters in list order, the
  // OR term, the order, the page.
  void build_condition(CondQuery& q) const;
};

// ---- The accessor ----

namespace detail {
Result<sql::Rows> run_select(const Context& ctx, const sql::Db& db, const sql::TableDef& t, const CondQuery& q,
                             bool first_only);
Result<std::int64_t> run_count(const Context& ctx, const sql::Db& db, const sql::TableDef& t, const CondQuery& q);
Status run_remove(const Context& ctx, const sql::Db& db, const sql::TableDef& t, std::uint64_t id);
}  // namespace detail

template <sql::Record T>
class GenericDao {
 public:
  explicit GenericDao(sql::Db db) : db_(std::move(db)) {}

  const sql::Db& db() const noexcept { return db_; }
  // The same accessor over another handle (a transaction begun on the database).
  GenericDao<T> with_tx(sql::Db tx) const { return GenericDao<T>(std::move(tx)); }

  // Sets created_at/updated_at when unset and writes the new id back. Errors are the database's.
  Status insert(const Context& ctx, T& record) const { return sql::create(ctx, db_, record); }

  // The first live row in the condition's order, then by id; nullopt when none.
  template <Cond C>
  Result<std::optional<T>> get_by_cond(const Context& ctx, const C& cond) const {
    auto rows = select(ctx, cond, true);
    if (!rows) return fail(platform::wrap(rows.error(), "generic dao GetByCond"));
    if (rows->empty()) return std::optional<T>();
    return std::optional<T>(std::move(rows->front()));
  }

  // The live rows the condition selects, in its order and within its page.
  template <Cond C>
  Result<std::vector<T>> list_by_cond(const Context& ctx, const C& cond) const {
    auto rows = select(ctx, cond, false);
    if (!rows) return fail(platform::wrap(rows.error(), "generic dao ListByCond"));
    return rows;
  }

  // The total of the condition's terms (without order and paging), then its page of live rows;
  // a total of 0 skips the second statement.
  template <Cond C>
  Result<Page<T>> page_by_cond(const Context& ctx, const C& cond) const {
    auto total = count(ctx, cond);
    if (!total) return fail(platform::wrap(total.error(), "generic dao PageByCond count"));
    Page<T> out;
    if (*total == 0) return out;
    auto rows = select(ctx, cond, false);
    if (!rows) return fail(platform::wrap(rows.error(), "generic dao PageByCond find"));
    out.rows = std::move(*rows);
    out.total = *total;
    return out;
  }

  template <Cond C>
  Result<std::int64_t> count_by_cond(const Context& ctx, const C& cond) const {
    auto n = count(ctx, cond);
    if (!n) return fail(platform::wrap(n.error(), "generic dao CountByCond"));
    return n;
  }

  // Whole-record save: id 0 inserts; fails with ErrRecordDeleted when the row was deleted.
  Status update(const Context& ctx, T& record) const { return save_live(ctx, db_, record); }

  // Soft delete of the live row with that id; no such row is not an error.
  Status remove(const Context& ctx, std::uint64_t id) const { return detail::run_remove(ctx, db_, table(), id); }

 private:
  static const sql::TableDef& table() { return T::table().def(); }

  template <Cond C>
  Result<CondQuery> build(const C& cond) const {
    CondQuery q(db_.dialect(), table());
    cond.build_condition(q);
    if (q.error()) return fail(*q.error());
    return q;
  }

  template <Cond C>
  Result<std::int64_t> count(const Context& ctx, const C& cond) const {
    auto q = build(cond);
    if (!q) return fail(q.error());
    return detail::run_count(ctx, db_, table(), *q);
  }

  template <Cond C>
  Result<std::vector<T>> select(const Context& ctx, const C& cond, bool first_only) const {
    auto q = build(cond);
    if (!q) return fail(q.error());
    auto rows = detail::run_select(ctx, db_, table(), *q, first_only);
    if (!rows) return fail(rows.error());
    std::vector<T> out(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (auto st = sql::read_record((*rows)[i], out[i]); !st) return fail(st.error());
    }
    return out;
  }

  sql::Db db_;
};

}  // namespace malvoss::infra::db
