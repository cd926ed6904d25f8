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
// A forward declaration is enough, because only a reference to the map is returned here; code that
// uses the map needs its full header.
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
// Separate from ErrPluginNotFound so that the routes can answer 403 instead of 404.
inline const Error ErrPluginForbidden = Error::make("permission denied");
// Concerns the type of plugin and not the contents of the request. It shares 400/40001 with
// ErrInvalidPluginPermission, so a client can tell the two apart only by the message.
inline const Error ErrPluginPermissionUnsupported =
    Error::make("plugin permission configuration is not supported for this plugin type");
// For a permission request that is itself wrong, such as its roles, members or visibility.
inline const Error ErrInvalidPluginPermission = Error::make("invalid plugin permission request");
// Answered with 40002, while permission and package mistakes use 40001; the HTTP status is 400 for
// both.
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
// Connector templates and the connectors made from them are stored and validated under this kind
// too, so a plugin of this kind may hold a connector definition and not just a plain server.
inline constexpr std::string_view kKindMCP = "mcp";
inline constexpr std::string_view kKindWorkflow = "workflow";
inline constexpr std::string_view kVisibilityPublic = "public";
// New connector templates get this visibility: they are sources to instantiate from.
inline constexpr std::string_view kVisibilityPrivate = "private";
inline constexpr std::string_view kStatusActive = "active";
// The connector sync treats an archived template like a soft-deleted one and brings it back to
// active.
inline constexpr std::string_view kStatusArchived = "archived";
inline constexpr std::string_view kOriginOrg = "org";
inline constexpr std::string_view kOriginMarketplace = "marketplace";
// Not interchangeable with "builtin_connector": a connector sync that finds this origin on its own
// code fails instead of taking the plugin over.
inline constexpr std::string_view kOriginBuiltin = "builtin";
inline constexpr std::string_view kOriginBuiltinWorker = "builtin_worker";
// Marks the plugins the connector sync may overwrite. Loading a template checks it as well, so
// changing the text would orphan templates already stored.
inline constexpr std::string_view kOriginBuiltinConnector = "builtin_connector";
// The status the connector sync gives a revision as it writes it; there is no draft step before
// it.
inline constexpr std::string_view kRevisionPublished = "published";
inline constexpr std::string_view kPublishedByUser = "user";
inline constexpr std::string_view kPublishedByWorker = "worker";
// Goes with publisher id 0 in the connector sync, since no user or worker stands behind the
// revision.
inline constexpr std::string_view kPublishedBySystem = "system";
// Requests carry roles as plain text, so code that accepts one has to compare it with these values
// itself.
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleViewer = "viewer";

// ---- Views ----

struct PluginPermission {
  std::string role;
  // The record ties wire keys to members. A member not listed in it stays out of the JSON, and
  // changing a key here changes the API even if the member keeps its name.
  static constexpr auto json_record() {
    return json::record("PluginPermission", json::field("role", &PluginPermission::role));
  }
};

