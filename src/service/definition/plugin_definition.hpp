// Plugin definition documents: the JSON every plugin revision carries, tagged by `schema`.
// A skill ("skill/v1") is a package or a GitHub source, a workflow ("workflow/v1") carries its
// definition untouched, an MCP plugin is either a server ("mcp/v1") or a connector
// ("connector/v1": a skill and/or a server plus credentials and the bindings that place them).
//
// The decoders only decode: a stdio server's command, arguments and environment stay separate
// values for the process runner and are never joined into a shell line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"
#include "types/mcp_channel_auth.hpp"

namespace malvoss::service::definition {

namespace json = platform::json;

inline constexpr std::string_view kPluginKindSkill = "skill";
inline constexpr std::string_view kPluginKindWorkflow = "workflow";
inline constexpr std::string_view kPluginKindMCP = "mcp";

inline constexpr std::string_view kSchemaSkillV1 = "skill/v1";
inline constexpr std::string_view kSchemaWorkflowV1 = "workflow/v1";
inline constexpr std::string_view kSchemaMCPV1 = "mcp/v1";
inline constexpr std::string_view kSchemaConnectorV1 = "connector/v1";

inline constexpr std::string_view kMCPTransportHTTP = "http";
inline constexpr std::string_view kMCPTransportSSE = "sse";
inline constexpr std::string_view kMCPTransportStdio = "stdio";

inline constexpr std::string_view kConnectorModeHybrid = "hybrid";
inline constexpr std::string_view kConnectorModeMCPOnly = "mcp_only";
inline constexpr std::string_view kConnectorModeSkillOnly = "skill_only";

inline constexpr std::string_view kConnectorAuthOAuth = "oauth";
inline constexpr std::string_view kOAuthStatusPending = "pending";
inline constexpr std::string_view kOAuthStatusExchanging = "exchanging";
inline constexpr std::string_view kOAuthStatusActive = "active";
inline constexpr std::string_view kOAuthStatusFailed = "failed";
inline constexpr std::string_view kOAuthStatusReauthorizationRequired = "reauthorization_required";

// An uploaded skill package (zip).
struct ArtifactDefinition {
  std::string file_upload_id;  // public id of the file upload
  std::string sha256;          // hex
  std::int64_t size_bytes = 0;
  std::string content_type;

  friend bool operator==(const ArtifactDefinition&, const ArtifactDefinition&) = default;
  static constexpr auto json_record() {
    using T = ArtifactDefinition;
    return json::record("ArtifactDefinition", json::field("file_upload_id", &T::file_upload_id),
                        json::field("sha256", &T::sha256), json::field("size_bytes", &T::size_bytes),
                        json::field("content_type", &T::content_type));
  }
};

struct SkillSourceDefinition {
  std::string type;  // "github", any case
  std::string url;

  static constexpr auto json_record() {
    using T = SkillSourceDefinition;
    return json::record("SkillSourceDefinition", json::field("type", &T::type), json::field("url", &T::url));
  }
};

struct SkillDefinition {
  std::string schema;
  std::optional<ArtifactDefinition> artifact;
  std::optional<SkillSourceDefinition> source;

  static constexpr auto json_record() {
    using T = SkillDefinition;
    return json::record("skillDefinition", json::field("schema", &T::schema),
                        json::field("artifact", &T::artifact, json::omitempty),
                        json::field("source", &T::source, json::omitempty));
  }
};

struct WorkflowDefinition {
  std::string schema;
  json::RawJson definition;  // the workflow itself, not interpreted here

  static constexpr auto json_record() {
    using T = WorkflowDefinition;
    return json::record("workflowDefinition", json::field("schema", &T::schema),
                        json::field("definition", &T::definition));
  }
};

// An MCP server: remote ("http", "sse": url, headers, bearer token) or a local process
// ("stdio": command, args, env).
struct MCPDefinition {
  std::string schema;
  std::string transport;
  std::string name;
  std::string provider;
  std::string url;
  std::string bearer_token;
  std::map<std::string, std::string> headers;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secret_refs;      // carried unchanged
  std::map<std::string, std::string> env_secret_refs;  // carried unchanged

