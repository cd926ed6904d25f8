/*
 * Turns table definitions into DDL for PostgreSQL, SQLite and MySQL, reads live tables back from
 * the database's catalogue, and adds what an existing table lacks. finalize settles the flags and
 * default spellings of a definition; the SQL builders then make statements from it without
 * touching a database. auto_migrate joins the two halves: a missing table is created whole, an
 * existing one is compared with its definition and altered. Types and defaults are reduced to a
 * common spelling before comparison, because a database prints them differently from how they were
 * declared. The work stops at the first failing statement and returns its error.
 */
#include "platform/sql/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/sql/rows.hpp"

namespace malvoss::platform::sql {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes, UTF-8 sequences included, pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A declared or catalogued type reduced to one spelling per kind: "integer", "bigint",
// "smallint", "varchar", "text", "boolean", "numeric", "double precision", "timestamp",
// "timestamptz", "jsonb", "json", "bigserial"; arguments and an array mark kept apart.
struct TypeName {
  // Lower case without arguments or brackets, and already passed through canonical_base; the
  // comparisons with literal names below rely on that.
  std::string base;
  // Length, or precision and scale, in the order written; empty when the type has no parentheses.
  std::vector<std::int64_t> args;
  bool array = false;

  // Two types count as equal when these strings match, so the form is fixed: no space after the
  // comma and the array mark last. Base "numeric" with args 10 and 2 gives "numeric(10,2)"; base
  // "text" with array set gives "text[]".
  std::string canonical() const {
    std::string out = base;
    if (!args.empty()) {
      out += '(';
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(args[i]);
      }
      out += ')';
    }
    if (array) out += "[]";
    return out;
  }
};

// Expects lower-case, trimmed input. A name outside the list comes back unchanged, so an unknown
// type still compares equal to itself.
std::string canonical_base(std::string b) {
  if (b == "int" || b == "int4" || b == "integer") return "integer";
  if (b == "int8" || b == "bigint") return "bigint";
  if (b == "int2" || b == "smallint") return "smallint";
  if (b == "serial8" || b == "bigserial") return "bigserial";
  if (b == "character varying" || b == "varchar") return "varchar";
  if (b == "decimal" || b == "numeric") return "numeric";
  if (b == "float8" || b == "double precision" || b == "double") return "double precision";
  if (b == "timestamp without time zone" || b == "timestamp") return "timestamp";
  if (b == "timestamp with time zone" || b == "timestamptz") return "timestamptz";
  if (b == "bool" || b == "boolean") return "boolean";
  return b;
}

// Splits a type in three steps: array mark, base name, arguments. "NUMERIC(10, 2)" becomes base
// "numeric" with args 10 and 2; "varchar(20)[]" becomes base "varchar", args 20 and array set.
TypeName parse_type(std::string_view declared) {
  TypeName t;
  std::string s = lower(trim(declared));
  // The array mark comes off first because it stands behind the arguments; only one pair of
  // brackets is removed.
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, "[]") == 0) {
    t.array = true;
    s.resize(s.size() - 2);
  }
  auto open = s.find('(');
  // Without a parenthesis open is npos and substr takes the whole string. trim returns a view into
  // the temporary made by substr, so it has to be copied within this statement.
  std::string base = std::string(trim(s.substr(0, open)));
  if (open != std::string::npos) {
    auto close = s.find(')', open);
    std::string_view inner = std::string_view(s).substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    while (!inner.empty()) {
      auto comma = inner.find(',');
      std::string_view piece = trim(inner.substr(0, comma));
      // from_chars leaves v alone when the piece does not start with a number, so such an argument
      // is recorded as 0 and still holds its position.
      std::int64_t v = 0;
      std::from_chars(piece.data(), piece.data() + piece.size(), v);
      t.args.push_back(v);
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
  }
  t.base = canonical_base(base);
  return t;
}

// Arrays of any element type count as text, since SQLite keeps them in a text column (see
// dialect_type).
bool is_textual(const TypeName& t) {
  return t.array || t.base == "varchar" || t.base == "text" || t.base == "json" || t.base == "jsonb" ||
         t.base == "char" || t.base == "character";
}

