#include <limits>
#include <string>

#include "api/middleware/middleware.hpp"
#include "api/response/response.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::middleware {

namespace {

// The gate never checks these (prefixes of the URL path).
constexpr std::string_view kSkipPrefixes[] = {"/v1/ClientVersionReport", "/v1/Login", "/v1/Register",
                                              "/v1/SendPhoneLoginCode",  "/v1/RefreshToken", "/v1/ChooseUin",
                                              "/v1/static",              "/v1/swagger",  "/worker",
                                              "/presigned"};

struct ClientUpdateRequiredResponse {
  bool force_update = false;
  std::string app;
  std::string current_version;
  std::string min_supported_version;
  std::string latest_version;
  std::string update_url;
  std::string message;
  static constexpr auto json_record() {
    using T = ClientUpdateRequiredResponse;
    namespace json = platform::json;
    return json::record("ClientUpdateRequiredResponse", json::field("force_update", &T::force_update),
                        json::field("app", &T::app, json::omitempty),
                        json::field("current_version", &T::current_version, json::omitempty),
                        json::field("min_supported_version", &T::min_supported_version, json::omitempty),
                        json::field("latest_version", &T::latest_version, json::omitempty),
                        json::field("update_url", &T::update_url, json::omitempty),
                        json::field("message", &T::message));
  }
};

}  // namespace

