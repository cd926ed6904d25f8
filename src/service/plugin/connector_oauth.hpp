// The pieces of the OAuth connector flow that need no database: the state string (plugin public
// id, ".", a random secret) and its hash, the error codes recorded on a failed attempt, copies of
// connector definitions, and the view of a definition without its secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/providers/baidunetdisk/baidunetdisk.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/contract.hpp"

namespace malvoss::service::plugin {

// How long a started attempt's state may complete it.
inline constexpr auto kOAuthStateLifetime = std::chrono::minutes(10);

// What the OAuth connector flow needs from outside: the cloud drive's client and the clock.
class ConnectorOAuthManager {
 public:
  ConnectorOAuthManager(infra::providers::baidunetdisk::Client client, platform::Clock& clock)
      : client_(std::move(client)), clock_(clock) {}
  const infra::providers::baidunetdisk::Client& client() const noexcept { return client_; }
  platform::Clock& clock() const noexcept { return clock_; }

 private:
  infra::providers::baidunetdisk::Client client_;
  platform::Clock& clock_;
};

// What a refresh of an OAuth connector's tokens means for a run: whether its current revision may
// be used, whether a revision was written, and the failure (either flag may come with one).
struct OAuthRefreshResult {
  bool usable = false;
  bool changed = false;
  std::optional<Error> error;
};

// Makes sure an organisation's OAuth connector holds a token for a run. It works on the handle
// it is given: inside an open transaction it runs as a savepoint that commits or rolls back with
// it, and holds the connector's row lock (through the provider call) until that ends.
class ConnectorTokenRefresher {
 public:
  virtual ~ConnectorTokenRefresher() = default;
  virtual OAuthRefreshResult refresh_mcp_platform_oauth(const Context& ctx, const platform::sql::Db& db,
                                                        std::uint64_t org, std::string_view plugin_public_id) const = 0;
};

// The refresher over this manager (null: the default manager).
std::shared_ptr<const ConnectorTokenRefresher> new_connector_token_refresher(
    std::shared_ptr<const ConnectorOAuthManager> manager = nullptr);

// A provider refusal that only a new authorisation mends: "expired_token", "invalid_grant",
// "invalid_token" (trimmed, any case).
bool oauth_provider_requires_reauthorization(const Error& err);

// A token expiring within this much is refreshed before a run.
inline constexpr auto kOAuthRefreshMargin = std::chrono::minutes(10);

// A manager with a client of these options and the system clock.
std::shared_ptr<const ConnectorOAuthManager> new_connector_oauth_manager(
    const infra::providers::baidunetdisk::ClientOptions& options = {});

// 32 random bytes in unpadded URL-safe base64 (43 characters, never a "."); "generate OAuth
// state: <cause>" when the random source fails.
Result<std::string> random_oauth_secret();

// Lower-case hex SHA-256 of the whole state string.
std::string oauth_state_hash(std::string_view state);

// The plugin public id and secret of a state, split at its last "."; none when there is no ".",
// the "." comes first, or nothing follows it.
std::optional<std::pair<std::string, std::string>> split_oauth_state(std::string_view state);

// A provider's code trimmed and lower-cased when it is 1-64 bytes of [a-z0-9_-], else
// "authorization_failed".
std::string sanitize_oauth_error_code(std::string_view code);

// The sanitised code of a ProviderError in `err`'s chain, else "token_exchange_failed".
std::string oauth_provider_error_code(const Error& err);

// A deep copy through the JSON form.
Result<definition::ConnectorDefinition> clone_connector_definition(const definition::ConnectorDefinition& d);

struct RedactedDefinition {
  std::string definition;
  std::optional<Error> error;  // the decoding error when the definition came back as stored
};

// A stored definition without the auth values and the OAuth state hash. A definition that does
// not decode as a connector comes back as stored, with the decoding error (none for another
// schema).
RedactedDefinition redact_connector_secrets(std::string_view raw);

}  // namespace malvoss::service::plugin
