/*
 * Decides for each request whether its browser origin may use the API, and writes the CORS headers
 * or ends the answer. Building the middleware gathers the given origins and two environment
 * settings, brings each to one canonical form and keeps them in a hash set that the requests
 * share. A request then goes one of four ways: without an Origin or with the server's own host it
 * passes untouched, a foreign origin gets 403, an allowed preflight gets 204, and the rest goes on
 * with headers. Request origins pass through the same normalisation as the configured ones, or the
 * lookup would miss.
 */
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "api/middleware/middleware.hpp"
#include "platform/http/url.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::middleware {

std::string process_env(std::string_view name) {
  // Read on every request (the development caller's switch): a short name needs no heap copy.
  char buf[128];
  const char* v = nullptr;
  // A string_view need not end in a zero, which getenv requires; "<" leaves room for it, so names
  // of up to 127 characters fit the buffer.
  if (name.size() < sizeof buf) {
    name.copy(buf, name.size());
    buf[name.size()] = '\0';
    v = std::getenv(buf);
  } else {
    v = std::getenv(std::string(name).c_str());
  }
  return v ? std::string(v) : std::string();
}

std::string normalize_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  origin = platform::trim_space(origin);
  if (origin.empty()) return {};
  if (auto u = platform::url::parse_url(origin); u && !u->scheme.empty() && !u->host.empty()) {
    std::string scheme = platform::to_lower(u->scheme);
    std::string host = platform::to_lower(u->host);
    if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
    if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
    return scheme + "://" + host;
  }
  return platform::to_lower(origin);
}

std::vector<std::string> build_allowed_origins(const std::vector<std::string>& origins, const EnvLookup& env) {
  std::vector<std::string> raw = origins;
  const std::string listed = env("MALVOSS_CORS_ALLOWED_ORIGINS");
  if (!platform::trim_space(listed).empty()) {
    std::string_view rest = listed;
    while (true) {
      auto comma = rest.find(',');
      raw.emplace_back(rest.substr(0, comma));
      // "a,,b" gives "a", "" and "b": without a further comma substr has taken the whole rest, so
      // the loop ends; the empty piece is dropped by the normalising loop below.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const std::string public_url = env("MALVOSS_PUBLIC_URL");
  if (!platform::trim_space(public_url).empty()) raw.push_back(public_url);
  std::vector<std::string> out;
  for (const auto& o : raw) {
    auto n = normalize_origin(o);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

namespace {

constexpr std::string_view kAllowedMethods = "GET,POST,PUT,DELETE,PATCH";
constexpr std::string_view kAllowedHeaders[] = {
    "Accept", "Origin", "Accept-Encoding", "Accept-Language", "Access-Control-Request-Headers",
    "Access-Control-Request-Method", "Host", "Proxy-Connection", "Referer", "Sec-Fetch-Mode", "User-Agent",
    "Content-Type", "Env", "Authorization", "Upgrade", "Connection", "Cache-Control", "X-Request-ID", "X-Trace-ID",
    "X-Requested-With", "X-Tovrin-Client-App", "X-Tovrin-Client-Version", "X-Tovrin-Client-Platform",
    "X-Tovrin-Client-Arch"};

// Each word of a header name re-cased: first letter and every letter after "-" upper, the rest lower.
std::string recase(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string allowed_headers_value() {
  std::string out;
  std::unordered_set<std::string> seen;
  for (auto h : kAllowedHeaders) {
    auto r = recase(h);
    // Recasing comes before the lookup, so two spellings that differ only in case count as one
    // header.
    if (!seen.insert(r).second) continue;
    if (!out.empty()) out.push_back(',');
    out += r;
  }
  return out;
}

struct CorsPolicy {
  std::unordered_set<std::string> allowed;
  std::string allow_headers = allowed_headers_value();
};

bool same_origin(std::string_view origin, std::string_view host) {
  // After the scheme's 7 or 8 characters the rest must equal Host exactly, port and letter case
  // included.
  if (origin.starts_with("http://")) return origin.substr(7) == host;
  if (origin.starts_with("https://")) return origin.substr(8) == host;
  return false;
}

}  // namespace

httpd::Middleware cors(const std::vector<std::string>& origins, const EnvLookup& env) {
  auto policy = std::make_shared<CorsPolicy>();
  for (auto& o : build_allowed_origins(origins, env)) policy->allowed.insert(std::move(o));
  // Not a coroutine: every answer is decided before the rest of the chain runs and nothing is
  // left to do after it, so the chain's next step is handed back as it is (one frame less per
  // request). An answer given here aborts the response, and next() then runs nothing.
  return [policy](httpd::Request& req, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
    const std::string_view origin = req.header("Origin");
    if (origin.empty() || same_origin(origin, req.header("Host"))) return next();
    if (!policy->allowed.contains(normalize_origin(origin))) {
      res.set_status(403);
      res.abort();
      return next();
    }
    auto& h = res.headers();
    if (req.method() == "OPTIONS") {
      h.set("Access-Control-Allow-Credentials", "true");
      h.set("Access-Control-Allow-Methods", kAllowedMethods);
      h.set("Access-Control-Allow-Headers", policy->allow_headers);
      h.set("Access-Control-Max-Age", "43200");
      // These are added, not set, because the three Vary values must stand side by side.
      h.add("Vary", "Origin");
      h.add("Vary", "Access-Control-Request-Method");
      h.add("Vary", "Access-Control-Request-Headers");
      h.set("Access-Control-Allow-Origin", origin);
      res.set_status(204);
      res.abort();
      return next();
    }
    h.set("Access-Control-Allow-Credentials", "true");
    h.set("Access-Control-Expose-Headers", "Content-Length");
    h.add("Vary", "Origin");
    // The origin is echoed as sent, since browsers refuse "*" on credentialed answers; Vary keeps
    // caches from reusing the answer for another origin.
    h.set("Access-Control-Allow-Origin", origin);
    return next();
  };
}

}  // namespace malvoss::api::middleware
