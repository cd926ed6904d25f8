// The plugin catalogue's contract with the HTTP API: the sentinel errors, the request and view
// records, and the `PluginService` interface the routes call. The API includes this header; the
// implementation is `PluginServiceImpl` (service.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::api::response {
class ErrorMap;
}

namespace malvoss::service::plugin {

namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// ---- Errors ----

inline const Error ErrPluginNotFound = Error::make("plugin not found");
inline const Error ErrPluginForbidden = Error::make("permission denied");
inline const Error ErrPluginPermissionUnsupported =
    Error::make("plugin permission configuration is not supported for this plugin type");
inline const Error ErrInvalidPluginPermission = Error::make("invalid plugin permission request");
inline const Error ErrInvalidPluginConfig = Error::make("invalid plugin config");
// The caller named a package the catalogue cannot take (an unusable upload or link); the error's
// own text says why.
inline const Error ErrInvalidSkillPackage = Error::make("invalid skill package");

// The HTTP answers of the plugin routes, one table: not found 404/40401, forbidden 403/40301, the
// permission and package mistakes 400/40001, configuration and definition mistakes 400/40002,
// everything else 500/50001. The message is the error's text.
const api::response::ErrorMap& plugin_error_map();

// ---- Vocabulary ----

inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindMCP = "mcp";
inline constexpr std::string_view kKindWorkflow = "workflow";
inline constexpr std::string_view kVisibilityPublic = "public";
inline constexpr std::string_view kVisibilityPrivate = "private";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusArchived = "archived";
inline constexpr std::string_view kOriginOrg = "org";
inline constexpr std::string_view kOriginMarketplace = "marketplace";
inline constexpr std::string_view kOriginBuiltin = "builtin";
inline constexpr std::string_view kOriginBuiltinWorker = "builtin_worker";
inline constexpr std::string_view kOriginBuiltinConnector = "builtin_connector";
inline constexpr std::string_view kRevisionPublished = "published";
inline constexpr std::string_view kPublishedByUser = "user";
inline constexpr std::string_view kPublishedByWorker = "worker";
inline constexpr std::string_view kPublishedBySystem = "system";
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleViewer = "viewer";

// ---- Views ----

struct PluginPermission {
  std::string role;
  static constexpr auto json_record() {
    return json::record("PluginPermission", json::field("role", &PluginPermission::role));
  }
};

struct PluginView {
  std::string public_id;
  std::string code;
  std::string kind;
  std::string name;
  std::string display_name;
  std::string description;
  std::string visibility;
  std::optional<PluginPermission> permission;
  std::string status;
  std::string origin;
  std::int64_t current_revision = 0;
  static constexpr auto json_record() {
    using T = PluginView;
    return json::record("PluginView", json::field("public_id", &T::public_id), json::field("code", &T::code),
                        json::field("kind", &T::kind), json::field("name", &T::name),
                        json::field("display_name", &T::display_name, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("visibility", &T::visibility, json::omitempty),
                        json::field("permission", &T::permission, json::omitempty),
                        json::field("status", &T::status), json::field("origin", &T::origin),
                        json::field("current_revision", &T::current_revision));
  }
};

struct PluginPermissionDepartment {
  std::uint64_t department_id = 0;
  std::string name;
  static constexpr auto json_record() {
    using T = PluginPermissionDepartment;
    return json::record("PluginPermissionDepartment", json::field("department_id", &T::department_id),
                        json::field("name", &T::name));
  }
};

struct PluginPermissionUserView {
  std::string public_id;
  std::string name;
  std::string email;
  std::string avatar_url;
  std::vector<PluginPermissionDepartment> departments;
  static constexpr auto json_record() {
    using T = PluginPermissionUserView;
    return json::record("PluginPermissionUserView", json::field("public_id", &T::public_id),
                        json::field("name", &T::name), json::field("email", &T::email, json::omitempty),
                        json::field("avatar_url", &T::avatar_url, json::omitempty),
                        json::field("departments", &T::departments, json::omitempty));
  }
};

struct PluginPermissionMemberView {
  PluginPermissionUserView user;
  std::string role;
  static constexpr auto json_record() {
    using T = PluginPermissionMemberView;
    return json::record("PluginPermissionMemberView", json::field("user", &T::user), json::field("role", &T::role));
  }
};

struct PluginPermissionSettingsView {
  std::string visibility;
  std::vector<PluginPermissionMemberView> members;
  static constexpr auto json_record() {
    using T = PluginPermissionSettingsView;
    return json::record("PluginPermissionSettingsView", json::field("visibility", &T::visibility),
                        json::field("members", &T::members));
  }
};

// ---- Requests ----

struct PluginPermissionUserInput {
  std::string public_id;
  static constexpr auto json_record() {
    return json::record("PluginPermissionUserInput", json::field("public_id", &PluginPermissionUserInput::public_id));
  }
};

struct PluginPermissionMemberInput {
  PluginPermissionUserInput user;
  std::string role;
  static constexpr auto json_record() {
    using T = PluginPermissionMemberInput;
    return json::record("PluginPermissionMemberInput", json::field("user", &T::user), json::field("role", &T::role));
  }
};

struct UpdatePluginPermissionsRequest {
  std::string visibility;
  std::vector<PluginPermissionMemberInput> members;
  static constexpr auto json_record() {
    using T = UpdatePluginPermissionsRequest;
    return json::record("UpdatePluginPermissionsRequest", json::field("visibility", &T::visibility),
                        json::field("members", &T::members));
  }
};

struct AddSkillPluginRequest {
  std::string mode;  // "file" or "github"
  std::string file_upload_id;
  std::string github_url;
  static constexpr auto json_record() {
    using T = AddSkillPluginRequest;
    return json::record("AddSkillPluginRequest", json::field("mode", &T::mode),
                        json::field("file_upload_id", &T::file_upload_id, json::omitempty),
                        json::field("github_url", &T::github_url, json::omitempty));
  }
};

struct AddSkillPluginResponse {
  std::string operation;  // "created", "updated", "unchanged"
  PluginView plugin;
  static constexpr auto json_record() {
    using T = AddSkillPluginResponse;
    return json::record("AddSkillPluginResponse", json::field("operation", &T::operation),
                        json::field("plugin", &T::plugin));
  }
};

// A custom MCP server as a member describes it: remote ("http", "sse") or a command the worker
// starts ("stdio"). The add and update bodies carry these keys at their top level.
struct MCPPluginConfig {
  std::string code;
  std::string name;
  std::string description;
  std::string transport;
  std::string url;
  std::string bearer_token;
  std::map<std::string, std::string> headers;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string provider;  // not part of the body: carried from the current revision on update
  static constexpr auto json_record() {
    using T = MCPPluginConfig;
    constexpr unsigned o = json::omitempty;
    return json::record("MCPPluginConfig", json::field("code", &T::code, o), json::field("name", &T::name),
                        json::field("description", &T::description, o), json::field("transport", &T::transport, o),
                        json::field("url", &T::url, o), json::field("bearer_token", &T::bearer_token, o),
                        json::field("headers", &T::headers, o), json::field("command", &T::command, o),
                        json::field("args", &T::args, o), json::field("env", &T::env, o));
  }
};

struct AddMCPPluginRequest : MCPPluginConfig {};
struct UpdateMCPPluginRequest : MCPPluginConfig {};

struct TestMCPPluginRequest {
  std::string transport;
  std::string url;
  std::string bearer_token;
  std::map<std::string, std::string> headers;
  static constexpr auto json_record() {
    using T = TestMCPPluginRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("TestMCPPluginRequest", json::field("transport", &T::transport, o), json::field("url", &T::url),
                        json::field("bearer_token", &T::bearer_token, o), json::field("headers", &T::headers, o));
  }
};

struct TestMCPPluginResponse {
  bool ok = false;
  std::int64_t tool_count = 0;
  static constexpr auto json_record() {
    using T = TestMCPPluginResponse;
    return json::record("TestMCPPluginResponse", json::field("ok", &T::ok), json::field("tool_count", &T::tool_count));
  }
};

// ---- Platform connectors ----

// A credential field a member fills in to connect a platform.
struct MCPPlatformAuthField {
  std::string key;
  std::string label;
  std::string type;
  bool required = false;
  std::string placeholder;
  std::string description;
  static constexpr auto json_record() {
    using T = MCPPlatformAuthField;
    constexpr unsigned o = json::omitempty;
    return json::record("MCPPlatformAuthField", json::field("key", &T::key), json::field("label", &T::label),
                        json::field("type", &T::type), json::field("required", &T::required, o),
                        json::field("placeholder", &T::placeholder, o),
                        json::field("description", &T::description, o));
  }
};

// One channel as one member sees it; never a credential or a definition.
struct MCPPlatformView {
  std::string code;
  std::string name;
  std::string description;
  std::string mode;  // "mcp_only", "skill_only", "hybrid"
  std::string auth_type;
  std::string auth_description;
  std::vector<MCPPlatformAuthField> auth_fields;
  bool auto_connect_supported = false;
  bool connected = false;
  std::string authorization_status;  // "oauth" channels only
  std::string plugin_id;
  static constexpr auto json_record() {
    using T = MCPPlatformView;
    return json::record("MCPPlatformView", json::field("code", &T::code), json::field("name", &T::name),
                        json::field("description", &T::description), json::field("mode", &T::mode),
                        json::field("auth_type", &T::auth_type), json::field("auth_description", &T::auth_description),
                        json::field("auth_fields", &T::auth_fields),
                        json::field("auto_connect_supported", &T::auto_connect_supported),
                        json::field("connected", &T::connected),
                        json::field("authorization_status", &T::authorization_status),
                        json::field("plugin_id", &T::plugin_id));
  }
};

struct ListMCPPlatformsResponse {
  std::vector<MCPPlatformView> platforms;
  static constexpr auto json_record() {
    return json::record("ListMCPPlatformsResponse", json::field("platforms", &ListMCPPlatformsResponse::platforms));
  }
};

struct ConnectMCPPlatformRequest {
  std::map<std::string, std::string> auth_values;
  static constexpr auto json_record() {
    return json::record("ConnectMCPPlatformRequest",
                        json::field("auth_values", &ConnectMCPPlatformRequest::auth_values));
  }
};

struct ConnectMCPPlatformResponse {
  MCPPlatformView platform;
  PluginView plugin;
  std::int64_t tool_count = 0;  // 0 when no connection test ran
  static constexpr auto json_record() {
    using T = ConnectMCPPlatformResponse;
    return json::record("ConnectMCPPlatformResponse", json::field("platform", &T::platform),
                        json::field("plugin", &T::plugin), json::field("tool_count", &T::tool_count));
  }
};

struct StartMCPPlatformOAuthResponse {
  std::string attempt_id;
  std::string authorization_url;
  platform::TimePoint expires_at{};
  // The whole state, for the start route's cookie only; never in the answer's body.
  std::string state;
  static constexpr auto json_record() {
    using T = StartMCPPlatformOAuthResponse;
    return json::record("StartMCPPlatformOAuthResponse", json::field("attempt_id", &T::attempt_id),
                        json::field("authorization_url", &T::authorization_url),
                        json::field("expires_at", &T::expires_at));
  }
};

struct MCPPlatformOAuthStatusResponse {
  std::string attempt_id;
  std::string status;
  std::string plugin_id;
  std::string display_name;
  std::string error_code;
  bool connected = false;
  static constexpr auto json_record() {
    using T = MCPPlatformOAuthStatusResponse;
    constexpr unsigned o = json::omitempty;
    return json::record("MCPPlatformOAuthStatusResponse", json::field("attempt_id", &T::attempt_id),
                        json::field("status", &T::status), json::field("plugin_id", &T::plugin_id),
                        json::field("display_name", &T::display_name, o),
                        json::field("error_code", &T::error_code, o), json::field("connected", &T::connected));
  }
};

// ---- The service the routes call ----

// "org" is the caller's organisation, "uin" its membership id (0 for a worker). Each operation
// family adds its methods here as it lands.
class PluginService {
 public:
  virtual ~PluginService() = default;
  virtual Result<AddSkillPluginResponse> add_skill_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                          const AddSkillPluginRequest* req) const = 0;
  virtual Result<PluginPermissionSettingsView> get_plugin_permissions(const Context& ctx, std::uint64_t org,
                                                                      std::uint64_t uin,
                                                                      std::string_view plugin_public_id) const = 0;
  virtual Result<PluginPermissionSettingsView> update_plugin_permissions(
      const Context& ctx, std::uint64_t org, std::uint64_t uin, std::string_view plugin_public_id,
      const UpdatePluginPermissionsRequest* req) const = 0;
  virtual Result<PluginView> add_mcp_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                            const AddMCPPluginRequest* req) const = 0;
  virtual Result<PluginView> update_mcp_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                               std::string_view plugin_public_id,
                                               const UpdateMCPPluginRequest* req) const = 0;
  // A live handshake with a remote server; needs no caller identity.
  virtual Result<TestMCPPluginResponse> test_mcp_plugin(const Context& ctx, const TestMCPPluginRequest* req) const = 0;
  virtual Result<ListMCPPlatformsResponse> list_mcp_platforms(const Context& ctx, std::uint64_t org,
                                                              std::uint64_t uin) const = 0;
  // `req` may be null (no values).
  virtual Result<ConnectMCPPlatformResponse> connect_mcp_platform(const Context& ctx, std::uint64_t org,
                                                                  std::uint64_t uin, std::string_view platform_code,
                                                                  const ConnectMCPPlatformRequest* req) const = 0;
  virtual Result<TestMCPPluginResponse> test_mcp_platform(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                          std::string_view platform_code) const = 0;
};

}  // namespace malvoss::service::plugin
