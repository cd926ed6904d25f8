// The statement log: one line per executed statement.
//
// The line's message is the statement with its bound values written in; its fields are
// `req_id` (the request id from the Context, "" when none), `elapsed` (whole milliseconds,
// "12ms"), `rows` and, for a failed statement, `error`. A failed statement (query_row finding
// nothing included) is a warn line, every other one a debug line; the logger's own level
// decides what is written. Credentials never reach the log: a value is shown as '***' when it
// was bound with `sql::secret`, or when the statement binds it to a credential column (see
// is_credential_column) by "col = ?", "col IN (?)", "col LIKE ?", "SET col = ?" or an INSERT
// column list. A logger that asks for placeholders only gets the statement as written, with no
// value at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/value.hpp"

namespace malvoss::platform::sql {

// The request id that the HTTP layer stores in a request's Context.
inline const ContextKey<std::string> kRequestIdKey{"reqid"};

enum class LogLevel { debug, info, warn, error };

struct StatementLine {
  LogLevel level = LogLevel::debug;
  std::string message;  // the statement with its values written in
  std::string req_id;
  std::string elapsed;  // "12ms"
  Duration duration{};  // the same, unrounded
  std::int64_t rows = 0;
  std::optional<Error> error;
};

class StatementLogger {
 public:
  virtual ~StatementLogger() = default;
  // Whether a line of this level would be written; statements are rendered only then.
  virtual bool enabled(LogLevel level) const = 0;
  // Lines carry the statement with its "?" placeholders instead of the bound values.
  virtual bool placeholders_only() const { return false; }
  virtual void write(const Context& ctx, const StatementLine& line) = 0;
};

// A name that holds a credential: lower-cased and cut at "_", one of its words is password,
// passwd, pwd, secret, token, key, apikey, credential(s), encrypted or cookie
// ("password", "token_hash", "api_key", "encrypted_value"; not "input_tokens", "keyword").
bool is_credential_column(std::string_view column);

// The statement with its values written in as SQL literals: NULL, true, 42, 1.5, 'text' (quotes
// doubled, cut after 1 KiB), '<binary>', '2006-01-02 15:04:05.999' (UTC); secrets as '***'.
std::string render_statement(std::string_view sql, Dialect dialect, std::span<const Value> args);

// Builds the line of a finished statement and hands it to `logger` when it wants that level.
void trace_statement(StatementLogger& logger, const Context& ctx, std::string_view sql, Dialect dialect,
                     std::span<const Value> args, Duration elapsed, std::int64_t rows,
                     const std::optional<Error>& error);

}  // namespace malvoss::platform::sql