// Identifies a plugin by its public id and exposes neither the numeric row id nor the owning
// organisation.
struct PluginView {
  std::string public_id;
  std::string code;
  std::string kind;
  std::string name;
  // Dropped from the JSON when empty, unlike `name`, so a client has to cope with the key being
  // absent.
  std::string display_name;
  std::string description;
  std::string visibility;
  // An unset value removes the key altogether; it does not appear as null.
  std::optional<PluginPermission> permission;
  std::string status;
  std::string origin;
  // Signed here, while stored revisions are unsigned. The connector sync numbers from 1, so 0 is
  // only the default.
  std::int64_t current_revision = 0;
  static constexpr auto json_record() {
    using T = PluginView;
    // Keys without omitempty are written even when their value is empty, so clients can rely on
    // id, code, kind, name, status, origin and revision being there.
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

// Departments are named by a numeric id, whereas users and plugins in this contract go by a public
// id.
struct PluginPermissionDepartment {
  std::uint64_t department_id = 0;
  std::string name;
  static constexpr auto json_record() {
    using T = PluginPermissionDepartment;
    return json::record("PluginPermissionDepartment", json::field("department_id", &T::department_id),
                        json::field("name", &T::name));
  }
};

// Only the id and the name are certain to be present; email, avatar and departments are left out
// when empty.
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

// Nests the user in the same way as PluginPermissionMemberInput, so a client can send a member
// back after cutting the user down to its public id.
struct PluginPermissionMemberView {
  PluginPermissionUserView user;
  std::string role;
  static constexpr auto json_record() {
    using T = PluginPermissionMemberView;
    return json::record("PluginPermissionMemberView", json::field("user", &T::user), json::field("role", &T::role));
  }
};

// The answer to both reading and updating permissions, so one client model serves both calls.
struct PluginPermissionSettingsView {
  std::string visibility;
  std::vector<PluginPermissionMemberView> members;
  static constexpr auto json_record() {
    using T = PluginPermissionSettingsView;
    // Neither key is omitempty, so a plugin without members still answers with a `members` list.
    return json::record("PluginPermissionSettingsView", json::field("visibility", &T::visibility),
                        json::field("members", &T::members));
  }
};

// ---- Requests ----

struct PluginPermissionUserInput {
  // The only thing taken about a user. Name, email and departments are shown in the view but
  // cannot be set through this request.
  std::string public_id;
  static constexpr auto json_record() {
    return json::record("PluginPermissionUserInput", json::field("public_id", &PluginPermissionUserInput::public_id));
  }
};

// Pairs one user with one role; a user who needs another role is sent with the new text in `role`.
struct PluginPermissionMemberInput {
  PluginPermissionUserInput user;
  std::string role;
  static constexpr auto json_record() {
    using T = PluginPermissionMemberInput;
    return json::record("PluginPermissionMemberInput", json::field("user", &T::user), json::field("role", &T::role));
  }
};

// Has the two keys of PluginPermissionSettingsView, with each member reduced to an id and a role.
// The plugin itself is named by the method's argument.
struct UpdatePluginPermissionsRequest {
  std::string visibility;
  std::vector<PluginPermissionMemberInput> members;
  static constexpr auto json_record() {
    using T = UpdatePluginPermissionsRequest;
    return json::record("UpdatePluginPermissionsRequest", json::field("visibility", &T::visibility),
                        json::field("members", &T::members));
  }
};

// The upload id and the link can both be left out, so a body needs to carry only the source that
// its mode calls for.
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

// The plugin is written next to each operation value, "unchanged" included, so a client can read
// it without branching on the outcome.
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
  // Decides which of the other members matter: URL, token and headers describe a remote server;
  // command, args and env describe one the worker starts.
  std::string transport;
  std::string url;
  // Kept apart from `headers`, so a client can send a token without composing an authorization
  // header.
  std::string bearer_token;
  std::map<std::string, std::string> headers;
  std::string command;
  // A list, so the arguments keep the order in which they are passed to the command.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string provider;  // not part of the body: carried from the current revision on update
  static constexpr auto json_record() {
    using T = MCPPluginConfig;
    // Only `name` is written without this flag. A "stdio" server with a name and a command thus
    // encodes to name, transport and command, with no empty URL or header keys.
    constexpr unsigned o = json::omitempty;
    return json::record("MCPPluginConfig", json::field("code", &T::code, o), json::field("name", &T::name),
                        json::field("description", &T::description, o), json::field("transport", &T::transport, o),
                        json::field("url", &T::url, o), json::field("bearer_token", &T::bearer_token, o),
                        json::field("headers", &T::headers, o), json::field("command", &T::command, o),
                        json::field("args", &T::args, o), json::field("env", &T::env, o));
  }
};

// Has no members of its own but is a distinct type, so add and update requests cannot be swapped
// by mistake. The JSON record is inherited, which keeps the keys at the top level of the body.
struct AddMCPPluginRequest : MCPPluginConfig {};
// The plugin to change is named by the method's `plugin_public_id`, not by this body.
struct UpdateMCPPluginRequest : MCPPluginConfig {};

// Leaves out command, args and env, so it can describe a remote server but not one started by a
// worker.
struct TestMCPPluginRequest {
  std::string transport;
  std::string url;
  std::string bearer_token;
  std::map<std::string, std::string> headers;
  static constexpr auto json_record() {
    using T = TestMCPPluginRequest;
    constexpr unsigned o = json::omitempty;
    // The URL is the only key without omitempty, as the handshake has nowhere to go without it.
    return json::record("TestMCPPluginRequest", json::field("transport", &T::transport, o), json::field("url", &T::url),
                        json::field("bearer_token", &T::bearer_token, o), json::field("headers", &T::headers, o));
  }
};

// Both keys are written in each answer; a default value encodes as ok false with a tool count of
// 0.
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
  // The name a channel's bindings refer to: key "api_key" belongs to a header bound as "Bearer
  // {{api_key}}".
  std::string key;
  std::string label;
  // Free text taken from the channel's field, for example "password" for a value that a form
  // should hide.
  std::string type;
  // Defaults to false and is marked omitempty, so a client should read a missing key as not
  // required.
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
  // The value the platform methods take as `platform_code`.
  std::string code;
  std::string name;
  std::string description;
  std::string mode;  // "mcp_only", "skill_only", "hybrid"
  std::string auth_type;
  std::string auth_description;
  // A list, so the fields keep their order and a form can show them in it.
  std::vector<MCPPlatformAuthField> auth_fields;
  bool auto_connect_supported = false;
  bool connected = false;
  std::string authorization_status;  // "oauth" channels only
  // Written even when the member has no connector; it is then the empty string, so clients should
  // test the value and not the key.
  std::string plugin_id;
  static constexpr auto json_record() {
    using T = MCPPlatformView;
    // No key here is omitempty. A channel of another auth type therefore still carries
    // `authorization_status`, as an empty string.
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

// The list sits under a key that is written even when it is empty, so a client can read
// `platforms` without testing for it first.
struct ListMCPPlatformsResponse {
  std::vector<MCPPlatformView> platforms;
  static constexpr auto json_record() {
    return json::record("ListMCPPlatformsResponse", json::field("platforms", &ListMCPPlatformsResponse::platforms));
  }
};

// The map has the type that instantiate_system_connector_definition takes for credentials, so
// values pass on as text under their field keys.
struct ConnectMCPPlatformRequest {
  std::map<std::string, std::string> auth_values;
  static constexpr auto json_record() {
    return json::record("ConnectMCPPlatformRequest",
                        json::field("auth_values", &ConnectMCPPlatformRequest::auth_values));
  }
};

// Returns the channel as the member now sees it together with the plugin behind it, which saves
// the client a second read after connecting.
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

// The attempt id is what get_mcp_platform_oauth_status takes, and the URL is where the browser
// goes next. The state takes another way: into a cookie, and back as `cookie_state` when the
// provider calls.
struct StartMCPPlatformOAuthResponse {
  std::string attempt_id;
  std::string authorization_url;
  platform::TimePoint expires_at{};
  // The whole state, for the start route's cookie only; never in the answer's body.
  std::string state;
  // Lists three of the four members. Adding `state` here would put it into the answer's body.
  static constexpr auto json_record() {
    using T = StartMCPPlatformOAuthResponse;
    return json::record("StartMCPPlatformOAuthResponse", json::field("attempt_id", &T::attempt_id),
                        json::field("authorization_url", &T::authorization_url),
                        json::field("expires_at", &T::expires_at));
  }
};

// Shared by the status query and the provider's callback, so both report an attempt in the same
// shape.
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
    // Display name and error code disappear when empty, while `plugin_id` stays as an empty string
    // until there is a plugin to name.
    return json::record("MCPPlatformOAuthStatusResponse", json::field("attempt_id", &T::attempt_id),
                        json::field("status", &T::status), json::field("plugin_id", &T::plugin_id),
                        json::field("display_name", &T::display_name, o),
                        json::field("error_code", &T::error_code, o), json::field("connected", &T::connected));
  }
};

