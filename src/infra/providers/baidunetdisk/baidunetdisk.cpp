/*
 * Turns OAuth settings into an authorize URL, and codes or refresh tokens into token sets. Both
 * token calls check their own argument, fill in the parameters of their grant and hand over to one
 * request routine. That routine validates the settings, adds the credentials, sends a GET,
 * collects a capped body and decodes it. The URL builder shares the validation but touches no
 * network.
 */
#include "infra/providers/baidunetdisk/baidunetdisk.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::providers::baidunetdisk {

namespace {

namespace json = platform::json;
namespace url = platform::url;
using platform::fail;
using platform::trim_space;

constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;
// A longer body is cut here rather than refused, and then usually fails as broken JSON.
constexpr std::size_t kMaxAnswer = 1 << 20;

struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;
  // Kept as raw JSON text so that the number 60 and the string "60" stay distinguishable; only the
  // number is accepted.
  json::RawJson expires_in;
  std::string scope;
  std::string error;
  std::string error_description;
  static constexpr auto json_record() {
    return json::record("tokenResponse", json::field("access_token", &TokenAnswer::access_token),
                        json::field("refresh_token", &TokenAnswer::refresh_token),
                        json::field("expires_in", &TokenAnswer::expires_in), json::field("scope", &TokenAnswer::scope),
                        json::field("error", &TokenAnswer::error),
                        json::field("error_description", &TokenAnswer::error_description));
  }
};

