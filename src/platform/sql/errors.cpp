/*
 * Reduces what each database reports to one question that does not depend on the dialect: did a
 * statement break a unique constraint? DbError compares raw codes, while the free functions look
 * for the ErrUniqueViolation cause and, in the looser check, the message text.
 */
#include "platform/sql/errors.hpp"

#include <sqlite3.h>

#include <string>

#include "platform/text/text.hpp"

namespace malvoss::platform::sql {

const char* dialect_name(Dialect d) noexcept {
  switch (d) {
    case Dialect::postgres:
      return "postgres";
    case Dialect::sqlite:
      return "sqlite";
    case Dialect::mysql:
      return "mysql";
  }
  return "unknown";
}

bool DbError::unique_violation() const noexcept {
  switch (dialect) {
    case Dialect::postgres:
      return sqlstate == "23505";
    case Dialect::sqlite:
      // Both are extended result codes; the plain SQLITE_CONSTRAINT matches neither.
      return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
    case Dialect::mysql:
      return code == 1062;
  }
  return false;
}

bool is_unique_violation(const Error& err) noexcept { return err.is(ErrUniqueViolation); }

bool is_unique_constraint_error(const Error& err) {
  if (is_unique_violation(err)) return true;
  std::string text = to_lower(err.message());
  return text.find("unique") != std::string::npos || text.find("duplicate") != std::string::npos;
}

bool is_unique_constraint_error(const std::optional<Error>& err) {
  return err && is_unique_constraint_error(*err);
}

}  // namespace malvoss::platform::sql