// The PostgreSQL type a catalogue row describes, in the spelling of TypeName::canonical.
std::string pg_found_type(const ColumnInfo& c) {
  TypeName t;
  std::string dt = lower(c.data_type);
  // For arrays information_schema says only "ARRAY"; the element type is in udt_name with a
  // leading underscore. "_int8" loses the underscore, becomes "bigint", and the result is
  // "bigint[]".
  if (dt == "array") {
    t.array = true;
    std::string udt = lower(c.udt_name);
    if (!udt.empty() && udt.front() == '_') udt.erase(0, 1);
    t.base = canonical_base(udt);
    return t.canonical();
  }
  t.base = canonical_base(dt);
  // Length and precision are taken only for these two bases. The catalogue also reports a numeric
  // precision for integer columns, which would otherwise turn "integer" into something no
  // declaration matches.
  if (t.base == "varchar" && c.char_length) t.args.push_back(*c.char_length);
  if (t.base == "numeric" && c.numeric_precision) {
    t.args.push_back(*c.numeric_precision);
    t.args.push_back(c.numeric_scale.value_or(0));
  }
  return t.canonical();
}

std::string pg_declared_type(const ColumnDef& c) {
  TypeName t = parse_type(c.sql_type());
  // bigserial is only shorthand in PostgreSQL: the column it creates is catalogued as bigint.
  if (t.base == "bigserial") t.base = "bigint";
  // PostgreSQL fills in a scale of 0, so a declared "numeric(10)" has to become "numeric(10,0)" to
  // match pg_found_type.
  if (t.base == "numeric" && t.args.size() == 1) t.args.push_back(0);
  return t.canonical();
}

// A default as the catalogue prints it ("'active'::character varying", "(0.8)::double precision",
// "'{}'::jsonb") or as declared ("'active'", "0.8"), reduced to its value.
std::string normalize_default(std::string_view in) {
  std::string_view s = trim(in);
  // Each pass strips one layer, either parentheses or a cast, and starts over, as the layers can
  // be nested in either order. "(0.8)::double precision" loses the cast, then the parentheses, and
  // leaves "0.8". Each strip shortens s, so the loop ends.
  for (;;) {
    // Outer parentheses.
    if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
      int depth = 0;
      bool outer = true;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        // Depth falling to 0 before the last character means that the first and last parentheses
        // are not a pair: in "(a)+(b)" this happens at index 2, and nothing is stripped.
        if (s[i] == ')' && --depth == 0 && i + 1 != s.size()) {
          outer = false;
          break;
        }
      }
      if (outer) {
        s = trim(s.substr(1, s.size() - 2));
        continue;
      }
    }
    // A trailing cast outside any quoted literal.
    std::size_t cast = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      // A doubled quote inside a literal flips the flag twice and leaves it as it was, so a "::"
      // within quoted text is not taken for a cast.
      if (s[i] == '\'') quoted = !quoted;
      if (!quoted && s[i] == ':' && s[i + 1] == ':') {
        cast = i;
        break;
      }
    }
    if (cast != std::string_view::npos) {
      s = trim(s.substr(0, cast));
      continue;
    }
    break;
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string out;
    // Copies the text between the outer quotes and turns each doubled quote into one: 'it''s'
    // gives it's. A quoted number returns here as written, without the number formatting below;
    // same_default allows for that.
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      if (s[i] == '\'' && i + 2 < s.size() && s[i + 1] == '\'') ++i;
    }
    return out;
  }
  std::string out(s);
  std::string l = lower(out);
  // Keywords are compared without regard to case, and now() and current_timestamp are treated as
  // one default.
  if (l == "true" || l == "false" || l == "current_timestamp" || l == "now()" || l == "null") return l == "now()" ? "current_timestamp" : l;
  double d = 0;
  auto [p, ec] = std::from_chars(out.data(), out.data() + out.size(), d);
  // Only text that is a number to its last character is reprinted, so that "0.80" and "0.8" give
  // the same result. Other expressions are returned as they stand.
  if (ec == std::errc() && p == out.data() + out.size()) return fmt::format("{}", d);
  return out;
}

