// Opening the server database: the one place the server gets its handle.
//
// init_db opens the configured URL as the connection "tovrin" (through core/dbtools), writes
// every statement to the named logger "db.sql" (a warn line for a failed statement or a lookup
// that found nothing, a debug line otherwise; fields req_id, elapsed, rows and, on failure,
// error), runs the start-up migration and returns the handle. `debug` changes nothing: every
// statement is traced already, and the logger's own level decides what is written.
#pragma once

#include <memory>

#include "config/worker.hpp"
#include "core/logs/logger.hpp"
#include "infra/db/migrate.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/statement_log.hpp"

namespace malvoss::infra::db {

inline constexpr std::string_view kConnectionName = "tovrin";
inline constexpr std::string_view kStatementLoggerName = "db.sql";

// Statement lines as records of `logger`, at the line's level.
std::shared_ptr<sql::StatementLogger> new_statement_logger(core::logs::Logger logger);

struct InitDbOptions {
  MigrationOptions migration;
  // Pool clock (connection ages, statement times); null: the system clock.
  platform::Clock* clock = nullptr;
};

// Fails with "database URL is required", "failed to initialize database: <cause>" or
// "failed to run migrations: <cause>" (the connection then stays open and registered).
Result<sql::Db> init_db(const Context& ctx, const config::DatabaseConfig& cfg, const InitDbOptions& options = {});

}  // namespace malvoss::infra::db
