// Record types mapped to tables: the declaration (columns, types, defaults, indexes, checks)
// and the row operations every data-access function is built from.
//
// Declaring a record (in its .cpp; the header only needs record.hpp):
//
//   const sql::Table<User>& User::table() {
//     static const auto t = sql::TableBuilder<User>("tovrin_user", "User")
//         .standard()                                   // id, created_at, updated_at, deleted_at
//         .column("public_id", &User::public_id, [](auto& c) {
//           c.type("varchar(64)").not_null().default_("''").unique_index();
//         })
//         .unique_index("uni_user_org_member", {"user_id", "org_id"})
//         .check("chk_x", "x > 0")
//         .build();
//     return t;
//   }
//
// Row operations (each takes the Context and a Db, which may be a transaction's handle):
//   - reads see live rows only unless `Query::unscoped`; `first` orders by the query's order
//     and then by id ascending, and returns nullopt when nothing matches (the statement is
//     logged as a failed one, with ErrNoRows);
//   - `create` writes every column except that a field at its zero value whose column declares
//     a default is left out (so the default applies; see ColumnDef::stores_zero), sets
//     created_at/updated_at to now when zero, and writes the new id back;
//   - `create_batch` sends `Db::create_batch_size()` rows per statement;
//   - `save` writes every column of the live row with the record's id (zero values included;
//     a required column with a default whose field binds to NULL, such as an empty document,
//     gets the default) and stamps updated_at; with no row of that id it inserts with the id;
//     a soft-deleted row of that id fails the save with ErrRecordDeleted and stays as it is
//     (a deleted row never comes back); id 0 inserts;
//   - `update` sets columns on the rows a query selects, stamping updated_at unless told not to;
//   - `remove` soft-deletes (sets deleted_at on live rows), or deletes where the table has no
//     soft-delete column or the query is unscoped.
// Errors of the database come back unchanged. "Now" is the handle's clock (Options::clock).
//
// FOR UPDATE: PostgreSQL and MySQL lock the selected rows; SQLite has no row locks and drops
// the clause, because a transaction begun on a SQLite handle already holds the database's write
// lock from its BEGIN (see db.hpp) -- so take the row lock inside `Db::transaction`.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/record.hpp"
#include "platform/sql/rows.hpp"
#include "platform/sql/schema.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform::sql {

// ---- Field codecs ----

// A cell as a scan source: NULL, int64, float64, text or Blob. Cells of JSON columns come as
// Blob whatever kind the driver gave them (PostgreSQL sends jsonb as text, SQLite keeps what
// was written).
Value cell_value(const Row& row, std::size_t i, bool json_column);

template <class T>
concept DbValueType = requires(const T& t, T& m, const Value& v) {
  { t.db_value() } -> std::same_as<Result<Value>>;
  { m.db_scan(v) } -> std::same_as<Status>;
};

// How a field type is bound, read and judged zero, and the column type it gets when the
// declaration names none (PostgreSQL spelling). A NULL cell read into a field that is not
// optional gives the field's zero value.
template <class T, class Enable = void>
struct FieldCodec;

template <class T>
Status null_as_zero(const Row& r, std::size_t i, T& out) {
  if (r.is_null(i)) {
    out = T{};
    return {};
  }
  return r.read(i, out);
}

template <>
struct FieldCodec<std::string> {
  static constexpr std::string_view type = "text";
  static Result<Value> bind(const std::string& v) { return Value(v); }
  static Status read(const Row& r, std::size_t i, std::string& out, bool) { return null_as_zero(r, i, out); }
  static bool is_zero(const std::string& v) { return v.empty(); }
};

