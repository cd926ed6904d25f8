// Errors of the database layer.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace malvoss::platform::sql {

enum class Dialect { postgres, sqlite, mysql };
// "postgres", "sqlite", "mysql".
const char* dialect_name(Dialect d) noexcept;

// query_row found nothing.
inline const Error ErrNoRows = Error::make("sql: no rows in result set");
// A statement, commit or rollback on a transaction that already ended.
inline const Error ErrTxDone = Error::make("sql: transaction has already been committed or rolled back");
// A whole-record save whose id belongs to a soft-deleted row: a deleted row never comes back.
inline const Error ErrRecordDeleted = Error::make("record has been deleted");
// A cause of every driver error that reports a unique or primary-key violation.
inline const Error ErrUniqueViolation = Error::make("unique constraint violation");

// Payload of every error the database itself reported (found with `as<DbError>()`).
struct DbError {
  Dialect dialect = Dialect::postgres;
  // SQLSTATE for PostgreSQL and MySQL ("23505", "23000"); empty for SQLite.
  std::string sqlstate;
  // SQLite's extended result code, MySQL's error number; 0 for PostgreSQL.
  int code = 0;
  // The database's message without decoration.
  std::string message;
  // PostgreSQL: the violated constraint, when the server named one.
  std::string constraint;

  // SQLSTATE 23505, SQLITE_CONSTRAINT_UNIQUE / _PRIMARYKEY, MySQL 1062.
  bool unique_violation() const noexcept;
};

// True when the database reported a unique or primary-key violation, at any depth.
bool is_unique_violation(const Error& err) noexcept;

// The account services' classifier: true for a unique violation, and for any error whose text,
// lower-cased, contains "unique" or "duplicate". False for no error.
bool is_unique_constraint_error(const Error& err);
bool is_unique_constraint_error(const std::optional<Error>& err);

}  // namespace malvoss::platform::sql
