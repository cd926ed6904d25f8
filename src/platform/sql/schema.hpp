// Declared tables and the schema they produce: column, index and check descriptors, DDL per
// dialect, catalogue inspection and the automatic migration of one table.
//
// A table is declared once (see model.hpp for the record-side declaration) with its columns in
// PostgreSQL's spelling ("varchar(64)", "bigint", "jsonb", "bigint[]", "timestamp",
// "decimal(4,3)"); the other dialects get the nearest type of their own (sqlite_type,
// mysql_type). Identifiers are always quoted.
//
// Automatic migration (auto_migrate) of one table:
//   - missing table: CREATE TABLE with every column, the primary key and the check constraints,
//     then every index, then the column comments (PostgreSQL);
//   - existing table: adds missing columns (ADD COLUMN with the declared definition), brings
//     the declared type, size, nullability and default of existing columns to the declaration
//     (PostgreSQL and MySQL; SQLite cannot alter columns and keeps them), creates the indexes
//     whose names are missing, and adds the check constraints whose names are missing
//     (PostgreSQL and MySQL). It never drops a column and never rebuilds an index that exists
//     under its name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::platform::sql {

class Row;

// What a column does beyond holding its field.
enum class ColumnRole {
  plain,
  primary_key,  // auto-increment id; written on insert only when not 0
  created_at,   // set to now on insert when zero
  updated_at,   // set to now on insert when zero and on every save or update
  deleted_at,   // soft delete: set instead of deleting, live rows have it NULL
};

struct ColumnDef {
  std::string name;
  // Declared type in PostgreSQL's spelling; empty means the field type's default (field_type).
  std::string type;
  // The mapper's default type for the field ("bigint", "text", "boolean", "timestamptz", ...).
  std::string field_type;
  bool not_null = false;
  // The declared default as an SQL literal or expression ("'active'", "0", "true", "'{}'",
  // "CURRENT_TIMESTAMP"); nullopt when none.
  std::optional<std::string> default_sql;
  // Insert leaves a field at its zero value out when the column has a default, so that the
  // default applies. stores_zero keeps such a field in the statement: the record's own
  // initial value is the default, and the zero value (false, 0) stays storable.
  bool stores_zero = false;
  // Bound with sql::secret.
  bool secret = false;
  // The zero value is written as NULL.
  bool null_if_zero = false;
  std::string comment;
  ColumnRole role = ColumnRole::plain;

  // Field access, installed by the record-side declaration; null for descriptors built by hand
  // (DDL only).
  std::function<Result<Value>(const void* record)> bind;
  std::function<Status(const Row& row, std::size_t index, void* record, bool json)> read;
  std::function<bool(const void* record)> is_zero;
  std::function<void(void* record, TimePoint t)> set_time;           // time fields
  std::function<void(void* record, std::uint64_t id)> set_id;        // unsigned 64-bit fields
  std::function<std::uint64_t(const void* record)> get_id;

  // Derived by finalize(): jsonb/json (the database hands such a cell over as bytes, whatever
  // the driver's cell kind), and PostgreSQL "timestamp" without zone (bound as a UTC wall-clock
  // text so the session's TimeZone never shifts it).
  bool json = false;
  bool naive_time = false;

  // The declared type, or the field's default type.
  const std::string& sql_type() const noexcept { return type.empty() ? field_type : type; }
  bool omitted_when_zero() const noexcept { return default_sql.has_value() && !stores_zero && role == ColumnRole::plain; }
};

struct IndexDef {
  std::string name;
  // Column names, each optionally followed by " DESC".
  std::vector<std::string> columns;
  bool unique = false;
  // Partial index predicate ("deleted_at IS NULL"); empty for none.
  std::string where;
};

struct CheckDef {
  std::string name;
  std::string expression;
};

struct TableDef {
  std::string name;         // "tovrin_user"
  std::string record_name;  // "User", for messages
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
  std::vector<CheckDef> checks;

  const ColumnDef* column(std::string_view name) const noexcept;
  const IndexDef* index(std::string_view name) const noexcept;
  // The column with this role, or null.
  const ColumnDef* role(ColumnRole r) const noexcept;
  // "deleted_at" when the table soft-deletes, else "".
  std::string_view soft_delete_column() const noexcept;
};