// A positive lifetime from an integer JSON number; nothing else counts.
std::optional<std::int64_t> parse_lifetime(std::string_view text) {
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reads "1.5" as 1 and stops at the dot, so end shows the leftover; an overflow sets
  // ec, and "-5" parses but fails the sign test.
  if (ec != std::errc{} || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// Separators may repeat or stand at either end without giving empty items: " x, y ," yields x and
// y.
std::vector<std::string> split_scopes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find_first_of(", \t\r\n", i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Error plain(std::string_view message) { return Error::make(std::string(message)); }

}  // namespace

// Defined here so that the public header needs no HTTP client include; copies of a Client share
// one const instance.
struct Client::Http {
  platform::http::Client client;
};

Error provider_error(std::string code) {
  // Built before code is moved into the payload; the other way round the text could lose the code.
  std::string message = "baidu oauth request failed: " + code;
  return Error::with_payload(std::move(message), ProviderError{std::move(code)});
}

Status validate_config(const AppConfig& cfg) {
  if (trim_space(cfg.app_key).empty() || trim_space(cfg.secret_key).empty())
    return fail("baidu oauth application credentials are incomplete");
  auto redirect = url::parse_url(trim_space(cfg.redirect_uri));
  if (!redirect || redirect->host.empty() || (redirect->scheme != "http" && redirect->scheme != "https") ||
      redirect->user || !redirect->raw_query.empty() || redirect->force_query || !redirect->fragment.empty())
    return fail("baidu oauth redirect uri is invalid");
  if (cfg.scopes.empty()) return fail("baidu oauth scopes are required");
  return {};
}

Client::Client(const ClientOptions& options)
    : http_(std::make_shared<const Http>(Http{platform::http::Client(platform::http::ClientOptions{
          .timeout = kRequestTimeout, .max_redirects = kMaxRedirects, .ca_file = options.ca_file})})) {
  std::string host(trim_space(options.oauth_host));
  while (!host.empty() && host.back() == '/') host.pop_back();
  authorize_url_ = host + std::string(kAuthorizePath);
  token_url_ = host + std::string(kTokenPath);
}

Result<std::string> Client::authorization_url(std::string_view state, const AppConfig& cfg) const {
  if (auto ok = validate_config(cfg); !ok) return fail(ok.error());
  std::string scope;
  for (const auto& s : cfg.scopes) {
    if (!scope.empty()) scope += ',';
    scope += s;
  }
  url::Values q;
  q["response_type"] = {"code"};
  q["client_id"] = {cfg.app_key};
  q["redirect_uri"] = {cfg.redirect_uri};
  q["scope"] = {std::move(scope)};
  q["state"] = {std::string(state)};
  q["display"] = {"popup"};
  return authorize_url_ + "?" + url::encode_values(q);
}

namespace {

Result<TokenSet> request_token(const platform::http::Client& http, const std::string& token_url, const Context& ctx,
                               url::Values params, const AppConfig& cfg) {
  if (auto ok = validate_config(cfg); !ok) return fail(ok.error());
  params["client_id"] = {cfg.app_key};
  params["client_secret"] = {cfg.secret_key};
  // The query holds the client secret: no URL of these requests reaches an error text.
  auto target = url::parse_url(token_url);
  if (!target || target->host.empty()) return fail(plain("create baidu oauth request"));

  platform::http::Request req;
  req.method = "GET";
  req.url = token_url + "?" + url::encode_values(params);
  std::string body;
  // Tells a failure before any response head from one while reading the body.
  bool head_seen = false;
  const platform::http::StreamHandlers handlers{
      .on_response = [&](const platform::http::Response&) {
        head_seen = true;
        return true;
      },
      .on_data = [&](std::string_view chunk) {
        // Cannot go below zero, as body never exceeds the cap. With 1,048,570 bytes held, room is
        // 6: a 100-byte chunk adds 6 and the read ends.
        const std::size_t room = kMaxAnswer - body.size();
        body.append(chunk.substr(0, room));
        return body.size() < kMaxAnswer;  // cut at the cap; what was read is decoded
      }};
  auto resp = http.stream(ctx, req, handlers);
  if (!resp) {
    if (!head_seen) return fail(plain("execute baidu oauth request"));
    return fail(platform::wrap(resp.error(), "read baidu oauth response"));
  }

  auto answer = json::decode<TokenAnswer>(body);
  // Decoding comes before the status check, so a 500 with an HTML page is reported as a decode
  // failure, not as http_500.
  if (!answer) return fail(plain("decode baidu oauth response"));
  const std::string_view error_code = trim_space(answer->error);
  // An error field counts even with status 200, and its code wins over the status: a 400 naming
  // invalid_grant gives invalid_grant, a 500 naming nothing gives http_500.
  if (resp->status < 200 || resp->status > 299 || !error_code.empty()) {
    return fail(provider_error(error_code.empty() ? fmt::format("http_{}", resp->status) : std::string(error_code)));
  }
  const std::string_view expires = answer->expires_in.text;
  // An absent, null, quoted or negative value passes here and is refused below as incomplete.
  if (!expires.empty() && expires[0] != '"' && expires != "null" && expires[0] != '-' &&
      (expires[0] < '0' || expires[0] > '9'))
    return fail(plain("decode baidu oauth response"));  // not a number (true, {}, [])
  const auto lifetime = parse_lifetime(expires);
  const std::string_view access = trim_space(answer->access_token);
  if (!lifetime || access.empty()) return fail(plain("baidu oauth response is incomplete"));

  TokenSet out;
  out.access_token = std::string(access);
  out.refresh_token = std::string(trim_space(answer->refresh_token));
  out.expires_in = std::chrono::seconds(*lifetime);
  out.scopes = split_scopes(answer->scope);
  if (out.scopes.empty()) out.scopes = cfg.scopes;
  return out;
}

}  // namespace

Result<TokenSet> Client::exchange_code(const Context& ctx, std::string_view code, const AppConfig& cfg) const {
  if (trim_space(code).empty()) return fail(plain("authorization code is required"));
  url::Values params;
  params["grant_type"] = {"authorization_code"};
  params["code"] = {std::string(code)};
  // OAuth wants the same redirect URI here as in the authorize request.
  params["redirect_uri"] = {cfg.redirect_uri};
  return request_token(http_->client, token_url_, ctx, std::move(params), cfg);
}

// The settings check covers the redirect URI although this grant does not send it; the scopes
// serve as the fallback when the answer names none.
Result<TokenSet> Client::refresh(const Context& ctx, std::string_view refresh_token, const AppConfig& cfg) const {
  if (trim_space(refresh_token).empty()) return fail(plain("refresh token is required"));
  url::Values params;
  params["grant_type"] = {"refresh_token"};
  params["refresh_token"] = {std::string(refresh_token)};
  return request_token(http_->client, token_url_, ctx, std::move(params), cfg);
}

}  // namespace malvoss::infra::providers::baidunetdisk
