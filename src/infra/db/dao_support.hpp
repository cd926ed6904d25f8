// Small statement helpers of the per-table data-access functions (page-query lists use
// page_list.hpp). Statement text is built from code only; every value is a bound parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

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

// "%" + text + "%".
std::string contains(std::string_view text);

// Decimal ids of a filter's values; "invalid <field> filter value %q" otherwise.
platform::Result<std::vector<std::uint64_t>> parse_ids(std::string_view field, std::span<const std::string> values);

// The INSERT of one record as the record layer writes it (ids of 0 and zero values under a
// declared default left out, created_at/updated_at stamped when unset), followed by `tail`
// (an ON CONFLICT clause, RETURNING ...), run as a query. PostgreSQL and SQLite.
platform::Result<sql::Rows> insert_with(const platform::Context& ctx, const sql::Db& db, const sql::TableDef& t,
                                        void* record, std::string_view tail, const sql::Args& tail_args = {});

// For statements whose row count the caller does not need.
inline platform::Status done(const platform::Result<std::int64_t>& n) {
  if (!n) return platform::fail(n.error());
  return {};
}

}  // namespace detail
}  // namespace malvoss::infra::db