// ---- Catalogue reads ----

struct ListPluginsRequest {
  // Filters are plain strings with no unset state of their own, so an empty one is the same as one
  // that was not sent.
  std::string kind;
  std::string status;
  std::string category;  // accepted, not used
  std::string keyword;
  // Both numbers are signed and default to 0, so the implementation has to settle what 0 and
  // negative values mean.
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::string relation;
  bool exclude_marketplace_based = false;
  static constexpr auto json_record() {
    using T = ListPluginsRequest;
    return json::record("ListPluginsRequest", json::field("kind", &T::kind), json::field("status", &T::status),
                        json::field("category", &T::category), json::field("keyword", &T::keyword),
                        json::field("offset", &T::offset), json::field("limit", &T::limit),
                        json::field("relation", &T::relation),
                        json::field("exclude_marketplace_based", &T::exclude_marketplace_based));
  }
};

// Carries neither a total nor a next offset. A client that pages has to judge from the number of
// plugins returned whether more may follow.
struct ListPluginsResponse {
  std::vector<PluginView> plugins;
  static constexpr auto json_record() {
    return json::record("ListPluginsResponse", json::field("plugins", &ListPluginsResponse::plugins));
  }
};

// Empty and without a JSON record: get_plugin receives all it needs as arguments.
struct GetPluginRequest {};

