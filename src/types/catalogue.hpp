// Records of AI teammates (digital assistants with their prompt blocks, memories and prompt
// traces, teammate templates, worker deployments) and of the plugin catalogue (plugins,
// numbered revisions and their contents, project bindings, marketplace items, translations)
// with the MCP channels.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/mcp_channel_auth.hpp"
#include "types/work.hpp"

namespace malvoss::types {

// ---- JSON column types ----

// Expertise, tags, injected ids: NULL when empty, read from bytes only.
struct SkillStringList : std::vector<std::string> {
  using std::vector<std::string>::vector;
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};

}  // namespace malvoss::types

namespace malvoss::platform::json {
// In JSON documents the column list is a plain list.
template <>
struct Codec<types::SkillStringList> : Codec<std::vector<std::string>> {};
}  // namespace malvoss::platform::json

namespace malvoss::types {

// Marketplace tags: "[]" when empty, read from bytes or text.
struct PluginStringList : std::vector<std::string> {
  using std::vector<std::string>::vector;
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};

struct PluginRevisionFile {
  std::string path;
  std::int64_t size_bytes = 0;
  std::string sha256;
  static constexpr auto json_record() {
    using T = PluginRevisionFile;
    return json::record("PluginRevisionFile", json::field("path", &T::path), json::field("size_bytes", &T::size_bytes),
                        json::field("sha256", &T::sha256));
  }
};

// A package's files: "[]" when empty, read from bytes or text.
struct PluginRevisionFileList : std::vector<PluginRevisionFile> {
  using std::vector<PluginRevisionFile>::vector;
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};

// Fixed MCP request headers: "{}" when empty, read from bytes or text into a new map.
struct MCPChannelHeaders : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};

struct MCPChannelAuthField {
  std::string key;
  std::string label;
  std::string type;
  bool required = false;
  std::string placeholder;
  std::string description;
  static constexpr auto json_record() {
    using T = MCPChannelAuthField;
    return json::record("MCPChannelAuthField", json::field("key", &T::key), json::field("label", &T::label),
                        json::field("type", &T::type), json::field("required", &T::required),
                        json::field("placeholder", &T::placeholder, json::omitempty),
                        json::field("description", &T::description, json::omitempty));
  }
};

struct MCPChannelOAuthConfig {
  std::string app_key;
  std::string secret_key;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  static constexpr auto json_record() {
    using T = MCPChannelOAuthConfig;
    return json::record("MCPChannelOAuthConfig", json::field("app_key", &T::app_key, json::omitempty),
                        json::field("secret_key", &T::secret_key, json::omitempty),
                        json::field("redirect_uri", &T::redirect_uri, json::omitempty),
                        json::field("scopes", &T::scopes, json::omitempty));
  }
};

struct MCPChannelAuthConfig {
  std::string description;
  std::vector<MCPChannelAuthField> fields;
  MCPChannelAuthBindings bindings;  // always written
  std::string handler;
  std::optional<MCPChannelOAuthConfig> oauth;
  static constexpr auto json_record() {
    using T = MCPChannelAuthConfig;
    return json::record("MCPChannelAuthConfig", json::field("description", &T::description, json::omitempty),
                        json::field("fields", &T::fields, json::omitempty), json::field("bindings", &T::bindings),
                        json::field("handler", &T::handler, json::omitempty),
                        json::field("oauth", &T::oauth, json::omitempty));
  }
};

// The column form of MCPChannelAuthConfig: always an object; NULL gives the empty
// configuration; bytes or text are decoded into a fresh configuration.
struct MCPChannelAuthConfigJSON : MCPChannelAuthConfig {
  bool is_zero() const {
    return description.empty() && fields.empty() && bindings.empty() && handler.empty() && !oauth;
  }
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};

// An MCP connector of the server configuration, synchronised into tovrin_mcp_channel.
struct MCPConnectorSpec {
  std::string channel;
  std::string name;
  std::string description;
  std::string status;
  std::string skill_code;
  std::string transport;
  std::string url;
  MCPChannelHeaders headers;
  std::string auth_type;
  MCPChannelAuthConfig auth_config;
};

using DigitalAssistantVisibility = std::string;  // "public", "private"
using PluginVisibility = std::string;            // "public", "private"

// ---- Tables ----

