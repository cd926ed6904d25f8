/*
 * Parses, edits and prints URLs by Go's net/url rules. parse_url cuts off the fragment, and
 * parse_ref then takes scheme, query, authority and path from what is left, each decoded under its
 * own Mode. Path and fragment are kept decoded, with the original spelling stored beside them only
 * when default escaping would not reproduce it; printing uses that spelling only while it still
 * decodes to the same value. The same should_escape table drives escaping and the checks on input,
 * so a change to it affects both directions. Query helpers, path joining and password redaction
 * build on these parts.
 */
#include "platform/http/url.hpp"

#include <algorithm>

#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform::url {

namespace {

// Selects the escaping rules of one URL component; the same byte can be plain in one and need
// escaping in another.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ishex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that ishex accepted; other characters give a meaningless value.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool in_set(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Which bytes each component must escape (RFC 3986 as Go reads it).
bool should_escape(unsigned char c, Mode mode) {
  if (is_alnum(c)) return false;
  // Hosts allow the sub-delims, ":" for the port, "[]" for IPv6 and "<>\"" that Parse
  // rejects anyway.
  if ((mode == Mode::Host || mode == Mode::Zone) && in_set(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (in_set(c, "-_.~")) return false;
  if (in_set(c, "$&+,/:;=?@")) {
    // These reserved bytes depend on the component. "/" stays in a Path but is escaped in a
    // PathSegment, where it would split the segment. Host and Zone reach this point only with "/",
    // "?" or "@", which leave the switch and end up escaped.
    switch (mode) {
      case Mode::Path: return c == '?';
      case Mode::PathSegment: return in_set(c, "/;,?");
      case Mode::UserPassword: return in_set(c, "@/?:");
      case Mode::QueryComponent: return true;
      case Mode::Fragment: return false;
      default: break;
    }
  }
  if (mode == Mode::Fragment && in_set(c, "!()*")) return false;
  return true;
}

std::string quote(std::string_view s) { return go_quote(s); }

// "a b/c" becomes "a%20b%2Fc" as a PathSegment and "a+b%2Fc" as a QueryComponent, where a blank
// has its own short form.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!should_escape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Works in two passes. The first checks the whole text and reports the first bad escape or host
// character; the second decodes and can read the two digits after each "%" without checks of its
// own, because the first pass has proved they exist.
Result<std::string> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The bounds test also catches an escape cut off by the end of the text, such as "%4"; the
      // error then quotes just the characters there are.
      if (i + 2 >= s.size() || !ishex(s[i + 1]) || !ishex(s[i + 2])) {
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // In a host, %-encoding is only for non-ASCII bytes, except "%25" before a zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // In a zone an escape may stand only for a byte a host could hold unescaped, a blank or the
      // "%" itself. "%2F" is refused because "/" would end the host.
      if (mode == Mode::Zone) {
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && should_escape(v, Mode::Host)) {
          return fail("invalid URL escape " + quote(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    auto uc = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are let through, so host names in UTF-8 are accepted unescaped.
    if ((mode == Mode::Host || mode == Mode::Zone) && uc < 0x80 && should_escape(uc, mode)) {
      return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether `s` is a usable escaped form: every byte either allowed as-is or a "%".
bool valid_encoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // The listed characters pass even where escape() would encode them. That lets a path like
    // "/a[1]" be printed as it was written instead of as "/a%5B1%5D".
    return in_set(c, "!$&'()*+,;=:@[]%") || !should_escape(c, mode);
  });
}

// Accepts nothing at all, a lone ":" or ":" with digits. The number is not checked against a
// range.
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks characters only; a "%" passes here, and whether a valid escape follows is left to
// unescape().
bool valid_userinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return is_alnum(c) || in_set(c, "-._:~!$&'()*+,;=%@");
  });
}

bool has_ctl_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

// `rest` is a view into the text given to get_scheme, which must outlive it.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

Result<SchemeSplit> get_scheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return SchemeSplit{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

// Validates the port, then decodes the host with its brackets and port still attached. For
// "[fe80::1%25en0]:80" the three parts "[fe80::1", "%25en0" and "]:80" are decoded separately, the
// middle one as a Zone, and joined to "[fe80::1%en0]:80".
Result<std::string> parse_host(std::string_view host) {
  if (host.starts_with("[")) {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return fail("missing ']' in host");
    auto colon_port = host.substr(i + 1);
    if (!valid_optional_port(colon_port)) {
      return fail("invalid port " + quote(colon_port) + " after host");
    }
    // "%25" starts an IPv6 zone, which allows escapes the host does not.
    if (auto zone = host.substr(0, i).find("%25"); zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    auto colon_port = host.substr(i);
    if (!valid_optional_port(colon_port)) {
      return fail("invalid port " + quote(colon_port) + " after host");
    }
  }
  return unescape(host, Mode::Host);
}

// Splits at the last "@", so "a@b@h" has the user "a@b" and the host "h". The host is parsed
// first, and its error wins when both sides are bad.
Status parse_authority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  auto info = authority.substr(0, at);
  if (!valid_userinfo(info)) return fail("net/url: invalid userinfo");
  Userinfo user;
  auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name) return fail(name.error());
  user.username = std::move(*name);
  // "u:@h" has an empty password and "u@h" has none; `password_set` keeps the two apart so that
  // printing restores the colon.
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!pass) return fail(pass.error());
    user.password = std::move(*pass);
    user.password_set = true;
  }
  u.user = std::move(user);
  return {};
}