// Describes a packaged file by path, size and hash but does not carry its bytes; only the
// entrypoint's text is sent along, in `skill_md`.
struct PluginRevisionFileView {
  std::string path;
  std::int64_t size_bytes = 0;
  std::string sha256;
  static constexpr auto json_record() {
    using T = PluginRevisionFileView;
    return json::record("PluginRevisionFileView", json::field("path", &T::path),
                        json::field("size_bytes", &T::size_bytes), json::field("sha256", &T::sha256));
  }
};

// A Skill revision's packaged content; `version` is the revision number as decimal text.
struct PluginRevisionContentView {
  std::string schema;
  std::string version;
  // Names the file whose text is in `skill_md`; for a connector skill it is "SKILL.md".
  std::string entrypoint_path;
  std::string skill_md;
  std::vector<PluginRevisionFileView> files;
  static constexpr auto json_record() {
    using T = PluginRevisionContentView;
    return json::record("PluginRevisionContentView", json::field("schema", &T::schema),
                        json::field("version", &T::version), json::field("entrypoint_path", &T::entrypoint_path),
                        json::field("skill_md", &T::skill_md), json::field("files", &T::files));
  }
};

struct GetPluginResponse {
  PluginView plugin;
  std::optional<PluginRevisionContentView> content;  // null when absent
  std::optional<json::RawJson> definition;           // omitted when absent
  static constexpr auto json_record() {
    using T = GetPluginResponse;
    // Only `definition` has the omitempty flag. That is what makes an absent content a null and an
    // absent definition a missing key.
    return json::record("GetPluginResponse", json::field("plugin", &T::plugin), json::field("content", &T::content),
                        json::field("definition", &T::definition, json::omitempty));
  }
};

// Holds the facts of publication only. The definition and the packaged content are not in it,
// which keeps a version list small.
struct PluginRevisionView {
  std::int64_t revision = 0;
  std::string status;
  // Says how to read `published_by_id`: the same number can mean a user or a worker.
  std::string published_by_type;
  // 0 for revisions published by the system, as the connector sync writes them.
  std::uint64_t published_by_id = 0;
  platform::TimePoint published_at{};
  static constexpr auto json_record() {
    using T = PluginRevisionView;
    return json::record("PluginRevisionView", json::field("revision", &T::revision), json::field("status", &T::status),
                        json::field("published_by_type", &T::published_by_type),
                        json::field("published_by_id", &T::published_by_id),
                        json::field("published_at", &T::published_at));
  }
};