// No default and a bare NULL mean the same to the database, so they are equal here; either one
// differs from a real value.
bool same_default(const std::optional<std::string>& declared, const std::optional<std::string>& found) {
  const bool declared_none = !declared || lower(trim(*declared)) == "null";
  const bool found_none = !found || lower(trim(*found)) == "null";
  if (declared_none || found_none) return declared_none == found_none;
  std::string a = normalize_default(*declared), b = normalize_default(*found);
  if (a == b) return true;
  // Numbers may come back quoted ("'-1'::integer").
  double x = 0, y = 0;
  // Both sides must be numbers throughout. Declared 1.50 is normalized to "1.5" while a catalogued
  // '1.50'::numeric stays "1.50"; the texts differ, but the values compare equal.
  auto pa = std::from_chars(a.data(), a.data() + a.size(), x);
  auto pb = std::from_chars(b.data(), b.data() + b.size(), y);
  return pa.ec == std::errc() && pb.ec == std::errc() && pa.ptr == a.data() + a.size() &&
         pb.ptr == b.data() + b.size() && x == y;
}

// Expects a query whose first column is a count; a NULL there or a failed query comes back as an
// error, never as 0.
Result<std::int64_t> count_of(const Context& ctx, const Db& db, std::string_view q, const Args& args) {
  auto row = db.query_row(ctx, q, args);
  if (!row) return fail(row.error());
  return row->get<std::int64_t>(0);
}

Status exec(const Context& ctx, const Db& db, const std::string& q) {
  auto r = db.exec(ctx, q);
  if (!r) return fail(r.error());
  return {};
}

// A format string held in a plain pointer cannot be checked at compile time, which is why its use
// goes through fmt::runtime.
const char* kNoMysqlPartial = "sql: MySQL has no partial indexes (index {})";

}  // namespace

bool is_text_type(std::string_view type) { return is_textual(parse_type(type)); }

// Derives the flags from the declared type and puts text defaults into SQL form. It should run
// before the SQL builders, because column_definition writes default_sql exactly as it stands.
// Running it twice is harmless: a default that already starts with a quote is kept.
void finalize(TableDef& t) {
  for (auto& c : t.columns) {
    TypeName type = parse_type(c.sql_type());
    c.json = !type.array && (type.base == "jsonb" || type.base == "json");
    c.naive_time = !type.array && type.base == "timestamp";
    if (c.default_sql && (type.base == "varchar" || type.base == "text")) {
      std::string_view d = trim(*c.default_sql);
      // A bare active becomes 'active' and an empty default becomes ''. The view d points into
      // default_sql, which stays intact until quote_literal has built the new string.
      if (d.empty() || d.front() != '\'') c.default_sql = quote_literal(d);
    }
  }
}

