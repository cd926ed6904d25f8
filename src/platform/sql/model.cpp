/*
 * Builds SQL text and argument lists from a table description and untyped record pointers, runs
 * them on a Db handle and copies cells or new ids back into the records. Field values pass through
 * bound and then column_value, which update and remove also use, so a value is encoded alike
 * whichever way it is written. Placeholders are positional: arguments must be appended in the
 * order the text is assembled, SET values before those of the condition. where_clause adds the
 * soft-delete test; the lookup in save bypasses it to see deleted rows. save falls back on insert
 * when the id is zero or has no row.
 */
#include "platform/sql/model.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace malvoss::platform::sql {
namespace {

// Times are kept to the microsecond, as PostgreSQL stores them, so a record written and read
// back compares equal.
TimePoint now_of(const Db& db) {
  // Without a clock in the options the system clock is used. floor drops the excess digits, so
  // 12.3456789 s becomes 12.345678 s and a stamp is never later than the reading.
  Clock& clock = db.options().clock ? *db.options().clock : system_clock();
  return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

std::string table_ident(Dialect d, const TableDef& t) { return quote_ident(d, t.name); }

std::string where_clause(Dialect d, const TableDef& t, const Query& q) {
  std::string out;
  // The parentheses keep an OR in the caller's condition from escaping the soft-delete test:
  // without them, a = 1 OR b = 2 AND deleted_at IS NULL would let deleted rows with a = 1 through.
  if (!q.where.empty()) out = "(" + q.where + ")";
  std::string_view soft = t.soft_delete_column();
  if (!soft.empty() && !q.unscoped) {
    if (!out.empty()) out += " AND ";
    out += table_ident(d, t) + "." + quote_ident(d, soft) + " IS NULL";
  }
  // The result brings its own leading space, or is empty, so callers append it directly.
  return out.empty() ? out : " WHERE " + out;
}

// Limits and offsets of zero or less count as unset. SQLite and MySQL accept OFFSET only after a
// LIMIT, so an offset alone needs a limit that excludes nothing: offset 20 on SQLite gives LIMIT
// -1 OFFSET 20. PostgreSQL takes OFFSET on its own.
std::string limit_clause(Dialect d, std::int64_t limit, std::int64_t offset) {
  std::string out;
  if (limit > 0) {
    out += fmt::format(" LIMIT {}", limit);
  } else if (offset > 0 && d == Dialect::sqlite) {
    out += " LIMIT -1";
  } else if (offset > 0 && d == Dialect::mysql) {
    out += " LIMIT 18446744073709551615";
  }
  if (offset > 0) out += fmt::format(" OFFSET {}", offset);
  return out;
}

Result<Value> bound(Dialect d, const ColumnDef& c, const void* rec) {
  // This test comes before bind, so a zero field becomes a plain NULL and skips the encoding in
  // column_value.
  if (c.null_if_zero && c.is_zero(rec)) return Value();
  auto v = c.bind(rec);
  if (!v) return fail(wrap(v.error(), fmt::format("bind column {}", c.name)));
  return column_value(d, c, std::move(*v));
}

Status missing_condition(const TableDef& t, std::string_view what) {
  return fail(fmt::format("sql: {} of {} without a condition", what, t.name));
}

// Must follow the VALUES list directly and come before RETURNING. cols holds the columns the
// statement really writes, so the default update list never names one that was left out: for id,
// created_at, updated_at and name it yields updated_at and name.
std::string conflict_clause(Dialect d, const TableDef& t, const OnConflict& oc, const std::vector<std::size_t>& cols) {
  std::vector<std::string> updates = oc.update_columns;
  if (oc.do_update && updates.empty()) {
    for (std::size_t i : cols) {
      const ColumnDef& c = t.columns[i];
      if (c.role == ColumnRole::primary_key || c.role == ColumnRole::created_at) continue;
      updates.push_back(c.name);
    }
  }
  if (d == Dialect::mysql) {
    // Nothing to append: for this case insert has already opened the statement with INSERT IGNORE.
    if (!oc.do_update) return "";
    std::string out = " ON DUPLICATE KEY UPDATE ";
    for (std::size_t i = 0; i < updates.size(); ++i) {
      if (i) out += ",";
      out += quote_ident(d, updates[i]) + "=VALUES(" + quote_ident(d, updates[i]) + ")";
    }
    return out;
  }
  std::string out = " ON CONFLICT";
  if (!oc.columns.empty()) {
    out += " (";
    for (std::size_t i = 0; i < oc.columns.size(); ++i) {
      if (i) out += ",";
      out += quote_ident(d, oc.columns[i]);
    }
    out += ")";
    // The predicate belongs to the conflict target, so it is written only when target columns are
    // given.
    if (!oc.where.empty()) out += " WHERE " + oc.where;
  }
  if (!oc.do_update) return out + " DO NOTHING";
  out += " DO UPDATE SET ";
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (i) out += ",";
    out += quote_ident(d, updates[i]) + "=excluded." + quote_ident(d, updates[i]);
  }
  return out;
}

}  // namespace

