// The global middleware of the server API, in the order the engine installs them:
//   cors → caller_middleware → response_request_id → client_update_middleware → logger → recovery
// plus require_caller_org, the guard of the organisation-required group.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/account/token_parser.hpp"
#include "config/server.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "platform/json/json_record.hpp"
#include "types/caller.hpp"

namespace malvoss::core::metrics {
class EasyMetrics;
}

namespace malvoss::api::middleware {

namespace httpd = platform::httpd;

// An environment lookup ("" when unset); the process environment by default.
using EnvLookup = std::function<std::string(std::string_view)>;
std::string process_env(std::string_view name);

// ---- CORS ----

// Trailing "/" and white space dropped; a URL with a scheme and a host gives
// "<scheme>://<host>" in lower case without the scheme's default port; anything else its
// lower-cased text.
std::string normalize_origin(std::string_view origin);
// `origins`, then MALVOSS_CORS_ALLOWED_ORIGINS split on ",", then MALVOSS_PUBLIC_URL, each
// normalised; empty results left out.
std::vector<std::string> build_allowed_origins(const std::vector<std::string>& origins,
                                               const EnvLookup& env = process_env);
// Requests with a foreign Origin that is not allowed end with a bare 403; allowed preflights
// end with 204; other allowed requests get the credentialed CORS headers and go on.
httpd::Middleware cors(const std::vector<std::string>& origins, const EnvLookup& env = process_env);

// ---- caller ----

struct CallerOptions {
  // Limit of each token parse.
  std::chrono::milliseconds parse_timeout{5000};
  // The development caller's switches, read on every request; empty: the process environment.
  EnvLookup env;
};

// "Bearer <token>" (exactly so) gives the token trimmed; anything else the whole value trimmed.
std::string extract_token_from_header(std::string_view value);
// The unverified payload's "aud" is the string "worker".
bool is_worker_token(std::string_view token);
// MALVOSS_DEV_ALLOW_UNAUTH is true, MALVOSS_ENV is not production, and the request comes from a
// loopback peer, straight (no forwarding header) and to a loopback Host.
bool dev_unauth_allowed(const httpd::Request& req, const EnvLookup& env = process_env);

struct ParsedCaller {
  types::Caller caller;
  std::string token;
};
// Who is calling; the token parser runs on `pool`. `parser` must outlive the call.
platform::Awaitable<ParsedCaller> parse_caller_from_request(httpd::Request& req,
                                                            const std::shared_ptr<const adapter::account::TokenParser>& parser,
                                                            platform::BlockingPool& pool, const CallerOptions& opts);

// Fixes the request id ("X-Request-ID" as sent, else a fresh 32-hex id), the trace and the
// caller, in the request's store and Context, the request logger's `req_id` and the response
// header "X-Request-ID". Never ends a request.
httpd::Middleware caller_middleware(std::shared_ptr<const adapter::account::TokenParser> parser,
                                    platform::BlockingPool& pool, CallerOptions opts = {});

// Goes on only for an authenticated caller with an organisation; else 401 / 40101
// "not authenticated".
httpd::Middleware require_caller_org();

// ---- request id and access log ----

// Splices `req_id` into every JSON object answer written in one piece.
httpd::Middleware response_request_id();

struct LoggerOptions {
  // nullptr: the process's metrics.
  core::metrics::EasyMetrics* metrics = nullptr;
  // Distinct `uri` label values kept; later paths are counted under "other".
  std::size_t max_uri_values = 1024;
};
// The access log line and the latency sample after the rest of the chain; routes whose
// pattern ends with a skip suffix (either parameter notation) get neither.
httpd::Middleware logger(std::vector<std::string> skip_suffixes, LoggerOptions opts = {});
namespace detail {
// The access line's latency: seconds with three decimals, as to_chars(fixed, 3) writes
// `seconds`, which is `ns` / 1e9 (exposed for tests).
std::string_view latency_text(char (&buf)[32], std::int64_t ns, double seconds);
}  // namespace detail

// ---- client update ----

std::int64_t leading_int(std::string_view part);
std::vector<std::int64_t> split_version(std::string_view version);
int compare_versions(std::string_view left, std::string_view right);
bool should_skip_client_update_check(std::string_view path);
const config::ClientUpdatePolicy* policy_for_client_app(const config::ClientUpdateConfig& cfg, std::string_view app);
std::string update_required_message(const config::ClientUpdatePolicy& policy);

inline constexpr std::string_view kDefaultUpdateMessage = "当前客户端版本过低，请更新后继续使用";

// Views of the report's own fields and of the settings: both outlive the answer's encoding.
struct ClientVersionReportResponse {
  bool force_update = false;
  std::string_view app;
  std::string_view current_version;
  const platform::json::QuotedText* min_supported_version = nullptr;
  const platform::json::QuotedText* latest_version = nullptr;
  const platform::json::QuotedText* update_url = nullptr;
  const platform::json::QuotedText* message = nullptr;
  static constexpr auto json_record() {
    using T = ClientVersionReportResponse;
    namespace json = platform::json;
    return json::record("ClientVersionReportResponse", json::field("force_update", &T::force_update),
                        json::field("app", &T::app, json::omitempty),
                        json::field("current_version", &T::current_version, json::omitempty),
                        json::field("min_supported_version", &T::min_supported_version, json::omitempty),
                        json::field("latest_version", &T::latest_version, json::omitempty),
                        json::field("update_url", &T::update_url, json::omitempty),
                        json::field("message", &T::message, json::omitempty));
  }
};

// The version report's answers. The settings' texts are quoted for JSON once, here, when the
// routes are set up: every report writes the same bytes.
class ClientUpdateReport {
 public:
  explicit ClientUpdateReport(const std::optional<config::ClientUpdateConfig>& cfg);
  // The answer views this report, `app` and `version`: keep them until it is encoded.
  ClientVersionReportResponse evaluate(std::string_view app, std::string_view version) const;

 private:
  struct Policy {
    explicit Policy(const config::ClientUpdatePolicy& p);
    platform::json::QuotedText min_supported_version;
    platform::json::QuotedText latest_version;
    platform::json::QuotedText update_url;
    platform::json::QuotedText message;  // kDefaultUpdateMessage when the settings have none
  };
  std::optional<Policy> web_;
  std::optional<Policy> desktop_;
};

// 426 / 42601 with the update data for a "web" or "desktop" client older than its minimum.
httpd::Middleware client_update_middleware(std::optional<config::ClientUpdateConfig> cfg);

}  // namespace malvoss::api::middleware
