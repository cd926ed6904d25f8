// What connecting a platform shares, whatever the auth type: the supported channel lookup, the
// connector code of one member's connector for a channel, and the system connector template
// loaded and filled with the member's credential values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "service/definition/plugin_definition.hpp"
#include "service/plugin/contract.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::plugin {

// "<channel>-" and the first 16 bytes of SHA-256("<org>:<uin>:<channel>") in lower-case hex.
std::string platform_plugin_code(std::uint64_t org, std::uint64_t uin, std::string_view channel);

struct SystemConnectorTemplate {
  definition::ConnectorDefinition definition;
  types::PluginRevision revision;
};

// The template's definition with `values` as its credentials (none: no `values` member), encoded
// with sorted keys and accepted by the "mcp" definition check.
Result<std::string> instantiate_system_connector_definition(const definition::ConnectorDefinition* tmpl,
                                                            const std::map<std::string, std::string>* values);

struct InstantiatedConnector {
  std::string definition;
  std::uint64_t template_revision_id = 0;  // the connector revision's source
};

}  // namespace malvoss::service::plugin
