#include "core/dbtools/database.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sql/mysql_dsn.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::core::dbtools {
namespace {

using platform::Context;
namespace sql = platform::sql;
namespace url = platform::url;

struct LogLines {
  std::vector<std::string> lines;
  OpenOptions options() {
    OpenOptions o;
    o.log = [this](sql::LogLevel, const std::string& line) { lines.push_back(line); };
    return o;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

TEST(Dbtools, NormalizeMysqlAndReadTheDsn) {
  struct Case {
    const char* url;
    const char* dsn;
    const char* user;
    const char* password;
    const char* host;
    unsigned port;
    const char* database;
  };
  const Case cases[] = {
      {"mysql://USER@HOST/NAME", "USER:@tcp(HOST:3306)/NAME", "USER", "", "HOST", 3306, "NAME"},
      {"mysql://USER:PASS@HOST/NAME", "USER:PASS@tcp(HOST:3306)/NAME", "USER", "PASS", "HOST", 3306, "NAME"},
      {"mysql://u:p@db.local:3307/app?parseTime=true", "u:p@tcp(db.local:3307)/app?parseTime=true", "u", "p",
       "db.local", 3307, "app"},
      {"mysql://[::1]:3310/app", ":@tcp(::1:3310)/app", "", "", "::1", 3310, "app"},
      {"MYSQL://h", ":@tcp(h:3306)/", "", "", "h", 3306, ""},
  };
  for (const auto& c : cases) {
    auto u = url::parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    std::string dsn = normalize_mysql(*u);
    EXPECT_EQ(dsn, c.dsn) << c.url;
    auto cfg = sql::parse_mysql_dsn(dsn);
    ASSERT_TRUE(cfg) << dsn << ": " << cfg.error().message();
    EXPECT_EQ(cfg->user, c.user) << dsn;
    EXPECT_EQ(cfg->password, c.password) << dsn;
    EXPECT_EQ(cfg->host, c.host) << dsn;
    EXPECT_EQ(cfg->port, c.port) << dsn;
    EXPECT_EQ(cfg->database, c.database) << dsn;
  }

  auto sock = sql::parse_mysql_dsn("app:pw@unix(/run/mysqld/mysqld.sock)/db?charset=utf8mb4,utf8&timeout=3s");
  ASSERT_TRUE(sock) << sock.error().message();
  EXPECT_EQ(sock->socket, "/run/mysqld/mysqld.sock");
  EXPECT_EQ(sock->charset, "utf8mb4");
  EXPECT_EQ(sock->connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(sock->redacted(), "app:xxxxx@unix(/run/mysqld/mysqld.sock)/db");

  const char* bad[] = {"u:p@tcp(h:3306)", "u:p@tcp(h:99999)/db", "u:p@tcp(h/db", "u:p@udp(h)/db",
                       "u:p@tcp(h)/db?interpolateParams=true"};
  for (const char* dsn : bad) EXPECT_FALSE(sql::parse_mysql_dsn(dsn)) << dsn;
}

TEST(Dbtools, SqliteUrlsNameFiles) {
  struct Case {
    const char* url;
    const char* path;  // "" for an error
  };
  const Case cases[] = {
      {"sqlite:///data/app.db", "data/app.db"},
      {"sqlite:////var/lib/app.db", "/var/lib/app.db"},
      {"sqlite:///C:/data/app.db", "C:/data/app.db"},
      {"sqlite://data.db", "data.db"},
      {"sqlite://data/app.db", "data/app.db"},
      {"sqlite3:data.db", "data.db"},
      {"sqlite::memory:", ":memory:"},
      {"sqlite:", ""},
      {"sqlite://", ""},
      {"sqlite:///", ""},
  };
  for (const auto& c : cases) {
    auto u = url::parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    auto path = sqlite_path(*u);
    if (*c.path) {
      ASSERT_TRUE(path) << c.url << ": " << path.error().message();
      EXPECT_EQ(*path, c.path) << c.url;
    } else {
      ASSERT_FALSE(path) << c.url;
      EXPECT_NE(path.error().message().find("names no database file"), std::string::npos);
    }
  }
}

TEST(Dbtools, OpenByUrl) {
  auto dir = testing::TempDir::create("dbtools");
  ASSERT_TRUE(dir) << dir.error().message();
  const Context ctx = Context::background();
  auto refused = testing::free_port();
  ASSERT_TRUE(refused);
  const std::string file = (*dir / "app.db").string();
  const std::string mysql_url = "mysql://root:Sup3rSecret@127.0.0.1:" + std::to_string(*refused) + "/app";

  struct Case {
    std::string url;
    std::string error;     // "" when the open succeeds; else a part of the error text
    std::string log_line;  // the last log line, exactly or as a prefix ending in "..."
  };
  const Case cases[] = {
      {"SQLITE3:///" + file, "", "[init-db] open sqlite3(t) success"},
      {"sqlite:", "names no database file", "[init-db] open sqlite(t) failed, sqlite URL \"sqlite:\" names no database file"},
      {"clickhouse://127.0.0.1:9000/db", "clickhouse is not supported in this build",
       "[init-db] open clickhouse(t) failed, clickhouse is not supported in this build"},
      {"postgresql+ssl://127.0.0.1/db", "unsupported db scheme postgresql+ssl",
       "[init-db] unsupported db scheme postgresql+ssl"},
      {"postgres://bob:Sup3rSecret@ho st/db", "invalid character \" \" in host name",
       "[init-db] parse dburl(postgres://bob:xxxxx@ho st/db) failed, parse \"postgres://bob:xxxxx@ho st/db\": "
       "invalid character \" \" in host name"},
      {mysql_url, "Error 2002", "[init-db] open mysql(t) failed, ..."},
  };
  for (const auto& c : cases) {
    LogLines log;
    auto db = init_db_conn(ctx, "t", c.url, log.options());
    if (c.error.empty()) {
      ASSERT_TRUE(db) << c.url << ": " << db.error().message();
    } else {
      ASSERT_FALSE(db) << c.url;
      EXPECT_NE(db.error().message().find(c.error), std::string::npos) << db.error().message();
      EXPECT_EQ(db.error().message().find("Sup3rSecret"), std::string::npos) << db.error().message();
    }
    ASSERT_FALSE(log.lines.empty()) << c.url;
    if (c.log_line.ends_with("...")) {
      EXPECT_TRUE(log.lines.back().starts_with(c.log_line.substr(0, c.log_line.size() - 3))) << log.all();
    } else {
      EXPECT_EQ(log.lines.back(), c.log_line);
    }
    EXPECT_EQ(log.all().find("Sup3rSecret"), std::string::npos) << log.all();
  }
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(Dbtools, SqliteHostFormKeepsItsData) {
  auto dir = testing::TempDir::create("dbtools");
  ASSERT_TRUE(dir) << dir.error().message();
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir->path());
  const Context ctx = Context::background();
  {
    auto db = init_db_conn(ctx, "", "sqlite://data.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->exec(ctx, "create table t (x int); insert into t values (7);"));
    EXPECT_EQ(db->create_batch_size(), kCreateBatchSize);
  }
  auto again = init_db_conn(ctx, "", "sqlite:data.db");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->query_row(ctx, "select x from t")->get<int>(0).value(), 7);
  EXPECT_TRUE(std::filesystem::exists(dir->path() / "data.db"));
}

TEST(Dbtools, RegistryKeepsTheLaterConnection) {
  auto dir = testing::TempDir::create("dbtools");
  ASSERT_TRUE(dir) << dir.error().message();
  const Context ctx = Context::background();
  auto first = init_db_conn(ctx, "same", "sqlite:///" + (*dir / "one.db").string());
  auto second = init_db_conn(ctx, "same", "sqlite:///" + (*dir / "two.db").string());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(second->exec(ctx, "create table only_in_two (x int)"));
  auto got = registered_db("same");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->exec(ctx, "insert into only_in_two values (1)"));
  EXPECT_FALSE(registered_db("other"));

  ASSERT_TRUE(init_db_conn(ctx, "", "sqlite:///" + (*dir / "three.db").string()));
  EXPECT_TRUE(registered_db("default"));
  EXPECT_TRUE(registered_db(""));
}

TEST(DbtoolsIntegration, OpensPostgresUnderEveryScheme) {
  auto pg = testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("dbtools");
  ASSERT_TRUE(url) << url.error().message();
  const std::string rest = url->substr(url->find("://"));
  const Context ctx = Context::background();
  for (const char* scheme : {"postgres", "postgresql", "pg", "POSTGRES"}) {
    LogLines log;
    auto db = init_db_conn(ctx, "tovrin", scheme + rest, log.options());
    ASSERT_TRUE(db) << scheme << ": " << db.error().message();
    EXPECT_EQ(db->dialect(), sql::Dialect::postgres);
    EXPECT_EQ(db->options().max_open, 50);
    EXPECT_EQ(db->options().max_idle, 10);
    EXPECT_EQ(db->options().max_lifetime, std::chrono::minutes(30));
    EXPECT_EQ(db->options().max_idle_time, std::chrono::minutes(5));
    EXPECT_EQ(db->create_batch_size(), 200);
    EXPECT_TRUE(db->query_row(ctx, "select 1"));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), "[init-db] open " + platform::url::parse_url(scheme + rest)->scheme + "(tovrin) success");
  }

  LogLines log;
  std::string bad = "postgres://postgres:Sup3rSecret@127.0.0.1:" + std::to_string((*pg)->port()) + "/no_such_db";
  auto db = init_db_conn(ctx, "tovrin", bad, log.options());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("no_such_db"), std::string::npos) << db.error().message();
  ASSERT_FALSE(log.lines.empty());
  EXPECT_TRUE(log.lines.back().starts_with("[init-db] open postgres(tovrin) failed, ")) << log.all();
  EXPECT_EQ(log.all().find("Sup3rSecret"), std::string::npos) << log.all();
}

}  // namespace
}  // namespace malvoss::core::dbtools