// The name must match exactly, case included. The pointer refers to an element of columns and is
// invalid once that vector is changed or destroyed; the same goes for index and role below.
const ColumnDef* TableDef::column(std::string_view n) const noexcept {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

const IndexDef* TableDef::index(std::string_view n) const noexcept {
  for (const auto& i : indexes)
    if (i.name == n) return &i;
  return nullptr;
}

const ColumnDef* TableDef::role(ColumnRole r) const noexcept {
  for (const auto& c : columns)
    if (c.role == r) return &c;
  return nullptr;
}

// Empty when no column has the deleted_at role. Otherwise the view points into the column's name
// and lives no longer than that.
std::string_view TableDef::soft_delete_column() const noexcept {
  const ColumnDef* c = role(ColumnRole::deleted_at);
  return c ? std::string_view(c->name) : std::string_view();
}

std::string default_index_name(std::string_view table, std::string_view column) {
  return fmt::format("idx_{}_{}", table, column);
}

// Doubling the quote character keeps a name that contains it in one piece: a"b becomes "a""b" for
// PostgreSQL and SQLite. The name is quoted as a whole, so a "schema.table" string would become a
// single identifier.
std::string quote_ident(Dialect d, std::string_view name) {
  const char q = d == Dialect::mysql ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Gives the type to write in DDL. The primary key role overrides the declared type in each
// dialect, and types without a special mapping are passed on as declared.
std::string dialect_type(Dialect d, const ColumnDef& c) {
  const std::string& declared = c.sql_type();
  TypeName t = parse_type(declared);
  switch (d) {
    case Dialect::postgres:
      if (c.role == ColumnRole::primary_key) return "bigserial";
      return declared;
    case Dialect::sqlite:
      // SQLite accepts AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY, so a
      // declared bigint cannot be used here.
      if (c.role == ColumnRole::primary_key) return "integer";
      // This test must come before the integer and number tests, because an array keeps its
      // element type as base: "bigint[]" has to end up as text, not integer.
      if (is_textual(t)) return "text";
      if (t.base == "integer" || t.base == "bigint" || t.base == "smallint" || t.base == "bigserial") return "integer";
      if (t.base == "boolean") return "numeric";
      if (t.base == "numeric" || t.base == "double precision" || t.base == "real") return "real";
      if (t.base == "timestamp" || t.base == "timestamptz") return "datetime";
      return declared;
    case Dialect::mysql:
      if (c.role == ColumnRole::primary_key) return "bigint unsigned";
      // MySQL has no array type. As in the SQLite branch, this goes first so that "jsonb[]" is not
      // taken for json by the next test.
      if (t.array) return "varchar(2048)";
      if (t.base == "json" || t.base == "jsonb") return "json";
      if (t.base == "text") return "longtext";
      if (t.base == "integer") return "int";
      if (t.base == "bigserial") return "bigint unsigned";
      // "numeric(10,2)" becomes decimal(10,2) and "numeric(10)" becomes decimal(10,0). Without
      // arguments MySQL's decimal would hold no fraction digits, so double is used.
      if (t.base == "numeric") return t.args.empty() ? "double" : fmt::format("decimal({},{})", t.args[0], t.args.size() > 1 ? t.args[1] : 0);
      if (t.base == "double precision") return "double";
      if (t.base == "timestamp" || t.base == "timestamptz") return "datetime(6)";
      return declared;
  }
  return declared;
}

std::string column_definition(Dialect d, const ColumnDef& c) {
  std::string out = quote_ident(d, c.name) + " " + dialect_type(d, c);
  // A primary key ends here, so its not_null, default_sql and comment do not reach the SQL. SQLite
  // needs PRIMARY KEY in the column itself for AUTOINCREMENT; for the other dialects
  // create_table_sql adds it as a table clause.
  if (c.role == ColumnRole::primary_key) {
    if (d == Dialect::sqlite) out += " PRIMARY KEY AUTOINCREMENT";
    if (d == Dialect::mysql) out += " AUTO_INCREMENT";
    return out;
  }
  if (c.not_null) out += " NOT NULL";
  if (c.default_sql) {
    // MySQL takes literal defaults of text and JSON columns only as expressions.
    TypeName t = parse_type(c.sql_type());
    if (d == Dialect::mysql && (t.array || t.base == "text" || t.base == "json" || t.base == "jsonb")) {
      out += " DEFAULT (" + *c.default_sql + ")";
    } else {
      out += " DEFAULT " + *c.default_sql;
    }
  }
  // MySQL takes column comments as part of the definition. PostgreSQL needs separate statements,
  // made in create_statements and add_column, and SQLite gets none.
  if (d == Dialect::mysql && !c.comment.empty()) out += " COMMENT " + quote_literal(c.comment);
  return out;
}

std::string create_table_sql(Dialect d, const TableDef& t) {
  std::string out = "CREATE TABLE " + quote_ident(d, t.name) + " (";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) out += ",";
    first = false;
    out += column_definition(d, c);
  }
  // SQLite's column definition already says PRIMARY KEY, and a second one in the same table is an
  // error.
  if (d != Dialect::sqlite) {
    if (const ColumnDef* pk = t.role(ColumnRole::primary_key)) out += ",PRIMARY KEY (" + quote_ident(d, pk->name) + ")";
  }
  for (const auto& ck : t.checks) {
    // The expression is inserted as raw SQL; only the constraint's name is quoted.
    out += ",CONSTRAINT " + quote_ident(d, ck.name) + " CHECK (" + ck.expression + ")";
  }
  out += ")";
  return out;
}