std::int64_t leading_int(std::string_view part) {
  part = platform::trim_space(part);
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  if (n == 0) return 0;
  std::int64_t v = 0;
  if (n <= 18) {  // below 10^18: no overflow to check for
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (part[i] - '0');
    return v;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int d = part[i] - '0';
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// The first field between "-" and "+" separators, without a leading "v"/"V"; pre-release and
// build parts are ignored.
std::string_view version_core(std::string_view version) {
  version = platform::trim_space(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  if (version.starts_with('V')) version.remove_prefix(1);
  std::size_t b = 0;
  while (b < version.size() && (version[b] == '-' || version[b] == '+')) ++b;
  std::size_t e = b;
  while (e < version.size() && version[e] != '-' && version[e] != '+') ++e;
  return version.substr(b, e - b);
}

// Takes the next dot-separated field off `core` (empty once all are taken).
bool next_field(std::string_view& core, bool& more, std::int64_t& out) {
  if (!more) return false;
  std::size_t dot = 0;  // fields are a few bytes: a plain loop beats a memchr call
  while (dot < core.size() && core[dot] != '.') ++dot;
  out = leading_int(core.substr(0, dot));
  if (dot == core.size()) {
    more = false;
  } else {
    core.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

std::vector<std::int64_t> split_version(std::string_view version) {
  std::string_view core = version_core(version);
  std::vector<std::int64_t> out;
  bool more = !core.empty();
  std::int64_t v = 0;
  while (next_field(core, more, v)) out.push_back(v);
  return out;
}

namespace {

// Digits and dots only, no field longer than 18 digits (a version as clients and settings
// write it): its core is itself and every field reads without trimming or overflow checks.
bool plain_version(std::string_view v) {
  if (v.empty()) return false;
  std::size_t digits = 0;
  for (const char c : v) {
    if (c == '.') {
      digits = 0;
    } else if (c < '0' || c > '9' || ++digits > 18) {
      return false;
    }
  }
  return true;
}

// The field of a plain version at `i` (0 past the end), and `i` moved past its dot.
std::int64_t plain_field(std::string_view v, std::size_t& i) {
  std::int64_t x = 0;
  for (; i < v.size() && v[i] != '.'; ++i) x = x * 10 + (v[i] - '0');
  ++i;
  return x;
}

}  // namespace

// Field by field, as split_version reads them, without building the lists: it runs on every
// gated request and every report.
int compare_versions(std::string_view left, std::string_view right) {
  if (plain_version(left) && plain_version(right)) {
    // Missing fields are 0, so a trailing dot's empty field changes nothing.
    std::size_t i = 0, j = 0;
    while (i < left.size() || j < right.size()) {
      const std::int64_t a = plain_field(left, i), b = plain_field(right, j);
      if (a != b) return a < b ? -1 : 1;
    }
    return 0;
  }
  std::string_view l = version_core(left), r = version_core(right);
  bool lmore = !l.empty(), rmore = !r.empty();
  while (lmore || rmore) {
    std::int64_t a = 0, b = 0;
    next_field(l, lmore, a);
    next_field(r, rmore, b);
    if (a < b) return -1;
    if (a > b) return 1;
  }
  return 0;
}

bool should_skip_client_update_check(std::string_view path) {
  if (path.empty()) return false;
  for (auto p : kSkipPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

const config::ClientUpdatePolicy* policy_for_client_app(const config::ClientUpdateConfig& cfg, std::string_view app) {
  if (app == "web") return &cfg.web;
  if (app == "desktop") return &cfg.desktop;
  return nullptr;
}

std::string update_required_message(const config::ClientUpdatePolicy& policy) {
  if (!platform::trim_space(policy.force_message).empty()) return policy.force_message;
  return std::string(kDefaultUpdateMessage);
}

ClientUpdateReport::Policy::Policy(const config::ClientUpdatePolicy& p)
    : min_supported_version(p.min_supported_version),
      latest_version(p.latest_version),
      update_url(p.update_url),
      message(p.force_message.empty() ? std::string(kDefaultUpdateMessage) : p.force_message) {}

ClientUpdateReport::ClientUpdateReport(const std::optional<config::ClientUpdateConfig>& cfg) {
  if (!cfg) return;
  web_.emplace(cfg->web);
  desktop_.emplace(cfg->desktop);
}

ClientVersionReportResponse ClientUpdateReport::evaluate(std::string_view app, std::string_view version) const {
  ClientVersionReportResponse out;
  out.app = app;
  out.current_version = version;
  // As policy_for_client_app picks them.
  const std::optional<Policy>* picked = app == "web" ? &web_ : app == "desktop" ? &desktop_ : nullptr;
  if (!picked || !*picked) return out;
  const Policy* policy = &**picked;
  const std::string& min = policy->min_supported_version.text();
  out.force_update = !min.empty() && compare_versions(version, min) < 0;
  out.min_supported_version = &policy->min_supported_version;
  out.latest_version = &policy->latest_version;
  out.update_url = &policy->update_url;
  out.message = &policy->message;
  return out;
}

namespace {

// The 426 answer, out of the line of the requests that pass.
[[gnu::cold]] [[gnu::noinline]] void answer_update_required(httpd::Response& res, const config::ClientUpdatePolicy& policy,
                                                           std::string app, std::string_view version) {
  const std::string message = update_required_message(policy);
  ClientUpdateRequiredResponse data{true,
                                    std::move(app),
                                    std::string(version),
                                    policy.min_supported_version,
                                    policy.latest_version,
                                    policy.update_url,
                                    message};
  response::abort_error_with_data(res, 426, response::kCodeUpgradeRequired, message, data);
}

}  // namespace

httpd::Middleware client_update_middleware(std::optional<config::ClientUpdateConfig> cfg) {
  auto section = std::make_shared<const std::optional<config::ClientUpdateConfig>>(std::move(cfg));
  // Not a coroutine: the gate decides before the rest of the chain runs and has nothing to do
  // after it, so the chain's next step is handed back as it is (one frame less per request).
  // The 426 aborts the response, and next() then runs nothing.
  return [section](httpd::Request& req, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
    if (!*section || should_skip_client_update_check(req.path())) return next();
    std::string app = platform::to_lower(platform::trim_space(req.header("X-Tovrin-Client-App")));
    const std::string_view version = platform::trim_space(req.header("X-Tovrin-Client-Version"));
    const config::ClientUpdatePolicy* policy =
        app.empty() || version.empty() ? nullptr : policy_for_client_app(**section, app);
    if (policy && !platform::trim_space(policy->min_supported_version).empty() &&
        compare_versions(version, policy->min_supported_version) < 0) {
      answer_update_required(res, *policy, std::move(app), version);
    }
    return next();
  };
}

}  // namespace malvoss::api::middleware
