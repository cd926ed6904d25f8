#include "platform/httpd/http_server_head.hpp"

#include <array>
#include <iterator>

#include "platform/httpd/http_server_internal.hpp"

namespace malvoss::platform::httpd::detail {

namespace {

// Target bytes: visible ASCII (Beast takes obs-text too; such targets go to it). Field value
// bytes: visible ASCII, space and tab. Tables: every byte of the head is looked up once.
constexpr std::array<bool, 256> kTargetChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = true;
  return t;
}();
constexpr std::array<bool, 256> kValueChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  t['\t'] = true;
  return t;
}();

// The fields whose value changes how the request is framed or kept: Beast checks and acts on
// them, so a request that has one goes to it (Connection only when it is not a plain
// "keep-alive" or "close", and Content-Length only when it is not one plain number, both
// checked by the caller).
bool framing_field(std::string_view name) {
  switch (name.size()) {
    case 6:
      return iequals(name, "Expect");
    case 7:
      return iequals(name, "Upgrade");
    case 16:
      return iequals(name, "Proxy-Connection");
    case 17:
      return iequals(name, "Transfer-Encoding");
    default:
      return false;
  }
}

// Plain decimal digits, no leading zero, at most 18 of them (no overflow); anything else, or a
// second Content-Length, goes to Beast.
bool plain_length(std::string_view v, std::uint64_t& out) {
  if (v.empty() || v.size() > 18 || (v.size() > 1 && v[0] == '0')) return false;
  std::uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  out = n;
  return true;
}

}  // namespace

std::size_t simple_head_length(std::string_view data, std::size_t limit) noexcept {
  const auto end = data.substr(0, limit).find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

bool parse_simple_head(std::string_view head, SimpleHead& out) {
  out.fields.clear();
  out.content_length.reset();
  const char* p = head.data();
  const char* const last = p + head.size();
  auto at = [&](const char* q) { return static_cast<unsigned char>(*q); };

  // Request line: method SP target SP HTTP/1.x CRLF.
  const char* first = p;
  while (p < last && kTokenChars[at(p)]) ++p;
  if (p == first || p == last || *p != ' ') return false;
  out.method = std::string_view(first, static_cast<std::size_t>(p - first));
  first = ++p;
  while (p < last && kTargetChars[at(p)]) ++p;
  if (p == first || p == last || *p != ' ') return false;
  out.target = std::string_view(first, static_cast<std::size_t>(p - first));
  ++p;
  if (last - p < 10) return false;
  const std::string_view version(p, 10);
  if (version == "HTTP/1.1\r\n") {
    out.version = 11;
  } else if (version == "HTTP/1.0\r\n") {
    out.version = 10;
  } else {
    return false;
  }
  p += 10;

  // Fields up to the blank line, each on one line (a folded line goes to Beast).
  bool connection_seen = false;
  bool close = false;
  bool keep_alive = false;
  for (;;) {
    if (last - p < 2) return false;
    if (p[0] == '\r' && p[1] == '\n') {
      p += 2;
      break;
    }
    first = p;
    while (p < last && kTokenChars[at(p)]) ++p;
    if (p == first || p == last || *p != ':') return false;
    const std::string_view name(first, static_cast<std::size_t>(p - first));
    ++p;
    while (p < last && (*p == ' ' || *p == '\t')) ++p;
    first = p;
    while (p < last && kValueChars[at(p)]) ++p;
    if (last - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
    const char* value_end = p;
    while (value_end > first && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    p += 2;
    // The next line starting with white space would fold into this one.
    if (p < last && (*p == ' ' || *p == '\t')) return false;
    const std::string_view value(first, static_cast<std::size_t>(value_end - first));
    if (framing_field(name)) return false;
    if (name.size() == 14 && iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      if (out.content_length || !plain_length(value, n)) return false;
      out.content_length = n;
    }
    if (name.size() == 10 && iequals(name, "Connection")) {
      if (connection_seen) return false;
      connection_seen = true;
      if (iequals(value, "close")) {
        close = true;
      } else if (iequals(value, "keep-alive")) {
        keep_alive = true;
      } else {
        return false;
      }
    }
    // A repeated name joins the earlier fields of that name, as Beast keeps them: handlers see
    // the same order whichever parser read the head.
    auto at_end = out.fields.end();
    for (auto it = out.fields.end(); it != out.fields.begin();) {
      --it;
      if (iequals(it->first, name)) {
        at_end = std::next(it);
        break;
      }
    }
    out.fields.emplace(at_end, name, value);
  }
  if (p != last) return false;
  // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 only when asked to keep it.
  out.keep_alive = out.version >= 11 ? !close : keep_alive;
  return true;
}

}  // namespace malvoss::platform::httpd::detail