template <>
struct FieldCodec<bool> {
  static constexpr std::string_view type = "boolean";
  static Result<Value> bind(bool v) { return Value(v); }
  static Status read(const Row& r, std::size_t i, bool& out, bool) { return null_as_zero(r, i, out); }
  static bool is_zero(bool v) { return !v; }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
struct FieldCodec<T> {
  static constexpr std::string_view type = sizeof(T) <= 2 ? "smallint" : sizeof(T) == 4 ? "integer" : "bigint";
  static Result<Value> bind(T v) { return Value(v); }
  static Status read(const Row& r, std::size_t i, T& out, bool) { return null_as_zero(r, i, out); }
  static bool is_zero(T v) { return v == 0; }
};

template <>
struct FieldCodec<double> {
  static constexpr std::string_view type = "decimal";
  static Result<Value> bind(double v) { return Value(v); }
  static Status read(const Row& r, std::size_t i, double& out, bool) { return null_as_zero(r, i, out); }
  static bool is_zero(double v) { return v == 0; }
};

template <>
struct FieldCodec<TimePoint> {
  static constexpr std::string_view type = "timestamptz";
  static Result<Value> bind(TimePoint v) { return Value(v); }
  static Status read(const Row& r, std::size_t i, TimePoint& out, bool) {
    if (r.is_null(i)) {
      out = kZeroTime;
      return {};
    }
    return r.read(i, out);
  }
  static bool is_zero(TimePoint v) { return platform::is_zero(v); }
};

// Raw JSON documents (plugin definitions, outbox payloads): empty is NULL.
template <>
struct FieldCodec<json::RawJson> {
  static constexpr std::string_view type = "jsonb";
  static Result<Value> bind(const json::RawJson& v) { return v.empty() ? Value() : Value(v.text); }
  static Status read(const Row& r, std::size_t i, json::RawJson& out, bool) {
    if (r.is_null(i)) {
      out.text.clear();
      return {};
    }
    return r.read(i, out.text);
  }
  static bool is_zero(const json::RawJson& v) { return v.empty(); }
};

template <class T>
struct FieldCodec<std::optional<T>> {
  static constexpr std::string_view type = FieldCodec<T>::type;
  static Result<Value> bind(const std::optional<T>& v) {
    if (!v) return Value();
    return FieldCodec<T>::bind(*v);
  }
  static Status read(const Row& r, std::size_t i, std::optional<T>& out, bool json) {
    if (r.is_null(i)) {
      out.reset();
      return {};
    }
    T v{};
    if (auto st = FieldCodec<T>::read(r, i, v, json); !st) return st;
    out = std::move(v);
    return {};
  }
  static bool is_zero(const std::optional<T>& v) { return !v.has_value(); }
};

template <DbValueType T>
struct FieldCodec<T> {
  static constexpr std::string_view type = "text";
  static Result<Value> bind(const T& v) { return v.db_value(); }
  static Status read(const Row& r, std::size_t i, T& out, bool json) { return out.db_scan(cell_value(r, i, json)); }
  static bool is_zero(const T& v) {
    if constexpr (requires { v.is_zero(); }) {
      return v.is_zero();
    } else if constexpr (requires { v.empty(); }) {
      return v.empty();
    } else {
      return false;
    }
  }
};

// Fields kept as a plain JSON document (a list or record without its own conversion):
// written as its JSON text (an empty list or map as null, the JSON text "null"), read from
// bytes or text into a fresh value; NULL leaves the field alone. Declared with
// TableBuilder::json.
template <class M>
struct JsonCodec {
  static constexpr std::string_view type = "jsonb";
  static Result<Value> bind(const M& v) {
    std::string out;
    {
      json::Writer w(out);
      json::Codec<M>::write(w, v, json::null_if_empty);
      if (auto st = w.finish(); !st) return fail(st.error());
    }
    return Value(std::move(out));
  }
  static Status read(const Row& r, std::size_t i, M& out, bool json) {
    Value src = cell_value(r, i, json);
    if (src.is_null()) return {};
    if (src.kind() != Value::Kind::blob && src.kind() != Value::Kind::text) {
      return fail("cannot scan " + scan_type_name(src) + " into " + json::Codec<M>::type_name());
    }
    M fresh{};
    if (auto st = json::decode_into(src.as_string(), fresh); !st) return st;
    out = std::move(fresh);
    return {};
  }
  static bool is_zero(const M& v) { return json::Codec<M>::empty(v); }
};

// ---- Declaration ----

// A record type's table. Its definition is never destroyed: records are read and written from
// any thread at any time, also by threads still running while the process exits and static
// objects are destroyed (a function-local table built after such a thread started would go
// first).
template <class T>
class Table {
 public:
  explicit Table(TableDef def) : def_(new TableDef(std::move(def))) {}
  const TableDef& def() const noexcept { return *def_; }
  const std::string& name() const noexcept { return def_->name; }

