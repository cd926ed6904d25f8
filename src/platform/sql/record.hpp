// What a record type's header needs: the standard block of columns and the forward
// declaration of its table. The declaration itself (model.hpp) stays in the record's .cpp.
//
//   struct User : sql::Model {
//     std::string public_id;
//     static const sql::Table<User>& table();
//   };
//
// Column value types that are not plain scalars (JSON documents, array literals) convert
// themselves: they have
//   Result<sql::Value> db_value() const;      // writing
//   Status db_scan(const sql::Value& src);    // reading; src is NULL, bytes (Blob), text, ...
// and optionally `bool is_zero() const` (else `empty()`), which decides whether an insert
// leaves the column to its declared default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/time/time.hpp"
#include "platform/sql/value.hpp"

namespace malvoss::platform::sql {

// The standard block: auto-increment id, creation and update times, soft-delete time.
struct Model {
  std::uint64_t id = 0;
  TimePoint created_at = kZeroTime;
  TimePoint updated_at = kZeroTime;
  std::optional<TimePoint> deleted_at;
};

template <class T>
class Table;

// Go's name of the type a scan source arrived as, for "cannot scan %T into X": "[]uint8",
// "string", "int64", "float64", "bool", "time.Time", "<nil>".
std::string scan_type_name(const Value& src);

}  // namespace malvoss::platform::sql
