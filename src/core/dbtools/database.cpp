#include "core/dbtools/database.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/sql/mysql_dsn.hpp"
#include "platform/text/text.hpp"

namespace malvoss::core::dbtools {

using platform::Error;
using platform::Result;
using platform::fail;
namespace sql = platform::sql;
namespace url = platform::url;

namespace {

std::shared_mutex dbs_locker;
std::map<std::string, sql::Db, std::less<>> dbs;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
}

// The password in `raw`'s user information, or "".
std::string_view raw_password(std::string_view raw, std::size_t* at = nullptr, std::size_t* len = nullptr) {
  std::size_t start = raw.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  std::size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? raw.npos : end - start);
  std::size_t amp = authority.rfind('@');
  if (amp == std::string_view::npos) return {};
  std::size_t colon = authority.substr(0, amp).find(':');
  if (colon == std::string_view::npos) return {};
  if (at) *at = start + colon + 1;
  if (len) *len = amp - colon - 1;
  return authority.substr(colon + 1, amp - colon - 1);
}

// Removes the URL's password from a text that may quote it (parse and driver errors).
std::string scrub(std::string text, std::string_view raw) {
  std::string masked = mask_url_password(raw);
  if (masked == raw) return text;
  replace_all(text, platform::go_quote(raw), platform::go_quote(masked));
  replace_all(text, raw, masked);
  std::string_view pass = raw_password(raw);
  if (pass.size() >= 3) replace_all(text, pass, "xxxxx");
  return text;
}

}  // namespace

std::string mask_url_password(std::string_view raw) {
  std::size_t at = 0, len = 0;
  raw_password(raw, &at, &len);
  if (len == 0) return std::string(raw);
  std::string out(raw);
  out.replace(at, len, "xxxxx");
  return out;
}

std::string normalize_mysql(const url::Url& u) {
  std::string user = u.user ? u.user->username : "";
  std::string password = u.user ? u.user->password : "";
  std::string port = u.port();
  std::string_view db = u.path;
  if (!db.empty() && db.front() == '/') db.remove_prefix(1);
  std::string query = u.raw_query.empty() ? "" : "?" + u.raw_query;
  return fmt::format("{}:{}@tcp({}:{})/{}{}", user, password, u.hostname(), port.empty() ? "3306" : port, db, query);
}

Result<std::string> sqlite_path(const url::Url& u) {
  std::string path;
  if (!u.opaque.empty()) {
    path = u.opaque;  // "sqlite:data.db"
  } else if (!u.host.empty()) {
    path = u.host + u.path;  // "sqlite://data.db": the file name was written where a host goes
  } else {
    std::string_view p = u.path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    path = std::string(p);
  }
  if (path.empty()) {
    return fail(fmt::format("sqlite URL {} names no database file", platform::go_quote(u.redacted())));
  }
  return path;
}

Result<sql::Db> init_db_conn(const platform::Context& ctx, std::string_view name, std::string_view raw,
                             const OpenOptions& options) {
  auto log = [&](sql::LogLevel level, const std::string& line) {
    if (options.log) options.log(level, line);
  };
  auto parsed = url::parse_url(raw);
  if (!parsed) {
    std::string text = scrub(parsed.error().message(), raw);
    log(sql::LogLevel::error, fmt::format("[init-db] parse dburl({}) failed, {}", mask_url_password(raw), text));
    return fail(text);
  }
  const url::Url& u = *parsed;
  const std::string& scheme = u.scheme;

  sql::Options pool;
  pool.create_batch_size = kCreateBatchSize;
  pool.logger = options.statement_logger;
  pool.clock = options.clock;

  Result<sql::Db> db = fail("unreachable");
  if (scheme == "pg" || scheme == "postgres" || scheme == "postgresql") {
    pool.max_open = 50;
    pool.max_idle = 10;
    pool.max_lifetime = std::chrono::minutes(30);
    pool.max_idle_time = std::chrono::minutes(5);
    // libpq reads only the two lower-case schemes; the rest of the URL goes unchanged.
    std::string conninfo = "postgresql" + std::string(raw.substr(raw.find(':')));
    db = sql::open_postgres(ctx, conninfo, pool);
    if (!db) {
      Error err = Error::with_causes(scrub(db.error().message(), raw), {db.error()});
      log(sql::LogLevel::error, fmt::format("[init-db] open postgres({}) failed, {}", name, err.message()));
      return fail(err);
    }
  } else if (scheme == "mysql" || scheme == "sqlite" || scheme == "sqlite3" || scheme == "clickhouse") {
    if (scheme == "mysql") {
      auto cfg = sql::parse_mysql_dsn(normalize_mysql(u));
      db = cfg ? sql::open_mysql(ctx, *cfg, pool) : Result<sql::Db>(fail(cfg.error()));
    } else if (scheme == "clickhouse") {
      db = fail("clickhouse is not supported in this build");
    } else {
      auto path = sqlite_path(u);
      db = path ? sql::open_sqlite(ctx, *path, pool) : Result<sql::Db>(fail(path.error()));
    }
    if (!db) {
      Error err = Error::with_causes(scrub(db.error().message(), raw), {db.error()});
      log(sql::LogLevel::error, fmt::format("[init-db] open {}({}) failed, {}", scheme, name, err.message()));
      return fail(err);
    }
  } else {
    log(sql::LogLevel::error, fmt::format("[init-db] unsupported db scheme {}", scheme));
    return fail(fmt::format("unsupported db scheme {}", scheme));
  }

  log(sql::LogLevel::info, fmt::format("[init-db] open {}({}) success", scheme, name));
  {
    std::unique_lock lk(dbs_locker);
    dbs[name.empty() ? std::string("default") : std::string(name)] = *db;
  }
  return db;
}

std::optional<sql::Db> registered_db(std::string_view name) {
  std::shared_lock lk(dbs_locker);
  auto it = dbs.find(name.empty() ? std::string_view("default") : name);
  if (it == dbs.end()) return std::nullopt;
  return it->second;
}

}  // namespace malvoss::core::dbtools