 private:
  const TableDef* def_;
};

template <class T>
concept Record = requires {
  { T::table() } -> std::same_as<const Table<T>&>;
};

// Chainable settings of one column while it is declared.
class ColumnSpec {
 public:
  explicit ColumnSpec(TableDef& t, std::size_t i) : t_(&t), i_(i) {}
  ColumnSpec& type(std::string type);
  ColumnSpec& not_null();
  // As declared: "'active'", "active" (text columns are quoted by finalize), "0", "true",
  // "'{}'", "CURRENT_TIMESTAMP".
  ColumnSpec& default_(std::string sql);
  ColumnSpec& stores_zero();
  // Bound as a credential (never written into statement logs).
  ColumnSpec& secret();
  // The zero value is written as NULL (read back as zero): for optional values under a unique
  // index, where many rows may have none.
  ColumnSpec& null_if_zero();
  ColumnSpec& comment(std::string text);
  // One-column index; an empty name takes default_index_name.
  ColumnSpec& index(std::string name = {});
  ColumnSpec& unique_index(std::string name = {});

 private:
  ColumnDef& col() { return t_->columns[i_]; }
  TableDef* t_;
  std::size_t i_;
};

template <class T>
class TableBuilder {
 public:
  TableBuilder(std::string table, std::string record_name) {
    def_.name = std::move(table);
    def_.record_name = std::move(record_name);
  }

  template <class M, class F>
  TableBuilder& column(std::string name, M T::*member, F&& settings) {
    add<M>(std::move(name), member);
    ColumnSpec spec(def_, def_.columns.size() - 1);
    settings(spec);
    return *this;
  }
  template <class M>
  TableBuilder& column(std::string name, M T::*member) {
    add<M>(std::move(name), member);
    return *this;
  }
  // A field stored as a plain JSON document (JsonCodec).
  template <class M, class F>
  TableBuilder& json(std::string name, M T::*member, F&& settings) {
    add<M, JsonCodec<M>>(std::move(name), member);
    ColumnSpec spec(def_, def_.columns.size() - 1);
    settings(spec);
    return *this;
  }

  // The standard block of Model: id, created_at, updated_at, deleted_at (indexed).
  TableBuilder& standard()
    requires std::derived_from<T, Model>
  {
    id(static_cast<std::uint64_t T::*>(&Model::id));
    created_at(static_cast<TimePoint T::*>(&Model::created_at));
    updated_at(static_cast<TimePoint T::*>(&Model::updated_at));
    deleted_at(static_cast<std::optional<TimePoint> T::*>(&Model::deleted_at));
    return *this;
  }
  TableBuilder& id(std::uint64_t T::*member) {
    add<std::uint64_t>("id", member);
    def_.columns.back().role = ColumnRole::primary_key;
    return *this;
  }
  TableBuilder& created_at(TimePoint T::*member, bool not_null = false) {
    add_time("created_at", member, ColumnRole::created_at, not_null);
    return *this;
  }
  TableBuilder& updated_at(TimePoint T::*member, bool not_null = false) {
    add_time("updated_at", member, ColumnRole::updated_at, not_null);
    return *this;
  }
  TableBuilder& deleted_at(std::optional<TimePoint> T::*member) {
    add<std::optional<TimePoint>>("deleted_at", member);
    def_.columns.back().role = ColumnRole::deleted_at;
    ColumnSpec(def_, def_.columns.size() - 1).index();
    return *this;
  }

  // A named index over several columns (in index order); `where` makes it partial.
  TableBuilder& index(std::string name, std::vector<std::string> columns, std::string where = {}) {
    def_.indexes.push_back(IndexDef{std::move(name), std::move(columns), false, std::move(where)});
    return *this;
  }
  TableBuilder& unique_index(std::string name, std::vector<std::string> columns, std::string where = {}) {
    def_.indexes.push_back(IndexDef{std::move(name), std::move(columns), true, std::move(where)});
    return *this;
  }
  TableBuilder& check(std::string name, std::string expression) {
    def_.checks.push_back(CheckDef{std::move(name), std::move(expression)});
    return *this;
  }