// Completes a declaration: quotes bare text defaults of text columns ("default active" and
// "default 'active'" both give the text active) and sets the derived column flags.
void finalize(TableDef& t);

// Whether a declared type holds text (varchar, text, json, jsonb, arrays).
bool is_text_type(std::string_view type);

// "idx_<table>_<column>": the name of an index declared on one column without a name.
std::string default_index_name(std::string_view table, std::string_view column);

// "name" on PostgreSQL and SQLite, `name` on MySQL (embedded quotes doubled).
std::string quote_ident(Dialect d, std::string_view name);
// 'text' with embedded quotes doubled.
std::string quote_literal(std::string_view text);

// The dialect's spelling of a declared type.
std::string dialect_type(Dialect d, const ColumnDef& c);

// ---- DDL ----

// The column's definition inside CREATE TABLE or ADD COLUMN: "\"name\" varchar(64) NOT NULL DEFAULT ''".
std::string column_definition(Dialect d, const ColumnDef& c);
// CREATE TABLE with columns, primary key and checks (no indexes).
std::string create_table_sql(Dialect d, const TableDef& t);
// CREATE [UNIQUE] INDEX [IF NOT EXISTS] "name" ON "table" (cols) [WHERE ...]. MySQL has no
// IF NOT EXISTS and no partial indexes: a partial index is refused there.
Result<std::string> create_index_sql(Dialect d, std::string_view table, const IndexDef& index);
// Every statement that creates the table from nothing, in order.
Result<std::vector<std::string>> create_statements(Dialect d, const TableDef& t);

// ---- Catalogue inspection and changes (current schema / database) ----

struct ColumnInfo {
  std::string name;
  std::string data_type;  // PostgreSQL: information_schema data_type; SQLite: declared type
  std::string udt_name;   // PostgreSQL: "_int8" for bigint[], "int4", "varchar"
  std::optional<std::int64_t> char_length;
  std::optional<std::int64_t> numeric_precision;
  std::optional<std::int64_t> numeric_scale;
  bool nullable = true;
  std::optional<std::string> default_sql;  // as the catalogue prints it
};

Result<bool> table_exists(const Context& ctx, const Db& db, std::string_view table);
Result<bool> column_exists(const Context& ctx, const Db& db, std::string_view table, std::string_view column);
// The table's columns in position order; empty when the table does not exist.
Result<std::vector<ColumnInfo>> table_columns(const Context& ctx, const Db& db, std::string_view table);
Result<bool> index_exists(const Context& ctx, const Db& db, std::string_view table, std::string_view index);
// Names of the table's indexes (the primary key's own index excluded on PostgreSQL).
Result<std::vector<std::string>> table_indexes(const Context& ctx, const Db& db, std::string_view table);
Result<bool> constraint_exists(const Context& ctx, const Db& db, std::string_view table, std::string_view name);

Status rename_column(const Context& ctx, const Db& db, std::string_view table, std::string_view from,
                     std::string_view to);
Status rename_table(const Context& ctx, const Db& db, std::string_view from, std::string_view to);
Status drop_column(const Context& ctx, const Db& db, std::string_view table, std::string_view column);
Status drop_table(const Context& ctx, const Db& db, std::string_view table);
// Adds the declared column `column` of `t`.
Status add_column(const Context& ctx, const Db& db, const TableDef& t, std::string_view column);
// Creates the declared index `index` of `t`.
Status create_index(const Context& ctx, const Db& db, const TableDef& t, std::string_view index);

// Whether an existing column already matches its declaration (type and size, nullability,
// default), as the automatic migration judges it. Exposed for tests.
struct ColumnDiff {
  bool type = false;
  bool nullability = false;
  bool default_value = false;
  bool any() const noexcept { return type || nullability || default_value; }
};
ColumnDiff diff_column(Dialect d, const ColumnDef& declared, const ColumnInfo& found);

// Creates or completes one table as described at the top.
Status auto_migrate(const Context& ctx, const Db& db, const TableDef& t);

}  // namespace malvoss::platform::sql