struct DigitalAssistant : sql::Model {
  std::string public_id;  // "assistant_" + Base58 Snowflake id
  std::uint64_t org_id = 0;
  DigitalAssistantVisibility visibility;  // "private" when empty
  std::uint64_t owner_id = 0;
  std::string name;
  std::string role_name;
  std::string description;
  std::string avatar;
  std::string status;
  std::int64_t version = 0;
  std::string system_prompt;
  SkillStringList expertise;
  std::optional<std::uint64_t> template_id;
  std::string source;  // "custom" when empty
  static constexpr std::string_view table_name() { return "tovrin_digital_assistant"; }
  static const sql::Table<DigitalAssistant>& table();
};

struct DigitalAssistantPromptBlock : sql::Model {
  std::uint64_t assistant_id = 0;
  std::string block_type;
  std::string title;
  std::string content;
  std::int64_t priority = 0;
  bool enabled = true;  // written as held: false is storable
  std::int64_t version = 0;  // 1 when left 0
  static constexpr std::string_view table_name() { return "tovrin_digital_assistant_prompt_block"; }
  static const sql::Table<DigitalAssistantPromptBlock>& table();
};

struct DigitalAssistantMemory : sql::Model {
  std::uint64_t assistant_id = 0;
  std::string memory_type;
  std::string content;
  std::string source_type;  // "manual" when empty
  std::string source_id;
  double confidence = 0.8;  // written as held: 0 is storable
  std::string embedding_id;
  bool enabled = true;  // written as held: false is storable
  static constexpr std::string_view table_name() { return "tovrin_digital_assistant_memory"; }
  static const sql::Table<DigitalAssistantMemory>& table();
};

struct AssistantPromptTrace : sql::Model {
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;
  std::uint64_t assistant_id = 0;
  std::int64_t core_prompt_version = 0;  // 1 when left 0
  SkillStringList injected_block_ids;
  SkillStringList injected_memory_ids;
  std::string prompt_hash;
  static constexpr std::string_view table_name() { return "tovrin_assistant_prompt_trace"; }
  static const sql::Table<AssistantPromptTrace>& table();
};

struct AITeammateTemplate : sql::Model {
  std::string code;
  std::string name;
  std::string description;
  std::string avatar;
  std::string provider;
  std::string system_prompt;
  SkillStringList expertise;
  std::string category;
  SkillStringList tags;
  std::int64_t sort_order = 0;
  std::int64_t use_count = 0;
  std::int64_t recommend_count = 0;
  std::string status;    // "active" when empty
  bool is_system = true;  // written as held: false is storable

  static constexpr auto json_record() {
    using T = AITeammateTemplate;
    return json::record(
        "AITeammateTemplate", json::field("ID", static_cast<std::uint64_t T::*>(&T::id)),
        json::field("CreatedAt", static_cast<TimePoint T::*>(&T::created_at)),
        json::field("UpdatedAt", static_cast<TimePoint T::*>(&T::updated_at)),
        json::field("DeletedAt", static_cast<std::optional<TimePoint> T::*>(&T::deleted_at)),
        json::field("code", &T::code), json::field("name", &T::name), json::field("description", &T::description),
        json::field("avatar", &T::avatar), json::field("provider", &T::provider),
        json::field("system_prompt", &T::system_prompt), json::field("expertise", &T::expertise),
        json::field("category", &T::category), json::field("tags", &T::tags), json::field("sort_order", &T::sort_order),
        json::field("use_count", &T::use_count), json::field("recommend_count", &T::recommend_count),
        json::field("status", &T::status), json::field("is_system", &T::is_system));
  }
  static constexpr std::string_view table_name() { return "tovrin_ai_teammate_template"; }
  static const sql::Table<AITeammateTemplate>& table();
};

struct WorkerDeployment : sql::Model {
  std::string public_id;  // "wrk_" + Base58 Snowflake id
  std::uint64_t org_id = 0;
  std::uint64_t digital_assistant_id = 0;  // one deployment per assistant
  std::uint64_t worker_id = 0;             // unique per organisation
  std::string deployment_name;
  std::string namespace_;  // column namespace
  std::string status;      // "pending" when empty
  std::string bootstrap_token_hash;
  std::string workspace_path;
  std::string last_error;
  std::optional<TimePoint> last_started_at;
  std::optional<TimePoint> last_reconciled_at;
  static constexpr std::string_view table_name() { return "tovrin_worker_deployment"; }
  static const sql::Table<WorkerDeployment>& table();
};

