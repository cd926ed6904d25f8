// What a run's MCP plugin snapshots give the runtime: the MCP servers it registers with its
// coding agent, and the connector credentials bound to environment variables for connector
// skill scripts (behind an allow-list, so a connector never overrides the worker's own ones).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"

namespace malvoss::worker::agentrun {

// The code of the worker's own MCP server; no snapshot may use it.
inline constexpr std::string_view kReservedMCPCode = "tovrin";

// "claude", "codex" or "opencode", trimmed and in any case.
bool runtime_supports_mcp_connectors(std::string_view runtime_kind);

std::size_t count_mcp_plugin_snapshots(const std::vector<domain::PluginSnapshot>& snapshots);

// The usable servers, sorted by lower-cased name; each unusable snapshot is a warning.
std::vector<agent::MCPServerConfig> prepare_mcp_servers(const platform::Context& ctx,
                                                        const std::vector<domain::PluginSnapshot>& snapshots);

platform::Result<agent::MCPServerConfig> mcp_server_config_from_plugin_snapshot(const domain::PluginSnapshot& s);

// One log line: "name[transport,auth=present|none,host=…]" per server, joined by blanks. No
// credential is written.
std::string describe_connector_mcp(const std::vector<agent::MCPServerConfig>& servers);

// "NAME=value" entries in byte order of the names; a connector with one bad entry adds none.
std::vector<std::string> prepare_connector_runtime_env(const platform::Context& ctx,
                                                       const std::vector<domain::PluginSnapshot>& snapshots);

bool connector_runtime_env_allowed(std::string_view name);

}  // namespace malvoss::worker::agentrun
