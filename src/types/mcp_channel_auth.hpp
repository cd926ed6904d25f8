// Where a connector's credential values go: each map takes a target name to a binding
// expression (a credential name or a "{{name}}" template, service/mcp_connector_binding.hpp).
#pragma once

#include <map>
#include <string>

#include "platform/json/json_record.hpp"

namespace malvoss::types {

namespace json = platform::json;

struct MCPChannelAuthBindings {
  std::map<std::string, std::string> skill_env;    // environment of the connector's skill
  std::map<std::string, std::string> mcp_headers;  // request headers to the MCP server
  std::map<std::string, std::string> mcp_env;      // environment of an MCP server process
  std::map<std::string, std::string> mcp_query;    // query parameters added to the MCP URL

  bool empty() const { return skill_env.empty() && mcp_headers.empty() && mcp_env.empty() && mcp_query.empty(); }
  friend bool operator==(const MCPChannelAuthBindings&, const MCPChannelAuthBindings&) = default;
  static constexpr auto json_record() {
    using T = MCPChannelAuthBindings;
    return json::record("MCPChannelAuthBindings", json::field("skill_env", &T::skill_env, json::omitempty),
                        json::field("mcp_headers", &T::mcp_headers, json::omitempty),
                        json::field("mcp_env", &T::mcp_env, json::omitempty),
                        json::field("mcp_query", &T::mcp_query, json::omitempty));
  }
};

}  // namespace malvoss::types
