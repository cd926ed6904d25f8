// Opening a database from one URL, and the registry of named connections.
//
// Schemes (case-insensitive): "pg", "postgres", "postgresql" (libpq; pool of at most 50 open
// and 10 idle connections, closed after 30 minutes of life or 5 minutes idle), "mysql"
// (libmariadb, through normalize_mysql), "sqlite", "sqlite3" (a file, see sqlite_path) and
// "clickhouse" (recognised, but no client is built in). Every handle is opened with a create
// batch size of 200 rows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/http/url.hpp"

namespace malvoss::core::dbtools {

inline constexpr int kCreateBatchSize = 200;

struct OpenOptions {
  // Installed as the handle's statement logger; null writes nothing.
  std::shared_ptr<platform::sql::StatementLogger> statement_logger;
  // Receives the "[init-db] ..." lines; null writes nothing.
  std::function<void(platform::sql::LogLevel, const std::string&)> log;
  // Passed to the pool (connection ages, statement times); null: the system clock.
  platform::Clock* clock = nullptr;
};

// Opens, configures and registers one connection under `name` ("" registers as "default",
// replacing an earlier entry). Errors and log lines never carry the URL's password.
platform::Result<platform::sql::Db> init_db_conn(const platform::Context& ctx, std::string_view name,
                                                 std::string_view url, const OpenOptions& options = {});

// The connection last registered under `name` ("" means "default").
std::optional<platform::sql::Db> registered_db(std::string_view name);

// "user:password@tcp(host:port)/dbname?query": the URL's user and password ("" when absent),
// host without port or IPv6 brackets, port ("3306" when absent), path without its leading "/",
// and "?" + the raw query when there is one.
std::string normalize_mysql(const platform::url::Url& u);

// The file a sqlite/sqlite3 URL names: "sqlite:///data/app.db" → "data/app.db",
// "sqlite:////var/app.db" → "/var/app.db", "sqlite:///C:/data/app.db" → "C:/data/app.db",
// "sqlite://data.db" → "data.db" (host and path together), "sqlite:data.db" → "data.db".
// "sqlite::memory:" asks for an in-memory database explicitly. A URL that names no file
// ("sqlite:", "sqlite://") is an error, never a silent in-memory database.
platform::Result<std::string> sqlite_path(const platform::url::Url& u);

// `raw` with the password of its user information replaced by "xxxxx", also when it does not
// parse as a URL.
std::string mask_url_password(std::string_view raw);

}  // namespace malvoss::core::dbtools
