// Helpers shared by the store's source files.
#pragma once

#include <optional>
#include <string_view>

#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::store::detail {

namespace sql = platform::sql;

inline bool blank(std::string_view s) { return platform::trim_space(s).empty(); }

// A single-row read through query_row, so a miss is an error entry of the statement log.
template <sql::Record T>
platform::Result<std::optional<T>> find_one(const platform::Context& ctx, const sql::Db& db, const sql::Query& q) {
  const auto& def = T::table().def();
  auto row = db.query_row(ctx, sql::detail::select_sql(db.dialect(), def, q, true), q.args);
  if (!row) {
    if (platform::is(row.error(), sql::ErrNoRows)) return std::optional<T>();
    return platform::fail(row.error());
  }
  T out{};
  if (auto st = sql::read_record(*row, out); !st) return platform::fail(st.error());
  return std::optional<T>(std::move(out));
}

}  // namespace malvoss::controlplane::store::detail
