/*
 * Turns a handler name into the credential values a connector needs.
 * build_managed_credential_service assembles the registry once, from an optional key issuer and
 * the configured HTTP entries; afterwards it is only read. A lookup normalises the name, finds the
 * provider and calls its resolve, which either posts to an endpoint with the caller's bearer token
 * or asks the issuer for a key. Provider results pass one last check in
 * ManagedCredentialService::resolve, so the providers leave empty maps and blank pairs to it.
 * Failures come back as Result errors.
 */
#include "service/plugin/managed_credentials.hpp"

#include <fmt/format.h>

#include "adapter/account/edition.hpp"
#include "api/auth/identity.hpp"
#include "config/load.hpp"
#include "config/server.hpp"
#include "platform/http/http_client.hpp"
#include "platform/text/text.hpp"

namespace malvoss::service::plugin {

namespace http = platform::http;
using platform::Error;

namespace {

// Registration and lookup must both go through this, or a stored name could not be found again: "
// VAULT " and "Vault" both become "vault".
std::string handler_key(std::string_view name) { return platform::to_lower(platform::trim_space(name)); }

struct ManagedCredentialAnswerBody {
  std::string schema;
  CredentialValues values;
  static constexpr auto json_record() {
    using T = ManagedCredentialAnswerBody;
    return json::record("managedCredentialResponse", json::field("schema", &T::schema),
                        json::field("values", &T::values));
  }
};

struct ManagedCredentialAnswer {
  std::int64_t code = 0;
  ManagedCredentialAnswerBody response;
  static constexpr auto json_record() {
    using T = ManagedCredentialAnswer;
    return json::record("managedCredentialEnvelope", json::field("code", &T::code),
                        json::field("response", &T::response));
  }
};

// Exchanges the request for values at one fixed endpoint. resolve works only on locals and the
// members set at construction, so nothing carries over from one call to the next.
class HttpManagedCredentialProvider final : public ManagedCredentialProvider {
 public:
  HttpManagedCredentialProvider(std::string endpoint, std::string service_token, const HttpProviderOptions& options)
      : endpoint_(std::move(endpoint)), service_token_(std::move(service_token)), max_body_(options.max_body),
        client_([&] {
          http::ClientOptions o;
          o.timeout = options.timeout;
          o.max_redirects = 0;  // a redirect is the answer
          return o;
        }()) {}

  Result<CredentialValues> resolve(const Context& ctx, const ManagedCredentialRequest& req) const override {
    if (endpoint_.empty()) return platform::fail("managed credential endpoint is not configured");
    // The token belongs to the caller and comes from the context, not from configuration. Absent
    // and empty are treated alike, and both stop here before anything is sent.
    const std::string* token = ctx.value(api::auth::kTokenKey);
    if (!token || token->empty()) return platform::fail("authenticated session is required");
    auto body = json::encode(req);
    if (!body) return std::unexpected(platform::wrap(body.error(), "encode managed credential request"));
    // The parsed URL is thrown away; parsing serves only to report a malformed endpoint with its
    // cause, apart from the fixed text used for a failed exchange.
    if (auto u = platform::url::parse_url(endpoint_); !u)
      return std::unexpected(platform::wrap(u.error(), "create managed credential request"));

    http::Request r;
    r.method = "POST";
    r.url = endpoint_;
    // Two separate credentials travel with the request: the caller's session token here, and the
    // configured service token in the next header.
    r.headers.set("Authorization", "Bearer " + *token);
    r.headers.set("X-Tovrin-Credential-Token", service_token_);
    r.headers.set("Content-Type", "application/json");
    r.body = std::move(*body);

    // Only the first max_body bytes are read; a value cut there fails to decode.
    std::string received;
    bool capped = false;
    http::StreamHandlers handlers;
    handlers.on_data = [&](std::string_view chunk) {
      // received never grows past max_body_, so this subtraction cannot wrap. With a cap of 65536
      // and 65000 bytes held, a chunk of 1000 has room for 536: those are appended and false stops
      // the stream. A chunk that fills the room exactly stops it too.
      const std::size_t room = max_body_ - received.size();
      received.append(chunk.substr(0, room));
      capped = chunk.size() >= room;
      return !capped;
    };
    auto resp = client_.stream(ctx, r, handlers);
    if (!resp) return platform::fail("managed credential endpoint request failed");
    // Redirects are not followed, so a 302 ends up here as an ordinary non-200 status.
    if (resp->status != 200) return platform::fail(fmt::format("managed credential endpoint returned status {}", resp->status));

    json::DecodeOptions first;
    // Text after the first complete JSON value is ignored rather than failing the decode.
    first.first_value_only = true;
    auto answer = json::decode<ManagedCredentialAnswer>(received, first);
    if (!answer) return std::unexpected(platform::wrap(answer.error(), "decode managed credential response"));
    // Both conditions must hold: a zero code with another schema is refused as well. An empty
    // values map passes here and is caught by the service.
    if (answer->code != 0 || answer->response.schema != "managed-credentials/v1")
      return platform::fail("managed credential endpoint returned an invalid response");
    return std::move(answer->response.values);
  }