// Has no paging fields, so the answer has to hold the versions in one piece.
struct ListPluginVersionsResponse {
  std::vector<PluginRevisionView> versions;
  static constexpr auto json_record() {
    return json::record("ListPluginVersionsResponse", json::field("versions", &ListPluginVersionsResponse::versions));
  }
};

// The plugin is named by delete_plugin's `plugin_public_id`; the body can add a project and
// nothing else.
struct DeletePluginRequest {
  std::string project_id;
  static constexpr auto json_record() {
    return json::record("DeletePluginRequest", json::field("project_id", &DeletePluginRequest::project_id));
  }
};

struct DeletePluginResponse {
  std::string operation;  // "deleted" or "project_unbound"
  static constexpr auto json_record() {
    return json::record("DeletePluginResponse", json::field("operation", &DeletePluginResponse::operation));
  }
};

// ---- Official marketplace ----

struct ListOfficialPluginMarketplaceItemsRequest {
  std::string kind;
  std::string category;
  std::string keyword;
  std::int64_t limit = 0;
  static constexpr auto json_record() {
    using T = ListOfficialPluginMarketplaceItemsRequest;
    return json::record("ListOfficialPluginMarketplaceItemsRequest", json::field("kind", &T::kind),
                        json::field("category", &T::category), json::field("keyword", &T::keyword),
                        json::field("limit", &T::limit));
  }
};

// Mixes the item's own description with its state in one organisation, so a view built for one
// organisation must not be reused for another.
struct OfficialPluginMarketplaceItemView {
  // The id the item methods take as `item_public_id`. The organisation's own copy has a different
  // one, in `installed_plugin_id`.
  std::string public_id;
  std::string code;
  std::string kind;
  std::string name;
  std::string display_name;
  std::string description;
  std::string author;
  // Marketplace versions are text, unlike plugin revisions, so comparing them as numbers would be
  // wrong.
  std::string version;
  std::string category;
  std::vector<std::string> tags;
  std::string icon;
  bool verified = false;
  bool installed = false;
  std::string installed_plugin_id;
  bool marketplace_available = false;
  std::string latest_version;
  bool update_available = false;
  bool organization_override = false;
  // Its key is dropped when there is no content, whereas GetPluginResponse writes null for the
  // same member type.
  std::optional<PluginRevisionContentView> content;
  static constexpr auto json_record() {
    using T = OfficialPluginMarketplaceItemView;
    constexpr unsigned o = json::omitempty;
    // The flags are written even when false, but the texts that go with them are not: without an
    // installation, `installed` is there and `installed_plugin_id` is missing.
    return json::record(
        "OfficialPluginMarketplaceItemView", json::field("public_id", &T::public_id), json::field("code", &T::code),
        json::field("kind", &T::kind), json::field("name", &T::name), json::field("display_name", &T::display_name, o),
        json::field("description", &T::description, o), json::field("author", &T::author),
        json::field("version", &T::version), json::field("category", &T::category), json::field("tags", &T::tags),
        json::field("icon", &T::icon, o), json::field("verified", &T::verified),
        json::field("installed", &T::installed), json::field("installed_plugin_id", &T::installed_plugin_id, o),
        json::field("marketplace_available", &T::marketplace_available),
        json::field("latest_version", &T::latest_version, o), json::field("update_available", &T::update_available),
        json::field("organization_override", &T::organization_override), json::field("content", &T::content, o));
  }
};

// The request takes a limit, but the answer does not say whether the list was cut off by it.
struct ListOfficialPluginMarketplaceItemsResponse {
  std::vector<OfficialPluginMarketplaceItemView> items;
  static constexpr auto json_record() {
    return json::record("ListOfficialPluginMarketplaceItemsResponse",
                        json::field("items", &ListOfficialPluginMarketplaceItemsResponse::items));
  }
};

