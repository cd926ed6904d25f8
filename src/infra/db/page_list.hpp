// The shape every page-query list shares: terms over one table (optionally under an alias, with
// joins), the total counted first, then one page in the query's order or the list's default.
//
// Statement text comes only from code: joins and terms are fixed texts of the list functions,
// filter values are bound parameters, and the order entries of a PageQuery are accepted only as
// "column", "column ASC" or "column DESC" (optionally qualified with the list's alias) over the
// table's declared columns; anything else fails the list with ErrInvalidOrder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/page.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

namespace detail {

class PageList {
 public:
  // `alias` names the table in the statement ("u"); empty: the table's own name.
  PageList(platform::sql::Dialect dialect, const platform::sql::TableDef& table, std::string alias = {});

  platform::sql::Dialect dialect() const noexcept { return dialect_; }
  // The quoted, qualified column of the list's table.
  std::string col(std::string_view column) const;

  void join(std::string clause) { joins_ += " " + std::move(clause); }
  void where(std::string term, platform::sql::Args args = {});
  // column IN (values), values bound as text (booleans read as the database reads them).
  void in(std::string_view column, const std::vector<std::string>& values);
  // column LIKE "%" + value + "%".
  void like(std::string_view column, const std::string& value);

  // The total, then the page (at most the limit, or 150 with list-all or no limit); a total of 0
  // reads no rows.
  template <platform::sql::Record T>
  platform::Result<Page<T>> run(const platform::Context& ctx, const platform::sql::Db& db,
                                const types::PageQuery& q, std::string_view default_order) const {
    auto rows = run_rows(ctx, db, q, default_order);
    if (!rows) return platform::fail(rows.error());
    Page<T> out;
    out.total = rows->total;
    out.rows.resize(rows->rows.size());
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      if (auto st = platform::sql::read_record(rows->rows[i], out.rows[i]); !st) return platform::fail(st.error());
    }
    return out;
  }

 private:
  struct RawPage {
    platform::sql::Rows rows;
    std::int64_t total = 0;
  };
  platform::Result<RawPage> run_rows(const platform::Context& ctx, const platform::sql::Db& db,
                                     const types::PageQuery& q, std::string_view default_order) const;
  platform::Result<std::string> order(const std::vector<std::string>& entries) const;

  platform::sql::Dialect dialect_;
  const platform::sql::TableDef* table_;
  std::string alias_;
  std::string joins_;
  std::vector<std::string> terms_;
  platform::sql::Args args_;
};

// The first value of a filter, or nullptr when it has none.
inline const std::string* first_value(const types::Filter& f) { return f.value.empty() ? nullptr : &f.value.front(); }

}  // namespace detail
}  // namespace malvoss::infra::db