  Table<T> build() {
    finalize(def_);
    return Table<T>(std::move(def_));
  }

 private:
  template <class M, class C = FieldCodec<M>>
  void add(std::string name, M T::*member) {
    ColumnDef c;
    c.name = std::move(name);
    c.field_type = std::string(C::type);
    c.bind = [member](const void* rec) { return C::bind(static_cast<const T*>(rec)->*member); };
    c.read = [member](const Row& row, std::size_t i, void* rec, bool json) {
      return C::read(row, i, static_cast<T*>(rec)->*member, json);
    };
    c.is_zero = [member](const void* rec) { return C::is_zero(static_cast<const T*>(rec)->*member); };
    if constexpr (std::is_same_v<M, TimePoint>) {
      c.set_time = [member](void* rec, TimePoint t) { static_cast<T*>(rec)->*member = t; };
    }
    if constexpr (std::is_same_v<M, std::uint64_t>) {
      c.set_id = [member](void* rec, std::uint64_t id) { static_cast<T*>(rec)->*member = id; };
      c.get_id = [member](const void* rec) { return static_cast<const T*>(rec)->*member; };
    }
    def_.columns.push_back(std::move(c));
  }
  void add_time(std::string name, TimePoint T::*member, ColumnRole role, bool not_null) {
    add<TimePoint>(std::move(name), member);
    def_.columns.back().role = role;
    def_.columns.back().not_null = not_null;
  }

  TableDef def_;
};

// ---- Queries ----

struct Query {
  // A condition with "?" placeholders over the table's columns; empty selects every row.
  std::string where{};
  Args args{};
  // ORDER BY text as written ("sort ASC, id ASC").
  std::string order{};
  std::int64_t limit = 0;  // 0: no limit
  std::int64_t offset = 0;
  bool unscoped = false;    // soft-deleted rows too
  bool for_update = false;  // see the note at the top
};

inline Query where(std::string condition, Args args = {}) {
  Query q;
  q.where = std::move(condition);
  q.args = std::move(args);
  return q;
}

// One SET term: "column = <expr>" with the expression's arguments; set() binds one value.
struct Assignment {
  std::string column{};
  std::string expr = "?";
  Args args{};
};
inline Assignment set(std::string column, Value v) { return Assignment{std::move(column), "?", {std::move(v)}}; }
inline Assignment set_expr(std::string column, std::string expr, Args args = {}) {
  return Assignment{std::move(column), std::move(expr), std::move(args)};
}

struct UpdateOptions {
  bool touch_updated_at = true;
};

// INSERT ... ON CONFLICT. PostgreSQL and SQLite: ON CONFLICT (columns) [WHERE where] DO NOTHING
// or DO UPDATE SET c = excluded.c. MySQL: INSERT IGNORE, or ON DUPLICATE KEY UPDATE c = VALUES(c)
// (MySQL picks the conflicting key itself).
struct OnConflict {
  std::vector<std::string> columns{};  // the conflict target; may be empty for DO NOTHING
  std::string where{};                 // predicate of a partial unique index
  bool do_update = false;
  // Columns set from the proposed row; empty with do_update: every inserted column except the
  // id and created_at.
  std::vector<std::string> update_columns{};
};

// ---- Type-erased core (model.cpp) ----

namespace detail {

struct RecordSpan {
  void* data = nullptr;
  std::size_t count = 0;
  std::size_t stride = 0;
  void* at(std::size_t i) const { return static_cast<char*>(data) + i * stride; }
};

std::string select_sql(Dialect d, const TableDef& t, const Query& q, bool first_only);
Args select_args(const Query& q);
Status read_record(const TableDef& t, const Row& row, void* rec);
Result<std::int64_t> count(const Context& ctx, const Db& db, const TableDef& t, const Query& q);
Result<std::int64_t> insert(const Context& ctx, const Db& db, const TableDef& t, RecordSpan recs,
                            const OnConflict* conflict, bool with_ids);
Status save(const Context& ctx, const Db& db, const TableDef& t, void* rec);
Result<std::int64_t> update(const Context& ctx, const Db& db, const TableDef& t, const Query& q,
                            const std::vector<Assignment>& sets, UpdateOptions options);
Result<std::int64_t> remove(const Context& ctx, const Db& db, const TableDef& t, const Query& q);

}  // namespace detail

// The table's columns, quoted and optionally qualified ("u"."id", ...), for hand-written selects.
std::string select_columns(Dialect d, const TableDef& t, std::string_view qualifier = {});
// Binds `v` for column `c` as record writes do (naive PostgreSQL timestamps as UTC text,
// credentials as secrets).
Value column_value(Dialect d, const ColumnDef& c, Value v);

// Reads a row of a hand-written select into a record, by column name; columns the row lacks
// keep their values.
template <Record T>
Status read_record(const Row& row, T& out) {
  return detail::read_record(T::table().def(), row, &out);
}

template <Record T>
Result<std::vector<T>> find(const Context& ctx, const Db& db, const Query& q = {}) {
  const TableDef& t = T::table().def();
  auto rows = db.query(ctx, detail::select_sql(db.dialect(), t, q, false), detail::select_args(q));
  if (!rows) return fail(rows.error());
  std::vector<T> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (auto st = detail::read_record(t, (*rows)[i], &out[i]); !st) return fail(st.error());
  }
  return out;
}

