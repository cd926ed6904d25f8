/*
 * Turns a stored system template into the definition of one member's connector. The channel is
 * looked up and normalized first; the template is then loaded by the channel's code, filled with
 * the member's values, encoded and validated. The id of the template revision used travels with
 * the result, so a connector can be traced to its source. Nothing here writes to the database.
 */
#include "service/plugin/connector_template.hpp"

#include <fmt/format.h>

#include "infra/db/mcp_channel_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "service/plugin/mcp_channel.hpp"
#include "service/plugin/service.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;

// The same three inputs give the same code each time, so a member's connector for a channel can be
// found again. The colons keep neighbouring numbers apart: 1 and 23 hash "1:23:", while 12 and 3
// hash "12:3:".
std::string platform_plugin_code(std::uint64_t org, std::uint64_t uin, std::string_view channel) {
  const std::string digest = platform::crypto::sha256_hex(fmt::format("{}:{}:{}", org, uin, channel));
  return fmt::format("{}-{}", channel, std::string_view(digest).substr(0, 32));
}

Result<std::string> instantiate_system_connector_definition(const definition::ConnectorDefinition* tmpl,
                                                            const std::map<std::string, std::string>* values) {
  if (!tmpl) return std::unexpected(invalid_mcp_config("connector template definition is invalid"));
  definition::ConnectorDefinition out = *tmpl;
  // Replaces the values instead of merging them, so nothing the template held under `values`
  // reaches the member's connector.
  out.auth.values = values ? *values : std::map<std::string, std::string>{};
  auto encoded = json::encode(out);  // std::map members are written in key order
  if (!encoded) return std::unexpected(encoded.error());
  // The template was validated without credentials, so the filled definition is checked again.
  if (auto st = definition::validate_plugin_definition(kKindMCP, *encoded); !st) return std::unexpected(st.error());
  return encoded;
}

Result<std::optional<types::MCPChannel>> PluginServiceImpl::get_supported_mcp_channel(const Context& ctx,
                                                                                   std::string_view code) const {
  auto channel = db::get_active_mcp_channel_by_channel(ctx, db, code);
  if (!channel) return std::unexpected(channel.error());
  // An unknown or inactive code is an empty result and not an error, which leaves the answer to
  // the caller.
  if (!*channel) return std::optional<types::MCPChannel>{};
  return normalize_mcp_channel(&**channel, true);
}

Result<SystemConnectorTemplate> PluginServiceImpl::load_system_connector_template(
    const Context& ctx, const types::MCPChannel& channel) const {
  auto plugin = db::get_system_plugin_by_code(ctx, db, kKindMCP, channel.channel);
  if (!plugin) return std::unexpected(plugin.error());
  // Missing, wrong origin and not active share one error, so the caller cannot tell which of them
  // applied.
  if (!*plugin || (*plugin)->origin != kOriginBuiltinConnector || (*plugin)->status != kStatusActive)
    return std::unexpected(invalid_mcp_config("connector template is not available"));
  auto revision = db::get_current_plugin_revision(ctx, db, &**plugin);
  if (!revision) return std::unexpected(revision.error());
  if (!*revision) return std::unexpected(invalid_mcp_config("connector template has no published revision"));
  auto decoded = definition::connector_from_definition((*revision)->definition.text);
  if (!decoded || !*decoded) return std::unexpected(invalid_mcp_config("connector template definition is invalid"));
  return SystemConnectorTemplate{std::move(**decoded), std::move(**revision)};
}

// Loading and filling happen in one call, so the revision id returned belongs to the definition
// that was used.
Result<InstantiatedConnector> PluginServiceImpl::instantiate_system_connector_template(
    const Context& ctx, const types::MCPChannel& channel, const std::map<std::string, std::string>* values) const {
  auto tmpl = load_system_connector_template(ctx, channel);
  if (!tmpl) return std::unexpected(tmpl.error());
  auto definition = instantiate_system_connector_definition(&tmpl->definition, values);
  if (!definition) return std::unexpected(definition.error());
  return InstantiatedConnector{std::move(*definition), tmpl->revision.id};
}

}  // namespace malvoss::service::plugin