// Takes a URL without its fragment. The order matters: the query is removed before the path is
// looked at, so slashes and colons inside it cannot be mistaken for an authority or a scheme-like
// first segment.
Result<Url> parse_ref(std::string_view raw) {
  if (has_ctl_byte(raw)) return fail("net/url: invalid control character in URL");
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = get_scheme(raw);
  if (!split) return fail(split.error());
  u.scheme = std::move(split->scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = split->rest;

  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" must not read as a relative path with a colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto s = parse_authority(authority, u); !s) return fail(s.error());
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  if (auto s = u.set_path(rest); !s) return fail(s.error());
  return u;
}

Error parse_error(std::string_view raw, const Error& cause) {
  return Error::with_causes("parse " + quote(raw) + ": " + cause.message(), {cause});
}

// Cuts a port only when the text after the last colon is all digits or empty. "[::1]:80" gives
// "::1" and "80"; in "[::1]" the tail ":1]" is no port, so just the brackets go. The views point
// into the argument.
std::pair<std::string_view, std::string_view> split_host_port(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && valid_optional_port(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string path_escape(std::string_view s) { return escape(s, Mode::PathSegment); }
Result<std::string> path_unescape(std::string_view s) { return unescape(s, Mode::PathSegment); }
std::string query_escape(std::string_view s) { return escape(s, Mode::QueryComponent); }
Result<std::string> query_unescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

// Repeats the key for each of its values: "a" with 1 and 2 gives "a=1&a=2". A key with an empty
// list writes nothing.
std::string encode_values(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = query_escape(key);
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += query_escape(v);
    }
  }
  return out;
}

// Keeps going after a bad pair, so the result holds all pairs that could be decoded even when an
// error is reported.
Values parse_query(std::string_view query, std::optional<Error>* error) {
  Values out;
  std::optional<Error> err;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Pairs are separated by "&" alone; one that holds a ";" is dropped whole. Its error replaces
    // any noted before, whereas a bad escape is noted only when there is none yet.
    if (pair.find(';') != std::string_view::npos) {
      err = Error::make("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = query_unescape(pair.substr(0, eq));
    if (!key) {
      if (!err) err = key.error();
      continue;
    }
    // A key without "=" gets an empty value, the same as "key=".
    auto value =
        query_unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      if (!err) err = value.error();
      continue;
    }
    out[std::move(*key)].push_back(std::move(*value));
  }
  // Written on success too, which clears an error the caller's variable held before.
  if (error != nullptr) *error = std::move(err);
  return out;
}

std::string Userinfo::string() const {
  std::string s = escape(username, Mode::UserPassword);
  if (password_set) {
    s += ':';
    s += escape(password, Mode::UserPassword);
  }
  return s;
}

// "/a%20b" is what escape() would produce, so `path` alone is enough. "/a%2Fb" decodes to "/a/b",
// which escape() would print differently, so the original goes into `raw_path`. On a bad escape
// both fields stay as they were.
Status Url::set_path(std::string_view escaped) {
  auto decoded = unescape(escaped, Mode::Path);
  if (!decoded) return fail(decoded.error());
  path = std::move(*decoded);
  if (escape(path, Mode::Path) == escaped) {
    raw_path.clear();
  } else {
    raw_path = std::string(escaped);
  }
  return {};
}

// `raw_path` is a hint that must still decode to `path`. Code that changes `path` alone therefore
// gets a fresh escaping and not the outdated spelling.
std::string Url::escaped_path() const {
  if (!raw_path.empty() && valid_encoded(raw_path, Mode::Path)) {
    if (auto p = unescape(raw_path, Mode::Path); p && *p == path) return raw_path;
  }
  // escape() would turn the star into "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string Url::escaped_fragment() const {
  if (!raw_fragment.empty() && valid_encoded(raw_fragment, Mode::Fragment)) {
    if (auto f = unescape(raw_fragment, Mode::Fragment); f && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Mode::Fragment);
}

// Reassembles the text from the parts. An opaque value replaces authority and path; query and
// fragment follow in both cases.
std::string Url::string() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->string();
          out += '@';
        }
        if (!host.empty()) out += escape(host, Mode::Host);
      }
    }
    std::string p = escaped_path();
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "this:that" as a first segment would read as a scheme.
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos)
        out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escaped_fragment();
  }
  return out;
}

