// MySQL connection strings in the common driver form
// "user:password@tcp(host:port)/dbname?param=value&...".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform::sql {

struct MysqlConfig {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // the address of "unix(/path)"
  std::string database;
  std::string charset = "utf8mb4";
  Duration connect_timeout{};  // 0: the client's default

  // The DSN with the password replaced by "xxxxx", for logs and errors.
  std::string redacted() const;
};

// Reads "[user[:password]@][net[(addr)]]/dbname[?params]". Known parameters: charset (the
// first of a comma list), timeout (a Go duration), parseTime and loc (accepted: times are
// always read as UTC instants). Others fail with `mysql: unsupported DSN parameter "x"`.
Result<MysqlConfig> parse_mysql_dsn(std::string_view dsn);

}  // namespace malvoss::platform::sql
