// The plugin service: every plugin operation of the catalogue is a method of `PluginServiceImpl`,
// which implements the API's `PluginService` (contract.hpp). The composition root builds it with
// the database and whatever optional collaborators the edition offers; each operation says what
// it does without them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/sql/db.hpp"
#include "platform/time/time.hpp"
#include "service/plugin/connector_oauth.hpp"
#include "service/plugin/connector_template.hpp"
#include "service/plugin/contract.hpp"
#include "service/plugin/skill_publish.hpp"

namespace malvoss::adapter::account {
class APIKeyIssuer;
class UserRepository;
}  // namespace malvoss::adapter::account

namespace malvoss::platform::http {
class OutboundGuard;
}

namespace malvoss::infra::db {
struct OrganizationPluginMarketplaceState;
}

namespace malvoss::adapter::permission {
class PermissionService;
}

namespace malvoss::service::plugin {

// Collaborators defined with the operations that use them.
class ManagedCredentialService;
class ConnectorOAuthManager;
class SkillDisplayTranslationService;

// Where Skills are imported from (GitHub links and archives).
struct GitHubImportSettings {
  // Scheme and host of the web links and the archive downloads.
  std::string github_host = "https://github.com";
  // Host of raw-content links.
  std::string raw_content_host = "raw.githubusercontent.com";
  // Each request of one import.
  platform::Duration request_timeout = std::chrono::seconds(60);
  // Where fetched archives are unpacked; empty: the system's temporary folder.
  std::string temp_dir;
};

// A plugin's view without the caller's permission.
PluginView plugin_view(const types::Plugin& plugin);
// The view of a plugin the caller just published (and so owns).
PluginView owned_plugin_view(const types::Plugin& plugin);
// A new organisation-owned, private, active MCP plugin made by `uin` (not yet stored).
types::Plugin new_org_mcp_plugin(std::string public_id, std::uint64_t org, std::string code, std::string name,
                                 std::string description, std::uint64_t uin);

// `err` unchanged in text, matching ErrInvalidSkillPackage too: the caller named an unusable
// upload, package or link.
Error invalid_skill_package(const Error& err);

class PluginServiceImpl final : public PluginService, public OfficialPluginMarketplaceService {
 public:
  platform::sql::Db db;
  std::shared_ptr<const adapter::account::APIKeyIssuer> api_key_issuer;
  std::shared_ptr<const ManagedCredentialService> managed_credentials;
  std::shared_ptr<const adapter::account::UserRepository> user_repo;
  std::shared_ptr<const ConnectorOAuthManager> oauth;
  std::shared_ptr<const SkillDisplayTranslationService> display_translation;

  // Project rights (unbinding a plugin, binding connectors); null: a service over `db`.
  std::shared_ptr<const adapter::permission::PermissionService> permissions;

  // Checks every address the MCP connection test connects to; null: a guard with no allowed
  // networks (internal addresses refused).
  std::shared_ptr<const platform::http::OutboundGuard> outbound_guard;

  // Settings.
  GitHubImportSettings github{};
  // The whole MCP connection test.
  platform::Duration mcp_test_timeout = std::chrono::seconds(10);
  platform::Clock* clock = nullptr;  // publication times; null: the system clock

