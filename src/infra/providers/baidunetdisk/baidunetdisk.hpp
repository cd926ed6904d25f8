// The cloud drive's OAuth 2.0 client: the only code that talks to the provider's OAuth service.
// It builds authorize URLs, exchanges authorisation codes and refreshes tokens, turning answers
// into a TokenSet or a ProviderError. It keeps no state between calls; one instance serves
// concurrent callers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::infra::providers::baidunetdisk {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// The provider's OAuth host when none is configured.
inline constexpr std::string_view kDefaultOAuthHost = "https://openapi.baidu.com";
inline constexpr std::string_view kAuthorizePath = "/oauth/2.0/authorize";
inline constexpr std::string_view kTokenPath = "/oauth/2.0/token";

// The OAuth application's settings, passed on every call.
struct AppConfig {
  std::string app_key;
  std::string secret_key;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};

struct TokenSet {
  std::string access_token;   // trimmed, never empty
  std::string refresh_token;  // trimmed; may be empty (the caller keeps its old one)
  std::chrono::seconds expires_in{};  // always positive
  std::vector<std::string> scopes;    // granted; the configured ones when the answer names none
};

// What the provider said: its error code, or "http_<status>". Found in an error chain with
// `err.as<ProviderError>()`; the message is "baidu oauth request failed: <code>".
struct ProviderError {
  std::string code;
};

struct ClientOptions {
  std::string oauth_host = std::string(kDefaultOAuthHost);  // scheme and host, no path
  std::string ca_file;  // PEM roots replacing the system's; empty: system roots
};

class Client {
 public:
  // Endpoints are the host plus the authorize and token paths. Requests are bounded to 10 s
  // whole, follow at most 10 redirects and read at most 1 MiB of an answer.
  explicit Client(const ClientOptions& options = {});

  // The URL to send the browser to; no request is made. Values are used as given.
  Result<std::string> authorization_url(std::string_view state, const AppConfig& cfg) const;
  Result<TokenSet> exchange_code(const Context& ctx, std::string_view code, const AppConfig& cfg) const;
  Result<TokenSet> refresh(const Context& ctx, std::string_view refresh_token, const AppConfig& cfg) const;

  const std::string& authorize_endpoint() const noexcept { return authorize_url_; }
  const std::string& token_endpoint() const noexcept { return token_url_; }

 private:
  struct Http;
  std::shared_ptr<const Http> http_;
  std::string authorize_url_;
  std::string token_url_;
};

// Errors when the settings cannot work: credentials, then redirect URI, then scopes.
Status validate_config(const AppConfig& cfg);

// The ProviderError error for `code`.
Error provider_error(std::string code);

}  // namespace malvoss::infra::providers::baidunetdisk
