/*
 * Builds and takes apart the state of an OAuth attempt, reduces provider errors to short codes,
 * and copies or redacts connector definitions. The functions keep no state of their own, and
 * failures come back as values. The authorisation flow hashes the whole state, id and secret
 * together, so a split state can't be checked by its secret alone.
 */
#include "service/plugin/connector_oauth.hpp"

#include "infra/providers/baidunetdisk/baidunetdisk.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::service::plugin {

namespace json = platform::json;
using platform::fail;

std::shared_ptr<const ConnectorOAuthManager> new_connector_oauth_manager(
    const infra::providers::baidunetdisk::ClientOptions& options) {
  return std::make_shared<const ConnectorOAuthManager>(infra::providers::baidunetdisk::Client(options),
                                                       platform::system_clock());
}

Result<std::string> random_oauth_secret() {
  auto bytes = platform::crypto::random_bytes(32);
  if (!bytes) return fail(platform::wrap(bytes.error(), "generate OAuth state"));
  return platform::base64::RawUrl.encode(*bytes);
}

std::string oauth_state_hash(std::string_view state) { return platform::crypto::sha256_hex(state); }

std::optional<std::pair<std::string, std::string>> split_oauth_state(std::string_view state) {
  // Searching from the right lets the id contain dots: "a.b.xyz" gives "a.b" and "xyz". The secret
  // has none.
  const auto dot = state.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == state.size()) return std::nullopt;
  return std::pair{std::string(state.substr(0, dot)), std::string(state.substr(dot + 1))};
}

std::string sanitize_oauth_error_code(std::string_view code) {
  std::string c = platform::to_lower(platform::trim_space(code));
  if (c.empty() || c.size() > 64) return "authorization_failed";
  // One bad character replaces the whole code, since dropping it could turn the code into a
  // different one.
  for (char ch : c) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return "authorization_failed";
  }
  return c;
}

std::string oauth_provider_error_code(const Error& err) {
  if (const auto* pe = err.as<infra::providers::baidunetdisk::ProviderError>()) return sanitize_oauth_error_code(pe->code);
  return "token_exchange_failed";
}

Result<definition::ConnectorDefinition> clone_connector_definition(const definition::ConnectorDefinition& d) {
  // The copy holds just what the JSON form carries.
  auto text = json::encode(d);
  if (!text) return fail(text.error());
  return json::decode<definition::ConnectorDefinition>(*text);
}

RedactedDefinition redact_connector_secrets(std::string_view raw) {
  auto decoded = definition::connector_from_definition(raw);
  if (!decoded) return {std::string(raw), decoded.error()};
  if (!*decoded) return {std::string(raw), std::nullopt};
  definition::ConnectorDefinition d = std::move(**decoded);
  // The auth type, OAuth status and attempt id stay readable; only the values and the state hash
  // go.
  d.auth.values.clear();
  if (d.auth.oauth) d.auth.oauth->state_hash.clear();
  auto text = json::encode(d);
  if (!text) return {std::string(raw), text.error()};
  return {std::move(*text), std::nullopt};
}

}  // namespace malvoss::service::plugin