Result<std::string> create_index_sql(Dialect d, std::string_view table, const IndexDef& index) {
  // Refused rather than built without its condition: a unique index over all rows would reject
  // duplicates that the partial one permits.
  if (d == Dialect::mysql && !index.where.empty()) return fail(fmt::format(fmt::runtime(kNoMysqlPartial), index.name));
  std::string out = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  // MySQL's CREATE INDEX has no IF NOT EXISTS, so callers there must check index_exists first, as
  // auto_migrate does.
  if (d != Dialect::mysql) out += "IF NOT EXISTS ";
  out += quote_ident(d, index.name) + " ON " + quote_ident(d, table) + " (";
  for (std::size_t i = 0; i < index.columns.size(); ++i) {
    if (i) out += ",";
    std::string_view col = index.columns[i];
    std::string_view suffix;
    // A column entry may carry a sort order after a space. "created_at DESC" is split into the
    // name, which is quoted, and " DESC", which keeps its space and is appended unquoted. Without
    // the split the order would become part of the identifier.
    if (auto sp = col.find(' '); sp != std::string_view::npos) {
      suffix = col.substr(sp);
      col = col.substr(0, sp);
    }
    out += quote_ident(d, col);
    out += suffix;
  }
  out += ")";
  if (!index.where.empty()) out += " WHERE " + index.where;
  return out;
}

