// Placeholders: statements are written with positional "?" in every dialect.
//
// The text is scanned the way the database scans it (quoted strings and identifiers, comments,
// PostgreSQL dollar quoting and E'' strings, MySQL backslash escapes), so a "?" inside any of
// those is left alone. PostgreSQL gets "$1", "$2", ...; "??" stands for a literal "?" (the jsonb
// operators "?", "?|", "?&" are written "??", "??|", "??&"). A list value (`sql::list`)
// expands to one placeholder per item, or to NULL when empty.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/value.hpp"

namespace malvoss::platform::sql::detail {

// A statement cut at its placeholders: parts.size() == placeholder count + 1.
struct SplitStatement {
  std::vector<std::string> parts;   // the text between placeholders, "??" already made "?"
  std::vector<std::string> shapes;  // the same with literals and comments blanked to " "
  int escaped_questions = 0;         // "??" seen outside literals
  std::size_t placeholders() const noexcept { return parts.size() - 1; }
};
SplitStatement split_statement(std::string_view sql, Dialect dialect);

// The text in the dialect's placeholder form with lists expanded, and the flat arguments.
struct BoundStatement {
  std::string text;
  std::vector<const Value*> args;
};
// Fails with "sql: expected N arguments, got M" when the counts differ, for a nested list, and
// for "??" outside PostgreSQL (SQLite and MySQL would read the "?" left as a placeholder).
Result<BoundStatement> bind_statement(std::string_view sql, Dialect dialect, std::span<const Value> args);

// For each placeholder, the column it is compared with or assigned to, lower-cased
// ("col = ?", "t.col LIKE ?", "col IN (?)", "SET col = ?", and the column lists of
// "INSERT ... (cols) VALUES (?, ...), ..."); "" where the statement does not say.
std::vector<std::string> placeholder_columns(const SplitStatement& split);

}  // namespace malvoss::platform::sql::detail