// Masks the password in a copy, so the URL itself stays usable for the request.
std::string Url::redacted() const {
  if (!user || !user->password_set) return string();
  Url copy = *this;
  copy.user->password = "xxxxx";
  return copy.string();
}

std::string Url::hostname() const { return std::string(split_host_port(host).first); }
std::string Url::port() const { return std::string(split_host_port(host).second); }

Values Url::query() const { return parse_query(raw_query); }

// Joins the escaped form of the base path and passes the result through set_path, so a "%2F" in
// the base is not turned into a separator. The elements must be escaped already. `all` holds views
// into `first` and `rooted`, which have to live until the join is done.
Url Url::join_path(std::span<const std::string_view> elems) const {
  std::string first = escaped_path();
  std::vector<std::string_view> all;
  all.reserve(elems.size() + 1);
  std::string rooted;
  std::string p;
  if (!first.starts_with("/")) {
    // A relative URL stays relative, but may not climb with "..".
    rooted = "/" + first;
    all.push_back(rooted);
    all.insert(all.end(), elems.begin(), elems.end());
    p = path::join_elems(all).substr(1);
  } else {
    all.push_back(first);
    all.insert(all.end(), elems.begin(), elems.end());
    p = path::join_elems(all);
  }
  // As in Go, with no elements the (possibly "/"-prefixed) base path counts as the last one.
  std::string_view last = !elems.empty()   ? elems.back()
                          : rooted.empty() ? std::string_view(first)
                                           : rooted;
  // Restores the trailing slash of the last element when joining has removed it.
  if (last.ends_with("/") && !p.ends_with("/")) p += '/';
  Url out = *this;
  (void)out.set_path(p);  // a bad escape keeps the old path, as Go does
  return out;
}

// The fragment is cut first, so a "?" after the "#" belongs to it and not to the query. Errors
// from the main part quote the URL without its fragment; a bad escape in the fragment quotes the
// whole text.
Result<Url> parse_url(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = parse_ref(u);
  if (!parsed) return fail(parse_error(u, parsed.error()));
  if (hash == std::string_view::npos) return parsed;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return parsed;
  auto decoded = unescape(frag, Mode::Fragment);
  if (!decoded) return fail(parse_error(raw, decoded.error()));
  parsed->fragment = std::move(*decoded);
  if (escape(parsed->fragment, Mode::Fragment) != frag) parsed->raw_fragment = std::string(frag);
  return parsed;
}

Result<std::string> join_path_elems(std::string_view base,
                                    std::span<const std::string_view> elems) {
  auto u = parse_url(base);
  if (!u) return fail(u.error());
  return u->join_path(elems).string();
}

std::string redact_url_passwords(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?#\"'<> \t\r\n").find(text[end]) == std::string_view::npos) ++end;
    const std::string_view authority = text.substr(start, end - start);
    // The last "@" ends the userinfo, so a password that contains one is masked as a whole.
    const std::size_t atsign = authority.rfind('@');
    if (atsign == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, atsign).find(':');
    // A user name without a password is left readable.
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(from, start + colon + 1 - from));
    out.append("xxxxx");
    from = start + atsign;
  }
  // Each replacement moves `from` past a "://", so zero means that nothing was masked.
  if (from == 0) return std::string(text);
  out.append(text.substr(from));
  return out;
}

}  // namespace malvoss::platform::url
