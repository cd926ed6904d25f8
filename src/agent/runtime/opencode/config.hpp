// What OpenCode is given for one run: the configuration document (one model provider, the tool
// permissions, the agents, the MCP servers and the skills folder) handed over in
// OPENCODE_CONFIG_CONTENT, the switches beside it, the database and configuration directory in
// the runtime's data directory, and the redacted copy of the document for the debug log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "platform/base/error.hpp"

namespace malvoss::agent::runtime::opencode {

using platform::Result;

inline constexpr std::string_view kProviderID = "tovrin-provider";
inline constexpr std::string_view kProviderNpm = "@ai-sdk/openai-compatible";
inline constexpr std::string_view kBuildPrompt = "Follow the system instructions supplied with each task.";
inline constexpr std::string_view kDefaultModelID = "default";
inline constexpr std::int64_t kDefaultContextLimit = 200000;
inline constexpr std::int64_t kDefaultOutputLimit = 16384;
// An unnamed MCP server's key in the document.
inline constexpr std::string_view kUnnamedMCPServer = "tovrin";
inline constexpr std::string_view kDatabaseFile = "opencode.db";
// What the debug log shows of a document that cannot be parsed or redacted.
inline constexpr std::string_view kConfigNotShown = "<not shown>";

struct ConfigDocument;
// Changes the document after it is built; applied in the order given.
using ConfigOption = std::function<void(ConfigDocument&)>;

// The document as compact JSON. Error: "marshal config content: <cause>".
Result<std::string> build_config_content(const std::vector<MCPServerConfig>& servers, std::string_view skill_dir,
                                         const std::vector<ConfigOption>& options, const ModelConfig& model);

// Whether a header whose trimmed name equals `name` ignoring case exists.
bool has_header(const std::map<std::string, std::string>& headers, std::string_view name);

// The data directory (trimmed) created owner-only with its parents, and "opencode.db" in it;
// an empty path for a blank directory. Error: "create opencode data directory <dir>: <cause>".
Result<std::string> ensure_opencode_db_path(std::string_view data_dir);

// The OPENCODE entries of the program's environment, in order: the document, the four
// switches, then the database and the configuration directory when the data directory is set.
std::vector<std::string> opencode_env(std::string_view content, std::string_view db_path, std::string_view data_dir);

// The document for the log: provider keys deleted, header and MCP environment values and URL
// credentials masked, keys sorted at every level. A text that cannot be parsed as an object
// or encoded again gives kConfigNotShown, never the text itself.
std::string sanitize_config_content(std::string_view content);
// The password of the URL's user information and every sensitive query value replaced by
// "***" (the query then encoded again, sorted); a URL that does not parse comes back as it is.
std::string redact_url_credentials(std::string_view raw);
// "-" read as "_", lower-cased: one of key, token, apikey, secret, api_key, password,
// access_token, or holding "token" or "secret".
bool is_sensitive_query_key(std::string_view name);

}  // namespace malvoss::agent::runtime::opencode