  Result<AddSkillPluginResponse> add_skill_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                  const AddSkillPluginRequest* req) const override;
  Result<PluginPermissionSettingsView> get_plugin_permissions(const Context& ctx, std::uint64_t org,
                                                              std::uint64_t uin,
                                                              std::string_view plugin_public_id) const override;
  Result<PluginPermissionSettingsView> update_plugin_permissions(
      const Context& ctx, std::uint64_t org, std::uint64_t uin, std::string_view plugin_public_id,
      const UpdatePluginPermissionsRequest* req) const override;
  Result<PluginView> add_mcp_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                    const AddMCPPluginRequest* req) const override;
  Result<PluginView> update_mcp_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                       std::string_view plugin_public_id,
                                       const UpdateMCPPluginRequest* req) const override;
  Result<TestMCPPluginResponse> test_mcp_plugin(const Context& ctx, const TestMCPPluginRequest* req) const override;

  // An organisation Skill published by a member ("org" origin, publisher "user") on `db`.
  Result<SkillPublishResult> publish_skill_revision(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                    std::string_view code, std::string_view name,
                                                    std::string_view description, std::string_view definition,
                                                    const SkillRevisionContentDraft& content) const;

  // A Skill from a GitHub link: fetched, packed, stored and added as a file upload.
  Result<AddSkillPluginResponse> import_skill_plugin_from_github(const Context& ctx, std::uint64_t org,
                                                                 std::uint64_t uin, std::string_view link) const;

  // ---- Catalogue reads and deletes ----

  Result<ListPluginsResponse> list_plugins(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                           const ListPluginsRequest& req) const override;
  Result<ListPluginsResponse> list_builtin_skills(const Context& ctx) const override;
  Result<GetPluginResponse> get_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                       std::string_view plugin_public_id) const override;
  Result<ListPluginVersionsResponse> list_plugin_versions(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                          std::string_view plugin_public_id) const override;
  Result<DeletePluginResponse> delete_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                             std::string_view plugin_public_id,
                                             const DeletePluginRequest& req) const override;

  // ---- Official marketplace and installs ----

  Result<ListOfficialPluginMarketplaceItemsResponse> list_official_plugin_marketplace_items(
      const Context& ctx, std::uint64_t org, const ListOfficialPluginMarketplaceItemsRequest* req) const override;
  Result<OfficialPluginLatestVersionResponse> get_official_plugin_latest_version(
      const Context& ctx, const GetOfficialPluginLatestVersionRequest* req) const override;
  Result<OfficialPluginMarketplaceItemView> get_official_plugin_marketplace_item(
      const Context& ctx, std::uint64_t org, std::string_view item_public_id) const override;
  Result<InstallOfficialPluginResponse> install_official_plugin(const Context& ctx, std::uint64_t org,
                                                                std::uint64_t uin,
                                                                std::string_view item_public_id) const override;
  Result<PluginInstallationStatusResponse> get_plugin_installation_status(
      const Context& ctx, std::uint64_t org, std::uint64_t uin,
      const GetPluginInstallationStatusRequest* req) const override;
  // A worker's missing Skill installed from the marketplace under the auto-install lock.
  Status try_auto_install_skill(const Context& ctx, std::uint64_t org, std::string_view code,
                                std::uint64_t worker_id) const;

  // ---- Skill download URLs ----

  Result<ResolveSkillDownloadURLsResponse> resolve_skill_download_urls(
      const Context& ctx, std::uint64_t org, std::string_view caller_kind, std::uint64_t caller_id,
      const ResolveSkillDownloadURLsRequest* req) const override;

  // ---- Built-in Skill seeding (only `db` and the clock are used) ----

  // One folder of the server tree as a system Skill and its marketplace item: "created",
  // "updated" or "unchanged".
  Result<std::string> sync_builtin_skill(const Context& ctx, std::string_view dir, std::string_view name) const;
  // One folder of the worker tree: "created", "updated", "unchanged" or "restored".
  Result<std::string> sync_builtin_worker_skill(const Context& ctx, std::string_view dir,
                                                std::string_view name) const;
  // Archives the active worker built-ins whose folder is not in `current`, in one transaction.
  Status archive_stale_worker_skills(const Context& ctx, const std::set<std::string, std::less<>>& current) const;

  // ---- Platform connectors ----

  Result<ListMCPPlatformsResponse> list_mcp_platforms(const Context& ctx, std::uint64_t org,
                                                      std::uint64_t uin) const override;
  Result<ConnectMCPPlatformResponse> connect_mcp_platform(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                          std::string_view platform_code,
                                                          const ConnectMCPPlatformRequest* req) const override;
  Result<TestMCPPluginResponse> test_mcp_platform(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                  std::string_view platform_code) const override;
  // A provider of the registry serves the handler, or it is "quelbo" and an API-key issuer is set.
  bool can_resolve_managed_credentials(std::string_view handler) const;
  // "managed": its handler can be resolved; "oauth": the cloud drive's handler; others: true.
  bool channel_can_connect(const types::MCPChannel* channel) const;
  Result<std::map<std::string, std::string>> resolve_managed_credentials(const Context& ctx, std::string_view handler,
                                                                         std::string_view connector_code,
                                                                         std::string_view connector_name,
                                                                         std::string_view purpose) const;

  // The active channel of that code, normalised with the OAuth application check; none when
  // absent or invalid.
  Result<std::optional<types::MCPChannel>> get_supported_mcp_channel(const Context& ctx, std::string_view code) const;
  // The channel's system connector template and its current revision.
  Result<SystemConnectorTemplate> load_system_connector_template(const Context& ctx,
                                                                 const types::MCPChannel& channel) const;
  // The template filled with `values` (null: none), and the template revision it came from.
  Result<InstantiatedConnector> instantiate_system_connector_template(
      const Context& ctx, const types::MCPChannel& channel, const std::map<std::string, std::string>* values) const;

  // ---- OAuth platform connectors ----

  // A new attempt: a pending revision without tokens and the provider's authorize URL. The
  // answer's `state` is for the start route's cookie.
  Result<StartMCPPlatformOAuthResponse> start_mcp_platform_oauth(const Context& ctx, std::uint64_t org,
                                                                 std::uint64_t uin,
                                                                 std::string_view platform_code) const override;
  Result<MCPPlatformOAuthStatusResponse> get_mcp_platform_oauth_status(const Context& ctx, std::uint64_t org,
                                                                       std::uint64_t uin,
                                                                       std::string_view platform_code,
                                                                       std::string_view attempt_id) const override;
  // The provider's callback. `cookie_state` is the state the start route set in the starting
  // browser; a missing or different one is refused before anything is written.
  Result<MCPPlatformOAuthStatusResponse> complete_mcp_platform_oauth(const Context& ctx,
                                                                     std::string_view platform_code,
                                                                     std::string_view state, std::string_view code,
                                                                     std::string_view provider_error,
                                                                     std::string_view cookie_state) const override;
  // Refreshes the tokens of an active OAuth connector expiring within 10 minutes, on `db` (one
  // transaction, a savepoint inside a caller's), holding the row lock during the provider call.
  OAuthRefreshResult refresh_mcp_platform_oauth(const Context& ctx, std::uint64_t org,
                                                std::string_view plugin_public_id) const;
  // `oauth`, or a default manager (the provider's own host, the system clock).
  const ConnectorOAuthManager& oauth_manager() const;

  platform::Clock& now_clock() const { return clock ? *clock : platform::system_clock(); }

  // The listed Skills' display texts from `display_translation` (each plugin's view at its index).
  // The Skills' names and descriptions are moved out of `plugins`.
  void translate_listed_skills(const Context& ctx, std::uint64_t org, std::vector<types::Plugin>& plugins,
                               std::vector<PluginView>& views) const;
  // The shown marketplace items' display texts (views[i] shows shown[i]) and one item's SKILL.md body.
  struct Shown;
  void translate_marketplace_views(const Context& ctx, std::uint64_t org, const std::vector<Shown>& shown,
                                   std::vector<OfficialPluginMarketplaceItemView>& views) const;
  Status translate_marketplace_document(const Context& ctx, std::uint64_t org,
                                        const types::PluginMarketplaceItem& item,
                                        const infra::db::OrganizationPluginMarketplaceState* state,
                                        OfficialPluginMarketplaceItemView& view) const;
};

}  // namespace malvoss::service::plugin
