/*
 * Connects the database layer to the process's logging and brings the server's handle into use.
 * init_db builds a statement logger, passes it with the clock to the connection helper, and
 * migrates before handing the handle out, so callers never receive one whose migration failed.
 * Statement lines go through the adapter class to a named logger, while the helper's own messages
 * go to the default logger; both share one level mapping.
 */
#include "infra/db/database.hpp"

#include <source_location>
#include <vector>

#include "core/dbtools/database.hpp"
#include "core/logs/logs.hpp"

namespace malvoss::infra::db {
namespace {

namespace logs = core::logs;

logs::Level level_of(sql::LogLevel level) {
  switch (level) {
    case sql::LogLevel::debug:
      return logs::Level::Debug;
    case sql::LogLevel::info:
      return logs::Level::Info;
    case sql::LogLevel::warn:
      return logs::Level::Warn;
    case sql::LogLevel::error:
      return logs::Level::Error;
  }
  // Reached only by a value outside the enumerators, which is then logged as an error.
  return logs::Level::Error;
}

class LogsStatementLogger final : public sql::StatementLogger {
 public:
  explicit LogsStatementLogger(logs::Logger logger) : logger_(std::move(logger)) {}

  // Asks the wrapped logger each time, so its level decides which statement lines are wanted.
  bool enabled(sql::LogLevel level) const override { return logger_.enabled(level_of(level)); }

  void write(const Context&, const sql::StatementLine& line) override {
    std::vector<logs::Field> fields;
    fields.reserve(4);
    fields.push_back(logs::make_field("req_id", line.req_id));
    fields.push_back(logs::make_field("elapsed", line.elapsed));
    fields.push_back(logs::make_field("rows", line.rows));
    // The error field is added only for lines that carry an error, so its presence marks a
    // failure.
    if (line.error) fields.push_back(logs::make_field("error", *line.error));
    // The source location is this call, not the code that issued the statement.
    logger_.log(level_of(line.level), std::source_location::current(), line.message, fields);
  }

 private:
  logs::Logger logger_;
};

// The "[init-db] ..." lines go to the process's global logger.
void global_line(sql::LogLevel level, const std::string& line) {
  logs::default_logger().log(level_of(level), std::source_location::current(), line);
}

}  // namespace

std::shared_ptr<sql::StatementLogger> new_statement_logger(logs::Logger logger) {
  return std::make_shared<LogsStatementLogger>(std::move(logger));
}

Result<sql::Db> init_db(const Context& ctx, const config::DatabaseConfig& cfg, const InitDbOptions& options) {
  if (cfg.url.empty()) return platform::fail("database URL is required");
  core::dbtools::OpenOptions open;
  open.statement_logger = new_statement_logger(logs::get(kStatementLoggerName));
  open.log = global_line;
  open.clock = options.clock;
  auto db = core::dbtools::init_db_conn(ctx, kConnectionName, cfg.url, open);
  if (!db) return platform::fail(platform::wrap(db.error(), "failed to initialize database"));
  // Runs on the opened handle, so migration statements pass through the statement logger too.
  if (auto st = run_migrations(ctx, *db, options.migration); !st) {
    return platform::fail(platform::wrap(st.error(), "failed to run migrations"));
  }
  logs::infof("Database connection initialized successfully");
  return *db;
}

}  // namespace malvoss::infra::db
