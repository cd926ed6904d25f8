// MCP channels and the connection rules they share with custom MCP servers: the channel
// normaliser (a bad channel is dropped with a warning, never failed), the authorization
// configuration rules, the URL and header checks, the name patterns, and the invalid-configuration
// error every MCP operation of the catalogue answers with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/providers/baidunetdisk/baidunetdisk.hpp"
#include "platform/base/error.hpp"
#include "platform/text/regex.hpp"
#include "service/plugin/contract.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::plugin {

// Channel codes and custom MCP codes: a lower-case letter, then up to 63 of [a-z0-9._-].
const platform::Regex& mcp_code_pattern();
// HTTP header names: one or more token characters.
const platform::Regex& header_name_pattern();
// Environment names, field keys, bare binding references.
const platform::Regex& env_name_pattern();

// "invalid plugin config: <message>", matching ErrInvalidPluginConfig.
Error invalid_mcp_config(std::string_view message);

// Whether any header name, trimmed, equals `name` without regard to case.
bool has_mcp_header(const std::map<std::string, std::string>& headers, std::string_view name);

// The URL and header rules of a remote MCP server (invalid-configuration errors).
Status validate_mcp_connection(std::string_view url, const std::map<std::string, std::string>& headers);

// The cloud drive's OAuth application settings.
using OAuthAppConfig = infra::providers::baidunetdisk::AppConfig;

// The settings of an OAuth channel, trimmed and checked by the cloud-drive client's rules.
Result<OAuthAppConfig> baidu_oauth_app_config(const types::MCPChannel& channel);

// The authorization configuration rules of a (normalised) channel; plain errors.
Status validate_channel_auth_config(const types::MCPChannel& channel, bool require_oauth_app_config);

// A normalised copy of `channel`, or none (with a warning in the log) when it breaks a rule.
// A null channel gives none without a log line. The input is left unchanged.
std::optional<types::MCPChannel> normalize_mcp_channel(const types::MCPChannel* channel,
                                                       bool require_oauth_app_config);

}  // namespace malvoss::service::plugin