// Uses Go's type names, for messages such as the "cannot scan int64 into ..." that JsonCodec
// builds. The return after the switch covers a kind outside the enumeration.
std::string scan_type_name(const Value& src) {
  switch (src.kind()) {
    case Value::Kind::null:
      return "<nil>";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::int64:
      return "int64";
    case Value::Kind::uint64:
      return "uint64";
    case Value::Kind::float64:
      return "float64";
    case Value::Kind::text:
      return "string";
    case Value::Kind::blob:
      return "[]uint8";
    case Value::Kind::time:
      return "time.Time";
    case Value::Kind::list:
      return "[]interface {}";
  }
  return "<nil>";
}

Value cell_value(const Row& row, std::size_t i, bool json_column) {
  switch (row.kind(i)) {
    case CellKind::null:
      return Value();
    case CellKind::integer: {
      std::int64_t v = 0;
      (void)row.read(i, v);
      return Value(v);
    }
    case CellKind::real: {
      double v = 0;
      (void)row.read(i, v);
      return Value(v);
    }
    case CellKind::text: {
      std::string s;
      (void)row.read(i, s);
      // Text is the one kind converted for JSON columns; integers, reals and NULL keep their own
      // kind, so a db_scan may still meet them.
      if (json_column) return Value(Blob{std::move(s)});
      return Value(std::move(s));
    }
    case CellKind::blob: {
      Blob b;
      (void)row.read(i, b);
      return Value(std::move(b));
    }
  }
  return Value();
}

// The setters reach their column through col(), which looks it up by index, so a reallocation of
// the column vector does not invalidate the spec. The table definition itself must stay in place.
ColumnSpec& ColumnSpec::type(std::string type) {
  col().type = std::move(type);
  return *this;
}

ColumnSpec& ColumnSpec::not_null() {
  col().not_null = true;
  return *this;
}

ColumnSpec& ColumnSpec::default_(std::string sql) {
  col().default_sql = std::move(sql);
  return *this;
}

ColumnSpec& ColumnSpec::stores_zero() {
  col().stores_zero = true;
  return *this;
}

ColumnSpec& ColumnSpec::secret() {
  col().secret = true;
  return *this;
}

ColumnSpec& ColumnSpec::null_if_zero() {
  col().null_if_zero = true;
  return *this;
}

ColumnSpec& ColumnSpec::comment(std::string text) {
  col().comment = std::move(text);
  return *this;
}

ColumnSpec& ColumnSpec::index(std::string name) {
  if (name.empty()) name = default_index_name(t_->name, col().name);
  // The last two fields are the unique flag and the partial-index predicate, empty here. The
  // column name is copied, so renaming the column afterwards would not reach the index.
  t_->indexes.push_back(IndexDef{std::move(name), {col().name}, false, {}});
  return *this;
}

ColumnSpec& ColumnSpec::unique_index(std::string name) {
  if (name.empty()) name = default_index_name(t_->name, col().name);
  t_->indexes.push_back(IndexDef{std::move(name), {col().name}, true, {}});
  return *this;
}

std::string select_columns(Dialect d, const TableDef& t, std::string_view qualifier) {
  std::string out;
  for (const auto& c : t.columns) {
    if (!out.empty()) out += ",";
    if (!qualifier.empty()) out += quote_ident(d, qualifier) + ".";
    out += quote_ident(d, c.name);
  }
  return out;
}

Value column_value(Dialect d, const ColumnDef& c, Value v) {
  // A time for a naive column goes out as text without a zone, leaving PostgreSQL no offset to
  // convert. NULLs and values already given as text pass unchanged. The secret wrapping comes last
  // so that it covers the final form.
  if (d == Dialect::postgres && c.naive_time && v.kind() == Value::Kind::time) {
    v = Value(format_time(v.as_time(), "2006-01-02 15:04:05.999999999"));
  }
  return c.secret ? sql::secret(std::move(v)) : v;
}