struct Plugin : sql::Model {
  std::string public_id;   // "plugin_" + UUID
  OwnerScope owner_scope;  // "organization" when empty
  std::uint64_t org_id = 0;  // 0 for system plugins
  std::string code;
  std::string kind;  // "skill", "mcp", "workflow"
  std::string name;
  std::string description;
  PluginVisibility visibility;  // "private" when empty; an "mcp" plugin is always private
  std::string status;           // "active" when empty
  std::string origin;           // "org" when empty
  std::int64_t current_revision = 0;
  std::uint64_t created_by = 0;
  std::uint64_t updated_by = 0;
  static constexpr std::string_view table_name() { return "tovrin_plugin"; }
  static const sql::Table<Plugin>& table();
};

struct PluginRevision : sql::Model {
  std::uint64_t plugin_id = 0;
  std::optional<std::uint64_t> source_marketplace_item_id;
  std::optional<std::uint64_t> source_plugin_revision_id;
  std::int64_t revision = 0;
  std::string status;       // "published" when empty
  json::RawJson definition;  // the plugin definition document; "{}" when empty
  std::string published_by_type;
  std::uint64_t published_by_id = 0;
  TimePoint published_at = platform::kZeroTime;
  static constexpr std::string_view table_name() { return "tovrin_plugin_revision"; }
  static const sql::Table<PluginRevision>& table();
};

struct PluginRevisionContent : sql::Model {
  std::uint64_t plugin_revision_id = 0;  // one content row per revision
  std::string schema;
  std::string artifact_sha256;
  std::string entrypoint_path;
  std::string entrypoint_content;
  PluginRevisionFileList file_index;
  static constexpr std::string_view table_name() { return "tovrin_plugin_revision_content"; }
  static const sql::Table<PluginRevisionContent>& table();
};

struct ProjectPluginBinding : sql::Model {
  std::uint64_t project_id = 0;
  std::uint64_t plugin_id = 0;
  bool enabled = true;   // written as held: false is storable
  json::RawJson config;  // JSON object; "{}" when empty
  std::uint64_t created_by = 0;
  std::uint64_t updated_by = 0;
  static constexpr std::string_view table_name() { return "tovrin_project_plugin_binding"; }
  static const sql::Table<ProjectPluginBinding>& table();
};

struct PluginMarketplaceItem : sql::Model {
  std::string public_id;
  std::uint64_t plugin_id = 0;
  std::string kind;
  std::string code;
  std::string name;
  std::string description;
  std::string author;
  std::string source_type;
  std::string source_ref;
  std::string status;  // "published" when empty
  std::string category;
  PluginStringList tags;
  std::string icon;
  bool verified = false;
  TimePoint published_at = platform::kZeroTime;
  static constexpr std::string_view table_name() { return "tovrin_plugin_marketplace_item"; }
  static const sql::Table<PluginMarketplaceItem>& table();
};

// Own id and times; no soft delete.
struct PluginTranslation {
  std::uint64_t id = 0;
  std::uint64_t org_id = 0;
  std::string source_type;  // "marketplace", "organization", "system"
  std::uint64_t source_id = 0;
  std::uint64_t plugin_revision_id = 0;
  std::int64_t source_revision = 0;
  std::string locale;  // "zh-CN" when empty
  std::string metadata_source_hash;
  std::string translated_name;
  std::string translated_description;
  std::string skill_md_source_hash;
  std::string translated_skill_md;
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static constexpr std::string_view table_name() { return "tovrin_plugin_translation"; }
  static const sql::Table<PluginTranslation>& table();
};

struct MCPChannel : sql::Model {
  std::string channel;
  std::string name;
  std::string description;
  std::string skill_code;
  std::string transport;  // "http", "sse", "stdio"
  std::string url;
  MCPChannelHeaders headers;
  std::string auth_type;  // "none" when empty
  MCPChannelAuthConfigJSON auth_config;
  std::string status;  // "active" when empty
  static constexpr std::string_view table_name() { return "tovrin_mcp_channel"; }
  static const sql::Table<MCPChannel>& table();
};

}  // namespace malvoss::types