template <Record T>
Result<std::optional<T>> first(const Context& ctx, const Db& db, const Query& q = {}) {
  const TableDef& t = T::table().def();
  // As a single-row query, so that a miss is logged (at warn, with ErrNoRows) like any lookup.
  auto row = db.query_row(ctx, detail::select_sql(db.dialect(), t, q, true), detail::select_args(q));
  if (!row) {
    if (is(row.error(), ErrNoRows)) return std::optional<T>();
    return fail(row.error());
  }
  T out{};
  if (auto st = detail::read_record(t, *row, &out); !st) return fail(st.error());
  return std::optional<T>(std::move(out));
}

template <Record T>
Result<std::int64_t> count(const Context& ctx, const Db& db, const Query& q = {}) {
  return detail::count(ctx, db, T::table().def(), q);
}

template <Record T>
Status create(const Context& ctx, const Db& db, T& rec) {
  auto n = detail::insert(ctx, db, T::table().def(), {&rec, 1, sizeof(T)}, nullptr, true);
  if (!n) return fail(n.error());
  return {};
}

// Rows inserted or updated (0 when DO NOTHING skipped the row). The id is written back when a
// row was inserted or updated.
template <Record T>
Result<std::int64_t> create(const Context& ctx, const Db& db, T& rec, const OnConflict& conflict) {
  return detail::insert(ctx, db, T::table().def(), {&rec, 1, sizeof(T)}, &conflict, true);
}

// Inserts `Db::create_batch_size()` rows per statement and writes the ids back. With a conflict
// clause the ids are not written back (the database returns only the rows it wrote); the
// result is the number of rows written.
template <Record T>
Result<std::int64_t> create_batch(const Context& ctx, const Db& db, std::span<T> recs,
                                  const std::optional<OnConflict>& conflict = std::nullopt) {
  return detail::insert(ctx, db, T::table().def(), {recs.data(), recs.size(), sizeof(T)},
                        conflict ? &*conflict : nullptr, !conflict);
}

template <Record T>
Result<std::int64_t> create_batch(const Context& ctx, const Db& db, std::vector<T>& recs,
                                  const std::optional<OnConflict>& conflict = std::nullopt) {
  return create_batch(ctx, db, std::span<T>(recs), conflict);
}

template <Record T>
Status save(const Context& ctx, const Db& db, T& rec) {
  return detail::save(ctx, db, T::table().def(), &rec);
}

// Rows changed.
template <Record T>
Result<std::int64_t> update(const Context& ctx, const Db& db, const Query& q, const std::vector<Assignment>& sets,
                            UpdateOptions options = {}) {
  return detail::update(ctx, db, T::table().def(), q, sets, options);
}

// Rows deleted.
template <Record T>
Result<std::int64_t> remove(const Context& ctx, const Db& db, const Query& q) {
  return detail::remove(ctx, db, T::table().def(), q);
}

template <Record T>
Status auto_migrate(const Context& ctx, const Db& db) {
  return auto_migrate(ctx, db, T::table().def());
}

}  // namespace malvoss::platform::sql