namespace detail {

std::string select_sql(Dialect d, const TableDef& t, const Query& q, bool first_only) {
  std::string out = "SELECT " + select_columns(d, t, t.name) + " FROM " + table_ident(d, t) + where_clause(d, t, q);
  std::string order = q.order;
  // The id breaks ties, so the same row comes first when several share the order value: "sort ASC"
  // becomes sort ASC, then id ASC. Without a primary key the order stays as given.
  if (first_only) {
    if (const ColumnDef* pk = t.role(ColumnRole::primary_key)) {
      if (!order.empty()) order += ",";
      order += table_ident(d, t) + "." + quote_ident(d, pk->name) + " ASC";
    }
  }
  if (!order.empty()) out += " ORDER BY " + order;
  // first_only overrides the query's limit, but its offset still applies.
  out += limit_clause(d, first_only ? 1 : q.limit, q.offset);
  if (q.for_update && d != Dialect::sqlite) out += " FOR UPDATE";
  return out;
}

// The soft-delete test, limit and offset add no placeholders, so the query's own arguments are the
// complete list.
Args select_args(const Query& q) { return q.args; }

Status read_record(const TableDef& t, const Row& row, void* rec) {
  for (const auto& c : t.columns) {
    auto i = row.index(c.name);
    if (!i) continue;
    // Stops at the first failing column; fields read before it have already been overwritten.
    if (auto st = c.read(row, *i, rec, c.json); !st) return st;
  }
  return {};
}

Result<std::int64_t> count(const Context& ctx, const Db& db, const TableDef& t, const Query& q) {
  const Dialect d = db.dialect();
  // The query's order, limit and offset are ignored: the count covers all matching rows. An
  // aggregate without grouping yields one row even when nothing matches, so zero is not reported
  // as a miss.
  auto row = db.query_row(ctx, "SELECT count(*) FROM " + table_ident(d, t) + where_clause(d, t, q), q.args);
  if (!row) return fail(row.error());
  return row->get<std::int64_t>(0);
}

// Works in two passes: first it stamps the records and binds their values, then it sends the
// statements. A bind failure therefore reaches the caller before anything is written, though
// records may already carry new times. Batches are separate statements and no transaction is
// opened here, so a caller needing all or nothing passes a transaction's handle.
Result<std::int64_t> insert(const Context& ctx, const Db& db, const TableDef& t, RecordSpan recs,
                            const OnConflict* conflict, bool with_ids) {
  if (recs.count == 0) return 0;
  const Dialect d = db.dialect();
  // Read once, so records stamped in one call share the same time across batches.
  const TimePoint now = now_of(db);
  const ColumnDef* pk = t.role(ColumnRole::primary_key);
  const std::size_t ncols = t.columns.size();

  // Which columns each record writes, and their values.
  std::vector<std::vector<bool>> include(recs.count, std::vector<bool>(ncols, true));
  std::vector<std::vector<Value>> values(recs.count, std::vector<Value>(ncols));
  for (std::size_t r = 0; r < recs.count; ++r) {
    void* rec = recs.at(r);
    for (std::size_t i = 0; i < ncols; ++i) {
      const ColumnDef& c = t.columns[i];
      // Stamping must precede the zero test below, which would otherwise see the field as still
      // empty.
      if ((c.role == ColumnRole::created_at || c.role == ColumnRole::updated_at) && c.set_time && c.is_zero(rec)) {
        c.set_time(rec, now);
      }
      if (c.role == ColumnRole::primary_key) {
        // An id of 0 is left out so that the database assigns one; a nonzero id is written as
        // given.
        include[r][i] = c.get_id && c.get_id(rec) != 0;
      } else if (c.omitted_when_zero() && c.is_zero(rec)) {
        include[r][i] = false;
      }
      if (!include[r][i]) continue;
      auto v = bound(d, c, rec);
      if (!v) return fail(v.error());
      values[r][i] = std::move(*v);
    }
  }

  // A batch size of zero or less puts all records into one statement.
  const std::size_t batch = db.create_batch_size() > 0 ? static_cast<std::size_t>(db.create_batch_size()) : recs.count;
  const bool returning = with_ids && pk && d != Dialect::mysql;
  std::int64_t total = 0;

  auto run_group = [&](std::size_t from, std::size_t to) -> Status {
    // Collects the columns that at least one row of the group writes. If one row has name and the
    // next has name and note, the values become (?,DEFAULT),(?,?); a column no row writes is not
    // mentioned.
    std::vector<std::size_t> cols;
    for (std::size_t i = 0; i < ncols; ++i) {
      for (std::size_t r = from; r < to; ++r) {
        if (include[r][i]) {
          cols.push_back(i);
          break;
        }
      }
    }
    std::string q = (d == Dialect::mysql && conflict && !conflict->do_update) ? "INSERT IGNORE INTO " : "INSERT INTO ";
    q += table_ident(d, t);
    Args args;
    if (cols.empty()) {
      // The form without columns written below inserts exactly one row, so a larger group is
      // refused rather than losing rows.
      if (to - from != 1) return fail("sql: a batch of rows without columns");
      q += d == Dialect::mysql ? " () VALUES ()" : " DEFAULT VALUES";
    } else {
      q += " (";
      for (std::size_t k = 0; k < cols.size(); ++k) {
        if (k) q += ",";
        q += quote_ident(d, t.columns[cols[k]].name);
      }
      q += ") VALUES ";
      for (std::size_t r = from; r < to; ++r) {
        if (r != from) q += ",";
        q += "(";
        for (std::size_t k = 0; k < cols.size(); ++k) {
          if (k) q += ",";
          if (include[r][cols[k]]) {
            q += "?";
            // Moving is fine because a record belongs to one group and its value is used once.
            args.push_back(std::move(values[r][cols[k]]));
          } else {
            q += "DEFAULT";
          }
        }
        q += ")";
      }
    }
    if (conflict) q += conflict_clause(d, t, *conflict, cols);
    if (returning) {
      q += " RETURNING " + quote_ident(d, pk->name);
      auto rows = db.query(ctx, q, args);
      if (!rows) return fail(rows.error());
      total += static_cast<std::int64_t>(rows->size());
      if (!conflict && rows->size() != to - from) return fail("sql: insert returned a different number of ids");
      // With a conflict clause, skipped rows are absent from the result, so positions need not
      // match records. The typed wrappers ask for ids with a conflict for a single record only,
      // where one returned row must be its own.
      if (!conflict || rows->size() == 1) {
        for (std::size_t k = 0; k < rows->size(); ++k) {
          auto id = (*rows)[k].get<std::uint64_t>(0);
          if (!id) return fail(id.error());
          pk->set_id(recs.at(from + k), *id);
        }
      }
      return {};
    }
    auto res = db.exec(ctx, q, args);
    if (!res) return fail(res.error());
    total += res->rows_affected;
    if (with_ids && pk && d == Dialect::mysql && res->last_insert_id > 0) {
      // MySQL reports the first id of the statement; the rest follow it.
      std::uint64_t next = static_cast<std::uint64_t>(res->last_insert_id);
      for (std::size_t r = from; r < to; ++r) {
        // Records that came with an id keep it and use up no number: a first id of 40 gives three
        // new records 40, 41 and 42.
        if (pk->get_id(recs.at(r)) == 0) pk->set_id(recs.at(r), next++);
      }
    }
    return {};
  };

  for (std::size_t from = 0; from < recs.count; from += batch) {
    const std::size_t to = std::min(recs.count, from + batch);
    if (d != Dialect::sqlite) {
      // Rows without a column take DEFAULT in its place.
      if (auto st = run_group(from, to); !st) return fail(st.error());
      continue;
    }
    // SQLite has no DEFAULT in VALUES: runs of rows writing the same columns.
    std::size_t start = from;
    // The loop runs one step past the last row to flush the final run, and r == to is tested first
    // so that include is not read beyond the batch. Column sets A, A, B, A give three statements,
    // for rows 0-1, 2 and 3, which keeps the records in order.
    for (std::size_t r = from + 1; r <= to; ++r) {
      if (r == to || include[r] != include[start]) {
        if (auto st = run_group(start, r); !st) return fail(st.error());
        start = r;
      }
    }
  }
  return total;
}

Status save(const Context& ctx, const Db& db, const TableDef& t, void* rec) {
  const ColumnDef* pk = t.role(ColumnRole::primary_key);
  if (!pk || pk->get_id(rec) == 0) {
    auto n = insert(ctx, db, t, {rec, 1, 0}, nullptr, true);
    if (!n) return fail(n.error());
    return {};
  }
  const Dialect d = db.dialect();
  const TimePoint now = now_of(db);
  // Writes the new time into the caller's record too, even if the statement later fails.
  if (const ColumnDef* up = t.role(ColumnRole::updated_at); up && up->set_time) up->set_time(rec, now);

  std::string q = "UPDATE " + table_ident(d, t) + " SET ";
  Args args;
  bool first = true;
  for (const auto& c : t.columns) {
    if (c.role == ColumnRole::primary_key) continue;
    // A record that never had its creation time loaded must not erase the stored one.
    if (c.role == ColumnRole::created_at && c.is_zero(rec)) continue;
    auto v = bound(d, c, rec);
    if (!v) return fail(v.error());
    if (!first) q += ",";
    first = false;
    if (v->is_null() && c.not_null && c.default_sql) {
      // A required column whose field holds nothing (an empty document) gets its default.
      q += quote_ident(d, c.name) + "=" + *c.default_sql;
      continue;
    }
    q += quote_ident(d, c.name) + "=?";
    args.push_back(std::move(*v));
  }
  // This query supplies the condition's text, including the soft-delete test that keeps deleted
  // rows from matching. Its arguments are not used: the id is pushed separately, after the SET
  // values.
  Query by_id = where(quote_ident(d, pk->name) + " = ?", {pk->get_id(rec)});
  q += where_clause(d, t, by_id);
  args.push_back(pk->get_id(rec));
  auto res = db.exec(ctx, q, args);
  if (!res) return fail(res.error());
  if (res->rows_affected > 0) return {};

  // No live row changed: a deleted row keeps its id to itself (a record read before another
  // request deleted the row cannot revive it); a missing one is inserted. A live row can also
  // report no change where the database counts changed rows only.
  const std::string_view soft = t.soft_delete_column();
  // With a soft-delete column the probe tells a deleted row from a live one; otherwise the id
  // serves, as only the row's existence matters.
  const std::string probe = quote_ident(d, soft.empty() ? std::string_view(pk->name) : soft);
  // query rather than query_row, because finding no row is an expected outcome here and not an
  // error.
  auto row = db.query(ctx, "SELECT " + probe + " FROM " + table_ident(d, t) + " WHERE " + quote_ident(d, pk->name) + " = ?",
                      {pk->get_id(rec)});
  if (!row) return fail(row.error());
  if (!row->empty()) {
    if (!soft.empty() && !(*row)[0].is_null(0)) return fail(ErrRecordDeleted);
    return {};
  }
  auto n = insert(ctx, db, t, {rec, 1, 0}, nullptr, true);
  if (!n) return fail(n.error());
  return {};
}

Result<std::int64_t> update(const Context& ctx, const Db& db, const TableDef& t, const Query& q,
                            const std::vector<Assignment>& sets, UpdateOptions options) {
  // Refused even for unscoped queries: an empty condition would change the whole table.
  if (q.where.empty()) return fail(missing_condition(t, "update").error());
  const Dialect d = db.dialect();
  std::string s = "UPDATE " + table_ident(d, t) + " SET ";
  Args args;
  bool stamped = false;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const Assignment& a = sets[i];
    if (i) s += ",";
    s += quote_ident(d, a.column) + "=" + a.expr;
    const ColumnDef* c = t.column(a.column);
    // Arguments for a known column are encoded as that column's own values, including those inside
    // an expression; for a name the table does not know they are bound as given.
    for (const auto& v : a.args) args.push_back(c ? column_value(d, *c, v) : v);
    if (c && c->role == ColumnRole::updated_at) stamped = true;
  }
  const ColumnDef* up = t.role(ColumnRole::updated_at);
  // A caller's own updated_at assignment wins, and the column is not set twice. With an empty list
  // of sets this leaves a statement that only touches the time.
  if (options.touch_updated_at && up && !stamped) {
    if (!sets.empty()) s += ",";
    s += quote_ident(d, up->name) + "=?";
    args.push_back(column_value(d, *up, now_of(db)));
  }
  s += where_clause(d, t, q);
  for (const auto& v : q.args) args.push_back(v);
  auto res = db.exec(ctx, s, args);
  if (!res) return fail(res.error());
  return res->rows_affected;
}

