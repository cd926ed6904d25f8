// Managed connector credentials: named handlers that obtain a member's credentials for a managed
// MCP channel. An HTTP provider asks a deployment's credential endpoint ("managed-credentials/v1");
// an API-key provider has the account edition issue a key. The registry is built once and only
// read afterwards; providers keep no state.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::adapter::account {
class APIKeyIssuer;
}
namespace malvoss::config {
struct ManagedCredentialProviderConfig;
}
namespace malvoss::platform::http {
class Client;
}

namespace malvoss::service::plugin {

namespace json = platform::json;
using platform::Context;
using platform::Result;

using CredentialValues = std::map<std::string, std::string>;

struct ManagedCredentialRequest {
  std::string connector_code;
  std::string connector_name;  // omitted when empty
  std::string purpose;
  static constexpr auto json_record() {
    using T = ManagedCredentialRequest;
    return json::record("ManagedCredentialRequest", json::field("connector_code", &T::connector_code),
                        json::field("connector_name", &T::connector_name, json::omitempty),
                        json::field("purpose", &T::purpose));
  }
};

class ManagedCredentialProvider {
 public:
  virtual ~ManagedCredentialProvider() = default;
  virtual Result<CredentialValues> resolve(const Context& ctx, const ManagedCredentialRequest& req) const = 0;
};

using ProviderMap = std::map<std::string, std::shared_ptr<const ManagedCredentialProvider>>;

class ManagedCredentialService {
 public:
  // Names trimmed and lower-cased; a blank name or a null provider is not kept.
  explicit ManagedCredentialService(const ProviderMap& providers);

  bool can_resolve(std::string_view handler) const;
  // The handler's values: non-empty, with non-blank names and non-empty values.
  Result<CredentialValues> resolve(const Context& ctx, std::string_view handler, std::string_view connector_code,
                                   std::string_view connector_name, std::string_view purpose) const;

 private:
  ProviderMap providers_;
};

// Null-safe forms for a plugin service without a registry.
bool can_resolve(const ManagedCredentialService* registry, std::string_view handler);
Result<CredentialValues> resolve_managed(const ManagedCredentialService* registry, const Context& ctx,
                                         std::string_view handler, std::string_view connector_code,
                                         std::string_view connector_name, std::string_view purpose);

// Settings of the HTTP provider's exchange.
struct HttpProviderOptions {
  platform::Duration timeout = std::chrono::seconds(10);  // the whole exchange
  std::size_t max_body = 64 * 1024;
};

// None when the endpoint or the service token is empty after trimming.
std::shared_ptr<const ManagedCredentialProvider> new_http_managed_credential_provider(
    std::string_view endpoint, std::string_view service_token, const HttpProviderOptions& options = {});

// Keys issued by the account edition, one value "api_key".
std::shared_ptr<const ManagedCredentialProvider> new_api_key_issuer_credential_provider(
    std::shared_ptr<const adapter::account::APIKeyIssuer> issuer);

// The server's registry: "quelbo" from the edition's issuer when there is one, then one HTTP
// provider per configured entry (service tokens expanded from `env`, the process environment when
// unset); an entry that yields no provider leaves its name without one.
std::shared_ptr<const ManagedCredentialService> build_managed_credential_service(
    std::shared_ptr<const adapter::account::APIKeyIssuer> issuer,
    const std::map<std::string, config::ManagedCredentialProviderConfig>& entries,
    const std::function<std::optional<std::string>(std::string_view)>& env = {},
    const HttpProviderOptions& options = {});

}  // namespace malvoss::service::plugin
