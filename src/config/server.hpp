// The server configuration: one YAML file whose root record holds a section for every service
// the `server` process composes. Keys the schema does not name are ignored; a record section
// that is absent from the file is an absent record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/worker.hpp"

namespace malvoss::config {

struct JWTConfig {
  std::string secret;
};

// `server`.
struct ServerConfig {
  std::string port;  // listens on ":" + port
  bool disable_event_consumers = false;
  std::optional<JWTConfig> jwt;
  // CIDRs that server-side requests to tenant-chosen addresses (model base URLs, MCP servers,
  // translators) may reach although they are loopback, link-local or private; empty: none.
  std::vector<std::string> outbound_allowed_networks;
};

struct LLMTranslationConfig {
  std::string provider;
  std::string api_key;
  std::string model;
  std::string base_url;
  std::optional<bool> is_default;
};

struct LLMLimitConfig {
  std::int64_t context = 0;
  std::int64_t output = 0;
};

// `llm`: the built-in models seeded at start.
struct LLMConfig {
  std::string provider{};
  std::string api_key{};
  std::string model{};
  std::string base_url{};
  bool vision = false;
  std::optional<LLMTranslationConfig> translation{};
  std::optional<double> top_p{};
  std::optional<double> frequency_penalty{};
  std::optional<double> presence_penalty{};
  std::optional<LLMLimitConfig> limit{};
};

struct WorkerResourcesConfig {
  std::map<std::string, std::string> limits;
  std::map<std::string, std::string> requests;
};

// `scheduler`: the worker launcher.
struct SchedulerConfig {
  std::string mode;
  std::string worker_binary;
  std::string working_dir;
  std::map<std::string, std::string> env;
  std::string server_addr;
  std::string worker_config;
  std::string namespace_;  // key `namespace`
  std::string worker_image;
  std::string workspace_host_path_root;
  // Accepted and kept; nothing reads them.
  std::string kubernetes_connection;
  std::string kubeconfig_path;
  std::string kubeconfig_context;
  std::string worker_image_pull_policy;
  std::string workspace_init_image;
  std::string config_map;
  std::string secret;
  std::string image_pull_secret;
  std::string workspace_mount_root;
  std::string storage_host_path;
  std::string storage_mount_path;
  std::map<std::string, std::string> node_selector;
  WorkerResourcesConfig worker_resources;
};

// `storage`: object storage.
struct StorageConfig {
  std::string driver;
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  // S3-compatible drivers sign for this region; empty means the MinIO driver's default.
  std::string region;
  bool use_ssl = false;
  std::string bucket;
  std::string base_url;
  std::string url_style;
  std::string local_dir;
  std::string sign_secret;
  // Key prefixes the local driver serves without a signed token (avatars, logos, pictures).
  std::vector<std::string> public_prefixes{"avatar/"};
};

struct BootstrapTokenConfig {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string token;
};

// `worker_auth`.
struct WorkerAuthConfig {
  std::vector<BootstrapTokenConfig> bootstrap_tokens;
  std::int64_t token_ttl_seconds = 0;
};

// `aliyun`: SMS sending.
struct AliyunConfig {
  std::string access_key_id;
  std::string access_key_secret;
  std::string sign_name;
  std::string template_code;
  std::string region_id;
  std::string default_code;
  // The SMS API's base URL; blank: "https://dysmsapi.aliyuncs.com/".
  std::string endpoint;
};

struct ClientUpdatePolicy {
  std::string min_supported_version;
  std::string latest_version;
  std::string update_url;
  std::string force_message;
};

// `client_update`, chosen by client application name.
struct ClientUpdateConfig {
  ClientUpdatePolicy desktop;
  ClientUpdatePolicy web;
};

// `feishu`: the feedback table.
struct FeishuConfig {
  bool enabled = false;
  std::string app_id;
  std::string app_secret;
  std::string app_token;
  std::string table_id;
};

// `auth`: identity service settings.
struct IAMConfig {
  std::string base_url;
  std::string domain_name;
  std::optional<bool> phone_code_login_enabled;
};

// `automation_scheduler`.
struct AutomationSchedulerConfig {
  std::optional<bool> enabled;
  std::int64_t planner_interval = 0;  // seconds
};

struct MCPConnectorBindingsConfig {
  std::map<std::string, std::string> skill_env;
  std::map<std::string, std::string> mcp_headers;
  std::map<std::string, std::string> mcp_env;
  std::map<std::string, std::string> mcp_query;
};

struct MCPConnectorAuthFieldConfig {
  std::string key;
  std::string label;
  std::string type;
  bool required = false;
  std::string placeholder;
  std::string description;
};

struct MCPConnectorOAuthConfig {
  std::string app_key;
  std::string secret_key;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};

struct MCPConnectorAuthConfig {
  std::string type;
  std::string description;
  std::vector<MCPConnectorAuthFieldConfig> fields;
  std::string handler;
  MCPConnectorOAuthConfig oauth;
};

// One entry of `mcp_connectors`.
struct MCPConnectorConfig {
  std::string channel;
  std::string name;
  std::string description;
  std::string status;
  std::string skill_code;
  std::string transport;
  std::string url;
  std::map<std::string, std::string> headers;
  MCPConnectorBindingsConfig bindings;
  MCPConnectorAuthConfig auth;
};

// One entry of `managed_credentials`.
struct ManagedCredentialProviderConfig {
  std::string endpoint;
  std::string service_token;
};

// The root of the server configuration file.
struct Config {
  std::optional<ServerConfig> server;
  std::string env;
  std::string workspace_root;
  LogConfig log;
  LogsConfig logger;
  std::optional<NATSConfig> nats;
  std::optional<DatabaseConfig> database;
  std::optional<LLMConfig> llm;
  std::optional<SchedulerConfig> scheduler;
  std::optional<StorageConfig> storage;
  std::optional<GiteaConfig> gitea;
  std::optional<WorkerAuthConfig> worker_auth;
  std::optional<AliyunConfig> aliyun;
  std::optional<ClientUpdateConfig> client_update;
  std::optional<FeishuConfig> feishu;
  std::optional<IAMConfig> auth;
  std::optional<AutomationSchedulerConfig> automation_scheduler;
  std::vector<MCPConnectorConfig> mcp_connectors;
  std::map<std::string, ManagedCredentialProviderConfig> managed_credentials;
};

}  // namespace malvoss::config