 private:
  std::string endpoint_;
  std::string service_token_;
  std::size_t max_body_;
  http::Client client_;
};

// Gets a key from the issuer on every resolve call; nothing is cached here, so two calls mean two
// create_api_key requests.
class APIKeyIssuerCredentialProvider final : public ManagedCredentialProvider {
 public:
  explicit APIKeyIssuerCredentialProvider(std::shared_ptr<const adapter::account::APIKeyIssuer> issuer)
      : issuer_(std::move(issuer)) {}

  Result<CredentialValues> resolve(const Context& ctx, const ManagedCredentialRequest& req) const override {
    if (!issuer_) return platform::fail("managed credential issuer returned no credential");
    adapter::account::CreateAPIKeyRequest key;
    // The code stands in for a missing name: code "quelbo" without a name gives "Dravenel quelbo
    // MCP".
    key.name = fmt::format("Dravenel {} MCP", req.connector_name.empty() ? req.connector_code : req.connector_name);
    key.purpose = req.purpose;
    key.resource_type = "mcp";
    auto issued = issuer_->create_api_key(ctx, key);
    if (!issued) return std::unexpected(platform::wrap(issued.error(), "issue managed connector credential"));
    if (issued->api_key.empty()) return platform::fail("managed credential issuer returned no credential");
    return CredentialValues{{"api_key", issued->api_key}};
  }

 private:
  std::shared_ptr<const adapter::account::APIKeyIssuer> issuer_;
};

}  // namespace

ManagedCredentialService::ManagedCredentialService(const ProviderMap& providers) {
  // Names that normalise to the same key overwrite each other in map order, so of "Vault" and
  // "vault" the second, which sorts later, is kept.
  for (const auto& [name, provider] : providers) {
    std::string key = handler_key(name);
    // Dropping null providers here is what lets resolve call through the pointer it finds without
    // testing it.
    if (key.empty() || !provider) continue;
    providers_[std::move(key)] = provider;
  }
}

// Tells only whether a provider is registered; it contacts nobody, so a later resolve can still
// fail.
bool ManagedCredentialService::can_resolve(std::string_view handler) const {
  return providers_.contains(handler_key(handler));
}

Result<CredentialValues> ManagedCredentialService::resolve(const Context& ctx, std::string_view handler,
                                                           std::string_view connector_code,
                                                           std::string_view connector_name,
                                                           std::string_view purpose) const {
  auto it = providers_.find(handler_key(handler));
  if (it == providers_.end()) return platform::fail("managed credential handler is unavailable");
  ManagedCredentialRequest req{std::string(connector_code), std::string(connector_name), std::string(purpose)};
  auto values = it->second->resolve(ctx, req);
  if (!values) return values;
  // These checks apply to any provider. A single bad pair rejects the whole result. Names are
  // trimmed before the test but values are not, so a value of one space is accepted.
  if (values->empty()) return platform::fail("managed credential provider returned no values");
  for (const auto& [name, value] : *values)
    if (platform::trim_space(name).empty() || value.empty())
      return platform::fail("managed credential provider returned an invalid value");
  return values;
}

bool can_resolve(const ManagedCredentialService* registry, std::string_view handler) {
  return registry && registry->can_resolve(handler);
}

Result<CredentialValues> resolve_managed(const ManagedCredentialService* registry, const Context& ctx,
                                         std::string_view handler, std::string_view connector_code,
                                         std::string_view connector_name, std::string_view purpose) {
  // Same message as for an unknown handler, so callers need not tell the two cases apart.
  if (!registry) return platform::fail("managed credential handler is unavailable");
  return registry->resolve(ctx, handler, connector_code, connector_name, purpose);
}

std::shared_ptr<const ManagedCredentialProvider> new_http_managed_credential_provider(
    std::string_view endpoint, std::string_view service_token, const HttpProviderOptions& options) {
  std::string e(platform::trim_space(endpoint));
  std::string t(platform::trim_space(service_token));
  // Null is the signal for an unusable entry; the builder stores it and the service constructor
  // then drops it.
  if (e.empty() || t.empty()) return nullptr;
  return std::make_shared<HttpManagedCredentialProvider>(std::move(e), std::move(t), options);
}

// Unlike the HTTP factory this returns a provider even for a null issuer; the failure then shows
// up in resolve.
std::shared_ptr<const ManagedCredentialProvider> new_api_key_issuer_credential_provider(
    std::shared_ptr<const adapter::account::APIKeyIssuer> issuer) {
  return std::make_shared<APIKeyIssuerCredentialProvider>(std::move(issuer));
}

std::shared_ptr<const ManagedCredentialService> build_managed_credential_service(
    std::shared_ptr<const adapter::account::APIKeyIssuer> issuer,
    const std::map<std::string, config::ManagedCredentialProviderConfig>& entries,
    const config::EnvLookup& env, const HttpProviderOptions& options) {
  ProviderMap providers;
  if (issuer) providers["quelbo"] = new_api_key_issuer_credential_provider(std::move(issuer));
  for (const auto& [name, entry] : entries) {
    // Expanded once, while building, so a later change of the variable does not reach an existing
    // registry.
    const std::string token = config::expand_env(entry.service_token, env);
    // Assigns even when the factory returns null. That is how an incomplete "quelbo" entry
    // displaces the issuer's provider, which must therefore be added before this loop.
    providers[handler_key(name)] = new_http_managed_credential_provider(entry.endpoint, token, options);
  }
  return std::make_shared<ManagedCredentialService>(providers);
}

}  // namespace malvoss::service::plugin
