// Environments and MCP bridge arguments for agent programs.
//
// An environment is built as a map from name to value (names compared exactly, case included)
// and produced as "NAME=value" entries sorted by name in byte order. Entries without "=" or
// with a blank name are skipped; map pairs with a blank name or an empty value are skipped, so a
// map adds and replaces names but never removes one.
//
// A remote MCP server reaches a program through `npx -y mcp-remote <url> [--transport sse-only]`
// plus the header arguments below; header values travel in that command's environment, never on
// its command line.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"

namespace malvoss::agent::runtime::process {

using EnvMap = std::map<std::string, std::string>;

// This process's environment, less its own MALVOSS_ entries (its tokens never reach the agent
// programs nor the commands they run), then `extra`.
std::vector<std::string> build_base_env(const EnvMap& extra = {});

// `base`, then `extra` entries, then the `model` map: the model map wins over the extra entries,
// both win over the base.
std::vector<std::string> build_run_env(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                       const EnvMap& model = {});

// The server's headers, plus "Authorization: Bearer <token>" when it has a bearer token and no
// header named authorization in any case.
EnvMap effective_headers(const MCPServerConfig& server);

// True for a server with a URL whose transport is "sse" in any case.
bool needs_sse_bridge(const MCPServerConfig& server);

// MALVOSS_MCP_HEADER_<HEADER>_<SERVER>_<8 hex digits>: both names upper-cased with every
// character outside A-Z and 0-9 replaced by "_" and "_" stripped from the ends, the server part
// cut to 24 characters, the digits the first four bytes of SHA-256 of the server name as
// configured (so names alike after the cut still differ).
std::string mcp_header_env_name(std::string_view header, std::string_view server_name);

struct HeaderArgs {
  std::vector<std::string> args;  // "--header", "<Name>:${<ENV>}", ... in header-name order
  EnvMap env;                     // <ENV> → the header's value
};
HeaderArgs build_mcp_remote_header_args(const MCPServerConfig& server);

// The header variables of every server with a URL, as sorted "NAME=value" entries.
std::vector<std::string> build_mcp_remote_header_env_for_url(const std::vector<MCPServerConfig>& servers);

// One log text naming each server's transport, host and header names, never header values:
// `fs[stdio,auth=none] web[sse,host=mcp.example.com:8443,auth=Authorization]`.
std::string describe_mcp_servers(const std::vector<MCPServerConfig>& servers);

}  // namespace malvoss::agent::runtime::process