// A kind and code, for the latest-version and installation-status queries.
struct PluginIdentityRequest {
  std::string kind;
  std::string code;
  // Both aliases below name this same type, so the compiler does not keep the two queries apart as
  // it does the add and update requests for MCP plugins.
  static constexpr auto json_record() {
    using T = PluginIdentityRequest;
    return json::record("PluginIdentityRequest", json::field("kind", &T::kind), json::field("code", &T::code));
  }
};
using GetOfficialPluginLatestVersionRequest = PluginIdentityRequest;
using GetPluginInstallationStatusRequest = PluginIdentityRequest;

// Repeats the kind and code that were asked for. Item id and version are dropped when empty, so
// `available` is the key to test.
struct OfficialPluginLatestVersionResponse {
  std::string kind;
  std::string code;
  bool available = false;
  std::string item_id;
  std::string latest_version;
  static constexpr auto json_record() {
    using T = OfficialPluginLatestVersionResponse;
    constexpr unsigned o = json::omitempty;
    return json::record("OfficialPluginLatestVersionResponse", json::field("kind", &T::kind),
                        json::field("code", &T::code), json::field("available", &T::available),
                        json::field("item_id", &T::item_id, o), json::field("latest_version", &T::latest_version, o));
  }
};

// Combines what the organisation has installed with what the marketplace offers. The two sides are
// separate flags, so a plugin can be installed without coming from the marketplace.
struct PluginInstallationStatusResponse {
  std::string kind;
  std::string code;
  bool installed = false;
  std::string plugin_id;
  std::string current_version;
  bool marketplace_based = false;
  std::string marketplace_item_id;
  std::string installed_marketplace_version;
  bool marketplace_available = false;
  std::string latest_marketplace_version;
  bool update_available = false;
  static constexpr auto json_record() {
    using T = PluginInstallationStatusResponse;
    constexpr unsigned o = json::omitempty;
    // The texts after kind and code are omitempty, the flags are not. A plugin that is neither
    // installed nor offered answers with six keys: kind, code and the four flags, each false.
    return json::record(
        "PluginInstallationStatusResponse", json::field("kind", &T::kind), json::field("code", &T::code),
        json::field("installed", &T::installed), json::field("plugin_id", &T::plugin_id, o),
        json::field("current_version", &T::current_version, o),
        json::field("marketplace_based", &T::marketplace_based),
        json::field("marketplace_item_id", &T::marketplace_item_id, o),
        json::field("installed_marketplace_version", &T::installed_marketplace_version, o),
        json::field("marketplace_available", &T::marketplace_available),
        json::field("latest_marketplace_version", &T::latest_marketplace_version, o),
        json::field("update_available", &T::update_available));
  }
};

// The plugin is part of the record for each of the four operations, so a client finds it in the
// same place whether or not something was installed.
struct InstallOfficialPluginResponse {
  std::string operation;  // "installed", "updated", "already_present", "already_current"
  PluginView plugin;
  static constexpr auto json_record() {
    using T = InstallOfficialPluginResponse;
    return json::record("InstallOfficialPluginResponse", json::field("operation", &T::operation),
                        json::field("plugin", &T::plugin));
  }
};

// ---- Skill download URLs ----

struct ConnectorSkillRef {
  // A connector's skill is part of its definition, which is versioned by the plugin's revision, so
  // id and revision are both needed to name one.
  std::string plugin_id;
  std::int64_t revision = 0;
  static constexpr auto json_record() {
    using T = ConnectorSkillRef;
    return json::record("ConnectorSkillRef", json::field("plugin_id", &T::plugin_id),
                        json::field("revision", &T::revision));
  }
};

// Asks in two ways: plain skills by code, connector skills by plugin and revision. Only
// `skill_codes` is written when empty.
struct ResolveSkillDownloadURLsRequest {
  std::vector<std::string> skill_codes;
  std::vector<ConnectorSkillRef> connector_skills;
  std::string scene;  // accepted, not used
  std::uint64_t actor_uin = 0;  // worker callers only
  std::string project_id;       // worker callers only
  static constexpr auto json_record() {
    using T = ResolveSkillDownloadURLsRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("ResolveSkillDownloadURLsRequest", json::field("skill_codes", &T::skill_codes),
                        json::field("connector_skills", &T::connector_skills, o), json::field("scene", &T::scene, o),
                        json::field("actor_uin", &T::actor_uin, o), json::field("project_id", &T::project_id, o));
  }
};

