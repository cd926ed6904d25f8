/*
 * Turns a MySQL connection string into a MysqlConfig, and prints such a config back with its
 * password masked. The parser cuts the text from the outside in: parameters after the first '?',
 * database after the last '/', user part before the last '@', then the network and its address
 * from what is left. An absent host, port or charset keeps the struct's default, while a part that
 * cannot be read fails the whole parse.
 */
#include "platform/sql/mysql_dsn.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/time/duration.hpp"
#include "platform/text/text.hpp"
#include "platform/http/url.hpp"

namespace malvoss::platform::sql {

std::string MysqlConfig::redacted() const {
  std::string addr = net == "unix" ? socket : fmt::format("{}:{}", host, port);
  // An empty password drops the colon too, so "app:xxxxx@tcp(db:3306)/shop" and
  // "app@tcp(db:3306)/shop" show whether one was set.
  std::string pass = password.empty() ? "" : ":xxxxx";
  return fmt::format("{}{}@{}({})/{}", user, pass, net, addr, database);
}

Result<MysqlConfig> parse_mysql_dsn(std::string_view dsn) {
  MysqlConfig cfg;
  std::string_view params;
  // Cut first, so that a slash in a value such as loc=Europe/Paris is not taken for the one before
  // the database.
  if (auto q = dsn.find('?'); q != std::string_view::npos) {
    params = dsn.substr(q + 1);
    dsn = dsn.substr(0, q);
  }
  // The last slash counts because a socket path has its own: "unix(/run/my.sock)/shop" names the
  // database shop.
  std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return fail("mysql: invalid DSN: missing the slash separating the database name");
  cfg.database = std::string(dsn.substr(slash + 1));
  std::string_view head = dsn.substr(0, slash);

  // Splitting at the last '@' and then the first ':' lets a password hold both:
  // "app:p@s:1@tcp(db)/shop" gives the password "p@s:1".
  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    head = head.substr(at + 1);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      cfg.user = std::string(userinfo.substr(0, colon));
      cfg.password = std::string(userinfo.substr(colon + 1));
    } else {
      cfg.user = std::string(userinfo);
    }
  }
  if (!head.empty()) {
    std::string_view addr;
    if (auto open = head.find('('); open != std::string_view::npos) {
      if (head.back() != ')') return fail("mysql: invalid DSN: network address not terminated (missing closing brace)");
      cfg.net = std::string(head.substr(0, open));
      addr = head.substr(open + 1, head.size() - open - 2);
    } else {
      cfg.net = std::string(head);
    }
    if (cfg.net == "unix") {
      cfg.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    } else if (cfg.net == "tcp") {
      if (!addr.empty()) {
        std::string_view host = addr;
        std::string_view port;
        // An IPv6 host has colons of its own, hence the brackets: "[::1]:3307" gives host "::1"
        // and port "3307".
        if (host.front() == '[') {
          auto close = host.find(']');
          if (close == std::string_view::npos) return fail(fmt::format("mysql: invalid address {}", go_quote(addr)));
          port = host.substr(close + 1);
          host = host.substr(1, close - 1);
          if (!port.empty() && port.front() == ':') port.remove_prefix(1);
        } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
          port = host.substr(colon + 1);
          host = host.substr(0, colon);
        }
        if (!host.empty()) cfg.host = std::string(host);
        if (!port.empty()) {
          unsigned p = 0;
          auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
          // from_chars stops at the first non-digit, so the end check is what refuses "33x".
          if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
            return fail(fmt::format("mysql: invalid port {}", go_quote(port)));
          }
          cfg.port = p;
        }
      }
    } else {
      return fail(fmt::format("mysql: unsupported network {}", go_quote(cfg.net)));
    }
  }

  std::optional<Error> query_error;
  for (const auto& [key, values] : url::parse_query(params, &query_error)) {
    // The last of repeated keys wins: "timeout=1s&timeout=5s" gives five seconds.
    const std::string& value = values.empty() ? std::string() : values.back();
    if (key == "charset") {
      std::string_view first = value;
      first = first.substr(0, first.find(','));
      if (!first.empty()) cfg.charset = std::string(first);
    } else if (key == "timeout") {
      auto d = parse_duration(value);
      if (!d) return fail(fmt::format("mysql: invalid timeout: {}", d.error().message()));
      cfg.connect_timeout = *d;
    } else if (key == "parseTime" || key == "loc") {
      // Times are read as instants whatever these say.
    } else {
      return fail(fmt::format("mysql: unsupported DSN parameter {}", go_quote(key)));
    }
  }
  if (query_error) return fail(fmt::format("mysql: invalid DSN parameters: {}", query_error->message()));
  return cfg;
}

}  // namespace malvoss::platform::sql
