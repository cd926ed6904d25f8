// Query results, read into memory when the statement finishes.
//
// Cells keep the kind the database gave them (PostgreSQL's integer, float, bool and bytea
// columns are decoded from their text form; everything else, numeric, jsonb, arrays and
// timestamps included, stays text). Typed reads convert the way Go's database/sql Scan does,
// with its error texts: `sql: Scan error on column index 1, name "age": converting NULL to
// int64 is unsupported`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/value.hpp"

namespace malvoss::platform::sql {

enum class CellKind { null, integer, real, text, blob };

struct Column {
  std::string name;
  // The database's type name where it has one ("int8", "timestamptz", "TEXT", "DATETIME");
  // empty for SQLite expressions.
  std::string type;
};

namespace detail {
struct Cell {
  CellKind kind = CellKind::null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;  // text and blob
};
struct RowAccess;
}  // namespace detail

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<Column>> columns, std::vector<detail::Cell> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  std::size_t size() const noexcept { return cells_.size(); }
  const std::vector<Column>& columns() const noexcept;
  // Index of the first column with this name (exact match), or nullopt.
  std::optional<std::size_t> index(std::string_view column) const noexcept;
  CellKind kind(std::size_t i) const noexcept;
  bool is_null(std::size_t i) const noexcept { return kind(i) == CellKind::null; }

  // Supported T: std::string, Blob, bool, double, float, every integer type (range checked),
  // TimePoint, and std::optional of each (NULL reads as nullopt). Reading NULL into anything
  // else fails, except Blob (empty).
  template <class T>
  Result<T> get(std::size_t i) const {
    T out{};
    if (auto st = read(i, out); !st) return fail(st.error());
    return out;
  }
  template <class T>
  Result<T> get(std::string_view column) const {
    auto i = index(column);
    if (!i) return fail(missing_column(column));
    return get<T>(*i);
  }

  // Reads the first columns into `out...`, in order; more targets than columns is an error.
  template <class... T>
  Status scan(T&... out) const {
    if (sizeof...(T) > size()) return fail(scan_count_error(sizeof...(T)));
    std::size_t i = 0;
    Status st;
    ((st ? (st = read(i++, out), 0) : 0), ...);
    return st;
  }

  // The typed readers behind get and scan.
  Status read(std::size_t i, std::string& out) const;
  Status read(std::size_t i, Blob& out) const;
  Status read(std::size_t i, bool& out) const;
  Status read(std::size_t i, double& out) const;
  Status read(std::size_t i, float& out) const;
  Status read(std::size_t i, std::int64_t& out) const;
  Status read(std::size_t i, std::uint64_t& out) const;
  Status read(std::size_t i, TimePoint& out) const;
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t> && !std::same_as<I, std::uint64_t>)
  Status read(std::size_t i, I& out) const {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (auto st = read(i, v); !st) return st;
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return fail(range_error(i, v));
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (auto st = read(i, v); !st) return st;
      if (v > std::numeric_limits<I>::max()) return fail(range_error(i, static_cast<std::int64_t>(v)));
      out = static_cast<I>(v);
    }
    return {};
  }
  template <class T>
  Status read(std::size_t i, std::optional<T>& out) const {
    if (i < size() && is_null(i)) {
      out.reset();
      return {};
    }
    T v{};
    if (auto st = read(i, v); !st) return st;
    out = std::move(v);
    return {};
  }

 private:
  friend struct detail::RowAccess;
  Error missing_column(std::string_view column) const;
  Error scan_count_error(std::size_t wanted) const;
  Error range_error(std::size_t i, std::int64_t v) const;

  std::shared_ptr<const std::vector<Column>> columns_;
  std::vector<detail::Cell> cells_;
};

namespace detail {
// Lets a driver refill one Row in place for each row of a streamed read (the cells keep their
// strings' storage from row to row).
struct RowAccess {
  static std::vector<Cell>& cells(Row& row) noexcept { return row.cells_; }
  static void set_columns(Row& row, std::shared_ptr<const std::vector<Column>> columns) {
    row.columns_ = std::move(columns);
  }
};
}  // namespace detail

class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const std::vector<Column>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<Column>& columns() const noexcept;
  bool empty() const noexcept { return rows_.empty(); }
  std::size_t size() const noexcept { return rows_.size(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  auto begin() const noexcept { return rows_.begin(); }
  auto end() const noexcept { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<Column>> columns_;
  std::vector<Row> rows_;
};

// The text forms databases write timestamps in: "2006-01-02 15:04:05.999999+02",
// "2006-01-02T15:04:05Z", "2006-01-02 15:04:05.999999999-07:00", "2006-01-02". A reading
// without offset is UTC. Readings before TimePoint's span (Go's zero time stored as year 1) give kZeroTime.
Result<TimePoint> parse_db_time(std::string_view s);

}  // namespace malvoss::platform::sql