// A ConnectorSkillRef's plugin id is not repeated here, so a caller has to match answers to its
// request by code and revision.
struct SkillDownloadURL {
  std::string code;
  std::int64_t revision = 0;
  std::string sha256;
  std::string download_url;
  static constexpr auto json_record() {
    using T = SkillDownloadURL;
    return json::record("SkillDownloadURL", json::field("code", &T::code), json::field("revision", &T::revision),
                        json::field("sha256", &T::sha256), json::field("download_url", &T::download_url));
  }
};

// There is no error field per entry. A skill that cannot be resolved can therefore only be absent
// from the list or fail the whole call.
struct ResolveSkillDownloadURLsResponse {
  std::vector<SkillDownloadURL> skills;
  static constexpr auto json_record() {
    return json::record("ResolveSkillDownloadURLsResponse",
                        json::field("skills", &ResolveSkillDownloadURLsResponse::skills));
  }
};

// ---- The service the routes call ----

// "org" is the caller's organisation, "uin" its membership id (0 for a worker). Each operation
// family adds its methods here as it lands.
class PluginService {
 public:
  // Virtual so that deleting an implementation through this interface runs its own destructor.
  virtual ~PluginService() = default;
  // Returns an operation along with the plugin, because adding a skill may also update or leave
  // alone one that exists.
  virtual Result<AddSkillPluginResponse> add_skill_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                          const AddSkillPluginRequest* req) const = 0;
  virtual Result<PluginPermissionSettingsView> get_plugin_permissions(const Context& ctx, std::uint64_t org,
                                                                      std::uint64_t uin,
                                                                      std::string_view plugin_public_id) const = 0;
  // Answers with the same view as get_plugin_permissions, so a client can replace its copy without
  // reading again.
  virtual Result<PluginPermissionSettingsView> update_plugin_permissions(
      const Context& ctx, std::uint64_t org, std::uint64_t uin, std::string_view plugin_public_id,
      const UpdatePluginPermissionsRequest* req) const = 0;
  // Returns the bare plugin view with no operation word, unlike add_skill_plugin.
  virtual Result<PluginView> add_mcp_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                            const AddMCPPluginRequest* req) const = 0;
  // The provider is no part of the body, so an implementation has to read the current revision
  // before it builds the next one.
  virtual Result<PluginView> update_mcp_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                               std::string_view plugin_public_id,
                                               const UpdateMCPPluginRequest* req) const = 0;
  // A live handshake with a remote server; needs no caller identity.
  virtual Result<TestMCPPluginResponse> test_mcp_plugin(const Context& ctx, const TestMCPPluginRequest* req) const = 0;
  // Needs the member as well as the organisation, because `connected` and `plugin_id` differ from
  // member to member.
  virtual Result<ListMCPPlatformsResponse> list_mcp_platforms(const Context& ctx, std::uint64_t org,
                                                              std::uint64_t uin) const = 0;
  // `req` may be null (no values).
  virtual Result<ConnectMCPPlatformResponse> connect_mcp_platform(const Context& ctx, std::uint64_t org,
                                                                  std::uint64_t uin, std::string_view platform_code,
                                                                  const ConnectMCPPlatformRequest* req) const = 0;
  // Takes neither a URL nor credentials, so they have to come from the member's stored connector;
  // that is why it needs an identity when test_mcp_plugin does not.
  virtual Result<TestMCPPluginResponse> test_mcp_platform(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                          std::string_view platform_code) const = 0;
  // A new OAuth attempt; the answer's `state` is for the start route's cookie only.
  virtual Result<StartMCPPlatformOAuthResponse> start_mcp_platform_oauth(const Context& ctx, std::uint64_t org,
                                                                         std::uint64_t uin,
                                                                         std::string_view platform_code) const = 0;
  // The attempt id comes from start_mcp_platform_oauth. Organisation, member and platform are
  // passed too, so an attempt can be checked against the caller.
  virtual Result<MCPPlatformOAuthStatusResponse> get_mcp_platform_oauth_status(const Context& ctx,
                                                                               std::uint64_t org, std::uint64_t uin,
                                                                               std::string_view platform_code,
                                                                               std::string_view attempt_id) const = 0;
  // The provider's callback; `cookie_state` is what the start route set in the starting browser.
  virtual Result<MCPPlatformOAuthStatusResponse> complete_mcp_platform_oauth(
      const Context& ctx, std::string_view platform_code, std::string_view state, std::string_view code,
      std::string_view provider_error, std::string_view cookie_state) const = 0;
  // The request is a reference, so a route without query values passes a default
  // ListPluginsRequest and not null.
  virtual Result<ListPluginsResponse> list_plugins(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                   const ListPluginsRequest& req) const = 0;
  // Takes no organisation and no member, so the list is not tailored to either.
  virtual Result<ListPluginsResponse> list_builtin_skills(const Context& ctx) const = 0;
  // One call serves each kind of plugin; the optional members of the answer show whether there is
  // content or a definition.
  virtual Result<GetPluginResponse> get_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                               std::string_view plugin_public_id) const = 0;
  virtual Result<ListPluginVersionsResponse> list_plugin_versions(const Context& ctx, std::uint64_t org,
                                                                  std::uint64_t uin,
                                                                  std::string_view plugin_public_id) const = 0;
  // Takes its request by reference, so a route without a body passes a default one with an empty
  // project id.
  virtual Result<DeletePluginResponse> delete_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                     std::string_view plugin_public_id,
                                                     const DeletePluginRequest& req) const = 0;
  // `req` may be null.
  virtual Result<PluginInstallationStatusResponse> get_plugin_installation_status(
      const Context& ctx, std::uint64_t org, std::uint64_t uin, const GetPluginInstallationStatusRequest* req) const = 0;
  // `caller_kind` "user" (caller id = uin) or "worker" (caller id = worker id); `req` may be null.
  virtual Result<ResolveSkillDownloadURLsResponse> resolve_skill_download_urls(
      const Context& ctx, std::uint64_t org, std::string_view caller_kind, std::uint64_t caller_id,
      const ResolveSkillDownloadURLsRequest* req) const = 0;
};

