// URLs with Go net/url behaviour: the same escaping per component, the same parse results and
// errors, and the same text when written back. Peers and stored URIs depend on these forms.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::platform::url {

// One path segment: "/", ";", ",", "?" and everything outside the unreserved set are escaped;
// ":", "@", "&", "=", "+", "$" stay. Space is "%20".
std::string path_escape(std::string_view s);
// Decodes %XX; "+" stays "+". Fails with `invalid URL escape "%zz"`.
Result<std::string> path_unescape(std::string_view s);
// A query component: everything but letters, digits, "-", "_", ".", "~" is escaped; space is "+".
std::string query_escape(std::string_view s);
// Decodes %XX and "+" as space.
Result<std::string> query_unescape(std::string_view s);

// Form values keyed by name; keys iterate in byte order, as Go's Values.Encode sorts them.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// "k=v&k=v2&z=..." with query_escape on keys and values, keys sorted; a key without values
// writes nothing.
std::string encode_values(const Values& values);
// Splits at "&", then at the first "="; pairs that hold ";" or fail to unescape are skipped.
// `error`, when given, receives what Go's ParseQuery reports: "invalid semicolon separator in
// query" if any pair held ";", else the first unescape error.
Values parse_query(std::string_view query, std::optional<Error>* error = nullptr);

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // Escaped "user" or "user:password".
  std::string string() const;
};

// A parsed URL. `path` is decoded; `raw_path` keeps the original escaping only when it differs
// from the default one (the same rule for `fragment`/`raw_fragment`).
struct Url {
  std::string scheme{};  // lower case
  std::string opaque{};  // "mailto:x@y" → "x@y"
  std::optional<Userinfo> user{};
  std::string host{};  // "host" or "host:port" or "[v6]:port"
  std::string path{};
  std::string raw_path{};
  bool omit_host = false;    // "scheme:/path" written without "//"
  bool force_query = false;  // a trailing "?" with an empty query
  std::string raw_query{};   // without "?"
  std::string fragment{};
  std::string raw_fragment{};

  std::string string() const;
  // string() with the password, when there is one, replaced by "xxxxx". For logs and errors.
  std::string redacted() const;
  std::string escaped_path() const;
  std::string escaped_fragment() const;
  // Host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits, or "".
  std::string port() const;
  bool is_abs() const { return !scheme.empty(); }
  // parse_query(raw_query), errors ignored.
  Values query() const;
  // Sets path from escaped text, keeping the escaping in raw_path when it is not the default.
  Status set_path(std::string_view escaped);
  // Go's URL.JoinPath: the escaped path and `elems` joined and cleaned ("." and ".." resolved,
  // never above the root), a trailing "/" of the last element kept; query and fragment stay.
  Url join_path(std::span<const std::string_view> elems) const;
};

// Parses an absolute URL or a relative reference, as Go's url.Parse. Errors read
// `parse "<url>": <reason>`, for example `parse "http://a b": invalid character " " in host name`.
Result<Url> parse_url(std::string_view raw);

// Go's url.JoinPath: parse `base`, join the (escaped) elements onto its path, write it out.
Result<std::string> join_path_elems(std::string_view base, std::span<const std::string_view> elems);
template <class... Ts>
Result<std::string> join_path(std::string_view base, const Ts&... elems) {
  const std::array<std::string_view, sizeof...(Ts)> list{std::string_view(elems)...};
  return join_path_elems(base, list);
}

// `text` (a program's output, an error text) with the password of every
// "scheme://user:password@host" URL in it replaced by "xxxxx", as redacted() writes it.
std::string redact_url_passwords(std::string_view text);

}  // namespace malvoss::platform::url