  friend bool operator==(const MCPDefinition&, const MCPDefinition&) = default;
  static constexpr auto json_record() {
    using T = MCPDefinition;
    constexpr unsigned o = json::omitempty;
    return json::record("MCPDefinition", json::field("schema", &T::schema), json::field("transport", &T::transport),
                        json::field("name", &T::name), json::field("provider", &T::provider, o),
                        json::field("url", &T::url, o), json::field("bearer_token", &T::bearer_token, o),
                        json::field("headers", &T::headers, o), json::field("command", &T::command, o),
                        json::field("args", &T::args, o), json::field("env", &T::env, o),
                        json::field("secret_refs", &T::secret_refs, o),
                        json::field("env_secret_refs", &T::env_secret_refs, o));
  }
};

struct ConnectorOAuthDefinition {
  std::string status;
  std::string attempt_id;
  std::string state_hash;
  platform::TimePoint state_expires_at = platform::kZeroTime;
  platform::TimePoint token_expires_at = platform::kZeroTime;
  std::vector<std::string> scopes;
  std::string external_account_id;
  std::string display_name;
  std::string error_code;

  static constexpr auto json_record() {
    using T = ConnectorOAuthDefinition;
    constexpr unsigned o = json::omitempty;
    return json::record("ConnectorOAuthDefinition", json::field("status", &T::status),
                        json::field("attempt_id", &T::attempt_id, o), json::field("state_hash", &T::state_hash, o),
                        json::field("state_expires_at", &T::state_expires_at),
                        json::field("token_expires_at", &T::token_expires_at), json::field("scopes", &T::scopes, o),
                        json::field("external_account_id", &T::external_account_id, o),
                        json::field("display_name", &T::display_name, o),
                        json::field("error_code", &T::error_code, o));
  }
};

struct ConnectorAuthDefinition {
  std::string type;                            // "oauth" for OAuth connectors
  std::map<std::string, std::string> values;   // credential name → value
  types::MCPChannelAuthBindings bindings;      // always written ({} when empty)
  std::optional<ConnectorOAuthDefinition> oauth;

  static constexpr auto json_record() {
    using T = ConnectorAuthDefinition;
    return json::record("ConnectorAuthDefinition", json::field("type", &T::type),
                        json::field("values", &T::values, json::omitempty), json::field("bindings", &T::bindings),
                        json::field("oauth", &T::oauth, json::omitempty));
  }
};

struct ConnectorSkillDefinition {
  std::string code;
  std::int64_t revision = 0;
  std::optional<ArtifactDefinition> artifact;

  static constexpr auto json_record() {
    using T = ConnectorSkillDefinition;
    return json::record("ConnectorSkillDefinition", json::field("code", &T::code),
                        json::field("revision", &T::revision), json::field("artifact", &T::artifact));
  }
};

struct ConnectorDefinition {
  std::string schema;
  std::string channel;  // MCP channel code
  std::string mode;     // "hybrid", "mcp_only", "skill_only"
  ConnectorAuthDefinition auth;
  std::optional<ConnectorSkillDefinition> skill;
  std::optional<MCPDefinition> mcp;

  static constexpr auto json_record() {
    using T = ConnectorDefinition;
    return json::record("ConnectorDefinition", json::field("schema", &T::schema),
                        json::field("channel", &T::channel), json::field("mode", &T::mode),
                        json::field("auth", &T::auth), json::field("skill", &T::skill, json::omitempty),
                        json::field("mcp", &T::mcp, json::omitempty));
  }
};

// Checks a definition for a plugin kind ("skill", "workflow", "mcp"; trimmed, any case).
platform::Status validate_plugin_definition(std::string_view kind, std::string_view raw);

// The MCP server of an "mcp/v1" document, or of a "connector/v1" document with its credential
// bindings applied. None for a connector without a server, or an OAuth connector that is not
// yet active.
platform::Result<std::optional<MCPDefinition>> mcp_from_definition(std::string_view raw);

// The decoded connector of a "connector/v1" document; none for any other schema.
platform::Result<std::optional<ConnectorDefinition>> connector_from_definition(std::string_view raw);

// The package of a skill definition; none for other kinds and for GitHub-sourced skills.
platform::Result<std::optional<ArtifactDefinition>> artifact_from_definition(std::string_view kind,
                                                                            std::string_view raw);

// Whether plugins of this kind are downloadable bundles (skills).
bool is_bundle_definition(std::string_view kind);

}  // namespace malvoss::service::definition