// The official Skill marketplace as an organisation sees it; `req` may be null where a pointer.
class OfficialPluginMarketplaceService {
 public:
  virtual ~OfficialPluginMarketplaceService() = default;
  // The organisation is needed for the installation state in each item, not for choosing a
  // marketplace.
  virtual Result<ListOfficialPluginMarketplaceItemsResponse> list_official_plugin_marketplace_items(
      const Context& ctx, std::uint64_t org, const ListOfficialPluginMarketplaceItemsRequest* req) const = 0;
  // Has no organisation argument, so the answer covers only what the marketplace offers;
  // get_plugin_installation_status covers the organisation's side.
  virtual Result<OfficialPluginLatestVersionResponse> get_official_plugin_latest_version(
      const Context& ctx, const GetOfficialPluginLatestVersionRequest* req) const = 0;
  virtual Result<OfficialPluginMarketplaceItemView> get_official_plugin_marketplace_item(
      const Context& ctx, std::uint64_t org, std::string_view item_public_id) const = 0;
  // The only method of this interface that takes a member id: installing writes for an
  // organisation on behalf of someone, while the others read.
  virtual Result<InstallOfficialPluginResponse> install_official_plugin(const Context& ctx, std::uint64_t org,
                                                                        std::uint64_t uin,
                                                                        std::string_view item_public_id) const = 0;
};

}  // namespace malvoss::service::plugin
