#include "platform/httpd/cookie.hpp"

#include <fmt/format.h>

#include <vector>

namespace malvoss::platform::httpd {

namespace {

bool is_token_byte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool valid_value_byte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// textproto.TrimString: ASCII space and tab only.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> parse_value(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    if (!valid_value_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return raw;
}

std::string sanitize_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (valid_value_byte(static_cast<unsigned char>(c))) out += c;
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string sanitize_path(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> read_cookie(std::span<const std::string_view> cookie_headers, std::string_view name) {
  for (std::string_view line : cookie_headers) {
    line = trim(line);
    while (!line.empty()) {
      const std::size_t cut = line.find(';');
      std::string_view part = trim(line.substr(0, cut));
      line = cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1);
      if (part.empty()) continue;
      const std::size_t eq = part.find('=');
      const std::string_view key = trim(part.substr(0, eq));
      const std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!valid_name(key) || key != name) continue;
      if (auto v = parse_value(raw)) return std::string(*v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_cookie(const Request& req, std::string_view name) {
  const std::vector<std::string_view> lines = req.header_values("Cookie");
  return read_cookie(lines, name);
}

std::string set_cookie_header(const Cookie& c) {
  if (!valid_name(c.name)) return "";
  std::string out = c.name + "=" + sanitize_value(c.value);
  if (!c.path.empty()) out += "; Path=" + sanitize_path(c.path);
  if (!c.domain.empty()) {
    std::string_view d = c.domain;
    if (d.front() == '.') d.remove_prefix(1);
    out += "; Domain=" + std::string(d);
  }
  if (c.max_age > 0) {
    out += fmt::format("; Max-Age={}", c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::unset:
      break;
    case SameSite::none:
      out += "; SameSite=None";
      break;
    case SameSite::lax:
      out += "; SameSite=Lax";
      break;
    case SameSite::strict:
      out += "; SameSite=Strict";
      break;
  }
  return out;
}

void set_cookie(Response& res, const Cookie& cookie) {
  std::string line = set_cookie_header(cookie);
  if (!line.empty()) res.headers().add("Set-Cookie", line);
}

}  // namespace malvoss::platform::httpd
