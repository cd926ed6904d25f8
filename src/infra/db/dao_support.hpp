// What the per-table data-access functions share: the caller's scope of a list, the warning
// hook for list filters they do not know, and the small statement builders behind their
// hand-written queries.
//
// Statement text is built from code only: column names come from the record declarations, and
// order entries handed in by services are checked against them (see order_by). Every value is a
// bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

// Whose rows a list shows: the calling member's organisation and uin (0: no condition).
struct CallerScope {
  std::uint64_t org_id = 0;
  std::uint64_t uin = 0;
};

// Receives the warnings of the data access (list filters on unknown fields) with the request's
// context; the composition root points it at the context's logger. Unset, warnings are dropped.
using WarnFn = std::function<void(const platform::Context&, std::string_view)>;
void set_warn_logger(WarnFn fn);
void warn(const platform::Context& ctx, std::string_view message);

namespace detail {

namespace sql = platform::sql;

// The handle's "now", to the microsecond as the databases keep it.
platform::TimePoint now_of(const sql::Db& db);

// A time bound for comparison with `column` of `t`: columns without time zone get the UTC
// wall-clock text, so the session's TimeZone never shifts the comparison.
sql::Value time_arg(const sql::Db& db, const sql::TableDef& t, std::string_view column, platform::TimePoint v);
sql::Value time_arg(const sql::Db& db, const sql::TableDef& t, std::string_view column,
                    const std::optional<platform::TimePoint>& v);

// Conditions joined by AND into one sql::Query (whose reads add the live-row test).
class Where {
 public:
  Where& add(std::string condition, sql::Args args = {});
  bool empty() const noexcept { return terms_.empty(); }
  sql::Query query() const;

 private:
  std::vector<std::string> terms_;
  sql::Args args_;
};

// "col [ASC|DESC]" entries joined with ",", each column checked against the table's declared
// columns and written quoted; `fallback` (trusted code) when there are none. An entry of any
// other shape fails with `invalid order entry "<entry>"`.
platform::Result<std::string> order_by(sql::Dialect d, const sql::TableDef& t, std::span<const std::string> entries,
                                       std::string_view fallback);

// The row limit of a page-query list: 150 when listing all or the limit is 0 or less.
inline std::int64_t list_limit(bool list_all, std::int64_t limit) { return (list_all || limit <= 0) ? 150 : limit; }

// "%" + text + "%".
std::string contains(std::string_view text);

// Decimal ids of a filter's values; "invalid <field> filter value %q" otherwise.
platform::Result<std::vector<std::uint64_t>> parse_ids(std::string_view field, std::span<const std::string> values);

// The INSERT of one record as the record layer writes it (ids of 0 and zero values under a
// declared default left out, created_at/updated_at stamped when unset), followed by `tail`
// (an ON CONFLICT clause, RETURNING ...), run as a query. PostgreSQL and SQLite.
platform::Result<sql::Rows> insert_with(const platform::Context& ctx, const sql::Db& db, const sql::TableDef& t,
                                        void* record, std::string_view tail, const sql::Args& tail_args = {});

template <sql::Record T>
platform::Result<std::vector<T>> read_all(const sql::Rows& rows) {
  std::vector<T> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto st = sql::read_record(rows[i], out[i]); !st) return platform::fail(st.error());
  }
  return out;
}

}  // namespace detail
}  // namespace malvoss::infra::db
