// Cookies with Go's net/http rules: reading the first cookie of a name from a request's Cookie
// headers, and writing Set-Cookie with http.Cookie's attributes in its order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/httpd/http_server.hpp"

namespace malvoss::platform::httpd {

enum class SameSite { unset, lax, strict, none };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // > 0: "Max-Age=N"; < 0: "Max-Age=0" (delete now); 0: no attribute (a session cookie).
  long long max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::unset;
};

// The value of the first well-formed cookie called `name` among the Cookie header lines, in
// order (surrounding double quotes removed). Pairs with a bad name or value are skipped.
std::optional<std::string> read_cookie(std::span<const std::string_view> cookie_headers, std::string_view name);
std::optional<std::string> read_cookie(const Request& req, std::string_view name);

// "name=value; Path=…; Domain=…; Max-Age=…; HttpOnly; Secure; SameSite=…", or "" when the name
// is not a valid token. Bytes a cookie value cannot hold are dropped; a value holding a space
// or a comma is quoted.
std::string set_cookie_header(const Cookie& cookie);
// Adds the Set-Cookie header (nothing for an invalid name).
void set_cookie(Response& res, const Cookie& cookie);

}  // namespace malvoss::platform::httpd