Result<std::int64_t> remove(const Context& ctx, const Db& db, const TableDef& t, const Query& q) {
  if (q.where.empty()) return fail(missing_condition(t, "delete").error());
  const Dialect d = db.dialect();
  std::string_view soft = t.soft_delete_column();
  if (!soft.empty() && !q.unscoped) {
    const ColumnDef* c = t.column(soft);
    // The deletion time comes first because its placeholder stands in SET, ahead of the condition.
    // Rows already deleted fail the IS NULL test, so they keep their original time and are not
    // counted. updated_at is not changed.
    Args args{column_value(d, *c, now_of(db))};
    for (const auto& v : q.args) args.push_back(v);
    auto res = db.exec(ctx, "UPDATE " + table_ident(d, t) + " SET " + quote_ident(d, soft) + "=?" + where_clause(d, t, q),
                       args);
    if (!res) return fail(res.error());
    return res->rows_affected;
  }
  // For an unscoped query where_clause adds no soft-delete test, so rows that were soft-deleted
  // earlier are physically removed as well.
  auto res = db.exec(ctx, "DELETE FROM " + table_ident(d, t) + where_clause(d, t, q), q.args);
  if (!res) return fail(res.error());
  return res->rows_affected;
}

}  // namespace detail
}  // namespace malvoss::platform::sql