// The order is the order of execution: the table, then the indexes and comments that refer to it.
// An index that cannot be expressed fails the whole call, so no partial list is returned.
Result<std::vector<std::string>> create_statements(Dialect d, const TableDef& t) {
  std::vector<std::string> out;
  out.push_back(create_table_sql(d, t));
  for (const auto& i : t.indexes) {
    auto s = create_index_sql(d, t.name, i);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  if (d == Dialect::postgres) {
    for (const auto& c : t.columns) {
      if (c.comment.empty()) continue;
      out.push_back(fmt::format("COMMENT ON COLUMN {}.{} IS {}", quote_ident(d, t.name), quote_ident(d, c.name),
                                quote_literal(c.comment)));
    }
  }
  return out;
}

// ---- Catalogue ----

Result<bool> table_exists(const Context& ctx, const Db& db, std::string_view table) {
  Result<std::int64_t> n;
  switch (db.dialect()) {
    case Dialect::postgres:
      // The BASE TABLE condition leaves out views, which information_schema.tables lists too.
      n = count_of(ctx, db,
                   "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() "
                   "AND table_name = ? AND table_type = 'BASE TABLE'",
                   {table});
      break;
    case Dialect::sqlite:
      n = count_of(ctx, db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
      break;
    case Dialect::mysql:
      n = count_of(ctx, db,
                   "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                   "AND table_name = ? AND table_type = 'BASE TABLE'",
                   {table});
      break;
  }
  if (!n) return fail(n.error());
  return *n > 0;
}

// Returns the columns in table order. A table that does not exist gives an empty list, not an
// error.
Result<std::vector<ColumnInfo>> table_columns(const Context& ctx, const Db& db, std::string_view table) {
  std::vector<ColumnInfo> out;
  if (db.dialect() == Dialect::sqlite) {
    // NOTNULL is an operator keyword in SQLite, hence the quotes around that column. Only name,
    // type, nullability and default are filled in for SQLite.
    auto rows = db.query(ctx, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid",
                         {table});
    if (!rows) return fail(rows.error());
    for (const auto& r : *rows) {
      ColumnInfo c;
      std::int64_t notnull = 0;
      // scan fills its targets by position, so their order must follow the SELECT list. A NULL
      // dflt_value leaves default_sql as nullopt.
      if (auto st = r.scan(c.name, c.data_type, notnull, c.default_sql); !st) return fail(st.error());
      c.nullable = notnull == 0;
      out.push_back(std::move(c));
    }
    return out;
  }
  // Both queries return the same eight positions so that one scan serves them. For MySQL the third
  // is column_type, which therefore lands in udt_name.
  const char* q =
      db.dialect() == Dialect::postgres
          ? "SELECT column_name, data_type, udt_name, character_maximum_length, numeric_precision, numeric_scale, "
            "is_nullable, column_default FROM information_schema.columns "
            "WHERE table_schema = CURRENT_SCHEMA() AND table_name = ? ORDER BY ordinal_position"
          : "SELECT column_name, data_type, column_type, character_maximum_length, numeric_precision, numeric_scale, "
            "is_nullable, column_default FROM information_schema.columns "
            "WHERE table_schema = DATABASE() AND table_name = ? ORDER BY ordinal_position";
  auto rows = db.query(ctx, q, {table});
  if (!rows) return fail(rows.error());
  for (const auto& r : *rows) {
    ColumnInfo c;
    std::string nullable;
    if (auto st = r.scan(c.name, c.data_type, c.udt_name, c.char_length, c.numeric_precision, c.numeric_scale,
                         nullable, c.default_sql);
        !st) {
      return fail(st.error());
    }
    c.nullable = nullable == "YES";
    out.push_back(std::move(c));
  }
  return out;
}

Result<bool> column_exists(const Context& ctx, const Db& db, std::string_view table, std::string_view column) {
  auto cols = table_columns(ctx, db, table);
  if (!cols) return fail(cols.error());
  return std::any_of(cols->begin(), cols->end(), [&](const ColumnInfo& c) { return c.name == column; });
}

Result<bool> index_exists(const Context& ctx, const Db& db, std::string_view table, std::string_view index) {
  Result<std::int64_t> n;
  switch (db.dialect()) {
    case Dialect::postgres:
      n = count_of(ctx, db,
                   "SELECT count(*) FROM pg_indexes WHERE schemaname = CURRENT_SCHEMA() AND tablename = ? "
                   "AND indexname = ?",
                   {table, index});
      break;
    case Dialect::sqlite:
      n = count_of(ctx, db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
                   {table, index});
      break;
    case Dialect::mysql:
      // MySQL's statistics view has one row for each column of an index, so a two-column index
      // counts 2; hence the test for more than 0 instead of exactly 1.
      n = count_of(ctx, db,
                   "SELECT count(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
                   "AND table_name = ? AND index_name = ?",
                   {table, index});
      break;
  }
  if (!n) return fail(n.error());
  return *n > 0;
}

// Lists index names in order, without the primary key's index.
Result<std::vector<std::string>> table_indexes(const Context& ctx, const Db& db, std::string_view table) {
  const char* q = nullptr;
  switch (db.dialect()) {
    case Dialect::postgres:
      q = "SELECT i.relname FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
          "JOIN pg_class t ON t.oid = x.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
          "WHERE n.nspname = CURRENT_SCHEMA() AND t.relname = ? AND NOT x.indisprimary ORDER BY i.relname";
      break;
    case Dialect::sqlite:
      // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have no SQL
      // text; the NULL test drops them.
      q = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL ORDER BY name";
      break;
    case Dialect::mysql:
      // DISTINCT folds the rows per indexed column into one name, and PRIMARY is the fixed name of
      // MySQL's primary key index.
      q = "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
          "AND table_name = ? AND index_name <> 'PRIMARY' ORDER BY index_name";
      break;
  }
  auto rows = db.query(ctx, q, {table});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    auto name = r.get<std::string>(0);
    if (!name) return fail(name.error());
    out.push_back(std::move(*name));
  }
  return out;
}

Result<bool> constraint_exists(const Context& ctx, const Db& db, std::string_view table, std::string_view name) {
  if (db.dialect() == Dialect::sqlite) {
    auto rows = db.query(ctx, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return false;
    auto sql = (*rows)[0].get<std::string>(0);
    if (!sql) return fail(sql.error());
    // SQLite has no catalogue of constraints, so the stored CREATE TABLE text is searched. The
    // match is literal and depends on the spelling that create_table_sql writes: CONSTRAINT, one
    // space, and the name in double quotes.
    return sql->find("CONSTRAINT " + quote_ident(Dialect::sqlite, name)) != std::string::npos;
  }
  auto n = count_of(ctx, db,
                    db.dialect() == Dialect::postgres
                        ? "SELECT count(*) FROM information_schema.table_constraints WHERE table_schema = "
                          "CURRENT_SCHEMA() AND table_name = ? AND constraint_name = ?"
                        : "SELECT count(*) FROM information_schema.table_constraints WHERE table_schema = "
                          "DATABASE() AND table_name = ? AND constraint_name = ?",
                    {table, name});
  if (!n) return fail(n.error());
  return *n > 0;
}

Status rename_column(const Context& ctx, const Db& db, std::string_view table, std::string_view from,
                     std::string_view to) {
  const Dialect d = db.dialect();
  return exec(ctx, db,
              fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", quote_ident(d, table), quote_ident(d, from),
                          quote_ident(d, to)));
}

Status rename_table(const Context& ctx, const Db& db, std::string_view from, std::string_view to) {
  const Dialect d = db.dialect();
  if (d == Dialect::mysql) {
    return exec(ctx, db, fmt::format("RENAME TABLE {} TO {}", quote_ident(d, from), quote_ident(d, to)));
  }
  return exec(ctx, db, fmt::format("ALTER TABLE {} RENAME TO {}", quote_ident(d, from), quote_ident(d, to)));
}

Status drop_column(const Context& ctx, const Db& db, std::string_view table, std::string_view column) {
  const Dialect d = db.dialect();
  return exec(ctx, db, fmt::format("ALTER TABLE {} DROP COLUMN {}", quote_ident(d, table), quote_ident(d, column)));
}

// A missing table is not an error. On PostgreSQL, CASCADE also drops dependent objects such as
// views and other tables' foreign keys to this table.
Status drop_table(const Context& ctx, const Db& db, std::string_view table) {
  const Dialect d = db.dialect();
  return exec(ctx, db,
              fmt::format("DROP TABLE IF EXISTS {}{}", quote_ident(d, table), d == Dialect::postgres ? " CASCADE" : ""));
}

// The column must be declared in t, which supplies its type, default and comment. PostgreSQL
// refuses a NOT NULL column without a default when the table already has rows, and that error is
// passed on.
Status add_column(const Context& ctx, const Db& db, const TableDef& t, std::string_view column) {
  const ColumnDef* c = t.column(column);
  if (!c) return fail(fmt::format("sql: table {} declares no column {}", t.name, column));
  const Dialect d = db.dialect();
  if (auto st = exec(ctx, db, fmt::format("ALTER TABLE {} ADD COLUMN {}", quote_ident(d, t.name), column_definition(d, *c)));
      !st) {
    return st;
  }
  if (d == Dialect::postgres && !c->comment.empty()) {
    return exec(ctx, db,
                fmt::format("COMMENT ON COLUMN {}.{} IS {}", quote_ident(d, t.name), quote_ident(d, c->name),
                            quote_literal(c->comment)));
  }
  return {};
}

Status create_index(const Context& ctx, const Db& db, const TableDef& t, std::string_view index) {
  const IndexDef* i = t.index(index);
  if (!i) return fail(fmt::format("sql: table {} declares no index {}", t.name, index));
  auto q = create_index_sql(db.dialect(), t.name, *i);
  if (!q) return fail(q.error());
  return exec(ctx, db, *q);
}

// Compares columns on PostgreSQL only; for the other dialects the diff stays empty and
// auto_migrate leaves existing columns alone. Primary keys are skipped because a bigserial column
// is catalogued with a nextval default that no declaration mentions.
ColumnDiff diff_column(Dialect d, const ColumnDef& declared, const ColumnInfo& found) {
  ColumnDiff diff;
  if (d != Dialect::postgres || declared.role == ColumnRole::primary_key) return diff;
  diff.type = pg_declared_type(declared) != pg_found_type(found);
  // The two flags have opposite senses, so equal values mean a mismatch: not_null true with
  // nullable true says that a declared NOT NULL is absent from the table.
  diff.nullability = declared.not_null == found.nullable;
  diff.default_value = !same_default(declared.default_sql, found.default_sql);
  return diff;
}

namespace {

// Applies a diff in PostgreSQL syntax; diff_column reports nothing for other dialects, so only
// PostgreSQL columns get here. The order matters: old default off, type changed, default set,
// nullability last.
Status alter_column(const Context& ctx, const Db& db, const TableDef& t, const ColumnDef& c, const ColumnInfo& found,
                    const ColumnDiff& diff) {
  const Dialect d = db.dialect();
  const std::string table = quote_ident(d, t.name), col = quote_ident(d, c.name);
  if (diff.type) {
    // A default of the old type may not convert; it is set again below.
    if (found.default_sql) {
      if (auto st = exec(ctx, db, fmt::format("ALTER TABLE {} ALTER COLUMN {} DROP DEFAULT", table, col)); !st) return st;
    }
    const std::string type = dialect_type(d, c);
    // USING converts the existing rows with an explicit cast, which allows changes such as text to
    // integer that have no implicit conversion. A value that cannot be cast fails the statement.
    if (auto st = exec(ctx, db, fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {} USING {}::{}", table, col, type, col, type));
        !st) {
      return st;
    }
  }
  // A type change has dropped the old default, so it must be set again even when the default
  // itself did not differ.
  if (diff.default_value || (diff.type && found.default_sql)) {
    if (c.default_sql) {
      if (auto st = exec(ctx, db, fmt::format("ALTER TABLE {} ALTER COLUMN {} SET DEFAULT {}", table, col, *c.default_sql));
          !st) {
        return st;
      }
    } else if (diff.default_value) {
      if (auto st = exec(ctx, db, fmt::format("ALTER TABLE {} ALTER COLUMN {} DROP DEFAULT", table, col)); !st) return st;
    }
  }
  if (diff.nullability) {
    // SET NOT NULL fails while any row holds NULL; a default set above applies to new rows only
    // and does not fill old ones.
    return exec(ctx, db,
                fmt::format("ALTER TABLE {} ALTER COLUMN {} {} NOT NULL", table, col, c.not_null ? "SET" : "DROP"));
  }
  return {};
}

}  // namespace

// Creates the table or adds what is missing. Columns, checks and indexes that exist only in the
// database are left in place. Checks and indexes are matched by name alone, so a changed
// definition takes effect only under a new name or after the old one is dropped.
Status auto_migrate(const Context& ctx, const Db& db, const TableDef& t) {
  const Dialect d = db.dialect();
  auto exists = table_exists(ctx, db, t.name);
  if (!exists) return fail(exists.error());
  if (!*exists) {
    // All statements are built before the first one runs, so a definition that the dialect cannot
    // express fails without changing the database.
    auto stmts = create_statements(d, t);
    if (!stmts) return fail(stmts.error());
    for (const auto& s : *stmts) {
      if (auto st = exec(ctx, db, s); !st) return st;
    }
    return {};
  }

  auto cols = table_columns(ctx, db, t.name);
  if (!cols) return fail(cols.error());
  // Columns come before checks and indexes, as those may refer to a column added in this loop.
  // cols is a snapshot from before the changes, and a column just added needs no comparison.
  for (const auto& c : t.columns) {
    auto found = std::find_if(cols->begin(), cols->end(), [&](const ColumnInfo& i) { return i.name == c.name; });
    if (found == cols->end()) {
      if (auto st = add_column(ctx, db, t, c.name); !st) return st;
      continue;
    }
    ColumnDiff diff = diff_column(d, c, *found);
    if (diff.any()) {
      if (auto st = alter_column(ctx, db, t, c, *found, diff); !st) return st;
    }
  }
  // SQLite cannot add a constraint to an existing table with ALTER TABLE, so there checks are
  // written only when the table is created.
  if (d != Dialect::sqlite) {
    for (const auto& ck : t.checks) {
      auto has = constraint_exists(ctx, db, t.name, ck.name);
      if (!has) return fail(has.error());
      if (*has) continue;
      if (auto st = exec(ctx, db,
                         fmt::format("ALTER TABLE {} ADD CONSTRAINT {} CHECK ({})", quote_ident(d, t.name),
                                     quote_ident(d, ck.name), ck.expression));
          !st) {
        return st;
      }
    }
  }
  for (const auto& i : t.indexes) {
    auto has = index_exists(ctx, db, t.name, i.name);
    if (!has) return fail(has.error());
    if (*has) continue;
    if (auto st = create_index(ctx, db, t, i.name); !st) return st;
  }
  return {};
}

}  // namespace malvoss::platform::sql
