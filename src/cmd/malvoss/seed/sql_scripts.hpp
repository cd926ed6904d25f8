// The deployment's SQL seed scripts: every ".sql" and ".sqltpl" file of one folder, in byte order
// of their paths, each run until it succeeds once. Every attempt is a row of tovrin_seed_record;
// a failed script is resumed at the first line of the statement that failed. ".sqltpl" files are
// rendered over the process environment first.
//
// The statement splitter is deliberately small: quotes are '...' and "..." with doubled quotes
// as their only escape, comments are whole lines only ("--", "#", or "/* ... */" on one line),
// and a statement starts on the physical line of its first byte. Statements run one at a time
// with no transaction across a script, so statements before a failed one stay applied; two
// statements on one line both run again when the second failed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/line_scanner.hpp"
#include "types/automation.hpp"

namespace malvoss::cmd::seed {

// One statement: its text, trimmed, without the terminating ";", and the line (from 1) it
// begins on.
struct SqlLine {
  std::string line;
  std::int64_t number = 0;
  friend bool operator==(const SqlLine&, const SqlLine&) = default;
};

using EnvVars = std::map<std::string, std::string>;

// Runs the scripts of `dir`. Nothing without a database or with a blank folder; a missing folder
// is a warning. The first failing script ends the run (later scripts wait for the next start).
// `clock` (null: the system clock) stamps the attempts.
platform::Status run_sql_scripts(const platform::Context& ctx, const platform::sql::Db& db, std::string_view dir,
                                 platform::Clock* clock = nullptr);

// The script paths of `dir` (extension ".sql" or ".sqltpl" in any letter case, directories
// left out) in byte order.
platform::Result<std::vector<std::string>> build_seed_file_list(std::string_view dir);

// The process environment: each entry split at its first "=", name and value trimmed; entries
// without "=" are skipped.
EnvVars load_env_vars(const platform::Context& ctx);

// Reads, renders (".sqltpl"), parses and executes one script from `first_line` on. A statement
// failure sets attempt.fail_line_at to its first line and fails with "line %d: %w".
platform::Status run_seed_file(const platform::Context& ctx, const platform::sql::Db& db, std::string_view path,
                               const EnvVars& vars, std::int64_t first_line, types::SeedRecord& attempt);

// The statements of a text read line by line (a line of more than 64 KiB is the reader's error).
platform::Result<std::vector<SqlLine>> parse_sql_statements(platform::ReadFn read);
platform::Result<std::vector<SqlLine>> parse_sql_statements(std::string_view text);

// Moves every statement completed in `pending` into `out` (starting at `start_line`, later ones
// at `current_line`) and leaves the unfinished remainder, trimmed and followed by one blank when
// not empty.
void split_sql_chunk(std::string& pending, std::vector<SqlLine>& out, std::int64_t& start_line,
                     std::int64_t current_line);

// `{{.NAME}}` inserts the variable's value as it is (no SQL quoting); `{{- ` and ` -}}` trim the
// white space before and after the action. Any other action is "parse sql template: %w"; an unset
// variable is "render sql template (missing required variable?): %w".
platform::Result<std::string> render_sql_template(std::string_view text, const EnvVars& vars);

}  // namespace malvoss::cmd::seed
