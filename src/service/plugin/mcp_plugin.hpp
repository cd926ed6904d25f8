// Custom MCP server plugins: the configuration check that turns a member's description into an
// "mcp/v1" definition, and the pieces the add, update and connection test share.
#pragma once

#include <string>

#include "service/plugin/contract.hpp"

namespace malvoss::service::plugin {

// Definitions may hold at most this many encoded bytes.
inline constexpr std::size_t kMaxMCPDefinitionBytes = 64 * 1024;

// Codes no member may take.
bool is_reserved_mcp_name(std::string_view code);

struct ValidatedMCPConfig {
  std::string definition;  // "mcp/v1", keys of maps sorted
  MCPPluginConfig config;  // normalised
};

// Normalises and checks `config` (invalid-configuration errors).
Result<ValidatedMCPConfig> validate_mcp_plugin_config(const MCPPluginConfig& config);

// The stdio rules; the result holds copies of the arguments and environment.
Result<MCPPluginConfig> validate_mcp_stdio_config(const MCPPluginConfig& config);

// A storage error that says the organisation already has a plugin of that identity.
bool is_plugin_identity_conflict(const Error& err);

}  // namespace malvoss::service::plugin
